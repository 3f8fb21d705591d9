#include "src/client/launcheridentity.h"

#include "launcher/NativeHost/hostfailures.h"
#include "src/client/launcherhandle.h"

namespace QuenfoldLauncherIdentity {

namespace Detail {
bool readTokenUser(HANDLE token, std::vector<std::uint8_t>& buffer, PSID& user) {
  DWORD size = 0;
  if (GetTokenInformation(token, TokenUser, nullptr, 0, &size) || GetLastError() != ERROR_INSUFFICIENT_BUFFER) return false;
  if (size < 16 || size > 65536) return false;
  buffer.assign(size, 0);
  DWORD returned = 0;
  if (!GetTokenInformation(token, TokenUser, buffer.data(), size, &returned) || returned != size) return false;
  const auto* sid = static_cast<const std::uint8_t*>(reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid);
  const std::uint8_t* begin = buffer.data();
  const std::uint8_t* end = begin + buffer.size();
  // The SID must lie after the record's header and hold its own header and sub-authorities.
  if (sid == nullptr || sid < begin + 16 || sid > end - 8) return false;
  if (static_cast<std::size_t>(end - sid) < 8u + 4u * sid[1]) return false;
  if (!IsValidSid(const_cast<std::uint8_t*>(sid))) return false;
  user = const_cast<std::uint8_t*>(sid);
  return true;
}
}  // namespace Detail

std::uint32_t tokenValue(HANDLE token, TOKEN_INFORMATION_CLASS information) {
  DWORD value = 0;
  DWORD returned = 0;
  if (!GetTokenInformation(token, information, &value, sizeof value, &returned) || returned != sizeof value)
    throw Rejected();
  return value;
}

void requireInteractiveUser() {
  HANDLE raw = nullptr;
  if (OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &raw)) {
    QuenfoldLauncher::Handle impersonation{raw};
    throw Rejected();
  }
  if (GetLastError() != ERROR_NO_TOKEN) throw Rejected();
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) throw Rejected();
  QuenfoldLauncher::Handle token{raw};
  if (tokenValue(token.get(), TokenType) != TokenPrimary) throw Rejected();

  std::vector<std::uint8_t> userBuffer;
  PSID user = nullptr;
  if (!Detail::readTokenUser(token.get(), userBuffer, user)) throw Rejected();

  DWORD processSession = 0;
  if (!ProcessIdToSessionId(GetCurrentProcessId(), &processSession)) throw Rejected();
  const auto appContainer = tokenValue(token.get(), TokenIsAppContainer);
  const auto uiAccess = tokenValue(token.get(), TokenUIAccess);
  const auto elevationType = tokenValue(token.get(), TokenElevationType);
  const auto elevated = tokenValue(token.get(), TokenElevation);
  const auto tokenSession = tokenValue(token.get(), TokenSessionId);

  // S-1-5-21-... (a local, domain or Microsoft account) or S-1-12-1-... (a cloud-directory account).
  const auto* sid = static_cast<const std::uint8_t*>(user);
  const PSID_IDENTIFIER_AUTHORITY authority = GetSidIdentifierAuthority(user);
  const bool ntAuthority = authority->Value[0] == 0 && authority->Value[1] == 0 && authority->Value[2] == 0 &&
                           authority->Value[3] == 0 && authority->Value[4] == 0;
  const DWORD first = *GetSidSubAuthority(user, 0);
  const bool account = sid[0] == 1 && sid[1] == 5 && ntAuthority &&
                       ((authority->Value[5] == 5 && first == 21) || (authority->Value[5] == 12 && first == 1));
  if (!account) throw Rejected();
  if (tokenSession == 0 || tokenSession != processSession) throw Rejected();
  if (elevated != 0) throw Rejected();
  if (elevationType != TokenElevationTypeDefault && elevationType != TokenElevationTypeLimited) throw Rejected();
  if (uiAccess != 0 || appContainer != 0) throw Rejected();
}

}  // namespace QuenfoldLauncherIdentity
