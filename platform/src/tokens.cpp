// Tokens: the process's and the impersonating thread's, their information classes,
// privileges, duplication and impersonation.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "internal/accounts.h"
#include "internal/machine.h"
#include "internal/settings.h"
#include "internal/tokens.h"
#include "internal/unicode.h"

namespace standin {
namespace {
using sec::Sid;

const wchar_t* const kPrivilegeNames[] = {
    nullptr,
    nullptr,
    L"SeCreateTokenPrivilege",
    L"SeAssignPrimaryTokenPrivilege",
    L"SeLockMemoryPrivilege",
    L"SeIncreaseQuotaPrivilege",
    L"SeMachineAccountPrivilege",
    L"SeTcbPrivilege",
    L"SeSecurityPrivilege",
    L"SeTakeOwnershipPrivilege",
    L"SeLoadDriverPrivilege",
    L"SeSystemProfilePrivilege",
    L"SeSystemtimePrivilege",
    L"SeProfileSingleProcessPrivilege",
    L"SeIncreaseBasePriorityPrivilege",
    L"SeCreatePagefilePrivilege",
    L"SeCreatePermanentPrivilege",
    L"SeBackupPrivilege",
    L"SeRestorePrivilege",
    L"SeShutdownPrivilege",
    L"SeDebugPrivilege",
    L"SeAuditPrivilege",
    L"SeSystemEnvironmentPrivilege",
    L"SeChangeNotifyPrivilege",
    L"SeRemoteShutdownPrivilege",
    L"SeUndockPrivilege",
    L"SeSyncAgentPrivilege",
    L"SeEnableDelegationPrivilege",
    L"SeManageVolumePrivilege",
    L"SeImpersonatePrivilege",
    L"SeCreateGlobalPrivilege",
    L"SeTrustedCredManAccessPrivilege",
    L"SeRelabelPrivilege",
    L"SeIncreaseWorkingSetPrivilege",
    L"SeTimeZonePrivilege",
    L"SeCreateSymbolicLinkPrivilege",
    L"SeDelegateSessionUserImpersonatePrivilege",
};

std::string sidJson(const Sid& sid) { return toUtf8(sec::sidText(sid)); }
std::optional<Sid> sidOf(const nlohmann::json& value) {
  if (!value.is_string()) return std::nullopt;
  return sec::sidFromText(fromUtf8(value.get<std::string>()));
}
}  // namespace

std::optional<DWORD> privilegeLuid(std::wstring_view name) {
  for (DWORD i = 0; i < std::size(kPrivilegeNames); ++i)
    if (kPrivilegeNames[i] != nullptr && equalNoCase(name, kPrivilegeNames[i])) return i;
  return std::nullopt;
}

std::optional<std::wstring> privilegeName(DWORD luid) {
  if (luid >= std::size(kPrivilegeNames) || kPrivilegeNames[luid] == nullptr) return std::nullopt;
  return std::wstring(kPrivilegeNames[luid]);
}

bool Token::hasEnabledPrivilege(DWORD luid) const {
  for (const auto& p : privileges)
    if (p.luid == luid) return (p.attributes & SE_PRIVILEGE_ENABLED) != 0;
  return false;
}

bool Token::matches(const Sid& sid, bool forDeny) const {
  if (sid == user) return true;
  for (const auto& g : groups) {
    if (g.sid != sid || (g.attributes & (SE_GROUP_INTEGRITY | SE_GROUP_INTEGRITY_ENABLED))) continue;
    if (g.attributes & SE_GROUP_USE_FOR_DENY_ONLY) {
      if (forDeny) return true;
    } else if (g.attributes & SE_GROUP_ENABLED) {
      return true;
    }
  }
  return false;
}

std::uint64_t newTokenId() {
  static std::atomic<std::uint32_t> counter{1};
  return (static_cast<std::uint64_t>(getpid()) << 24) | counter++;
}

nlohmann::json tokenToJson(const Token& t) {
  nlohmann::json groups = nlohmann::json::array(), privileges = nlohmann::json::array();
  for (const auto& g : t.groups) groups.push_back({sidJson(g.sid), g.attributes});
  for (const auto& p : t.privileges) privileges.push_back({toUtf8(*privilegeName(p.luid)), p.attributes});
  sec::Descriptor dacl;
  dacl.control = SE_DACL_PRESENT;
  dacl.dacl = t.defaultDacl;
  nlohmann::json json = {{"identity", t.identity},
                         {"user", sidJson(t.user)},
                         {"groups", groups},
                         {"privileges", privileges},
                         {"owner", sidJson(t.owner)},
                         {"primaryGroup", sidJson(t.primaryGroup)},
                         {"defaultDacl", toUtf8(*sec::formatSddl(dacl, DACL_SECURITY_INFORMATION))},
                         {"session", t.session},
                         {"type", static_cast<int>(t.type)},
                         {"level", static_cast<int>(t.level)},
                         {"elevated", t.elevated},
                         {"elevationType", static_cast<int>(t.elevationType)},
                         {"uiAccess", t.uiAccess},
                         {"authenticationId", t.authenticationId},
                         {"tokenId", t.tokenId},
                         {"modifiedId", t.modifiedId}};
  if (t.appContainer) json["appContainer"] = sidJson(*t.appContainer);
  if (t.linked) json["linked"] = tokenToJson(*t.linked);
  return json;
}

std::optional<Token> tokenFromJson(const nlohmann::json& json) {
  try {
    Token t;
    t.identity = json.at("identity").get<std::string>();
    auto user = sidOf(json.at("user")), owner = sidOf(json.at("owner")), group = sidOf(json.at("primaryGroup"));
    if (!user || !owner || !group) return std::nullopt;
    t.user = *user;
    t.owner = *owner;
    t.primaryGroup = *group;
    for (const auto& g : json.at("groups")) {
      auto sid = sidOf(g.at(0));
      if (!sid) return std::nullopt;
      t.groups.push_back({*sid, g.at(1).get<DWORD>()});
    }
    for (const auto& p : json.at("privileges")) {
      auto luid = privilegeLuid(fromUtf8(p.at(0).get<std::string>()));
      if (!luid) return std::nullopt;
      t.privileges.push_back({*luid, p.at(1).get<DWORD>()});
    }
    sec::Descriptor dacl;
    if (sec::parseSddl(fromUtf8(json.at("defaultDacl").get<std::string>()), dacl) != ERROR_SUCCESS || !dacl.dacl)
      return std::nullopt;
    t.defaultDacl = *dacl.dacl;
    t.session = json.at("session").get<DWORD>();
    t.type = static_cast<TOKEN_TYPE>(json.at("type").get<int>());
    t.level = static_cast<SECURITY_IMPERSONATION_LEVEL>(json.at("level").get<int>());
    t.elevated = json.at("elevated").get<bool>();
    t.elevationType = static_cast<TOKEN_ELEVATION_TYPE>(json.at("elevationType").get<int>());
    t.uiAccess = json.at("uiAccess").get<bool>();
    t.authenticationId = json.at("authenticationId").get<std::uint64_t>();
    t.tokenId = json.at("tokenId").get<std::uint64_t>();
    t.modifiedId = json.at("modifiedId").get<std::uint64_t>();
    if (json.contains("appContainer")) t.appContainer = sidOf(json["appContainer"]);
    if (json.contains("linked")) {
      auto linked = tokenFromJson(json["linked"]);
      if (!linked) return std::nullopt;
      t.linked = std::make_shared<const Token>(*linked);
    }
    return t;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

namespace {
struct ProcessTokenCache {
  std::mutex lock;
  std::string machine;
  pid_t pid = 0;
  std::shared_ptr<TokenState> state;
};
ProcessTokenCache& cache() {
  static auto* instance = new ProcessTokenCache;
  return *instance;
}

thread_local std::shared_ptr<TokenState> currentThreadToken;
}  // namespace

Token processTokenOf(const ProcessKey& key) {
  if (auto record = readProcessRecord(key); record && record->contains("token"))
    if (auto token = tokenFromJson((*record)["token"])) return *token;
  return *identityToken(kDefaultIdentity);
}

std::shared_ptr<TokenState> processToken() {
  auto& c = cache();
  const std::string& machine = machineRootText();
  std::lock_guard guard(c.lock);
  if (c.state && c.machine == machine && c.pid == currentProcessId()) return c.state;
  auto state = std::make_shared<TokenState>();
  state->processToken = true;
  auto record = readProcessRecord(selfKey());
  std::optional<Token> token;
  if (record && record->contains("token")) token = tokenFromJson((*record)["token"]);
  if (!token) {
    // Started from outside the stand-in: the player, elevated, in session 1.
    token = identityToken(kDefaultIdentity);
    recordProcessToken(selfKey(), *token);
  }
  state->token = *token;
  c.state = state;
  c.machine = machine;
  c.pid = getpid();
  return state;
}

void forgetProcessToken() {
  auto& c = cache();
  std::lock_guard guard(c.lock);
  c.state.reset();
}

std::shared_ptr<TokenState> threadToken() { return currentThreadToken; }
void setThreadToken(std::shared_ptr<TokenState> token) { currentThreadToken = std::move(token); }
std::shared_ptr<TokenState> effectiveToken() { return currentThreadToken ? currentThreadToken : processToken(); }

void recordProcessToken(const ProcessKey& key, const Token& token, const std::string& hostImage) {
  updateProcessRecord(key, [&](nlohmann::json& record) {
    record["token"] = tokenToJson(token);
    record["session"] = token.session;
    if (!hostImage.empty()) record["image"] = hostImage;
  });
}

std::optional<DWORD> processSession(pid_t pid) {
  if (pid == getpid()) {
    auto record = readProcessRecord(selfKey());
    if (record && record->contains("session")) return (*record)["session"].get<DWORD>();
    return processToken()->snapshot().session;
  }
  auto key = processKey(pid);
  if (!key) return std::nullopt;
  auto record = readProcessRecord(*key);
  if (record && record->contains("session")) return (*record)["session"].get<DWORD>();
  if (record && record->contains("token")) return (*record)["token"].value("session", 1u);
  return 1;  // a process started from outside the stand-in runs in the player's session
}

}  // namespace standin

// ---- The Win32 calls ----
namespace {
using standin::Token;
using standin::TokenObject;
using standin::TokenState;

bool currentThread(HANDLE thread) {
  return thread == GetCurrentThread() || thread == nullptr;
}

HANDLE newTokenHandle(std::shared_ptr<TokenState> state, ACCESS_MASK access) {
  if (access & MAXIMUM_ALLOWED) access = TOKEN_ALL_ACCESS;
  if (access & GENERIC_ALL) access |= TOKEN_ALL_ACCESS;
  if (access & GENERIC_READ) access |= TOKEN_READ;
  if (access & GENERIC_WRITE) access |= TOKEN_WRITE;
  if (access & GENERIC_EXECUTE) access |= STANDARD_RIGHTS_EXECUTE | TOKEN_IMPERSONATE;
  return standin::insertHandle(std::make_shared<TokenObject>(std::move(state)), access & ~(GENERIC_ALL | GENERIC_READ |
                                                                                          GENERIC_WRITE | GENERIC_EXECUTE));
}

// The token object a handle names, if the handle holds all of `needed`.
std::shared_ptr<TokenState> tokenFor(HANDLE handle, ACCESS_MASK needed) {
  ACCESS_MASK access = 0;
  auto object = standin::lookupAs<TokenObject>(handle, &access);
  if (!object) return nullptr;
  if ((access & needed) != needed) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return object->state;
}

// Writes a variable-length answer: `size` bytes, then `fill` into the caller's buffer.
template <class Fill>
BOOL answer(LPVOID buffer, DWORD length, PDWORD returned, std::size_t size, Fill fill) {
  *returned = static_cast<DWORD>(size);
  if (buffer == nullptr || length < size) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memset(buffer, 0, size);
  fill(static_cast<BYTE*>(buffer));
  return TRUE;
}

BOOL answerDword(LPVOID buffer, DWORD length, PDWORD returned, DWORD value) {
  return answer(buffer, length, returned, sizeof(DWORD), [&](BYTE* out) { std::memcpy(out, &value, sizeof value); });
}

BOOL answerGroups(LPVOID buffer, DWORD length, PDWORD returned, const std::vector<standin::TokenGroup>& groups) {
  std::size_t head = offsetof(TOKEN_GROUPS, Groups) + groups.size() * sizeof(SID_AND_ATTRIBUTES);
  std::size_t size = head;
  for (const auto& g : groups) size += g.sid.size();
  return answer(buffer, length, returned, size, [&](BYTE* out) {
    auto* info = reinterpret_cast<TOKEN_GROUPS*>(out);
    info->GroupCount = static_cast<DWORD>(groups.size());
    std::size_t at = head;
    auto* entries = reinterpret_cast<SID_AND_ATTRIBUTES*>(out + offsetof(TOKEN_GROUPS, Groups));
    for (std::size_t i = 0; i < groups.size(); ++i) {
      std::memcpy(out + at, groups[i].sid.data(), groups[i].sid.size());
      entries[i].Sid = out + at;
      entries[i].Attributes = groups[i].attributes;
      at += groups[i].sid.size();
    }
  });
}

LUID luidOf(std::uint64_t value) {
  return LUID{static_cast<DWORD>(value & 0xFFFFFFFFu), static_cast<LONG>(value >> 32)};
}
}  // namespace

extern "C" BOOL WINAPI OpenProcessToken(HANDLE ProcessHandle, DWORD DesiredAccess, PHANDLE TokenHandle) {
  if (TokenHandle == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::shared_ptr<TokenState> state;
  if (ProcessHandle == GetCurrentProcess()) {
    state = standin::processToken();
  } else {
    auto process = std::dynamic_pointer_cast<standin::ProcessIdentity>(standin::lookupHandle(ProcessHandle));
    if (!process) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    state = std::make_shared<TokenState>();
    state->token = standin::processTokenOf(process->processKey());
  }
  *TokenHandle = newTokenHandle(std::move(state), DesiredAccess);
  return TRUE;
}

extern "C" BOOL WINAPI OpenThreadToken(HANDLE ThreadHandle, DWORD DesiredAccess, BOOL, PHANDLE TokenHandle) {
  if (TokenHandle == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!currentThread(ThreadHandle)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  auto state = standin::threadToken();
  if (!state) {
    SetLastError(ERROR_NO_TOKEN);
    return FALSE;
  }
  *TokenHandle = newTokenHandle(std::move(state), DesiredAccess);
  return TRUE;
}

extern "C" BOOL WINAPI GetTokenInformation(HANDLE TokenHandle, TOKEN_INFORMATION_CLASS TokenInformationClass,
                                           LPVOID TokenInformation, DWORD TokenInformationLength, PDWORD ReturnLength) {
  auto state = tokenFor(TokenHandle, TOKEN_QUERY);
  if (!state) return FALSE;
  if (ReturnLength == nullptr) {
    SetLastError(ERROR_NOACCESS);
    return FALSE;
  }
  Token t = state->snapshot();
  LPVOID buffer = TokenInformation;
  DWORD length = TokenInformationLength;
  switch (TokenInformationClass) {
    case TokenUser:
      return answer(buffer, length, ReturnLength, sizeof(TOKEN_USER) + t.user.size(), [&](BYTE* out) {
        std::memcpy(out + sizeof(TOKEN_USER), t.user.data(), t.user.size());
        reinterpret_cast<TOKEN_USER*>(out)->User.Sid = out + sizeof(TOKEN_USER);
      });
    case TokenOwner:
      return answer(buffer, length, ReturnLength, sizeof(TOKEN_OWNER) + t.owner.size(), [&](BYTE* out) {
        std::memcpy(out + sizeof(TOKEN_OWNER), t.owner.data(), t.owner.size());
        reinterpret_cast<TOKEN_OWNER*>(out)->Owner = out + sizeof(TOKEN_OWNER);
      });
    case TokenGroups:
      return answerGroups(buffer, length, ReturnLength, t.groups);
    case TokenLogonSid: {
      std::vector<standin::TokenGroup> logon;
      for (const auto& g : t.groups)
        if ((g.attributes & SE_GROUP_LOGON_ID) == SE_GROUP_LOGON_ID) logon.push_back(g);
      if (logon.empty()) {
        SetLastError(ERROR_NOT_FOUND);
        return FALSE;
      }
      return answerGroups(buffer, length, ReturnLength, logon);
    }
    case TokenPrivileges: {
      std::size_t size = offsetof(TOKEN_PRIVILEGES, Privileges) + t.privileges.size() * sizeof(LUID_AND_ATTRIBUTES);
      return answer(buffer, length, ReturnLength, size, [&](BYTE* out) {
        auto* info = reinterpret_cast<TOKEN_PRIVILEGES*>(out);
        info->PrivilegeCount = static_cast<DWORD>(t.privileges.size());
        auto* entries = reinterpret_cast<LUID_AND_ATTRIBUTES*>(out + offsetof(TOKEN_PRIVILEGES, Privileges));
        for (std::size_t i = 0; i < t.privileges.size(); ++i)
          entries[i] = LUID_AND_ATTRIBUTES{LUID{t.privileges[i].luid, 0}, t.privileges[i].attributes};
      });
    }
    case TokenType:
      return answerDword(buffer, length, ReturnLength, static_cast<DWORD>(t.type));
    case TokenImpersonationLevel:
      if (t.type != TokenImpersonation) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
      }
      return answerDword(buffer, length, ReturnLength, static_cast<DWORD>(t.level));
    case TokenSessionId:
      return answerDword(buffer, length, ReturnLength, t.session);
    case TokenElevation:
      return answerDword(buffer, length, ReturnLength, t.elevated ? 1 : 0);
    case TokenElevationType:
      return answerDword(buffer, length, ReturnLength, static_cast<DWORD>(t.elevationType));
    case TokenUIAccess:
      return answerDword(buffer, length, ReturnLength, t.uiAccess ? 1 : 0);
    case TokenIsAppContainer:
      return answerDword(buffer, length, ReturnLength, t.appContainer ? 1 : 0);
    case TokenStatistics:
      return answer(buffer, length, ReturnLength, sizeof(TOKEN_STATISTICS), [&](BYTE* out) {
        TOKEN_STATISTICS stats{};
        stats.TokenId = luidOf(t.tokenId);
        stats.AuthenticationId = luidOf(t.authenticationId);
        stats.ExpirationTime.QuadPart = 0x7FFFFFFFFFFFFFFFll;
        stats.TokenType = t.type;
        stats.ImpersonationLevel = t.level;
        stats.DynamicCharged = 4096;
        stats.DynamicAvailable = 4096 - static_cast<DWORD>(standin::sec::aclBytes(t.defaultDacl).size());
        stats.GroupCount = static_cast<DWORD>(t.groups.size());
        stats.PrivilegeCount = static_cast<DWORD>(t.privileges.size());
        stats.ModifiedId = luidOf(t.modifiedId);
        std::memcpy(out, &stats, sizeof stats);
      });
    case TokenLinkedToken: {
      if (!t.linked) {
        SetLastError(1312);  // ERROR_NO_SUCH_LOGON_SESSION: the token is not split
        return FALSE;
      }
      *ReturnLength = sizeof(TOKEN_LINKED_TOKEN);
      if (buffer == nullptr || length < sizeof(TOKEN_LINKED_TOKEN)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
      }
      auto linked = std::make_shared<TokenState>();
      linked->token = *t.linked;
      // Without SeTcbPrivilege the caller receives an identification token only.
      auto caller = standin::effectiveToken()->snapshot();
      if (!caller.hasEnabledPrivilege(standin::kSeTcb)) {
        linked->token.type = TokenImpersonation;
        linked->token.level = SecurityIdentification;
      }
      linked->token.tokenId = standin::newTokenId();
      static_cast<TOKEN_LINKED_TOKEN*>(buffer)->LinkedToken = newTokenHandle(std::move(linked), TOKEN_ALL_ACCESS);
      return TRUE;
    }
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
  }
}

extern "C" BOOL WINAPI AdjustTokenPrivileges(HANDLE TokenHandle, BOOL DisableAllPrivileges, PTOKEN_PRIVILEGES NewState,
                                             DWORD BufferLength, PTOKEN_PRIVILEGES PreviousState, PDWORD ReturnLength) {
  ACCESS_MASK needed = TOKEN_ADJUST_PRIVILEGES | (PreviousState != nullptr ? TOKEN_QUERY : 0);
  auto state = tokenFor(TokenHandle, needed);
  if (!state) return FALSE;
  if ((!DisableAllPrivileges && NewState == nullptr) || (PreviousState != nullptr && ReturnLength == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::unique_lock guard(state->lock);
  Token& t = state->token;
  // Work out every change first: a too small previous-state buffer changes nothing.
  std::vector<standin::TokenPrivilege> updated = t.privileges;
  std::vector<LUID_AND_ATTRIBUTES> previous;
  bool notAll = false;
  auto change = [&](standin::TokenPrivilege& held, DWORD wanted, bool remove) {
    DWORD before = held.attributes;
    DWORD after = remove ? before : ((before & ~SE_PRIVILEGE_ENABLED) | (wanted & SE_PRIVILEGE_ENABLED));
    if (remove || after != before) previous.push_back(LUID_AND_ATTRIBUTES{LUID{held.luid, 0}, before});
    held.attributes = after;
  };
  std::vector<DWORD> removed;
  if (DisableAllPrivileges) {
    for (auto& held : updated) change(held, 0, false);
  } else {
    for (DWORD i = 0; i < NewState->PrivilegeCount; ++i) {
      const auto& wanted = NewState->Privileges[i];
      auto found = std::find_if(updated.begin(), updated.end(), [&](const auto& p) {
        return wanted.Luid.HighPart == 0 && p.luid == wanted.Luid.LowPart;
      });
      if (found == updated.end()) {
        notAll = true;
        continue;
      }
      bool remove = (wanted.Attributes & SE_PRIVILEGE_REMOVED) != 0;
      change(*found, wanted.Attributes, remove);
      if (remove) removed.push_back(found->luid);
    }
  }
  if (PreviousState != nullptr) {
    std::size_t size = offsetof(TOKEN_PRIVILEGES, Privileges) + previous.size() * sizeof(LUID_AND_ATTRIBUTES);
    *ReturnLength = static_cast<DWORD>(size);
    if (BufferLength < size) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return FALSE;
    }
    PreviousState->PrivilegeCount = static_cast<DWORD>(previous.size());
    auto* entries = reinterpret_cast<LUID_AND_ATTRIBUTES*>(reinterpret_cast<BYTE*>(PreviousState) +
                                                           offsetof(TOKEN_PRIVILEGES, Privileges));
    for (std::size_t i = 0; i < previous.size(); ++i) entries[i] = previous[i];
  }
  std::erase_if(updated, [&](const auto& p) { return std::find(removed.begin(), removed.end(), p.luid) != removed.end(); });
  bool changed = !previous.empty();
  t.privileges = std::move(updated);
  if (changed) t.modifiedId = standin::newTokenId();
  Token copy = t;
  bool isProcessToken = state->processToken;
  guard.unlock();
  if (changed && isProcessToken) {
    standin::updateProcessRecord(standin::selfKey(),
                                 [&](nlohmann::json& record) { record["token"] = standin::tokenToJson(copy); });
  }
  SetLastError(notAll ? ERROR_NOT_ALL_ASSIGNED : ERROR_SUCCESS);
  return TRUE;
}

extern "C" BOOL WINAPI LookupPrivilegeValueW(LPCWSTR lpSystemName, LPCWSTR lpName, PLUID lpLuid) {
  if (lpName == nullptr || lpLuid == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (lpSystemName != nullptr && *lpSystemName != L'\0' && !standin::equalNoCase(lpSystemName, standin::computerName())) {
    SetLastError(ERROR_NONE_MAPPED);
    return FALSE;
  }
  auto luid = standin::privilegeLuid(lpName);
  if (!luid) {
    SetLastError(ERROR_NO_SUCH_PRIVILEGE);
    return FALSE;
  }
  *lpLuid = LUID{*luid, 0};
  return TRUE;
}

extern "C" BOOL WINAPI CheckTokenMembership(HANDLE TokenHandle, PSID SidToCheck, PBOOL IsMember) {
  auto sid = standin::sec::readSid(SidToCheck);
  if (!sid || IsMember == nullptr) {
    SetLastError(sid ? ERROR_INVALID_PARAMETER : ERROR_INVALID_SID);
    return FALSE;
  }
  Token t;
  if (TokenHandle == nullptr) {
    t = standin::effectiveToken()->snapshot();
  } else {
    auto state = tokenFor(TokenHandle, TOKEN_QUERY);
    if (!state) return FALSE;
    t = state->snapshot();
    if (t.type != TokenImpersonation) {
      SetLastError(ERROR_NO_IMPERSONATION_TOKEN);
      return FALSE;
    }
  }
  *IsMember = t.matches(*sid, false) ? TRUE : FALSE;
  return TRUE;
}

extern "C" BOOL WINAPI ProcessIdToSessionId(DWORD dwProcessId, DWORD* pSessionId) {
  if (pSessionId == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  pid_t pid = static_cast<pid_t>(dwProcessId);
  if (dwProcessId == 0 || pid <= 0 || (pid != getpid() && ::kill(pid, 0) != 0 && errno == ESRCH)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto session = standin::processSession(pid);
  if (!session) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *pSessionId = *session;
  return TRUE;
}

extern "C" BOOL WINAPI DuplicateTokenEx(HANDLE hExistingToken, DWORD dwDesiredAccess, LPSECURITY_ATTRIBUTES lpTokenAttributes,
                                        SECURITY_IMPERSONATION_LEVEL ImpersonationLevel, TOKEN_TYPE TokenType,
                                        PHANDLE phNewToken) {
  ACCESS_MASK existingAccess = 0;
  auto object = standin::lookupAs<TokenObject>(hExistingToken, &existingAccess);
  if (!object) return FALSE;
  if ((existingAccess & TOKEN_DUPLICATE) == 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (phNewToken == nullptr || (TokenType != TokenPrimary && TokenType != TokenImpersonation) ||
      ImpersonationLevel < SecurityAnonymous || ImpersonationLevel > SecurityDelegation) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  Token t = object->state->snapshot();
  if (t.type == TokenImpersonation &&
      (ImpersonationLevel > t.level || (TokenType == TokenPrimary && t.level < SecurityImpersonation))) {
    SetLastError(ERROR_BAD_IMPERSONATION_LEVEL);
    return FALSE;
  }
  t.type = TokenType;
  t.level = TokenType == TokenImpersonation ? ImpersonationLevel : SecurityAnonymous;
  t.tokenId = standin::newTokenId();
  auto state = std::make_shared<TokenState>();
  state->token = std::move(t);
  ACCESS_MASK access = dwDesiredAccess == 0 ? existingAccess : dwDesiredAccess;
  bool inherit = lpTokenAttributes != nullptr && lpTokenAttributes->bInheritHandle;
  HANDLE handle = newTokenHandle(state, access);
  if (inherit) {
    // Handle inheritance is recorded in the table entry; re-insert with the flag.
    ACCESS_MASK granted = 0;
    auto inserted = standin::lookupHandle(handle, &granted);
    standin::removeHandle(handle);
    handle = standin::insertHandle(inserted, granted, true);
  }
  *phNewToken = handle;
  return TRUE;
}

namespace {
// Without SeImpersonatePrivilege a process may impersonate only its own user at no higher
// elevation; any other token is reduced to identification.
std::shared_ptr<TokenState> impersonable(std::shared_ptr<TokenState> state) {
  const Token self = standin::processToken()->snapshot();
  const Token target = state->snapshot();
  if (self.hasEnabledPrivilege(standin::kSeImpersonate) || target.level <= SecurityIdentification ||
      (target.user == self.user && (!target.elevated || self.elevated)))
    return state;
  auto reduced = std::make_shared<TokenState>();
  reduced->token = target;
  reduced->token.level = SecurityIdentification;
  return reduced;
}
}  // namespace

extern "C" BOOL WINAPI SetThreadToken(PHANDLE Thread, HANDLE Token) {
  if (Thread != nullptr && !currentThread(*Thread)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (Token == nullptr) {
    standin::setThreadToken(nullptr);
    return TRUE;
  }
  auto state = tokenFor(Token, TOKEN_IMPERSONATE);
  if (!state) return FALSE;
  if (state->snapshot().type != TokenImpersonation) {
    SetLastError(ERROR_BAD_TOKEN_TYPE);
    return FALSE;
  }
  standin::setThreadToken(impersonable(std::move(state)));
  return TRUE;
}

extern "C" BOOL WINAPI ImpersonateLoggedOnUser(HANDLE hToken) {
  ACCESS_MASK access = 0;
  auto object = standin::lookupAs<TokenObject>(hToken, &access);
  if (!object) return FALSE;
  Token t = object->state->snapshot();
  ACCESS_MASK needed = TOKEN_QUERY | (t.type == TokenPrimary ? TOKEN_DUPLICATE : TOKEN_IMPERSONATE);
  if ((access & needed) != needed) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  auto state = object->state;
  if (t.type == TokenPrimary) {
    t.type = TokenImpersonation;
    t.level = SecurityImpersonation;
    t.tokenId = standin::newTokenId();
    state = std::make_shared<TokenState>();
    state->token = std::move(t);
  }
  standin::setThreadToken(impersonable(std::move(state)));
  return TRUE;
}

// The machine setting "revert-to-self-fails" makes the call fail and leave the thread
// impersonating, with the setting's value as the error (5 when it holds no number).
extern "C" BOOL WINAPI RevertToSelf(void) {
  if (auto failing = standin::machineSetting("revert-to-self-fails")) {
    const unsigned long code = std::strtoul(failing->c_str(), nullptr, 10);
    SetLastError(code != 0 ? static_cast<DWORD>(code) : ERROR_ACCESS_DENIED);
    return FALSE;
  }
  standin::setThreadToken(nullptr);
  return TRUE;
}
