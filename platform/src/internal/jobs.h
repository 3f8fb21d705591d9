// Containment of a new process: the jobs it joins, its child-process policy, its
// mitigation policy and the standard handles it inherits. CreateProcessW reads them from
// its arguments before the fork; the child applies its part before it runs its image,
// and the starter records membership before the child can be resumed.
#pragma once
#include <linux/filter.h>
#include <windows.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/handles.h"
#include "internal/process_table.h"

namespace standin {

struct CreationAttribute {
  DWORD_PTR attribute;
  const void* value;
  SIZE_T size;
};

struct Containment {
  std::vector<std::string> jobs;  // ids of the jobs the process joins, the starter's own included
  DWORD childPolicy = 0;
  std::uint64_t mitigation[2] = {0, 0};
  std::string security;  // SDDL of the process's own descriptor, when its creator gave one
  // Standard descriptors 0, 1, 2 of the child when its creator passed standard handles: a
  // host descriptor, or -1 for a handle it does not inherit.
  bool redirectStdio = false;
  std::array<int, 3> stdio{-1, -1, -1};
  // No standard handles at all, as Windows starts a GUI image through the shell or without
  // inherited handles: the descriptors lead nowhere and GetStdHandle answers null.
  bool withoutStdio = false;
  std::vector<std::shared_ptr<Object>> keep;  // owners of those descriptors until the start
  // The system-call filter that refuses new processes, when the child may have none.
  std::vector<sock_filter> filter;
};

// Reads CreateProcessW's containment arguments; answers a Win32 code.
DWORD readContainment(const STARTUPINFOW& startup, bool inheritHandles, const std::vector<CreationAttribute>& attributes,
                      const SECURITY_ATTRIBUTES* processAttributes, Containment& out);
// May this process start another one? Adds the starter's own jobs (a child stays in its
// parent's jobs) and prepares the child's filter. Answers a Win32 code.
DWORD admitNewProcess(Containment& containment);
// In the forked child, before it waits to be resumed: only system calls, nothing that
// allocates. Ends the child when its filter cannot be installed.
void enterContainment(const Containment& containment) noexcept;
// The starter, before the child can run: membership of every job (within their limits)
// and the process's record. Answers a Win32 code; on failure the child must not run.
DWORD joinContainment(const ProcessKey& key, const Containment& containment);

// Ends a job whose every handle is gone: kills its members when it kills on close and
// removes its record. The machine tool's job monitor runs it once it holds the job alone.
void retireJob(const std::string& id);
// Blocks until no handle of the job remains anywhere (also when its holders died), then
// retires it.
int runJobMonitor(const std::string& id);

// The host descriptor behind a handle's object (files, the NUL device, anonymous pipes);
// -1 when it has none.
int hostDescriptorOf(const Object& object);
// PeekNamedPipe's answer for an anonymous pipe's read end; false when the object is none.
bool peekAnonymousPipe(const Object& object, void* buffer, DWORD size, DWORD& copied, DWORD& available, DWORD& error);
// CreateFileW's device names: "NUL" and "\\.\NUL". Null when `path` names no device.
HANDLE openDevice(const std::wstring& path, DWORD access, const SECURITY_ATTRIBUTES* attributes, bool& handled);

}  // namespace standin
