// MessageBoxW: the text is recorded in the machine's transcript and the answer comes
// from the machine's queue of message-box answers. A box that only offers OK needs none.
// Session 0 has no desktop: as on Windows, nobody can see the box and the call never returns.
// It is recorded (as shown in session 0, seen by nobody) before the thread blocks, so a test
// can tell that a box was raised there and catch the hang with its own time limit.
#include <windows.h>

#include <unistd.h>

#include "internal/tokens.h"
#include "internal/transcript.h"
#include "internal/unicode.h"

extern "C" int WINAPI MessageBoxW(HWND, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType) {
  std::string text = standin::toUtf8(lpText != nullptr ? lpText : L"");
  std::string caption = standin::toUtf8(lpCaption != nullptr ? lpCaption : L"Error");
  const bool desktop = standin::processSession(getpid()).value_or(1) != 0;
  if (!desktop) {
    standin::appendTranscript({{"kind", "messagebox"},
                               {"pid", static_cast<long long>(getpid())},
                               {"caption", caption},
                               {"text", text},
                               {"type", uType},
                               {"session", 0},
                               {"seen", false}});
    for (;;) pause();
  }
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
                             {"seen", true},
                             {"answer", answer}});
  if (answer == 0) SetLastError(ERROR_CANCELLED);
  return answer;
}
