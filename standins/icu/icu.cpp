// icu.dll: Windows' ICU library, reduced to the one export the product calls, u_toupper
// (simple upper-case mapping of one code point), answered by the host's ICU. The host's
// ICU names its entry points with its version (u_toupper_72); the header maps the plain
// name to that one, so the host's function is called through a wrapper before the plain
// name is released for the export.
#include <unicode/uchar.h>

namespace {
UChar32 hostUpper(UChar32 c) { return u_toupper(c); }
}  // namespace

#undef u_toupper

extern "C" __attribute__((visibility("default"))) UChar32 u_toupper(UChar32 c) { return hostUpper(c); }
