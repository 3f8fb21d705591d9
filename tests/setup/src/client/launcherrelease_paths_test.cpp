/*
 * Checks which relative paths validateReleasePath accepts and where in the source it refuses the
 * others. A table pairs paths with a rule label, or with null when the path must pass. The first
 * test runs the whole table, and the second uses paths that break two rules to fix which one is
 * reported. In both, releaseFailureSite turns a refusal into a site, RuleSites records it under
 * the label, and expectDistinct runs last, once all sites are in.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/client/launcherrelease.h"
#include "support/release_sites.h"

namespace {
using quenfold::testing::releaseFailureSite;
using quenfold::testing::RuleSites;

struct PathCase {
  std::string path;
  // A label that groups refusals by site; it is not compared with any error text.
  const char* rule;  // null: the path passes
};

// 240 bytes of valid components: "aaaa.../" repeated, ending without a slash.
std::string pathOfLength(std::size_t length) {
  // Needs a length of at least 1, because back() is called on the result. Index 9, 19, 29 and so
  // on get a slash, which gives components of nine letters.
  std::string path;
  while (path.size() < length) path += (path.size() % 10 == 9) ? '/' : 'a';
  // For 240 the last index is 239, which would be a slash and break the form rule, so it becomes
  // 'b'. For 241 the path already ends in "/a". Both are otherwise valid, so length alone
  // separates them.
  if (path.back() == '/') path.back() = 'b';
  return path;
}

// Passing rows sit just outside a rule to mark its edge. Device names match up to the first dot,
// so "Con.tar.gz" is refused while "console" passes, and numbered ones take exactly one digit, so
// "com0" is refused and "com10" passes. "user" must be the entire first component, so "user.txt"
// and "a/user/x" pass.
std::vector<PathCase> pathCases() {
  return {
      // Length and anchor.
      {"", "length"},
      {pathOfLength(241), "length"},
      {pathOfLength(240), nullptr},
      {"/a", "length"},
      {"/", "length"},
      // Characters, anywhere in the path.
      {"a\tb", "characters"},
      {"a/b\x7f", "characters"},
      {"caf\xc3\xa9", "characters"},
      {"a\\b", "characters"},
      {"c:/x", "characters"},
      {"a*", "characters"},
      {"a?", "characters"},
      {"\"a\"", "characters"},
      {"a<b", "characters"},
      {"a>b", "characters"},
      {"a|b", "characters"},
      {"a\nb", "characters"},
      // Form of each component.
      {"a/", "form"},
      {"a//b", "form"},
      {".", "form"},
      {"..", "form"},
      {"a/./b", "form"},
      {"a/../b", "form"},
      {"...", "form"},
      {"a/b.", "form"},
      {"a/b ", "form"},
      {" a/b", "form"},
      {"a/ b", "form"},
      {".config", nullptr},
      {"a..b", nullptr},
      {"a b/c d.txt", nullptr},
      // Reserved device names, as any component and in any letter case.
      {"CON", "reserved"},
      {"a/con.txt", "reserved"},
      {"Con.tar.gz/x", "reserved"},
      {"AUX", "reserved"},
      {"x/prn", "reserved"},
      {"nul.dat", "reserved"},
      {"x/conin$", "reserved"},
      {"CONOUT$.log", "reserved"},
      {"console", nullptr},
      {"cons.txt", nullptr},
      {"nul1", nullptr},
      {"x/connect.exe", nullptr},
      // Numbered device names.
      {"COM1", "numbered"},
      {"a/lpt9.dat", "numbered"},
      {"com0", "numbered"},
      {"Lpt0.x/y", "numbered"},
      {"com10", nullptr},
      {"com", nullptr},
      {"lptx", nullptr},
      {"coma", nullptr},
      // The reserved first folder.
      {"user/x", "user"},
      {"USER/x", "user"},
      {"User", "user"},
      {"users/x", nullptr},
      {"user.txt", nullptr},
      {"a/user/x", nullptr},
      {"user1/x", nullptr},
      // Ordinary release paths.
      {"Quenfold.Launcher.exe", nullptr},
      {"runtimes/win-x64/native/e_sqlite3.dll", nullptr},
      {"a-b_c~d!e#f$g%h&i'j(k)l+m,n;o=p@q[r]s^t`u{v}w", nullptr},
  };
}

TEST(ValidateReleasePath, EachRuleRefusesAtItsOwnSiteAndValidPathsPass) {
  RuleSites sites;
  for (const auto& c : pathCases()) {
    const auto site = releaseFailureSite([&] { QuenfoldLauncher::validateReleasePath(c.path); });
    if (c.rule == nullptr) {
      EXPECT_FALSE(site.has_value()) << "refused: \"" << c.path << "\"";
      continue;
    }
    // Stops the test on a wrongly accepted path, since the site is dereferenced next.
    ASSERT_TRUE(site.has_value()) << "accepted: \"" << c.path << "\"";
    EXPECT_EQ(site->file, "launcherrelease.cpp");
    sites.record(c.rule, *site, c.path);
  }
  sites.expectDistinct();
}

TEST(ValidateReleasePath, FirstBrokenRuleDecides) {
  // Whole-path rules come before component rules, and components are checked one after
  // the other, each against every component rule.
  RuleSites sites;
  // Breaks one rule only, giving a reference site for the "con/a:b" case below.
  sites.record("characters", *releaseFailureSite([] { QuenfoldLauncher::validateReleasePath("a*"); }), "a*");
  // "con" comes first in the path, yet the colon decides, because characters are checked over the
  // whole path before any component.
  sites.record("characters", *releaseFailureSite([] { QuenfoldLauncher::validateReleasePath("con/a:b"); }), "con/a:b");
  sites.record("form", *releaseFailureSite([] { QuenfoldLauncher::validateReleasePath("a."); }), "a.");
  // The empty second component is reached before the reserved third one.
  sites.record("form", *releaseFailureSite([] { QuenfoldLauncher::validateReleasePath("x//con"); }), "x//con");
  sites.record("reserved", *releaseFailureSite([] { QuenfoldLauncher::validateReleasePath("con"); }), "con");
  // With "aux/user" below, this shows that position decides: the first component fails before the
  // second is looked at.
  sites.record("user", *releaseFailureSite([] { QuenfoldLauncher::validateReleasePath("user/aux"); }), "user/aux");
  sites.record("reserved", *releaseFailureSite([] { QuenfoldLauncher::validateReleasePath("aux/user"); }), "aux/user");
  sites.expectDistinct();
}

}  // namespace
