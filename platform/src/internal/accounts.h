// The machine's accounts, logon sessions and the identities a program can be run as.
// The account database is M/machine/accounts.json, written once when the machine is made.
#pragma once
#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "internal/security.h"
#include "internal/tokens.h"

namespace standin {

// Writes the account database of a new machine at `root` (a fresh machine SID).
void createAccounts(const std::filesystem::path& root);

// The identities programs and tests can run as:
//   player            the player, limited half of a split administrator token, session 1
//   elevated-player   the player's elevated half (the linked token), session 1
//   administrator     the built-in Administrator (not split, elevated), session 1
//   standard-user     a user without administrator rights in session 2
//   system            LocalSystem, session 0
//   local-service, network-service    the built-in service accounts, session 0
//   service:<name>    LocalSystem running the service <name> (with its service SID), session 0
//   virtual:<name>    the virtual account NT SERVICE\<name>, session 0
//   appcontainer      the player in an app container, session 1
//   uiaccess          the limited player with UI access, session 1
// `session` overrides the identity's session. nullopt for an unknown name.
std::optional<Token> identityToken(const std::string& name, std::optional<DWORD> session = std::nullopt);
std::vector<std::string> identityNames();
inline constexpr const char* kDefaultIdentity = "elevated-player";

// The SID of a machine account by name ("player", "Administrator", "standard").
std::optional<sec::Sid> accountSid(const std::string& name);
std::wstring computerName();

}  // namespace standin
