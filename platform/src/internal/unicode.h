// Wide text in memory (wchar_t holds one code point here) and its UTF-8 and UTF-16LE forms.
#pragma once
#include <string>
#include <string_view>

namespace standin {
// Lenient conversions: invalid input becomes U+FFFD.
std::string toUtf8(std::wstring_view text);
std::wstring fromUtf8(std::string_view text);
// Strict conversions: false on invalid input (an unpaired surrogate, bad UTF-8).
bool toUtf8Strict(std::wstring_view text, std::string& out);
bool fromUtf8Strict(std::string_view text, std::wstring& out);
// UTF-16LE bytes, as text is stored in files, records and digests.
std::string toUtf16le(std::wstring_view text);
bool fromUtf16le(std::string_view bytes, std::wstring& out);
// Upper-cases like Windows' ordinal case-insensitive compare does for the ranges we model.
wchar_t upcase(wchar_t c);
bool equalNoCase(std::wstring_view a, std::wstring_view b);
}  // namespace standin
