/*
 * Builds a product installation on the simulated machine's C: drive, whole, half staged or
 * deliberately altered, for tests to work on. Free functions first make signed releases in memory,
 * each a signed manifest with a map of paths to bytes. ProductTree then writes those releases to
 * disk with the sealed state records, journals and leftovers that belong around them. Its building
 * steps take effect at once and return the tree for chaining, so a file has to be laid down before
 * a later step in the chain edits, links or removes it.
 */
#include "support/product_tree.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <openssl/evp.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <mutex>
#include <stdexcept>
#include <utility>

#include "../../tools/state_writer.h"
#include "support/images.h"
#include "support/signing.h"

namespace quenfold::testing {
namespace fs = std::filesystem;

namespace {

// Throws instead of recording a test failure, so a chain of building steps stops at the first one
// that did not work.
void check(bool condition, const std::string& what) {
  if (!condition) throw std::runtime_error("product tree: " + what);
}

std::string base64(std::string_view bytes) {
  // Four characters for each started group of three bytes: 4 bytes give 4 * ((4 + 2) / 3) = 8
  // characters, padding included.
  std::string text(4 * ((bytes.size() + 2) / 3), '\0');
  // EVP_EncodeBlock also writes a closing NUL after the text. It lands where the string keeps its
  // own terminator, so no extra room is needed.
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), reinterpret_cast<const unsigned char*>(bytes.data()),
                  static_cast<int>(bytes.size()));
  return text;
}

// A protected state file as its writers make it: bound to the installation root and `name`.
void writeProtected(const std::wstring& root, const std::string& name, const std::string& record,
                    const std::wstring& file) {
  statewriter::StateFile state;
  state.root = root;
  state.name = name;
  state.record = record;
  statewriter::writeSealed(file, statewriter::envelope(state));
}

// The signature is raw bytes, so the string may hold NULs and has to be handled by its length.
std::string signatureText(const SignedManifest& manifest) {
  return std::string(manifest.signature.begin(), manifest.signature.end());
}

// A release of these files, signed with the key the document names.
Bundle signedRelease(nlohmann::ordered_json document, std::map<std::string, std::string> files,
                     const std::string& entrypoint, std::int64_t sequence, const std::string& buildId) {
  document["buildId"] = buildId;
  document["releaseSequence"] = sequence;
  document["entrypoint"] = entrypoint;
  // Replaces the list that came with the template document, so the manifest names exactly the
  // files in the map, in the map's sorted path order.
  document["files"] = nlohmann::ordered_json::array();
  for (const auto& [path, bytes] : files) document["files"].push_back(releaseFileFor(path, bytes));
  // Signing follows the last edit because the signature covers the finished document. The files
  // are moved out only after the loop has read them.
  return Bundle{signManifest(document), std::move(files)};
}

// A bundle of the document's channel whose entry point and other executables are the signed
// images named.
Bundle makeBundle(const nlohmann::ordered_json& document, std::int64_t sequence, const std::string& build,
                  const std::vector<std::string>& images) {
  // `images` must not be empty: its first name becomes the entry point below.
  std::map<std::string, std::string> files;
  for (const auto& image : images) files[image] = signedImage(image);
  // Gives each combination of channel, sequence and build its own content. Sequence 2 with build
  // "b" writes the channel followed by " 2b", and the build id becomes "build-2-b".
  files["data/build.txt"] = document["channel"].get<std::string>() + " " + std::to_string(sequence) + build;
  return signedRelease(document, std::move(files), images.front(), sequence,
                       "build-" + std::to_string(sequence) + "-" + build);
}

// A component release: the Setup's document on the channel given, deleting nothing.
nlohmann::ordered_json componentManifest(const std::string& channel) {
  auto document = setupManifest();
  document["channel"] = channel;
  document["delete"] = nlohmann::ordered_json::array();
  return document;
}

// Copies the named extended attributes (the stand-in's descriptor among them) between files.
void copyAttributes(const fs::path& from, const fs::path& to) {
  // 65536 bytes is the most Linux allows for a list of attribute names, and also for a single
  // value, so neither buffer needs a sizing call first.
  std::vector<char> names(65536);
  const ssize_t size = ::listxattr(from.c_str(), names.data(), names.size());
  check(size >= 0, "list attributes of " + from.string());
  // The list is a run of NUL-terminated names. Building the string stops at the NUL, and the step
  // adds one to pass it: "user.a" moves the position on by 7.
  for (ssize_t at = 0; at < size;) {
    const std::string name(names.data() + at);
    at += static_cast<ssize_t>(name.size()) + 1;
    std::vector<char> value(65536);
    const ssize_t length = ::getxattr(from.c_str(), name.c_str(), value.data(), value.size());
    check(length >= 0 && ::setxattr(to.c_str(), name.c_str(), value.data(), static_cast<std::size_t>(length), 0) == 0,
          "copy attribute " + name);
  }
}

}  // namespace

// Each image is made once per process and then served from the cache, so bundles that name the
// same image hold identical bytes. The reference stays valid because map insertions do not move
// elements and nothing is erased.
const std::string& signedImage(const std::string& name) {
  // The built stand-ins that play these images, so that a tree's programs can run; the others
  // are a few signed bytes.
  static const std::map<std::string, std::string> kStandins = {{"QuenfoldBroker.exe", "QuenfoldBroker"},
                                                               {"Quenfold.Launcher.exe", "QuenfoldLauncher"},
                                                               {"Quenfold.UpdateHelper.exe", "QuenfoldUpdateHelper"},
                                                               {"roveradavodur.exe", "QuenfoldWorldHost"}};
  static std::mutex lock;
  static std::map<std::string, std::string> images;
  // Held while an image is being made, not just for the lookup. Otherwise a second thread could
  // remove the shared scratch folder while the first still works in it.
  std::lock_guard guard(lock);
  if (const auto found = images.find(name); found != images.end()) return found->second;
  // The process id keeps test programs that run at the same time out of each other's scratch
  // folder.
  const fs::path scratch = fs::temp_directory_path() / ("quenfold-product-images-" + std::to_string(::getpid()));
  fs::create_directories(scratch);
  const fs::path image = scratch / name;
  if (const auto standin = kStandins.find(name); standin != kStandins.end())
    fs::copy_file(buildTool(standin->second), image, fs::copy_options::overwrite_existing);
  else
    writeBytes(image, "image of " + name + std::string(3000, 'x'));
  // The broker's image names its product in its version resource, which goes before the signature.
  if (name == "QuenfoldBroker.exe") {
    // Stamping changes bytes that a signature covers, so the old signature comes off first and the
    // broker is signed again below.
    stripSignature(image);
    check(stampImage(image, {"--string", "ProductName=QuenfoldBroker"}) == 0, "stamp the broker image");
  }
  if (name == "QuenfoldBroker.exe" || !kStandins.contains(name)) signImage(image, "publisher");
  std::string bytes = readBytes(image);
  fs::remove_all(scratch);
  return images.emplace(name, std::move(bytes)).first->second;
}

QuenfoldLauncher::VerifiedRelease Bundle::release() const {
  const auto document = nlohmann::json::parse(manifest.text);
  // Only the launcher's channel selects the launcher policy; any other channel is checked against
  // the Setup's.
  auto policy = document["channel"] == "launcher-closed-pilot" ? launcherReleasePolicy() : setupReleasePolicy();
  // A floor of 1 lets tests use small sequence numbers, whatever minimum the policy came with.
  policy.minimumSequence = 1;
  return QuenfoldLauncher::verifyRelease(manifest.manifest(), manifest.signature, policy);
}

// Parses the signed text back, applies the edit and signs the result anew, so the signature
// matches even when the edit makes the manifest disagree with the files, which are copied
// unchanged. The ordered JSON type keeps the keys in their places.
Bundle withManifest(const Bundle& bundle, const std::function<void(nlohmann::ordered_json&)>& edit) {
  auto document = nlohmann::ordered_json::parse(bundle.manifest.text);
  edit(document);
  Bundle out = bundle;
  out.manifest = signManifest(document);
  return out;
}

Bundle withListed(Bundle bundle, const std::string& path, const std::string& bytes, bool critical) {
  bundle.files[path] = bytes;
  return withManifest(bundle, [&](nlohmann::ordered_json& document) {
    const auto entry = releaseFileFor(path, bytes, critical);
    for (auto& listed : document["files"])
      if (listed["path"] == path) {
        // A path already listed is replaced where it stands, so it is not listed twice. The return
        // leaves only the lambda, and withManifest then signs the document.
        listed = entry;
        return;
      }
    document["files"].push_back(entry);
  });
}

Bundle launcherBundle(std::int64_t sequence, const std::string& build) {
  // The launcher has to stay first, since makeBundle takes the first image as the entry point.
  return makeBundle(launcherManifest(), sequence, build, {"Quenfold.Launcher.exe", "Quenfold.UpdateHelper.exe"});
}

Bundle gameBundle(std::int64_t sequence, const std::string& build) {
  return makeBundle(setupManifest(), sequence, build, {"Quenfold.exe"});
}

Bundle worldRelease() {
  return signedRelease(componentManifest("world-closed-pilot"),
                       {{"roveradavodur.exe", signedImage("roveradavodur.exe")},
                        {"data/world.xml", "<world name=\"drune-local-test\"/>"}},
                       "roveradavodur.exe", 1, "world-1");
}

Bundle toolsRelease() {
  const std::string provisioner = "Quenfold.Lot1.Provisioner";
  return signedRelease(componentManifest("tools-closed-pilot"),
                       {{provisioner + ".exe", signedImage(provisioner + ".exe")},
                        {provisioner + ".dll", "provisioner library"},
                        {provisioner + ".deps.json", "{}"},
                        {provisioner + ".runtimeconfig.json", "{\"runtimeOptions\":{}}"}},
                       provisioner + ".exe", 1, "tools-1");
}

// These paths are relative to the product root, as the tree's methods expect: root "game" and id
// "7" give "game/versions/7".
std::string versionPath(const std::string& root, const std::string& id) { return root + "/versions/" + id; }
std::string stagePath(const std::string& root, const std::string& id) { return root + "/staging/" + id; }
std::string intentPath(const std::string& root, const std::string& id) {
  return root + "/staging-intents/" + id + ".json";
}

// Yields the same relative paths and bytes that ProductTree::seed writes through bundle(), so a
// change to that layout has to be made in both places.
std::map<std::string, std::string> seedFiles(const Bundle& seed) {
  std::map<std::string, std::string> files{
      {"bootstrap/launcher/release-manifest.json", seed.manifest.text},
      {"bootstrap/launcher/release-manifest.sig",
       std::string(seed.manifest.signature.begin(), seed.manifest.signature.end())}};
  for (const auto& [path, bytes] : seed.files) files["bootstrap/launcher/payload/" + path] = bytes;
  return files;
}

// The tree is reached in two ways: tree_ works from kRoot through the simulated Windows calls,
// while machine_ lets host() find the same files on the host.
ProductTree::ProductTree(fs::path machine) : machine_(std::move(machine)), tree_(kRoot) {}

ProductTree ProductTree::existing(fs::path machine) { return ProductTree(std::move(machine), SealedTree::existing(kRoot)); }

fs::path ProductTree::host(const std::string& relative) const {
  // The root is spelled out here and not taken from kRoot, so both must name the same folder for
  // the link and copy steps to find what tree_ wrote.
  const fs::path root = onDriveC(machine_, "C:\\Program Files\\Quenfold");
  // Joining an empty name would leave a trailing separator on the root's path.
  return relative.empty() ? root : root / relative;
}

ProductTree& ProductTree::base(const Bundle& seedBundle) {
  return broker()
      .seed(seedBundle)
      .reservation("broker/identity-provision-v1", "attempt.txt")
      .reservation("broker/identity-provision-v2", "broker-spki.der");
}

ProductTree& ProductTree::broker() {
  tree_.file("broker/QuenfoldBroker.exe", signedImage("QuenfoldBroker.exe"));
  return *this;
}

ProductTree& ProductTree::seed(const Bundle& seedBundle) { return bundle("bootstrap/launcher", seedBundle); }

ProductTree& ProductTree::reservation(const std::string& folder, const std::string& record) {
  // The folder is made only once, so further records can be added to it. Folder and record are
  // given separate descriptors.
  if (GetFileAttributesW(path(folder).c_str()) == INVALID_FILE_ATTRIBUTES)
    tree_.directory(folder, reservationSddl(true));
  tree_.file(folder + "/" + record, "reservation record " + record, reservationSddl(false));
  return *this;
}

ProductTree& ProductTree::world(const Bundle& release) { return component("worlds/drune-local-test", release); }

ProductTree& ProductTree::tools(const Bundle& release) { return component("tools", release); }

ProductTree& ProductTree::component(const std::string& folder, const Bundle& release) {
  tree_.file(folder + "/release-manifest.json", release.manifest.text)
      .file(folder + "/release-manifest.sig", signatureText(release.manifest));
  // A component's files lie directly beside its manifest, unlike those of bundle(), which go below
  // payload/.
  for (const auto& [path, bytes] : release.files) tree_.file(folder + "/" + path, bytes);
  return *this;
}

ProductTree& ProductTree::root(const std::string& name) {
  tree_.file(name + "/update.lock", "");
  // The staging-intents folder is not among these; intent() makes it when first needed.
  for (const char* container : {"/staging", "/versions", "/quarantine"}) tree_.directory(name + container);
  return *this;
}

ProductTree& ProductTree::bundle(const std::string& directory, const Bundle& source) {
  // The full manifest length brings the signature with it, and npos makes substr take each payload
  // file whole.
  return partial(directory, source, source.manifest.text.size(), std::string::npos);
}

ProductTree& ProductTree::partial(const std::string& directory, const Bundle& source, std::size_t manifestBytes,
                                  std::size_t payloadBytes) {
  if (GetFileAttributesW(path(directory).c_str()) == INVALID_FILE_ATTRIBUTES) tree_.directory(directory);
  // A length of 0 leaves the manifest out altogether, and a length past the end writes all of it.
  if (manifestBytes > 0) tree_.file(directory + "/release-manifest.json", source.manifest.text.substr(0, manifestBytes));
  // The signature is written only beside a complete manifest: of 900 bytes, a cut at 450 leaves
  // half a manifest and no signature, while 900 writes both.
  if (manifestBytes == source.manifest.text.size())
    tree_.file(directory + "/release-manifest.sig", signatureText(source.manifest));
  // The cut applies to each file separately. At 100, a longer image keeps its first 100 bytes and
  // a shorter file stays whole.
  for (const auto& [listed, bytes] : source.files) tree_.file(directory + "/payload/" + listed, bytes.substr(0, payloadBytes));
  return *this;
}

ProductTree& ProductTree::state(const std::string& name, const std::string& active, const std::string& highest,
                                const std::optional<std::string>& previous) {
  writeProtected(path(name), "current.json", statewriter::installStateRecord(active, highest, previous),
                 path(name + "/current.json"));
  return *this;
}

ProductTree& ProductTree::marker(const std::string& name, const std::string& id, const std::string& operation) {
  // A braced list of pairs that each start with a string becomes a JSON object, not an array.
  const nlohmann::ordered_json record{{"operation", operation}, {"versionId", id}};
  writeProtected(path(name), "initial-install.json", record.dump(), path(name + "/initial-install.json"));
  return *this;
}

ProductTree& ProductTree::journal(const std::string& name, const std::string& operation, const std::string& id) {
  const nlohmann::ordered_json record{{"operation", operation}, {"versionId", id}};
  // The journal is plain JSON, not sealed. A second call refills the existing file, so a chain can
  // take one root from "preparing" to "prepared" without making a new file.
  if (GetFileAttributesW(path(name + "/journal.json").c_str()) == INVALID_FILE_ATTRIBUTES)
    tree_.file(name + "/journal.json", record.dump());
  else
    rewrite(name + "/journal.json", record.dump());
  return *this;
}

// Both values go in as base64 because the signature is raw bytes, and dump() throws on strings
// that are not valid UTF-8.
nlohmann::ordered_json intentRecord(const std::string& id, const Bundle& bundle) {
  return {{"schemaVersion", 1},
          {"versionId", id},
          {"manifest", base64(bundle.manifest.text)},
          {"signature", base64(signatureText(bundle.manifest))}};
}

ProductTree& ProductTree::intent(const std::string& name, const std::string& id, const Bundle& source) {
  return intent(name, id, intentRecord(id, source));
}

// Seals the record as given, without comparing it with `id`, so a test can store one that does not
// fit its file name.
ProductTree& ProductTree::intent(const std::string& name, const std::string& id, const nlohmann::ordered_json& record) {
  if (GetFileAttributesW(path(name + "/staging-intents").c_str()) == INVALID_FILE_ATTRIBUTES)
    tree_.directory(name + "/staging-intents");
  // The name sealed in is the fixed "staging-intent.json", although the file itself is named after
  // the version id.
  writeProtected(path(name), "staging-intent.json", record.dump(), path(intentPath(name, id)));
  return *this;
}

ProductTree& ProductTree::temporary(const std::string& name, const std::string& base, const std::string& token,
                                    std::size_t bytes) {
  // Base "current.json" with token "abc" gives "current.json.abc.tmp". The content is only filler
  // of the length asked for.
  tree_.file(name + "/" + base + "." + token + ".tmp", std::string(bytes, 't'));
  return *this;
}

ProductTree& ProductTree::committed(const std::string& name, const Bundle& active) {
  // The same version serves as active and highest, and no previous one is passed.
  return root(name).bundle(versionPath(name, kCommittedVersion), active).state(name, kCommittedVersion, kCommittedVersion);
}

ProductTree& ProductTree::firstLauncherUnpublished() {
  // Only the marker's temporary file exists here: there is no marker, journal or version yet.
  return root("launcher").temporary("launcher", "initial-install.json", std::string(32, '2'), 600);
}

ProductTree& ProductTree::firstLauncherStaged(const Bundle& seedBundle, const std::string& id) {
  const auto& text = seedBundle.manifest.text;
  // Half the manifest length also means no signature, so the staged copy is incomplete in both its
  // manifest and any payload file longer than 100 bytes.
  return root("launcher")
      .marker("launcher", id)
      .journal("launcher", "preparing", id)
      .partial(stagePath("launcher", id), seedBundle, text.size() / 2, 100);
}

ProductTree& ProductTree::firstLauncherMoved(const Bundle& seedBundle, const std::string& id) {
  // The whole bundle already lies under versions/ and the journal says "prepared", but no
  // current.json is written, so nothing is active yet.
  return root("launcher").marker("launcher", id).journal("launcher", "prepared", id).bundle(versionPath("launcher", id), seedBundle);
}

ProductTree& ProductTree::firstGame(const Bundle& source, const std::string& id) {
  // Like the moved launcher this stops before current.json, but the sealed intent that holds the
  // manifest is still in place.
  return root("game")
      .intent("game", id, source)
      .marker("game", id)
      .journal("game", "prepared", id)
      .bundle(versionPath("game", id), source);
}

ProductTree& ProductTree::interrupted(const std::string& name, const Bundle& source, const std::string& id) {
  // Calls no root() of its own, so it suits a root that committed() has laid down. The manifest is
  // staged in full with its signature, and only the payload files are cut short.
  return intent(name, id, source)
      .journal(name, "preparing", id)
      .partial(stagePath(name, id), source, source.manifest.text.size(), 100)
      .temporary(name, "current.json", std::string(32, '3'), 700);
}

ProductTree& ProductTree::stray(const std::string& relative, const std::string& bytes) {
  tree_.file(relative, bytes);
  return *this;
}

ProductTree& ProductTree::remove(const std::string& relative) {
  const std::wstring target = path(relative);
  const DWORD attributes = GetFileAttributesW(target.c_str());
  check(attributes != INVALID_FILE_ATTRIBUTES, "nothing to remove at " + relative);
  // RemoveDirectoryW takes only an empty directory, so the contents have to be removed first.
  const BOOL removed = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? RemoveDirectoryW(target.c_str()) : DeleteFileW(target.c_str());
  check(removed != FALSE, "remove " + relative);
  return *this;
}

ProductTree& ProductTree::hardLink(const std::string& relative, const std::string& link) {
  // Both names then lead to one inode, so a later change of content or descriptor through either
  // shows under both.
  check(::link(host(relative).c_str(), host(link).c_str()) == 0, "hard link " + link);
  return *this;
}

ProductTree& ProductTree::symbolicLink(const std::string& link, const std::string& target) {
  // The link stores the target's full host path, and the target need not exist. A failure here
  // throws filesystem_error, not the error from check().
  fs::create_symlink(host(target), host(link));
  return *this;
}

ProductTree& ProductTree::junction(const std::string& link, const std::string& target) {
  fs::create_directory_symlink(host(target), host(link));
  return *this;
}

ProductTree& ProductTree::namedStream(const std::string& relative, const std::string& stream) {
  // File "a.txt" and stream "s" give "a.txt:s". The name is widened character by character, so it
  // has to be ASCII.
  const std::wstring name = path(relative) + L":" + std::wstring(stream.begin(), stream.end());
  // CREATE_NEW fails when the stream already exists. The new stream stays empty, and its handle
  // closes on return.
  QuenfoldLauncher::Handle file{CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr)};
  check(file.valid(), "named stream " + stream);
  return *this;
}

ProductTree& ProductTree::caseAlias(const std::string& relative) {
  std::string alias = relative;
  const auto slash = alias.rfind('/');
  // Only the last part of the path changes case: "broker/attempt.txt" becomes
  // "broker/ATTEMPT.TXT", in the same folder.
  for (auto i = slash == std::string::npos ? 0 : slash + 1; i < alias.size(); ++i)
    if (alias[i] >= 'a' && alias[i] <= 'z') alias[i] = static_cast<char>(alias[i] - 'a' + 'A');
  // Without a lower-case letter to change, the alias would be the original's own path and there
  // would be no second file to make.
  check(alias != relative, "no letter to change the case of in " + relative);
  // The copy is made by host path because a case-sensitive host file system keeps the two names
  // apart, where a Windows lookup would treat them as one.
  fs::copy_file(host(relative), host(alias));
  // copy_file does not promise to carry extended attributes, so the descriptor is brought over
  // separately.
  copyAttributes(host(relative), host(alias));
  return *this;
}

ProductTree& ProductTree::newIdentity(const std::string& relative) {
  const fs::path original = host(relative);
  // The copy sits beside the original so that the rename below stays within one file system.
  const fs::path copy = original.string() + ".identity";
  fs::copy_file(original, copy);
  copyAttributes(original, copy);
  // The path, bytes and attributes stay as they were, but the file behind them is another one. As
  // the original still exists while the copy is made, the two cannot share an inode number.
  fs::rename(copy, original);
  return *this;
}

ProductTree& ProductTree::descriptor(const std::string& relative, const std::wstring& sddl) {
  // Making an account other than the caller's own the owner needs the restore privilege.
  statewriter::enableRestorePrivilege();
  PSECURITY_DESCRIPTOR security = nullptr;
  check(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &security, nullptr),
        "descriptor text");
  // These pointers lead into the block that `security` holds, so it may be freed only after the
  // descriptor has been set.
  PSID owner = nullptr, group = nullptr;
  PACL dacl = nullptr;
  BOOL defaulted = FALSE, present = FALSE;
  GetSecurityDescriptorOwner(security, &owner, &defaulted);
  GetSecurityDescriptorGroup(security, &group, &defaulted);
  GetSecurityDescriptorDacl(security, &present, &dacl, &defaulted);
  std::wstring name = path(relative);
  // The protected flag keeps entries of the parent folder from being inherited into the new list.
  const DWORD result = SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                             OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                                                 DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                             owner, group, dacl, nullptr);
  // Freed before the result is checked, because check() throws and would leak the block.
  LocalFree(security);
  check(result == ERROR_SUCCESS, "set the descriptor of " + relative);
  return *this;
}

ProductTree& ProductTree::rewrite(const std::string& relative, const std::string& bytes) {
  // TRUNCATE_EXISTING needs the file to be there and empties it in place, so identity and
  // descriptor stay, unlike with newIdentity().
  QuenfoldLauncher::Handle file{
      CreateFileW(path(relative).c_str(), GENERIC_WRITE, 0, nullptr, TRUNCATE_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)};
  check(file.valid(), "open " + relative + " for rewriting");
  DWORD written = 0;
  // For empty content the truncation has done all the work. Otherwise a short write counts as a
  // failure too.
  check(bytes.empty() || (WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
                          written == bytes.size()),
        "rewrite " + relative);
  return *this;
}

QuenfoldLauncher::Handle ProductTree::holdOpen(const std::string& relative) const {
  // Sharing everything leaves other programs free to read, write or delete. An opener that does
  // not itself share writing is refused, because this handle has write access. The effect lasts as
  // long as the caller keeps the handle.
  QuenfoldLauncher::Handle file{CreateFileW(path(relative).c_str(), GENERIC_WRITE,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                            OPEN_EXISTING, 0, nullptr)};
  check(file.valid(), "hold " + relative + " open");
  return file;
}

QuenfoldLauncher::Handle ProductTree::pendingDelete(const std::string& relative) const {
  // The reparse flag opens a link itself, so that the link and not its target is marked for
  // deletion.
  QuenfoldLauncher::Handle file{CreateFileW(path(relative).c_str(), DELETE,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                            OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr)};
  check(file.valid(), "open " + relative + " for deletion");
  FILE_DISPOSITION_INFO disposition{TRUE};
  check(SetFileInformationByHandle(file.get(), FileDispositionInfo, &disposition, sizeof disposition) != FALSE,
        "mark " + relative + " for deletion");
  // The file disappears once its last handle closes, so the caller has to keep this one for as
  // long as the deletion should stay pending. Until then the name still exists, but new opens
  // fail.
  return file;
}

}  // namespace quenfold::testing
