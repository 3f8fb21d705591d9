// Reservation custody: which inventories carry the broker's reservations unchanged, when two
// descriptors are equal for custody, and the clone, copy and pin operations on real objects.
#include "launcher/NativeHost/setupreservationcustody.h"

#include <sddl.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "inventory_fixture.h"
#include "launcher/NativeHost/setupmaintenanceinternal.h"
#include "launcher/NativeHost/setupreservations.h"
#include "launcher/NativeHost/setupstorage.h"
#include "src/client/launchertext.h"
#include "support/maintenance_journal.h"

namespace {
using namespace QuenfoldSetupMaintenance;
using quenfold::testing::addJournalObject;
using quenfold::testing::checkSite;
using quenfold::testing::inventorySite;
using quenfold::testing::journalObject;
using quenfold::testing::reservationSddl;

constexpr const char* kReservations = "setup/launcher/NativeHost/setupreservations.cpp";
constexpr const char* kCustody = "setup/launcher/NativeHost/setupreservationcustody.cpp";
const std::string kV1 = "broker/identity-provision-v1";
const std::string kV2 = "broker/identity-provision-v2";
const char* const kRecords[] = {"attempt.txt", "failure.json", "broker.csr.der", "broker-spki.der",
                                "broker-provision-receipt.json"};

// Root, "broker" and both generations with all five records each: twelve reservation objects.
ObjectMap fullReservations() {
  ObjectMap map;
  std::uint32_t low = 1;
  addJournalObject(map, journalObject("", true, low++));
  addJournalObject(map, journalObject("broker", true, low++));
  for (const std::string& root : {kV1, kV2}) {
    addJournalObject(map, journalObject(root, true, low++));
    for (const char* record : kRecords) addJournalObject(map, journalObject(root + "/" + record, false, low++, 10, 'c'));
  }
  return map;
}

TEST(ReservationCustody, SkeletonsAndPresence) {
  struct Case {
    const char* name;
    std::function<void(ObjectMap&)> change;
    bool has, skeleton;
  };
  const std::vector<Case> cases = {
      {"BothGenerations", [](ObjectMap&) {}, true, true},
      {"OneGeneration", [](ObjectMap& m) { std::erase_if(m, [](const auto& e) { return e.first.starts_with(kV2); }); }, true, true},
      {"WithTheBrokerImage", [](ObjectMap& m) { addJournalObject(m, journalObject("broker/QuenfoldBroker.exe", false, 90, 1)); },
       true, false},
      {"WithoutBrokerFolder", [](ObjectMap& m) { m.erase("broker"); }, true, false},
      {"RootIsAFile", [](ObjectMap& m) { m[""] = journalObject("", false, 91, 1); }, true, false},
      {"OversizedRecord", [](ObjectMap& m) { m[kV1 + "/attempt.txt"].size = 65537; }, true, false},
      {"RecordOfTheLimit", [](ObjectMap& m) { m[kV1 + "/attempt.txt"].size = 65536; }, true, true},
      {"Subfolder", [](ObjectMap& m) { addJournalObject(m, journalObject(kV1 + "/sub", true, 92)); }, true, false},
      {"NoReservations",
       [](ObjectMap& m) { std::erase_if(m, [](const auto& e) { return underReservation(e.first); }); }, false, false},
  };
  for (const auto& c : cases) {
    ObjectMap map = fullReservations();
    c.change(map);
    EXPECT_EQ(hasReservations(map), c.has) << c.name;
    EXPECT_EQ(reservationSkeleton(map), c.skeleton) << c.name;
  }
}

TEST(ReservationCustody, SameReservationsTable) {
  const auto fixed = checkSite(kReservations, "Fixed old reservation inventory");
  const auto survives = checkSite(kReservations, "Every reservation byte survives replacement");
  const auto bounded = checkSite(kReservations, "Exact bounded reservation continuity");
  struct Case {
    const char* name;
    std::function<void(ObjectMap& old, ObjectMap& now)> change;
    quenfold::testing::CheckSite expected;
  };
  const std::vector<Case> cases = {
      {"TwelveKept", [](ObjectMap&, ObjectMap&) {}, {}},
      {"OtherObjectsMayChange",
       [](ObjectMap&, ObjectMap& now) { addJournalObject(now, journalObject("broker/QuenfoldBroker.exe", false, 90, 1)); }, {}},
      {"IdentitiesMayChange", [](ObjectMap&, ObjectMap& now) { now[kV1].identity.fileIndexLow = 99; }, {}},
      {"ThirteenthObjectAdded",
       [](ObjectMap&, ObjectMap& now) { addJournalObject(now, journalObject(kV1 + "/extra.txt", false, 93, 1)); }, bounded},
      {"GenerationAdded",
       [](ObjectMap& old, ObjectMap&) { std::erase_if(old, [](const auto& e) { return e.first.starts_with(kV2); }); }, bounded},
      {"RecordLost", [](ObjectMap&, ObjectMap& now) { now.erase(kV2 + "/failure.json"); }, survives},
      {"RecordChanged", [](ObjectMap&, ObjectMap& now) { now[kV2 + "/failure.json"].digest = std::string(64, 'd'); }, survives},
      {"RecordResized", [](ObjectMap&, ObjectMap& now) { now[kV2 + "/failure.json"].size = 11; }, survives},
      {"RecordBecameFolder", [](ObjectMap&, ObjectMap& now) { now[kV2 + "/failure.json"] = journalObject(kV2 + "/failure.json", true, 94); },
       survives},
      {"OldSubfolder", [](ObjectMap& old, ObjectMap&) { addJournalObject(old, journalObject(kV1 + "/sub", true, 95)); }, fixed},
      {"OldOversizedRecord", [](ObjectMap& old, ObjectMap&) { old[kV1 + "/attempt.txt"].size = 65537; }, fixed},
      {"OldUnknownRecord", [](ObjectMap& old, ObjectMap&) { addJournalObject(old, journalObject(kV1 + "/notes.txt", false, 96, 1)); },
       fixed},
  };
  for (const auto& c : cases) {
    ObjectMap old = fullReservations();
    ObjectMap now = fullReservations();
    c.change(old, now);
    EXPECT_EQ(inventorySite([&] { sameReservations(old, now); }), c.expected) << c.name;
  }
}

std::vector<std::uint8_t> descriptorBytes(const std::wstring& sddl) {
  PSECURITY_DESCRIPTOR raw = nullptr;
  EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &raw, nullptr)) << sddl.size();
  const QuenfoldLauncher::LocalMemory owned{raw};
  const auto* bytes = static_cast<const std::uint8_t*>(raw);
  return std::vector<std::uint8_t>(bytes, bytes + GetSecurityDescriptorLength(raw));
}

TEST(ReservationCustody, SameSecurityTable) {
  const std::wstring broker = QuenfoldSetupStorage::kBrokerServiceSid;
  const std::wstring exact = reservationSddl(false);
  struct Case {
    const char* name;
    std::wstring other;
    bool same;
  };
  const std::vector<Case> cases = {
      {"Identical", exact, true},
      {"OtherOwner", L"O:BAG:SYD:P(A;;FA;;;SY)(A;;0x120089;;;" + broker + L")", false},
      {"OtherGroup", L"O:SYG:BAD:P(A;;FA;;;SY)(A;;0x120089;;;" + broker + L")", false},
      {"NotProtected", L"O:SYG:SYD:(A;;FA;;;SY)(A;;0x120089;;;" + broker + L")", false},
      {"OneMaskBit", L"O:SYG:SYD:P(A;;FA;;;SY)(A;;0x1200a9;;;" + broker + L")", false},
      {"ReorderedEntries", L"O:SYG:SYD:P(A;;0x120089;;;" + broker + L")(A;;FA;;;SY)", false},
      {"InheritedEntryAdded", L"O:SYG:SYD:P(A;;FA;;;SY)(A;;0x120089;;;" + broker + L")(A;ID;FR;;;BU)", false},
      {"NullDacl", L"O:SYG:SYD:NO_ACCESS_CONTROL", false},
      {"NoDacl", L"O:SYG:SY", false},
  };
  const auto a = descriptorBytes(exact);
  for (const auto& c : cases) {
    EXPECT_EQ(QuenfoldSetupReservations::sameSecurity(a, descriptorBytes(c.other)), c.same) << c.name;
    EXPECT_EQ(QuenfoldSetupReservations::sameSecurity(descriptorBytes(c.other), a), c.same) << c.name;
  }
  EXPECT_FALSE(QuenfoldSetupReservations::sameSecurity(a, std::span<const std::uint8_t>(a.data(), 8)));
  EXPECT_FALSE(QuenfoldSetupReservations::sameSecurity({}, {}));
}

class ReservationObjectsCustody : public quenfold::testing::InventoryTest {
 public:
  static constexpr const wchar_t* kStaging = L"C:\\Program Files\\QuenfoldMaintenance-new-test";

  void SetUp() override {
    InventoryTest::SetUp();
    build(tree());
  }
  // The broker image, generation 1 with all five records and generation 2 with one.
  static void build(quenfold::testing::SealedTree& product) {
    product.file("broker/QuenfoldBroker.exe", "image").directory(kV1, reservationSddl(true));
    for (const char* record : kRecords) product.file(kV1 + "/" + record, std::string("v1 ") + record, reservationSddl(false));
    product.directory(kV2, reservationSddl(true)).file(kV2 + "/attempt.txt", "2", reservationSddl(false));
  }
  Tree scanProduct() { return scan<ProductionAuthority>(kRoot, false); }
  static std::vector<std::uint8_t> securityOf(const std::wstring& path, bool directory) {
    const auto handle = Detail::open(path, directory, READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_DELETE);
    return QuenfoldSetupReservations::security(handle.get());
  }
  static std::string contentOf(const std::wstring& path) {
    const auto handle = Detail::open(path, false, GENERIC_READ, FILE_SHARE_READ);
    const auto bytes = Detail::read(handle.get(), 65536);
    return std::string(bytes.begin(), bytes.end());
  }
};

TEST_F(ReservationObjectsCustody, CopiesAreByteAndDescriptorIdentical) {
  const Tree retained = scanProduct();
  createDirectory(kStaging);
  copyReservations<ProductionCreation>(retained, kStaging, nullptr);
  std::size_t copies = 0;
  for (const auto& [key, object] : retained.objects) {
    if (!underReservation(key)) continue;
    ++copies;
    const std::wstring source = QuenfoldLauncher::joinPath(kRoot, Detail::wideName(object.name));
    const std::wstring copy = QuenfoldLauncher::joinPath(kStaging, Detail::wideName(object.name));
    EXPECT_EQ(securityOf(copy, object.directory), securityOf(source, object.directory)) << key;
    if (!object.directory) {
      EXPECT_EQ(contentOf(copy), contentOf(source)) << key;
    }
  }
  EXPECT_EQ(copies, 8u);
  const Tree staged = scan<ProductionAuthority>(kStaging, false);
  EXPECT_NO_THROW(sameReservations(retained.objects, staged.objects));
  EXPECT_EQ(staged.objects.size(), 10u) << "the staging root, broker and the eight reservation objects only";

  // Copying again finds the copies in place and creates nothing over them.
  const auto again = quenfold::testing::admissionSite([&] {
    QuenfoldSetupReservations::clone(retained.handles.front()->get(), QuenfoldLauncher::joinPath(kStaging, L"broker\\identity-provision-v1\\attempt.txt"), false);
  });
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->line, checkSite(kReservations, "Create only new reservation record copy").line);
  EXPECT_EQ(again->code, ERROR_FILE_EXISTS);
  const auto folder = quenfold::testing::admissionSite([&] {
    const auto source = Detail::open(tree().path(kV1), true, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE);
    QuenfoldSetupReservations::clone(source.get(), QuenfoldLauncher::joinPath(kStaging, L"broker\\identity-provision-v1"), true);
  });
  ASSERT_TRUE(folder.has_value());
  EXPECT_EQ(folder->line, checkSite(kReservations, "Create only new reservation copy").line);
  EXPECT_EQ(folder->code, ERROR_ALREADY_EXISTS);
}

TEST_F(ReservationObjectsCustody, CloneRefusesADescriptorThatWouldChange) {
  // A record whose DACL is not protected picks up the staging folder's inheritable entries.
  tree().file("loose.txt", "x", L"O:SYG:SYD:(A;;FA;;;SY)(A;;FR;;;" + std::wstring(QuenfoldSetupStorage::kBrokerServiceSid) + L")");
  createDirectory(kStaging);
  const auto source = Detail::open(tree().path("loose.txt"), false, GENERIC_READ, FILE_SHARE_READ);
  EXPECT_EQ(inventorySite([&] {
              QuenfoldSetupReservations::clone(source.get(), QuenfoldLauncher::joinPath(kStaging, L"loose.txt"), false);
            }),
            checkSite(kReservations, "Preserve exact reservation owner/group/DACL"));
}

TEST_F(ReservationObjectsCustody, CopyProvesEachSourceFirst) {
  const Tree retained = scanProduct();
  createDirectory(kStaging);
  // Swapped behind the inventory's back: same name and bytes, another file.
  const auto record = host(kV2 + "/attempt.txt");
  std::filesystem::rename(record, host("swapped.txt"));
  std::filesystem::copy_file(host("swapped.txt"), record);
  EXPECT_EQ(inventorySite([&] { copyReservations<ProductionCreation>(retained, kStaging, nullptr); }),
            checkSite(kCustody, "Retained reservation source identity"));
}

// A record copy must hold exactly the bytes recorded, whatever the write of the copy did: one
// that came out a byte longer is refused after it was written, before the next object.
struct LongerCopyCreation : ProductionCreation {
  static QuenfoldLauncher::Handle clone(HANDLE source, const std::wstring& target, bool directory) {
    auto copy = QuenfoldSetupReservations::clone(source, target, directory);
    DWORD written = 0;
    if (!directory) {
      EXPECT_TRUE(WriteFile(copy.get(), "+", 1, &written, nullptr)) << GetLastError();
    }
    return copy;
  }
};

TEST_F(ReservationObjectsCustody, ACopyThatDiffersFromTheRecordIsRefused) {
  const Tree retained = scanProduct();
  createDirectory(kStaging);
  EXPECT_EQ(inventorySite([&] { copyReservations<LongerCopyCreation>(retained, kStaging, nullptr); }),
            checkSite(kCustody, "Exact durable reservation copy"));
  // The first record was the last object copied: nothing of the next one exists.
  std::size_t records = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(host("").parent_path() / "QuenfoldMaintenance-new-test"))
    records += entry.is_regular_file() ? 1 : 0;
  EXPECT_EQ(records, 1u);
}

TEST_F(ReservationObjectsCustody, PinnedObjectsCannotBeWrittenOrDeleted) {
  const Tree retained = scanProduct();
  const ObjectMap expected = retained.objects;
  {
    const auto pinned = pinReservations<ProductionAuthority>(kRoot, expected);
    EXPECT_EQ(pinned.size(), 8u);
    for (DWORD access : {DWORD{GENERIC_WRITE}, DWORD{DELETE}}) {
      HANDLE other = CreateFileW(tree().path(kV1 + "/attempt.txt").c_str(), access,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
      EXPECT_EQ(other, INVALID_HANDLE_VALUE);
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION)) << access;
    }
  }
  ObjectMap none = expected;
  std::erase_if(none, [](const auto& e) { return underReservation(e.first); });
  EXPECT_TRUE(pinReservations<ProductionAuthority>(kRoot, none).empty()) << "nothing recorded, nothing pinned";
}

TEST_F(ReservationObjectsCustody, PinRefusesEveryChangeSinceTheRecord) {
  // The broker's read access widened to traverse on a record: one DACL byte.
  const auto widen = [](const std::wstring& path) {
    const QuenfoldSetupStorage::Descriptor changed(
        (L"O:SYG:SYD:P(A;;FA;;;SY)(A;;0x1200a9;;;" + std::wstring(QuenfoldSetupStorage::kBrokerServiceSid) + L")").c_str());
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl(changed.get(), &present, &dacl, &defaulted));
    ASSERT_EQ(SetNamedSecurityInfoW(const_cast<LPWSTR>(path.c_str()), SE_FILE_OBJECT,
                                    DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr, dacl,
                                    nullptr),
              static_cast<DWORD>(ERROR_SUCCESS));
  };
  struct Case {
    const char* name;
    std::function<void(const quenfold::testing::SealedTree&, const std::filesystem::path&)> change;
    quenfold::testing::CheckSite expected;
  };
  const std::vector<Case> cases = {
      {"Unchanged", [](const auto&, const auto&) {}, {}},
      {"ExtraRecord", [](const auto&, const auto& host) { std::ofstream(host / kV2 / "failure.json") << "{}"; },
       checkSite(kCustody, "Exact surviving flat reservation records")},
      {"Subfolder", [](const auto&, const auto& host) { std::filesystem::create_directory(host / kV2 / "sub"); },
       checkSite(kCustody, "Exact surviving flat reservation records")},
      {"RecordDeleted", [](const auto&, const auto& host) { std::filesystem::remove(host / kV1 / "failure.json"); },
       checkSite(kCustody, "No surviving reservation record lost")},
      {"GenerationDeleted", [](const auto&, const auto& host) { std::filesystem::remove_all(host / kV2); },
       checkSite(kCustody, "Exact surviving reservation generations")},
      {"RecordRewritten",
       [](const auto&, const auto& host) { std::ofstream(host / kV1 / "attempt.txt", std::ios::in | std::ios::out) << "V"; },
       checkSite(kCustody, "Pinned surviving reservation identity/content")},
      {"RecordDaclChanged", [&](const auto& product, const auto&) { widen(product.path(kV1 + "/broker.csr.der")); },
       checkSite(kReservations, "Exact SYSTEM/full broker/read reservation authority")},
  };
  int index = 0;
  for (const auto& c : cases) {
    const std::string name = "Case" + std::to_string(index++);
    quenfold::testing::SealedTree product(L"C:\\Program Files\\" + Detail::wideName(name));
    build(product);
    const ObjectMap expected = scan<ProductionAuthority>(product.root(), false).objects;
    c.change(product, machine() / "c" / "Program Files" / name);
    EXPECT_EQ(inventorySite([&] { pinReservations<ProductionAuthority>(product.root(), expected); }), c.expected) << c.name;
  }
}

}  // namespace
