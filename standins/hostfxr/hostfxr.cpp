// Stand-in for the runtime's hosting library (hostfxr.dll). It checks its parameters as the
// real library would, then plays the managed Setup: a plan read from Quenfold.Setup.dll next
// to the library says which exports of the host to call (from which threads, with which
// cancellation events) and which exit code to return. What it saw and what the exports
// answered goes to machine/managed/transcript.json of the machine (outside its drives, so
// the sealed cache folder stays exactly as extracted); outside a machine, to
// managed-transcript.json in the library's folder.
//
// Plan (JSON, UTF-8); any other content of Quenfold.Setup.dll means the default plan, the real
// managed Setup's main road (provision, resolve a launch lease, confirm it, exit 0):
//   { "initialize": <int32: a negative value refuses initialisation>,
//     "threads": [ [ <step>, ... ], ... ],
//     "exit": <int32> }
// Every inner list runs on a thread of its own; the threads start together. Steps:
//   { "export": "QuenfoldSetupProvisionV1" | "QuenfoldSetupUninstallV1", "cancel": <cancel> }
//   { "export": "QuenfoldSetupResolveV1", "cancel": <cancel>,
//     "buffer": "present" | "null", "size": <uint32, default 104> }
//   { "export": "QuenfoldSetupResolveFinishV1", "commit": <uint32, default 1>,
//     "record": "last" | "changed" | "null", "size": <uint32, default 104> }
// <cancel> is "none" | "unsignalled" | "signalled" | "invalid". A resolve step records the
// output buffer ("buffer", hex); a resolution answered 0 becomes the "last" record, which a
// finish step passes back as it is or, for "changed", with its last byte altered.
#include <dlfcn.h>

#include <algorithm>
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
using ResolveExport = std::uint32_t (*)(std::uint8_t*, std::uint32_t, void*);
using FinishExport = std::uint32_t (*)(const std::uint8_t*, std::uint32_t, std::uint32_t);
constexpr std::uint32_t kRecordSize = 104;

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
                                                    Json{{"export", "QuenfoldSetupResolveV1"}, {"cancel", "none"}},
                                                    Json{{"export", "QuenfoldSetupResolveFinishV1"},
                                                         {"record", "last"},
                                                         {"commit", 1}}})})},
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

std::string hex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// The last resolution record an export answered 0 for, shared by the plan's threads.
std::mutex recordLock;
std::vector<std::uint8_t> lastRecord(kRecordSize, 0);

// The cancellation event a step asks for; closed with it.
class Cancel {
 public:
  explicit Cancel(const std::string& kind) : kind_(kind) {
    auto createEvent = hostCall<void* (*)(void*, int, int, const wchar_t*)>("CreateEventW");
    if (kind == "invalid") {
      event_ = reinterpret_cast<void*>(static_cast<std::uintptr_t>(0x7FFC));
    } else if ((kind == "unsignalled" || kind == "signalled") && createEvent != nullptr) {
      event_ = createEvent(nullptr, 1, kind == "signalled" ? 1 : 0, nullptr);
    }
  }
  Cancel(const Cancel&) = delete;
  Cancel& operator=(const Cancel&) = delete;
  ~Cancel() {
    auto closeHandle = hostCall<int (*)(void*)>("CloseHandle");
    if (event_ != nullptr && kind_ != "invalid" && closeHandle != nullptr) closeHandle(event_);
  }
  void* get() const { return event_; }

 private:
  std::string kind_;
  void* event_ = nullptr;
};

// One call of an export with the arguments the plan asks for.
Json callExport(const Json& step) {
  std::string name = step.value("export", "");
  Json record{{"export", name}};
  void* function = hostCall<void*>(name.c_str());
  if (function == nullptr) {
    record["missing"] = true;
    return record;
  }
  if (name == "QuenfoldSetupResolveV1") {
    std::string cancel = step.value("cancel", "none");
    const std::uint32_t size = step.value("size", kRecordSize);
    const bool present = step.value("buffer", "present") != "null";
    record["cancel"] = cancel;
    record["size"] = size;
    Cancel event(cancel);
    std::vector<std::uint8_t> buffer(size, 0);
    const std::uint32_t code =
        reinterpret_cast<ResolveExport>(function)(present ? buffer.data() : nullptr, size, event.get());
    record["code"] = code;
    if (present) record["buffer"] = hex(buffer);
    if (code == 0 && size == kRecordSize) {
      std::lock_guard guard(recordLock);
      lastRecord = buffer;
    }
    return record;
  }
  if (name == "QuenfoldSetupResolveFinishV1") {
    const std::string which = step.value("record", "last");
    const std::uint32_t size = step.value("size", kRecordSize);
    const std::uint32_t commit = step.value("commit", 1u);
    record["record"] = which;
    record["size"] = size;
    record["commit"] = commit;
    std::vector<std::uint8_t> bytes;
    {
      std::lock_guard guard(recordLock);
      bytes = lastRecord;
    }
    if (which == "changed") bytes.back() ^= 1;
    bytes.resize(std::max<std::size_t>(bytes.size(), size), 0);
    record["code"] = reinterpret_cast<FinishExport>(function)(which == "null" ? nullptr : bytes.data(), size, commit);
    return record;
  }
  std::string cancel = step.value("cancel", "none");
  record["cancel"] = cancel;
  Cancel event(cancel);
  record["code"] = reinterpret_cast<Export>(function)(event.get());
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
