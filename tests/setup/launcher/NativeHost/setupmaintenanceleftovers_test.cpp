// What killed runs leave behind and when a later run removes it: only where that run first
// writes, so that a run refused before then leaves every leftover as it found it; the journal's
// temporaries in their exact form only; a complete pending uninstall key that stands for an
// absent entry until a run registers; and an erase that stops once the worker's parent is gone.
#include <gtest/gtest.h>
#include <windows.h>
#include <winreg.h>
#include <winsvc.h>

#include <algorithm>
#include <cstdint>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "launcher/NativeHost/setupbroker.h"
#include "launcher/NativeHost/setupmaintenanceinternal.h"
#include "launcher/NativeHost/setupmaintenanceleftovers.h"
#include "launcher/NativeHost/setupmaintenanceregistration.h"
#include "launcher/NativeHost/setupmaintenanceresources.h"
#include "launcher/NativeHost/setupmaintenancetransaction.h"
#include "launcher/NativeHost/setupmaintenancewalk.h"
#include "launcher/NativeHost/setupstorage.h"
#include "support/check_sites.h"
#include "support/eventlog.h"
#include "support/probe_process.h"
#include "transaction_fixture.h"

namespace {
namespace fs = std::filesystem;
using namespace QuenfoldSetupMaintenance;
using quenfold::testing::admissionSite;
using quenfold::testing::AdmissionSite;
using quenfold::testing::Failure;

AdmissionSite refusedAt(const char* unit, const char* check, int code = 13) {
  const auto site = quenfold::testing::checkSite(unit, check);
  return AdmissionSite{site.file, site.line, code};
}

constexpr const char* kTransactionUnit = "setup/launcher/NativeHost/setupmaintenancetransaction.cpp";
constexpr const wchar_t* kProgramFiles = L"C:\\Program Files\\";
constexpr const wchar_t* kGuid = L"{6B29FC40-CA47-1067-B31D-00DD010662DA}";

class Leftovers : public quenfold::testing::TransactionTest {
 protected:
  static std::wstring maintenancePath(const std::wstring& name) { return std::wstring(kMaintenance) + L"\\" + name; }
  std::vector<Failure> failures() const { return quenfold::testing::failures(machine()); }
  static std::wstring pendingName() { return std::wstring(kPendingRegistrationPrefix) + kGuid; }

  // One of each kind, as the steps that create them leave them when killed: a staging root
  // with a file, an anchor's temporary copy, a journal's temporary and a pending uninstall key
  // with one value. Returns their names as leftovers() and journalTemporaries() report them.
  std::vector<std::string> plantEachKind() {
    becomeWorker();
    if (Detail::absent(kMaintenance)) createDirectory(kMaintenance);
    if (Detail::absent(maintenancePath(L"versions"))) createDirectory(maintenancePath(L"versions"));
    const std::wstring staging = std::wstring(kProgramFiles) + L"QuenfoldMaintenance-new-" + kGuid;
    createDirectory(staging);
    const auto bytes = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("staged"), 6);
    Detail::write(createFile(staging + L"\\data.pak").get(), bytes);
    createDirectory(maintenancePath(L"versions\\") + kGuid);
    Detail::write(createFile(maintenancePath(kGuid) + L".tmp").get(), bytes);
    pendingKey(pendingName(), 1);
    std::string guid(kGuid, kGuid + std::wcslen(kGuid));
    return {"Quenfold.Machine.pending-" + guid, "QuenfoldMaintenance-new-" + guid, "versions/" + guid, guid + ".tmp"};
  }
  // What leftovers() reports, with the journal's temporaries in the maintenance root after it.
  std::vector<std::string> allLeftovers() const {
    std::vector<std::string> found = leftovers();
    if (fs::exists(host(kMaintenance)))
      for (const auto& entry : fs::directory_iterator(host(kMaintenance)))
        if (entry.path().extension() == ".tmp" || entry.path().extension() == ".TMP")
          found.push_back(entry.path().filename().string());
    return found;
  }

  // A pending key of the exact form holding the first `values` values of a valid entry.
  static void pendingKey(const std::wstring& name, std::size_t values,
                         const std::map<std::wstring, std::wstring>& entry = {}) {
    const QuenfoldSetupStorage::Descriptor descriptor(kRegistrationSddl);
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.get(), FALSE};
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, (std::wstring(kUninstallParent) + L"\\" + name).c_str(), 0, nullptr, 0,
                              KEY_ALL_ACCESS | KEY_WOW64_64KEY, &attributes, &key, nullptr),
              ERROR_SUCCESS);
    const QuenfoldSetupMaintenance::RegistryKey held{key};
    std::map<std::wstring, std::wstring> texts = entry;
    if (texts.empty()) texts[L"DisplayName"] = L"Quenfold";
    std::size_t written = 0;
    for (const auto& [value, text] : texts) {
      if (written++ == values) break;
      ASSERT_EQ(RegSetValueExW(key, value.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                               static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))),
                ERROR_SUCCESS);
    }
  }
  // The values of the registered entry, as a complete pending key must hold them.
  static std::map<std::wstring, std::wstring> entryValues() {
    HKEY opened = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kRegistrationKey, 0, KEY_READ | KEY_WOW64_64KEY, &opened), ERROR_SUCCESS);
    const QuenfoldSetupMaintenance::RegistryKey key{opened};
    std::map<std::wstring, std::wstring> out;
    for (const wchar_t* name : {L"DisplayName", L"Publisher", L"DisplayVersion", L"InstallLocation",
                                L"QuenfoldMaintenancePath", L"UninstallString", L"DisplayIcon"})
      out[name] = registryText(key.get(), name);
    return out;
  }
  static void deleteEntry() {
    ASSERT_EQ(RegDeleteKeyExW(HKEY_LOCAL_MACHINE, kRegistrationKey, KEY_WOW64_64KEY, 0), ERROR_SUCCESS);
  }

  // A broker service of the product's name with no product root beside it.
  static void orphanBroker() {
    QuenfoldLauncher::ServiceHandle manager{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE)};
    QuenfoldLauncher::ServiceHandle orphan{CreateServiceW(
        manager.get(), QuenfoldSetupBroker::kServiceName, L"Quenfold Broker", SERVICE_ALL_ACCESS,
        SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
        L"\"C:\\Program Files\\Quenfold\\broker\\QuenfoldBroker.exe\"", nullptr, nullptr, nullptr, nullptr, nullptr)};
    ASSERT_TRUE(orphan.valid()) << GetLastError();
  }
  static void deleteOrphanBroker() {
    QuenfoldLauncher::ServiceHandle manager{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)};
    QuenfoldLauncher::ServiceHandle orphan{OpenServiceW(manager.get(), QuenfoldSetupBroker::kServiceName, DELETE)};
    ASSERT_TRUE(orphan.valid()) << GetLastError();
    ASSERT_TRUE(DeleteService(orphan.get())) << GetLastError();
  }
};

// Every refusal a fresh run can meet before it first writes: the leftovers of a killed run, one
// of each kind, are all still there after it. The next run that gets past them removes them.
TEST_F(Leftovers, ARunRefusedBeforeItsFirstWriteKeepsEveryLeftover) {
  struct Case {
    const char* what;
    std::function<void()> arrange;  // on a fresh machine, before the leftovers are planted
    AdmissionSite refused;
    Failure reported;
    std::function<void()> mend;  // takes the refusal's cause away; nothing: the run stays refused
  };
  const std::vector<Case> cases = {
      {"a broker service without a product root", [&] { becomeWorker(); orphanBroker(); },
       refusedAt(kTransactionUnit, "Foreign/orphan service prevents maintenance"),
       {"maintenance-profile", "error code: 13"}, [&] { deleteOrphanBroker(); }},
      {"a product object no release admits",
       [&] {
         installWithBroker();
         Detail::write(createFile(std::wstring(kProduct) + L"\\bootstrap\\notes.txt").get(), {});
       },
       refusedAt("setup/launcher/NativeHost/setupmaintenanceadmission.cpp", "Unknown product objects prevent maintenance"),
       {"maintenance-admit", "error code: 13"}, {}},
      {"too little space for the copy",
       [&] {
         installWithBroker();
         quenfold::testing::setMachineSetting(machine(), "disk-free-bytes", "1048576");
       },
       refusedAt("setup/launcher/NativeHost/setupmaintenanceresources.cpp",
                 "Space for complete copy and recovery journal before quiescence", ERROR_DISK_FULL),
       {"maintenance-resources", "error code: 112"}, {}},
      {"a game running under the broker",
       [&] {
         fs::create_directories(machine() / "machine" / "broker");
         std::ofstream(machine() / "machine" / "broker" / "games") << 1;
         installWithBroker();
       },
       refusedAt("setup/launcher/NativeHost/setupmaintenancebroker.cpp", "Close the game before maintenance", ERROR_BUSY),
       {"maintenance-quiesce", "error code: 170"}, {}},
  };
  const auto& payload = archive(payloadFiles());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    c.arrange();
    std::vector<std::string> planted = plantEachKind();
    std::sort(planted.begin(), planted.end());
    EXPECT_EQ(admissionSite([&] { execute(payload); }), c.refused);
    EXPECT_EQ(failures(), std::vector<Failure>{c.reported});
    std::vector<std::string> left = allLeftovers();
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, planted);
    if (!c.mend) continue;
    c.mend();
    ASSERT_EQ(admissionSite([&] { execute(payload); }), std::nullopt);
    EXPECT_EQ(allLeftovers(), std::vector<std::string>{});
    expectRegisteredHere();
  }
}

// With no product root, the first write is the anchor of the Setup image; the checks of that
// image, which only read, come before the cleanup, so an image refused there keeps every leftover.
TEST_F(Leftovers, ASetupImageRefusedBeforeItIsAnchoredKeepsEveryLeftover) {
  struct Case {
    const char* what;
    quenfold::testing::ImageVariant image;
    std::function<void(const std::function<void()>&)> refused;  // asserts how the run is refused
  };
  const std::vector<Case> cases = {
      {"signed outside the publisher pins", {"", "Quenfold.Setup", "unpinned"},
       [](const std::function<void()>& run) {
         try {
           run();
           ADD_FAILURE() << "accepted";
         } catch (const std::runtime_error& error) {
           EXPECT_STREQ(error.what(), "Launcher publisher is not authorized.");
         }
       }},
      {"stamped as another product", {"", "Quenfold.Other"},
       [](const std::function<void()>& run) {
         EXPECT_EQ(admissionSite(run), refusedAt("setup/launcher/NativeHost/setupmaintenanceinternal.cpp",
                                                 "Exact maintenance product role"));
       }},
  };
  const auto& payload = archive(payloadFiles());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    runAs(quenfold::testing::anchorImage(machine(), "C:\\Images\\refused", c.image));
    std::vector<std::string> planted = plantEachKind();
    std::sort(planted.begin(), planted.end());
    c.refused([&] { execute(payload); });
    std::vector<std::string> left = allLeftovers();
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, planted);
    EXPECT_EQ(registeredAnchor(), std::nullopt);
  }
}

// A leftover staging root holds about a whole copy of the product; were it counted as used, a
// volume with room for one copy but not two would refuse every later staging run, and the one run
// that would remove it never starts. What this run's cleanup will remove counts as free; what it
// will keep does not. The volume here has a size, so its free space is what its files leave.
TEST_F(Leftovers, TheBytesALeftoverHoldsCountAsFreeOnlyWhenTheCleanupWillRemoveIt) {
  struct Case {
    const char* what;
    bool exact;  // every leftover planted is one the cleanup removes
  };
  const std::vector<Case> cases = {
      {"the leftovers of a killed run", true},
      {"a staging root holding an object the walk refuses", false},
  };
  const std::wstring staging = std::wstring(kProgramFiles) + L"QuenfoldMaintenance-new-" + kGuid;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    installWithBroker();
    const auto upgrade = upgradeFiles();
    const auto& payload = archive(upgrade);
    const std::uint64_t need = resourceNeeds(scan<ProductionAuthority>(kProduct, false), payload).disk;
    std::uint64_t reclaimable = 0;
    if (c.exact) {
      plantEachKind();
      // A staged file the size of a large product, sparse on the host: with half of it short,
      // the free space falls below the staging check's need too, which is smaller than the
      // resources check's by less than that half.
      constexpr std::uint64_t kStaged = 536870912;
      fs::resize_file(host(staging) / "data.pak", kStaged);
      reclaimable = kStaged + 6;  // and the journal temporary's six bytes
    } else {
      createDirectory(staging);
      const auto bytes = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("staged"), 6);
      Detail::write(createFile(staging + L"\\data.pak").get(), bytes);
      const QuenfoldSetupStorage::Descriptor foreign(L"O:BAG:SYD:P(A;;FA;;;SY)(A;;FA;;;BA)");
      SECURITY_ATTRIBUTES attributes{sizeof attributes, foreign.get(), FALSE};
      QuenfoldLauncher::Handle file{
          CreateFileW((staging + L"\\notes.txt").c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW, 0, nullptr)};
      ASSERT_TRUE(file.valid()) << GetLastError();
    }
    // Free space short of the need by half of what the cleanup frees, or by a byte.
    quenfold::testing::setMachineSetting(machine(), "disk-capacity-bytes", "1099511627776");
    ULARGE_INTEGER free{};
    ASSERT_TRUE(GetDiskFreeSpaceExW(kProgramFiles, &free, nullptr, nullptr));
    const std::uint64_t used = 1099511627776u - free.QuadPart;
    const std::uint64_t shortBy = c.exact ? reclaimable / 2 : 1;
    quenfold::testing::setMachineSetting(machine(), "disk-capacity-bytes", std::to_string(used + need - shortBy));
    const std::vector<std::string> planted = allLeftovers();

    if (c.exact) {
      ASSERT_EQ(admissionSite([&] { execute(payload); }), std::nullopt);
      EXPECT_EQ(allLeftovers(), std::vector<std::string>{});
      EXPECT_EQ(fixedFiles(), withReservations(upgrade));
      expectRegisteredHere();
    } else {
      EXPECT_EQ(admissionSite([&] { execute(payload); }),
                refusedAt("setup/launcher/NativeHost/setupmaintenanceresources.cpp",
                          "Space for complete copy and recovery journal before quiescence", ERROR_DISK_FULL));
      EXPECT_EQ(failures(), (std::vector<Failure>{{"maintenance-resources", "error code: 112"}}));
      EXPECT_EQ(allLeftovers(), planted);
      EXPECT_TRUE(fs::exists(host(staging) / "notes.txt"));
    }
  }
}

// A killed journal save leaves "<GUID>.tmp" in the maintenance root. Only that exact form goes:
// the GUID as the save draws it, a plain single-link file with the descriptor the save gives.
TEST_F(Leftovers, AJournalTemporaryGoesOnlyInItsExactForm) {
  const auto& payload = archive(payloadFiles());
  becomeWorker();
  createDirectory(kMaintenance);
  const auto guid = [](int n) { return L"{6B29FC40-CA47-1067-B31D-00DD010662D" + std::to_wstring(n) + L"}"; };
  const auto bytes = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("journal"), 7);
  const auto sealedFile = [&](const std::wstring& path) { Detail::write(createFile(path).get(), bytes); };
  const auto ownedBy = [&](const wchar_t* sddl) {
    return [&, sddl](const std::wstring& path) {
      const QuenfoldSetupStorage::Descriptor descriptor(sddl);
      SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.get(), FALSE};
      QuenfoldLauncher::Handle file{CreateFileW(path.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW, 0, nullptr)};
      ASSERT_TRUE(file.valid()) << GetLastError();
    };
  };
  struct Case {
    const char* what;
    std::wstring name;
    std::function<void(const std::wstring&)> make;
    bool removed;
  };
  const std::vector<Case> cases = {
      {"the save's own temporary", guid(1) + L".tmp", sealedFile, true},
      {"a lower-case GUID", L"{6b29fc40-ca47-1067-b31d-00dd010662d2}.tmp", sealedFile, false},
      {"a suffix in other letter case", guid(3) + L".TMP", sealedFile, false},
      {"a name that is no GUID", L"journal.tmp", sealedFile, false},
      {"a file owned by Administrators", guid(4) + L".tmp", ownedBy(L"O:BAG:SYD:P(A;;FA;;;SY)(A;;FA;;;BA)"), false},
      {"a folder of that name", guid(5) + L".tmp", [](const std::wstring& path) { createDirectory(path); }, false},
      {"a second name of a file elsewhere", guid(6) + L".tmp",
       [&](const std::wstring& path) {
         sealedFile(maintenancePath(L"elsewhere.bin"));
         fs::create_hard_link(host(maintenancePath(L"elsewhere.bin")), host(path));
       },
       false},
  };
  for (const auto& c : cases) c.make(maintenancePath(c.name));

  ASSERT_EQ(admissionSite([&] { execute(payload); }), std::nullopt);
  expectRegisteredHere();
  int kept = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(fs::exists(host(maintenancePath(c.name))), !c.removed) << c.what;
    kept += c.removed ? 0 : 1;
  }
  std::map<std::string, int> named;
  for (const auto& record : quenfold::testing::eventLog(machine()))
    if (record.eventId == 1002 && record.strings[5] == "error") ++named[record.strings[3] + " " + record.strings[9]];
  EXPECT_EQ(named["leftover-kept-journal-temporary 13"], kept);
  EXPECT_TRUE(failures().empty());
}

// Without the entry, a complete pending key is what Windows lists as the product: the cleanup
// keeps it, and it is the run that registers that replaces it. An incomplete one, or any once
// the entry exists, is a leftover.
TEST_F(Leftovers, ACompletePendingKeyStandsForAnAbsentEntry) {
  const auto& payload = archive(payloadFiles());
  becomeWorker();
  ASSERT_EQ(admissionSite([&] { execute(payload); }), std::nullopt);
  const auto values = entryValues();
  ASSERT_EQ(values.size(), 7u);
  struct Case {
    const char* what;
    bool entry;
    std::size_t values;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"complete, the entry absent", false, 7, true},
      {"complete beside the entry", true, 7, false},
      {"a value short, the entry absent", false, 6, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(admissionSite([&] { execute(payload); }), std::nullopt);
    pendingKey(pendingName(), c.values, values);
    if (!c.entry) deleteEntry();
    removeLeftovers(L"C:\\Program Files", kMaintenance, pins(), nullptr);
    EXPECT_EQ(leftovers(), c.kept ? std::vector<std::string>{"Quenfold.Machine.pending-{6B29FC40-CA47-1067-B31D-00DD010662DA}"}
                                  : std::vector<std::string>{});
    EXPECT_EQ(registeredAnchor().has_value(), c.entry);
  }

  // The complete key alone through a refused run and then a good one.
  pendingKey(pendingName(), 7, values);
  orphanBroker();
  EXPECT_EQ(admissionSite([&] { execute(payload); }),
            refusedAt(kTransactionUnit, "Foreign/orphan service prevents maintenance"));
  EXPECT_EQ(leftovers(), std::vector<std::string>{"Quenfold.Machine.pending-{6B29FC40-CA47-1067-B31D-00DD010662DA}"});
  deleteOrphanBroker();
  ASSERT_EQ(admissionSite([&] { execute(payload); }), std::nullopt);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  expectRegisteredHere();
}

// The erase of a leftover stops once the worker's parent has ended, with the cancellation, and
// not as a leftover kept.
TEST_F(Leftovers, AnEndedParentStopsTheCleanup) {
  std::vector<std::string> planted = plantEachKind();
  std::sort(planted.begin(), planted.end());
  const QuenfoldLauncher::Handle parent{quenfold::testing::exitedProbe()};
  EXPECT_EQ(admissionSite([&] { removeLeftovers(L"C:\\Program Files", kMaintenance, pins(), parent.get()); }),
            refusedAt("setup/launcher/NativeHost/setupmaintenanceinternal.cpp", "Maintenance parent exited",
                      ERROR_CANCELLED));
  std::vector<std::string> left = allLeftovers();
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, planted);
}

// A cleanup that cannot finish stops the run under a stage of its own, apart from the retired
// product's cleanup: here its anchor folder is a file, so the copies in it cannot be listed.
TEST_F(Leftovers, ACleanupThatCannotFinishIsReportedUnderItsOwnStage) {
  const auto& payload = archive(payloadFiles());
  becomeWorker();
  createDirectory(kMaintenance);
  Detail::write(createFile(maintenancePath(L"versions")).get(), {});
  std::optional<int> code;
  try {
    execute(payload);
  } catch (const std::system_error& failure) {
    code = failure.code().value();
  }
  EXPECT_EQ(code, ERROR_DIRECTORY);
  EXPECT_EQ(failures(), (std::vector<Failure>{{"maintenance-leftovers", "error code: 267"}}));
  EXPECT_EQ(registeredAnchor(), std::nullopt);
}

}  // namespace
