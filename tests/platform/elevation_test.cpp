// ShellExecuteExW with "runas": the consent answers, the elevated linked token, and the
// record of each request.
#include <gtest/gtest.h>
#include <windows.h>
#include <shellapi.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "internal/holds.h"
#include "internal/paths.h"
#include "internal/unicode.h"
#include "support/identity.h"
#include "support/machine_fixture.h"

namespace {
namespace fs = std::filesystem;

class Elevation : public quenfold::testing::MachineTest {
 protected:
  void queueConsent(const std::string& answer) {
    fs::create_directories(machine() / "machine" / "answers");
    std::ofstream(machine() / "machine" / "answers" / "consent", std::ios::app) << answer << '\n';
  }
  // Runs the probe's report through the shell; answers the identity it ran as, or the error.
  std::string elevate(const wchar_t* verb, DWORD& error) {
    const fs::path report = machine() / "elevated.json";
    fs::remove(report);
    const std::wstring file = standin::windowsPathOf(fs::path(QUENFOLD_BUILD_DIR) / "process_probe").text();
    const std::wstring parameters = L"report \"" + standin::fromUtf8(report.string()) + L"\"";
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    info.lpVerb = verb;
    info.lpFile = file.c_str();
    info.lpParameters = parameters.c_str();
    info.nShow = SW_HIDE;
    if (!ShellExecuteExW(&info)) {
      error = GetLastError();
      EXPECT_EQ(info.hProcess, nullptr);
      return {};
    }
    error = 0;
    EXPECT_NE(info.hProcess, nullptr);
    EXPECT_EQ(WaitForSingleObject(info.hProcess, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
    CloseHandle(info.hProcess);
    std::ifstream in(report);
    std::stringstream text;
    text << in.rdbuf();
    return nlohmann::json::parse(text.str())["identity"].get<std::string>();
  }
};

TEST_F(Elevation, ConsentAnswers) {
  struct Case {
    const char* answer;  // nullptr: none queued
    DWORD error;
    const char* identity;
  };
  const Case cases[] = {{"approve", 0, "elevated-player"},
                        {"decline", ERROR_CANCELLED, ""},
                        {nullptr, ERROR_CANCELLED, ""},
                        {"approve-after 50", 0, "elevated-player"}};
  quenfold::testing::assumeIdentity("player");
  for (const auto& c : cases) {
    if (c.answer != nullptr) queueConsent(c.answer);
    DWORD error = 0;
    EXPECT_EQ(elevate(L"runas", error), c.identity) << (c.answer ? c.answer : "none");
    EXPECT_EQ(error, c.error);
  }
  // Without "runas" the program runs as its starter.
  DWORD error = 0;
  EXPECT_EQ(elevate(nullptr, error), "player");
  auto lines = quenfold::testing::transcript(machine());
  ASSERT_EQ(lines.size(), 5u);
  auto first = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(first["verb"], "runas");
  EXPECT_EQ(first["show"], SW_HIDE);
  EXPECT_EQ(first["mask"], SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI);
  EXPECT_EQ(first["pid"], GetCurrentProcessId()) << "the process that asked";
  EXPECT_EQ(first["consent"], "approved");
  EXPECT_NE(first["parameters"].get<std::string>().find("report"), std::string::npos);
  EXPECT_EQ(nlohmann::json::parse(lines[1])["consent"], "declined");
}

// "approve-after-release": the request is recorded and the prompt waits, starting nothing, until
// the test releases it; then it approves.
TEST_F(Elevation, ConsentHeldUntilReleased) {
  queueConsent("approve-after-release");
  quenfold::testing::assumeIdentity("player");
  DWORD error = 1;
  auto asked = std::async(std::launch::async, [&] { return elevate(L"runas", error); });
  // Declared after the request so that it lets the prompt go before the request is awaited:
  // a failed check below must not leave the asking thread held for the hold's whole bound.
  struct LetGo {
    ~LetGo() { standin::releaseHold("consent"); }
  } letGo;
  EXPECT_TRUE(standin::awaitHeld("consent", 60000)) << "the prompt was never held";
  const auto lines = quenfold::testing::transcript(machine());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(lines[0])["consent"], "approved");
  EXPECT_EQ(asked.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "approved unreleased";
  EXPECT_FALSE(fs::exists(machine() / "elevated.json"));
  standin::releaseHold("consent");
  ASSERT_EQ(asked.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the released prompt did not approve";
  EXPECT_EQ(asked.get(), "elevated-player");
  EXPECT_EQ(error, 0u);
}

// Credentials of another account typed into the prompt: an administrator's start the program
// as that administrator; anyone else's, LocalSystem's or an unknown name elevate nothing.
TEST_F(Elevation, CredentialsOfAnotherAccount) {
  const struct {
    const char* answer;
    DWORD error;
    const char* identity;
  } cases[] = {{"approve-as administrator", 0, "administrator"},
               {"approve-as standard-user", ERROR_CANCELLED, ""},
               {"approve-as system", ERROR_CANCELLED, ""},
               {"approve-as nobody", ERROR_CANCELLED, ""}};
  quenfold::testing::assumeIdentity("player");
  for (const auto& c : cases) {
    queueConsent(c.answer);
    DWORD error = 0;
    EXPECT_EQ(elevate(L"runas", error), c.identity) << c.answer;
    EXPECT_EQ(error, c.error) << c.answer;
  }
  const auto lines = quenfold::testing::transcript(machine());
  ASSERT_EQ(lines.size(), 4u);
  const auto first = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(first["consent"], "approved");
  EXPECT_EQ(first["credentials"], "administrator");
  EXPECT_EQ(nlohmann::json::parse(lines[1])["consent"], "declined");
}

TEST_F(Elevation, AlreadyElevatedCallerIsNotAsked) {
  quenfold::testing::assumeIdentity("elevated-player");
  queueConsent("decline");
  DWORD error = 0;
  EXPECT_EQ(elevate(L"runas", error), "elevated-player");
  EXPECT_EQ(error, 0u);
}

TEST_F(Elevation, MissingProgram) {
  quenfold::testing::assumeIdentity("player");
  queueConsent("approve");
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOCLOSEPROCESS;
  info.lpVerb = L"runas";
  info.lpFile = L"C:\\Windows\\missing.exe";
  EXPECT_FALSE(ShellExecuteExW(&info));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  info.cbSize = 16;
  EXPECT_FALSE(ShellExecuteExW(&info));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}
}  // namespace
