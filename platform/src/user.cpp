// MessageBoxW: the text is recorded in the machine's transcript and the answer comes
// from the machine's queue of message-box answers. A box that only offers OK needs none.
#include <windows.h>

#include <unistd.h>

#include "internal/transcript.h"
#include "internal/unicode.h"

extern "C" int WINAPI MessageBoxW(HWND, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType) {
  std::string text = standin::toUtf8(lpText != nullptr ? lpText : L"");
  std::string caption = standin::toUtf8(lpCaption != nullptr ? lpCaption : L"Error");
  int answer = 0;
  if (auto queued = standin::takeAnswer("messagebox")) {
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
                             {"answer", answer}});
  if (answer == 0) SetLastError(ERROR_CANCELLED);
  return answer;
}
