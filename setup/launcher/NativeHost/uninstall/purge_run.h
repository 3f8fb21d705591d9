// The journaled removal run of a full purge. Every step is stored as pending before its
// action and as completed only after a readback proved its effect, so a run cut off anywhere
// (a crash, a failure, a restart the action asked for) is resumed by a later start of the same
// removal over the same plan and journal: completed steps are proven again by their readback,
// the pending one is carried out again, and nothing is ever taken off the completed list.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "launcher/NativeHost/uninstall/purge_backend.h"
#include "launcher/NativeHost/uninstall/purge_model.h"

namespace QuenfoldFullPurge {

// Removes everything of `scope` through `backend` (admitted in removal mode for that scope).
// Done when all of it is gone and proven gone; PendingReboot when an action needs a restart
// first, with the journal saved so that the next run carries that step out again.
Outcome run(const Scope& scope, QuenfoldFullPurgeNative::Backend& backend);

// One journaled step over the run's working journal.
class JournalStep {
 public:
  JournalStep(Journal& journal, QuenfoldFullPurgeNative::Backend& backend) : journal_(journal), backend_(backend) {}

  // A completed step is only proven by its readback; otherwise the step is stored pending, its
  // action runs, its readback must pass, and it is stored completed with `phase`. False when
  // the action asked for a restart (the journal is saved with the step still pending).
  bool perform(const std::string& name, const std::function<Outcome()>& action, const std::function<bool()>& readback,
               std::uint32_t phase);

 private:
  Journal& journal_;
  QuenfoldFullPurgeNative::Backend& backend_;
};

}  // namespace QuenfoldFullPurge
