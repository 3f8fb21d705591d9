// The release policies built into the program. Their keys are the product's release signing
// public keys, DER SubjectPublicKeyInfo of P-256 keys, supplied by the build.
#include "src/client/launcherrelease.h"

#include <iterator>

#if __has_include("quenfold/releasekeys.h")
#include "quenfold/releasekeys.h"
#elif defined(QUENFOLD_RELEASE_KEYS_GENERATED)
#error "The release key header of the build tree is missing"
#else
// A syntax-only build without the build tree: no key, so every signature is refused.
namespace QuenfoldReleaseKeys {
inline constexpr unsigned char pilot_1[] = {0};
inline constexpr unsigned char pilot_2[] = {0};
}  // namespace QuenfoldReleaseKeys
#endif

namespace {

template <std::size_t N>
QuenfoldLauncher::ReleaseKey releaseKey(const unsigned char (&bytes)[N]) {
  QuenfoldLauncher::ReleaseKey key;
  key.publicKey.assign(std::begin(bytes), std::end(bytes));
  return key;
}

QuenfoldLauncher::ReleasePolicy pilotPolicy(const char* channel, std::array<std::int32_t, 3> launcherVersion,
                                            std::int64_t minimumSequence) {
  QuenfoldLauncher::ReleasePolicy policy;
  policy.channel = channel;
  policy.launcherVersion = launcherVersion;
  policy.minimumSequence = minimumSequence;
  policy.keys.emplace("pilot-1", releaseKey(QuenfoldReleaseKeys::pilot_1));
  policy.keys.emplace("pilot-2", releaseKey(QuenfoldReleaseKeys::pilot_2));
  return policy;
}

}  // namespace

QuenfoldLauncher::ReleasePolicy launcherReleasePolicy() { return pilotPolicy("launcher-closed-pilot", {1, 0, 12}, 12); }

QuenfoldLauncher::ReleasePolicy setupReleasePolicy() { return pilotPolicy("closed-pilot", {1, 1, 0}, 1); }
