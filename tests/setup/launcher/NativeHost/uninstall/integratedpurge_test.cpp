#include "launcher/NativeHost/uninstall/integratedpurge.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/check_sites.h"
#include "support/machine_fixture.h"

namespace {
TEST(IntegratedPurgeClaim, LeavesOtherCommandLinesAlone) {
  const std::vector<std::vector<std::wstring_view>> others = {
      {},
      {L"Quenfold.Setup.exe"},
      {L"Quenfold.Setup.exe", L"--Uninstall"},
      {L"Quenfold.Setup.exe", L"--uninstall "},
      {L"Quenfold.Setup.exe", L"uninstall"},
      {L"Quenfold.Setup.exe", L"--stage-runtime", L"install"},
      {L"Quenfold.Setup.exe", L"--machine-maintenance-worker"},
  };
  for (const auto& args : others) EXPECT_FALSE(QuenfoldIntegratedPurge::tryRun(args).has_value());
}

// A claimed command line pins the own image first, which needs a machine to look in.
class IntegratedPurgeClaimed : public quenfold::testing::MachineTest {};

TEST_F(IntegratedPurgeClaimed, ClaimedCommandLinesNeverPassOn) {
  for (std::wstring_view word : {L"--uninstall", L"--uninstall-elevated", L"--uninstall-controller", L"--preflight-service",
                                 L"--purge-service"}) {
    std::vector<std::wstring_view> args{L"Quenfold.Setup.exe", word, L"extra"};
    EXPECT_THROW(QuenfoldIntegratedPurge::tryRun(args), std::exception) << std::string(word.begin(), word.end());
  }
}

// The bootstrap's id as the controller's command line carries it: canonical decimal only, and
// never the controller's own id.
TEST(IntegratedPurgeParentId, TakesOnlyACanonicalOtherProcessId) {
  constexpr const char* kSource = "setup/launcher/NativeHost/uninstall/integratedpurge.cpp";
  const auto refused = [&](const char* check) {
    const auto site = quenfold::testing::checkSite(kSource, check);
    return std::optional<quenfold::testing::AdmissionSite>({site.file, site.line, 13});
  };
  const std::wstring own = std::to_wstring(GetCurrentProcessId());
  struct Case {
    std::wstring text;
    std::optional<std::uint32_t> value;
    const char* check;
  };
  const std::vector<Case> cases = {
      {L"1", 1u, nullptr},
      {L"4242", 4242u, nullptr},
      {L"4294967295", 4294967295u, nullptr},
      {L"", std::nullopt, "Canonical uninstall parent PID"},
      {L"0", std::nullopt, "Canonical uninstall parent PID"},
      {L"04242", std::nullopt, "Canonical uninstall parent PID"},
      {L"12345678901", std::nullopt, "Canonical uninstall parent PID"},
      {L"42a2", std::nullopt, "Uninstall parent digits"},
      {L"+4242", std::nullopt, "Uninstall parent digits"},
      {L"4242 ", std::nullopt, "Uninstall parent digits"},
      {L"4294967296", std::nullopt, "Separate uninstall bootstrap"},
      {L"9999999999", std::nullopt, "Separate uninstall bootstrap"},
      {own, std::nullopt, "Separate uninstall bootstrap"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text.begin(), c.text.end()));
    std::uint32_t value = 0;
    const auto site = quenfold::testing::admissionSite([&] { value = QuenfoldIntegratedPurge::parentId(c.text); });
    if (c.value) {
      EXPECT_EQ(site, std::nullopt);
      EXPECT_EQ(value, *c.value);
    } else {
      EXPECT_EQ(site, refused(c.check));
    }
  }
}
}  // namespace
