/*
 * Tests the two built-in release policies, for the launcher and for Setup, and the command-line
 * tool that signs manifests for them. The policies are compared with a table of expected values,
 * then used to verify freshly signed manifests, each of which must pass under its own policy and
 * fail under the other. Further tests cover copying and moving a policy, and a full run of the
 * signer whose output files are read back and verified.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <array>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "src/client/launcherrelease.h"
#include "support/release_manifest.h"
#include "support/release_sites.h"

namespace {
using QuenfoldLauncher::ReleasePolicy;
using quenfold::testing::launcherManifest;
using quenfold::testing::setupManifest;
using quenfold::testing::signManifest;
using quenfold::testing::SigningKey;

// Holds the builder as a function pointer so that one loop can check both policies; the builder's
// name serves as the trace label.
struct PolicyCase {
  const char* builder;
  ReleasePolicy (*build)();
  const char* channel;
  std::array<std::int32_t, 3> launcherVersion;
  std::int64_t minimumSequence;
};

const PolicyCase kPolicies[] = {
    {"launcherReleasePolicy", launcherReleasePolicy, "launcher-closed-pilot", {1, 0, 12}, 12},
    {"setupReleasePolicy", setupReleasePolicy, "closed-pilot", {1, 1, 0}, 1},
};

// The group name and point form of a DER public key.
std::pair<std::string, std::size_t> describeKey(const std::vector<std::uint8_t>& der) {
  // d2i_PUBKEY advances the pointer it is given, so it gets a separate cursor.
  const unsigned char* cursor = der.data();
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &cursor, static_cast<long>(der.size()));
  // Bytes that do not parse give an empty name and size 0, which fails the caller's comparison
  // instead of crashing.
  if (key == nullptr) return {"", 0};
  char group[80] = {};
  std::size_t length = 0;
  EVP_PKEY_get_group_name(key, group, sizeof(group), &length);
  unsigned char point[200];
  std::size_t pointLength = 0;
  EVP_PKEY_get_octet_string_param(key, "encoded-pub-key", point, sizeof(point), &pointLength);
  EVP_PKEY_free(key);
  // The string copies the name out of the local buffer, and the key has already been freed.
  return {std::string(group, length), pointLength};
}

TEST(ReleasePolicies, BuiltInValuesAndTwoUnrevokedP256Keys) {
  for (const auto& c : kPolicies) {
    SCOPED_TRACE(c.builder);
    const auto policy = c.build();
    EXPECT_EQ(policy.channel, c.channel);
    EXPECT_EQ(policy.launcherVersion, c.launcherVersion);
    EXPECT_EQ(policy.minimumSequence, c.minimumSequence);
    // An exact size together with the two ids below rules out any additional key. It is an ASSERT
    // so that a wrong policy ends the test before the lookups.
    ASSERT_EQ(policy.keys.size(), 2u);
    for (const char* id : {"pilot-1", "pilot-2"}) {
      ASSERT_TRUE(policy.keys.contains(id)) << id;
      const auto& key = policy.keys.at(id);
      EXPECT_FALSE(key.revoked);
      // A P-256 public key in this DER form has 26 bytes of header and a 65-byte point, 91 in all.
      // The point is one format byte plus two 32-byte coordinates.
      EXPECT_EQ(key.publicKey.size(), 91u);
      EXPECT_EQ(describeKey(key.publicKey), std::make_pair(std::string("prime256v1"), std::size_t{65}))
          << "a P-256 key with an uncompressed point";
    }
    // Guards against the same key being listed under both ids.
    EXPECT_NE(policy.keys.at("pilot-1").publicKey, policy.keys.at("pilot-2").publicKey);
  }
  // Both policies share this key, so a valid pilot-1 signature alone cannot tell a Setup release
  // from a launcher release.
  EXPECT_EQ(launcherReleasePolicy().keys.at("pilot-1").publicKey, setupReleasePolicy().keys.at("pilot-1").publicKey);
}

TEST(ReleasePolicies, BuildTreeKeysSignWhatThePoliciesAccept) {
  for (const char* id : {"pilot-1", "pilot-2"}) {
    SCOPED_TRACE(id);
    auto setup = setupManifest();
    // Set before signing, so that the signed text names the key the policy has to look up.
    setup["keyId"] = id;
    const auto signedSetup = signManifest(setup);
    EXPECT_NO_THROW(QuenfoldLauncher::verifyRelease(signedSetup.manifest(), signedSetup.signature, setupReleasePolicy()));
    auto launcher = launcherManifest();
    launcher["keyId"] = id;
    const auto signedLauncher = signManifest(launcher);
    EXPECT_NO_THROW(
        QuenfoldLauncher::verifyRelease(signedLauncher.manifest(), signedLauncher.signature, launcherReleasePolicy()));
    // A Setup release is not a launcher release, nor the reverse.
    EXPECT_TRUE(quenfold::testing::releaseFailureSite([&] {
      // A returned site means refusal. Which check refused is not examined here.
      QuenfoldLauncher::verifyRelease(signedSetup.manifest(), signedSetup.signature, launcherReleasePolicy());
    }));
    EXPECT_TRUE(quenfold::testing::releaseFailureSite([&] {
      QuenfoldLauncher::verifyRelease(signedLauncher.manifest(), signedLauncher.signature, setupReleasePolicy());
    }));
  }
}

TEST(ReleasePolicies, AreValuesFreshPerCallCopiedWhollyAndEmptiedByMove) {
  auto first = setupReleasePolicy();
  // Changes a local policy in two places; the next two calls would show the changes if the
  // builders handed out shared state.
  first.keys.at("pilot-1").revoked = true;
  first.channel = "changed";
  EXPECT_FALSE(setupReleasePolicy().keys.at("pilot-1").revoked) << "each call builds a fresh policy";
  EXPECT_EQ(setupReleasePolicy().channel, "closed-pilot");

  // Taken after pilot-1 was revoked and before pilot-2 is, so the copy must show the first change
  // and not the second.
  const auto copy = first;
  first.keys.at("pilot-2").revoked = true;
  EXPECT_EQ(copy.keys.size(), 2u);
  EXPECT_TRUE(copy.keys.at("pilot-1").revoked);
  EXPECT_FALSE(copy.keys.at("pilot-2").revoked) << "the copy owns its keys";

  auto moved = std::move(first);
  EXPECT_EQ(moved.channel, "changed");
  EXPECT_EQ(moved.keys.size(), 2u);
  EXPECT_TRUE(first.keys.empty());  // NOLINT(bugprone-use-after-move): the moved-from state is defined
  EXPECT_TRUE(first.channel.empty());
  // Setup's minimum is 1, and a plain member-wise move would leave that number behind. Reading 0
  // here requires the move to reset the source explicitly.
  EXPECT_EQ(first.minimumSequence, 0);

  // Move assignment is a separate operation from the move construction above, so it is checked on
  // its own.
  ReleasePolicy assigned;
  assigned = std::move(moved);
  EXPECT_EQ(assigned.keys.size(), 2u);
  EXPECT_TRUE(moved.keys.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(moved.channel.empty());
}

TEST(ReleaseManifestSigner, WritesTheExactTextAndASignatureThePolicyAccepts) {
  std::string pattern = (std::filesystem::temp_directory_path() / "release-signer-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so it needs a writable buffer, and the folder path
  // may be taken from it only afterwards.
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path folder = pattern;
  // Member order and white space of the input are kept byte for byte.
  const std::string text = setupManifest().dump(2) + "\n";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the signer starts.
  std::ofstream(folder / "input.json", std::ios::binary) << text;
  // Arguments are the key file, the input manifest and the output folder, which the test does not
  // create itself.
  const std::string command = quenfold::testing::releaseSigner().string() + " " +
                              quenfold::testing::releaseKeyFile("pilot-1").string() + " " +
                              (folder / "input.json").string() + " " + (folder / "out").string();
  ASSERT_EQ(std::system(command.c_str()), 0);

  // A file that cannot be opened reads as an empty string, so missing output fails the comparisons
  // below.
  auto read = [](const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  const auto manifest = read(folder / "out" / "release-manifest.json");
  const auto signature = read(folder / "out" / "release-manifest.sig");
  EXPECT_EQ(manifest, text);
  // Two 32-byte numbers at fixed width; a DER-encoded signature would vary in length.
  ASSERT_EQ(signature.size(), 64u);
  // The spans only view the strings, which must stay alive and unchanged until verification is
  // done.
  const std::span<const std::uint8_t> manifestBytes(reinterpret_cast<const std::uint8_t*>(manifest.data()),
                                                    manifest.size());
  const std::span<const std::uint8_t> signatureBytes(reinterpret_cast<const std::uint8_t*>(signature.data()),
                                                     signature.size());
  const auto release = QuenfoldLauncher::verifyRelease(manifestBytes, signatureBytes, setupReleasePolicy());
  EXPECT_EQ(release.entrypoint, "Quenfold.Setup.exe");

  // A key on another curve is refused by the signer rather than producing an odd signature.
  const auto p384 = folder / "p384.pem";
  // Must succeed, since a missing key file would also make the signer fail and the next check
  // would then pass for the wrong reason.
  ASSERT_EQ(std::system(("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out " + p384.string() +
                         " 2>/dev/null")
                            .c_str()),
            0);
  EXPECT_NE(std::system((quenfold::testing::releaseSigner().string() + " " + p384.string() + " " +
                         (folder / "input.json").string() + " " + (folder / "out2").string() + " 2>/dev/null")
                            .c_str()),
            0);
  // Reached only when no ASSERT above has failed; otherwise the folder stays on disk.
  std::filesystem::remove_all(folder);
}

}  // namespace
