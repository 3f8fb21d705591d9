// The event log: each record is one JSON line appended to M/machine/eventlog/records.jsonl
// under an exclusive lock, so records of all processes of the machine keep one order.
#include <windows.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>

#include "internal/handles.h"
#include "internal/machine.h"
#include "internal/process_table.h"
#include "internal/settings.h"
#include "internal/unicode.h"

namespace standin {
namespace {
class EventSource final : public Object {
 public:
  explicit EventSource(std::wstring name) : name(std::move(name)) {}
  ObjectKind kind() const override { return ObjectKind::Other; }
  std::wstring name;
};

// A SID's text form read from its binary layout: revision, count, 48-bit authority, sub-authorities.
std::string sidText(const BYTE* sid) {
  std::uint64_t authority = 0;
  for (int i = 2; i < 8; ++i) authority = authority << 8 | sid[i];
  std::string text = "S-" + std::to_string(sid[0]) + "-" + std::to_string(authority);
  for (int i = 0; i < sid[1]; ++i) {
    const BYTE* word = sid + 8 + 4 * i;
    text += "-" + std::to_string(static_cast<std::uint32_t>(word[0]) | static_cast<std::uint32_t>(word[1]) << 8 |
                                 static_cast<std::uint32_t>(word[2]) << 16 | static_cast<std::uint32_t>(word[3]) << 24);
  }
  return text;
}

std::string hexBytes(const BYTE* data, DWORD size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  for (DWORD i = 0; i < size; ++i) {
    text += digits[data[i] >> 4];
    text += digits[data[i] & 15];
  }
  return text;
}
}  // namespace
}  // namespace standin

extern "C" HANDLE WINAPI RegisterEventSourceW(LPCWSTR lpUNCServerName, LPCWSTR lpSourceName) {
  if (lpUNCServerName != nullptr && *lpUNCServerName != L'\0') {
    SetLastError(ERROR_INVALID_PARAMETER);  // only the local machine is modelled
    return nullptr;
  }
  if (lpSourceName == nullptr || *lpSourceName == L'\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (standin::machineSetting("eventlog-unavailable")) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return standin::insertHandle(std::make_shared<standin::EventSource>(lpSourceName), 0);
}

extern "C" BOOL WINAPI DeregisterEventSource(HANDLE hEventLog) {
  if (!standin::lookupAs<standin::EventSource>(hEventLog)) return FALSE;
  return standin::removeHandle(hEventLog) ? TRUE : FALSE;
}

extern "C" BOOL WINAPI ReportEventW(HANDLE hEventLog, WORD wType, WORD wCategory, DWORD dwEventID, PSID lpUserSid,
                                   WORD wNumStrings, DWORD dwDataSize, LPCWSTR* lpStrings, LPVOID lpRawData) {
  auto source = standin::lookupAs<standin::EventSource>(hEventLog);
  if (!source) return FALSE;
  if ((wNumStrings > 0 && lpStrings == nullptr) || (dwDataSize > 0 && lpRawData == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  nlohmann::json record{{"source", standin::toUtf8(source->name)},
                        {"type", wType},
                        {"category", wCategory},
                        {"eventId", dwEventID},
                        {"pid", GetCurrentProcessId()}};
  if (lpUserSid != nullptr) {
    auto* sid = static_cast<const BYTE*>(lpUserSid);
    if (sid[0] != 1 || sid[1] > 15) {
      SetLastError(ERROR_INVALID_SID);
      return FALSE;
    }
    record["user"] = standin::sidText(sid);
  } else {
    record["user"] = nullptr;
  }
  auto strings = nlohmann::json::array();
  for (WORD i = 0; i < wNumStrings; ++i) {
    if (lpStrings[i] == nullptr) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    strings.push_back(standin::toUtf8(lpStrings[i]));
  }
  record["strings"] = strings;
  record["data"] = standin::hexBytes(static_cast<const BYTE*>(lpRawData), dwDataSize);

  auto directory = standin::machineState("eventlog");
  int lock = ::open((directory / "records.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock >= 0) ::flock(lock, LOCK_EX);
  const std::string line = record.dump() + "\n";
  int out = ::open((directory / "records.jsonl").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  bool written = out >= 0 && ::write(out, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  if (out >= 0) ::close(out);
  if (lock >= 0) ::close(lock);
  if (!written) {
    SetLastError(ERROR_GEN_FAILURE);
    return FALSE;
  }
  return TRUE;
}
