#include "launcher/NativeHost/setupmaintenanceworker.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "launcher/NativeHost/hostfailures.h"
#include "support/check_sites.h"

namespace {
const std::wstring kNonce = L"ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";

struct WorkerCase {
  const char* name;
  std::vector<std::wstring> args;
  enum { Claimed, NotClaimed, Admission, Runtime } outcome;
  const char* check = nullptr;  // an admission refusal's check, and which of its sites
  int site = 0;
};

class WorkerParse : public ::testing::TestWithParam<WorkerCase> {};

TEST_P(WorkerParse, ClaimsExactlyAndRefusesMalformed) {
  const auto& c = GetParam();
  std::vector<std::wstring_view> views(c.args.begin(), c.args.end());
  switch (c.outcome) {
    case WorkerCase::Claimed: {
      auto invocation = QuenfoldSetupMaintenanceWorker::parse(views);
      ASSERT_TRUE(invocation.has_value());
      EXPECT_EQ(invocation->parentPid, 4242u);
      EXPECT_EQ(invocation->mode, QuenfoldSetupMaintenance::Mode::Install);
      EXPECT_EQ(invocation->nonce[0], 0xff);
      EXPECT_EQ(invocation->nonce[31], 0x00);
      break;
    }
    case WorkerCase::NotClaimed:
      EXPECT_FALSE(QuenfoldSetupMaintenanceWorker::parse(views).has_value());
      break;
    case WorkerCase::Admission:
      try {
        QuenfoldSetupMaintenanceWorker::parse(views);
        FAIL() << "accepted";
      } catch (const QuenfoldSetupMaintenance::Detail::AdmissionFailure& e) {
        EXPECT_EQ(e.code().value(), 13);
        EXPECT_EQ(e.file, "setupmaintenanceworker.cpp");
        EXPECT_EQ(e.line, quenfold::testing::checkLine("setup/launcher/NativeHost/setupmaintenanceworker.cpp", c.check, c.site));
        EXPECT_EQ(e.detail, -1);
      }
      break;
    case WorkerCase::Runtime:
      try {
        QuenfoldSetupMaintenanceWorker::parse(views);
        FAIL() << "accepted";
      } catch (const std::system_error&) {
        FAIL() << "mode refusal must not be a system error";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Fixed typed maintenance operation required");
      }
      break;
  }
}

std::vector<WorkerCase> workerCases() {
  const std::wstring exe = L"C:\\Quenfold.Setup.exe";
  const std::wstring word = L"--machine-maintenance-worker";
  auto line = [&](std::wstring pid, std::wstring nonce, std::wstring mode) {
    return std::vector<std::wstring>{exe, word, std::move(pid), std::move(nonce), std::move(mode)};
  };
  std::wstring upper = kNonce;
  upper[0] = L'F';
  return {
      {"Valid", line(L"4242", kNonce, L"1"), WorkerCase::Claimed},
      {"OnlyProgram", {exe}, WorkerCase::NotClaimed},
      {"OtherWord", {exe, L"--stage-runtime"}, WorkerCase::NotClaimed},
      {"WordInOtherCase", {exe, L"--Machine-Maintenance-Worker", L"4242", kNonce, L"1"}, WorkerCase::NotClaimed},
      {"WordAlone", {exe, word}, WorkerCase::Admission, "Exact maintenance worker arguments"},
      {"ThreeArguments", {exe, word, L"4242"}, WorkerCase::Admission, "Exact maintenance worker arguments"},
      {"FourArguments", {exe, word, L"4242", kNonce}, WorkerCase::Admission, "Exact maintenance worker arguments"},
      {"SixArguments", {exe, word, L"4242", kNonce, L"1", L"x"}, WorkerCase::Admission, "Exact maintenance worker arguments"},
      {"EmptyProgram", {L"", word, L"4242", kNonce, L"1"}, WorkerCase::Admission, "Exact maintenance worker arguments"},
      {"PidZero", line(L"0", kNonce, L"1"), WorkerCase::Admission, "Maintenance parent PID format"},
      {"PidLeadingZero", line(L"0123", kNonce, L"1"), WorkerCase::Admission, "Maintenance parent PID format"},
      {"PidElevenDigits", line(L"12345678901", kNonce, L"1"), WorkerCase::Admission, "Maintenance parent PID format"},
      {"PidLetter", line(L"42x2", kNonce, L"1"), WorkerCase::Admission, "Maintenance parent PID digit"},
      {"PidTooLarge", line(L"4294967296", kNonce, L"1"), WorkerCase::Admission, "Maintenance parent PID range", 0},
      {"PidOwn", line(std::to_wstring(GetCurrentProcessId()), kNonce, L"1"), WorkerCase::Admission,
       "Maintenance parent PID range", 1},
      {"Nonce63", line(L"4242", kNonce.substr(1), L"1"), WorkerCase::Admission, "Fixed maintenance nonce"},
      {"Nonce65", line(L"4242", kNonce + L"f", L"1"), WorkerCase::Admission, "Fixed maintenance nonce"},
      {"NonceUpperCase", line(L"4242", upper, L"1"), WorkerCase::Admission, "Canonical maintenance nonce"},
      {"NonceAllZero", line(L"4242", std::wstring(64, L'0'), L"1"), WorkerCase::Admission, "Nonzero maintenance nonce"},
      // The mode is read before the nonce's characters: a malformed nonce with a wrong mode
      // is the plain runtime error, not an admission failure.
      {"NonceUpperCaseModeThree", line(L"4242", upper, L"3"), WorkerCase::Runtime},
      {"NonceAllZeroModeThree", line(L"4242", std::wstring(64, L'0'), L"3"), WorkerCase::Runtime},
      {"ModeTwo", line(L"4242", kNonce, L"2"), WorkerCase::Runtime},
      {"ModeThree", line(L"4242", kNonce, L"3"), WorkerCase::Runtime},
      {"ModeLeadingZero", line(L"4242", kNonce, L"01"), WorkerCase::Runtime},
      {"ModeSix", line(L"4242", kNonce, L"6"), WorkerCase::Runtime},
  };
}

INSTANTIATE_TEST_SUITE_P(Table, WorkerParse, ::testing::ValuesIn(workerCases()),
                         [](const auto& info) { return std::string(info.param.name); });
}  // namespace
