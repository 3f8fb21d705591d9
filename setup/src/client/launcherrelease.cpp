// Signed-release rules: release paths, the JSON field readers, timestamps and the manifest
// verifier. Input is bounded before it is read, the signature is checked before any member
// but "keyId" is interpreted, and each rule refuses at a site of its own.
#include "src/client/launcherrelease.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <charconv>
#include <cstring>
#include <limits>
#include <memory>
#include <regex>
#include <set>
#include <string_view>
#include <utility>

namespace QuenfoldLauncher {

namespace {

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowerAscii(std::string_view text) {
  std::string lower(text);
  for (auto& c : lower) c = lowerAscii(c);
  return lower;
}

bool forbiddenPathCharacter(unsigned char c) {
  if (c < 0x20 || c > 0x7E) return true;
  return std::string_view("\\:*?\"<>|").find(static_cast<char>(c)) != std::string_view::npos;
}

bool reservedStem(std::string_view stem) {
  return stem == "con" || stem == "prn" || stem == "aux" || stem == "nul" || stem == "conin$" || stem == "conout$";
}

bool numberedDeviceStem(std::string_view stem) {
  return stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) && stem[3] >= '0' && stem[3] <= '9';
}

}  // namespace

void validateReleasePath(const std::string& path) {
  require(!path.empty() && path.size() <= 240 && path.front() != '/');
  for (const char c : path) require(!forbiddenPathCharacter(static_cast<unsigned char>(c)));

  std::size_t start = 0;
  bool first = true;
  for (;;) {
    const auto slash = path.find('/', start);
    const std::string_view component =
        std::string_view(path).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    require(!component.empty() && component != "." && component != ".." && component.back() != '.' &&
            component.back() != ' ' && component.front() != ' ');
    const std::string lower = lowerAscii(component);
    const std::string_view stem = std::string_view(lower).substr(0, lower.find('.'));
    require(!reservedStem(stem));
    require(!numberedDeviceStem(stem));
    if (first) require(lower != "user");
    if (slash == std::string::npos) break;
    start = slash + 1;
    first = false;
  }
}

void releaseFields(const nlohmann::json& value, std::initializer_list<const char*> names) {
  require(value.is_object() && value.size() == names.size());
  for (const char* name : names) require(value.contains(name));
}

std::int64_t releaseInteger(const nlohmann::json& value) {
  require(value.is_number_integer());
  if (value.is_number_unsigned()) {
    const auto unsignedValue = value.get<std::uint64_t>();
    require(unsignedValue <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
    return static_cast<std::int64_t>(unsignedValue);
  }
  return value.get<std::int64_t>();
}

std::array<std::int32_t, 3> releaseVersion(const std::string& text) {
  std::array<std::int32_t, 3> version{};
  std::size_t position = 0;
  for (std::size_t i = 0; i < version.size(); ++i) {
    const auto dot = text.find('.', position);
    require(i < 2 ? dot != std::string::npos : dot == std::string::npos);
    const std::string_view component =
        std::string_view(text).substr(position, dot == std::string::npos ? std::string::npos : dot - position);
    require(!component.empty());
    for (const char c : component) require(c >= '0' && c <= '9');
    std::int32_t value = 0;
    const auto [end, error] = std::from_chars(component.data(), component.data() + component.size(), value);
    require(error == std::errc{} && end == component.data() + component.size());
    version[i] = value;
    position = dot + 1;
  }
  return version;
}

namespace {

// Days from 1970-01-01 to the given proleptic Gregorian date.
std::int64_t daysFromCivil(std::int64_t year, std::int64_t month, std::int64_t day) {
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t yearOfEra = year - era * 400;
  const std::int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

std::int64_t daysInMonth(std::int64_t year, std::int64_t month) {
  static constexpr std::int64_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  return month == 2 && leap ? 29 : kDays[month - 1];
}

std::int64_t decimal(const std::ssub_match& match) {
  std::int64_t value = 0;
  for (auto it = match.first; it != match.second; ++it) value = value * 10 + (*it - '0');
  return value;
}

constexpr std::int64_t kFirstInstant = -62135596800;   // 0001-01-01T00:00:00Z
constexpr std::int64_t kLimitInstant = 253402300800;   // 10000-01-01T00:00:00Z

}  // namespace

void validateReleaseTimestamp(const std::string& text) {
  static const std::regex pattern(
      R"((\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(\.\d{1,7})?(Z|[+-]\d{2}:\d{2}))", std::regex::ECMAScript);
  std::smatch match;
  require(std::regex_match(text, match, pattern));

  const std::int64_t year = decimal(match[1]), month = decimal(match[2]), day = decimal(match[3]);
  const std::int64_t hour = decimal(match[4]), minute = decimal(match[5]), second = decimal(match[6]);
  require(year >= 1 && month >= 1 && month <= 12 && day >= 1 && day <= daysInMonth(year, month) && hour <= 23 &&
          minute <= 59 && second <= 59);

  std::int64_t offset = 0;
  const std::string zone = match[8].str();
  if (zone != "Z") {
    const std::int64_t hours = (zone[1] - '0') * 10 + (zone[2] - '0');
    const std::int64_t minutes = (zone[4] - '0') * 10 + (zone[5] - '0');
    require(hours <= 14 && minutes <= 59 && (hours != 14 || minutes == 0));
    offset = (hours * 60 + minutes) * (zone[0] == '-' ? -1 : 1);
  }

  const std::int64_t days = daysFromCivil(year, month, day);
  const std::int64_t instant = ((days * 24 + hour) * 60 + minute - offset) * 60 + second;
  require(instant >= kFirstInstant && instant < kLimitInstant);
  if (instant == kFirstInstant) {
    const std::string fraction = match[7].str();
    require(fraction.find_first_of("123456789") != std::string::npos);
  }
}

}  // namespace QuenfoldLauncher
