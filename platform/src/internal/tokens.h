// Tokens: who a process or an impersonating thread is. A process's token lives in the
// machine's process table (set by whoever started it); in memory it is one shared token
// object per process, so that a privilege enabled through one handle is enabled for all.
#pragma once
#include <windows.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "internal/handles.h"
#include "internal/process_table.h"
#include "internal/security.h"

namespace standin {

struct TokenGroup {
  sec::Sid sid;
  DWORD attributes = 0;
};

struct TokenPrivilege {
  DWORD luid = 0;  // the low part; every privilege's high part is 0
  DWORD attributes = 0;
};

struct Token {
  std::string identity;  // the machine identity it was made for ("player", "system", ...)
  sec::Sid user;
  std::vector<TokenGroup> groups;
  std::vector<TokenPrivilege> privileges;
  sec::Sid owner;         // default owner of objects this token creates
  sec::Sid primaryGroup;  // default group of objects this token creates
  sec::Acl defaultDacl;   // DACL of objects created with nothing to inherit
  DWORD session = 1;
  TOKEN_TYPE type = TokenPrimary;
  SECURITY_IMPERSONATION_LEVEL level = SecurityAnonymous;
  bool elevated = false;
  TOKEN_ELEVATION_TYPE elevationType = TokenElevationTypeDefault;
  bool uiAccess = false;
  std::optional<sec::Sid> appContainer;  // the package SID of an app container token
  std::uint64_t authenticationId = 0;    // the logon session
  std::uint64_t tokenId = 0;
  std::uint64_t modifiedId = 0;
  std::shared_ptr<const Token> linked;  // the other half of a split administrator token

  bool hasEnabledPrivilege(DWORD luid) const;
  // The user, or an enabled group; deny-only groups count only when forDeny.
  bool matches(const sec::Sid& sid, bool forDeny) const;
};

nlohmann::json tokenToJson(const Token& token);
std::optional<Token> tokenFromJson(const nlohmann::json& json);
std::uint64_t newTokenId();

// The privilege LUIDs (low parts) by name and back.
std::optional<DWORD> privilegeLuid(std::wstring_view name);
std::optional<std::wstring> privilegeName(DWORD luid);
inline constexpr DWORD kSeTakeOwnership = 9;
inline constexpr DWORD kSeBackup = 17;
inline constexpr DWORD kSeRestore = 18;
inline constexpr DWORD kSeImpersonate = 29;
inline constexpr DWORD kSeTcb = 7;
inline constexpr DWORD kSeSecurity = 8;

// A token object: what token handles name. Process tokens and thread tokens are shared.
struct TokenState {
  std::mutex lock;
  Token token;
  bool processToken = false;  // changes are written back to the process table
  Token snapshot() {
    std::lock_guard guard(lock);
    return token;
  }
};

struct TokenObject : Object {
  explicit TokenObject(std::shared_ptr<TokenState> s) : state(std::move(s)) {}
  ObjectKind kind() const override { return ObjectKind::Token; }
  std::shared_ptr<TokenState> state;
};

// Objects naming another process (process handles) answer its key, so that its token can
// be read from the process table.
struct ProcessIdentity {
  virtual ~ProcessIdentity() = default;
  virtual ProcessKey processKey() const = 0;
};

// The current process's token (loaded from the process table; a process started from
// outside the stand-in is an elevated administrator, the player, in session 1).
std::shared_ptr<TokenState> processToken();
// Drops this process's in-memory token so that the next use reads the process table
// again (after the record was changed for this process).
void forgetProcessToken();
// The calling thread's impersonation token, if any.
std::shared_ptr<TokenState> threadToken();
void setThreadToken(std::shared_ptr<TokenState> token);
// What access checks run against: the thread's token, else the process's.
std::shared_ptr<TokenState> effectiveToken();

// The session a process runs in; nullopt when no such process exists.
std::optional<DWORD> processSession(pid_t pid);
// Records the token (and session, and image) a process is started with. Starters call it
// for their child before the child runs the image.
void recordProcessToken(const ProcessKey& key, const Token& token, const std::string& hostImage = {});
// The token a process of the machine runs with, from its record or the default.
Token processTokenOf(const ProcessKey& key);

}  // namespace standin
