// Object security: the access check of every open of a file or directory, the descriptor
// a new one gets, and GetSecurityInfo/SetSecurityInfo. A file's or directory's
// descriptor is kept in the "trusted.standin.security" extended attribute of its host
// path, which only the stand-in (running as Linux root) reads and writes.
#include "internal/object_security.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "internal/access_check.h"
#include "internal/crashes.h"
#include "internal/handles.h"
#include "internal/machine.h"
#include "internal/tokens.h"

namespace standin {
namespace {
constexpr const char* kSecurityAttribute = "trusted.standin.security";
constexpr GENERIC_MAPPING kFiles = {0x120089, 0x120116, 0x1200A0, 0x1F01FF};

GENERIC_MAPPING win32(const GenericMapping& m) { return GENERIC_MAPPING{m.read, m.write, m.execute, m.all}; }

std::optional<sec::Descriptor> storedDescriptor(const std::filesystem::path& hostPath) {
  char buffer[65536 + 64];
  ssize_t size = ::lgetxattr(hostPath.c_str(), kSecurityAttribute, buffer, sizeof buffer);
  if (size <= 0) return std::nullopt;
  return sec::readDescriptor(buffer, static_cast<std::size_t>(size));
}

bool insideDrive(const std::filesystem::path& hostPath, std::filesystem::path& drive) {
  drive = machineRoot() / "c";
  auto text = hostPath.lexically_normal().string(), root = drive.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return text == root || (text.size() > root.size() && text.compare(0, root.size(), root) == 0 && text[root.size()] == '/');
}

// Objects that exist without a descriptor were made by the machine itself: owned by
// Administrators, inheriting what their parent passes on.
sec::Descriptor unrecordedDescriptor(const std::filesystem::path& hostPath, bool isDirectory) {
  std::filesystem::path drive;
  sec::Descriptor open;
  open.owner = sec::administratorsSid();
  open.group = sec::systemSid();
  open.control = SE_DACL_PRESENT;  // a NULL DACL
  auto normal = hostPath.lexically_normal();
  if (!insideDrive(normal, drive) || normal == drive.lexically_normal()) return open;
  sec::Descriptor parent = pathDescriptor(normal.parent_path(), true);
  Token maker;
  maker.owner = sec::administratorsSid();
  maker.primaryGroup = sec::systemSid();
  maker.defaultDacl.aces = {{ACCESS_ALLOWED_ACE_TYPE, 0, 0x1F01FF, sec::systemSid(), {}},
                            {ACCESS_ALLOWED_ACE_TYPE, 0, 0x1F01FF, sec::administratorsSid(), {}}};
  sec::Descriptor out;
  newObjectDescriptor(&parent, nullptr, isDirectory, maker, kFiles, out);
  return out;
}

struct PathSecurable : Securable {
  PathSecurable(std::filesystem::path p, bool d) : hostPath(std::move(p)), directory(d) {}
  bool securityTypeIs(SE_OBJECT_TYPE type) const override { return type == SE_FILE_OBJECT; }
  GENERIC_MAPPING securityMapping() const override { return kFiles; }
  bool securityContainer() const override { return directory; }
  DWORD readSecurity(sec::Descriptor& out) override {
    out = pathDescriptor(hostPath, directory);
    return ERROR_SUCCESS;
  }
  DWORD writeSecurity(const sec::Descriptor& descriptor) override { return writePathDescriptor(hostPath, descriptor); }
  std::optional<sec::Descriptor> parentSecurity() override {
    std::filesystem::path drive;
    auto normal = hostPath.lexically_normal();
    if (!insideDrive(normal, drive) || normal == drive.lexically_normal()) return std::nullopt;
    return pathDescriptor(normal.parent_path(), true);
  }
  void propagateInheritance() override {
    struct stat info;  // a junction's own descriptor changed, not its target's
    if (directory && ::lstat(hostPath.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) propagateToDescendants(hostPath);
  }
  std::filesystem::path hostPath;
  bool directory;
};

// The token an open is checked against; an identification-level impersonation token
// cannot open anything.
DWORD checkingToken(Token& token) {
  token = effectiveToken()->snapshot();
  if (token.type == TokenImpersonation && token.level < SecurityImpersonation) return ERROR_BAD_IMPERSONATION_LEVEL;
  return ERROR_SUCCESS;
}
}  // namespace

sec::Descriptor pathDescriptor(const std::filesystem::path& hostPath, bool isDirectory) {
  if (auto stored = storedDescriptor(hostPath)) return *stored;
  return unrecordedDescriptor(hostPath, isDirectory);
}

DWORD writePathDescriptor(const std::filesystem::path& hostPath, const sec::Descriptor& descriptor) {
  std::string bytes = sec::descriptorBytes(descriptor);
  if (::lsetxattr(hostPath.c_str(), kSecurityAttribute, bytes.data(), bytes.size(), 0) != 0)
    return errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
  return ERROR_SUCCESS;
}

void propagateToDescendants(const std::filesystem::path& hostDirectory) {
  // Folders are visited from a list, not by recursion: a tree may be as deep as paths allow.
  std::vector<std::filesystem::path> folders{hostDirectory};
  while (!folders.empty()) {
    std::filesystem::path folder = std::move(folders.back());
    folders.pop_back();
    const sec::Descriptor parent = pathDescriptor(folder, true);
    DIR* listing = ::opendir(folder.c_str());
    if (listing == nullptr) continue;
    while (dirent* entry = ::readdir(listing)) {
      std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      std::filesystem::path child = folder / std::string(name);
      struct stat info;
      if (::lstat(child.c_str(), &info) != 0) continue;
      const bool link = S_ISLNK(info.st_mode);
      struct stat target;
      const bool container = link ? ::stat(child.c_str(), &target) == 0 && S_ISDIR(target.st_mode) : S_ISDIR(info.st_mode);
      // A child without a recorded descriptor follows its parent at every check already.
      if (auto stored = storedDescriptor(child)) {
        if (stored->control & SE_DACL_PROTECTED) continue;
        if (stored->dacl) {
          SecurityChange change;
          change.which = DACL_SECURITY_INFORMATION;
          change.dacl = stored->dacl;
          if (applySecurityChange(*stored, change, &parent, container, Token{}, kFiles) == ERROR_SUCCESS)
            writePathDescriptor(child, *stored);
        }
      }
      // A link is rewritten as itself; what it points to is not below this folder.
      if (container && !link) folders.push_back(std::move(child));
    }
    ::closedir(listing);
  }
}

std::unique_ptr<Securable> pathSecurable(const std::filesystem::path& hostPath, bool isDirectory) {
  return std::make_unique<PathSecurable>(hostPath, isDirectory);
}

DWORD accessCheckPath(const std::filesystem::path& hostPath, bool isDirectory, ACCESS_MASK desired, bool backupSemantics,
                      const GenericMapping& mapping, ACCESS_MASK& granted) {
  granted = 0;
  Token token;
  if (DWORD error = checkingToken(token)) return error;
  return accessCheck(pathDescriptor(hostPath, isDirectory), token, desired, win32(mapping),
                     filePrivilegeRights(backupSemantics), granted);
}

DWORD accessCheckPathFor(const Token& token, const std::filesystem::path& hostPath, bool isDirectory, ACCESS_MASK desired,
                         const GenericMapping& mapping, ACCESS_MASK& granted) {
  granted = 0;
  return accessCheck(pathDescriptor(hostPath, isDirectory), token, desired, win32(mapping), PrivilegeRights{}, granted);
}

DWORD assignNewPathSecurity(const std::filesystem::path& hostPath, bool isDirectory, const SECURITY_ATTRIBUTES* attributes) {
  std::optional<sec::Descriptor> given;
  if (attributes != nullptr && attributes->lpSecurityDescriptor != nullptr) {
    given = sec::readDescriptor(attributes->lpSecurityDescriptor);
    if (!given) return ERROR_INVALID_SECURITY_DESCR;
  }
  sec::Descriptor parent = pathDescriptor(hostPath.lexically_normal().parent_path(), true);
  Token token = effectiveToken()->snapshot();
  sec::Descriptor assigned;
  if (DWORD error = newObjectDescriptor(&parent, given ? &*given : nullptr, isDirectory, token, kFiles, assigned))
    return error;
  return writePathDescriptor(hostPath, assigned);
}

DWORD newObjectSecurity(const SECURITY_ATTRIBUTES* attributes, const wchar_t* defaultDacl, const GenericMapping& mapping,
                        std::string& descriptor) {
  std::optional<sec::Descriptor> given;
  if (attributes != nullptr && attributes->lpSecurityDescriptor != nullptr) {
    given = sec::readDescriptor(attributes->lpSecurityDescriptor);
    if (!given) return ERROR_INVALID_SECURITY_DESCR;
  }
  Token token = effectiveToken()->snapshot();
  std::wstring fallback = defaultDacl;
  const std::wstring owner = sec::sidText(token.owner);
  for (auto at = fallback.find(L"OWNER"); at != std::wstring::npos; at = fallback.find(L"OWNER"))
    fallback.replace(at, 5, owner);
  sec::Descriptor defaults;
  if (sec::parseSddl(fallback, defaults) != ERROR_SUCCESS || !defaults.dacl) return ERROR_INVALID_PARAMETER;
  token.defaultDacl = *defaults.dacl;
  sec::Descriptor assigned;
  if (DWORD error = newObjectDescriptor(nullptr, given ? &*given : nullptr, false, token, win32(mapping), assigned))
    return error;
  descriptor = sec::descriptorBytes(assigned);
  return ERROR_SUCCESS;
}

DWORD accessCheckDescriptor(const std::string& descriptor, ACCESS_MASK desired, const GenericMapping& mapping,
                            ACCESS_MASK& granted) {
  granted = 0;
  auto parsed = sec::readDescriptor(descriptor.data(), descriptor.size());
  if (!parsed) return ERROR_ACCESS_DENIED;
  Token token;
  if (DWORD error = checkingToken(token)) return error;
  return accessCheck(*parsed, token, desired, win32(mapping), PrivilegeRights{}, granted);
}

}  // namespace standin

// ---- GetSecurityInfo / SetSecurityInfo ----
namespace standin {
// The securable behind a handle; files and directories are added by their family.
std::unique_ptr<Securable> securableOf(HANDLE handle, ACCESS_MASK& access, DWORD& error);
}  // namespace standin

namespace {
constexpr SECURITY_INFORMATION kParts =
    OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | SACL_SECURITY_INFORMATION;

ACCESS_MASK readAccessFor(SECURITY_INFORMATION which) {
  ACCESS_MASK needed = 0;
  if (which & (OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION)) needed |= READ_CONTROL;
  if (which & SACL_SECURITY_INFORMATION) needed |= ACCESS_SYSTEM_SECURITY;
  return needed;
}

ACCESS_MASK writeAccessFor(SECURITY_INFORMATION which) {
  ACCESS_MASK needed = 0;
  if (which & (OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION)) needed |= WRITE_OWNER;
  if (which & DACL_SECURITY_INFORMATION) needed |= WRITE_DAC;
  if (which & SACL_SECURITY_INFORMATION) needed |= ACCESS_SYSTEM_SECURITY;
  return needed;
}
}  // namespace

extern "C" DWORD WINAPI GetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE ObjectType, SECURITY_INFORMATION SecurityInfo,
                                        PSID* ppsidOwner, PSID* ppsidGroup, PACL* ppDacl, PACL* ppSacl,
                                        PSECURITY_DESCRIPTOR* ppSecurityDescriptor) {
  if ((SecurityInfo & kParts) == 0) return ERROR_INVALID_PARAMETER;
  if (((SecurityInfo & OWNER_SECURITY_INFORMATION) && ppsidOwner == nullptr && ppSecurityDescriptor == nullptr) ||
      ((SecurityInfo & DACL_SECURITY_INFORMATION) && ppDacl == nullptr && ppSecurityDescriptor == nullptr))
    return ERROR_INVALID_PARAMETER;
  ACCESS_MASK access = 0;
  DWORD error = ERROR_SUCCESS;
  auto securable = standin::securableOf(handle, access, error);
  if (!securable) return error;
  if (!securable->securityTypeIs(ObjectType)) return ERROR_INVALID_PARAMETER;
  ACCESS_MASK needed = readAccessFor(SecurityInfo);
  if ((access & needed) != needed) return ERROR_ACCESS_DENIED;
  standin::sec::Descriptor full;
  if (DWORD readError = securable->readSecurity(full)) return readError;
  standin::sec::Descriptor part;
  if (SecurityInfo & OWNER_SECURITY_INFORMATION) part.owner = full.owner;
  if (SecurityInfo & GROUP_SECURITY_INFORMATION) part.group = full.group;
  if (SecurityInfo & DACL_SECURITY_INFORMATION) {
    part.control |= full.control & (SE_DACL_PRESENT | SE_DACL_PROTECTED | SE_DACL_AUTO_INHERITED |
                                    SE_DACL_AUTO_INHERIT_REQ | SE_DACL_DEFAULTED);
    part.dacl = full.dacl;
  }
  std::string bytes = standin::sec::descriptorBytes(part);
  auto* block = static_cast<BYTE*>(standin::sec::localCopy(bytes));
  if (block == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  auto* relative = reinterpret_cast<SECURITY_DESCRIPTOR_RELATIVE*>(block);
  auto at = [&](DWORD offset) -> BYTE* { return offset == 0 ? nullptr : block + offset; };
  if (ppsidOwner != nullptr) *ppsidOwner = (SecurityInfo & OWNER_SECURITY_INFORMATION) ? at(relative->Owner) : nullptr;
  if (ppsidGroup != nullptr) *ppsidGroup = (SecurityInfo & GROUP_SECURITY_INFORMATION) ? at(relative->Group) : nullptr;
  if (ppDacl != nullptr)
    *ppDacl = (SecurityInfo & DACL_SECURITY_INFORMATION) ? reinterpret_cast<PACL>(at(relative->Dacl)) : nullptr;
  if (ppSacl != nullptr) *ppSacl = nullptr;
  if (ppSecurityDescriptor != nullptr) *ppSecurityDescriptor = block;
  return ERROR_SUCCESS;
}

extern "C" DWORD WINAPI SetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE ObjectType, SECURITY_INFORMATION SecurityInfo,
                                        PSID psidOwner, PSID psidGroup, PACL pDacl, PACL) {
  standin::mutatingCall();
  if ((SecurityInfo & kParts) == 0) return ERROR_INVALID_PARAMETER;
  if (SecurityInfo & SACL_SECURITY_INFORMATION) return ERROR_NOT_SUPPORTED;
  standin::SecurityChange change;
  change.which = SecurityInfo;
  if (SecurityInfo & OWNER_SECURITY_INFORMATION) {
    change.owner = standin::sec::readSid(psidOwner);
    if (!change.owner) return ERROR_INVALID_OWNER;
  }
  if (SecurityInfo & GROUP_SECURITY_INFORMATION) {
    change.group = standin::sec::readSid(psidGroup);
    if (!change.group) return 1308;  // ERROR_INVALID_PRIMARY_GROUP
  }
  if ((SecurityInfo & DACL_SECURITY_INFORMATION) && pDacl != nullptr) {
    change.dacl = standin::sec::readAcl(pDacl);
    if (!change.dacl) return ERROR_INVALID_ACL;
  }
  ACCESS_MASK access = 0;
  DWORD error = ERROR_SUCCESS;
  auto securable = standin::securableOf(handle, access, error);
  if (!securable) return error;
  if (!securable->securityTypeIs(ObjectType)) return ERROR_INVALID_PARAMETER;
  ACCESS_MASK needed = writeAccessFor(SecurityInfo);
  if ((access & needed) != needed) return ERROR_ACCESS_DENIED;
  standin::sec::Descriptor current;
  if (DWORD readError = securable->readSecurity(current)) return readError;
  auto parent = securable->parentSecurity();
  standin::Token token = standin::effectiveToken()->snapshot();
  if (DWORD changeError = standin::applySecurityChange(current, change, parent ? &*parent : nullptr,
                                                       securable->securityContainer(), token,
                                                       securable->securityMapping()))
    return changeError;
  if (DWORD writeError = securable->writeSecurity(current)) return writeError;
  if (SecurityInfo & DACL_SECURITY_INFORMATION) securable->propagateInheritance();
  return ERROR_SUCCESS;
}

extern "C" DWORD WINAPI SetNamedSecurityInfoW(LPWSTR pObjectName, SE_OBJECT_TYPE ObjectType,
                                              SECURITY_INFORMATION SecurityInfo, PSID psidOwner, PSID psidGroup,
                                              PACL pDacl, PACL pSacl) {
  if (pObjectName == nullptr) return ERROR_INVALID_PARAMETER;
  if (ObjectType != SE_FILE_OBJECT) return ERROR_NOT_SUPPORTED;
  if ((SecurityInfo & kParts) == 0) return ERROR_INVALID_PARAMETER;
  HANDLE object = CreateFileW(pObjectName, writeAccessFor(SecurityInfo) | READ_CONTROL,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (object == INVALID_HANDLE_VALUE) return GetLastError();
  DWORD error = SetSecurityInfo(object, ObjectType, SecurityInfo, psidOwner, psidGroup, pDacl, pSacl);
  CloseHandle(object);
  return error;
}
