// Naming a refusal's site by its check: the failure keeps only a source file and a line, so a
// test finds the line of the check's text in the source and compares that.
#pragma once

#include <optional>
#include <string>

#include "launcher/NativeHost/hostfailures.h"

namespace quenfold::testing {

// The line of the `occurrence`-th (from 0) quoted appearance of `check` in a source file given
// relative to the repository; 0, with a test failure, when there is none.
int checkLine(const std::string& source, const std::string& check, int occurrence = 0);

// Where an AdmissionFailure came from and the code it carries.
struct AdmissionSite {
  std::string file;
  int line = 0;
  int code = 0;
  bool operator==(const AdmissionSite&) const = default;
};

// Runs `call`; the site of the AdmissionFailure it raised, or nothing when it returned. Any
// other exception propagates.
template <class F>
std::optional<AdmissionSite> admissionSite(F&& call) {
  try {
    call();
  } catch (const QuenfoldSetupMaintenance::Detail::AdmissionFailure& failure) {
    return AdmissionSite{failure.file, failure.line, failure.code().value()};
  }
  return std::nullopt;
}

}  // namespace quenfold::testing
