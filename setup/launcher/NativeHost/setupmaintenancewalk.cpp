#include "launcher/NativeHost/setupmaintenancewalk.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "launcher/NativeHost/hostfailures.h"
#include "launcher/NativeHost/setupprogress.h"
#include "launcher/NativeHost/setupreservations.h"
#include "src/client/launcherrelease.h"
#include "src/client/launchertext.h"

namespace QuenfoldSetupMaintenance {

void ContentScan::operator()(HANDLE object, Object& entry) const {
  if (!entry.directory) entry.digest = Detail::hash(object);
}

namespace Detail {
namespace {

// Inert files are opened for their metadata and deletion only, never for their data.
constexpr DWORD kInertFileAccess = READ_CONTROL | DELETE | FILE_READ_ATTRIBUTES;

class Walk {
 public:
  Walk(const std::wstring& root, bool deleteAccess, const WalkPolicy& policy, const WalkLimits& limits, Tree& tree)
      : root_(root),
        prefix_(root.size() + (!root.empty() && QuenfoldLauncher::isPathSeparator(root.back()) ? 0 : 1)),
        deleteAccess_(deleteAccess),
        policy_(policy),
        limits_(limits),
        tree_(tree) {}

  void traverse();
  void hashFiles();

 private:
  void enumerate(const std::wstring& directory);
  void handle(const std::wstring& path, bool directory);
  std::string relativeName(const std::wstring& path) const;
  void work();

  const std::wstring& root_;
  const std::size_t prefix_;  // characters of a child's path before its relative name
  const bool deleteAccess_;
  const WalkPolicy& policy_;
  const WalkLimits& limits_;
  Tree& tree_;

  std::vector<std::wstring> stack_;
  std::vector<std::wstring> queue_;
  std::mutex lock_;  // the tree's objects and handles, the byte sum and the first failure
  std::uint64_t bytes_ = 0;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> stop_{false};
  std::exception_ptr failure_;
};

// Directories on this thread, parents before children; files only queued.
void Walk::traverse() {
  stack_.push_back(root_);
  while (!stack_.empty()) {
    std::wstring path = std::move(stack_.back());
    stack_.pop_back();
    const DWORD attributes = GetFileAttributesW(native(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) fail("Inspect maintenance tree entry", GetLastError());
    require(queue_.size() + tree_.objects.size() < limits_.objects, "Bounded queued maintenance inventory");
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      queue_.push_back(std::move(path));
      continue;
    }
    handle(path, true);
    enumerate(path);
  }
}

void Walk::enumerate(const std::wstring& directory) {
  WIN32_FIND_DATAW found{};
  QuenfoldLauncher::FindHandle search{FindFirstFileW(QuenfoldLauncher::joinPath(native(directory), L"*").c_str(), &found)};
  if (!search.valid()) fail("Enumerate maintenance tree", GetLastError());
  std::unordered_set<std::string> seen;
  for (;;) {
    const std::wstring_view name(found.cFileName);
    if (name != L"." && name != L"..") {
      require((found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0, "Maintenance reparse entry refused");
      require(seen.insert(QuenfoldLauncher::lowerAscii(narrowName(name))).second, "Maintenance case alias refused");
      require(stack_.size() + queue_.size() + tree_.objects.size() < limits_.objects,
              "Bounded pending maintenance inventory");
      stack_.push_back(QuenfoldLauncher::joinPath(directory, name));
    }
    if (!FindNextFileW(search.get(), &found)) break;
  }
  const DWORD error = GetLastError();
  if (error != ERROR_NO_MORE_FILES) fail("Complete maintenance tree enumeration", error);
}

std::string Walk::relativeName(const std::wstring& path) const {
  if (path.size() <= root_.size()) return {};
  std::string name = narrowName(std::wstring_view(path).substr(prefix_));
  std::replace(name.begin(), name.end(), '\\', '/');
  return name;
}

void Walk::handle(const std::wstring& path, bool directory) {
  const DWORD access =
      directory || policy_.fileData ? GENERIC_READ | (deleteAccess_ ? DELETE : 0) : kInertFileAccess;
  auto held = std::make_unique<QuenfoldLauncher::Handle>(open(path, directory, access, FILE_SHARE_READ | FILE_SHARE_DELETE));
  const HANDLE object = held->get();

  std::string name = relativeName(path);
  if (!name.empty()) QuenfoldLauncher::validateReleasePath(name);
  policy_.check(object, directory ? QuenfoldMachineStorage::ObjectRole::SealedDirectory
                                  : QuenfoldMachineStorage::ObjectRole::SealedFile,
                name);
  streams(path);

  std::string key = QuenfoldLauncher::lowerAscii(name);
  Object entry{std::move(name), directory, directory ? 0 : length(object), {}, identity(object), true};
  if (underReservation(key)) {
    require(QuenfoldSetupReservations::publicObject(key, directory, entry.size), "Only bounded public reservation objects");
    QuenfoldSetupReservations::inspect(object, directory);
  }
  {
    std::lock_guard guard(lock_);
    require(entry.size <= limits_.bytes && bytes_ <= limits_.bytes - entry.size, "Bounded maintenance product size");
    bytes_ += entry.size;
  }
  policy_.visit(policy_.visitor, object, entry);
  advance(1, entry.size);

  std::lock_guard guard(lock_);
  // The pending and queued bounds count every object before it gets here, and the case-alias
  // check keeps the names of one folder distinct; this guards those two, no Windows tree reaches it.
  const auto hint = tree_.objects.lower_bound(key);
  require(tree_.objects.size() < limits_.objects && (hint == tree_.objects.end() || PathLess{}(key, hint->first)),
          "Bounded distinct maintenance inventory");
  tree_.objects.emplace_hint(hint, std::move(key), std::move(entry));
  tree_.handles.push_back(std::move(held));
}

void Walk::work() {
  while (!stop_.load()) {
    const std::size_t index = next_.fetch_add(1);
    if (index >= queue_.size()) return;
    try {
      handle(queue_[index], false);
    } catch (...) {
      stop_.store(true);
      std::lock_guard guard(lock_);
      if (!failure_) failure_ = std::current_exception();
      return;
    }
  }
}

// Files on up to four workers (the limit); the first failure is raised here once every worker has ended.
void Walk::hashFiles() {
  const std::size_t count = std::min<std::size_t>(limits_.workers, queue_.size());
  std::vector<std::thread> workers;
  workers.reserve(count);
  try {
    for (std::size_t i = 0; i < count; ++i) workers.emplace_back([this] { work(); });
  } catch (...) {
    stop_.store(true);
    for (auto& worker : workers) worker.join();
    throw;
  }
  for (auto& worker : workers) worker.join();
  if (failure_) std::rethrow_exception(failure_);
}

}  // namespace

Tree walk(const std::wstring& root, bool deleteAccess, const WalkPolicy& policy, const WalkLimits& limits) {
  const PhaseScope phase(L"inventory");
  Tree tree;
  tree.root = root;
  TreeRollback rollback(&tree);
  {
    Walk walk(tree.root, deleteAccess, policy, limits, tree);
    walk.traverse();
    walk.hashFiles();
  }
  rollback.committed = true;
  return tree;
}

}  // namespace Detail
}  // namespace QuenfoldSetupMaintenance
