// Object security: the access check of every open of a file or directory, the descriptor
// a new one gets, and GetSecurityInfo/SetSecurityInfo. A file's or directory's
// descriptor is kept in the "trusted.standin.security" extended attribute of its host
// path, which only the stand-in (running as Linux root) reads and writes.
#include "internal/object_security.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/xattr.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <unordered_map>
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

using DescriptorPointer = std::shared_ptr<const sec::Descriptor>;

// The stored descriptor's bytes, read through the object's descriptor when the caller has
// one that takes attributes, else by path; most descriptors fit the first buffer.
bool storedBytes(const std::string& hostPath, int fd, std::string& out) {
  char buffer[4096];
  auto get = [&](void* into, std::size_t size) {
    return fd >= 0 ? ::fgetxattr(fd, kSecurityAttribute, into, size)
                   : ::lgetxattr(hostPath.c_str(), kSecurityAttribute, into, size);
  };
  ssize_t size = get(buffer, sizeof buffer);
  if (size < 0 && errno == ERANGE) {
    out.resize(65536 + 64);
    size = get(out.data(), out.size());
    if (size <= 0) return false;
    out.resize(static_cast<std::size_t>(size));
    return true;
  }
  if (size <= 0) return false;
  out.assign(buffer, static_cast<std::size_t>(size));
  return true;
}

// Parsed descriptors by their bytes: a tree's objects mostly carry a handful of distinct
// descriptors, and the bytes are the whole input of the parse.
DescriptorPointer parsedDescriptor(const std::string& bytes) {
  struct Parsed {
    std::mutex lock;
    std::unordered_map<std::string, DescriptorPointer> byBytes;
  };
  static auto* parsed = new Parsed;
  {
    std::lock_guard guard(parsed->lock);
    if (auto found = parsed->byBytes.find(bytes); found != parsed->byBytes.end()) return found->second;
  }
  auto descriptor = sec::readDescriptor(bytes.data(), bytes.size());
  if (!descriptor) return nullptr;
  auto shared = std::make_shared<const sec::Descriptor>(std::move(*descriptor));
  std::lock_guard guard(parsed->lock);
  if (parsed->byBytes.size() >= 4096) parsed->byBytes.clear();
  parsed->byBytes.emplace(bytes, shared);
  return shared;
}

DescriptorPointer storedDescriptor(const std::string& hostPath, int fd = -1) {
  std::string bytes;
  if (!storedBytes(hostPath, fd, bytes)) return nullptr;
  return parsedDescriptor(bytes);
}

bool insideDrive(const std::filesystem::path& hostPath, std::filesystem::path& drive) {
  drive = machineRoot() / "c";
  auto text = hostPath.lexically_normal().string(), root = drive.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return text == root || (text.size() > root.size() && text.compare(0, root.size(), root) == 0 && text[root.size()] == '/');
}

// The machine's count of changes that can alter what an object without a descriptor of
// its own inherits: a folder's descriptor written, a folder renamed or removed. Shared by
// the machine's processes, so a change made by any of them is seen by the next open of
// every other.
std::atomic<std::uint64_t>& inheritanceGeneration() { return sharedCounter(SharedCounter::InheritanceGeneration); }

// Objects that exist without a descriptor were made by the machine itself: owned by
// Administrators, inheriting what their parent passes on.
DescriptorPointer machineMade(const sec::Descriptor& parent, bool isDirectory) {
  Token maker;
  maker.owner = sec::administratorsSid();
  maker.primaryGroup = sec::systemSid();
  maker.defaultDacl.aces = {{ACCESS_ALLOWED_ACE_TYPE, 0, 0x1F01FF, sec::systemSid(), {}},
                            {ACCESS_ALLOWED_ACE_TYPE, 0, 0x1F01FF, sec::administratorsSid(), {}}};
  auto out = std::make_shared<sec::Descriptor>();
  newObjectDescriptor(&parent, nullptr, isDirectory, maker, kFiles, *out);
  return out;
}

// What a host path's parent is, without the cost of a lexical normal form when the path
// is already plain (as the stand-in's own paths are).
std::string plainParent(const std::string& host) {
  if (host.find("/.") != std::string::npos || host.find("//") != std::string::npos ||
      (host.size() > 1 && host.back() == '/'))
    return std::filesystem::path(host).lexically_normal().parent_path().string();
  const auto slash = host.find_last_of('/');
  return slash == 0 ? std::string("/") : host.substr(0, slash);
}

enum class DrivePlace { Outside, Drive, Inside };

// Where a host path is against drive C:, by its text; the drive's normal form is worked
// out once per machine root.
DrivePlace placeOnDrive(const std::string& host) {
  static std::mutex lock;
  static std::string seenRoot, drive;
  const std::string& root = machineRootText();
  std::string prefix;
  {
    std::lock_guard guard(lock);
    if (seenRoot != root) {
      drive = (std::filesystem::path(root) / "c").lexically_normal().string();
      while (drive.size() > 1 && drive.back() == '/') drive.pop_back();
      seenRoot = root;
    }
    prefix = drive;
  }
  const bool plain = host.find("/.") == std::string::npos && host.find("//") == std::string::npos;
  const std::string normal = plain ? std::string() : std::filesystem::path(host).lexically_normal().string();
  std::string_view text = plain ? std::string_view(host) : std::string_view(normal);
  while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
  if (text == prefix) return DrivePlace::Drive;
  if (text.size() > prefix.size() && text.compare(0, prefix.size(), prefix) == 0 && text[prefix.size()] == '/')
    return DrivePlace::Inside;
  return DrivePlace::Outside;
}

DescriptorPointer effectiveDescriptor(const std::string& host, bool isDirectory, int fd);

// The effective descriptor of every folder looked at, with what its children made by the
// machine take from it, by host path. Entries hold for one value of the machine's
// inheritance generation.
struct FolderEntry {
  DescriptorPointer self, file, folder;
};
struct FolderCache {
  std::mutex lock;
  std::string root;
  std::uint64_t generation = 0;
  std::unordered_map<std::string, FolderEntry> byPath;
};

FolderCache& folderCache() {
  static auto* cache = new FolderCache;
  return *cache;
}

// The descriptor an object without its own takes from the folder `parent`.
DescriptorPointer inheritedFrom(const std::string& parent, bool isDirectory) {
  FolderCache& cache = folderCache();
  const std::string& root = machineRootText();
  const std::uint64_t generation = inheritanceGeneration().load(std::memory_order_acquire);
  FolderEntry entry;
  {
    std::lock_guard guard(cache.lock);
    if (cache.generation != generation || cache.root != root) {
      cache.byPath.clear();
      cache.generation = generation;
      cache.root = root;
    }
    if (auto found = cache.byPath.find(parent); found != cache.byPath.end()) {
      if (const DescriptorPointer& known = isDirectory ? found->second.folder : found->second.file) return known;
      entry = found->second;
    }
  }
  DescriptorPointer& child = isDirectory ? entry.folder : entry.file;
  if (!entry.self) entry.self = effectiveDescriptor(parent, true, -1);
  child = machineMade(*entry.self, isDirectory);
  std::lock_guard guard(cache.lock);
  // Kept only if nothing changed while it was worked out.
  if (cache.generation == generation && cache.root == root &&
      inheritanceGeneration().load(std::memory_order_acquire) == generation) {
    if (cache.byPath.size() >= 65536) cache.byPath.clear();
    FolderEntry& kept = cache.byPath[parent];
    kept.self = entry.self;
    (isDirectory ? kept.folder : kept.file) = child;
  }
  return child;
}

// The descriptor of an object that has none of its own.
DescriptorPointer unstoredDescriptor(const std::string& host, bool isDirectory) {
  if (placeOnDrive(host) != DrivePlace::Inside) {
    static const DescriptorPointer open = [] {
      auto made = std::make_shared<sec::Descriptor>();
      made->owner = sec::administratorsSid();
      made->group = sec::systemSid();
      made->control = SE_DACL_PRESENT;  // a NULL DACL
      return made;
    }();
    return open;
  }
  return inheritedFrom(plainParent(host), isDirectory);
}

DescriptorPointer effectiveDescriptor(const std::string& host, bool isDirectory, int fd) {
  if (auto stored = storedDescriptor(host, fd)) return stored;
  return unstoredDescriptor(host, isDirectory);
}

struct PathSecurable : Securable {
  PathSecurable(std::function<std::string()> l, bool d, int f = -1, std::shared_ptr<Object> o = nullptr)
      : locate(std::move(l)), directory(d), fd(f), holder(std::move(o)) {}
  bool securityTypeIs(SE_OBJECT_TYPE type) const override { return type == SE_FILE_OBJECT; }
  GENERIC_MAPPING securityMapping() const override { return kFiles; }
  bool securityContainer() const override { return directory; }
  DWORD readSecurity(sec::Descriptor& out) override {
    // A descriptor of its own is read through the object; only one without needs its place.
    DescriptorPointer descriptor = fd >= 0 ? storedDescriptor({}, fd) : nullptr;
    if (!descriptor) {
      if (hostPath().empty()) return ERROR_FILE_NOT_FOUND;
      descriptor = fd >= 0 ? unstoredDescriptor(hostPath().string(), directory)
                           : effectiveDescriptor(hostPath().string(), directory, fd);
    }
    out = *descriptor;
    return ERROR_SUCCESS;
  }
  DWORD writeSecurity(const sec::Descriptor& descriptor) override {
    if (hostPath().empty()) return ERROR_FILE_NOT_FOUND;
    return writePathDescriptor(hostPath(), descriptor);
  }
  std::optional<sec::Descriptor> parentSecurity() override {
    std::filesystem::path drive;
    auto normal = hostPath().lexically_normal();
    if (!insideDrive(normal, drive) || normal == drive.lexically_normal()) return std::nullopt;
    return pathDescriptor(normal.parent_path(), true);
  }
  void propagateInheritance() override {
    struct stat info;  // a junction's own descriptor changed, not its target's
    if (directory && ::lstat(hostPath().c_str(), &info) == 0 && S_ISDIR(info.st_mode)) propagateToDescendants(hostPath());
  }
  // Where the object is, asked for on first need (an open object's place costs a look);
  // empty once it is gone.
  const std::filesystem::path& hostPath() {
    if (!located) path = locate(), located = true;
    return path;
  }
  std::function<std::string()> locate;
  std::filesystem::path path;
  bool located = false;
  bool directory;
  int fd;                          // a descriptor of the object that reads its attributes, or -1
  std::shared_ptr<Object> holder;  // keeps that descriptor open while this lives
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
  return *effectiveDescriptor(hostPath.string(), isDirectory, -1);
}

void inheritanceChanged() { inheritanceGeneration().fetch_add(1, std::memory_order_acq_rel); }

namespace {
// `inherited`: whether objects may take from the descriptor (a folder's); only such a
// write changes what other objects inherit.
DWORD writeDescriptor(const std::filesystem::path& hostPath, const sec::Descriptor& descriptor, bool inherited) {
  std::string bytes = sec::descriptorBytes(descriptor);
  if (inherited) inheritanceChanged();
  const int result = ::lsetxattr(hostPath.c_str(), kSecurityAttribute, bytes.data(), bytes.size(), 0);
  const int error = errno;
  if (inherited) inheritanceChanged();  // also after: a look in between may have kept the old one
  if (result != 0) return error == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
  return ERROR_SUCCESS;
}
}  // namespace

DWORD writePathDescriptor(const std::filesystem::path& hostPath, const sec::Descriptor& descriptor) {
  return writeDescriptor(hostPath, descriptor, true);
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
      if (auto stored = storedDescriptor(child.string())) {
        if (stored->control & SE_DACL_PROTECTED) continue;
        if (stored->dacl) {
          sec::Descriptor next = *stored;
          SecurityChange change;
          change.which = DACL_SECURITY_INFORMATION;
          change.dacl = next.dacl;
          if (applySecurityChange(next, change, &parent, container, Token{}, kFiles) == ERROR_SUCCESS)
            writeDescriptor(child, next, container);
        }
      }
      // A link is rewritten as itself; what it points to is not below this folder.
      if (container && !link) folders.push_back(std::move(child));
    }
    ::closedir(listing);
  }
}

std::unique_ptr<Securable> pathSecurable(const std::filesystem::path& hostPath, bool isDirectory, int fd,
                                         std::shared_ptr<Object> holder) {
  return std::make_unique<PathSecurable>([path = hostPath.string()] { return path; }, isDirectory, fd,
                                         std::move(holder));
}

std::unique_ptr<Securable> openSecurable(std::function<std::string()> locate, bool isDirectory, int fd,
                                         std::shared_ptr<Object> holder) {
  return std::make_unique<PathSecurable>(std::move(locate), isDirectory, fd, std::move(holder));
}

DWORD accessCheckPath(const std::string& hostPath, bool isDirectory, ACCESS_MASK desired, bool backupSemantics,
                      const GenericMapping& mapping, ACCESS_MASK& granted, int fd) {
  granted = 0;
  const DescriptorPointer descriptor = effectiveDescriptor(hostPath, isDirectory, fd);
  // Checked against the token as it is, under its lock, rather than a copy of it.
  const auto state = effectiveToken();
  std::lock_guard guard(state->lock);
  const Token& token = state->token;
  if (token.type == TokenImpersonation && token.level < SecurityImpersonation) return ERROR_BAD_IMPERSONATION_LEVEL;
  return accessCheck(*descriptor, token, desired, win32(mapping), filePrivilegeRights(backupSemantics), granted);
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
  const DescriptorPointer parent = effectiveDescriptor(plainParent(hostPath.string()), true, -1);
  Token token = effectiveToken()->snapshot();
  sec::Descriptor assigned;
  if (DWORD error = newObjectDescriptor(parent.get(), given ? &*given : nullptr, isDirectory, token, kFiles, assigned))
    return error;
  return writeDescriptor(hostPath, assigned, isDirectory);
}

DWORD newObjectSecurity(const SECURITY_ATTRIBUTES* attributes, const wchar_t* defaultDacl, const GenericMapping& mapping,
                        std::string& descriptor) {
  std::optional<sec::Descriptor> given;
  if (attributes != nullptr && attributes->lpSecurityDescriptor != nullptr) {
    given = sec::readDescriptor(attributes->lpSecurityDescriptor);
    if (!given) return ERROR_INVALID_SECURITY_DESCR;
  }
  Token token = effectiveToken()->snapshot();
  if (defaultDacl != nullptr) {
    std::wstring fallback = defaultDacl;
    const std::wstring owner = sec::sidText(token.owner);
    for (auto at = fallback.find(L"OWNER"); at != std::wstring::npos; at = fallback.find(L"OWNER"))
      fallback.replace(at, 5, owner);
    sec::Descriptor defaults;
    if (sec::parseSddl(fallback, defaults) != ERROR_SUCCESS || !defaults.dacl) return ERROR_INVALID_PARAMETER;
    token.defaultDacl = *defaults.dacl;
  }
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
