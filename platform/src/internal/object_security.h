// The seam between the object families (files, directories, later registry keys, pipes
// and services) and the security family: every open asks for an access check against the
// calling thread's token, and every created object gets its descriptor here.
#pragma once
#include <windows.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/handles.h"
#include "internal/security.h"
#include "internal/tokens.h"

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
// `fd`, when not -1, is a descriptor of the object that reads its attributes (saves a
// lookup of the path).
DWORD accessCheckPath(const std::string& hostPath, bool isDirectory, ACCESS_MASK desired, bool backupSemantics,
                      const GenericMapping& mapping, ACCESS_MASK& granted, int fd = -1);
inline DWORD accessCheckPath(const std::filesystem::path& hostPath, bool isDirectory, ACCESS_MASK desired,
                             bool backupSemantics, const GenericMapping& mapping, ACCESS_MASK& granted) {
  return accessCheckPath(hostPath.string(), isDirectory, desired, backupSemantics, mapping, granted);
}

// The same check for a given token instead of the calling thread's (no privilege applies).
DWORD accessCheckPathFor(const Token& token, const std::filesystem::path& hostPath, bool isDirectory, ACCESS_MASK desired,
                         const GenericMapping& mapping, ACCESS_MASK& granted);

// Gives a newly created file or directory its descriptor: the caller's descriptor when
// one was given, else the parent's inheritable ACEs, as Windows does.
DWORD assignNewPathSecurity(const std::filesystem::path& hostPath, bool isDirectory,
                            const SECURITY_ATTRIBUTES* attributes);

// Objects kept outside the file system (pipes, later services and registry keys) keep
// their descriptor as self-relative bytes. newObjectSecurity makes the descriptor of a
// new one from what its creator gave (or, without a DACL, `defaultDacl` in SDDL, where
// "OWNER" names the creator's default owner; null: the default DACL of the creator's
// token, as Windows gives an object with no parent to inherit from); accessCheckDescriptor
// checks an open against such bytes for the calling thread's token.
DWORD newObjectSecurity(const SECURITY_ATTRIBUTES* attributes, const wchar_t* defaultDacl, const GenericMapping& mapping,
                        std::string& descriptor);
DWORD accessCheckDescriptor(const std::string& descriptor, ACCESS_MASK desired, const GenericMapping& mapping,
                            ACCESS_MASK& granted);

// Objects whose descriptor GetSecurityInfo and SetSecurityInfo read and write through a
// handle (services, pipes, registry keys implement it; files and directories are
// handled by their host path).
struct Securable {
  virtual ~Securable() = default;
  virtual bool securityTypeIs(SE_OBJECT_TYPE type) const = 0;
  virtual GENERIC_MAPPING securityMapping() const = 0;
  virtual bool securityContainer() const { return false; }
  virtual DWORD readSecurity(sec::Descriptor& out) = 0;
  virtual DWORD writeSecurity(const sec::Descriptor& descriptor) = 0;
  // The parent's descriptor, which an unprotected DACL inherits from again.
  virtual std::optional<sec::Descriptor> parentSecurity() { return std::nullopt; }
  // Called after the object's DACL changed: a container passes its inheritable ACEs on
  // to the children that already exist.
  virtual void propagateInheritance() {}
};

// The descriptor of a file or directory: its "trusted." attribute, or, for an object that
// has none (made outside the stand-in's calls), what it would have inherited when made by
// the system.
sec::Descriptor pathDescriptor(const std::filesystem::path& hostPath, bool isDirectory);
DWORD writePathDescriptor(const std::filesystem::path& hostPath, const sec::Descriptor& descriptor);

// Descriptors an object without its own inherits are kept per folder until the machine's
// inheritance generation moves: a folder's descriptor written (by writePathDescriptor),
// a folder renamed or removed. Calls that rename or remove folders report it here.
void inheritanceChanged();

// Recomputes the inherited ACEs of every descendant of a host directory from its
// current descriptor, as Windows does after a folder's DACL is set: an unprotected
// descendant keeps its explicit ACEs and takes what its parent passes on now; a
// protected one, and everything below it, is left as it is.
void propagateToDescendants(const std::filesystem::path& hostDirectory);

// The securable view of a file or directory at a host path.
// `fd`, when not -1, is a descriptor of it that reads its attributes, kept open by `holder`.
std::unique_ptr<Securable> pathSecurable(const std::filesystem::path& hostPath, bool isDirectory, int fd = -1,
                                         std::shared_ptr<Object> holder = nullptr);
// The securable view of an open file or directory whose descriptor `fd` reads (-1: none
// does); `locate` answers where it is now (empty once it is gone), asked only when needed.
std::unique_ptr<Securable> openSecurable(std::function<std::string()> locate, bool isDirectory, int fd,
                                         std::shared_ptr<Object> holder);

}  // namespace standin
