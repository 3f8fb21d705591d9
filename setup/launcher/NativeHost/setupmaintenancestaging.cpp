#include "launcher/NativeHost/setupmaintenancestaging.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "launcher/NativeHost/hostfailures.h"
#include "launcher/NativeHost/setupmaintenanceinternal.h"
#include "launcher/NativeHost/setupprogress.h"
#include "launcher/NativeHost/setupreservationcustody.h"
#include "launcher/NativeHost/setupreservations.h"
#include "src/client/launcherrelease.h"
#include "src/client/launchertext.h"

namespace QuenfoldSetupMaintenance::Detail {
namespace {

constexpr std::string_view kInstallation = "installation/";

bool inFolder(std::string_view key, std::string_view folder) {
  return key == folder || (key.size() > folder.size() && key.starts_with(folder) && key[folder.size()] == '/');
}

// The files copyExisting hands to its workers, shared by them: each takes the next index,
// the first failure stops the others at their next file.
class CopyPool {
 public:
  CopyPool(const Tree& retained, const std::wstring& staging, HANDLE parent, const StagingPolicy& policy,
           std::vector<const Object*> files)
      : retained_(retained), staging_(staging), parent_(parent), policy_(policy), files_(std::move(files)) {}

  void run() {
    const std::size_t count = std::min<std::size_t>(kCopyWorkers, files_.size());
    std::vector<std::thread> workers;
    workers.reserve(count);
    try {
      for (std::size_t i = 0; i < count; ++i) workers.emplace_back([this] { work(); });
    } catch (...) {
      stop_.exchange(true);
      for (auto& worker : workers) worker.join();
      throw;
    }
    for (auto& worker : workers) worker.join();
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  void work() {
    while (!stop_.load()) {
      const std::size_t index = next_.fetch_add(1);
      if (index >= files_.size()) return;
      try {
        copyOne(*files_[index]);
      } catch (...) {
        stop_.exchange(true);
        std::lock_guard guard(lock_);
        if (!failure_) failure_ = std::current_exception();
        return;
      }
    }
  }

  void copyOne(const Object& object) {
    live(parent_);
    const std::wstring relative = wideName(object.name);
    const auto source = open(QuenfoldLauncher::joinPath(retained_.root, relative), false, GENERIC_READ,
                             FILE_SHARE_READ | FILE_SHARE_DELETE);
    require(identity(source.get()) == object.identity, "Retained upgrade source identity");
    const auto target = policy_.file(QuenfoldLauncher::joinPath(staging_, relative));
    copy(source.get(), target.get());
    advance(1, object.size);
  }

  const Tree& retained_;
  const std::wstring& staging_;
  const HANDLE parent_;
  const StagingPolicy& policy_;
  const std::vector<const Object*> files_;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::exception_ptr failure_;
};

}  // namespace

bool carried(std::string_view key, bool launcherState) noexcept {
  if (key.empty() || inFolder(key, "broker") || inFolder(key, "bootstrap")) return false;
  if (inFolder(key, "launcher")) return launcherState;
  return true;
}

bool embeddedForm(std::string_view lowerPath) noexcept {
  return lowerPath == "broker/quenfoldbroker.exe" || lowerPath == "bootstrap/launcher/release-manifest.json" ||
         lowerPath == "bootstrap/launcher/release-manifest.sig" ||
         (lowerPath.size() > 27 && lowerPath.starts_with("bootstrap/launcher/payload/"));
}

void copyExisting(const Tree& retained, const std::wstring& staging, HANDLE parent, const StagingPolicy& policy) {
  const PhaseScope phase(L"copy-existing");
  // The inventory keys are folded, and its order finds any letter case of the key.
  const bool launcherState = retained.objects.contains("launcher/current.json");
  std::vector<const Object*> files;
  for (const auto& [key, object] : retained.objects) {
    if (!carried(key, launcherState)) continue;
    live(parent);
    // The inventory order puts every folder before what it holds, so no worker creates one.
    if (object.directory)
      policy.directory(QuenfoldLauncher::joinPath(staging, wideName(object.name)));
    else
      files.push_back(&object);
  }
  CopyPool(retained, staging, parent, policy, std::move(files)).run();
  copyReservations(retained, staging, parent, policy.directory, policy.clone);
}

Tree stage(const Tree& retained, const std::wstring& staging, const QuenfoldSetupArchive::Archive& archive, HANDLE parent,
           QuenfoldSetupComponents::Scope scope, const StagingPolicy& policy) {
  QuenfoldSetupComponents::requireArchive(archive, scope);
  policy.directory(staging);
  copyExisting(retained, staging, parent, policy);

  // Folders below the staging root that exist already, by their folded relative path.
  std::set<std::string> folders;
  if (hasReservations(retained.objects)) folders.insert("broker");
  for (const auto& entry : archive.entries) {
    const std::string_view name = entry.name;
    if (name.size() < kInstallation.size() || !name.starts_with(kInstallation)) continue;
    live(parent);
    const std::string relative(name.substr(kInstallation.size()));
    QuenfoldLauncher::validateReleasePath(relative);
    require(embeddedForm(QuenfoldLauncher::lowerAscii(relative)), "Fixed replacement installation scope");
    for (std::size_t slash = relative.find('/'); slash != std::string::npos; slash = relative.find('/', slash + 1)) {
      const std::string prefix = relative.substr(0, slash);
      if (folders.insert(QuenfoldLauncher::lowerAscii(prefix)).second)
        policy.directory(QuenfoldLauncher::joinPath(staging, wideName(prefix)));
    }
    const auto file = policy.file(QuenfoldLauncher::joinPath(staging, wideName(relative)));
    write(file.get(), entry.data);
  }

  Tree staged = policy.scan(staging, false);
  sameReservations(retained.objects, staged.objects);
  return staged;
}

}  // namespace QuenfoldSetupMaintenance::Detail
