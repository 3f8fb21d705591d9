// The machine's accounts and the tokens of the identities programs run as, and
// LookupAccountNameW over them.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "internal/accounts.h"
#include "internal/machine.h"
#include "internal/unicode.h"

namespace standin {
namespace {
using sec::Sid;
constexpr const char* kComputerName = "QUENFOLD-PC";

nlohmann::json freshAccounts() {
  std::random_device random;
  auto draw = [&] { return static_cast<DWORD>(random()); };
  auto logon = [&] { return static_cast<DWORD>(0x10000 + (random() % 0x7FFF0000u)); };
  return {{"computerName", kComputerName},
          {"machineSid", toUtf8(sec::sidText(sec::makeSid(5, {21, draw(), draw(), draw()})))},
          {"accounts",
           {{{"name", "Administrator"}, {"rid", 500}, {"administrator", true}, {"logon", logon()}, {"session", 1}},
            {{"name", "player"}, {"rid", 1001}, {"administrator", true}, {"logon", logon()}, {"session", 1}},
            {{"name", "standard"}, {"rid", 1002}, {"administrator", false}, {"logon", logon()}, {"session", 2}}}}};
}

void writeAccounts(const std::filesystem::path& file, const nlohmann::json& accounts) {
  auto temporary = file.string() + ".new." + std::to_string(getpid());
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << accounts.dump(2);
  }
  // link() fails when another process got there first; its database is then the machine's.
  if (::link(temporary.c_str(), file.c_str()) != 0 && errno != EEXIST) std::filesystem::rename(temporary, file);
  ::unlink(temporary.c_str());
}

nlohmann::json loadAccounts() {
  auto file = machineRoot() / "machine" / "accounts.json";
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::ifstream in(file);
    if (in) {
      std::stringstream text;
      text << in.rdbuf();
      auto parsed = nlohmann::json::parse(text.str(), nullptr, false);
      if (!parsed.is_discarded()) return parsed;
    }
    writeAccounts(file, freshAccounts());
  }
  return freshAccounts();
}

Sid machineSid(const nlohmann::json& accounts) { return *sec::sidFromText(fromUtf8(accounts["machineSid"].get<std::string>())); }

const nlohmann::json* findAccount(const nlohmann::json& accounts, const std::string& name) {
  for (const auto& account : accounts["accounts"])
    if (equalNoCase(fromUtf8(account["name"].get<std::string>()), fromUtf8(name))) return &account;
  return nullptr;
}

Sid accountSidOf(const nlohmann::json& accounts, const nlohmann::json& account) {
  auto subs = sec::sidSubAuthorities(machineSid(accounts));
  subs.push_back(account["rid"].get<DWORD>());
  return sec::makeSid(5, subs);
}

Sid sid(std::uint64_t authority, std::vector<DWORD> subs) { return sec::makeSid(authority, subs); }

constexpr DWORD kOn = SE_GROUP_MANDATORY | SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_ENABLED;
constexpr DWORD kLabel = SE_GROUP_INTEGRITY | SE_GROUP_INTEGRITY_ENABLED;
constexpr DWORD kPrivOn = SE_PRIVILEGE_ENABLED_BY_DEFAULT | SE_PRIVILEGE_ENABLED;

std::vector<TokenPrivilege> privileges(std::initializer_list<std::pair<const wchar_t*, DWORD>> list) {
  std::vector<TokenPrivilege> out;
  for (const auto& [name, attributes] : list) out.push_back({*privilegeLuid(name), attributes});
  return out;
}

std::vector<TokenPrivilege> limitedPrivileges() {
  return privileges({{L"SeShutdownPrivilege", 0},
                     {L"SeChangeNotifyPrivilege", kPrivOn},
                     {L"SeUndockPrivilege", 0},
                     {L"SeIncreaseWorkingSetPrivilege", 0},
                     {L"SeTimeZonePrivilege", 0}});
}

std::vector<TokenPrivilege> administratorPrivileges() {
  return privileges({{L"SeIncreaseQuotaPrivilege", 0},
                     {L"SeSecurityPrivilege", 0},
                     {L"SeTakeOwnershipPrivilege", 0},
                     {L"SeLoadDriverPrivilege", 0},
                     {L"SeSystemProfilePrivilege", 0},
                     {L"SeSystemtimePrivilege", 0},
                     {L"SeProfileSingleProcessPrivilege", 0},
                     {L"SeIncreaseBasePriorityPrivilege", 0},
                     {L"SeCreatePagefilePrivilege", 0},
                     {L"SeBackupPrivilege", 0},
                     {L"SeRestorePrivilege", 0},
                     {L"SeShutdownPrivilege", 0},
                     {L"SeDebugPrivilege", 0},
                     {L"SeSystemEnvironmentPrivilege", 0},
                     {L"SeChangeNotifyPrivilege", kPrivOn},
                     {L"SeRemoteShutdownPrivilege", 0},
                     {L"SeUndockPrivilege", 0},
                     {L"SeManageVolumePrivilege", 0},
                     {L"SeImpersonatePrivilege", kPrivOn},
                     {L"SeCreateGlobalPrivilege", kPrivOn},
                     {L"SeIncreaseWorkingSetPrivilege", 0},
                     {L"SeTimeZonePrivilege", 0},
                     {L"SeCreateSymbolicLinkPrivilege", 0},
                     {L"SeDelegateSessionUserImpersonatePrivilege", 0}});
}

std::vector<TokenPrivilege> systemPrivileges() {
  return privileges({{L"SeCreateTokenPrivilege", 0},
                     {L"SeAssignPrimaryTokenPrivilege", 0},
                     {L"SeLockMemoryPrivilege", kPrivOn},
                     {L"SeIncreaseQuotaPrivilege", 0},
                     {L"SeTcbPrivilege", kPrivOn},
                     {L"SeSecurityPrivilege", 0},
                     {L"SeTakeOwnershipPrivilege", 0},
                     {L"SeLoadDriverPrivilege", 0},
                     {L"SeSystemProfilePrivilege", kPrivOn},
                     {L"SeSystemtimePrivilege", 0},
                     {L"SeProfileSingleProcessPrivilege", kPrivOn},
                     {L"SeIncreaseBasePriorityPrivilege", kPrivOn},
                     {L"SeCreatePagefilePrivilege", kPrivOn},
                     {L"SeCreatePermanentPrivilege", kPrivOn},
                     {L"SeBackupPrivilege", 0},
                     {L"SeRestorePrivilege", 0},
                     {L"SeShutdownPrivilege", 0},
                     {L"SeDebugPrivilege", kPrivOn},
                     {L"SeAuditPrivilege", kPrivOn},
                     {L"SeSystemEnvironmentPrivilege", 0},
                     {L"SeChangeNotifyPrivilege", kPrivOn},
                     {L"SeUndockPrivilege", 0},
                     {L"SeManageVolumePrivilege", 0},
                     {L"SeImpersonatePrivilege", kPrivOn},
                     {L"SeCreateGlobalPrivilege", kPrivOn},
                     {L"SeIncreaseWorkingSetPrivilege", kPrivOn},
                     {L"SeTimeZonePrivilege", kPrivOn},
                     {L"SeCreateSymbolicLinkPrivilege", kPrivOn},
                     {L"SeDelegateSessionUserImpersonatePrivilege", kPrivOn}});
}

std::vector<TokenPrivilege> servicePrivileges() {
  return privileges({{L"SeAssignPrimaryTokenPrivilege", 0},
                     {L"SeIncreaseQuotaPrivilege", 0},
                     {L"SeSystemtimePrivilege", 0},
                     {L"SeShutdownPrivilege", 0},
                     {L"SeAuditPrivilege", kPrivOn},
                     {L"SeChangeNotifyPrivilege", kPrivOn},
                     {L"SeUndockPrivilege", 0},
                     {L"SeImpersonatePrivilege", kPrivOn},
                     {L"SeCreateGlobalPrivilege", kPrivOn},
                     {L"SeIncreaseWorkingSetPrivilege", 0},
                     {L"SeTimeZonePrivilege", 0}});
}

sec::Acl defaultDacl(const Sid& principal) {
  sec::Acl acl;
  acl.aces.push_back({ACCESS_ALLOWED_ACE_TYPE, 0, GENERIC_ALL, principal, {}});
  acl.aces.push_back({ACCESS_ALLOWED_ACE_TYPE, 0, GENERIC_ALL, sec::systemSid(), {}});
  return acl;
}

// An interactive logon of a machine account; `elevated` picks the half of a split token.
Token interactiveToken(const nlohmann::json& accounts, const nlohmann::json& account, bool elevated) {
  bool administrator = account["administrator"].get<bool>();
  bool split = administrator && account["rid"].get<DWORD>() != 500;
  Token t;
  t.user = accountSidOf(accounts, account);
  t.session = account["session"].get<DWORD>();
  DWORD adminAttributes = administrator && (elevated || !split) ? (kOn | SE_GROUP_OWNER) : SE_GROUP_USE_FOR_DENY_ONLY;
  auto machine = sec::sidSubAuthorities(machineSid(accounts));
  machine.push_back(513);
  t.primaryGroup = sec::makeSid(5, machine);
  t.groups = {{t.primaryGroup, kOn},
              {sid(1, {0}), kOn},
              {sid(5, {113}), kOn},
              {sid(5, {32, 545}), kOn},
              {sid(5, {4}), kOn},
              {sid(2, {1}), kOn},
              {sid(5, {11}), kOn},
              {sid(5, {15}), kOn},
              {sid(5, {5, 0, account["logon"].get<DWORD>()}), kOn | SE_GROUP_LOGON_ID},
              {sid(2, {0}), kOn}};
  if (administrator) {
    t.groups.insert(t.groups.begin() + 3, {sid(5, {114}), static_cast<DWORD>(adminAttributes & ~static_cast<DWORD>(SE_GROUP_OWNER))});
    t.groups.insert(t.groups.begin() + 4, {sec::administratorsSid(), adminAttributes});
  }
  bool full = administrator && (elevated || !split);
  t.groups.push_back({sid(16, {full ? 12288u : 8192u}), kLabel});
  t.privileges = full ? administratorPrivileges() : limitedPrivileges();
  t.owner = full ? sec::administratorsSid() : t.user;
  t.defaultDacl = defaultDacl(full ? sec::administratorsSid() : t.user);
  t.elevated = full;
  t.elevationType = !split ? TokenElevationTypeDefault : elevated ? TokenElevationTypeFull : TokenElevationTypeLimited;
  t.authenticationId = (static_cast<std::uint64_t>(account["logon"].get<DWORD>()) << 1) | (elevated ? 1 : 0);
  return t;
}

Token systemToken() {
  Token t;
  t.user = sec::systemSid();
  t.groups = {{sec::administratorsSid(), SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_ENABLED | SE_GROUP_OWNER},
              {sid(1, {0}), kOn},
              {sid(5, {11}), kOn},
              {sid(16, {16384}), kLabel}};
  t.privileges = systemPrivileges();
  t.owner = t.user;
  t.primaryGroup = t.user;
  t.defaultDacl.aces = {{ACCESS_ALLOWED_ACE_TYPE, 0, GENERIC_ALL, sec::systemSid(), {}},
                        {ACCESS_ALLOWED_ACE_TYPE, 0, GENERIC_READ | GENERIC_EXECUTE, sec::administratorsSid(), {}}};
  t.session = 0;
  t.elevated = true;
  t.authenticationId = 0x3E7;
  return t;
}

Token serviceAccountToken(const Sid& user, std::uint64_t authenticationId, DWORD logon) {
  Token t;
  t.user = user;
  t.groups = {{sid(16, {16384}), kLabel}, {sid(1, {0}), kOn},  {sid(5, {32, 545}), kOn}, {sid(5, {6}), kOn},
              {sid(2, {1}), kOn},         {sid(5, {11}), kOn}, {sid(5, {15}), kOn},      {sid(2, {0}), kOn}};
  if (logon != 0) t.groups.push_back({sid(5, {5, 0, logon}), kOn | SE_GROUP_LOGON_ID});
  t.privileges = servicePrivileges();
  t.owner = user;
  t.primaryGroup = user;
  t.defaultDacl = defaultDacl(user);
  t.session = 0;
  t.authenticationId = authenticationId;
  return t;
}
}  // namespace

void createAccounts(const std::filesystem::path& root) {
  writeAccounts(root / "machine" / "accounts.json", freshAccounts());
}

std::vector<std::string> identityNames() {
  return {"player", "elevated-player", "administrator", "standard-user", "system", "local-service", "network-service",
          "service:<name>", "virtual:<name>", "appcontainer", "uiaccess"};
}

std::optional<Token> identityToken(const std::string& name, std::optional<DWORD> session) {
  auto accounts = loadAccounts();
  const auto* player = findAccount(accounts, "player");
  std::optional<Token> token;
  if (name == "player" || name == "elevated-player" || name == "appcontainer" || name == "uiaccess") {
    Token limited = interactiveToken(accounts, *player, false);
    Token elevated = interactiveToken(accounts, *player, true);
    limited.identity = "player";
    elevated.identity = "elevated-player";
    if (name == "elevated-player") {
      elevated.linked = std::make_shared<const Token>(limited);
      token = elevated;
    } else {
      limited.linked = std::make_shared<const Token>(elevated);
      token = limited;
      if (name == "uiaccess") token->uiAccess = true;
      if (name == "appcontainer") {
        // An app container runs at low integrity with its package SID and the group of
        // all packages; it keeps no link to the elevated half.
        token->linked.reset();
        token->appContainer = sid(15, {2, 1502617061, 2846181472, 1593454939, 2183221593, 1254113834, 2935237042});
        token->groups.push_back({sid(15, {2, 1}), kOn});
        for (auto& group : token->groups)
          if (group.attributes == kLabel) group.sid = sid(16, {4096});
      }
    }
  } else if (name == "administrator") {
    token = interactiveToken(accounts, *findAccount(accounts, "Administrator"), true);
  } else if (name == "standard-user") {
    token = interactiveToken(accounts, *findAccount(accounts, "standard"), false);
  } else if (name == "system") {
    token = systemToken();
  } else if (name == "local-service") {
    token = serviceAccountToken(sid(5, {19}), 0x3E5, 0);
  } else if (name == "network-service") {
    token = serviceAccountToken(sid(5, {20}), 0x3E4, 0);
  } else if (name.starts_with("service:") && name.size() > 8) {
    token = systemToken();
    token->groups.push_back({sec::serviceSid(fromUtf8(name.substr(8))), SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_ENABLED | SE_GROUP_OWNER});
    token->groups.push_back({sid(5, {6}), kOn});
    token->groups.push_back({sid(5, {80, 0}), kOn});
  } else if (name.starts_with("virtual:") && name.size() > 8) {
    token = serviceAccountToken(sec::serviceSid(fromUtf8(name.substr(8))), 0x10000 + name.size(),
                                static_cast<DWORD>(0x20000 + name.size()));
    token->groups.push_back({sid(5, {80, 0}), kOn});
  }
  if (!token) return std::nullopt;
  if (token->identity.empty()) token->identity = name;
  if (session) token->session = *session;
  token->tokenId = newTokenId();
  token->modifiedId = token->tokenId;
  return token;
}

std::optional<sec::Sid> accountSid(const std::string& name) {
  auto accounts = loadAccounts();
  const auto* account = findAccount(accounts, name);
  if (account == nullptr) return std::nullopt;
  return accountSidOf(accounts, *account);
}

std::wstring computerName() { return fromUtf8(loadAccounts()["computerName"].get<std::string>()); }

}  // namespace standin

namespace {
struct Mapped {
  standin::sec::Sid sid;
  std::wstring domain;
  SID_NAME_USE use;
};

std::optional<Mapped> lookupName(std::wstring_view full) {
  using standin::equalNoCase;
  using standin::sec::makeSid;
  std::wstring_view domain, name = full;
  if (auto slash = full.find(L'\\'); slash != std::wstring_view::npos) {
    domain = full.substr(0, slash);
    name = full.substr(slash + 1);
  }
  std::wstring computer = standin::computerName();
  if (equalNoCase(domain, L"NT SERVICE") && !name.empty())
    return Mapped{standin::sec::serviceSid(name), L"NT SERVICE", SidTypeWellKnownGroup};
  struct Known {
    const wchar_t* domain;
    const wchar_t* name;
    std::uint64_t authority;
    std::vector<DWORD> subs;
    SID_NAME_USE use;
  };
  static const Known known[] = {
      {L"", L"Everyone", 1, {0}, SidTypeWellKnownGroup},
      {L"", L"CREATOR OWNER", 3, {0}, SidTypeWellKnownGroup},
      {L"", L"OWNER RIGHTS", 3, {4}, SidTypeWellKnownGroup},
      {L"NT AUTHORITY", L"SYSTEM", 5, {18}, SidTypeWellKnownGroup},
      {L"NT AUTHORITY", L"LOCAL SERVICE", 5, {19}, SidTypeWellKnownGroup},
      {L"NT AUTHORITY", L"NETWORK SERVICE", 5, {20}, SidTypeWellKnownGroup},
      {L"NT AUTHORITY", L"Authenticated Users", 5, {11}, SidTypeWellKnownGroup},
      {L"NT AUTHORITY", L"INTERACTIVE", 5, {4}, SidTypeWellKnownGroup},
      {L"NT AUTHORITY", L"SERVICE", 5, {6}, SidTypeWellKnownGroup},
      {L"NT AUTHORITY", L"NETWORK", 5, {2}, SidTypeWellKnownGroup},
      {L"NT AUTHORITY", L"ANONYMOUS LOGON", 5, {7}, SidTypeWellKnownGroup},
      {L"BUILTIN", L"Administrators", 5, {32, 544}, SidTypeAlias},
      {L"BUILTIN", L"Users", 5, {32, 545}, SidTypeAlias},
      {L"BUILTIN", L"Guests", 5, {32, 546}, SidTypeAlias},
      {L"APPLICATION PACKAGE AUTHORITY", L"ALL APPLICATION PACKAGES", 15, {2, 1}, SidTypeWellKnownGroup},
  };
  for (const auto& entry : known) {
    if (!equalNoCase(name, entry.name)) continue;
    if (!domain.empty() && !equalNoCase(domain, entry.domain)) continue;
    return Mapped{makeSid(entry.authority, entry.subs), entry.domain, entry.use};
  }
  if (domain.empty() || equalNoCase(domain, computer)) {
    if (equalNoCase(name, computer) && domain.empty()) {
      auto admin = standin::accountSid("Administrator");
      auto subs = standin::sec::sidSubAuthorities(*admin);
      subs.pop_back();
      return Mapped{makeSid(5, subs), computer, SidTypeDomain};
    }
    if (auto sid = standin::accountSid(standin::toUtf8(name))) return Mapped{*sid, computer, SidTypeUser};
  }
  return std::nullopt;
}
}  // namespace

extern "C" BOOL WINAPI LookupAccountNameW(LPCWSTR lpSystemName, LPCWSTR lpAccountName, PSID Sid, LPDWORD cbSid,
                                          LPWSTR ReferencedDomainName, LPDWORD cchReferencedDomainName,
                                          PSID_NAME_USE peUse) {
  if (lpAccountName == nullptr || cbSid == nullptr || cchReferencedDomainName == nullptr || peUse == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (lpSystemName != nullptr && *lpSystemName != L'\0' && !standin::equalNoCase(lpSystemName, standin::computerName())) {
    SetLastError(ERROR_NONE_MAPPED);
    return FALSE;
  }
  auto mapped = lookupName(lpAccountName);
  if (!mapped) {
    SetLastError(ERROR_NONE_MAPPED);
    return FALSE;
  }
  DWORD needSid = static_cast<DWORD>(mapped->sid.size());
  DWORD needDomain = static_cast<DWORD>(mapped->domain.size() + 1);
  if (Sid == nullptr || *cbSid < needSid || ReferencedDomainName == nullptr || *cchReferencedDomainName < needDomain) {
    *cbSid = needSid;
    *cchReferencedDomainName = needDomain;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(Sid, mapped->sid.data(), needSid);
  std::memcpy(ReferencedDomainName, mapped->domain.c_str(), needDomain * sizeof(WCHAR));
  *cbSid = needSid;
  *cchReferencedDomainName = needDomain - 1;
  *peUse = mapped->use;
  return TRUE;
}
