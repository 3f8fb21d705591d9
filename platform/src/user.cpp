// MessageBoxW: the text is recorded in the machine's transcript and the answer comes
// from the machine's queue of message-box answers. A box that only offers OK needs none.
// A box that asks a question (Yes/No, OK/Cancel, ...) with no queued answer waits for the
// player as on Windows, which here means for ever: it is recorded as shown and waiting
// ("waiting": true, no "answer") and said on standard error, so a test that forgot the
// answer hangs where it can be seen instead of taking a 0 for one.
// A queued answer "hold <token> [<answer>]" keeps the box open: it is recorded as shown
// (with "held": <token>) and the call returns only once M/machine/answers/released/<token>
// exists, with <answer> (or, without one, as an empty queue: OK, or waiting for ever). A
// test uses it to look at the machine while the player still has the box in front of them.
// Session 0 has no desktop: as on Windows, nobody can see the box and the call never returns.
// It is recorded (as shown in session 0, seen by nobody) before the thread blocks, so a test
// can tell that a box was raised there and catch the hang with its own time limit.
#include <windows.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <sstream>

#include "internal/machine.h"
#include "internal/tokens.h"
#include "internal/transcript.h"
#include "internal/unicode.h"

namespace {
int parseAnswer(const std::string& text) {
  try {
    return std::stoi(text);
  } catch (...) {
    return 0;
  }
}
}  // namespace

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
  const bool question = (uType & 0xF) != MB_OK;
  std::optional<int> answer;
  if (!question) answer = IDOK;
  std::string held;
  if (auto queued = standin::takeAnswer("messagebox")) {
    std::istringstream words(*queued);
    std::string first;
    words >> first;
    if (first == "hold" && (words >> held)) {
      std::string given;
      if (words >> given) answer = parseAnswer(given);
    } else {
      answer = parseAnswer(*queued);
    }
  }
  nlohmann::json entry{{"kind", "messagebox"},
                       {"pid", static_cast<long long>(getpid())},
                       {"caption", caption},
                       {"text", text},
                       {"type", uType},
                       {"seen", true}};
  if (answer) {
    entry["answer"] = *answer;
  } else {
    entry["waiting"] = true;
  }
  if (!held.empty()) entry["held"] = held;
  standin::appendTranscript(entry);
  if (!held.empty()) {
    const auto release = standin::machineState("answers") / "released" / held;
    std::error_code missing;
    while (!std::filesystem::exists(release, missing)) ::usleep(10000);
  }
  if (!answer) {
    std::fprintf(stderr, "MessageBoxW: no answer is queued for the question \"%s\" (%s); waiting for the player\n",
                 text.c_str(), caption.c_str());
    for (;;) pause();
  }
  if (*answer == 0) SetLastError(ERROR_CANCELLED);
  return *answer;
}
