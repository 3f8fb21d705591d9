// Hosting the managed Setup through the runtime's hosting library of a prepared cache folder.
#include "launcher/NativeHost/managedhost.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "launcher/NativeHost/hostfailures.h"
#include "src/client/launcherfailure.h"
#include "support/machine_fixture.h"

namespace {
namespace fs = std::filesystem;
using Json = nlohmann::json;

// The file in the managed Setup's place holds a JSON plan rather than an assembly, and the outcome
// of a run is read back from transcript.json. A test therefore calls prepare() first, then run(),
// then transcript().
class ManagedHostTest : public quenfold::testing::MachineTest {
 protected:
  // A cache folder C:\cache with the hosting library and the managed Setup's plan.
  void prepare(const Json& plan, const char* library = QUENFOLD_HOSTFXR) {
    fs::create_directories(cache());
    // copy_file refuses to overwrite, so a second prepare() throws unless the cache was removed in
    // between, which the tests that prepare inside a loop do after each case. A null library
    // leaves the cache without hostfxr.dll.
    if (library != nullptr) fs::copy_file(library, cache() / "hostfxr.dll");
    std::ofstream(cache() / "Quenfold.Setup.dll") << plan.dump();
  }
  fs::path cache() const { return machine() / "c" / "cache"; }
  Json transcript() const {
    std::ifstream in(machine() / "machine" / "managed" / "transcript.json");
    return Json::parse(in);
  }
  int run(std::vector<std::wstring> arguments, const wchar_t*& stage) {
    // The pointers refer to the strings of the by-value parameter, which live until the call
    // returns. The closing null is not counted in the argument count passed on.
    std::vector<wchar_t*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    return runManaged(L"C:\\Setup\\Quenfold.Setup.exe", L"C:\\cache", static_cast<int>(arguments.size()), argv.data(),
                      stage);
  }
};

TEST_F(ManagedHostTest, ArgumentsReachTheManagedSetupAsAVector) {
  struct Case {
    std::vector<std::wstring> argv;
    std::vector<std::string> managed;
  };
  // The first argument is replaced by the path of the managed DLL, and the rest must arrive
  // unchanged. Embedded quotes, an empty string and a trailing backslash are what careless joining
  // into one command line would damage.
  const Case cases[] = {
      {{L"C:\\Setup\\Quenfold.Setup.exe"}, {"C:\\cache\\Quenfold.Setup.dll"}},
      {{L"C:\\Setup\\Quenfold.Setup.exe", L"a b", L"say \"hi\"", L"", L"C:\\dir with space\\"},
       {"C:\\cache\\Quenfold.Setup.dll", "a b", "say \"hi\"", "", "C:\\dir with space\\"}},
  };
  prepare(Json{{"exit", 0}, {"threads", Json::array()}});
  for (const Case& c : cases) {
    const wchar_t* stage = L"";
    EXPECT_EQ(run(c.argv, stage), 0);
    EXPECT_STREQ(stage, L"runtime-run");
    Json seen = transcript();
    EXPECT_EQ(seen["argv"], Json(c.managed));
    EXPECT_EQ(seen["hostPath"], "C:\\Setup\\Quenfold.Setup.exe");
    EXPECT_EQ(seen["dotnetRoot"], "C:\\cache");
  }
}

TEST_F(ManagedHostTest, ManagedExitCodesComeBackUnchanged) {
  // The negative code and 2147483647 would both be altered by any narrowing to 8 or 16 bits on the
  // way back.
  for (int code : {0, 1, -2147024891, 2147483647}) {
    prepare(Json{{"exit", code}, {"threads", Json::array()}});
    const wchar_t* stage = L"";
    EXPECT_EQ(run({L"setup"}, stage), code);
    fs::remove_all(cache());
  }
}

TEST_F(ManagedHostTest, TheManagedSetupSeesASanitizedEnvironment) {
  // These are set before the run so that there is something to clean: the first two must
  // disappear, and the third must change from 1 to 0.
  setenv("DOTNET_ROOT", "C:\\elsewhere", 1);
  setenv("COR_ENABLE_PROFILING", "1", 1);
  setenv("DOTNET_EnableDiagnostics", "1", 1);
  prepare(Json{{"exit", 0}, {"threads", Json::array()}});
  const wchar_t* stage = L"";
  EXPECT_EQ(run({L"setup"}, stage), 0);
  Json environment = transcript()["environment"];
  for (const char* name : {"DOTNET_EnableDiagnostics", "COMPlus_EnableDiagnostics", "DOTNET_EnableDiagnostics_IPC",
                           "DOTNET_EnableDiagnostics_Debugger", "DOTNET_EnableDiagnostics_Profiler",
                           "DOTNET_MULTILEVEL_LOOKUP"}) {
    // A missing variable reads as an empty string, so it fails this comparison under its own name
    // instead of throwing.
    EXPECT_EQ(environment.value(name, ""), "0") << name;
  }
  EXPECT_FALSE(environment.contains("DOTNET_ROOT"));
  EXPECT_FALSE(environment.contains("COR_ENABLE_PROFILING"));
}

TEST_F(ManagedHostTest, RefusedInitialisationIsAnHResultFailure) {
  prepare(Json{{"initialize", -2147450743}, {"exit", 0}});
  const wchar_t* stage = L"";
  try {
    run({L"setup"}, stage);
    FAIL() << "initialisation was not refused";
  } catch (const QuenfoldDiagnosticV3::HResultError& failure) {
    EXPECT_EQ(failure.result, -2147450743);
  }
  // The stage is passed by reference, so the value set before the throw is still readable here.
  // The absent transcript shows that the managed Setup did not run.
  EXPECT_STREQ(stage, L"runtime-initialize");
  EXPECT_FALSE(fs::exists(machine() / "machine" / "managed" / "transcript.json"));
}

TEST_F(ManagedHostTest, MissingLibraryOrEntryPointFailsAtItsStage) {
  struct Case {
    const char* library;
    bool inSystem32;
    const wchar_t* stage;
  };
  const Case cases[] = {
      {nullptr, false, L"runtime-load"},
      // A library only System32 holds is not the runtime's: the load names the cache's file.
      {nullptr, true, L"runtime-load"},
      {QUENFOLD_HOSTFXR_NOCLOSE, false, L"runtime-exports"},
  };
  for (const Case& c : cases) {
    prepare(Json{{"exit", 0}}, c.library);
    if (c.inSystem32) fs::copy_file(QUENFOLD_HOSTFXR, machine() / "c/Windows/System32/hostfxr.dll");
    const wchar_t* stage = L"";
    EXPECT_THROW(run({L"setup"}, stage), QuenfoldLauncher::ReleasePredicateFailure);
    EXPECT_STREQ(stage, c.stage);
    fs::remove_all(cache());
    // Clears the System32 copy so that it cannot affect the next case. remove() just returns false
    // in the cases that did not create it.
    fs::remove(machine() / "c/Windows/System32/hostfxr.dll");
  }
}
}  // namespace
