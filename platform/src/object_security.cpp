// Until the security family lands, every open is granted what it asks and new objects
// carry no descriptor. The security family replaces this file.
#include "internal/object_security.h"

namespace standin {

DWORD accessCheckPath(const std::filesystem::path&, bool, ACCESS_MASK desired, bool, const GenericMapping& mapping,
                      ACCESS_MASK& granted) {
  ACCESS_MASK mapped = desired & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL | MAXIMUM_ALLOWED);
  if (desired & GENERIC_READ) mapped |= mapping.read;
  if (desired & GENERIC_WRITE) mapped |= mapping.write;
  if (desired & GENERIC_EXECUTE) mapped |= mapping.execute;
  if (desired & (GENERIC_ALL | MAXIMUM_ALLOWED)) mapped |= mapping.all;
  granted = mapped;
  return ERROR_SUCCESS;
}

DWORD assignNewPathSecurity(const std::filesystem::path&, bool, const SECURITY_ATTRIBUTES*) { return ERROR_SUCCESS; }

}  // namespace standin
