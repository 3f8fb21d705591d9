// Conversions between wide text and its byte forms.
#include "internal/unicode.h"


namespace standin {
namespace {
constexpr char32_t kReplacement = 0xFFFD;

bool validScalar(char32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Decodes one UTF-8 sequence at text[i]; false when it is malformed (i then moves by one).
bool decodeUtf8(std::string_view text, std::size_t& i, char32_t& c) {
  auto b = static_cast<unsigned char>(text[i]);
  std::size_t length = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
  if (length == 0 || i + length > text.size()) {
    ++i;
    return false;
  }
  char32_t value = length == 1 ? b : length == 2 ? (b & 0x1F) : length == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < length; ++k) {
    auto next = static_cast<unsigned char>(text[i + k]);
    if ((next & 0xC0) != 0x80) {
      ++i;
      return false;
    }
    value = (value << 6) | (next & 0x3F);
  }
  static constexpr char32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < kMinimum[length] || !validScalar(value)) {
    ++i;
    return false;
  }
  i += length;
  c = value;
  return true;
}
}  // namespace

bool toUtf8Strict(std::wstring_view text, std::string& out) {
  out.clear();
  for (wchar_t w : text) {
    auto c = static_cast<char32_t>(w);
    if (!validScalar(c)) return false;
    appendUtf8(out, c);
  }
  return true;
}

std::string toUtf8(std::wstring_view text) {
  std::string out;
  for (wchar_t w : text) {
    auto c = static_cast<char32_t>(w);
    appendUtf8(out, validScalar(c) ? c : kReplacement);
  }
  return out;
}

bool fromUtf8Strict(std::string_view text, std::wstring& out) {
  out.clear();
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = 0;
    if (!decodeUtf8(text, i, c)) return false;
    out += static_cast<wchar_t>(c);
  }
  return true;
}

std::wstring fromUtf8(std::string_view text) {
  std::wstring out;
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = 0;
    out += static_cast<wchar_t>(decodeUtf8(text, i, c) ? c : kReplacement);
  }
  return out;
}

std::string toUtf16le(std::wstring_view text) {
  std::string out;
  auto unit = [&](char16_t u) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>(u >> 8);
  };
  for (wchar_t w : text) {
    auto c = static_cast<char32_t>(w);
    if (c >= 0x10000 && c <= 0x10FFFF) {
      c -= 0x10000;
      unit(static_cast<char16_t>(0xD800 + (c >> 10)));
      unit(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      unit(static_cast<char16_t>(c > 0x10FFFF ? kReplacement : c));
    }
  }
  return out;
}

bool fromUtf16le(std::string_view bytes, std::wstring& out) {
  out.clear();
  if (bytes.size() % 2 != 0) return false;
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    char32_t u = static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < bytes.size()) {
      char32_t low = static_cast<unsigned char>(bytes[i + 2]) | (static_cast<unsigned char>(bytes[i + 3]) << 8);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        out += static_cast<wchar_t>(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        i += 2;
        continue;
      }
    }
    out += static_cast<wchar_t>(u);  // unpaired surrogates survive, as in NTFS names
  }
  return true;
}

// Windows folds with its own upper-case table, independent of any locale. The ranges
// modelled here are the Latin, Greek and Cyrillic letters (see LIMITS.md).
wchar_t upcase(wchar_t c) {
  if (c >= L'a' && c <= L'z') return static_cast<wchar_t>(c - 32);
  if (c < 0x80) return c;
  if ((c >= 0xE0 && c <= 0xFE && c != 0xF7) || (c >= 0x3B1 && c <= 0x3CB && c != 0x3C2) || (c >= 0x430 && c <= 0x44F))
    return static_cast<wchar_t>(c - 0x20);
  if (c >= 0x450 && c <= 0x45F) return static_cast<wchar_t>(c - 0x50);
  if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x131 && c != 0x138 && c != 0x149 && c != 0x17F) {
    // Pairs: even upper, odd lower, except 0x139-0x148 and 0x179-0x17E, where odd is upper.
    const bool oddUpper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    if (oddUpper ? (c % 2 == 0) : (c % 2 == 1)) return static_cast<wchar_t>(c - 1);
  }
  return c;
}

bool equalNoCase(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (upcase(a[i]) != upcase(b[i])) return false;
  return true;
}
}  // namespace standin
