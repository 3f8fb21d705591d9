// The computer name: the machine's setting, Windows' buffer rules, and the DNS forms of a
// machine outside any domain.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "support/machine_fixture.h"

namespace {

class ComputerName : public quenfold::testing::MachineTest {
 protected:
  // The name in the format, or the error code with the size the call asked for.
  struct Answer {
    bool ok = false;
    std::wstring name;
    DWORD error = 0;
    DWORD size = 0;
  };
  static Answer ask(COMPUTER_NAME_FORMAT format, DWORD capacity = 64) {
    std::wstring buffer(capacity == 0 ? 1 : capacity, L'#');
    DWORD size = capacity;
    Answer answer;
    answer.ok = GetComputerNameExW(format, capacity == 0 ? nullptr : buffer.data(), &size) != FALSE;
    answer.error = GetLastError();
    answer.size = size;
    if (answer.ok) answer.name.assign(buffer.c_str());
    return answer;
  }
};

TEST_F(ComputerName, SettingNamesTheMachineAndDefaultsWhenAbsent) {
  const Answer fresh = ask(ComputerNamePhysicalNetBIOS);
  ASSERT_TRUE(fresh.ok);
  EXPECT_EQ(fresh.name, L"QUENFOLD-PC");
  EXPECT_EQ(fresh.size, 11u);

  quenfold::testing::setMachineSetting(machine(), "computer-name", "WORKSHOP-7");
  for (const auto format : {ComputerNameNetBIOS, ComputerNamePhysicalNetBIOS, ComputerNameDnsHostname,
                            ComputerNamePhysicalDnsFullyQualified}) {
    const Answer renamed = ask(format);
    ASSERT_TRUE(renamed.ok) << format;
    EXPECT_EQ(renamed.name, L"WORKSHOP-7") << format;
  }
  const Answer domain = ask(ComputerNamePhysicalDnsDomain);
  ASSERT_TRUE(domain.ok);
  EXPECT_EQ(domain.name, L"");
  EXPECT_EQ(domain.size, 0u);
}

TEST_F(ComputerName, ShortBufferAsksForTheSizeWithTerminator) {
  quenfold::testing::setMachineSetting(machine(), "computer-name", "ABCDEFGHIJKLMNOP");
  for (const DWORD capacity : {DWORD{0}, DWORD{16}}) {
    const Answer cut = ask(ComputerNamePhysicalNetBIOS, capacity);
    EXPECT_FALSE(cut.ok);
    EXPECT_EQ(cut.error, static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(cut.size, 17u);
  }
  const Answer exact = ask(ComputerNamePhysicalNetBIOS, 17);
  ASSERT_TRUE(exact.ok);
  EXPECT_EQ(exact.name, L"ABCDEFGHIJKLMNOP");
}

TEST_F(ComputerName, UnknownFormatIsInvalid) {
  const Answer answer = ask(ComputerNameMax);
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.error, static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

}  // namespace
