// The original user's context and the inventory of a personal root: the LocalSystem worker
// impersonates the player's limited token for one operation at a time, never nests, never
// accepts an elevated or administrator token, and a profile tree holds only what the player
// owns, in a plain shape, read with the player's rights alone.
#include <gtest/gtest.h>
#include <windows.h>
#include <sddl.h>
#include <wtsapi32.h>

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <ostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/accounts.h"
#include "internal/handles.h"
#include "internal/tokens.h"
#include "launcher/NativeHost/hostfailures.h"
#include "launcher/NativeHost/uninstall/purge_scan_profile.h"
#include "launcher/NativeHost/uninstall/purge_user_token.h"
#include "src/client/launcherfailure.h"
#include "support/check_sites.h"
#include "support/identity.h"
#include "support/machine_fixture.h"
#include "support/sealed_tree.h"

namespace {
using QuenfoldFullPurgeNative::OriginalUserContext;
using QuenfoldFullPurgeNative::PredicateFailure;
using quenfold::testing::CheckSite;
using quenfold::testing::checkSite;

constexpr const char* kUserToken = "setup/launcher/NativeHost/uninstall/purge_user_token.cpp";
constexpr const char* kScan = "setup/launcher/NativeHost/uninstall/purge_scan_profile.cpp";
constexpr const char* kInternal = "setup/launcher/NativeHost/setupmaintenanceinternal.cpp";
constexpr const char* kRelease = "setup/src/client/launcherrelease.cpp";
const std::wstring kLocal = L"C:\\Users\\player\\AppData\\Local";

// Where a call failed: the failure's kind, site and code; kind "" when it returned.
struct Outcome {
  std::string kind;
  CheckSite site;
  int code = 0;
  bool operator==(const Outcome&) const = default;
  friend void PrintTo(const Outcome& o, std::ostream* out) {
    *out << (o.kind.empty() ? "returned" : o.kind) << " at " << o.site.file << ":" << o.site.line << " code " << o.code;
  }
};

template <class F>
Outcome outcome(F&& call) {
  try {
    call();
  } catch (const QuenfoldSetupMaintenance::Detail::AdmissionFailure& failure) {
    return {"admission", {failure.file, failure.line}, failure.code().value()};
  } catch (const PredicateFailure& failure) {
    return {"predicate", {failure.file, failure.line}, failure.code().value()};
  } catch (const QuenfoldLauncher::ReleasePredicateFailure& failure) {
    return {"release", {failure.file, failure.line}, 0};
  }
  return {};
}

Outcome admission(const char* source, const char* check, int code = 13) {
  return {"admission", checkSite(source, check), code};
}
Outcome predicate(const char* source, const char* check, int code = 13) {
  return {"predicate", checkSite(source, check), code};
}

std::wstring sidOf(const char* account) { return standin::sec::sidText(*standin::accountSid(account)); }

// Whether the calling thread impersonates, and as whom.
std::optional<std::wstring> threadUser() {
  HANDLE raw = nullptr;
  if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &raw)) return std::nullopt;
  const QuenfoldLauncher::Handle token{raw};
  std::vector<BYTE> buffer(512);
  DWORD size = 0;
  if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), static_cast<DWORD>(buffer.size()), &size)) return L"?";
  LPWSTR text = nullptr;
  ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text);
  std::wstring out = text;
  LocalFree(text);
  return out;
}

class UserContext : public quenfold::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    quenfold::testing::assumeIdentity("system");
    HANDLE raw = nullptr;
    ASSERT_TRUE(WTSQueryUserToken(1, &raw));
    userToken = QuenfoldLauncher::Handle{raw};
    PSID sid = nullptr;
    ASSERT_TRUE(ConvertStringSidToSidW(sidOf("player").c_str(), &sid));
    player.reset(sid);
  }
  PSID sid() const { return player.get(); }

  // A token handle of the stand-in made from an identity, changed by `adjust`.
  static QuenfoldLauncher::Handle madeToken(const char* identity, const std::function<void(standin::Token&)>& adjust) {
    auto state = std::make_shared<standin::TokenState>();
    state->token = *standin::identityToken(identity);
    adjust(state->token);
    return QuenfoldLauncher::Handle{
        standin::insertHandle(std::make_shared<standin::TokenObject>(std::move(state)), TOKEN_ALL_ACCESS)};
  }

  QuenfoldLauncher::Handle userToken;
  struct Free {
    void operator()(void* p) const { LocalFree(p); }
  };
  std::unique_ptr<void, Free> player;
};

TEST_F(UserContext, ImpersonatesTheLimitedPlayerForItsScopeOnly) {
  EXPECT_EQ(outcome([&] { QuenfoldFullPurgeNative::requireOriginalUserContext(sid()); }),
            (Outcome{"predicate", quenfold::testing::sourceSite(kUserToken, "apiCheck(OpenThreadToken("), ERROR_NO_TOKEN}));
  {
    OriginalUserContext context(userToken.get(), sid());
    EXPECT_EQ(threadUser(), sidOf("player"));
    QuenfoldFullPurgeNative::requireOriginalUserContext(sid());

    // Contexts never nest; the refused one leaves the thread as it was.
    EXPECT_EQ(outcome([&] { OriginalUserContext nested(userToken.get(), sid()); }),
              admission(kUserToken, "No nested impersonation"));
    EXPECT_EQ(threadUser(), sidOf("player"));
  }
  EXPECT_EQ(threadUser(), std::nullopt);

  OriginalUserContext left(userToken.get(), sid());
  left.leave();
  EXPECT_EQ(threadUser(), std::nullopt);
  OriginalUserContext again(userToken.get(), sid());
  EXPECT_EQ(threadUser(), sidOf("player"));
}

TEST_F(UserContext, OnlyTheUsersOwnLimitedTokenIsAccepted) {
  DWORD size = 0;
  TOKEN_LINKED_TOKEN linked{};
  ASSERT_TRUE(GetTokenInformation(userToken.get(), TokenLinkedToken, &linked, sizeof linked, &size));
  const QuenfoldLauncher::Handle elevated{linked.LinkedToken};
  HANDLE raw = nullptr;
  ASSERT_TRUE(WTSQueryUserToken(2, &raw));
  const QuenfoldLauncher::Handle standard{raw};
  // The player's user with Administrators enabled, yet not elevated.
  const auto administrator = madeToken("player", [](standin::Token& token) {
    for (auto& group : token.groups)
      if (group.sid == standin::sec::administratorsSid()) group.attributes = SE_GROUP_ENABLED | SE_GROUP_ENABLED_BY_DEFAULT;
  });
  const struct {
    const char* name;
    HANDLE token;
    Outcome failure;
  } cases[] = {
      {"elevated", elevated.get(), predicate(kUserToken, "Original user token not elevated")},
      {"another user", standard.get(), predicate(kUserToken, "Original token user")},
      {"administrator", administrator.get(), predicate(kUserToken, "Original user token outside Administrators")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome([&] { OriginalUserContext context(c.token, sid()); }), c.failure) << c.name;
    EXPECT_EQ(threadUser(), std::nullopt) << c.name;
  }
}

TEST_F(UserContext, AThreadThatCannotRevertEndsTheProcess) {
  EXPECT_EXIT(
      {
        OriginalUserContext context(userToken.get(), sid());
        quenfold::testing::setMachineSetting(machine(), "revert-to-self-fails", "5");
        context.leave();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(5), "");
}

class ProfileScan : public UserContext {
 public:
  std::wstring playerSddl(const std::wstring& dacl = L"D:P(A;OICI;FA;;;PLAYER)(A;OICI;FA;;;SY)") const {
    std::wstring sddl = L"O:PLAYERG:PLAYER" + dacl;
    for (auto at = sddl.find(L"PLAYER"); at != std::wstring::npos; at = sddl.find(L"PLAYER")) sddl.replace(at, 6, sidOf("player"));
    return sddl;
  }
  std::string host(const std::wstring& root, const std::string& relative) const {
    std::string out = (machine() / "c" / "Users" / "player" / "AppData" / "Local").string();
    out += "/" + std::string(root.begin() + static_cast<std::ptrdiff_t>(kLocal.size()) + 1, root.end()) + "/" + relative;
    return out;
  }
  QuenfoldSetupMaintenance::Tree scan(const std::wstring& root, bool deleteAccess = false) {
    OriginalUserContext context(userToken.get(), sid());
    return QuenfoldFullPurgeNative::scanProfile(root, sid(), deleteAccess);
  }
};

TEST_F(ProfileScan, ThePlayersRootScansAsThePlayer) {
  quenfold::testing::SealedTree root(kLocal + L"\\Quenfold", playerSddl());
  root.directory("Logs", playerSddl())
      .file("Logs/launcher.log", "started", playerSddl(L"D:(A;;FA;;;PLAYER)"))
      .directory("Logs/User", playerSddl())
      .file("settings.json", "{}", playerSddl(L"D:(A;;FA;;;PLAYER)"));
  const auto tree = scan(root.root(), true);
  std::vector<std::string> keys;
  for (const auto& [key, object] : tree.objects) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"", "logs", "logs/launcher.log", "logs/user", "settings.json"}));
  const auto& log = tree.at("Logs/launcher.log");
  EXPECT_EQ(log.name, "Logs/launcher.log");
  EXPECT_EQ(log.size, 7u);
  EXPECT_TRUE(log.hashed);
  EXPECT_EQ(log.digest, "03494afd4248c42f5fa1237bf2eeebe751ab8d9c977d55405fcb17469dbd91f8");
  // Ancestors up to the volume's root folder come first: Local, AppData, player, Users, C:\.
  EXPECT_EQ(tree.handles.size(), 5u + tree.objects.size());

  quenfold::testing::SealedTree empty(kLocal + L"\\Empty", playerSddl());
  const auto bare = scan(empty.root());
  ASSERT_EQ(bare.objects.size(), 1u);
  EXPECT_TRUE(bare.at("").directory);
  EXPECT_EQ(bare.handles.size(), 6u);

  // Only inside the player's context.
  EXPECT_EQ(outcome([&] { QuenfoldFullPurgeNative::scanProfile(root.root(), sid(), false); }).code, ERROR_NO_TOKEN);
}

TEST_F(ProfileScan, RefusesWhatIsNotThePlayersPlainOwn) {
  const std::wstring other = L"O:" + sidOf("standard") + L"D:P(A;;FA;;;" + sidOf("player") + L")";
  const struct {
    const char* name;
    std::function<void(quenfold::testing::SealedTree&, const ProfileScan&)> build;
    Outcome failure;
  } cases[] = {
      {"administrators' file",
       [](auto& root, auto&) { root.file("a.bin", "x", L"O:BAD:P(A;;FA;;;BA)(A;;FA;;;" + sidOf("player") + L")"); },
       admission(kScan, "Original-user-owned profile object")},
      {"another user's file", [&](auto& root, auto&) { root.file("a.bin", "x", other); },
       admission(kScan, "Original-user-owned profile object")},
      {"readable by SYSTEM only", [](auto& root, auto& self) { root.file("a.bin", "x", self.playerSddl(L"D:P(A;;FA;;;SY)")); },
       admission(kInternal, "Open maintenance object", ERROR_ACCESS_DENIED)},
      {"folder readable by SYSTEM only",
       [](auto& root, auto& self) { root.directory("a", self.playerSddl(L"D:P(A;OICI;FA;;;SY)")); },
       admission(kInternal, "Open maintenance object", ERROR_ACCESS_DENIED)},
      {"unprintable name", [](auto& root, auto& self) { root.file("a\x7f.bin", "x", self.playerSddl()); },
       Outcome{"release", quenfold::testing::sourceSite(kRelease, "for (const char c : path) require(!forbiddenPathCharacter"),
               0}},
      {"named stream",
       [](auto& root, auto& self) {
         root.file("a.bin", "x", self.playerSddl());
         QuenfoldLauncher::Handle stream{CreateFileW((root.path("a.bin") + L":Zone.Identifier").c_str(), GENERIC_WRITE, 0,
                                                     nullptr, CREATE_NEW, 0, nullptr)};
       },
       admission(kInternal, "Maintenance alternate stream refused")},
      {"junction",
       [](auto& root, auto& self) {
         root.directory("a", self.playerSddl());
         ASSERT_EQ(::symlink("/tmp", self.host(root.root(), "a/link").c_str()), 0);
       },
       predicate(kScan, "Profile reparse entry refused")},
      {"hard link",
       [](auto& root, auto& self) {
         root.file("a.bin", "x", self.playerSddl());
         ASSERT_EQ(::link(self.host(root.root(), "a.bin").c_str(), self.host(root.root(), "b.bin").c_str()), 0);
       },
       admission(kInternal, "Physical single-link maintenance object")},
      {"case alias",
       [](auto& root, auto& self) {
         root.file("a.bin", "x", self.playerSddl()).directory("sub", self.playerSddl()).file("sub/A.bin", "y", self.playerSddl());
         ASSERT_EQ(::rename(self.host(root.root(), "sub/A.bin").c_str(), self.host(root.root(), "A.bin").c_str()), 0);
       },
       predicate(kScan, "Profile case alias refused")},
      {"top-level User", [](auto& root, auto& self) { root.directory("USER", self.playerSddl()); },
       Outcome{"release", quenfold::testing::sourceSite(kRelease, "if (first) require(lower != \"user\")"), 0}},
  };
  int index = 0;
  for (const auto& c : cases) {
    quenfold::testing::SealedTree root(kLocal + L"\\Case" + std::to_wstring(index++), playerSddl());
    c.build(root, *this);
    EXPECT_EQ(outcome([&] { scan(root.root()); }), c.failure) << c.name;
    EXPECT_EQ(threadUser(), std::nullopt) << c.name;
  }
}

// The bounds of a profile tree, reached through small limits: a root of three objects, one
// file of 6 bytes and one of 5.
TEST_F(ProfileScan, RefusesATreeBeyondItsBounds) {
  quenfold::testing::SealedTree root(kLocal + L"\\Bounded", playerSddl());
  root.file("a.bin", "123456", playerSddl()).file("b.bin", "12345", playerSddl());
  const Outcome bounded = predicate(kScan, "Bounded profile inventory");
  const struct {
    const char* name;
    QuenfoldFullPurgeNative::ProfileLimits limits;
    Outcome failure;
  } cases[] = {
      {"exactly at every bound", {3, 11}, {}},
      {"one object too many", {2, 11}, bounded},
      {"a file over the byte bound", {3, 5}, bounded},
      {"files over the byte bound together", {3, 10}, bounded},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome([&] {
                OriginalUserContext context(userToken.get(), sid());
                QuenfoldFullPurgeNative::scanProfile(root.root(), sid(), false, c.limits);
              }),
              c.failure)
        << c.name;
    EXPECT_EQ(threadUser(), std::nullopt) << c.name;
  }
}

}  // namespace
