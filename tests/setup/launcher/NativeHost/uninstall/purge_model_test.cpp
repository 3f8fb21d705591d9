// The purge scope's validation rules in their order, equality and the journal's step lookup.
#include "launcher/NativeHost/uninstall/purge_model.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/purge_scope.h"

namespace {
using QuenfoldFullPurge::Scope;
using QuenfoldFullPurge::ScopeObject;
using quenfold::testing::validScope;

// The check name validate() throws, or "" when it accepts.
std::string verdictOf(const Scope& scope) {
  try {
    scope.validate();
  } catch (const QuenfoldFullPurge::Failure& failure) {
    return failure.what();
  }
  return "";
}

ScopeObject object(std::string alias, std::int32_t kind = 1) {
  return {std::move(alias), kind, std::string(64, 'c'), true};
}

TEST(PurgeScope, ValidationRulesInTheirOrder) {
  struct Case {
    const char* name;
    std::function<void(Scope&)> change;
    const char* expected;
  };
  const std::string upper = "A" + std::string(63, 'a');
  const std::vector<Case> cases = {
      {"the valid fixture", [](Scope&) {}, ""},
      {"upper-case host digest, even with consent false",
       [&](Scope& s) { s.host = upper; s.consent = {false, false, false}; }, "physical-host-binding"},
      {"short host digest", [](Scope& s) { s.host.pop_back(); }, "physical-host-binding"},
      {"consent false before a bad package digest",
       [](Scope& s) { s.consent[1] = false; s.package = "x"; }, "explicit-all-data-consent"},
      {"only the last consent flag false", [](Scope& s) { s.consent[2] = false; }, "explicit-all-data-consent"},
      {"upper-case package digest", [&](Scope& s) { s.package = upper; }, "scope-digests"},
      {"inventory digest of 65 characters", [](Scope& s) { s.inventory += "a"; }, "scope-digests"},
      {"registry digest with a non-hex letter", [](Scope& s) { s.registry[10] = 'g'; }, "scope-digests"},
      {"digests before the user", [](Scope& s) { s.registry.clear(); s.sid = "S-1-5-18"; }, "scope-digests"},
      {"sid of 8 characters", [](Scope& s) { s.sid = "S-1-5-21"; }, "original-interactive-user"},
      {"sid of 9 characters", [](Scope& s) { s.sid = "S-1-5-21-"; }, ""},
      {"sid of 183 characters", [](Scope& s) { s.sid = "S-1-5-21-" + std::string(174, '1'); }, ""},
      {"sid of 184 characters", [](Scope& s) { s.sid = "S-1-5-21-" + std::string(175, '1'); },
       "original-interactive-user"},
      {"LocalSystem", [](Scope& s) { s.sid = "S-1-5-18"; }, "original-interactive-user"},
      {"ninth character not a dash", [](Scope& s) { s.sid = "S-1-5-210-1"; }, "original-interactive-user"},
      {"no objects", [](Scope& s) { s.objects.clear(); }, ""},
      {"64 objects", [](Scope& s) {
         s.objects.clear();
         for (int i = 0; i < 64; ++i) s.objects.push_back(object("root-" + std::to_string(i)));
       }, ""},
      {"65 objects", [](Scope& s) {
         s.objects.clear();
         for (int i = 0; i < 65; ++i) s.objects.push_back(object("root-" + std::to_string(i)));
       }, "bounded-scope"},
      {"2 services", [](Scope& s) { s.services.pop_back(); }, "bounded-scope"},
      {"4 services", [](Scope& s) { s.services.push_back(s.services.back()); }, "bounded-scope"},
      {"services in another order", [](Scope& s) { std::swap(s.services[1], s.services[2]); }, "fixed-service-identity"},
      {"service name in other case", [](Scope& s) { s.services[0].name = "quenfoldbroker"; }, "fixed-service-identity"},
      {"upper-case service digest", [&](Scope& s) { s.services[2].digest = upper; }, "fixed-service-identity"},
      {"empty alias", [](Scope& s) { s.objects[0].alias.clear(); }, "object-binding"},
      {"alias of 65 characters", [](Scope& s) { s.objects[0].alias = std::string(65, 'a'); }, "object-binding"},
      {"alias of 64 characters", [](Scope& s) { s.objects[0].alias = std::string(64, 'a'); }, ""},
      {"short object digest", [](Scope& s) { s.objects[1].digest.pop_back(); }, "object-binding"},
      {"upper-case object digest", [&](Scope& s) { s.objects[1].digest = upper; }, "object-binding"},
      {"alias Product", [](Scope& s) { s.objects[0].alias = "Product"; }, "alias-not-path"},
      {"alias with a path separator", [](Scope& s) { s.objects[0].alias = "a/b"; }, "alias-not-path"},
      {"alias local-profile", [](Scope& s) { s.objects[0].alias = "local-profile"; }, ""},
      {"duplicate alias of another kind", [](Scope& s) { s.objects.push_back(object("product", 3)); }, "duplicate-object"},
      {"a bad alias is reported before a later duplicate",
       [](Scope& s) { s.objects.push_back(object("product")); s.objects[0].alias = "Product"; }, "alias-not-path"},
      {"kind and presence are not validated",
       [](Scope& s) { s.objects[0].kind = 99; s.objects[0].present = false; s.services[0].present = false; }, ""},
  };
  for (const Case& c : cases) {
    Scope scope = validScope();
    c.change(scope);
    EXPECT_EQ(verdictOf(scope), c.expected) << c.name;
  }
}

TEST(PurgeScope, EqualityIsMemberByMemberAndOrdered) {
  const Scope base = validScope();
  EXPECT_EQ(base, validScope());
  Scope reordered = base;
  std::swap(reordered.objects[0], reordered.objects[1]);
  EXPECT_NE(reordered, base) << "objects listed in another order";
  const std::vector<std::function<void(Scope&)>> changes = {
      [](Scope& s) { s.package[0] = 'b'; },        [](Scope& s) { s.sid += "1"; },
      [](Scope& s) { s.consent[2] = false; },      [](Scope& s) { s.objects[1].kind = 2; },
      [](Scope& s) { s.objects[1].present = false; }, [](Scope& s) { s.objects.pop_back(); },
      [](Scope& s) { s.services[1].present = true; }, [](Scope& s) { s.services[2].digest[63] = '0'; },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    Scope changed = base;
    changes[i](changed);
    EXPECT_NE(changed, base) << "change " << i;
  }
}

TEST(PurgeJournal, DefaultAndExactStepLookup) {
  QuenfoldFullPurge::Journal journal;
  EXPECT_EQ(journal.schema, 1u);
  EXPECT_EQ(journal.phase, 0u);
  EXPECT_EQ(journal.scope, Scope{});
  EXPECT_FALSE(journal.pendingReboot);
  journal.completed = {"quiesce", "service-QuenfoldBroker"};
  EXPECT_TRUE(journal.done("quiesce"));
  EXPECT_TRUE(journal.done("service-QuenfoldBroker"));
  EXPECT_FALSE(journal.done("Quiesce"));
  EXPECT_FALSE(journal.done("service-quenfoldbroker"));
  EXPECT_FALSE(journal.done("quiesce "));
  EXPECT_FALSE(journal.done(""));
}

TEST(PurgeFailure, CarriesItsCheckNameOnly) {
  const QuenfoldFullPurge::Failure failure("journal-phase");
  EXPECT_STREQ(failure.what(), "journal-phase");
  const QuenfoldFullPurge::Failure copy = failure;
  EXPECT_STREQ(copy.what(), "journal-phase");
}
}  // namespace
