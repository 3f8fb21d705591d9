/*
 * Runs tables of inputs through the small readers that the manifest verifier is built on: member
 * sets, integers, versions and timestamps. A row without a rule must be accepted. A row with a
 * rule must fail, and releaseFailureSite gives the place in the source where it did. RuleSites
 * collects these places under the rule names, and expectDistinct then requires different rules to
 * fail at different places, so a row refused for the wrong reason does not go unnoticed.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/client/launcherrelease.h"
#include "support/release_sites.h"

namespace {
using nlohmann::json;
using quenfold::testing::releaseFailureSite;
using quenfold::testing::RuleSites;

// "shape" covers values that are not objects and objects with the wrong number of members.
// "missing" can only be reached when the number is right, so its row swaps b for c and keeps two
// members.
TEST(ReleaseFields, RequiresExactlyTheNamedMembersInAnyOrder) {
  struct Case {
    const char* text;
    const char* rule;
  };
  const Case cases[] = {
      {R"({"a":1,"b":2})", nullptr},
      {R"({"b":2,"a":1})", nullptr},
      {R"([1,2])", "shape"},
      {R"("ab")", "shape"},
      {R"({"a":1,"b":2,"c":3})", "shape"},
      {R"({"a":1})", "shape"},
      {R"({"a":1,"c":2})", "missing"},  // count matches, another member in b's place
  };
  RuleSites sites;
  for (const auto& c : cases) {
    const auto value = json::parse(c.text);
    const auto site = releaseFailureSite([&] { QuenfoldLauncher::releaseFields(value, {"a", "b"}); });
    if (c.rule == nullptr) {
      EXPECT_FALSE(site) << c.text;
    } else {
      // Has to stop the test when there is no site, because the next line dereferences it.
      ASSERT_TRUE(site) << c.text;
      sites.record(c.rule, *site, c.text);
    }
  }
  sites.expectDistinct();
}

// The JSON library keeps 2^63 and 2^64-1 as unsigned numbers, so they are integers and fail on
// range. 2^64 no longer fits and becomes floating point, as 1.0 and 1e3 are from the start, so
// these fail on type even where the value is whole.
TEST(ReleaseInteger, ReadsExactSigned64BitIntegersOnly) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> value;
    const char* rule;
  };
  const Case cases[] = {
      {"1", 1, nullptr},
      {"0", 0, nullptr},
      {"-5", -5, nullptr},
      {"9223372036854775807", INT64_MAX, nullptr},
      {"-9223372036854775808", INT64_MIN, nullptr},
      {"9223372036854775808", std::nullopt, "range"},
      {"18446744073709551615", std::nullopt, "range"},
      {"18446744073709551616", std::nullopt, "type"},  // too large for 64 bits: a floating-point number
      {"1.0", std::nullopt, "type"},
      {"1e3", std::nullopt, "type"},
      {R"("1")", std::nullopt, "type"},
      {"true", std::nullopt, "type"},
      {"null", std::nullopt, "type"},
      {"[1]", std::nullopt, "type"},
      {R"({"a":1})", std::nullopt, "type"},
  };
  RuleSites sites;
  for (const auto& c : cases) {
    const auto value = json::parse(c.text);
    std::int64_t read = 0;
    const auto site = releaseFailureSite([&] { read = QuenfoldLauncher::releaseInteger(value); });
    if (c.rule == nullptr) {
      EXPECT_FALSE(site) << c.text;
      // The rows without a rule all carry a value, so this dereference holds. A new accepted row
      // needs one too.
      EXPECT_EQ(read, *c.value) << c.text;
    } else {
      ASSERT_TRUE(site) << c.text;
      sites.record(c.rule, *site, c.text);
    }
  }
  sites.expectDistinct();
}

// Components are read by value and not by length: leading zeros are accepted, even in a component
// with more digits than any 32-bit number. 2147483647 is the largest value that passes, and
// 2147483648 fails on range.
TEST(ReleaseVersion, ReadsThreeDecimalComponents) {
  using Version = std::array<std::int32_t, 3>;
  struct Case {
    const char* text;
    std::optional<Version> value;
    const char* rule;
  };
  // Signs and spaces count as wrong characters, so "1.2.+3" and "1.2.3 " fail on digits, although
  // common number parsers accept such text. "1..3" has its two dots and fails on the empty
  // component instead.
  const Case cases[] = {
      {"1.2.3", Version{1, 2, 3}, nullptr},
      {"01.002.0", Version{1, 2, 0}, nullptr},
      {"2147483647.0.0", Version{2147483647, 0, 0}, nullptr},
      {"0.0.2147483647", Version{0, 0, 2147483647}, nullptr},
      {"1.2.0000000000000000000000009", Version{1, 2, 9}, nullptr},
      {"1.2", std::nullopt, "dots"},
      {"1", std::nullopt, "dots"},
      {"", std::nullopt, "dots"},
      {"1.2.3.4", std::nullopt, "dots"},
      {"1..3", std::nullopt, "empty"},
      {"1.2.", std::nullopt, "empty"},
      {".1.2", std::nullopt, "empty"},
      {"1.-2.3", std::nullopt, "digits"},
      {"1.2.3a", std::nullopt, "digits"},
      {"1.2.+3", std::nullopt, "digits"},
      {" 1.2.3", std::nullopt, "digits"},
      {"1.2 .3", std::nullopt, "digits"},
      {"1.2.3 ", std::nullopt, "digits"},
      {"1.2.2147483648", std::nullopt, "range"},
      {"99999999999.0.0", std::nullopt, "range"},
  };
  RuleSites sites;
  for (const auto& c : cases) {
    Version read{};
    const auto site = releaseFailureSite([&] { read = QuenfoldLauncher::releaseVersion(c.text); });
    if (c.rule == nullptr) {
      EXPECT_FALSE(site) << c.text;
      EXPECT_EQ(read, *c.value) << c.text;
    } else {
      ASSERT_TRUE(site) << '"' << c.text << '"';
      sites.record(c.rule, *site, c.text);
    }
  }
  sites.expectDistinct();
}

// A timestamp can have the right form and still fail later: on a day that does not exist, on an
// offset beyond 14 hours, or on the UTC instant that the offset leads to.
TEST(ValidateReleaseTimestamp, CalendarOffsetsBoundsAndFractions) {
  struct Case {
    const char* text;
    const char* rule;
  };
  // Bounds apply after the offset is taken off: 0001-01-01T00:30+01:00 is 23:30 on the day before
  // year 1, and 9999-12-31T23:30-01:00 is 00:30 in year 10000. 01:00+01:00 on the first day is
  // exactly the first instant, which has its own refusal, while one ten-millionth of a second
  // later passes. The Arabic-Indic literal is split because the hex escape would otherwise take in
  // the digits after it.
  const Case cases[] = {
      // Form.
      {"2024-02-29T12:00:00Z", nullptr},
      {"2024-05-06T07:08:09.1234567+02:30", nullptr},
      {"2024-05-06t07:08:09Z", "pattern"},
      {"2024-05-06T07:08:09z", "pattern"},
      {"2024-05-06 07:08:09Z", "pattern"},
      {"2024-05-06T07:08Z", "pattern"},
      {"2024-05-06T07:08:09.12345678Z", "pattern"},
      {"2024-05-06T07:08:09.Z", "pattern"},
      {"2024-05-06T07:08:09+0200", "pattern"},
      {"2024-05-06T07:08:09", "pattern"},
      {"24-05-06T07:08:09Z", "pattern"},
      {"2024-05-06T07:08:09Z ", "pattern"},
      {"\xd9\xa2" "024-05-06T07:08:09Z", "pattern"},  // an Arabic-Indic digit is no \d
      // Calendar.
      {"2000-02-29T00:00:00+14:00", nullptr},
      {"2023-02-29T00:00:00Z", "calendar"},
      {"1900-02-29T00:00:00Z", "calendar"},
      {"2024-04-31T00:00:00Z", "calendar"},
      {"2024-13-01T00:00:00Z", "calendar"},
      {"2024-00-01T00:00:00Z", "calendar"},
      {"2024-01-00T00:00:00Z", "calendar"},
      {"2024-01-01T24:00:00Z", "calendar"},
      {"2024-01-01T23:60:00Z", "calendar"},
      {"2024-01-01T23:59:60Z", "calendar"},
      {"0000-06-01T00:00:00Z", "calendar"},
      // Offsets.
      {"2024-01-01T00:00:00+14:00", nullptr},
      {"2024-01-01T00:00:00-14:00", nullptr},
      {"2024-01-01T00:00:00-00:00", nullptr},
      {"2024-01-01T00:00:00+13:59", nullptr},
      {"2024-01-01T00:00:00+14:01", "offset"},
      {"2024-01-01T00:00:00+15:00", "offset"},
      {"2024-01-01T00:00:00+05:60", "offset"},
      // Bounds of the instant.
      {"0001-01-01T00:30:00+01:00", "bounds"},
      {"0001-01-01T00:59:59+01:00", "bounds"},
      {"9999-12-31T23:30:00-01:00", "bounds"},
      {"9999-12-31T23:59:59.9999999Z", nullptr},
      {"9999-12-31T23:59:59+00:00", nullptr},
      {"0001-01-01T01:00:00+01:00", "first-instant"},
      {"0001-01-01T00:00:00Z", "first-instant"},
      {"0001-01-01T00:00:00.000Z", "first-instant"},
      {"0001-01-01T00:00:00.0000001Z", nullptr},
      {"0001-01-01T00:00:00.5-00:00", nullptr},
      {"0001-01-01T00:00:01Z", nullptr},
  };
  RuleSites sites;
  for (const auto& c : cases) {
    const auto site = releaseFailureSite([&] { QuenfoldLauncher::validateReleaseTimestamp(c.text); });
    if (c.rule == nullptr) {
      EXPECT_FALSE(site) << c.text;
    } else {
      ASSERT_TRUE(site) << c.text;
      sites.record(c.rule, *site, c.text);
    }
  }
  sites.expectDistinct();
}

}  // namespace
