// A purge backend as the removal-mode worker holds it, without the admission around it: this
// process is LocalSystem in session 0, the backend holds the player's session token and SID,
// and its roots are the fixed ones of this machine. Tests fill inventories and retained trees
// themselves.
#pragma once

#include <windows.h>
#include <sddl.h>
#include <wtsapi32.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "internal/accounts.h"
#include "internal/security.h"
#include "launcher/NativeHost/uninstall/purge_backend.h"
#include "support/identity.h"
#include "support/machine_fixture.h"

namespace quenfold::testing {

class PurgeBackendTest : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    assumeIdentity("system", 0);
    HANDLE raw = nullptr;
    ASSERT_TRUE(WTSQueryUserToken(1, &raw)) << GetLastError();
    backend_ = std::make_unique<QuenfoldFullPurgeNative::Backend>();
    backend_->userToken.emplace(raw);
    const auto player = standin::accountSid("player");
    ASSERT_TRUE(player.has_value());
    backend_->sid.assign(player->begin(), player->end());
  }
  void TearDown() override {
    backend_.reset();
    MachineTest::TearDown();
  }

  QuenfoldFullPurgeNative::Backend& backend() { return *backend_; }
  PSID playerSid() { return reinterpret_cast<PSID>(backend_->sid.data()); }
  // The host path of a Windows path on drive C:.
  std::filesystem::path host(std::wstring_view path) const {
    std::string relative(path.begin() + 3, path.end());
    for (char& c : relative)
      if (c == '\\') c = '/';
    return machine() / "c" / relative;
  }
  // The player's SDDL owner and full access, for objects of the personal roots.
  static std::wstring playerSddl() {
    const std::wstring sid = standin::sec::sidText(*standin::accountSid("player"));
    return L"O:" + sid + L"G:" + sid + L"D:P(A;OICI;FA;;;" + sid + L")(A;OICI;FA;;;SY)";
  }

 private:
  std::unique_ptr<QuenfoldFullPurgeNative::Backend> backend_;
};

}  // namespace quenfold::testing
