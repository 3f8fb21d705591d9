// Process handles and process creation, shared by CreateProcessW and the elevation of
// ShellExecuteExW.
#pragma once
#include <windows.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/jobs.h"
#include "internal/process_table.h"
#include "internal/tokens.h"
#include "internal/waitable.h"

namespace standin {

// A process handle: a pidfd, readable once the process has exited.
class ProcessObject final : public Waitable, public ProcessIdentity {
 public:
  ProcessObject(ProcessKey key, int pidfd, bool child);
  ~ProcessObject() override;
  ProcessObject(const ProcessObject&) = delete;
  ProcessObject& operator=(const ProcessObject&) = delete;
  ObjectKind kind() const override { return ObjectKind::Process; }
  int pollDescriptor() const override { return pidfd_; }
  bool acquire() override { return exited(); }
  ProcessKey processKey() const override { return key_; }
  bool exited() const;
  // STILL_ACTIVE while the process runs.
  DWORD exitCode();
  int pidfd() const { return pidfd_; }

 private:
  ProcessKey key_;
  int pidfd_;
  bool child_;
  std::mutex lock_;
  std::optional<int> status_;  // the wait status of a reaped child
};

// Resolves a process handle (GetCurrentProcess() included) that carries all of `needed`;
// null with the last error set otherwise.
std::shared_ptr<ProcessObject> lookupProcess(HANDLE handle, ACCESS_MASK needed);

struct Securable;
// The securable view of a process handle (GetCurrentProcess() included): its descriptor is
// kept in its record once set. Null with `error` for a handle that is not a process.
std::unique_ptr<Securable> processSecurable(HANDLE handle, ACCESS_MASK& access, DWORD& error);

// The host file of a Windows image path; none when the path names no host file.
std::optional<std::filesystem::path> hostImagePath(const std::wstring& image);
// The Windows form of a host path: M/c/... is C:\..., any other host path H:\....
std::wstring windowsImagePath(const std::filesystem::path& host);

struct StartRequest {
  std::wstring image;        // Windows path of the executable
  std::wstring commandLine;  // exactly what the new process's GetCommandLineW answers
  std::optional<std::vector<std::string>> environment;  // "NAME=value"; none: inherit
  std::optional<std::wstring> currentDirectory;
  bool suspended = false;
  // The token the new process runs with: the one place where a starter's choice of
  // identity enters (CreateProcessW passes its own primary token, the elevation of
  // ShellExecuteExW the linked elevated token).
  Token token;
  // Whose right to execute the image is checked: the starter's (the calling thread's
  // token), or, for a service, the account it runs as.
  bool imageCheckedForNewToken = false;
  nlohmann::json attributes;  // recorded in the new process's record
  Containment containment;    // jobs, policies and inherited standard handles
};

struct Started {
  HANDLE process = nullptr;
  HANDLE thread = nullptr;
  DWORD processId = 0;
};

// Runs a host program of the machine (the machine tool's monitors) that belongs to no
// process of it: in its own session, with only the machine's root in its environment.
void startDetached(std::vector<std::string> argv);

// Starts a process; answers a Win32 code.
DWORD startProcess(const StartRequest& request, bool inheritProcess, bool inheritThread, Started& out);

}  // namespace standin
