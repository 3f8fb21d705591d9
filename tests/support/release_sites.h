// Helpers for tests of the signed-release rules: which site refused, and whether each rule
// of a table refuses at a site of its own.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "src/client/launcherfailure.h"

namespace quenfold::testing {

struct ReleaseSite {
  std::string file;
  std::int32_t line = 0;
  bool operator==(const ReleaseSite&) const = default;
  auto operator<=>(const ReleaseSite&) const = default;
};

// Runs f; the site of the ReleasePredicateFailure it raised, or nothing when it returned.
// Any other exception propagates.
template <class F>
std::optional<ReleaseSite> releaseFailureSite(F&& f) {
  try {
    f();
  } catch (const QuenfoldLauncher::ReleasePredicateFailure& failure) {
    EXPECT_STREQ(failure.what(), "Invalid signed release.");
    return ReleaseSite{failure.file, failure.line};
  }
  return std::nullopt;
}

// Collects the site seen for each named rule and checks that a rule always refuses at the
// same site and that no two rules share one.
class RuleSites {
 public:
  void record(const std::string& rule, const ReleaseSite& site, const std::string& example) {
    auto [it, inserted] = sites_.emplace(rule, site);
    if (!inserted) {
      EXPECT_EQ(it->second, site) << "rule " << rule << " refused " << example << " at another site (line "
                                  << site.line << " vs " << it->second.line << ")";
    }
  }
  void expectDistinct() const {
    std::map<ReleaseSite, std::string> owners;
    for (const auto& [rule, site] : sites_) {
      auto [it, inserted] = owners.emplace(site, rule);
      EXPECT_TRUE(inserted) << "rules " << it->second << " and " << rule << " share " << site.file << ":" << site.line;
    }
  }

 private:
  std::map<std::string, ReleaseSite> sites_;
};

}  // namespace quenfold::testing
