// Which objects behind a handle carry a descriptor that the security calls can reach.
#include <sys/stat.h>

#include "internal/files.h"
#include "internal/handles.h"
#include "internal/object_security.h"
#include "internal/processes.h"

namespace standin {
std::unique_ptr<Securable> securableOf(HANDLE handle, ACCESS_MASK& access, DWORD& error) {
  if (handle == GetCurrentProcess()) return processSecurable(handle, access, error);
  auto object = lookupHandle(handle, &access);
  if (!object) {
    error = ERROR_INVALID_HANDLE;
    return nullptr;
  }
  if (auto* file = dynamic_cast<FileObject*>(object.get())) {
    // A file or directory is reached by where it is now; its descriptor lives with it. One
    // that is gone has no links left.
    struct stat info;
    if (fstat(file->fd, &info) != 0 || info.st_nlink == 0) {
      error = ERROR_FILE_NOT_FOUND;
      return nullptr;
    }
    access = file->granted;
    // Read through the handle's own descriptor, which a reparse point's is not.
    const int fd = file->reparsePoint ? -1 : file->fd;
    return openSecurable([file] { return file->hostPath(); }, file->directory, fd, object);
  }
  if (object->kind() == ObjectKind::Process) return processSecurable(handle, access, error);
  if (auto* securable = dynamic_cast<Securable*>(object.get())) {
    // The object outlives this call through the handle table's reference.
    struct Borrowed : Securable {
      explicit Borrowed(std::shared_ptr<Object> o, Securable* s) : owner(std::move(o)), inner(s) {}
      bool securityTypeIs(SE_OBJECT_TYPE type) const override { return inner->securityTypeIs(type); }
      GENERIC_MAPPING securityMapping() const override { return inner->securityMapping(); }
      bool securityContainer() const override { return inner->securityContainer(); }
      DWORD readSecurity(sec::Descriptor& out) override { return inner->readSecurity(out); }
      DWORD writeSecurity(const sec::Descriptor& d) override { return inner->writeSecurity(d); }
      std::optional<sec::Descriptor> parentSecurity() override { return inner->parentSecurity(); }
      std::shared_ptr<Object> owner;
      Securable* inner;
    };
    return std::make_unique<Borrowed>(object, securable);
  }
  error = ERROR_INVALID_HANDLE;
  return nullptr;
}
}  // namespace standin
