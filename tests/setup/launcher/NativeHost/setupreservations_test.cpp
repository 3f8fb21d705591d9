// Reservation objects: which paths are reservations, which of them are public, and the one
// exact descriptor each kind must carry.
#include "launcher/NativeHost/setupreservations.h"

#include <sddl.h>

#include <gtest/gtest.h>

#include "inventory_fixture.h"
#include "launcher/NativeHost/setupmaintenanceinternal.h"
#include "launcher/NativeHost/setupstorage.h"

namespace {
using quenfold::testing::inventorySite;
using quenfold::testing::checkSite;
using quenfold::testing::reservationSddl;

constexpr const char* kUnit = "setup/launcher/NativeHost/setupreservations.cpp";

TEST(Reservations, PathsAndPublicObjects) {
  struct Case {
    const char* path;
    bool directory;
    std::uint64_t size;
    bool under, isPublic;
  };
  const std::vector<Case> cases = {
      {"broker/identity-provision-v1", true, 0, true, true},
      {"broker/identity-provision-v1", false, 0, true, false},
      {"broker/identity-provision-v1", true, 1, true, false},
      {"broker/identity-provision-v2/attempt.txt", false, 65536, true, true},
      {"broker/identity-provision-v2/attempt.txt", false, 65537, true, false},
      {"broker/identity-provision-v2/attempt.txt", true, 0, true, false},
      {"broker/identity-provision-v1/broker-provision-receipt.json", false, 0, true, true},
      {"broker/identity-provision-v1/failure.json", false, 10, true, true},
      {"broker/identity-provision-v1/broker.csr.der", false, 10, true, true},
      {"broker/identity-provision-v1/broker-spki.der", false, 10, true, true},
      {"broker/identity-provision-v1/sub", true, 0, true, false},
      {"broker/identity-provision-v1/sub/attempt.txt", false, 1, true, false},
      {"broker/identity-provision-v1/attempt.txt.bak", false, 1, true, false},
      {"broker/identity-provision-v10", true, 0, false, false},
      {"broker/identity-provision-v3", true, 0, false, false},
      {"broker", true, 0, false, false},
      {"broker/QuenfoldBroker.exe", false, 1, false, false},
      {"x/broker/identity-provision-v1", true, 0, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QuenfoldSetupMaintenance::underReservation(c.path), c.under) << c.path;
    EXPECT_EQ(QuenfoldSetupReservations::publicObject(c.path, c.directory, c.size), c.isPublic)
        << c.path << " directory " << c.directory << " size " << c.size;
  }
}

std::vector<std::uint8_t> descriptorBytes(const std::wstring& sddl) {
  PSECURITY_DESCRIPTOR raw = nullptr;
  EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &raw, nullptr));
  const QuenfoldLauncher::LocalMemory owned{raw};
  const auto* bytes = static_cast<const std::uint8_t*>(raw);
  return std::vector<std::uint8_t>(bytes, bytes + GetSecurityDescriptorLength(raw));
}

TEST(Reservations, ExactDescriptorTable) {
  const std::wstring broker = QuenfoldSetupStorage::kBrokerServiceSid;
  struct Case {
    const char* name;
    std::wstring sddl;
    bool directory, exact;
  };
  const std::vector<Case> cases = {
      {"FileExact", reservationSddl(false), false, true},
      {"FolderExact", reservationSddl(true), true, true},
      {"FileReversed", L"O:SYG:SYD:P(A;;FR;;;" + broker + L")(A;;FA;;;SY)", false, true},
      {"FileGenericAll", L"O:SYG:BAD:P(A;;GA;;;SY)(A;;GR;;;" + broker + L")", false, true},
      {"FileAsFolder", reservationSddl(false), true, false},
      {"FolderAsFile", reservationSddl(true), false, false},
      {"FileThirdPrincipal", L"O:SYG:SYD:P(A;;FA;;;SY)(A;;FR;;;" + broker + L")(A;;FR;;;BU)", false, false},
      {"FileNoBroker", L"O:SYG:SYD:P(A;;FA;;;SY)", false, false},
      {"FileBrokerFull", L"O:SYG:SYD:P(A;;FA;;;SY)(A;;FA;;;" + broker + L")", false, false},
      {"FileBrokerTraverse", L"O:SYG:SYD:P(A;;FA;;;SY)(A;;0x1200a9;;;" + broker + L")", false, false},
      {"FileInherits", L"O:SYG:SYD:P(A;OICI;FA;;;SY)(A;OICI;FR;;;" + broker + L")", false, false},
      {"FolderNoInheritance", L"O:SYG:SYD:P(A;;FA;;;SY)(A;;0x1200a9;;;" + broker + L")", true, false},
      {"FolderObjectInheritOnly", L"O:SYG:SYD:P(A;OI;FA;;;SY)(A;OI;0x1200a9;;;" + broker + L")", true, false},
      {"FolderBrokerReadOnly", L"O:SYG:SYD:P(A;OICI;FA;;;SY)(A;OICI;FR;;;" + broker + L")", true, false},
      {"OwnedByAdministrators", L"O:BAG:SYD:P(A;;FA;;;SY)(A;;FR;;;" + broker + L")", false, false},
      {"OwnedByBroker", L"O:" + broker + L"G:SYD:P(A;;FA;;;SY)(A;;FR;;;" + broker + L")", false, false},
      {"NotProtected", L"O:SYG:SYD:(A;;FA;;;SY)(A;;FR;;;" + broker + L")", false, false},
      {"SystemTwice", L"O:SYG:SYD:P(A;;FA;;;SY)(A;;FA;;;SY)", false, false},
      {"BrokerTwice", L"O:SYG:SYD:P(A;;FR;;;" + broker + L")(A;;FR;;;" + broker + L")", false, false},
      {"SystemLess", L"O:SYG:SYD:P(A;;FR;;;SY)(A;;FR;;;" + broker + L")", false, false},
      {"DenyEntry", L"O:SYG:SYD:P(D;;FA;;;SY)(A;;FR;;;" + broker + L")", false, false},
      {"NoDacl", L"O:SYG:SY", false, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(QuenfoldSetupReservations::exactAuthority(descriptorBytes(c.sddl), c.directory), c.exact) << c.name;
  EXPECT_FALSE(QuenfoldSetupReservations::exactAuthority({}, false));
}

class ReservationObjects : public quenfold::testing::InventoryTest {};

TEST_F(ReservationObjects, InspectReadsTheObjectsOwnDescriptor) {
  tree()
      .directory("broker/identity-provision-v1", reservationSddl(true))
      .file("broker/identity-provision-v1/attempt.txt", "1", reservationSddl(false))
      .file("broker/identity-provision-v1/failure.json", "{}");
  const auto open = [&](const char* relative, bool directory, DWORD access = GENERIC_READ) {
    return QuenfoldSetupMaintenance::Detail::open(tree().path(relative), directory, access, FILE_SHARE_READ);
  };
  const auto folder = open("broker/identity-provision-v1", true);
  const auto record = open("broker/identity-provision-v1/attempt.txt", false);
  EXPECT_NO_THROW(QuenfoldSetupReservations::inspect(folder.get(), true));
  EXPECT_NO_THROW(QuenfoldSetupReservations::inspect(record.get(), false));
  EXPECT_TRUE(QuenfoldSetupReservations::exactAuthority(QuenfoldSetupReservations::security(record.get()), false));

  const auto exact = checkSite(kUnit, "Exact SYSTEM/full broker/read reservation authority");
  EXPECT_EQ(inventorySite([&] { QuenfoldSetupReservations::inspect(record.get(), true); }), exact) << "the wrong kind";
  const auto sealed = open("broker/identity-provision-v1/failure.json", false);
  EXPECT_EQ(inventorySite([&] { QuenfoldSetupReservations::inspect(sealed.get(), false); }), exact)
      << "sealed as maintenance seals, not as the broker does";

  // A handle that may not read the descriptor: the failure keeps 13, not the call's code.
  const auto blind = open("broker/identity-provision-v1/attempt.txt", false, FILE_READ_ATTRIBUTES);
  try {
    QuenfoldSetupReservations::security(blind.get());
    FAIL() << "read a descriptor without READ_CONTROL";
  } catch (const QuenfoldSetupMaintenance::Detail::AdmissionFailure& e) {
    EXPECT_EQ(e.code().value(), 13);
    EXPECT_EQ((quenfold::testing::CheckSite{e.file, e.line}), checkSite(kUnit, "Reservation security read"));
  }
}

TEST_F(ReservationObjects, DescriptorOverSixtyFourKibibytesIsRefused) {
  GTEST_SKIP() << "the stand-in keeps a descriptor in an extended attribute of about 4 KiB at most "
                  "(platform/LIMITS.md); a reservation object cannot carry one over 65,536 bytes here";
}

}  // namespace
