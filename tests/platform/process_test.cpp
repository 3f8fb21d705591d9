// Command line splitting and quoting, the environment, standard handles and DLL policy.
#include <gtest/gtest.h>
#include <windows.h>
#include <shellapi.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/handles.h"
#include "src/client/launcherhandle.h"
#include "support/identity.h"
#include "support/probe_process.h"
#include "support/machine_fixture.h"

namespace {
// Checks the Win32 calls a program meets first: argument splitting, environment variables, DLL
// search flags, handle closing, UTF-8 conversion and message boxes. The simple tests call an API
// and compare its result and last error. The message box tests work through files under the test's
// machine folder: a test writes queued answers, a box opens here or in a probe process, and the
// transcript tells what was shown. Answers must be on disk before the box opens, and a probe whose
// box never returns has to be terminated by its test.
std::vector<std::wstring> split(const wchar_t* line) {
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(line, &argc);
  EXPECT_NE(argv, nullptr);
  std::vector<std::wstring> out(argv, argv + argc);
  EXPECT_EQ(argv[argc], nullptr);
  LocalFree(argv);
  return out;
}

TEST(CommandLineToArgvW, WindowsQuotingRules) {
  struct Case {
    const wchar_t* line;
    std::vector<std::wstring> args;
  };
  // Traced example: `p "a\\\"b"` has three backslashes before a quote, so n is 1 and the argument
  // becomes `a\"b`. Inside quotes a doubled quote yields one literal quote, an empty pair yields
  // an empty argument, and trailing blanks add no argument.
  const Case cases[] = {
      {L"prog a b", {L"prog", L"a", L"b"}},
      {L"\"C:\\Program Files\\q.exe\" x", {L"C:\\Program Files\\q.exe", L"x"}},
      {L"C:\\dir\\\"odd x", {L"C:\\dir\\\"odd", L"x"}},  // argv[0] has no escape rules
      {L"p \"a b\" c", {L"p", L"a b", L"c"}},
      {L"p a\\\\\\b", {L"p", L"a\\\\\\b"}},              // backslashes not before a quote stay
      {L"p \"a\\\\\\\"b\"", {L"p", L"a\\\"b"}},          // 2n+1 backslashes + quote: n and a literal quote
      {L"p \"a\\\\\"b", {L"p", L"a\\b"}},                // 2n backslashes + quote: n and a toggle
      {L"p \"\"", {L"p", L""}},
      {L"p \"a\"\"b\"", {L"p", L"a\"b"}},
      {L"p \t a\t\tb  ", {L"p", L"a", L"b"}},
  };
  // The failure message gives the length of the line to tell the cases apart, for example 8 for
  // `prog a b`.
  for (const auto& c : cases) EXPECT_EQ(split(c.line), c.args) << std::wstring(c.line).size();
}

TEST(CommandLineToArgvW, RefusesNullCount) {
  EXPECT_EQ(CommandLineToArgvW(L"p", nullptr), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(GetCommandLineW, SplitsBackIntoThisProcessArguments) {
  auto args = split(GetCommandLineW());
  ASSERT_GE(args.size(), 1u);
  // Ties the test to the name of its executable: renaming the binary means changing this text too.
  EXPECT_NE(args[0].find(L"platform_tests"), std::wstring::npos);
}

class Environment : public quenfold::testing::MachineTest {};

// Answers the value, or "<unset>" when the call returns 0, which an empty value does as well.
// Values read through it must fit 64 characters with their terminator, because for a longer one
// the call returns the size it needs and not a copied length.
std::wstring get(const wchar_t* name) {
  wchar_t buffer[64];
  DWORD n = GetEnvironmentVariableW(name, buffer, 64);
  return n == 0 ? L"<unset>" : std::wstring(buffer, n);
}

TEST_F(Environment, NamesCompareWithoutCase) {
  ASSERT_TRUE(SetEnvironmentVariableW(L"Quenfold_Test", L"one"));
  EXPECT_EQ(get(L"QUENFOLD_TEST"), L"one");
  ASSERT_TRUE(SetEnvironmentVariableW(L"QUENFOLD_TEST", L"two"));
  EXPECT_EQ(get(L"quenfold_test"), L"two");
  ASSERT_TRUE(SetEnvironmentVariableW(L"quenfold_TEST", nullptr));
  EXPECT_EQ(get(L"Quenfold_Test"), L"<unset>");
  // The variable went away two steps earlier, so deleting it again has nothing to find and must
  // report that.
  EXPECT_FALSE(SetEnvironmentVariableW(L"quenfold_TEST", nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ENVVAR_NOT_FOUND));
  // The equals sign separates name from value in the environment block, so a name cannot contain
  // one here.
  EXPECT_FALSE(SetEnvironmentVariableW(L"A=B", L"x"));
}

TEST_F(Environment, BufferTooSmallAnswersNeededSize) {
  ASSERT_TRUE(SetEnvironmentVariableW(L"QUENFOLD_SIZE", L"abcdef"));
  wchar_t small[3];
  // Seven is the six letters plus the terminator. A successful read returns the length without the
  // terminator, so a result larger than the buffer means it was too small.
  EXPECT_EQ(GetEnvironmentVariableW(L"QUENFOLD_SIZE", small, 3), 7u);
  EXPECT_EQ(GetEnvironmentVariableW(L"QUENFOLD_SIZE", nullptr, 0), 7u);
}

TEST_F(Environment, MachineRootIsHiddenFromTheProgram) {
  EXPECT_EQ(get(L"STANDIN_MACHINE_ROOT"), L"<unset>");
  LPWCH block = GetEnvironmentStringsW();
  // The block is a run of null-terminated strings closed by an empty one. Each step skips the
  // entry and its terminator, so `A=1` advances by 4.
  for (const WCHAR* e = block; *e != L'\0'; e += std::wstring_view(e).size() + 1)
    EXPECT_NE(std::wstring_view(e).rfind(L"STANDIN_MACHINE_ROOT=", 0), 0u);
  FreeEnvironmentStringsW(block);
  EXPECT_FALSE(SetEnvironmentVariableW(L"STANDIN_MACHINE_ROOT", nullptr));
  // The C runtime still sees the variable, so the hiding applies to the Win32 calls and the value
  // survives the attempted deletion.
  EXPECT_NE(std::getenv("STANDIN_MACHINE_ROOT"), nullptr);
}

TEST(SetDefaultDllDirectories, AcceptsKnownFlagsOnly) {
  // The setting covers the whole process and stays in force for the tests that run after this one.
  EXPECT_TRUE(SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32));
  EXPECT_FALSE(SetDefaultDllDirectories(0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_FALSE(SetDefaultDllDirectories(0x1));
}

TEST(Handles, CloseTwiceFailsWithInvalidHandle) {
  HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  ASSERT_NE(error, nullptr);
  // Windows handle values are multiples of four, leaving the low two bits free.
  EXPECT_EQ(reinterpret_cast<ULONG_PTR>(error) % 4, 0u);
  // This is a pseudo handle, so closing it succeeds and releases nothing.
  EXPECT_TRUE(CloseHandle(GetCurrentProcess()));
  // A multiple of four, so it has the shape of a real handle and is refused because nothing is
  // open under it.
  HANDLE bogus = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(0x7ffc));
  EXPECT_FALSE(CloseHandle(bogus));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  DWORD written = 0;
  EXPECT_FALSE(WriteFile(bogus, "x", 1, &written, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(WideCharToMultiByte, Utf8BothWaysAndStrictness) {
  const std::wstring text = L"Quenfold \u00e9\u4e2d\U0001F600";
  // The first call only measures. With an explicit length no terminator is counted, so n is 9
  // ASCII bytes plus 2, 3 and 4 for the other characters, 18 in all.
  int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string bytes(static_cast<std::size_t>(n), '\0');
  ASSERT_EQ(WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), bytes.data(), n, nullptr, nullptr), n);
  EXPECT_EQ(bytes, "Quenfold \xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80");
  wchar_t back[32];
  int m = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes.data(), n, back, 32);
  EXPECT_EQ(std::wstring(back, static_cast<std::size_t>(m)), text);
  // These two bytes are an overlong encoding of a slash, which UTF-8 forbids; the strict flag
  // makes the call fail where it would otherwise substitute a character.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "\xc0\xaf", 2, back, 32), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
  char tiny[2];
  // A length of -1 includes the terminator, so 19 bytes are needed and only 2 are offered.
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, tiny, 2, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
}

class MessageBox : public quenfold::testing::MachineTest {};

// The one record of the transcript, once a box in another process has written it (it does so
// before it waits); null, with a test failure, when there is not exactly one.
nlohmann::json onlyBox(const std::filesystem::path& machine) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (quenfold::testing::transcript(machine).empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  const auto lines = quenfold::testing::transcript(machine);
  EXPECT_EQ(lines.size(), 1u);
  // A value-returning function cannot use the ASSERT macros, so callers get null and must assert
  // on it before reading fields.
  return lines.size() == 1 ? nlohmann::json::parse(lines[0]) : nlohmann::json();
}

TEST_F(MessageBox, RecordsTextAndTakesQueuedAnswers) {
  std::filesystem::create_directories(machine() / "machine" / "answers");
  // One line answers one box, taken from the front: 7 is IDNO and 6 is IDYES. The temporary stream
  // closes at the end of the statement, so the file is complete before the first box opens.
  std::ofstream(machine() / "machine" / "answers" / "messagebox") << "7\n6\n";
  EXPECT_EQ(MessageBoxW(nullptr, L"Remove?", L"Quenfold", MB_YESNO), IDNO);
  EXPECT_EQ(MessageBoxW(nullptr, L"Remove?", L"Quenfold", MB_YESNO), IDYES);
  EXPECT_EQ(MessageBoxW(nullptr, L"Done", L"Quenfold", MB_ICONERROR), IDOK) << "no answer needed for OK alone";
  auto lines = quenfold::testing::transcript(machine());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("\"text\":\"Remove?\""), std::string::npos);
  EXPECT_NE(lines[2].find("\"caption\":\"Quenfold\""), std::string::npos);
}

// A question with no answer queued (nor given with its hold) waits for the player, who
// never comes: the box is in the transcript as waiting and the call does not return.
TEST_F(MessageBox, AQuestionWithoutAnAnswerWaitsForThePlayer) {
  const auto answers = machine() / "machine" / "answers";
  std::filesystem::create_directories(answers / "released");
  for (const char* queued : {"", "hold late\n"}) {
    SCOPED_TRACE(queued);
    // Each pass needs an empty transcript, or onlyBox would count the record of the pass before.
    std::filesystem::remove(machine() / "machine" / "transcript.jsonl");
    std::ofstream(answers / "messagebox") << queued;
    const QuenfoldLauncher::Handle box{quenfold::testing::startProbe(L"question Sure?")};
    ASSERT_TRUE(box.valid());
    const auto record = onlyBox(machine());
    ASSERT_FALSE(record.is_null());
    EXPECT_EQ(record["text"], "Sure?");
    EXPECT_EQ(record["seen"], true);
    EXPECT_TRUE(record.value("waiting", false));
    EXPECT_FALSE(record.contains("answer"));
    // Releasing the token must not end the wait, since this hold carries no answer.
    std::ofstream(answers / "released" / "late").close();
    EXPECT_EQ(WaitForSingleObject(box.get(), 1000), static_cast<DWORD>(WAIT_TIMEOUT)) << "answered without a player";
    TerminateProcess(box.get(), 1);
  }
}

// "hold <token> [<answer>]" keeps a box open until the test releases the token: it is in the
// transcript while the call still waits, and the call then answers as queued (or as an empty
// queue would). Other queued forms around it keep working.
TEST_F(MessageBox, HeldBoxStaysOpenUntilReleased) {
  const auto answers = machine() / "machine" / "answers";
  std::filesystem::create_directories(answers / "released");
  // The probe's box takes `hold open`. The three boxes opened later in this process take `6`, then
  // `hold early 7`, then `hold early`, giving IDYES, IDNO and a plain IDOK.
  std::ofstream(answers / "messagebox") << "hold open\n6\nhold early 7\nhold early\n";
  const QuenfoldLauncher::Handle box{quenfold::testing::startProbe(L"messagebox Open")};
  ASSERT_TRUE(box.valid());
  const auto record = onlyBox(machine());
  ASSERT_FALSE(record.is_null());
  EXPECT_EQ(record["text"], "Open");
  EXPECT_EQ(record["held"], "open");
  // The answer is already recorded while the box is still held, so the record alone does not show
  // that the call returned.
  EXPECT_EQ(record["answer"], IDOK);
  EXPECT_EQ(WaitForSingleObject(box.get(), 500), static_cast<DWORD>(WAIT_TIMEOUT)) << "released before its token";
  std::ofstream(answers / "released" / "open").close();
  ASSERT_EQ(WaitForSingleObject(box.get(), 30000), WAIT_OBJECT_0);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(box.get(), &code));
  // The probe passes the box's result on as its exit code.
  EXPECT_EQ(code, static_cast<DWORD>(IDOK));

  // This token is released before the boxes open because they block this very thread, which could
  // not release it later.
  std::ofstream(answers / "released" / "early").close();
  EXPECT_EQ(MessageBoxW(nullptr, L"Remove?", L"Quenfold", MB_YESNO), IDYES);
  EXPECT_EQ(MessageBoxW(nullptr, L"Remove?", L"Quenfold", MB_YESNO), IDNO);
  EXPECT_EQ(MessageBoxW(nullptr, L"Done", L"Quenfold", MB_ICONERROR), IDOK) << "held without an answer to OK alone";
}

// Session 0 has no desktop: the box is recorded as shown there, takes no queued answer and
// never returns, so the process hangs until something ends it.
TEST_F(MessageBox, SessionZeroBoxIsRecordedAndNeverReturns) {
  // The identity has to change before the probe starts, since the probe runs under its starter's.
  quenfold::testing::assumeIdentity("system");
  std::filesystem::create_directories(machine() / "machine" / "answers");
  std::ofstream(machine() / "machine" / "answers" / "messagebox") << "6\n";
  const QuenfoldLauncher::Handle box{quenfold::testing::startProbe(L"messagebox Nobody")};
  ASSERT_TRUE(box.valid());
  const auto record = onlyBox(machine());
  ASSERT_FALSE(record.is_null());
  EXPECT_EQ(WaitForSingleObject(box.get(), 2000), static_cast<DWORD>(WAIT_TIMEOUT)) << "answered without a desktop";
  EXPECT_EQ(record["text"], "Nobody");
  EXPECT_EQ(record["session"], 0);
  EXPECT_EQ(record["seen"], false);
  EXPECT_FALSE(record.contains("answer"));
  std::string queued;
  std::ifstream(machine() / "machine" / "answers" / "messagebox") >> queued;
  // Had the box consumed its line, the read would find no 6 here.
  EXPECT_EQ(queued, "6") << "the queued answer stays queued";
  TerminateProcess(box.get(), 1);
}
}  // namespace
