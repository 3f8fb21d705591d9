#include "launcher/NativeHost/uninstall/purge_services.h"

#include <windows.h>
#include <winsvc.h>

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <system_error>
#include <vector>

#include "launcher/NativeHost/hostfailures.h"
#include "launcher/NativeHost/machinewriter.h"
#include "launcher/NativeHost/setupbroker.h"
#include "launcher/NativeHost/setupmaintenancebroker.h"
#include "launcher/NativeHost/setupmaintenanceinternal.h"
#include "launcher/NativeHost/setupstorage.h"
#include "launcher/NativeHost/setuptls.h"
#include "launcher/NativeHost/setupworld.h"
#include "launcher/NativeHost/uninstall/purge_api_check.h"
#include "launcher/NativeHost/uninstall/purge_json_digest.h"
#include "src/client/launcherhandle.h"
#include "src/client/launcherpublisher.h"
#include "src/client/launchertext.h"

namespace QuenfoldFullPurgeNative {
namespace {

using QuenfoldFullPurge::Outcome;
using QuenfoldLauncher::Handle;
using QuenfoldLauncher::ServiceHandle;
using QuenfoldSetupMaintenance::ObjectMap;
namespace Detail = QuenfoldSetupMaintenance::Detail;

constexpr const wchar_t* kBroker = QuenfoldSetupBroker::kServiceName;
// Read control, query status and query configuration: enough to prove the broker's entry.
constexpr DWORD kBrokerRead = READ_CONTROL | SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG;
// Delete, read control, user-defined control, query status, change and query configuration.
constexpr DWORD kBrokerRemoval = 0x00030107;
constexpr DWORD kImagePathLimit = 32768;
constexpr DWORD kConfigLimit = 65536;
constexpr DWORD kBrokerExitWindow = 10000;  // milliseconds after the broker reported stopped
constexpr const char* kBrokerImage = "broker/quenfoldbroker.exe";
constexpr const char* kWorldManifest = "worlds/drune-local-test/release-manifest.json";

ServiceHandle connect() {
  ServiceHandle manager{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)};
  apiCheck(manager.valid(), "OpenSCManagerW");
  return manager;
}

const ObjectMap& inventory(const ServiceScope& scope) {
  require(scope.productInventory != nullptr, "Product inventory of the purge");
  return *scope.productInventory;
}


// The broker's process is the product's broker image, pinned to the publisher and equal to
// the inventoried file; the process must still be the one the status named.
Handle provenBrokerProcess(const ServiceScope& scope, SC_HANDLE broker, DWORD processId) {
  Handle process{OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId)};
  apiCheck(process.valid(), "OpenProcess");
  std::vector<wchar_t> buffer(kImagePathLimit, L'\0');
  DWORD length = kImagePathLimit;
  apiCheck(QueryFullProcessImageNameW(process.get(), 0, buffer.data(), &length) != FALSE, "QueryFullProcessImageNameW");
  const std::wstring image(buffer.data(), length);
  const std::wstring expected = scope.productRoot + L"\\broker\\QuenfoldBroker.exe";
  require(QuenfoldSetupStorage::equalPath(image, expected), "Broker process image in the product root");
  {
    const Handle pinned = QuenfoldLauncher::verifyPublisher(image, scope.pins);
    const auto& entry = inventory(scope).at(kBrokerImage);
    require(Detail::identity(pinned.get()) == entry.identity && Detail::hash(pinned.get()) == entry.digest,
            "Broker process image is the inventoried one");
  }
  require(Detail::status(broker).dwProcessId == processId, "Broker process unchanged while proven");
  return process;
}

// Runs the part of a removal that acts on an opened service. Some Windows versions still open
// a service marked for deletion (reading it as disabled) and answer 1072 only at the next
// change, delete, start or control; inside a removal step that answer means what 1072 at the
// open means: the removal this step began is in progress.
template <class Removal>
Outcome unlessMarked(Removal removal) {
  try {
    removal();
  } catch (const std::system_error& failure) {
    if (failure.code().value() != ERROR_SERVICE_MARKED_FOR_DELETE) throw;
    return Outcome::PendingReboot;
  }
  return Outcome::Done;
}

}  // namespace

// The Win32 form of UTF-16: code units above the basic plane are split into surrogate pairs
// where a wide character holds a whole code point.
namespace {
std::vector<std::uint8_t> utf16le(std::wstring_view text) {
  std::vector<std::uint8_t> out;
  auto put = [&out](std::uint32_t unit) {
    out.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    out.push_back(static_cast<std::uint8_t>((unit >> 8) & 0xFF));
  };
  for (const wchar_t c : text) {
    const auto unit = static_cast<std::uint32_t>(c);
    if (unit > 0xFFFF) {
      put(0xD800 + ((unit - 0x10000) >> 10));
      put(0xDC00 + ((unit - 0x10000) & 0x3FF));
    } else {
      put(unit);
    }
  }
  return out;
}
}  // namespace

std::string utf16Digest(std::wstring_view text) { return Detail::hash(utf16le(text)); }

Outcome quiesce(const ServiceScope& scope) {
  QuenfoldSetupMaintenance::ensureNoGames();
  QuenfoldSetupWorld::requireStopped();
  QuenfoldSetupTls::requireStopped();
  const ServiceHandle manager = connect();
  ServiceHandle broker{OpenServiceW(manager.get(), kBroker, kBrokerRead | SERVICE_USER_DEFINED_CONTROL)};
  if (!broker.valid()) {
    require(GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST, "Broker for purge quiescence opens");
    return Outcome::Done;
  }
  QuenfoldSetupBroker::requireMaintained(broker.get(), true);
  QuenfoldSetupMaintenance::verifyServiceTag(broker.get(), inventory(scope), nullptr);
  const SERVICE_STATUS_PROCESS status = Detail::status(broker.get());
  Handle process;
  if (status.dwCurrentState != SERVICE_STOPPED) {
    require(status.dwCurrentState == SERVICE_RUNNING && status.dwProcessId != 0, "Running broker with a process");
    process = provenBrokerProcess(scope, broker.get(), status.dwProcessId);
  }
  QuenfoldSetupMaintenance::quiesce(broker.get(), scope.parent);
  if (process.valid())
    require(WaitForSingleObject(process.get(), kBrokerExitWindow) == WAIT_OBJECT_0, "Broker process ended after quiescence");
  return Outcome::Done;
}

bool brokerStopped(const ServiceScope& scope) {
  const ServiceHandle manager = connect();
  const ServiceHandle broker{OpenServiceW(manager.get(), kBroker, kBrokerRead)};
  if (!broker.valid()) {
    require(GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST, "Broker for purge readback opens");
    return true;
  }
  QuenfoldSetupBroker::requireMaintained(broker.get(), true);
  QuenfoldSetupMaintenance::verifyServiceTag(broker.get(), inventory(scope), nullptr);
  return Detail::status(broker.get()).dwCurrentState == SERVICE_STOPPED;
}

Outcome removeService(const ServiceScope& scope, const QuenfoldFullPurge::Service& service) {
  const std::wstring name = QuenfoldLauncher::widen(service.name);
  if (serviceGone(name)) return Outcome::Done;
  if (service.name == "QuenfoldBroker") return removeBroker(inventory(scope), scope.parent);
  const auto& objects = inventory(scope);
  const auto manifest = objects.find(kWorldManifest);
  require(manifest != objects.end(), "World manifest in the product inventory");
  return removeWorld(service.name == "QuenfoldWorldLocalTls", manifest->second.digest);
}

Outcome removeBroker(const ObjectMap& objects, HANDLE parent) {
  QuenfoldMachineWriter::requireCurrent();
  const ServiceHandle manager = connect();
  {
    ServiceHandle broker{OpenServiceW(manager.get(), kBroker, kBrokerRemoval)};
    if (!broker.valid()) {
      const DWORD error = GetLastError();
      if (error == ERROR_SERVICE_DOES_NOT_EXIST) return Outcome::Done;
      if (error == ERROR_SERVICE_MARKED_FOR_DELETE) return Outcome::PendingReboot;
      Detail::fail("Open exact protected broker for removal", error);
    }
    const Outcome removal = unlessMarked([&] {
      QuenfoldSetupBroker::requireMaintained(broker.get(), true);
      QuenfoldSetupMaintenance::verifyServiceTag(broker.get(), objects, nullptr);
      QuenfoldSetupMaintenance::quiesce(broker.get(), parent);
      QuenfoldSetupMaintenance::startup(broker.get(), SERVICE_DISABLED, nullptr);
      QuenfoldSetupBroker::requireMaintained(broker.get(), true);
      require(Detail::status(broker.get()).dwCurrentState == SERVICE_STOPPED, "Broker stopped before deletion");
      apiCheck(DeleteService(broker.get()) != FALSE, "DeleteService");
    });
    if (removal == Outcome::PendingReboot) return removal;
  }
  return serviceGone(kBroker) ? Outcome::Done : Outcome::PendingReboot;
}

Outcome removeWorld(bool tls, const std::string& manifestDigest) {
  QuenfoldMachineWriter::requireCurrent();
  const wchar_t* name = tls ? QuenfoldSetupTls::kServiceName : QuenfoldSetupWorld::kServiceName;
  DWORD error = ERROR_SUCCESS;
  {
    const ServiceHandle manager = connect();
    const ServiceHandle service{OpenServiceW(manager.get(), name, SERVICE_QUERY_STATUS)};
    if (!service.valid()) error = GetLastError();
  }
  if (error == ERROR_SUCCESS) {
    const Outcome removal = unlessMarked([&] {
      if (tls)
        QuenfoldSetupTls::removeStopped(manifestDigest);
      else
        QuenfoldSetupWorld::removeStopped(manifestDigest);
    });
    if (removal == Outcome::PendingReboot) return removal;
    return serviceGone(name) ? Outcome::Done : Outcome::PendingReboot;
  }
  if (error == ERROR_SERVICE_MARKED_FOR_DELETE) return Outcome::PendingReboot;
  if (error == ERROR_SERVICE_DOES_NOT_EXIST) return Outcome::Done;
  Detail::fail("World deletion state", error);
}

bool serviceGone(const std::wstring& name) {
  const ServiceHandle manager = connect();
  const ServiceHandle service{OpenServiceW(manager.get(), name.c_str(), SERVICE_QUERY_STATUS)};
  if (service.valid()) return false;
  const DWORD error = GetLastError();
  if (error == ERROR_SERVICE_DOES_NOT_EXIST) return true;
  if (error == ERROR_SERVICE_MARKED_FOR_DELETE) return false;
  Detail::fail("Purge service absence must be observed", error);
}

void allServicesGone() {
  for (const char* name : QuenfoldFullPurge::kServiceNames)
    require(serviceGone(QuenfoldLauncher::widen(name)), "All purge services absent");
}

std::string serviceDigest(const std::wstring& name) {
  const ServiceHandle manager = connect();
  const ServiceHandle service{OpenServiceW(manager.get(), name.c_str(), kBrokerRead)};
  if (!service.valid()) {
    const DWORD error = GetLastError();
    if (error == ERROR_SERVICE_DOES_NOT_EXIST) return jsonDigest(nlohmann::json{{"absent", true}});
    Detail::fail("No inaccessible/marked service in new inventory", error);
  }
  DWORD needed = 0;
  const BOOL sized = QueryServiceConfigW(service.get(), nullptr, 0, &needed);
  // A size too small for the fixed record is as wrong as one too large: nothing could be read.
  require(!sized && GetLastError() == ERROR_INSUFFICIENT_BUFFER && needed >= sizeof(QUERY_SERVICE_CONFIGW) &&
              needed <= kConfigLimit,
          "Bounded service configuration");
  std::vector<std::uint8_t> buffer(needed, 0);
  auto* config = reinterpret_cast<LPQUERY_SERVICE_CONFIGW>(buffer.data());
  apiCheck(QueryServiceConfigW(service.get(), config, needed, &needed) != FALSE, "QueryServiceConfigW");
  require(config->lpBinaryPathName != nullptr && config->lpServiceStartName != nullptr && config->lpDisplayName != nullptr,
          "Complete service configuration");
  return jsonDigest(nlohmann::json::array({config->dwServiceType, utf16Digest(config->lpBinaryPathName),
                                           utf16Digest(config->lpServiceStartName), utf16Digest(config->lpDisplayName)}));
}

}  // namespace QuenfoldFullPurgeNative
