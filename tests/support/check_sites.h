// Names a failure site by its check: the line of the call that raises the check whose text
// is given, read from the product source. A test that compares a failure's line with it
// fails when that check is removed or when another check refuses first.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "launcher/NativeHost/hostfailures.h"

namespace quenfold::testing {

// `source` is relative to the repository (e.g. "setup/launcher/NativeHost/main.cpp");
// `occurrence` picks among sites that share one text, counted from the top of the file.
// Fails the test and answers 0 when the text is not there.
std::int32_t checkLine(const std::string& source, std::string_view check, int occurrence = 0);

// A failure site as failures keep it: the source's base name and the line.
struct CheckSite {
  std::string file;
  std::int32_t line = 0;
  bool operator==(const CheckSite&) const = default;
};

// The site of a check, as checkLine finds it.
CheckSite checkSite(const std::string& source, std::string_view check, int occurrence = 0);
// The line of `source` that holds `snippet`, for a raise that carries no check text.
CheckSite sourceSite(const std::string& source, std::string_view snippet);

// The site an AdmissionFailure or PredicateFailure raised by f carries; an empty site when f
// returned. Any other exception propagates.
template <class Failure, class F>
CheckSite failureSite(F&& f) {
  try {
    f();
  } catch (const Failure& failure) {
    return CheckSite{failure.file, failure.line};
  }
  return {};
}

// Where an AdmissionFailure came from and the code it carries.
struct AdmissionSite {
  std::string file;
  std::int32_t line = 0;
  int code = 0;
  bool operator==(const AdmissionSite&) const = default;
};

// Failed comparisons print sites as file:line (code).
inline void PrintTo(const CheckSite& site, std::ostream* out) { *out << site.file << ":" << site.line; }
inline void PrintTo(const AdmissionSite& site, std::ostream* out) {
  *out << site.file << ":" << site.line << " (" << site.code << ")";
}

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
