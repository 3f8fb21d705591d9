// The diagnostic record (event 1005), the Setup host's failure report and the two exports.
#include "launcher/NativeHost/diagnosticv3.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <system_error>

#include "launcher/NativeHost/hostfailures.h"
#include "launcher/NativeHost/provisioningstage.h"
#include "launcher/NativeHost/setupfailurereport.h"
#include "support/eventlog.h"
#include "support/identity.h"
#include "support/machine_fixture.h"

namespace {
using namespace QuenfoldDiagnosticV3;
using quenfold::testing::eventLog;

class Diagnostics : public quenfold::testing::MachineTest {};
class DiagnosticRecord : public quenfold::testing::MachineTest {};

TEST_F(DiagnosticRecord, StringsInOrder) {
  Context context{};
  for (std::size_t i = 0; i < 4; ++i) context[i].fill(static_cast<std::uint8_t>(0xa0 + i));
  const auto withContext = record(Component::Broker, Category::Readiness, 0x1F, true, context);
  EXPECT_EQ(withContext.strings[0], L"QFB3");
  EXPECT_EQ(withContext.strings[1], L"Broker");
  EXPECT_EQ(withContext.strings[2], L"Readiness");
  EXPECT_EQ(withContext.strings[3], L"Win32");
  EXPECT_EQ(withContext.strings[4], L"0000001F");
  EXPECT_EQ(withContext.strings[5].size(), 32u);
  EXPECT_EQ(withContext.strings[5].find_first_not_of(L"0123456789abcdef"), std::wstring::npos);
  EXPECT_EQ(withContext.strings[6], L"unknown");
  EXPECT_EQ(withContext.strings[7], L"unknown");
  EXPECT_EQ(withContext.strings[8], L"unknown");
  EXPECT_EQ(withContext.strings[9], std::wstring(32, L'0').replace(0, 32, L"a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0"));
  EXPECT_EQ(withContext.strings[12], L"a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3");

  const auto plain = record(Component::Launcher, Category::Startup, 0xFFFFFFFFu, false);
  EXPECT_EQ(plain.strings[3], L"Internal");
  EXPECT_EQ(plain.strings[4], L"FFFFFFFF");
  EXPECT_EQ(plain.strings[5], withContext.strings[5]) << "one identifier per process";
  for (std::size_t i = 9; i < 13; ++i) EXPECT_EQ(plain.strings[i], L"unknown");
}

TEST_F(DiagnosticRecord, RefusesUnknownEnums) {
  EXPECT_THROW(record(static_cast<Component>(5), Category::Startup, 1, true), std::invalid_argument);
  EXPECT_THROW(record(Component::Client, static_cast<Category>(12), 1, true), std::invalid_argument);
  EXPECT_NO_THROW(record(Component::Client, Category::Readiness, 1, true));
}

TEST_F(DiagnosticRecord, CategoryOfStage) {
  const std::pair<const wchar_t*, Category> cases[] = {
      {L"parse", Category::Startup},           {L"identity", Category::Startup},
      {L"native-environment", Category::Configuration}, {L"runtime-environment", Category::Configuration},
      {L"self-publisher", Category::Publisher}, {L"machine-authority", Category::Admission},
      {L"Parse", Category::Runtime},            {L"archive", Category::Runtime},
  };
  for (const auto& [stage, category] : cases) EXPECT_EQ(categoryOf(stage), category) << stage;
}

TEST_F(Diagnostics, ExceptionsBecomeSourceAndCode) {
  reportException(Component::Setup, Category::Runtime, std::system_error(0, std::system_category(), "x"));
  reportException(Component::Setup, Category::Runtime, std::system_error(5, std::generic_category(), "x"));
  reportException(Component::Setup, Category::Runtime, std::system_error(1460, std::system_category(), "x"));
  reportException(Component::Setup, Category::Runtime, HResultError(static_cast<std::int32_t>(0x80131500u)));
  report(Component::Setup, Category::Runtime, 0, true);
  auto log = eventLog(machine());
  ASSERT_EQ(log.size(), 5u);
  const std::tuple<const char*, const char*, int> expected[] = {
      {"Internal", "00000001", EVENTLOG_ERROR_TYPE},
      {"Internal", "00000001", EVENTLOG_ERROR_TYPE},
      {"Win32", "000005B4", EVENTLOG_ERROR_TYPE},
      {"HResult", "80131500", EVENTLOG_ERROR_TYPE},
      {"Win32", "00000000", EVENTLOG_INFORMATION_TYPE},
  };
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(log[i].eventId, 1005u);
    EXPECT_EQ(log[i].source, "QuenfoldNativeHost");
    EXPECT_EQ(log[i].strings.size(), 13u);
    EXPECT_EQ(log[i].strings[3], std::get<0>(expected[i])) << i;
    EXPECT_EQ(log[i].strings[4], std::get<1>(expected[i])) << i;
    EXPECT_EQ(log[i].type, std::get<2>(expected[i])) << i;
    EXPECT_TRUE(log[i].user.has_value()) << "the process user is recorded";
  }
}

TEST_F(Diagnostics, SilentReportOfLocalSystemInSessionZero) {
  quenfold::testing::assumeIdentity("system");
  reportFailure(L"machine-maintenance", true, QuenfoldSetupMaintenance::Detail::AdmissionFailure(5, {}));
  auto log = eventLog(machine());
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].eventId, 1005u);
  EXPECT_EQ(log[0].strings[1], "Setup");
  EXPECT_EQ(log[0].strings[2], "Runtime");
  EXPECT_EQ(log[0].user, "S-1-5-18");
  EXPECT_EQ(log[1].eventId, 1003u);
  EXPECT_EQ(log[1].type, EVENTLOG_INFORMATION_TYPE);
  EXPECT_FALSE(log[1].user.has_value());
  EXPECT_EQ(log[1].strings,
            (std::vector<std::string>{"Quenfold.Setup", "machine-maintenance", "1", "1", "0", "1", "1", "1"}));
  EXPECT_EQ(log[2].eventId, 1001u);
  EXPECT_EQ(log[2].type, EVENTLOG_ERROR_TYPE);
  EXPECT_EQ(log[2].strings, (std::vector<std::string>{"Quenfold.Setup", "machine-maintenance", "error code: 5"}));
}

TEST_F(Diagnostics, SilentReportOfImpersonatingPlayerThread) {
  quenfold::testing::assumeIdentity("player");
  HANDLE process = nullptr, duplicate = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY, &process));
  ASSERT_TRUE(DuplicateTokenEx(process, TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation, TokenImpersonation, &duplicate));
  ASSERT_TRUE(SetThreadToken(nullptr, duplicate));
  reportFailure(L"archive", true, std::runtime_error("x"));
  RevertToSelf();
  CloseHandle(duplicate);
  CloseHandle(process);
  auto log = eventLog(machine());
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[1].strings, (std::vector<std::string>{"Quenfold.Setup", "archive", "0", "0", "1", "0", "0", "0"}));
  EXPECT_EQ(log[2].strings[2], "no OS error code");
}

TEST_F(Diagnostics, ProvisionFilesReportsTheFinerStage) {
  quenfold::testing::assumeIdentity("system");
  provisioningStage = L"provision-files-publish";
  reportFailure(L"provision-files", true, std::runtime_error("x"));
  provisioningStage = L"provision-files";
  auto log = eventLog(machine());
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[2].strings[1], "provision-files-publish");
}

TEST_F(Diagnostics, UnavailableEventLogLosesOnlyTheRecords) {
  quenfold::testing::setMachineSetting(machine(), "eventlog-unavailable", "1");
  EXPECT_NO_THROW(reportFailure(L"archive", true, std::runtime_error("x")));
  EXPECT_TRUE(eventLog(machine()).empty());
}

TEST(PlayerText, FiveLinesWithStageAndCode) {
  EXPECT_EQ(failureText(L"archive", std::system_error(13, std::system_category(), "x")),
            L"Quenfold could not complete this operation.\n\nComponent: Quenfold.Setup\nStage: archive\nerror code: 13");
  EXPECT_EQ(failureText(L"parse", std::runtime_error("x")),
            L"Quenfold could not complete this operation.\n\nComponent: Quenfold.Setup\nStage: parse\nno OS error code");
}

TEST(DiagnosticExports, AnswerNothingWhileContextAndIdentitiesAreUnset) {
  std::uint8_t buffer[200];
  std::fill(std::begin(buffer), std::end(buffer), 0xCC);
  for (int size : {71, 72, 73}) EXPECT_EQ(QuenfoldDiagnosticContextV3(buffer, size), 0) << size;
  EXPECT_EQ(QuenfoldDiagnosticContextV3(nullptr, 72), 0);
  for (int size : {127, 128, 129}) EXPECT_EQ(QuenfoldDiagnosticIdentityV3(buffer, size), 0) << size;
  EXPECT_EQ(QuenfoldDiagnosticIdentityV3(nullptr, 128), 0);
  for (auto b : buffer) ASSERT_EQ(b, 0xCC) << "nothing written";
}
}  // namespace
