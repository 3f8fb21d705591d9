#include <gtest/gtest.h>
#include <windows.h>

#include "support/eventlog.h"
#include "support/machine_fixture.h"

namespace {
class EventLog : public quenfold::testing::MachineTest {};

TEST_F(EventLog, RecordsStringsTypeUserAndDataInOrder) {
  HANDLE source = RegisterEventSourceW(nullptr, L"QuenfoldNativeHost");
  ASSERT_NE(source, nullptr);
  LPCWSTR strings[] = {L"Quenfold.Setup", L"archive", L"error code: 13"};
  const BYTE system[] = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
  const BYTE data[] = {0xab, 0x01};
  ASSERT_TRUE(ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, 1001, const_cast<BYTE*>(system), 3, 2, strings,
                           const_cast<BYTE*>(data)));
  ASSERT_TRUE(ReportEventW(source, EVENTLOG_INFORMATION_TYPE, 0, 1003, nullptr, 0, 0, nullptr, nullptr));
  EXPECT_TRUE(DeregisterEventSource(source));
  EXPECT_FALSE(ReportEventW(source, EVENTLOG_INFORMATION_TYPE, 0, 1, nullptr, 0, 0, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

  auto log = quenfold::testing::eventLog(machine());
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].source, "QuenfoldNativeHost");
  EXPECT_EQ(log[0].type, EVENTLOG_ERROR_TYPE);
  EXPECT_EQ(log[0].eventId, 1001u);
  EXPECT_EQ(log[0].user, "S-1-5-18");
  EXPECT_EQ(log[0].strings, (std::vector<std::string>{"Quenfold.Setup", "archive", "error code: 13"}));
  EXPECT_EQ(log[0].data, "ab01");
  EXPECT_EQ(log[1].eventId, 1003u);
  EXPECT_FALSE(log[1].user.has_value());
}

TEST_F(EventLog, SettingMakesSourceUnavailable) {
  quenfold::testing::setMachineSetting(machine(), "eventlog-unavailable", "1");
  EXPECT_EQ(RegisterEventSourceW(nullptr, L"QuenfoldNativeHost"), nullptr);
  EXPECT_NE(GetLastError(), 0u);
  EXPECT_EQ(RegisterEventSourceW(L"\\\\other", L"QuenfoldNativeHost"), nullptr);
}
}  // namespace
