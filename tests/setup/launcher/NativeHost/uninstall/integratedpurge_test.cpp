#include "launcher/NativeHost/uninstall/integratedpurge.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
}  // namespace
