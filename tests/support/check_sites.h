// Naming a product check in a test: the source site of the call that carries a given check
// text, so that a refusal test asserts the exact check that refused, not only its code.
#pragma once

#include <cstdint>
#include <string>

namespace quenfold::testing {

struct CheckSite {
  std::string file;  // base name, as failures keep it
  std::int32_t line = 0;
  bool operator==(const CheckSite&) const = default;
};

// The site of the occurrence-th call (from 1) of `unit` (a path below setup/) whose check text
// is exactly `text`: the line on which that call begins. Throws when there is none.
CheckSite checkSite(const std::string& unit, const std::string& text, int occurrence = 1);

// The line of `unit` that holds `snippet`, for a raise that carries no check text.
CheckSite sourceSite(const std::string& unit, const std::string& snippet);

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

}  // namespace quenfold::testing
