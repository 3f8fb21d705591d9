// The entropy that binds a state file to its root and name, and the invariant upper-casing
// through the machine's icu.dll behind it.
#include "launcher/MachineBroker/storage.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "../../../../tools/state_writer.h"
#include "support/check_sites.h"
#include "support/identity.h"
#include "support/machine_fixture.h"
#include "support/release_sites.h"

namespace {
namespace fs = std::filesystem;
using QuenfoldBroker::Detail::installationStateEntropy;
using QuenfoldBroker::Detail::invariantUpper;
using quenfold::testing::checkLine;
using quenfold::testing::releaseFailureSite;

quenfold::testing::ReleaseSite site(const char* check) {
  return {"storage.cpp", checkLine("setup/launcher/MachineBroker/storage.cpp", check)};
}

std::string hex(const std::array<std::uint8_t, 32>& digest) {
  std::string out;
  for (const auto b : digest) out += "0123456789abcdef"[b >> 4], out += "0123456789abcdef"[b & 15];
  return out;
}

class StateEntropy : public quenfold::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    quenfold::testing::assumeIdentity("system");
  }
};

TEST_F(StateEntropy, LabelUpperCasedRootAndNameAsTheWritersBindThem) {
  // The label is part of the contract with the programs that write the state files.
  EXPECT_EQ(hex(installationStateEntropy(L"C:\\Program Files\\Quenfold\\launcher", "current.json")),
            "17af59bf378e4af997505e3940ef9a3d792c63e4111e95ce14e0412ea08efa8f");
  const struct {
    const wchar_t* root;
    const wchar_t* bound;  // as the writer names it
  } cases[] = {
      {L"c:/program files/quenfold/launcher/", L"C:\\Program Files\\Quenfold\\launcher"},
      {L"C:\\Program Files\\Quenfold\\game\\", L"C:\\PROGRAM FILES\\QUENFOLD\\GAME"},
      {L"C:\\Spiele\\Straße\\Größe", L"C:\\SPIELE\\STRAßE\\GRÖßE"},
      {L"C:\\ı\\i", L"C:\\ı\\I"},  // dotless i stays as it is
      {L"C:\\παιχνίδια", L"C:\\ΠΑΙΧΝΊΔΙΑ"},
      {L"C:\\\U00010428\U0001E922", L"C:\\\U00010400\U0001E900"},
      {L"C:\\a\\.\\b\\..\\c", L"C:\\A\\C"},
  };
  for (const auto& c : cases) {
    for (const char* name : {"current.json", "initial-install.json", "staging-intent.json"}) {
      const auto entropy = installationStateEntropy(c.root, name);
      const auto expected = quenfold::statewriter::entropy(c.bound, name);
      EXPECT_EQ(std::vector<std::uint8_t>(entropy.begin(), entropy.end()), expected) << name;
    }
  }
  EXPECT_NE(installationStateEntropy(L"C:\\ı", "current.json"), installationStateEntropy(L"C:\\I", "current.json"));
  EXPECT_NE(installationStateEntropy(L"C:\\x", "current.json"), installationStateEntropy(L"C:\\x", "initial-install.json"));
}

TEST_F(StateEntropy, RootsWithBrokenSurrogatesAreRefused) {
  const std::wstring lowAlone = std::wstring(L"C:\\a") + static_cast<wchar_t>(0xDC00);
  const std::wstring highAlone = std::wstring(L"C:\\a") + static_cast<wchar_t>(0xD801) + L"b";
  EXPECT_EQ(releaseFailureSite([&] { installationStateEntropy(lowAlone, "current.json"); }),
            site("Paired low surrogate"));
  EXPECT_EQ(releaseFailureSite([&] { installationStateEntropy(highAlone, "current.json"); }),
            site("Paired high surrogate"));
}

TEST_F(StateEntropy, InvariantUpperKeepsWidthAndDotlessI) {
  const auto w = [](std::initializer_list<std::uint32_t> units) {
    std::wstring text;
    for (auto u : units) text += static_cast<wchar_t>(u);
    return text;
  };
  const struct {
    std::wstring in, out;
  } cases[] = {
      {L"c:\\program files", L"C:\\PROGRAM FILES"},
      {w({0x131, 'i', 0x130}), w({0x131, 'I', 0x130})},
      {w({0xE9, 0xDF, 0xFF}), w({0xC9, 0xDF, 0x178})},
      {w({0x3C2, 0x1F80}), w({0x3A3, 0x1F88})},
      {w({0xD801, 0xDC28, 'x'}), w({0xD801, 0xDC00, 'X'})},  // a pair is one code point
      {w({0xD83A, 0xDD22}), w({0xD83A, 0xDD00})},
      {w({0xD83D, 0xDE00}), w({0xD83D, 0xDE00})},  // no case
      {w({0x10428}), w({0x10400})},                // a whole code point in one wide character
      {L"", L""},
  };
  for (const auto& c : cases) EXPECT_EQ(invariantUpper(c.in), c.out) << c.in.size();
  const struct {
    std::wstring text;
    const char* check;
  } refusals[] = {
      {w({'a', 0xDC28}), "Paired low surrogate"},
      {w({0xDC28, 0xD801}), "Paired low surrogate"},
      {w({'a', 0xD801}), "Paired high surrogate"},
      {w({0xD801, 'a'}), "Paired high surrogate"},
      {w({0xD801, 0xD801, 0xDC00}), "Paired high surrogate"},
  };
  for (const auto& r : refusals)
    EXPECT_EQ(releaseFailureSite([&] { invariantUpper(r.text); }), site(r.check)) << r.text.size();
}

TEST_F(StateEntropy, FailedLoadOfIcuIsReportedAndRetried) {
  quenfold::testing::setMachineSetting(machine(), "unloadable-libraries", "icu.dll");
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      invariantUpper(L"x");
      ADD_FAILURE() << "casing without icu.dll";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), ERROR_MOD_NOT_FOUND);
      EXPECT_EQ(std::string(e.what()).substr(0, 37), "Load Windows invariant Unicode casing");
    }
  }
  quenfold::testing::setMachineSetting(machine(), "unloadable-libraries", "");
  EXPECT_EQ(invariantUpper(L"x"), L"X");
}

TEST_F(StateEntropy, IcuWithoutTheCasingExportIsRefusedAndNotKept) {
  const fs::path icu = machine() / "c" / "Windows" / "System32" / "icu.dll";
  const fs::path kept = machine() / "icu.dll";
  fs::rename(icu, kept);
  fs::copy_file(QUENFOLD_HOSTFXR, icu);
  try {
    installationStateEntropy(L"C:\\x", "current.json");
    ADD_FAILURE() << "casing without u_toupper";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ERROR_PROC_NOT_FOUND);
    EXPECT_EQ(std::string(e.what()).substr(0, 30), "Resolve Windows Unicode casing");
  }
  fs::remove(icu);
  fs::rename(kept, icu);
  EXPECT_EQ(invariantUpper(L"x"), L"X");
}

}  // namespace
