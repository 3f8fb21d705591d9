// The holders against the stand-in's handle table: a counted object shows exactly when
// a handle is closed.
#include "launcher/NativeHost/setupholders.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "internal/handles.h"
#include "internal/services.h"
#include "src/client/launcherhandle.h"

namespace {
using QuenfoldLauncher::Handle;

struct Counted : standin::Object {
  explicit Counted(int& closes) : closes(closes) {}
  ~Counted() override { ++closes; }
  standin::ObjectKind kind() const override { return standin::ObjectKind::Event; }
  int& closes;
};

struct FakeService : standin::ServiceObject {
  explicit FakeService(int& deletes) : deletes(deletes) {}
  DWORD remove() override {
    ++deletes;
    return ERROR_SUCCESS;
  }
  int& deletes;
};

HANDLE counted(int& closes) { return standin::insertHandle(std::make_shared<Counted>(closes), GENERIC_ALL); }

TEST(Handle, NullAndInvalidCloseNothing) {
  const std::size_t before = standin::openHandleCount();
  { Handle none{nullptr}; }
  { Handle invalid{INVALID_HANDLE_VALUE}; }
  EXPECT_EQ(standin::openHandleCount(), before);
  EXPECT_FALSE(Handle{INVALID_HANDLE_VALUE}.valid());
}

TEST(Handle, MoveTransfersOwnershipAndClosesOnce) {
  int closes = 0;
  {
    Handle first{counted(closes)};
    Handle second{std::move(first)};
    EXPECT_EQ(first.get(), nullptr);
    EXPECT_EQ(closes, 0);
    Handle third;
    third = std::move(second);
    EXPECT_EQ(closes, 0);
  }
  EXPECT_EQ(closes, 1);
}

TEST(Handle, MoveAssignmentClosesHeldHandleFirst) {
  int a = 0, b = 0;
  Handle held{counted(a)};
  held = Handle{counted(b)};
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 0);
}

TEST(Handle, OptionalReEmplaceClosesFirstHandle) {
  int a = 0, b = 0;
  {
    std::optional<Handle> pinned;
    pinned.emplace(counted(a));
    pinned.emplace(counted(b));
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 0);
  }
  EXPECT_EQ(b, 1);
}

TEST(Handle, ContainersCloseEveryHandle) {
  int closes = 0;
  {
    std::vector<Handle> pinned;
    for (int i = 0; i < 3; ++i) pinned.emplace_back(counted(closes));
    std::vector<std::unique_ptr<Handle>> boxed;
    boxed.push_back(std::make_unique<Handle>(counted(closes)));
  }
  EXPECT_EQ(closes, 4);
}

TEST(ServiceRemovalGuard, DeletesOnlyWhenLeftByFailure) {
  int deletes = 0;
  QuenfoldLauncher::ServiceHandle service{standin::insertHandle(std::make_shared<FakeService>(deletes), DELETE)};
  { QuenfoldSetupMaintenance::ServiceRemovalGuard guard(service.get()); }
  EXPECT_EQ(deletes, 0);
  try {
    QuenfoldSetupMaintenance::ServiceRemovalGuard guard(service.get());
    throw std::runtime_error("configuration failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(deletes, 1);
}

TEST(ServiceRemovalGuard, GuardMadeDuringUnwindingStillOnlyDeletesOnItsOwnFailure) {
  int deletes = 0;
  QuenfoldLauncher::ServiceHandle service{standin::insertHandle(std::make_shared<FakeService>(deletes), DELETE)};
  struct During {
    SC_HANDLE service;
    ~During() { QuenfoldSetupMaintenance::ServiceRemovalGuard guard(service); }
  };
  try {
    During during{service.get()};
    throw std::runtime_error("outer");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(deletes, 0);
}
}  // namespace
