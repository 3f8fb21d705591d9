#include "launcher/NativeHost/lot1phase.h"

#include "launcher/NativeHost/hostfailures.h"
#include "launcher/NativeHost/machinewriter.h"

namespace QuenfoldLot1Phase {

QuenfoldSetupMaintenance::Result runApproved(QuenfoldSetupMaintenance::Mode, const QuenfoldLauncher::ReleasePolicy&,
                                             std::span<const std::string_view>, HANDLE) {
  QuenfoldMachineWriter::requireCurrent();
  QuenfoldSetupMaintenance::Detail::fail("Exact typed compiled LOT1 operation required", ERROR_INVALID_DATA);
}

}  // namespace QuenfoldLot1Phase
