// MessageBoxW: the text is recorded in the machine's transcript and the answer comes
// from the machine's queue of message-box answers. A box that only offers OK needs none.
// Session 0 has no desktop: the box is recorded as seen by nobody and fails at once.
#include <windows.h>

#include <unistd.h>

#include "internal/tokens.h"
#include "internal/transcript.h"
#include "internal/unicode.h"

extern "C" int WINAPI MessageBoxW(HWND, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType) {
  std::string text = standin::toUtf8(lpText != nullptr ? lpText : L"");
  std::string caption = standin::toUtf8(lpCaption != nullptr ? lpCaption : L"Error");
  const bool desktop = standin::processSession(getpid()).value_or(1) != 0;
  int answer = 0;
  if (!desktop) {
    answer = 0;
  } else if (auto queued = standin::takeAnswer("messagebox")) {
    try {
      answer = std::stoi(*queued);
    } catch (...) {
      answer = 0;
    }
  } else if ((uType & 0xF) == MB_OK) {
    answer = IDOK;
  }
  standin::appendTranscript({{"kind", "messagebox"},
                             {"pid", static_cast<long long>(getpid())},
                             {"caption", caption},
                             {"text", text},
                             {"type", uType},
                             {"seen", desktop},
                             {"answer", answer}});
  if (answer == 0) SetLastError(desktop ? ERROR_CANCELLED : ERROR_ACCESS_DENIED);
  return answer;
}
