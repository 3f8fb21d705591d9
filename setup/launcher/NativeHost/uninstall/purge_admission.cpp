#include "launcher/NativeHost/uninstall/purge_admission.h"

#include <windows.h>
#include <sddl.h>
#include <winsvc.h>
#include <wtsapi32.h>

#include <cstdint>
#include <string>
#include <vector>

#include "launcher/NativeHost/hostfailures.h"
#include "launcher/NativeHost/machinewriter.h"
#include "launcher/NativeHost/setupbroker.h"
#include "launcher/NativeHost/setupmaintenancebroker.h"
#include "launcher/NativeHost/setupmaintenanceinternal.h"
#include "launcher/NativeHost/setupmaintenancepredicates.h"
#include "launcher/NativeHost/setupmaintenancereacquire.h"
#include "launcher/NativeHost/setupmaintenancewalk.h"
#include "launcher/NativeHost/setupstorage.h"
#include "launcher/NativeHost/setuptls.h"
#include "launcher/NativeHost/setupworld.h"
#include "launcher/NativeHost/uninstall/purge_api_check.h"
#include "launcher/NativeHost/uninstall/purge_authority.h"
#include "launcher/NativeHost/uninstall/purge_backend.h"
#include "launcher/NativeHost/uninstall/purge_cache_authority.h"
#include "launcher/NativeHost/uninstall/purge_inventory_budget.h"
#include "launcher/NativeHost/uninstall/purge_journal_codec.h"
#include "launcher/NativeHost/uninstall/purge_json_digest.h"
#include "launcher/NativeHost/uninstall/purge_maintenance_authority.h"
#include "launcher/NativeHost/uninstall/purge_private_acl.h"
#include "launcher/NativeHost/uninstall/purge_services.h"
#include "launcher/NativeHost/uninstall/purge_user_token.h"
#include "launcher/NativeHost/uninstall/purge_version_inventory.h"
#include "src/client/launcherpublisher.h"
#include "src/client/launchertext.h"

namespace QuenfoldIntegratedPurgeBinding {
namespace {
namespace Detail = QuenfoldSetupMaintenance::Detail;
static_assert(kHostLabel.size() == 26);

constexpr std::wstring_view kStagingPrefix = L"QuenfoldUninstall-";
}  // namespace

std::wstring coordinator() {
  const std::wstring image = Detail::imagePath();
  const std::wstring directory = QuenfoldLauncher::parentPath(image);
  const std::wstring parent = QuenfoldLauncher::parentPath(directory);
  // A root is its own parent: an image at a drive root has no folder name to read, and is
  // refused by the same check as any other image outside a staging folder.
  const bool nested = directory.size() < image.size() && parent.size() < directory.size();
  const std::wstring_view imageName = nested ? std::wstring_view(image).substr(directory.size() + 1) : std::wstring_view();
  const std::wstring_view name = nested ? std::wstring_view(directory).substr(parent.size() + 1) : std::wstring_view();
  const bool canonical = nested && imageName == L"Quenfold.Setup.exe" &&
                         QuenfoldSetupStorage::equalPath(parent, Detail::programFiles()) &&
                         name.size() > kStagingPrefix.size() - 1 && name.starts_with(kStagingPrefix) &&
                         Detail::canonicalGuid(std::wstring(name.substr(kStagingPrefix.size())));
  if (!canonical) Detail::fail("Canonical private integrated-uninstall staging only", 13);
  return directory;
}

std::string physicalHostDigest() {
  wchar_t name[16] = {};
  DWORD size = 16;
  if (!GetComputerNameExW(ComputerNamePhysicalNetBIOS, name, &size))
    Detail::fail("Read physical uninstall host binding", GetLastError());
  if (size < 1 || size > 15) Detail::fail("Bounded physical host binding", 13);
  std::vector<std::uint8_t> bytes(kHostLabel.begin(), kHostLabel.end());
  for (DWORD i = 0; i < size; ++i) {
    const auto unit = static_cast<std::uint32_t>(name[i]);
    bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>((unit >> 8) & 0xFF));
  }
  return Detail::hash(bytes);
}

}  // namespace QuenfoldIntegratedPurgeBinding

namespace QuenfoldFullPurgeNative {
namespace {
namespace Files = QuenfoldSetupMaintenance::Detail;
using QuenfoldSetupMaintenance::ObjectMap;
using QuenfoldSetupMaintenance::Tree;

// TokenUser is a SID and a little more; anything larger is not a token we trust.
constexpr DWORD kTokenUserLimit = 4096;
constexpr DWORD kImagePathLimit = 32768;
constexpr const char* kWorldManifest = "worlds/drune-local-test/release-manifest.json";

// The user SID of a token, read after the size probe says it is small.
std::vector<std::uint64_t> tokenUser(HANDLE token, bool interactive) {
  DWORD needed = 0;
  const BOOL sized = GetTokenInformation(token, TokenUser, nullptr, 0, &needed);
  const bool bounded = !sized && GetLastError() == ERROR_INSUFFICIENT_BUFFER && needed >= sizeof(TOKEN_USER) &&
                       needed <= kTokenUserLimit;
  if (interactive)
    require(bounded, "Bounded interactive SID");
  else
    require(bounded, "Bounded original user token");
  std::vector<std::uint64_t> buffer((needed + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t), 0);
  if (interactive)
    apiCheck(GetTokenInformation(token, TokenUser, buffer.data(), needed, &needed), "Interactive SID readback");
  else
    apiCheck(GetTokenInformation(token, TokenUser, buffer.data(), needed, &needed), "Original user token SID");
  return buffer;
}

PSID userSid(std::vector<std::uint64_t>& buffer) { return reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid; }

// The working state of one admission, dropped when the constructor returns.
struct Admission {
  Backend& backend;
  const QuenfoldLauncher::ReleasePolicy& launcherPolicy;
  const QuenfoldLauncher::ReleasePolicy& setupPolicy;
  std::string host;
  std::string package;
  // alias -> encoded inventory, for every root captured or loaded
  nlohmann::json roots = nlohmann::json::object();
  InventoryBudget budget;

  bool captured(const std::string& alias) const { return roots.contains(alias); }

  void capture(Backend::Root& root) {
    if (!backend.rootAbsent(root)) {
      root.retained = backend.inspect(root, false);
      root.inventory = root.retained->objects;
    }
    budget.add(root.inventory);
    roots[root.alias] = encodeInventory(root.inventory);
    std::uint64_t bytes = 0;
    for (const auto& [key, object] : root.inventory) bytes += object.size;
    backend.measuredRoots.push_back(
        {{"alias", root.alias}, {"objects", root.inventory.size()}, {"bytes", bytes}});
  }

  void revalidate(Backend::Root& root) {
    if (backend.rootAbsent(root)) {
      require(root.inventory.empty(), "Root absent at revalidation was absent at capture");
      return;
    }
    if (root.personal || !root.retained) {
      root.retained.reset();
      root.retained = backend.inspect(root, true);
      QuenfoldSetupMaintenance::matches(*root.retained, root.inventory, false);
      return;
    }
    Tree current = reacquire(root);
    QuenfoldSetupMaintenance::matches(current, root.inventory, false);
    root.retained = std::move(current);
  }

  static Tree reacquire(const Backend::Root& root) {
    using namespace QuenfoldSetupMaintenance;
    if (root.alias == "setup-cache") return QuenfoldSetupMaintenance::reacquire<InertScanAuthority<CacheAuthority>>(*root.retained, true);
    if (root.alias == "maintenance-workers") return QuenfoldSetupMaintenance::reacquire<CacheAuthority>(*root.retained, true);
    if (root.alias == "maintenance") return QuenfoldSetupMaintenance::reacquire<MaintenanceAuthority>(*root.retained, true);
    require(root.alias == "product", "Revalidated root has a fixed authority");
    return QuenfoldSetupMaintenance::reacquire<ProductionAuthority>(*root.retained, false);
  }

  void brokerAuthority() {
    QuenfoldLauncher::ServiceHandle manager{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)};
    if (!manager.valid()) throw PredicateFailure(GetLastError(), std::source_location::current());
    QuenfoldLauncher::ServiceHandle broker{OpenServiceW(manager.get(), L"QuenfoldBroker",
                                                        READ_CONTROL | SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG)};
    if (!broker.valid()) {
      require(GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST, "Broker authority readable");
      return;
    }
    QuenfoldSetupBroker::requireMaintained(broker.get(), true);
    QuenfoldSetupMaintenance::verifyServiceTag(broker.get(), backend.root("product").inventory, nullptr);
  }

  void removalAuthority(bool tls) {
    if (serviceGone(tls ? L"QuenfoldWorldLocalTls" : L"QuenfoldWorldLocal")) return;
    const ObjectMap& product = backend.root("product").inventory;
    const auto manifest = product.find(kWorldManifest);
    require(manifest != product.end(), "World service bound to the captured world release");
    if (tls)
      QuenfoldSetupTls::verifyRemoval(manifest->second.digest);
    else
      QuenfoldSetupWorld::verifyRemoval(manifest->second.digest);
  }

  void bindScope() {
    auto& scope = backend.scope;
    scope.inventory = jsonDigest(roots);
    for (const auto& root : backend.roots) {
      const std::int32_t kind = root.personal ? 3 : root.alias == "product" ? 0 : 1;
      scope.objects.push_back({root.alias, kind, jsonDigest(roots.at(root.alias)), !root.inventory.empty()});
    }
    const auto& product = backend.root("product");
    scope.objects.push_back({"reservations", 4, jsonDigest(roots.at("product")), !product.inventory.empty()});
  }

  void seal() {
    backend.scope.validate();
    QuenfoldFullPurge::Journal initial;
    initial.scope = backend.scope;
    const nlohmann::json plan = {{"initialJournal", QuenfoldFullPurge::encode(initial)}, {"roots", roots}};
    const Backend::PlanStorage storage{backend.stagingDirectory};
    ShardedPlan<Backend::PlanStorage>(storage).save(plan);
  }

  void preflightChecks() {
    auto& report = backend.report;
    auto& scope = backend.scope;
    require(!exists(backend.stagingDirectory, kPlanBuildingFile), "Interrupted uncommitted plan: stop before mutation");
    report.check("maintenance-transaction", [] {
      const std::wstring journal =
          QuenfoldLauncher::joinPath(QuenfoldLauncher::joinPath(Files::programFiles(), L"QuenfoldMaintenance"), L"transaction.bin");
      require(Files::absent(journal), "No maintenance transaction pending");
    });
    scope.host = host;
    scope.sid = backend.sidText;
    scope.consent = {true, true, true};
    scope.package = package;
    report.check("registration", [&] { scope.registry = backend.registrationDigest(); });
    for (auto& root : backend.roots) {
      progress("capture-" + root.alias);
      report.check("capture-" + root.alias, [&] { capture(root); });
    }
    // The checks that read the captured product inventory.
    const bool product = captured("product");
    const auto ofProduct = [&](const char* name, const auto& body) {
      if (product)
        report.check(name, body);
      else
        report.skip(name);
    };
    ofProduct("admit-product", [&] { backend.admitProduct(launcherPolicy, setupPolicy); });
    report.check("world-stopped", [] { QuenfoldSetupWorld::requireStopped(); });
    report.check("tls-stopped", [] { QuenfoldSetupTls::requireStopped(); });
    for (const char* name : QuenfoldFullPurge::kServiceNames) {
      report.check(std::string("service-") + name, [&] {
        const std::wstring wide = QuenfoldLauncher::widen(name);
        scope.services.push_back({name, backend.serviceDigest(wide), !serviceGone(wide)});
      });
    }
    report.check("no-games", [] { QuenfoldSetupMaintenance::ensureNoGames(); });
    ofProduct("broker-authority", [&] { brokerAuthority(); });
    ofProduct("world-removal-authority", [&] { removalAuthority(false); });
    ofProduct("tls-removal-authority", [&] { removalAuthority(true); });
    for (auto& root : backend.roots) {
      const std::string name = "revalidate-" + root.alias;
      if (!captured(root.alias)) {
        report.skip(name);
        continue;
      }
      progress(name);
      report.check(name, [&] { revalidate(root); });
    }
  }

  void loadPlan() {
    const nlohmann::json plan = backend.loadPlan();
    // The plan loader already holds the plan to exactly these two members (a plan of another
    // shape cannot even be sealed), so it refuses any other shape before this check sees it.
    require(plan.is_object() && plan.size() == 2, "Exact sealed purge plan");
    backend.scope = QuenfoldFullPurge::decode(plan.at("initialJournal")).scope;
    const nlohmann::json& sealed = plan.at("roots");
    require(sealed.size() == backend.roots.size(), "Exact fixed root count");
    for (auto& root : backend.roots) {
      root.inventory = decodeInventory(sealed.at(root.alias));
      requireEvidenceKind(root.inventory, root.versioned());
      budget.add(root.inventory);
    }
  }

  void bindingProof() {
    const auto& scope = backend.scope;
    require(scope.host == host, "Sealed scope bound to this physical host");
    require(scope.sid == backend.sidText, "Sealed scope bound to this interactive user");
    require(scope.package == package, "Sealed scope bound to this program image");
    nlohmann::json current = nlohmann::json::object();
    for (const auto& root : backend.roots) current[root.alias] = encodeInventory(root.inventory);
    require(jsonDigest(current) == scope.inventory, "Sealed scope bound to the sealed inventories");
    backend.journal = backend.store->load();
  }
};

}  // namespace

Backend::Backend(HANDLE controller, bool explicitRequest, const QuenfoldLauncher::ReleasePolicy& launcherPolicy,
                 const QuenfoldLauncher::ReleasePolicy& setupPolicy, std::span<const std::string_view> publisherPins,
                 bool preflightMode)
    : parent(controller), pins(publisherPins) {
  QuenfoldMachineWriter::requireCurrent();
  require(explicitRequest && controller != nullptr && controller != INVALID_HANDLE_VALUE,
          "Explicit authenticated full-removal request");
  Files::live(controller);
  Admission admission{*this, launcherPolicy, setupPolicy, QuenfoldIntegratedPurgeBinding::physicalHostDigest(), {}, {}, {}};
  const std::wstring image = Files::imagePath();
  stagingDirectory = QuenfoldIntegratedPurgeBinding::coordinator();

  // Opened without write or delete sharing: the image cannot change, move or vanish while the
  // backend runs from it.
  const QuenfoldLauncher::Handle pinned = QuenfoldLauncher::verifyPublisher(image, pins);
  PurgeCustody::privateAcl(pinned.get());
  custody.push_back(Files::open(Files::programFiles(), true, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE));
  Files::authority(custody.back().get(), QuenfoldMachineStorage::ObjectRole::Administered);
  custody.push_back(Files::open(stagingDirectory, true, GENERIC_READ | READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE));
  PurgeCustody::privateAcl(custody.back().get());
  custody.push_back(Files::open(image, false, GENERIC_READ | READ_CONTROL, FILE_SHARE_READ));
  PurgeCustody::privateAcl(custody.back().get());
  // Nothing outside this process reaches this check: the pinned handle shares neither write nor
  // delete, and no folder above an open file can be renamed, so the path still names the pinned
  // file. It keeps the custody handle tied to the bytes whose signature was verified.
  require(Files::identity(custody.back().get()) == Files::identity(pinned.get()), "Pinned signed purge executable");
  operationLock = privateOperationLock(stagingDirectory);

  HANDLE token = nullptr;
  apiCheck(OpenProcessToken(controller, TOKEN_QUERY | TOKEN_DUPLICATE, &token), "Authenticated parent token");
  parentToken.emplace(token);
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  apiCheck(GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size), "Original parent elevation");
  require(elevation.TokenIsElevated != 0, "Elevated explicit purge controller");
  DWORD session = 0;
  apiCheck(GetTokenInformation(token, TokenSessionId, &session, sizeof session, &size), "Original interactive session");
  require(session != 0 && GetProcessId(controller) != GetCurrentProcessId(), "Separate interactive controller retained");
  std::vector<wchar_t> controllerImage(kImagePathLimit);
  DWORD length = kImagePathLimit;
  apiCheck(QueryFullProcessImageNameW(controller, 0, controllerImage.data(), &length), "Authenticated parent image");
  require(QuenfoldSetupStorage::equalPath(std::wstring(controllerImage.data(), length), image),
          "Exact same signed controller image");

  auto original = tokenUser(token, false);
  const DWORD sidLength = GetLengthSid(userSid(original));
  sid.assign(sidLength, 0);
  apiCheck(sidLength != 0 && CopySid(sidLength, sid.data(), userSid(original)), "Retain original SID");
  HANDLE interactive = nullptr;
  apiCheck(WTSQueryUserToken(session, &interactive), "Original interactive-user token");
  QuenfoldLauncher::Handle interactiveToken{interactive};
  auto interactiveUser = tokenUser(interactive, true);
  require(EqualSid(sid.data(), userSid(interactiveUser)) != FALSE,
          "Do not substitute an over-the-shoulder administrator profile");
  userToken.emplace(std::move(interactiveToken));
  // The thread must be able to become the original user and come back before anything relies on it.
  { OriginalUserContext probe(userToken->get(), sid.data()); }
  LPWSTR text = nullptr;
  apiCheck(ConvertSidToStringSidW(sid.data(), &text), "Original SID string");
  const QuenfoldLauncher::LocalMemory ownedText{text};
  for (const wchar_t* c = text; *c != L'\0'; ++c) sidText.push_back(static_cast<char>(*c));

  fixedRoots(preflightMode);
  store = openPrivate(stagingDirectory);
  require(!exists(stagingDirectory, "scope.bin"), "Legacy monolithic plan requires separate review");
  if (preflightMode) require(!exists(stagingDirectory, kPlanIndexFile), "Preflight fresh own staging only; no resume");
  admission.package = Files::hash(pinned.get());

  if (exists(stagingDirectory, kPlanIndexFile)) {
    admission.loadPlan();
  } else {
    admission.preflightChecks();
    if (!report.passed) {
      report.skip("complete-plan-shards");
      return;
    }
    admission.bindScope();
    report.check("complete-plan-shards", [&] { admission.seal(); });
  }
  admission.bindingProof();
}

}  // namespace QuenfoldFullPurgeNative
