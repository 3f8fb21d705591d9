/*
 * Runs signed manifests through verifyRelease and checks each refusal by the place in the source
 * that raised it. A case holds functions that build the manifest and the policy, plus the expected
 * outcome; expectOutcome builds both, verifies, and compares. Most cases start from the valid
 * Setup manifest, change one thing and sign the result, so the signature holds and the changed
 * rule has to answer. recordReaderSites must run before the cases, so that a rule belonging to a
 * reader is tied to that reader's own place. The last tests check the data an accepted release
 * yields and the bare signature check.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/client/launcherrelease.h"
#include "support/release_manifest.h"
#include "support/release_sites.h"

namespace {
using nlohmann::ordered_json;
using QuenfoldLauncher::ReleasePolicy;
using QuenfoldLauncher::VerifiedRelease;
using quenfold::testing::launcherManifest;
using quenfold::testing::policyWithKey;
using quenfold::testing::releaseFailureSite;
using quenfold::testing::releaseFile;
using quenfold::testing::RuleSites;
using quenfold::testing::setupManifest;
using quenfold::testing::SignedManifest;
using quenfold::testing::signManifest;
using quenfold::testing::SigningKey;

// 16 * 1024^3 bytes, the largest size accepted for one file. Sixteen such files make 256 GiB, the
// largest accepted total.
constexpr std::int64_t k16GiB = 17179869184;

// Built on first use and then kept, so the many cases that sign with it share one key. It has to
// be the key that the Setup policy lists as pilot-1, or the valid cases would fail.
const SigningKey& pilot1() {
  static const SigningKey key = SigningKey::release("pilot-1");
  return key;
}
// The second key the Setup policy lists. It signs correctly for manifests that name pilot-2 and
// serves as the wrong signer for those that name pilot-1.
const SigningKey& pilot2() {
  static const SigningKey key = SigningKey::release("pilot-2");
  return key;
}

// Hands over the manifest as the bytes held in the SignedManifest and does not serialise it again,
// because white space and member order are part of what was signed.
VerifiedRelease verify(const SignedManifest& signed_, const ReleasePolicy& policy) {
  return QuenfoldLauncher::verifyRelease(signed_.manifest(), signed_.signature, policy);
}

// What a case expects: acceptance, a release predicate failure at the named rule's site, or
// one of the JSON library's own errors.
struct Outcome {
  // Pass is the default, so an empty Outcome means acceptance. expectOutcome reads rule for the
  // kind Rule alone, and message for TypeError alone.
  enum Kind { Pass, Rule, ParseError, TypeError } kind = Pass;
  std::string rule;
  std::string message;  // start of the library's message
};
Outcome pass() { return {}; }
// The name is a label of these tests and not text from the verifier. Cases that share a label are
// expected to fail at the same place.
Outcome rule(std::string name) { return {Outcome::Rule, std::move(name), {}}; }
Outcome parseError() { return {Outcome::ParseError, {}, {}}; }
Outcome typeError(std::string message) { return {Outcome::TypeError, {}, std::move(message)}; }

// Manifest and policy are functions, so they are built when the case runs. The list then does not
// hold the 16 MiB texts and the arrays of 100000 entries all at once.
struct ManifestCase {
  std::string name;
  std::function<SignedManifest()> manifest;
  Outcome outcome;
  std::function<ReleasePolicy()> policy = setupReleasePolicy;
};

// A case whose document is the Setup manifest with one edit, signed by the key of its keyId.
ManifestCase edited(std::string name, std::function<void(ordered_json&)> edit, Outcome outcome,
                    std::function<ReleasePolicy()> policy = setupReleasePolicy) {
  // Each run edits a new copy of the Setup manifest, so cases cannot affect one another.
  return {std::move(name),
          [edit] {
            auto document = setupManifest();
            edit(document);
            // Signed by the listed key it names, or by pilot-1 when it names none.
            const bool second = document["keyId"].is_string() && document["keyId"] == "pilot-2";
            return signManifest(document, second ? pilot2() : pilot1());
          },
          std::move(outcome), std::move(policy)};
}

// A case over exact text, signed with pilot-1.
ManifestCase text(std::string name, std::function<std::string()> make, Outcome outcome) {
  // Needed for what a JSON object cannot hold or dump cannot write: repeated members, comments,
  // trailing text and exact lengths. The signature covers this text as it stands.
  return {std::move(name), [make] { return signManifest(make(), pilot1()); }, std::move(outcome)};
}

// dump without an indent writes no white space between members. The search texts given to replaced
// depend on that, for example "schemaVersion":1, without a space.
std::string setupText() { return setupManifest().dump(); }

// Replaces the first occurrence of `from` in the Setup manifest's text.
std::function<std::string()> replaced(std::string from, std::string to) {
  return [from, to] {
    auto body = setupText();
    const auto at = body.find(from);
    // Without this stop, a change to the fixture would leave the text unedited and the case would
    // test a valid manifest. The exception leaves expectOutcome and fails the test.
    if (at == std::string::npos) throw std::logic_error("fixture text not found: " + from);
    return body.replace(at, from.size(), to);
  };
}

// The "delete" array (at depth 1) holding arrays nested `levels` deep around `inner`; the
// outermost of them starts at depth 2.
std::string nestedDelete(int levels, std::string inner) {
  // With 11 levels around 1, the arrays take depths 2 to 12 and the number lands at 13. With 12
  // levels around nothing, the innermost array itself is at 13. With 10 levels around an object,
  // the object is at 12 and its key at 13.
  for (int i = 0; i < levels; ++i) inner = "[" + inner + "]";
  return R"("delete":[)" + inner + "]";
}

// The first case leaves the manifest unchanged. It shows that the starting point passes, which is
// what lets the other cases blame their single edit.
std::vector<ManifestCase> manifestCases() {
  auto files = [](std::vector<ordered_json> entries) {
    return [entries](ordered_json& d) { d["files"] = ordered_json(entries); };
  };
  // Lists made with the helper above replace the whole "files" array, so they must bring the
  // entrypoint along; a manifest that does not list it is refused for that reason first.
  auto exe = releaseFile("Quenfold.Setup.exe", 10);
  return {
      // Passing manifests.
      edited("valid", [](ordered_json&) {}, pass()),
      edited("members in another order",
             [](ordered_json& d) {
               // Works because ordered_json keeps members in the order of insertion. A plain json
               // object would sort them and give the usual order back.
               ordered_json reordered;
               for (auto it = d.rbegin(); it != d.rend(); ++it) reordered[it.key()] = it.value();
               d = reordered;
             },
             pass()),
      edited("signed by the second key", [](ordered_json& d) { d["keyId"] = "pilot-2"; }, pass()),
      edited("empty delete", [](ordered_json& d) { d["delete"] = ordered_json::array(); }, pass()),
      edited("entrypoint in upper-case EXE",
             [](ordered_json& d) {
               // The entrypoint and the listed path change together, because they must match
               // letter for letter; only the .exe ending is compared without regard to case.
               d["entrypoint"] = "SETUP.EXE";
               d["files"] = {releaseFile("SETUP.EXE", 1)};
             },
             pass()),
      edited("buildId of 80", [](ordered_json& d) { d["buildId"] = "A" + std::string(79, '-'); }, pass()),
      edited("a sibling folder is deleted",
             [](ordered_json& d) {
               d["files"] = {releaseFile("Quenfold.Setup.exe", 1), releaseFile("a/b/c", 1)};
               // "a/bc" starts with the text of the folder "a/b" but is not inside it, so folders
               // must be compared up to a slash. "a/x" is a neighbour in the same folder, and "b"
               // is only the name of a lower one.
               d["delete"] = {"a/bc", "a/x", "b"};
             },
             pass()),
      edited("sixteen files of 16 GiB",
             [](ordered_json& d) {
               ordered_json list = ordered_json::array();
               // Sixteen files of 16 GiB add up to exactly 256 GiB, which still passes. The case
               // "one byte over 256 GiB" adds a file of one byte to the same list.
               list.push_back(releaseFile("Quenfold.Setup.exe", k16GiB));
               for (int i = 1; i < 16; ++i) list.push_back(releaseFile("f" + std::to_string(i), k16GiB));
               d["files"] = list;
             },
             pass()),
      // Bounds before parsing.
      {"empty manifest", [] { return SignedManifest{"", pilot1().sign("")}; }, rule("bounds")},
      {"manifest over 16 MiB",
       [] {
         auto body = setupText();
         // Pads to one byte more than 16 MiB. Trailing spaces are valid JSON and are signed too,
         // so nothing but the length is wrong.
         body.append(16777217 - body.size(), ' ');
         return signManifest(body, pilot1());
       },
       rule("bounds")},
      {"63-byte signature",
       [] {
         auto s = signManifest(setupManifest(), pilot1());
         s.signature.pop_back();
         return s;
       },
       rule("bounds")},
      {"65-byte signature",
       [] {
         auto s = signManifest(setupManifest(), pilot1());
         // The first 64 bytes are still a good signature. The refusal shows that a longer one is
         // not simply cut to size.
         s.signature.push_back(0);
         return s;
       },
       rule("bounds")},
      text("16 MiB exactly",
           [] {
             auto body = setupText();
             // The counterpart to the oversized manifest: 16777216 bytes is the last length that
             // passes, and white space after the document does no harm when it was signed.
             body.append(16777216 - body.size(), '\n');
             return body;
           },
           pass()),
      // Strict parsing.
      text("trailing text", [] { return setupText() + " x"; }, parseError()),
      text("comment", [] { return "/* c */" + setupText(); }, parseError()),
      text("two values", [] { return setupText() + setupText(); }, parseError()),
      text("duplicate member in the root", replaced(R"("schemaVersion":1,)", R"("schemaVersion":1,"schemaVersion":1,)"),
           rule("duplicate")),
      text("duplicate member in a file",
           replaced(R"("critical":true})", R"("critical":true,"critical":true})"), rule("duplicate")),
      text("value at depth 13", replaced(R"("delete":["old"])", nestedDelete(11, "1")), rule("depth")),
      text("empty array at depth 13", replaced(R"("delete":["old"])", nestedDelete(12, "")), rule("depth")),
      text("key at depth 13", replaced(R"("delete":["old"])", nestedDelete(10, R"({"a":1})")), rule("depth")),
      text("empty array at depth 12", replaced(R"("delete":["old"])", nestedDelete(11, "")),
           typeError("type must be string, but is array")),
      text("empty object at depth 12", replaced(R"("delete":["old"])", nestedDelete(10, "{}")),
           typeError("type must be string, but is array")),
      // Member sets.
      edited("twelfth member", [](ordered_json& d) { d["extra"] = 1; }, rule("members")),
      edited("member missing", [](ordered_json& d) { d.erase("createdAt"); }, rule("members")),
      edited("member renamed",
             [](ordered_json& d) {
               // Removing one member and adding another keeps the number of members, so the
               // manifest gets past the count and fails on the absent name.
               d["created"] = d["createdAt"];
               d.erase("createdAt");
             },
             rule("member-absent")),
      edited("file with an extra member", [](ordered_json& d) { d["files"][1]["mode"] = 1; }, rule("members")),
      edited("file lacking a member", [](ordered_json& d) { d["files"][1].erase("sha256"); }, rule("members")),
      edited("file that is a string", [](ordered_json& d) { d["files"][1] = "data/Setup.dll"; }, rule("members")),
      // Keys and signatures.
      edited("unknown key id", [](ordered_json& d) { d["keyId"] = "pilot-3"; }, rule("key-unknown")),
      {"unknown key id with a bad signature",
       [] {
         auto d = setupManifest();
         // Key ids are matched with regard to case. pilot-1 did sign these bytes, but "Pilot-1" is
         // not a listed name, so the verifier has no key to check them with.
         d["keyId"] = "Pilot-1";
         return signManifest(d, pilot1());
       },
       rule("key-unknown")},
      edited("key id not a string", [](ordered_json& d) { d["keyId"] = 1; }, typeError("type must be string, but is number")),
      {"signed by the other listed key",
       [] {
         auto d = setupManifest();
         // The signature is good under pilot-1, which the policy also lists. Only the key named by
         // keyId may be used; trying each listed key would accept this manifest.
         d["keyId"] = "pilot-2";
         return signManifest(d, pilot1());
       },
       rule("signature")},
      {"bad signature is refused before the schema is read",
       [] {
         auto d = setupManifest();
         // Has two faults: a schemaVersion that is not an integer, and a signature by a key other
         // than the one named. The expected rule fixes the order, so fields of an unauthenticated
         // manifest are not judged.
         d["schemaVersion"] = "one";
         return signManifest(d, pilot2());
       },
       rule("signature")},
      {"white space appended after signing",
       [] {
         auto s = signManifest(setupManifest(), pilot1());
         // The values read from the text stay the same and only the signed bytes differ. A
         // verifier that signed over a parsed and rewritten document would miss this.
         s.text += " ";
         return s;
       },
       rule("signature")},
      {"re-serialised after signing",
       [] {
         auto s = signManifest(setupManifest(), pilot1());
         // Indented output has the same members and values as the signed text but other bytes.
         s.text = setupManifest().dump(1);
         return s;
       },
       rule("signature")},
      {"signature bit flipped",
       [] {
         auto s = signManifest(setupManifest(), pilot1());
         // Byte 40 lies in the second half of the 64 bytes, so the signature keeps its length and
         // its first number and differs by a single bit.
         s.signature[40] ^= 1;
         return s;
       },
       rule("signature")},
      {"withdrawn key",
       [] { return signManifest(setupManifest(), pilot1()); }, rule("key-precondition"),
       [] { return policyWithKey(setupReleasePolicy(), "pilot-1", pilot1().releaseKey(true)); }},
      {"empty key bytes",
       [] { return signManifest(setupManifest(), pilot1()); }, rule("key-precondition"),
       [] { return policyWithKey(setupReleasePolicy(), "pilot-1", QuenfoldLauncher::ReleaseKey{}); }},
      {"key of 4097 bytes",
       [] { return signManifest(setupManifest(), pilot1()); }, rule("key-precondition"),
       [] {
         auto key = pilot1().releaseKey();
         // The real key stays in front and zeros fill the rest. The length is refused before
         // decoding, whereas the single surplus byte of the next case gets as far as the decoder.
         key.publicKey.resize(4097);
         return policyWithKey(setupReleasePolicy(), "pilot-1", key);
       }},
      {"trailing byte after the key",
       [] { return signManifest(setupManifest(), pilot1()); }, rule("key-decode"),
       [] {
         auto key = pilot1().releaseKey();
         // The key in front of the extra byte decodes well, so the decoder must also check that it
         // used up all the bytes.
         key.publicKey.push_back(0);
         return policyWithKey(setupReleasePolicy(), "pilot-1", key);
       }},
      {"P-384 key",
       [] { return signManifest(setupManifest(), pilot1()); }, rule("key-decode"),
       [] { return policyWithKey(setupReleasePolicy(), "pilot-1", SigningKey::generate("P-384").releaseKey()); }},
      {"Ed25519 key",
       [] { return signManifest(setupManifest(), pilot1()); }, rule("key-decode"),
       [] {
         QuenfoldLauncher::ReleaseKey key;
         // SubjectPublicKeyInfo of an Ed25519 key.
         key.publicKey = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
         // Twelve header bytes and 32 key bytes make 44. The structure is well formed, so the
         // refusal must come from the kind of key and not from broken encoding.
         key.publicKey.resize(44, 0x11);
         return policyWithKey(setupReleasePolicy(), "pilot-1", key);
       }},
      {"key that is not DER",
       [] { return signManifest(setupManifest(), pilot1()); }, rule("key-decode"),
       [] {
         QuenfoldLauncher::ReleaseKey key;
         key.publicKey.assign(91, 0x30);
         return policyWithKey(setupReleasePolicy(), "pilot-1", key);
       }},
      // Schema, channel and sequence.
      edited("schema 2", [](ordered_json& d) { d["schemaVersion"] = 2; }, rule("policy")),
      edited("schema 1.0", [](ordered_json& d) { d["schemaVersion"] = 1.0; }, rule("integer-type")),
      edited("sequence 0", [](ordered_json& d) { d["releaseSequence"] = 0; }, rule("policy")),
      edited("sequence negative", [](ordered_json& d) { d["releaseSequence"] = -1; }, rule("policy")),
      edited("sequence too large", [](ordered_json& d) { d["releaseSequence"] = 9223372036854775808ULL; },
             rule("integer-range")),
      edited("channel in another case", [](ordered_json& d) { d["channel"] = "Closed-pilot"; }, rule("policy")),
      edited("channel of the launcher", [](ordered_json& d) { d["channel"] = "launcher-closed-pilot"; },
             rule("policy")),
      edited("channel not a string", [](ordered_json& d) { d["channel"] = 1; },
             typeError("type must be string, but is number")),
      {"launcher sequence below its minimum",
       [] {
         auto d = launcherManifest();
         // The launcher policy sets its own lowest sequence. Under the Setup policy 3 is accepted,
         // so the limit belongs to the policy and not to the format.
         d["releaseSequence"] = 11;
         return signManifest(d);
       },
       rule("policy"), launcherReleasePolicy},
      {"launcher manifest", [] { return signManifest(launcherManifest()); }, pass(), launcherReleasePolicy},
      // Versions and timestamp.
      edited("release version of two parts", [](ordered_json& d) { d["releaseVersion"] = "1.1"; },
             rule("version-dots")),
      edited("release version not a string", [](ordered_json& d) { d["releaseVersion"] = 1; },
             typeError("type must be string, but is number")),
      edited("setup launcher version 1.1.0", [](ordered_json& d) { d["minimumLauncherVersion"] = "1.1.0"; }, pass()),
      edited("setup launcher version 1.1.1", [](ordered_json& d) { d["minimumLauncherVersion"] = "1.1.1"; },
             rule("launcher-version")),
      edited("setup launcher version 2.0.0", [](ordered_json& d) { d["minimumLauncherVersion"] = "2.0.0"; },
             rule("launcher-version")),
      {"launcher version 1.0.13",
       [] {
         auto d = launcherManifest();
         // Compare with 0.9.99 two cases below, which passes: versions are ordered by major, then
         // minor, then patch, so a patch of 99 does not matter when the major number is lower.
         d["minimumLauncherVersion"] = "1.0.13";
         return signManifest(d);
       },
       rule("launcher-version"), launcherReleasePolicy},
      {"launcher version 1.1.0",
       [] {
         auto d = launcherManifest();
         // The same version is accepted under the Setup policy, so each policy brings its own
         // highest launcher version.
         d["minimumLauncherVersion"] = "1.1.0";
         return signManifest(d);
       },
       rule("launcher-version"), launcherReleasePolicy},
      {"launcher version 0.9.99",
       [] {
         auto d = launcherManifest();
         d["minimumLauncherVersion"] = "0.9.99";
         return signManifest(d);
       },
       pass(), launcherReleasePolicy},
      edited("timestamp without zone", [](ordered_json& d) { d["createdAt"] = "2024-05-06T07:08:09"; },
             rule("timestamp-pattern")),
      // Build id.
      edited("buildId of 81", [](ordered_json& d) { d["buildId"] = "A" + std::string(80, '-'); }, rule("build-id")),
      edited("buildId starting with a dot", [](ordered_json& d) { d["buildId"] = ".b"; }, rule("build-id")),
      edited("buildId starting with an underscore", [](ordered_json& d) { d["buildId"] = "_b"; }, rule("build-id")),
      edited("buildId starting with a dash", [](ordered_json& d) { d["buildId"] = "-b"; }, rule("build-id")),
      edited("buildId with a slash", [](ordered_json& d) { d["buildId"] = "a/b"; }, rule("build-id")),
      edited("buildId empty", [](ordered_json& d) { d["buildId"] = ""; }, rule("build-id")),
      // Entrypoint.
      edited("entrypoint not a release path",
             [](ordered_json& d) {
               // The file is listed under the same name so that the entrypoint rule has nothing to
               // object to. "con" stays reserved with an extension after it.
               d["entrypoint"] = "con.exe";
               d["files"] = {releaseFile("con.exe", 1)};
             },
             rule("path-reserved")),
      edited("entrypoint not critical", [](ordered_json& d) { d["files"][0]["critical"] = false; },
             rule("entrypoint")),
      edited("entrypoint not an exe",
             [](ordered_json& d) {
               // Changing the listed path as well leaves the ending as the only reason for the
               // refusal.
               d["entrypoint"] = "setup.com";
               d["files"][0]["path"] = "setup.com";
             },
             rule("entrypoint")),
      edited("entrypoint in another case", [](ordered_json& d) { d["entrypoint"] = "quenfold.setup.exe"; },
             rule("entrypoint")),
      edited("entrypoint not listed", [](ordered_json& d) { d["entrypoint"] = "Other.exe"; }, rule("entrypoint")),
      // Arrays.
      edited("no files", [](ordered_json& d) { d["files"] = ordered_json::array(); }, rule("arrays")),
      edited("files an object", [](ordered_json& d) { d["files"] = ordered_json::object(); }, rule("arrays")),
      edited("delete a string", [](ordered_json& d) { d["delete"] = "old"; }, rule("arrays")),
      edited("100001 files",
             [](ordered_json& d) {
               // These come on top of the files the Setup manifest already lists, which takes the
               // array past 100000 entries.
               for (int i = 0; i < 100000; ++i) d["files"].push_back(releaseFile("f" + std::to_string(i), 1));
             },
             rule("arrays")),
      edited("100001 deletes",
             [](ordered_json& d) {
               // Together with the "old" entry already in the manifest this makes 100001.
               for (int i = 0; i < 100000; ++i) d["delete"].push_back("d" + std::to_string(i));
             },
             rule("arrays")),
      // Files.
      edited("file path invalid", [](ordered_json& d) { d["files"][1]["path"] = "data\\Setup.dll"; },
             rule("path-characters")),
      edited("file path not a string", [](ordered_json& d) { d["files"][1]["path"] = 1; },
             typeError("type must be string, but is number")),
      edited("critical not a boolean", [](ordered_json& d) { d["files"][1]["critical"] = "true"; },
             typeError("type must be boolean, but is string")),
      edited("size a string", [](ordered_json& d) { d["files"][1]["size"] = "1"; }, rule("integer-type")),
      edited("size -1", [](ordered_json& d) { d["files"][1]["size"] = -1; }, rule("file")),
      edited("size 16 GiB + 1", [](ordered_json& d) { d["files"][1]["size"] = k16GiB + 1; }, rule("file")),
      edited("upper-case hex", [](ordered_json& d) { d["files"][1]["sha256"] = std::string(63, 'a') + "A"; },
             rule("file")),
      edited("63 hex digits", [](ordered_json& d) { d["files"][1]["sha256"] = std::string(63, 'a'); }, rule("file")),
      edited("same path in another case",
             files({exe, releaseFile("A/B", 1), releaseFile("a/b", 1)}), rule("file")),
      edited("file and folder of the same name", files({exe, releaseFile("a/b", 1), releaseFile("a/b/c", 1)}),
             rule("folder-is-file")),
      edited("file below a file in another case", files({exe, releaseFile("A/b/c/d", 1), releaseFile("a", 1)}),
             rule("folder-is-file")),
      edited("one byte over 256 GiB",
             [](ordered_json& d) {
               ordered_json list = ordered_json::array();
               list.push_back(releaseFile("Quenfold.Setup.exe", k16GiB));
               for (int i = 1; i < 16; ++i) list.push_back(releaseFile("f" + std::to_string(i), k16GiB));
               // Each file is within its own limit, so the sum alone is at fault: 16 * 16 GiB + 1
               // byte.
               list.push_back(releaseFile("one-more", 1));
               d["files"] = list;
             },
             rule("total")),
      // Deletes.
      edited("delete equal to a file in another case", [](ordered_json& d) { d["delete"] = {"DATA/setup.dll"}; },
             rule("delete-conflict")),
      edited("delete of a folder holding a file", [](ordered_json& d) { d["delete"] = {"Data"}; },
             rule("delete-conflict")),
      edited("delete below a file", [](ordered_json& d) { d["delete"] = {"quenfold.setup.exe/x"}; },
             rule("delete-conflict")),
      edited("delete twice in another case", [](ordered_json& d) { d["delete"] = {"old", "OLD"}; },
             rule("delete-unique")),
      edited("delete not a string", [](ordered_json& d) { d["delete"] = {1}; },
             typeError("type must be string, but is number")),
      edited("delete not a release path", [](ordered_json& d) { d["delete"] = {"a/../b"}; }, rule("path-form")),
  };
}

// The sites of the readers and path rules that the manifest verifier reaches, taken from
// the readers themselves.
void recordReaderSites(RuleSites& sites) {
  using quenfold::testing::releaseFailureSite;
  // Calling the reader directly fixes the place for the rule. A manifest case recorded under the
  // same name can then be held against it, which shows that the verifier uses this reader.
  sites.record("integer-type", *releaseFailureSite([] { QuenfoldLauncher::releaseInteger(nlohmann::json("1")); }), "");
  // The value is 2^63, one more than the largest signed 64-bit integer. It is still an integer to
  // the JSON library, so the range refuses it and not the type.
  sites.record("integer-range",
               *releaseFailureSite([] { QuenfoldLauncher::releaseInteger(nlohmann::json(9223372036854775808ULL)); }),
               "");
  sites.record("members", *releaseFailureSite([] { QuenfoldLauncher::releaseFields(nlohmann::json(1), {"a"}); }), "");
  // Has one member, as many as asked for, but under another name. That gets it past the check that
  // the line above fails.
  sites.record("member-absent",
               *releaseFailureSite([] { QuenfoldLauncher::releaseFields(nlohmann::json{{"b", 1}}, {"a"}); }), "");
  sites.record("version-dots", *releaseFailureSite([] { QuenfoldLauncher::releaseVersion("1"); }), "");
  sites.record("timestamp-pattern", *releaseFailureSite([] { QuenfoldLauncher::validateReleaseTimestamp("x"); }), "");
  sites.record("path-reserved", *releaseFailureSite([] { QuenfoldLauncher::validateReleasePath("con"); }), "");
  sites.record("path-characters", *releaseFailureSite([] { QuenfoldLauncher::validateReleasePath("a:b"); }), "");
  sites.record("path-form", *releaseFailureSite([] { QuenfoldLauncher::validateReleasePath("a//b"); }), "");
}

// Verifies the case's manifest and checks its outcome; a rule's site is recorded under its name.
void expectOutcome(const ManifestCase& c, RuleSites& sites) {
  SCOPED_TRACE(c.name);
  // Both are kept in locals so that the bytes and keys live until verification has finished.
  const auto signed_ = c.manifest();
  const auto policy = c.policy();
  switch (c.outcome.kind) {
    case Outcome::Pass:
      EXPECT_NO_THROW(verify(signed_, policy));
      break;
    case Outcome::Rule: {
      const auto site = releaseFailureSite([&] { verify(signed_, policy); });
      // Returns from this function only, so the caller's loop goes on with the remaining cases
      // after a failure.
      ASSERT_TRUE(site.has_value()) << "accepted";
      // Makes sure the failure was raised in the release code itself and not by some other source
      // file.
      EXPECT_EQ(site->file, "launcherrelease.cpp");
      sites.record(c.outcome.rule, *site, c.name);
      break;
    }
    case Outcome::ParseError:
      // Malformed text comes out as the JSON library's own exception; it is not turned into a
      // release predicate failure.
      EXPECT_THROW(verify(signed_, policy), nlohmann::json::parse_error);
      break;
    case Outcome::TypeError:
      // Written out because the exception itself has to be examined, which EXPECT_THROW does not
      // allow.
      try {
        verify(signed_, policy);
        ADD_FAILURE() << "accepted";
      } catch (const nlohmann::json::type_error& e) {
        // 302 is the library's id for reading a value as the wrong type. The text is searched and
        // not compared whole, because the library puts its own prefix in front.
        EXPECT_EQ(e.id, 302);
        EXPECT_NE(std::string(e.what()).find(c.outcome.message), std::string::npos) << e.what();
      }
      break;
  }
}

TEST(VerifyRelease, EachRefusalAtItsOwnSite) {
  RuleSites sites;
  // Comes first, so that the cases below meet the readers' places already on record.
  recordReaderSites(sites);
  for (const auto& c : manifestCases()) expectOutcome(c, sites);
  sites.expectDistinct();
}

// "files" of `count` entries: the entrypoint first, then files spread over 140 folders of two
// levels ("pack-7/dir-3/file-1234.dat").
ordered_json manyFiles(int count) {
  ordered_json list = ordered_json::array();
  list.push_back(releaseFile("Quenfold.Setup.exe", 10));
  // 20 and 7 have no common divisor, so the pairs run through all 140 folders. Entry 1234 becomes
  // pack-14/dir-2/file-1234.dat with size 1234, not critical, and a digest of 64 times "2". Entry
  // 107 puts a file in pack-7/dir-2, which a later case needs to exist as a folder. The varied
  // fields let a mix-up between entries show.
  for (int i = 1; i < count; ++i)
    list.push_back(releaseFile("pack-" + std::to_string(i % 20) + "/dir-" + std::to_string(i % 7) + "/file-" +
                                   std::to_string(i) + ".dat",
                               i, i % 3 == 0, std::string(64, "0123456789abcdef"[i % 16])));
  return list;
}

// The elements of "files" must read exactly as JSON objects do, whatever they hold, and the
// path rules must hold across releases of thousands of files, folders and deletes.
std::vector<ManifestCase> fileElementCases() {
  const auto exe = releaseFile("Quenfold.Setup.exe", 10);
  // Unlike the helper in manifestCases, this one replaces "delete" too, with nothing by default,
  // so the deletes of the Setup manifest cannot decide a case.
  const auto files = [](std::vector<ordered_json> entries, std::vector<std::string> deletes = {}) {
    return [entries, deletes](ordered_json& d) {
      d["files"] = ordered_json(entries);
      d["delete"] = deletes;
    };
  };
  const auto withFiles = [](int count, std::function<void(ordered_json&)> more = {}) {
    return [count, more](ordered_json& d) {
      d["files"] = manyFiles(count);
      d["delete"] = ordered_json::array();
      // Runs after both arrays have been replaced, so a case can append to the long list. An empty
      // function is skipped, because calling it would throw.
      if (more) more(d);
    };
  };
  // Depth counts from the root at 0: "files" is at 1, a file at 2 and its "mode" value at 3. Ten
  // nested arrays reach depth 12 and put the number at 13, which is refused. Nine put it at 12,
  // which the parser accepts, and the file then fails for having a member too many.
  return {
      // Members of a file under other names, repeated or nested.
      text("other member repeated in a file",
           replaced(R"("critical":true})", R"("critical":true,"mode":1,"mode":1})"), rule("duplicate")),
      text("key repeated inside a file member's value",
           replaced(R"("critical":true})", R"("critical":true,"mode":{"a":1,"a":1}})"), rule("duplicate")),
      text("path repeated after a value of another kind",
           replaced(R"("critical":true})", R"("critical":true,"path":[]})"), rule("duplicate")),
      text("value at depth 13 inside a file",
           replaced(R"("critical":true})", R"("critical":true,"mode":[[[[[[[[[[1]]]]]]]]]]})"), rule("depth")),
      text("value at depth 12 inside a file",
           replaced(R"("critical":true})", R"("critical":true,"mode":[[[[[[[[[1]]]]]]]]]})"), rule("members")),
      edited("member name in another case",
             [](ordered_json& d) {
               // Keeps the number of members, so the file fails on the absent "path": member names
               // are matched with regard to case, although the paths themselves are compared
               // without it.
               d["files"][1]["Path"] = d["files"][1]["path"];
               d["files"][1].erase("path");
             },
             rule("member-absent")),
      // Files that are not objects, or members of the wrong kind.
      edited("file that is an array", [](ordered_json& d) { d["files"][1] = {"data/Setup.dll", 1}; }, rule("members")),
      edited("file that is null", [](ordered_json& d) { d["files"][1] = nullptr; }, rule("members")),
      edited("file that is an empty object", [](ordered_json& d) { d["files"][1] = ordered_json::object(); },
             rule("members")),
      edited("path an array", [](ordered_json& d) { d["files"][1]["path"] = {"data/Setup.dll"}; },
             typeError("type must be string, but is array")),
      edited("digest an object", [](ordered_json& d) { d["files"][1]["sha256"] = {{"a", 1}}; },
             typeError("type must be string, but is object")),
      edited("digest a number", [](ordered_json& d) { d["files"][1]["sha256"] = 1; },
             typeError("type must be string, but is number")),
      edited("critical null", [](ordered_json& d) { d["files"][1]["critical"] = nullptr; },
             typeError("type must be boolean, but is null")),
      // Thousands of files.
      edited("3000 files and 500 deletes beside them",
             withFiles(3000,
                       [](ordered_json& d) {
                         // The deletes lie in the same top folders as the files but name nothing
                         // that is listed, so 500 neighbours must pass without a false conflict.
                         for (int i = 0; i < 500; ++i)
                           d["delete"].push_back("pack-" + std::to_string(i % 20) + "/old-" + std::to_string(i));
                       }),
             pass()),
      edited("the last of 3000 paths is the first in another case",
             withFiles(3000, [](ordered_json& d) { d["files"].push_back(releaseFile("QUENFOLD.setup.EXE", 1)); }),
             rule("file")),
      edited("two neighbouring paths differ in case only",
             files({exe, releaseFile("a/B", 1), releaseFile("A/b", 1)}), rule("file")),
      edited("the last of 3000 files is a folder of others",
             withFiles(3000, [](ordered_json& d) { d["files"].push_back(releaseFile("PACK-7/dir-2", 1)); }),
             rule("folder-is-file")),
      edited("a file is the top folder of files listed before and after it",
             files({exe, releaseFile("a/b/c/1", 1), releaseFile("a", 1), releaseFile("a/b/c/2", 1)}),
             rule("folder-is-file")),
      edited("delete of a top folder of 3000 files",
             withFiles(3000, [](ordered_json& d) { d["delete"] = {"old", "Pack-13"}; }), rule("delete-conflict")),
      edited("delete of a folder two levels above a file",
             files({exe, releaseFile("a/b/c/1", 1), releaseFile("a/b/c/2", 1)}, {"a/b"}), rule("delete-conflict")),
      edited("the last of 2000 deletes repeats the first",
             withFiles(10,
                       [](ordered_json& d) {
                         // The 2000 names differ, and the one added after them repeats the first
                         // in upper case. Comparing neighbours in the order written would not find
                         // it.
                         for (int i = 0; i < 2000; ++i) d["delete"].push_back("old-" + std::to_string(i));
                         d["delete"].push_back("OLD-0");
                       }),
             rule("delete-unique")),
  };
}

TEST(VerifyRelease, FileElementsReadAsObjectsAndPathRulesHoldAtScale) {
  RuleSites sites;
  recordReaderSites(sites);
  // Calls the parser without a signature or policy, which gives the places where it refuses a
  // repeated member and too much depth. The cases for file elements must fail at these same
  // places, however the elements are read.
  const auto parseSite = [](const std::string& text) {
    return *releaseFailureSite([&] {
      QuenfoldLauncher::parseReleaseManifest(
          std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    });
  };
  sites.record("duplicate", parseSite(R"({"a":1,"a":1})"), "");
  // Fourteen arrays take depths 0 to 13, so the innermost is one level too deep.
  sites.record("depth", parseSite(std::string(14, '[') + std::string(14, ']')), "");
  for (const auto& c : fileElementCases()) expectOutcome(c, sites);
  sites.expectDistinct();
}

TEST(VerifyRelease, YieldsEntrypointBuildSequenceAndFilesInOrder) {
  auto document = setupManifest();
  // Takes the edges of what a file may hold: sizes of 0 and 16 GiB, mixed letter case, and both
  // values of critical. The order is not alphabetical, so sorting would show.
  document["files"] = {releaseFile("Quenfold.Setup.exe", 4096, true, std::string(64, '1')),
                       releaseFile("Data/Setup.DLL", 0, false, std::string(64, 'f')),
                       releaseFile("a.txt", k16GiB, true, std::string(64, '0'))};
  const auto release = verify(signManifest(document), setupReleasePolicy());
  EXPECT_EQ(release.entrypoint, "Quenfold.Setup.exe");
  EXPECT_EQ(release.buildId, "20240506.1-setup");
  EXPECT_EQ(release.releaseSequence, 3);
  ASSERT_EQ(release.files.size(), 3u);
  EXPECT_EQ(release.files[0].path, "Quenfold.Setup.exe");
  EXPECT_EQ(release.files[0].size, 4096);
  EXPECT_EQ(release.files[0].sha256, std::string(64, '1'));
  EXPECT_TRUE(release.files[0].critical);
  EXPECT_EQ(release.files[1].path, "Data/Setup.DLL") << "letter case as written";
  EXPECT_EQ(release.files[1].size, 0);
  EXPECT_FALSE(release.files[1].critical);
  EXPECT_EQ(release.files[2].size, k16GiB);
}

TEST(VerifyRelease, YieldsEveryFileOfALargeReleaseInOrder) {
  auto document = setupManifest();
  document["files"] = manyFiles(3000);
  const auto release = verify(signManifest(document), setupReleasePolicy());
  using Row = std::tuple<std::string, std::int64_t, std::string, bool>;
  // The expected rows are read back from the document that was signed, and whole rows are compared
  // in order. A lost, swapped or moved entry fails, as does a field taken from a neighbouring
  // entry.
  std::vector<Row> expected, actual;
  for (const auto& file : document["files"])
    expected.emplace_back(file["path"], file["size"], file["sha256"], file["critical"]);
  for (const auto& file : release.files) actual.emplace_back(file.path, file.size, file.sha256, file.critical);
  EXPECT_EQ(actual, expected);
}

TEST(VerifyReleaseSignature, VerifiesExactBytesWithTheGivenKey) {
  const std::string text = "any bytes at all";
  const auto signature = pilot1().sign(text);
  // A view of text without a copy, so text must stay unchanged while the span is in use. The
  // content need not be JSON, because this function checks bytes alone.
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  EXPECT_NO_THROW(QuenfoldLauncher::verifyReleaseSignature(bytes, signature, pilot1().releaseKey()));
  // pilot-2 is a good key that did not make this signature, so the refusal shows that the given
  // key really takes part.
  EXPECT_TRUE(releaseFailureSite([&] {
    QuenfoldLauncher::verifyReleaseSignature(bytes, signature, pilot2().releaseKey());
  }));
  EXPECT_TRUE(releaseFailureSite([&] {
    // One byte fewer with the right key and signature must fail, since the signature covers the
    // full length.
    QuenfoldLauncher::verifyReleaseSignature(bytes.first(bytes.size() - 1), signature, pilot1().releaseKey());
  }));
  // r or s zero, or all bits set, is refused rather than crashing the conversion.
  for (const std::uint8_t fill : {0x00, 0xff}) {
    // 64 bytes is the length a real signature has, so the two numbers inside have to be refused
    // and not the size.
    std::vector<std::uint8_t> forged(64, fill);
    EXPECT_TRUE(releaseFailureSite([&] {
      QuenfoldLauncher::verifyReleaseSignature(bytes, forged, pilot1().releaseKey());
    }));
  }
}

}  // namespace
