// Who may run the original Setup and who is the machine writer, against every identity the
// machine can produce.
#include "src/client/launcheridentity.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "internal/accounts.h"
#include "internal/process_table.h"
#include "internal/security.h"
#include "internal/tokens.h"
#include "launcher/NativeHost/hostfailures.h"
#include "launcher/NativeHost/machinewriter.h"
#include "src/client/launcherfailure.h"
#include "src/client/launcherhandle.h"
#include "support/identity.h"
#include "support/machine_fixture.h"

namespace {
// Refused stands for ReleasePredicateFailure here. The plain runtime_error that an impersonating
// thread gets is another failure and has its own test below.
enum class Writer { Passes, Refused };

struct IdentityCase {
  const char* name;
  const char* identity;
  // Passed on to assumeIdentity. It can turn the verdict for one identity: "player" is interactive
  // without it and refused with 0, while "system" is the writer without it and refused with 1.
  std::optional<std::uint32_t> session;
  bool interactive;  // requireInteractiveUser passes
  Writer writer;
};

// Each row runs as a test of its own with a new fixture object, so MachineTest sets up again
// before the next identity is assumed.
class Identity : public quenfold::testing::MachineTest, public ::testing::WithParamInterface<IdentityCase> {};

// Both checks judge the same assumed identity, and neither follows from the other: no row passes
// both, and most rows, such as an elevated player or a virtual account, pass neither.
TEST_P(Identity, InteractiveUserAndMachineWriter) {
  const auto& c = GetParam();
  quenfold::testing::assumeIdentity(c.identity, c.session);
  if (c.interactive) {
    EXPECT_NO_THROW(QuenfoldLauncherIdentity::requireInteractiveUser());
  } else {
    EXPECT_THROW(QuenfoldLauncherIdentity::requireInteractiveUser(), QuenfoldLauncherIdentity::Rejected);
  }
  if (c.writer == Writer::Passes) {
    EXPECT_NO_THROW(QuenfoldMachineWriter::requireCurrent());
  } else {
    // The type matters: a plain runtime_error, as thrown for impersonation, would fail this
    // expectation, so a refused row shows that the identity itself was judged.
    EXPECT_THROW(QuenfoldMachineWriter::requireCurrent(), QuenfoldLauncher::ReleasePredicateFailure);
  }
}

// Row names become part of the test names, where GoogleTest takes letters, digits and underscores,
// so they must stay unique and free of spaces and dashes.
INSTANTIATE_TEST_SUITE_P(
    Table, Identity,
    ::testing::Values(IdentityCase{"LimitedPlayer", "player", std::nullopt, true, Writer::Refused},
                      IdentityCase{"StandardUserInSessionTwo", "standard-user", std::nullopt, true, Writer::Refused},
                      IdentityCase{"ElevatedPlayer", "elevated-player", std::nullopt, false, Writer::Refused},
                      IdentityCase{"UnsplitAdministrator", "administrator", std::nullopt, false, Writer::Refused},
                      IdentityCase{"PlayerInSessionZero", "player", 0u, false, Writer::Refused},
                      IdentityCase{"LocalSystem", "system", std::nullopt, false, Writer::Passes},
                      IdentityCase{"LocalSystemInSessionOne", "system", 1u, false, Writer::Refused},
                      IdentityCase{"ServiceUnderLocalSystem", "service:QuenfoldBroker", std::nullopt, false,
                                   Writer::Passes},
                      IdentityCase{"LocalService", "local-service", std::nullopt, false, Writer::Refused},
                      IdentityCase{"NetworkService", "network-service", std::nullopt, false, Writer::Refused},
                      IdentityCase{"VirtualAccount", "virtual:QuenfoldBroker", std::nullopt, false, Writer::Refused},
                      IdentityCase{"AppContainer", "appcontainer", std::nullopt, false, Writer::Refused},
                      IdentityCase{"UiAccess", "uiaccess", std::nullopt, false, Writer::Refused}),
    [](const auto& info) { return std::string(info.param.name); });

// Adds two states that the table above does not cover: a player token with a chosen user SID, and
// a thread that impersonates.
class IdentityFixture : public quenfold::testing::MachineTest {
 protected:
  // The limited player with another user SID.
  void assumePlayerAs(const wchar_t* user) {
    // Starts from the player identity, which passes the interactive check, and replaces the user
    // alone. A refusal is then due to the SID and not to session or elevation.
    auto token = standin::identityToken("player");
    ASSERT_TRUE(token);
    token->user = *standin::sec::sidFromText(user);
    standin::recordProcessToken(standin::selfKey(), *token);
  }

  // Impersonates the process's own token on this thread.
  void impersonateSelf() {
    // A process token is a primary token, but SetThreadToken takes an impersonation token. The
    // process token is therefore opened with TOKEN_DUPLICATE and duplicated as TokenImpersonation.
    HANDLE process = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY, &process));
    HANDLE duplicate = nullptr;
    ASSERT_TRUE(DuplicateTokenEx(process, TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation, TokenImpersonation, &duplicate));
    // A null thread means the calling one. The thread keeps the token after both handles are
    // closed below, so impersonation lasts until the caller runs RevertToSelf.
    ASSERT_TRUE(SetThreadToken(nullptr, duplicate));
    CloseHandle(duplicate);
    CloseHandle(process);
  }
};

struct AccountCase {
  const char* name;
  const wchar_t* user;
  bool passes;
};

class AccountKind : public IdentityFixture, public ::testing::WithParamInterface<AccountCase> {};

TEST_P(AccountKind, DecidesTheInteractiveUser) {
  assumePlayerAs(GetParam().user);
  if (GetParam().passes) {
    EXPECT_NO_THROW(QuenfoldLauncherIdentity::requireInteractiveUser());
  } else {
    EXPECT_THROW(QuenfoldLauncherIdentity::requireInteractiveUser(), QuenfoldLauncherIdentity::Rejected);
  }
}

// The passing SIDs have five sub-authorities: S-1-5-21-1-2-3-1001 has 21, 1, 2, 3 and 1001, and
// S-1-12-1-... has 1 and four more. The neighbours change one thing at a time: 2 instead of 1
// after authority 12, one sub-authority fewer, or one more.
INSTANTIATE_TEST_SUITE_P(Table, AccountKind,
                         ::testing::Values(AccountCase{"CloudDirectory", L"S-1-12-1-1111-2222-3333-4444", true},
                                           AccountCase{"LocalOrMicrosoft", L"S-1-5-21-1-2-3-1001", true},
                                           AccountCase{"AuthorityTwelveOtherKind", L"S-1-12-2-1111-2222-3333-4444", false},
                                           AccountCase{"FourSubAuthorities", L"S-1-5-21-1-2-3", false},
                                           AccountCase{"SixSubAuthorities", L"S-1-5-21-1-2-3-1001-5", false},
                                           AccountCase{"LocalSystem", L"S-1-5-18", false},
                                           AccountCase{"LocalService", L"S-1-5-19", false},
                                           AccountCase{"NetworkService", L"S-1-5-20", false},
                                           AccountCase{"VirtualAccount", L"S-1-5-80-1-2-3-4-5", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The impersonated token is the process's own, so the user stays the same and impersonation itself
// must cause the refusal. The same identity passes again once the thread reverts.
TEST_F(IdentityFixture, ImpersonatingThreadIsRefusedByBothChecks) {
  quenfold::testing::assumeIdentity("player");
  impersonateSelf();
  EXPECT_THROW(QuenfoldLauncherIdentity::requireInteractiveUser(), QuenfoldLauncherIdentity::Rejected);
  RevertToSelf();
  EXPECT_NO_THROW(QuenfoldLauncherIdentity::requireInteractiveUser());

  // LocalSystem passes the writer check when the thread does not impersonate, as the table above
  // shows, so the failure below cannot come from the account.
  quenfold::testing::assumeIdentity("system");
  impersonateSelf();
  try {
    QuenfoldMachineWriter::requireCurrent();
    FAIL() << "impersonation accepted";
  } catch (const QuenfoldLauncher::ReleasePredicateFailure&) {
    FAIL() << "impersonation must be its own failure";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Machine writer refuses thread impersonation");
  }
  RevertToSelf();
}

// TokenSessionId yields a 32-bit number and is read. TokenUser yields a structure with a SID,
// which is longer than four bytes, and is refused like the null handle.
TEST_F(IdentityFixture, TokenValueNeedsExactlyFourBytes) {
  quenfold::testing::assumeIdentity("player");
  HANDLE raw = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw));
  QuenfoldLauncher::Handle token{raw};
  EXPECT_EQ(QuenfoldLauncherIdentity::tokenValue(token.get(), TokenSessionId), 1u);
  EXPECT_THROW(QuenfoldLauncherIdentity::tokenValue(token.get(), TokenUser), QuenfoldLauncherIdentity::Rejected);
  EXPECT_THROW(QuenfoldLauncherIdentity::tokenValue(nullptr, TokenSessionId), QuenfoldLauncherIdentity::Rejected);
}
}  // namespace
