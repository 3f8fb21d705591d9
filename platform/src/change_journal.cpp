// The volumes' records and change journals, and the control codes that read them:
// FSCTL_QUERY_USN_JOURNAL on a volume handle and FSCTL_READ_FILE_USN_DATA on a file handle.
// Only version-2 USN records are written. The machine setting "change-journal-fault" spoils
// one field of every answer, for tests of the code that must refuse a malformed one:
// "short-record" cuts the file record before its name, "record-version" gives it major
// version 3, "name-length" makes its name run past the record's end, "file-reference" names
// another file; "volume-name" (volumes.cpp) drops the trailing backslash of a volume's name.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <winioctl.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "internal/files.h"
#include "internal/machine.h"
#include "internal/paths.h"
#include "internal/settings.h"
#include "internal/unicode.h"
#include "internal/volumes.h"

namespace standin {
namespace {

std::filesystem::path recordFile(wchar_t drive) {
  return machineState("volumes") / (std::string(1, static_cast<char>(drive)) + ".json");
}

std::uint64_t newJournalId() {
  // Windows draws journal ids from the clock; any value but 0 that differs per journal will do.
  BYTE bytes[8];
  if (BCryptGenRandom(nullptr, bytes, sizeof bytes, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != STATUS_SUCCESS) std::abort();
  std::uint64_t id = 0;
  std::memcpy(&id, bytes, sizeof id);
  return id == 0 ? 1 : id;
}

const char* stateName(JournalState state) {
  switch (state) {
    case JournalState::Absent: return "absent";
    case JournalState::Deleting: return "deleting";
    default: return "active";
  }
}

void store(wchar_t drive, const VolumeRecord& record, bool onlyIfNew) {
  const nlohmann::json json = {{"guid", toUtf8(record.guid)},
                               {"journalId", record.journalId},
                               {"journal", stateName(record.journal)},
                               {"firstUsn", record.firstUsn}};
  const auto file = recordFile(drive);
  const std::string temporary = file.string() + ".new." + std::to_string(getpid());
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << json.dump();
  }
  // A first record is linked into place, so that of two processes making it at once one wins.
  if (onlyIfNew) {
    ::link(temporary.c_str(), file.c_str());
    ::unlink(temporary.c_str());
  } else {
    std::filesystem::rename(temporary, file);
  }
}

std::optional<VolumeRecord> load(wchar_t drive) {
  std::ifstream in(recordFile(drive));
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  const auto json = nlohmann::json::parse(text.str(), nullptr, false);
  if (json.is_discarded()) return std::nullopt;
  VolumeRecord record;
  record.guid = fromUtf8(json.value("guid", std::string()));
  record.journalId = json.value("journalId", std::uint64_t{0});
  const std::string state = json.value("journal", std::string());
  record.journal = state == "absent" ? JournalState::Absent : state == "deleting" ? JournalState::Deleting
                                                                                 : JournalState::Active;
  record.firstUsn = json.value("firstUsn", std::int64_t{0});
  return record;
}

std::wstring newVolumeGuid() {
  GUID guid{};
  if (CoCreateGuid(&guid) != S_OK) std::abort();
  wchar_t text[40];
  StringFromGUID2(guid, text, 40);
  std::wstring out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](wchar_t c) { return static_cast<wchar_t>(std::towlower(c)); });
  return out;
}
}  // namespace

std::int64_t presentUsn() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

VolumeRecord volumeRecord(wchar_t drive) {
  if (auto record = load(drive)) return *record;
  VolumeRecord fresh{newVolumeGuid(), newJournalId(), JournalState::Active, presentUsn()};
  store(drive, fresh, true);
  return load(drive).value_or(fresh);
}

void deleteJournal(wchar_t drive, bool finished) {
  VolumeRecord record = volumeRecord(drive);
  record.journal = finished ? JournalState::Absent : JournalState::Deleting;
  store(drive, record, false);
}

std::uint64_t recreateJournal(wchar_t drive) {
  VolumeRecord record = volumeRecord(drive);
  record.journalId = newJournalId();
  record.journal = JournalState::Active;
  record.firstUsn = presentUsn();
  store(drive, record, false);
  return record.journalId;
}

}  // namespace standin

namespace {
using standin::JournalState;

DWORD queryJournal(const standin::VolumeObject& volume, LPVOID out, DWORD outSize, DWORD& returned) {
  const standin::VolumeRecord record = standin::volumeRecord(volume.drive);
  if (record.journal == JournalState::Absent) return ERROR_JOURNAL_NOT_ACTIVE;
  if (record.journal == JournalState::Deleting) return ERROR_JOURNAL_DELETE_IN_PROGRESS;
  if (out == nullptr || outSize < sizeof(USN_JOURNAL_DATA_V0)) return ERROR_INSUFFICIENT_BUFFER;
  USN_JOURNAL_DATA_V0 data{};
  data.UsnJournalID = record.journalId;
  data.FirstUsn = record.firstUsn;
  data.NextUsn = std::max(standin::presentUsn(), record.firstUsn) + 1;
  data.LowestValidUsn = record.firstUsn;
  data.MaxUsn = 0x7FFFFFFFFFFF0000ll;
  data.MaximumSize = 0x2000000;
  data.AllocationDelta = 0x800000;
  std::memcpy(out, &data, sizeof data);
  returned = sizeof data;
  return ERROR_SUCCESS;
}

DWORD readFileUsn(standin::FileObject& file, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize, DWORD& returned) {
  if (in != nullptr || inSize != 0) {
    if (in == nullptr || inSize < sizeof(READ_FILE_USN_DATA)) return ERROR_INVALID_PARAMETER;
    READ_FILE_USN_DATA versions{};
    std::memcpy(&versions, in, sizeof versions);
    if (versions.MinMajorVersion > 2 || versions.MaxMajorVersion < 2) return ERROR_INVALID_PARAMETER;
  }
  struct stat info;
  if (fstat(file.fd, &info) != 0) return ERROR_GEN_FAILURE;
  const std::string host = file.hostPath();
  if (host.empty()) return ERROR_FILE_NOT_FOUND;
  const auto slash = host.find_last_of('/');
  const std::wstring name = standin::fromUtf8(host.substr(slash + 1));
  const std::size_t nameBytes = name.size() * sizeof(WCHAR);
  const std::size_t length = (offsetof(USN_RECORD_V2, FileName) + nameBytes + 7) / 8 * 8;
  if (out == nullptr || outSize < length) return ERROR_INSUFFICIENT_BUFFER;

  USN_RECORD_V2 record{};
  record.RecordLength = static_cast<DWORD>(length);
  record.MajorVersion = 2;
  record.FileReferenceNumber = standin::fileIndexOf(file.identity());
  struct stat parent;
  const std::string parentHost = slash == 0 ? std::string("/") : host.substr(0, slash);
  if (int fd = ::open(parentHost.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
    if (fstat(fd, &parent) == 0) record.ParentFileReferenceNumber = standin::fileIndexOf(standin::identityOf(fd, parent));
    ::close(fd);
  }
  record.Usn = static_cast<std::int64_t>(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec;
  const FILETIME stamp = standin::fileTimeOf(info.st_ctim);
  record.TimeStamp.QuadPart = static_cast<LONGLONG>((static_cast<ULONGLONG>(stamp.dwHighDateTime) << 32) | stamp.dwLowDateTime);
  record.FileAttributes = file.directory ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
  if (file.reparsePoint) record.FileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
  else record.FileAttributes |= standin::keptAttributes(host);
  record.FileNameLength = static_cast<WORD>(nameBytes);
  record.FileNameOffset = static_cast<WORD>(offsetof(USN_RECORD_V2, FileName));
  const std::string fault = standin::machineSetting("change-journal-fault").value_or("");
  if (fault == "record-version") record.MajorVersion = 3;
  if (fault == "name-length") record.FileNameLength = static_cast<WORD>(length - record.FileNameOffset + 2);
  if (fault == "file-reference") record.FileReferenceNumber ^= 1;
  auto* bytes = static_cast<BYTE*>(out);
  std::memset(bytes, 0, length);
  std::memcpy(bytes, &record, offsetof(USN_RECORD_V2, FileName));
  std::memcpy(bytes + offsetof(USN_RECORD_V2, FileName), name.data(), nameBytes);
  returned = static_cast<DWORD>(fault == "short-record" ? offsetof(USN_RECORD_V2, FileName) - 1 : length);
  return ERROR_SUCCESS;
}
}  // namespace

extern "C" BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                                       LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                                       LPOVERLAPPED lpOverlapped) {
  auto object = standin::lookupHandle(hDevice);
  if (!object) return FALSE;
  if (lpOverlapped != nullptr || (lpBytesReturned == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *lpBytesReturned = 0;
  DWORD returned = 0, error = ERROR_INVALID_FUNCTION;
  if (dwIoControlCode == FSCTL_QUERY_USN_JOURNAL) {
    if (auto volume = std::dynamic_pointer_cast<standin::VolumeObject>(object))
      error = queryJournal(*volume, lpOutBuffer, nOutBufferSize, returned);
  } else if (dwIoControlCode == FSCTL_READ_FILE_USN_DATA) {
    if (auto file = std::dynamic_pointer_cast<standin::FileObject>(object))
      error = readFileUsn(*file, lpInBuffer, nInBufferSize, lpOutBuffer, nOutBufferSize, returned);
  }
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return FALSE;
  }
  *lpBytesReturned = returned;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}
