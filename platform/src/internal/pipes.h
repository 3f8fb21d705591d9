// The client side of named pipes, for CreateFileW: a path "\\.\pipe\<name>" opens a pipe.
#pragma once
#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

namespace standin {
// The pipe name of a path in the pipe namespace ("\\.\pipe\" in any case); none otherwise.
std::optional<std::wstring> pipeNameOf(std::wstring_view path);
// Opens the client end of a pipe: INVALID_HANDLE_VALUE with the last error set on failure
// (2 no such pipe, 231 every instance busy, 5 refused by the pipe's descriptor).
HANDLE openPipeClient(const std::wstring& name, DWORD desiredAccess, DWORD flagsAndAttributes,
                      const SECURITY_ATTRIBUTES* attributes);
}  // namespace standin
