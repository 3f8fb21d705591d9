// Stand-in for the runtime's hosting library (hostfxr.dll). It checks its parameters as the
// real library would, then plays the managed Setup: a plan read from Quenfold.Setup.dll next
// to the library says which exports of the host to call (from which threads, with which
// cancellation events) and which exit code to return. What it saw and what the exports
// answered goes to machine/managed/transcript.json of the machine (outside its drives, so
// the sealed cache folder stays exactly as extracted); outside a machine, to
// managed-transcript.json in the library's folder.
//
// Plan (JSON, UTF-8); any other content of Quenfold.Setup.dll means the default plan:
//   { "initialize": <int32: a negative value refuses initialisation>,
//     "threads": [ [ { "export": "QuenfoldSetupProvisionV1",
//                      "cancel": "none" | "unsignalled" | "signalled" | "invalid" }, ... ], ... ],
//     "exit": <int32> }
// Every inner list runs on a thread of its own; the threads start together.
#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {
using Json = nlohmann::json;
using Export = std::uint32_t (*)(void*);

struct Parameters {
  std::size_t size;
  const wchar_t* host_path;
  const wchar_t* dotnet_root;
};

constexpr std::int32_t invalidArgument = static_cast<std::int32_t>(0x80070057u);

struct Context {
  std::vector<std::wstring> argv;
  std::wstring hostPath;
  std::wstring dotnetRoot;
};

std::filesystem::path ownFolder() {
  Dl_info info{};
  dladdr(reinterpret_cast<void*>(&ownFolder), &info);
  return std::filesystem::path(info.dli_fname).parent_path();
}

std::string narrow(const std::wstring& text) {
  std::string out;
  for (wchar_t c : text) {
    auto u = static_cast<std::uint32_t>(c);
    if (u < 0x80) {
      out += static_cast<char>(u);
    } else if (u < 0x800) {
      out += static_cast<char>(0xC0 | (u >> 6));
      out += static_cast<char>(0x80 | (u & 0x3F));
    } else if (u < 0x10000) {
      out += static_cast<char>(0xE0 | (u >> 12));
      out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (u & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (u >> 18));
      out += static_cast<char>(0x80 | ((u >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (u & 0x3F));
    }
  }
  return out;
}

bool isAbsolute(const wchar_t* path) {
  return path != nullptr && path[0] != L'\0' && path[1] == L':' && path[2] == L'\\';
}

bool endsWithNoCase(const std::wstring& text, const std::wstring& tail) {
  if (text.size() < tail.size()) return false;
  for (std::size_t i = 0; i < tail.size(); ++i) {
    if (std::towlower(text[text.size() - tail.size() + i]) != std::towlower(tail[i])) return false;
  }
  return true;
}

Json loadPlan() {
  std::ifstream in(ownFolder() / "Quenfold.Setup.dll", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  Json plan = Json::parse(text.str(), nullptr, false);
  if (plan.is_object()) return plan;
  // The real managed Setup's main road: provision, then resolve and confirm a launch lease.
  return Json{{"initialize", 0},
              {"threads", Json::array({Json::array({Json{{"export", "QuenfoldSetupProvisionV1"}, {"cancel", "none"}},
                                                    Json{{"export", "QuenfoldSetupResolveBrokerV1"}, {"cancel", "none"}},
                                                    Json{{"export", "QuenfoldSetupConfirmBrokerV1"}, {"cancel", "none"}}})})},
              {"exit", 0}};
}

std::filesystem::path transcriptFile() {
  const char* root = std::getenv("STANDIN_MACHINE_ROOT");
  if (root == nullptr || *root == '\0') return ownFolder() / "managed-transcript.json";
  std::filesystem::path folder = std::filesystem::path(root) / "machine" / "managed";
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  return folder / "transcript.json";
}

template <typename F>
F hostCall(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_DEFAULT, name));
}

// The environment as the host's own calls show it.
Json environmentOfHost() {
  Json names = Json::object();
  auto get = hostCall<wchar_t* (*)()>("GetEnvironmentStringsW");
  auto release = hostCall<int (*)(wchar_t*)>("FreeEnvironmentStringsW");
  if (get == nullptr) return names;
  wchar_t* block = get();
  for (const wchar_t* p = block; p != nullptr && *p != L'\0'; p += std::wcslen(p) + 1) {
    std::wstring entry(p);
    std::size_t eq = entry.find(L'=', 1);
    if (eq == std::wstring::npos) continue;
    names[narrow(entry.substr(0, eq))] = narrow(entry.substr(eq + 1));
  }
  if (release != nullptr) release(block);
  return names;
}

// One call of an export with the cancellation event the plan asks for.
Json callExport(const Json& step) {
  std::string name = step.value("export", "");
  std::string cancel = step.value("cancel", "none");
  Json record{{"export", name}, {"cancel", cancel}};
  auto function = hostCall<Export>(name.c_str());
  if (function == nullptr) {
    record["missing"] = true;
    return record;
  }
  auto createEvent = hostCall<void* (*)(void*, int, int, const wchar_t*)>("CreateEventW");
  auto closeHandle = hostCall<int (*)(void*)>("CloseHandle");
  void* event = nullptr;
  if (cancel == "invalid") {
    event = reinterpret_cast<void*>(static_cast<std::uintptr_t>(0x7FFC));
  } else if (cancel == "unsignalled" || cancel == "signalled") {
    if (createEvent != nullptr) event = createEvent(nullptr, 1, cancel == "signalled" ? 1 : 0, nullptr);
  }
  record["code"] = function(event);
  if (event != nullptr && cancel != "invalid" && closeHandle != nullptr) closeHandle(event);
  return record;
}

Context* current = nullptr;
std::mutex transcriptLock;
}  // namespace

extern "C" __attribute__((visibility("default"))) std::int32_t hostfxr_initialize_for_dotnet_command_line(
    int argc, const wchar_t** argv, const Parameters* parameters, void** handle) {
  if (handle == nullptr) return invalidArgument;
  *handle = nullptr;
  if (argc < 1 || argv == nullptr || parameters == nullptr || parameters->size != sizeof(Parameters) ||
      !isAbsolute(parameters->host_path) || !isAbsolute(parameters->dotnet_root) || !isAbsolute(argv[0]) ||
      !endsWithNoCase(argv[0], L"\\Quenfold.Setup.dll")) {
    return invalidArgument;
  }
  Json plan = loadPlan();
  auto result = plan.value("initialize", 0);
  if (result < 0) return result;
  auto* context = new Context;
  for (int i = 0; i < argc; ++i) context->argv.emplace_back(argv[i]);
  context->hostPath = parameters->host_path;
  context->dotnetRoot = parameters->dotnet_root;
  current = context;
  *handle = context;
  return result;
}

extern "C" __attribute__((visibility("default"))) std::int32_t hostfxr_run_app(void* handle) {
  if (handle == nullptr || handle != current) return invalidArgument;
  auto* context = static_cast<Context*>(handle);
  Json plan = loadPlan();
  Json transcript;
  transcript["argv"] = Json::array();
  for (const std::wstring& arg : context->argv) transcript["argv"].push_back(narrow(arg));
  transcript["hostPath"] = narrow(context->hostPath);
  transcript["dotnetRoot"] = narrow(context->dotnetRoot);
  transcript["environment"] = environmentOfHost();
  Json threads = plan.value("threads", Json::array());
  std::vector<Json> results(threads.size(), Json::array());
  std::vector<std::thread> running;
  for (std::size_t i = 0; i < threads.size(); ++i) {
    running.emplace_back([&, i] {
      for (const Json& step : threads[i]) results[i].push_back(callExport(step));
    });
  }
  for (std::thread& thread : running) thread.join();
  transcript["threads"] = results;
  std::int32_t exitCode = plan.value("exit", 0);
  transcript["exit"] = exitCode;
  {
    std::lock_guard guard(transcriptLock);
    std::ofstream(transcriptFile(), std::ios::trunc) << transcript.dump(2) << '\n';
  }
  return exitCode;
}

#ifndef HOSTFXR_WITHOUT_CLOSE
extern "C" __attribute__((visibility("default"))) std::int32_t hostfxr_close(void* handle) {
  if (handle == nullptr || handle != current) return invalidArgument;
  delete static_cast<Context*>(handle);
  current = nullptr;
  return 0;
}
#endif
