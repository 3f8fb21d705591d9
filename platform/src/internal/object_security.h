// The seam between the object families (files, directories, later registry keys, pipes
// and services) and the security family: every open asks for an access check against the
// calling thread's token, and every created object gets its descriptor here.
#pragma once
#include <windows.h>

#include <filesystem>

namespace standin {

struct GenericMapping {
  ACCESS_MASK read, write, execute, all;
};

// The descriptor of an object kept as the bytes of a self-relative descriptor (for files
// and directories: in the host path's "trusted." extended attribute).
// Checks `desired` (generic rights already allowed; MAXIMUM_ALLOWED allowed) for the
// current thread's effective token. backupSemantics: the open asked for
// FILE_FLAG_BACKUP_SEMANTICS, so enabled SeBackupPrivilege/SeRestorePrivilege apply.
// Answers ERROR_SUCCESS with the granted (mapped) access, or ERROR_ACCESS_DENIED.
DWORD accessCheckPath(const std::filesystem::path& hostPath, bool isDirectory, ACCESS_MASK desired, bool backupSemantics,
                      const GenericMapping& mapping, ACCESS_MASK& granted);

// Gives a newly created file or directory its descriptor: the caller's descriptor when
// one was given, else the parent's inheritable ACEs, as Windows does.
DWORD assignNewPathSecurity(const std::filesystem::path& hostPath, bool isDirectory,
                            const SECURITY_ATTRIBUTES* attributes);

}  // namespace standin
