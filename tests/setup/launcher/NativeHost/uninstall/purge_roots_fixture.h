// A purge backend as the removal-mode worker holds it, without the admission around it: this
// process is LocalSystem in session 0, the backend holds the player's session token and SID,
// and its roots are the fixed ones of this machine. Tests fill inventories and retained trees
// themselves.
#pragma once

#include <windows.h>
#include <sddl.h>
#include <wtsapi32.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/accounts.h"
#include "internal/security.h"
#include "launcher/NativeHost/setupmaintenanceanchor.h"
#include "launcher/NativeHost/setupmaintenanceregistration.h"
#include "launcher/NativeHost/uninstall/purge_backend.h"
#include "setup/launcher/NativeHost/anchor_fixture.h"
#include "support/check_sites.h"
#include "support/identity.h"
#include "support/machine_fixture.h"
#include "support/sealed_tree.h"

namespace quenfold::testing {

// The player's SDDL owner and full access, for objects of the personal roots.
inline std::wstring playerSddl() {
  const std::wstring sid = standin::sec::sidText(*standin::accountSid("player"));
  return L"O:" + sid + L"G:" + sid + L"D:P(A;OICI;FA;;;" + sid + L")(A;OICI;FA;;;SY)";
}

// A new backend holding the session token and the SID of the player.
inline std::unique_ptr<QuenfoldFullPurgeNative::Backend> playerBackend() {
  auto backend = std::make_unique<QuenfoldFullPurgeNative::Backend>();
  HANDLE raw = nullptr;
  EXPECT_TRUE(WTSQueryUserToken(1, &raw)) << GetLastError();
  backend->userToken.emplace(raw);
  const auto player = standin::accountSid("player");
  backend->sid.assign(player->begin(), player->end());
  return backend;
}

// The host path of a Windows path on drive C:.
inline std::filesystem::path hostPath(const std::filesystem::path& machine, std::wstring_view path) {
  std::string relative(path.begin() + 3, path.end());
  for (char& c : relative)
    if (c == '\\') c = '/';
  return machine / "c" / relative;
}

// Where a call failed, a predicate or an admission failure; empty when it returned.
inline CheckSite purgeFailureSite(const std::function<void()>& call) {
  try {
    call();
  } catch (const QuenfoldFullPurgeNative::PredicateFailure& failure) {
    return {failure.file, failure.line};
  } catch (const QuenfoldSetupMaintenance::Detail::AdmissionFailure& failure) {
    return {failure.file, failure.line};
  }
  return {};
}

// The tree's handle on the object of that key.
inline HANDLE handleOf(const QuenfoldSetupMaintenance::Tree& tree, const std::string& key) {
  const auto& identity = tree.objects.at(key).identity;
  for (const auto& handle : tree.handles)
    if (QuenfoldSetupMaintenance::Detail::identity(handle->get()) == identity) return handle->get();
  ADD_FAILURE() << "no handle on " << key;
  return nullptr;
}

// Marks the object for deletion through the handle and takes the mark back: 0, or the code
// that refused it (5 without DELETE access).
inline DWORD deleteThrough(HANDLE handle) {
  FILE_DISPOSITION_INFO disposition{TRUE};
  if (!SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition)) return GetLastError();
  disposition.DeleteFile = FALSE;
  SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition);
  return 0;
}

class PurgeBackendTest : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    assumeIdentity("system", 0);
    backend_ = playerBackend();
  }
  void TearDown() override {
    backend_.reset();
    MachineTest::TearDown();
  }

  QuenfoldFullPurgeNative::Backend& backend() { return *backend_; }

 private:
  std::unique_ptr<QuenfoldFullPurgeNative::Backend> backend_;
};

// A machine with the product sealed for its removal, as a removal-mode backend finds it: a
// product root with a reservation, a setup cache, the maintenance root with the anchor that
// the uninstall registration names, and the player's local root; no maintenance workers, no
// roaming or start-menu root and no services. seal() takes the backend's inventories and
// records as the preflight does.
class SealedPurgeTest : public AnchorTest {
 public:
  static constexpr const wchar_t* kProduct = L"C:\\Program Files\\Quenfold";
  static constexpr const wchar_t* kCache = L"C:\\Program Files\\QuenfoldSetup";
  static constexpr const wchar_t* kLocal = L"C:\\Users\\player\\AppData\\Local\\Quenfold";
  static constexpr const char* kRuntime = "runtime/{6B29FC40-CA47-1067-B31D-00DD010662DA}";

  void SetUp() override {
    AnchorTest::SetUp();
    assumeIdentity("system", 0);
    SealedTree(kProduct)
        .file("app/launcher.exe", "launcher")
        .file("app/data/pack.bin", "pack")
        .file("broker/QuenfoldBroker.exe", "broker")
        .directory("broker/identity-provision-v1", reservationSddl(true))
        .file("broker/identity-provision-v1/failure.json", "{}", reservationSddl(false));
    SealedTree(kCache).file(std::string(kRuntime) + "/installation/setup.bin", "setup");
    SealedTree(kLocal, playerSddl()).directory("logs", playerSddl()).file("logs/launcher.log", "log", playerSddl());
    QuenfoldSetupMaintenance::registerAnchor(QuenfoldSetupMaintenance::persistAnchorOf(image(), kMaintenanceRoot, pins()),
                                             pins());
    backend_ = playerBackend();
    backend_->pins = pins();
  }
  void TearDown() override {
    backend_.reset();
    AnchorTest::TearDown();
  }

  QuenfoldFullPurgeNative::Backend& backend() { return *backend_; }
  std::filesystem::path host(std::wstring_view path) const { return hostPath(machine(), path); }

  // A fresh sealed machine: the test's machine made again, then sealed.
  void reseal() {
    TearDown();
    SetUp();
    seal();
  }

  void seal() {
    auto& backend = *backend_;
    backend.fixedRoots(false);
    for (auto& root : backend.roots)
      if (!backend.rootAbsent(root)) root.inventory = backend.inspect(root, false).objects;
    for (const char* name : QuenfoldFullPurge::kServiceNames) {
      const std::wstring wide(name, name + std::char_traits<char>::length(name));
      backend.scope.services.push_back({name, backend.serviceDigest(wide), !QuenfoldFullPurgeNative::serviceGone(wide)});
    }
    backend.scope.registry = backend.registrationDigest();
  }

 private:
  std::unique_ptr<QuenfoldFullPurgeNative::Backend> backend_;
};

}  // namespace quenfold::testing
