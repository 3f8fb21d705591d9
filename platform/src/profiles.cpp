#include "internal/profiles.h"

#include "internal/access_check.h"
#include "internal/accounts.h"
#include "internal/object_security.h"
#include "internal/unicode.h"

namespace standin {
namespace {
constexpr GENERIC_MAPPING kFiles = {0x120089, 0x120116, 0x1200A0, 0x1F01FF};
}  // namespace

void createProfileFolders(const std::filesystem::path& drive, std::error_code& error) {
  for (const auto& profile : kProfileAccounts) {
    const auto root = drive / "Users" / profile.account;
    std::filesystem::create_directories(root, error);
    for (const char* folder : kProfileFolders) {
      if (error) return;
      std::filesystem::create_directories(root / folder, error);
    }
  }
}

void secureProfiles(const std::filesystem::path& drive) {
  std::error_code error;
  for (const auto& account : kProfileAccounts) {
    const auto profile = drive / "Users" / account.account;
    auto user = accountSid(account.account);
    auto maker = identityToken(account.identity);
    if (!user || !maker || !std::filesystem::is_directory(profile, error)) continue;
    const std::wstring sid = sec::sidText(*user);
    sec::Descriptor root;
    if (sec::parseSddl(L"O:" + sid + L"G:" + sid + L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" + sid + L")",
                       root) != ERROR_SUCCESS)
      continue;
    writePathDescriptor(profile, root);
    for (auto it = std::filesystem::recursive_directory_iterator(profile, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
      const bool directory = it->is_directory(error);
      sec::Descriptor parent = pathDescriptor(it->path().parent_path(), true), child;
      if (newObjectDescriptor(&parent, nullptr, directory, *maker, kFiles, child) == ERROR_SUCCESS)
        writePathDescriptor(it->path(), child);
    }
  }
}

std::wstring profileOf(const Token& token) {
  for (const char* account : {"player", "Administrator", "standard"}) {
    auto sid = accountSid(account);
    if (sid && *sid == token.user) return L"C:\\Users\\" + fromUtf8(account);
  }
  if (token.user == sec::systemSid()) return L"C:\\Windows\\system32\\config\\systemprofile";
  return L"C:\\Windows\\ServiceProfiles\\" + sec::sidText(token.user);
}

}  // namespace standin
