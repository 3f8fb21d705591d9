// The signed-release rules shared by the host and the launcher: the one form of relative
// path a release, archive or inventory may hold, the readers that turn parsed JSON into
// checked values, and the verifier of a signed release manifest against a release policy.
// Every refusal is a ReleasePredicateFailure whose site names the rule that refused; the
// JSON library's own parse and type errors pass through unchanged. All functions here are
// pure and may run on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/client/launcherfailure.h"

namespace QuenfoldLauncher {

// Returns when the path is a valid release path; raises otherwise. Never normalises.
void validateReleasePath(const std::string& path);

// Requires an object holding exactly the named members (distinct names, any order).
void releaseFields(const nlohmann::json& value, std::initializer_list<const char*> names);
// An exact integer that fits a signed 64-bit value; callers state their own range.
std::int64_t releaseInteger(const nlohmann::json& value);
// "major.minor.patch", decimal components that fit a signed 32-bit integer.
std::array<std::int32_t, 3> releaseVersion(const std::string& text);
// An RFC 3339 instant strictly after 0001-01-01T00:00:00Z and before year 10000.
void validateReleaseTimestamp(const std::string& text);

struct ReleaseKey {
  std::vector<std::uint8_t> publicKey;  // DER SubjectPublicKeyInfo of a P-256 key
  bool revoked = false;
};

// What a release must satisfy. A value: copies carry the whole key map, and a move leaves
// the source empty.
struct ReleasePolicy {
  std::string channel;
  std::array<std::int32_t, 3> launcherVersion{};
  std::int64_t minimumSequence = 0;
  std::map<std::string, ReleaseKey> keys;

  ReleasePolicy() = default;
  ReleasePolicy(const ReleasePolicy&) = default;
  ReleasePolicy& operator=(const ReleasePolicy&) = default;
  ReleasePolicy(ReleasePolicy&& other) noexcept;
  ReleasePolicy& operator=(ReleasePolicy&& other) noexcept;
  ~ReleasePolicy() = default;
};

struct ReleaseFile {
  std::string path;  // as written in the manifest
  std::int64_t size = 0;
  std::string sha256;  // 64 lower-case hexadecimal digits
  bool critical = false;
};

struct VerifiedRelease {
  std::string entrypoint;
  std::string buildId;
  std::int64_t releaseSequence = 0;
  std::vector<ReleaseFile> files;  // in manifest order
};

using ReleaseBytes = std::span<const std::uint8_t>;

inline constexpr std::size_t kReleaseManifestMaxBytes = 16777216;
inline constexpr std::size_t kReleaseSignatureBytes = 64;

// Parses a manifest strictly (one value, no comments) with its nesting depth bounded and no
// repeated key in any object; a bound or key refusal is a release predicate failure, a
// malformed document raises the JSON library's parse error. Checks nothing else.
nlohmann::json parseReleaseManifest(ReleaseBytes manifest);
// Verifies release-manifest.json against release-manifest.sig (raw r||s of ECDSA P-256 over
// SHA-256) and the policy, then every rule of the manifest; never touches the disk.
VerifiedRelease verifyRelease(ReleaseBytes manifest, ReleaseBytes signature, const ReleasePolicy& policy);
// Raises unless the signature over the exact manifest bytes verifies with the key.
void verifyReleaseSignature(ReleaseBytes manifest, ReleaseBytes signature, const ReleaseKey& key);

}  // namespace QuenfoldLauncher

// The built-in policies: the launcher's releases, and the Setup's (the base of the
// component policies). Each call builds a fresh value.
QuenfoldLauncher::ReleasePolicy launcherReleasePolicy();
QuenfoldLauncher::ReleasePolicy setupReleasePolicy();
