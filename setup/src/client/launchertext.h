// Small text and path helpers shared by the host's units: ASCII case folding of names the
// release rules keep in ASCII, widening of ASCII text, joining a Windows path with a name,
// the parent of a Windows path, and lower-case hex. Nothing here touches the file system;
// Windows paths are never handled with std::filesystem, whose rules are the host's, not
// Windows'.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace QuenfoldLauncher {

inline char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
inline wchar_t lowerAscii(wchar_t c) { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c; }

inline std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lowerAscii(c);
  return out;
}

inline std::wstring lowerAscii(std::wstring_view text) {
  std::wstring out(text);
  for (wchar_t& c : out) c = lowerAscii(c);
  return out;
}

// ASCII text as wide text, one code unit per byte. Only for text already known to be ASCII
// (names, digests, numbers); anything else goes through MultiByteToWideChar.
inline std::wstring widen(std::string_view ascii) { return std::wstring(ascii.begin(), ascii.end()); }

inline bool isPathSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// base\name, adding a backslash only when base does not already end in a separator.
inline std::wstring joinPath(std::wstring_view base, std::wstring_view name) {
  std::wstring path(base);
  if (!path.empty() && !isPathSeparator(path.back())) path += L'\\';
  path += name;
  return path;
}

// The text before the last separator, keeping a drive root's separator ("C:\" for "C:\x").
inline std::wstring parentPath(std::wstring_view path) {
  const auto separator = path.find_last_of(L"\\/");
  if (separator == std::wstring_view::npos) return {};
  if (separator == 2 && path.size() > 1 && path[1] == L':') return std::wstring(path.substr(0, 3));
  if (separator == 0) return std::wstring(path.substr(0, 1));
  return std::wstring(path.substr(0, separator));
}

inline std::string hexLower(const unsigned char* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

}  // namespace QuenfoldLauncher
