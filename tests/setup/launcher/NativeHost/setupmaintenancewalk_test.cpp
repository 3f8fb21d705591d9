// The inventory walk on small sealed trees: what a good tree yields, each hostile object
// stopping the walk at its own check with nothing left open, the workers, the bounds, the
// access the handles carry and the progress phase.
#include "launcher/NativeHost/setupmaintenancewalk.h"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "inventory_fixture.h"
#include "launcher/NativeHost/setupprogress.h"
#include "src/client/launcherrelease.h"
#include "support/eventlog.h"
#include "support/release_sites.h"

namespace {
using namespace QuenfoldSetupMaintenance;
using Detail::AdmissionFailure;
using quenfold::testing::CheckSite;
using quenfold::testing::checkSite;
namespace fs = std::filesystem;

constexpr const char* kWalk = "setup/launcher/NativeHost/setupmaintenancewalk.cpp";
constexpr const char* kHelpers = "setup/launcher/NativeHost/setupmaintenanceinternal.cpp";
constexpr const char* kReservations = "setup/launcher/NativeHost/setupreservations.cpp";

// How a walk ended: the failure's type, site, code and detail.
struct Outcome {
  std::string kind = "returned";
  CheckSite site;
  int code = 0;
  int detail = 0;
  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Outcome& o) {
  return out << o.kind << " " << o.site.file << ":" << o.site.line << " code " << o.code << " detail " << o.detail;
}

template <class F>
Outcome outcome(F&& f) {
  try {
    f();
  } catch (const AdmissionFailure& e) {
    return {"admission", {e.file, e.line}, e.code().value(), e.detail};
  } catch (const QuenfoldLauncher::ReleasePredicateFailure& e) {
    return {"release", {e.file, e.line}, 0, 0};
  } catch (const std::system_error& e) {
    return {"system", {}, e.code().value(), 0};
  }
  return {};
}

Outcome refusedAt(const char* unit, const char* text, int code = 13, int occurrence = 0) {
  return {"admission", checkSite(unit, text, occurrence), code, -1};
}

Outcome releaseRule(const std::string& name) {
  const auto site = quenfold::testing::releaseFailureSite([&] { QuenfoldLauncher::validateReleasePath(name); });
  return {"release", {site->file, site->line}, 0, 0};
}

// A storage authority refusal: the verdict travels as the detail.
Outcome authorityVerdict(int verdict) {
  return {"admission", quenfold::testing::sourceSite(kHelpers, "std::source_location::current(), verdict"), 13, verdict};
}

class Walk : public quenfold::testing::InventoryTest {
 public:
  void SetUp() override {
    InventoryTest::SetUp();
    tree().file("a.txt", "alpha").file("Dir/Mixed.TXT", "mixed case").file("Dir/sub/c.dat", std::string(300000, 'c'));
  }
  Tree scanRoot(bool deleteAccess = false) { return scan<ProductionAuthority>(kRoot, deleteAccess); }
};

TEST_F(Walk, InventoriesEveryObjectPinnedAndHashed) {
  const Tree inventory = scanRoot();
  EXPECT_EQ(inventory.root, kRoot);
  std::vector<std::string> keys;
  for (const auto& [key, object] : inventory.objects) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"", "a.txt", "dir", "dir/mixed.txt", "dir/sub", "dir/sub/c.dat"}));
  EXPECT_EQ(inventory.handles.size(), inventory.objects.size());
  EXPECT_EQ(extraHandles(), inventory.objects.size()) << "one open handle per object";

  const Object& root = inventory.at("");
  EXPECT_TRUE(root.directory);
  EXPECT_EQ(root.name, "");
  EXPECT_TRUE(root.digest.empty());
  const Object& mixed = inventory.at("dir/mixed.txt");
  EXPECT_EQ(mixed.name, "Dir/Mixed.TXT") << "the name keeps the case found on disk";
  EXPECT_EQ(mixed.size, 10u);
  const std::string text = "mixed case";
  EXPECT_EQ(mixed.digest, Detail::hash(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
  EXPECT_TRUE(mixed.hashed);
  EXPECT_EQ(inventory.at("dir/sub/c.dat").size, 300000u);
  EXPECT_TRUE(inventory.at("Dir").digest.empty());

  std::set<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> identities;
  for (const auto& [key, object] : inventory.objects)
    identities.emplace(object.identity.volumeSerial, object.identity.fileIndexHigh, object.identity.fileIndexLow);
  EXPECT_EQ(identities.size(), inventory.objects.size());

  // Pinned: nobody may open an inventoried file for writing while the tree lives.
  HANDLE writer = CreateFileW(tree().path("a.txt").c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
}

TEST_F(Walk, EmptyRootIsOneObject) {
  quenfold::testing::SealedTree empty(L"C:\\Program Files\\Empty");
  const Tree tree = scan<ProductionAuthority>(empty.root(), false);
  ASSERT_EQ(tree.objects.size(), 1u);
  EXPECT_TRUE(tree.at("").directory);
  EXPECT_EQ(tree.at("").size, 0u);
  EXPECT_EQ(tree.handles.size(), 1u);
}

TEST_F(Walk, SameNameInTwoFoldersIsNoAlias) {
  tree().file("one/Readme.txt", "1").file("two/README.TXT", "2");
  const Tree tree = scanRoot();
  EXPECT_EQ(tree.at("one/readme.txt").name, "one/Readme.txt");
  EXPECT_EQ(tree.at("two/readme.txt").name, "two/README.TXT");
}

// Each hostile object stops the walk at its own check, and nothing of the partial tree stays
// open.
TEST_F(Walk, HostileObjectsStopTheWalkAtTheirCheck) {
  struct Case {
    const char* name;
    std::function<void(Walk&, std::vector<QuenfoldLauncher::Handle>&)> arrange;
    std::function<Outcome()> expected;
    std::wstring root = kRoot;
  };
  const std::vector<Case> cases = {
      {"CaseAlias",
       [](Walk& t, auto&) {
         std::ofstream(t.host("Dir/Readme.txt")) << "1";
         std::ofstream(t.host("Dir/README.TXT")) << "2";
       },
       [] { return refusedAt(kWalk, "Maintenance case alias refused"); }},
      {"FolderLink", [](Walk& t, auto&) { fs::create_directory_symlink(t.host("Dir/sub"), t.host("Dir/link")); },
       [] { return refusedAt(kWalk, "Maintenance reparse entry refused"); }},
      {"FileLink", [](Walk& t, auto&) { fs::create_symlink(t.host("a.txt"), t.host("Dir/link.txt")); },
       [] { return refusedAt(kWalk, "Maintenance reparse entry refused"); }},
      {"HardLink", [](Walk& t, auto&) { ASSERT_EQ(::link(t.host("a.txt").c_str(), t.host("Dir/hard.txt").c_str()), 0); },
       [] { return refusedAt(kHelpers, "Physical single-link maintenance object"); }},
      {"NamedStream",
       [](Walk& t, auto&) {
         QuenfoldLauncher::Handle stream{CreateFileW((t.tree().path("a.txt") + L":hidden").c_str(), GENERIC_WRITE, 0,
                                                     nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr)};
         ASSERT_TRUE(stream.valid());
       },
       [] { return refusedAt(kHelpers, "Maintenance alternate stream refused"); }},
      {"ReservedFirstFolder", [](Walk& t, auto&) { t.tree().file("User/x.txt", "x"); },
       [] { return releaseRule("User/x.txt"); }},
      {"NonAsciiName", [](Walk& t, auto&) { std::ofstream(t.host("Dir/\xc3\xa9.txt")) << "e"; },
       [] { return releaseRule("Dir/\xc3\xa9.txt"); }},
      {"WrongOwner", [](Walk& t, auto&) { t.tree().file("Dir/owned.txt", "o", L"O:BAG:SYD:P(A;;FA;;;SY)(A;;FR;;;BA)"); },
       [] { return authorityVerdict(2); }},
      {"UsersMayWrite",
       [](Walk& t, auto&) { t.tree().file("Dir/open.txt", "o", L"O:SYG:SYD:P(A;;FA;;;SY)(A;;FRFW;;;BU)"); },
       [] { return authorityVerdict(5); }},
      {"ReservationStranger",
       [](Walk& t, auto&) {
         t.tree()
             .directory("broker/identity-provision-v1", quenfold::testing::reservationSddl(true))
             .file("broker/identity-provision-v1/x", "x", quenfold::testing::reservationSddl(false));
       },
       [] { return refusedAt(kWalk, "Only bounded public reservation objects"); }},
      {"ReservationDescriptor",
       [](Walk& t, auto&) {
         t.tree()
             .directory("broker/identity-provision-v2", quenfold::testing::reservationSddl(true))
             .file("broker/identity-provision-v2/attempt.txt", "1");
       },
       [] { return refusedAt(kReservations, "Exact SYSTEM/full broker/read reservation authority"); }},
      {"HeldForWriting",
       [](Walk& t, auto& held) {
         held.emplace_back(CreateFileW(t.tree().path("Dir/sub/c.dat").c_str(), GENERIC_WRITE,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
                                       nullptr));
         ASSERT_TRUE(held.back().valid());
       },
       [] { return refusedAt(kHelpers, "Open maintenance object", ERROR_SHARING_VIOLATION); }},
      {"MissingRoot", [](Walk&, auto&) {}, [] { return refusedAt(kWalk, "Inspect maintenance tree entry", ERROR_FILE_NOT_FOUND); },
       L"C:\\Program Files\\Missing"},
      {"RootIsAJunction",
       [](Walk& t, auto&) { fs::create_directory_symlink(t.host(), t.machine() / "c" / "Program Files" / "Junction"); },
       [] { return refusedAt(kHelpers, "Physical single-link maintenance object"); }, L"C:\\Program Files\\Junction"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case on a tree of its own beside the base tree.
    TearDown();
    SetUp();
    std::vector<QuenfoldLauncher::Handle> held;
    c.arrange(*this, held);
    const std::size_t before = standin::openHandleCount();
    EXPECT_EQ(outcome([&] { scan<ProductionAuthority>(c.root, false); }), c.expected());
    EXPECT_EQ(standin::openHandleCount(), before) << "the failed walk left handles open";
  }
}

TEST_F(Walk, FailureRestoresThePhaseAndKeepsNothing) {
  quenfold::testing::setMachineSetting(machine(), "clock-frozen", "1000");
  std::ofstream(host("Readme.txt")) << "1";
  std::ofstream(host("README.TXT")) << "2";
  {
    ProgressSession session(nullptr);
    setPhase(L"outer");
    try {
      scanRoot();
      FAIL() << "a case alias passed";
    } catch (const AdmissionFailure& e) {
      EXPECT_EQ(e.code().value(), 13);
      EXPECT_EQ(e.detail, -1);
      EXPECT_EQ((CheckSite{e.file, e.line}), checkSite(kWalk, "Maintenance case alias refused"));
    }
    EXPECT_STREQ(currentPhase(), L"outer");
    EXPECT_EQ(extraHandles(), 0u);
  }
}

TEST_F(Walk, CountsItsObjectsInItsOwnPhase) {
  quenfold::testing::setMachineSetting(machine(), "clock-frozen", "1000");
  {
    ProgressSession session(nullptr);
    setPhase(L"outer");
    const Tree tree = scanRoot();
    EXPECT_STREQ(currentPhase(), L"outer");
  }
  std::vector<std::vector<std::string>> inventory;
  for (const auto& r : quenfold::testing::eventLog(machine()))
    if (r.strings.size() == 11 && r.strings[3] == "inventory")
      inventory.push_back({r.strings[5], r.strings[7], r.strings[8]});
  const std::vector<std::vector<std::string>> expected = {{"begin", "0", "0"}, {"end", "6", "300015"}};
  EXPECT_EQ(inventory, expected);
}

// Files go to worker threads, directories stay on the calling thread. Every file waits in
// the visitor until as many workers as expected are inside at once (a deadline guards only
// against a walk that never gets there), so the count is observed, not assumed.
struct Gate {
  std::mutex lock;
  std::condition_variable changed;
  std::set<std::thread::id> fileThreads;
  std::set<std::thread::id> directoryThreads;
  std::size_t inside = 0;
  std::size_t mostInside = 0;
  std::size_t expected = 0;
};

struct GateVisitor {
  Gate* gate;
  void operator()(HANDLE, Object& entry) const {
    std::unique_lock guard(gate->lock);
    if (entry.directory) {
      gate->directoryThreads.insert(std::this_thread::get_id());
      return;
    }
    gate->fileThreads.insert(std::this_thread::get_id());
    gate->mostInside = std::max(gate->mostInside, ++gate->inside);
    gate->changed.notify_all();
    gate->changed.wait_for(guard, std::chrono::seconds(60), [&] { return gate->mostInside >= gate->expected; });
    --gate->inside;
  }
};

TEST_F(Walk, FilesAreHashedOnAtMostFourWorkers) {
  for (const auto& [files, workers] : {std::pair<int, std::size_t>{10, 4}, {3, 3}}) {
    SCOPED_TRACE(files);
    quenfold::testing::SealedTree root(L"C:\\Program Files\\Workers" + std::to_wstring(files));
    for (int i = 0; i < files; ++i) root.file("f" + std::to_string(i) + "/x.bin", "x");
    Gate gate;
    gate.expected = workers;
    const Tree tree = inspectTree<ProductionAuthority>(root.root(), false, GateVisitor{&gate});
    EXPECT_EQ(gate.fileThreads.size(), workers);
    EXPECT_EQ(gate.mostInside, workers);
    EXPECT_EQ(gate.directoryThreads, std::set{std::this_thread::get_id()});
    EXPECT_FALSE(gate.fileThreads.contains(std::this_thread::get_id()));
    EXPECT_EQ(tree.objects.size(), static_cast<std::size_t>(2 * files + 1));
  }
}

// A failing worker: the walk raises its failure only after every worker has left the
// visitor, and closes everything it opened.
TEST_F(Walk, WorkerFailureIsRaisedAfterAllWorkersEnded) {
  for (int i = 0; i < 12; ++i) tree().file("many/f" + std::to_string(i), std::to_string(i));
  struct Refused : std::runtime_error {
    Refused() : std::runtime_error("refused by the visitor") {}
  };
  std::atomic<int> inside{0};
  std::atomic<int> insideAtEnd{-1};
  auto visitor = [&](HANDLE object, Object& entry) {
    ++inside;
    if (entry.name == "many/f5") {
      --inside;
      throw Refused();
    }
    if (!entry.directory) entry.digest = Detail::hash(object);
    --inside;
  };
  const std::size_t before = standin::openHandleCount();
  EXPECT_THROW(
      {
        try {
          inspectTree<ProductionAuthority>(kRoot, false, visitor);
        } catch (const Refused&) {
          insideAtEnd = inside.load();
          throw;
        }
      },
      Refused);
  EXPECT_EQ(insideAtEnd.load(), 0);
  EXPECT_EQ(standin::openHandleCount(), before);
}

// The object bound, through a smaller limit: exactly the limit passes, one more entry fails
// as it is found; a limit of no object refuses the root itself.
TEST_F(Walk, ObjectBound) {
  const auto walkWith = [&](std::uint64_t objects) {
    ContentScan visitor;
    return Detail::walk(kRoot, false, Detail::walkPolicy<ProductionAuthority>(visitor), Detail::WalkLimits{objects});
  };
  EXPECT_EQ(walkWith(6).objects.size(), 6u);
  EXPECT_EQ(outcome([&] { walkWith(5); }), refusedAt(kWalk, "Bounded pending maintenance inventory"));
  EXPECT_EQ(outcome([&] { walkWith(0); }), refusedAt(kWalk, "Bounded queued maintenance inventory"));
  EXPECT_EQ(Detail::kInventoryObjects, 500000u);
}

// The byte bound at its real size, with sparse files that are measured but never read.
TEST_F(Walk, ByteBoundIsSixtyFourGiB) {
  constexpr std::uint64_t kHalf = 32ull << 30;
  quenfold::testing::SealedTree big(L"C:\\Program Files\\Big");
  big.file("one.bin", "").file("two.bin", "");
  const auto hostOf = [&](const char* name) { return machine() / "c" / "Program Files" / "Big" / name; };
  ASSERT_EQ(::truncate(hostOf("one.bin").c_str(), kHalf), 0);
  ASSERT_EQ(::truncate(hostOf("two.bin").c_str(), kHalf), 0);
  const auto measure = [&] { return inspectTree<ProductionAuthority>(big.root(), false, [](HANDLE, Object&) {}); };
  EXPECT_EQ(measure().objects.size(), 3u) << "exactly 64 GiB passes";

  big.file("three.bin", "!");
  EXPECT_EQ(outcome(measure), refusedAt(kWalk, "Bounded maintenance product size"));
  ASSERT_EQ(::unlink(hostOf("three.bin").c_str()), 0);
  ASSERT_EQ(::unlink(hostOf("two.bin").c_str()), 0);
  ASSERT_EQ(::truncate(hostOf("one.bin").c_str(), 2 * kHalf + 1), 0);
  EXPECT_EQ(outcome(measure), refusedAt(kWalk, "Bounded maintenance product size")) << "one file over the bound";
}

// The delete disposition is cleared again at once: it only shows whether the handle carries
// DELETE.
bool carriesDelete(HANDLE object) {
  FILE_DISPOSITION_INFO keep{};
  keep.DeleteFile = FALSE;
  return SetFileInformationByHandle(object, FileDispositionInfo, &keep, sizeof keep) != FALSE;
}

bool readsData(HANDLE object) {
  char byte = 0;
  DWORD got = 0;
  LARGE_INTEGER zero{};
  return SetFilePointerEx(object, zero, nullptr, FILE_BEGIN) && ReadFile(object, &byte, 1, &got, nullptr) != FALSE;
}

// An authority of the inert kind, as the purge's versioned scan uses: files are opened without
// data access, and the check is given each object's relative name.
struct InertNamedAuthority {
  static constexpr bool dataAccess = false;
  static inline std::mutex lock;
  static inline std::set<std::string> names;
  static void inspectAt(HANDLE object, QuenfoldMachineStorage::ObjectRole role, const std::string& name) {
    {
      std::lock_guard guard(lock);
      names.insert(name);
    }
    Detail::authority(object, role);
  }
};

TEST_F(Walk, HandlesCarryTheAccessAsked) {
  const auto accessOf = [](const Tree& tree) {
    std::map<std::string, std::pair<bool, bool>> out;  // directory flag → {delete, data}
    for (const auto& held : tree.handles) {
      BY_HANDLE_FILE_INFORMATION info{};
      EXPECT_TRUE(GetFileInformationByHandle(held->get(), &info));
      const bool directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
      const auto seen = std::pair(carriesDelete(held->get()), directory || readsData(held->get()));
      const auto [it, first] = out.emplace(directory ? "directory" : "file", seen);
      EXPECT_EQ(it->second, seen) << "every handle of a kind alike";
    }
    return out;
  };
  using Access = std::map<std::string, std::pair<bool, bool>>;
  EXPECT_EQ(accessOf(scanRoot(false)), (Access{{"directory", {false, true}}, {"file", {false, true}}}));
  EXPECT_EQ(accessOf(scanRoot(true)), (Access{{"directory", {true, true}}, {"file", {true, true}}}));

  InertNamedAuthority::names.clear();
  const auto inert = [](bool deleteAccess) {
    return inspectTree<InertNamedAuthority>(kRoot, deleteAccess, [](HANDLE, Object&) {});
  };
  EXPECT_EQ(accessOf(inert(false)), (Access{{"directory", {false, true}}, {"file", {true, false}}}));
  EXPECT_EQ(accessOf(inert(true)), (Access{{"directory", {true, true}}, {"file", {true, false}}}));
  EXPECT_EQ(InertNamedAuthority::names,
            (std::set<std::string>{"", "a.txt", "Dir", "Dir/Mixed.TXT", "Dir/sub", "Dir/sub/c.dat"}));
}

// The identity tells a recreated file from the one it replaced, even when the file system
// hands out the same inode number again.
TEST_F(Walk, RecreatedFileIsAnotherObject) {
  ObjectMap first;
  {
    const Tree inventory = scanRoot();
    first = inventory.objects;
  }
  // Recreated behind the stand-in's back, at once, with the same descriptor, so that nothing
  // but the identity can tell the two apart.
  const std::string path = host("a.txt").string();
  std::vector<char> names(4096);
  names.resize(static_cast<std::size_t>(std::max<ssize_t>(0, ::listxattr(path.c_str(), names.data(), names.size()))));
  std::map<std::string, std::string> attributes;
  for (std::size_t i = 0; i < names.size(); i += std::strlen(names.data() + i) + 1) {
    std::string value(65536, '\0');
    const ssize_t size = ::getxattr(path.c_str(), names.data() + i, value.data(), value.size());
    ASSERT_GE(size, 0);
    attributes[names.data() + i] = value.substr(0, static_cast<std::size_t>(size));
  }
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  struct stat after {};
  // Other processes of the host may take the freed inode first: try a few times.
  for (int attempt = 0; attempt < 20 && after.st_ino != before.st_ino; ++attempt) {
    ASSERT_EQ(::unlink(path.c_str()), 0);
    std::ofstream(path, std::ios::binary) << "alpha";
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
  }
  for (const auto& [name, value] : attributes) ASSERT_EQ(::setxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0), 0);
  if (after.st_ino != before.st_ino) std::cerr << "note: the inode number was not reused; this run proves less\n";
  const Tree second = scanRoot();
  EXPECT_EQ(second.at("a.txt").digest, first.at("a.txt").digest);
  EXPECT_NE(second.at("a.txt").identity, first.at("a.txt").identity);
  EXPECT_EQ(second.at("dir").identity, first.at("dir").identity);
}

}  // namespace
