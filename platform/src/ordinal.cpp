// CompareStringOrdinal: code unit by code unit, upper-casing both sides when asked.
#include <windows.h>

#include <cwchar>

#include "internal/unicode.h"

// Compares two strings by the numeric value of their units and lets the first difference decide;
// when one side runs out first, the lengths decide. A return of 0 means bad arguments, never
// equality.
extern "C" int WINAPI CompareStringOrdinal(LPCWCH lpString1, int cchCount1, LPCWCH lpString2, int cchCount2,
                                           BOOL bIgnoreCase) {
  if (lpString1 == nullptr || lpString2 == nullptr || cchCount1 < -1 || cchCount2 < -1) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const std::size_t n1 = cchCount1 < 0 ? std::wcslen(lpString1) : static_cast<std::size_t>(cchCount1);
  const std::size_t n2 = cchCount2 < 0 ? std::wcslen(lpString2) : static_cast<std::size_t>(cchCount2);
  for (std::size_t i = 0; i < n1 && i < n2; ++i) {
    wchar_t a = lpString1[i], b = lpString2[i];
    if (bIgnoreCase) {
      a = standin::upcase(a);
      b = standin::upcase(b);
    }
    if (a != b) return a < b ? CSTR_LESS_THAN : CSTR_GREATER_THAN;
  }
  // Reached when one side is a prefix of the other: "ab" against "abc" compares 2 with 3 and gives
  // CSTR_LESS_THAN.
  return n1 == n2 ? CSTR_EQUAL : (n1 < n2 ? CSTR_LESS_THAN : CSTR_GREATER_THAN);
}
