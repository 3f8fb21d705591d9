// ShellExecuteExW. The "runas" verb asks the machine's consent answer (queue "consent":
// "approve", "decline", "approve-after <ms>" or "approve-after-release", which approves once
// the test releases the hold "consent" (see internal/holds.h); none queued counts as declined)
// and starts the program with the caller's elevated linked token; an already elevated caller
// is not asked. "approve-as <identity>" answers the prompt with another account's credentials (over
// the shoulder): the program starts with that identity's token in the caller's session, and
// only an identity whose token is elevated can approve. Every request is recorded in the
// machine's transcript, with the requesting process.
#include <windows.h>
#include <shellapi.h>

#include <charconv>
#include <string>

#include "internal/accounts.h"
#include "internal/holds.h"
#include "internal/processes.h"
#include "internal/security.h"
#include "internal/transcript.h"
#include "internal/unicode.h"

namespace {
BOOL refuse(SHELLEXECUTEINFOW* info, DWORD error) {
  if (info != nullptr)
    info->hInstApp = reinterpret_cast<HINSTANCE>(static_cast<ULONG_PTR>(error == ERROR_FILE_NOT_FOUND ? SE_ERR_FNF : SE_ERR_ACCESSDENIED));
  SetLastError(error);
  return FALSE;
}

// The consent answer: the delay before approval and, for credentials given over the shoulder,
// the identity they belong to; none when declined.
struct Consent {
  DWORD delay = 0;
  std::string identity;
  bool afterRelease = false;
};

std::optional<Consent> consent() {
  auto answer = standin::takeAnswer("consent");
  if (!answer || *answer == "decline") return std::nullopt;
  if (*answer == "approve") return Consent{};
  if (*answer == "approve-after-release") return Consent{0, {}, true};
  constexpr std::string_view kOtherAccount = "approve-as ";
  if (answer->rfind(kOtherAccount, 0) == 0) return Consent{0, answer->substr(kOtherAccount.size())};
  constexpr std::string_view kDelayed = "approve-after ";
  if (answer->rfind(kDelayed, 0) == 0) {
    DWORD delay = 0;
    auto text = std::string_view(*answer).substr(kDelayed.size());
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), delay);
    if (error == std::errc{} && end == text.data() + text.size()) return Consent{delay, {}};
  }
  return std::nullopt;
}
}  // namespace

extern "C" BOOL WINAPI ShellExecuteExW(SHELLEXECUTEINFOW* pExecInfo) {
  if (pExecInfo == nullptr || pExecInfo->cbSize != sizeof(SHELLEXECUTEINFOW) || pExecInfo->lpFile == nullptr)
    return refuse(pExecInfo, ERROR_INVALID_PARAMETER);
  pExecInfo->hProcess = nullptr;
  const std::wstring verb = pExecInfo->lpVerb != nullptr ? pExecInfo->lpVerb : L"";
  const bool elevate = standin::equalNoCase(verb, L"runas");
  if (!verb.empty() && !elevate && !standin::equalNoCase(verb, L"open")) return refuse(pExecInfo, ERROR_NO_ASSOCIATION);

  standin::StartRequest request;
  request.image = pExecInfo->lpFile;
  request.commandLine = L"\"" + request.image + L"\"";
  if (pExecInfo->lpParameters != nullptr && *pExecInfo->lpParameters != L'\0')
    request.commandLine += L" " + std::wstring(pExecInfo->lpParameters);
  if (pExecInfo->lpDirectory != nullptr && *pExecInfo->lpDirectory != L'\0')
    request.currentDirectory = std::wstring(pExecInfo->lpDirectory);
  request.token = standin::processToken()->snapshot();
  // The shell hands the new process none of the caller's standard handles.
  request.containment.withoutStdio = true;

  nlohmann::json record{{"kind", "shell-execute"},
                        {"verb", standin::toUtf8(verb)},
                        {"file", standin::toUtf8(request.image)},
                        {"parameters", pExecInfo->lpParameters != nullptr ? standin::toUtf8(pExecInfo->lpParameters) : ""},
                        {"show", pExecInfo->nShow},
                        {"mask", pExecInfo->fMask},
                        {"pid", GetCurrentProcessId()}};
  if (elevate && !request.token.elevated) {
    auto answer = request.token.linked && request.token.linked->elevated ? consent() : std::nullopt;
    std::optional<standin::Token> other;
    if (answer && !answer->identity.empty()) {
      // Only an administrator's account elevates; LocalSystem has no credentials to type.
      record["credentials"] = answer->identity;
      other = standin::identityToken(answer->identity, request.token.session);
      if (!other || !other->elevated || other->user == standin::sec::systemSid()) answer.reset();
    }
    record["consent"] = answer ? "approved" : "declined";
    standin::appendTranscript(record);
    if (!answer) return refuse(pExecInfo, ERROR_CANCELLED);
    if (answer->delay > 0) Sleep(answer->delay);
    // The prompt is held after the request is recorded, so a test sees what was asked first.
    if (answer->afterRelease) standin::holdAt("consent");
    request.token = other ? *other : *request.token.linked;
  } else {
    standin::appendTranscript(record);
  }

  standin::Started started;
  DWORD error = standin::startProcess(request, false, false, started);
  if (error != ERROR_SUCCESS) return refuse(pExecInfo, error);
  CloseHandle(started.thread);
  if ((pExecInfo->fMask & SEE_MASK_NOCLOSEPROCESS) != 0) {
    pExecInfo->hProcess = started.process;
  } else {
    CloseHandle(started.process);
  }
  pExecInfo->hInstApp = reinterpret_cast<HINSTANCE>(static_cast<ULONG_PTR>(33));
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}
