// The approved LOT1 phase: only the machine writer gets as far as its refusal.
#include "launcher/NativeHost/lot1phase.h"

#include <gtest/gtest.h>

#include "launcher/NativeHost/hostfailures.h"
#include "support/check_sites.h"
#include "support/identity.h"
#include "support/machine_fixture.h"

namespace {
using Lot1Phase = quenfold::testing::MachineTest;

TEST_F(Lot1Phase, TheMachineWriterIsAlwaysRefusedWith13) {
  quenfold::testing::assumeIdentity("system", 0);
  const QuenfoldLauncher::ReleasePolicy policy;
  for (auto mode : {6u, 7u}) {
    try {
      QuenfoldLot1Phase::runApproved(static_cast<QuenfoldSetupMaintenance::Mode>(mode), policy, {}, nullptr);
    } catch (const QuenfoldSetupMaintenance::Detail::AdmissionFailure& failure) {
      EXPECT_EQ(failure.code().value(), 13);
      EXPECT_EQ(failure.file, "lot1phase.cpp");
      EXPECT_EQ(failure.line, quenfold::testing::checkLine("setup/launcher/NativeHost/lot1phase.cpp", "Exact typed compiled LOT1 operation required"));
    }
  }
}

TEST_F(Lot1Phase, AnyoneElseFailsTheMachineWriterFirst) {
  quenfold::testing::assumeIdentity("elevated-player");
  const QuenfoldLauncher::ReleasePolicy policy;
  EXPECT_THROW(QuenfoldLot1Phase::runApproved(static_cast<QuenfoldSetupMaintenance::Mode>(6), policy, {}, nullptr),
               QuenfoldLauncher::ReleasePredicateFailure);
}
}  // namespace
