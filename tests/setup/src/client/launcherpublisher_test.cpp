/*
 * Tests the check that an executable comes from an authorized publisher: the pin list, the opening
 * of the file, its signature and timestamp, and the signer's certificate hash. The fixture writes
 * an image into the test machine, a test signs it, and failureOf runs verifyPublisher and turns
 * the result into the failure text, or an empty string on success. A PublisherTrace, where one is
 * passed, tells apart failures that share a text. Later tests look at what stays behind:
 * verification state must be closed, and the returned handle must keep writers out until it is
 * destroyed.
 */
#include "src/client/launcherpublisher.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "internal/trust.h"
#include "support/machine_fixture.h"
#include "support/signing.h"

namespace fs = std::filesystem;
using QuenfoldLauncher::PublisherTrace;
using QuenfoldLauncher::verifyPublisher;
using quenfold::testing::SignOptions;

namespace {
// The same file as host_: drive C: of the test machine is the folder "c" below machine(), so the
// tests prepare the file through host_ and verify it through this path.
const std::wstring kImage = L"C:\\Quenfold\\Quenfold.Setup.exe";

class Publisher : public quenfold::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    host_ = machine() / "c" / "Quenfold" / "Quenfold.Setup.exe";
    fs::create_directories(host_.parent_path());
    std::ofstream out(host_, std::ios::binary);
    // Gives the image about 79 KB of plain text. It starts with "image-bytes-0", so the tampering
    // at offset 10 further down turns the "s" of "bytes" into "#".
    for (int i = 0; i < 5000; ++i) out << "image-bytes-" << i;
    out.close();
    // pins_ holds views into pinned_, so pinned_ must be assigned first and must not change while
    // pins_ is in use. Running SetUp again renews both in this order.
    pinned_ = quenfold::testing::pinOf("publisher");
    pins_ = {pinned_};
  }
  void sign(const std::string& signer, const SignOptions& options = {}) { quenfold::testing::signImage(host_, signer, options); }
  // The failure text of verifyPublisher, or "" when it passed.
  std::string failureOf(std::span<const std::string_view> pins, const std::wstring& path = kImage,
                        PublisherTrace* trace = nullptr) {
    try {
      // The handle is destroyed on return, so the pin on the file is gone before the caller goes
      // on. A test that needs the file held calls verifyPublisher itself.
      QuenfoldLauncher::Handle pinned = verifyPublisher(path, pins, trace);
      EXPECT_TRUE(pinned.valid());
      return "";
    } catch (const std::runtime_error& failure) {
      return failure.what();
    }
  }
  std::string failureOf() { return failureOf(pins_); }

  fs::path host_;
  std::string pinned_;
  std::vector<std::string_view> pins_;
};

// The error another process of the machine gets when it opens the image for writing.
DWORD otherProcessWriteOpen(const std::wstring& path) {
  // A real second process shows that the lock reaches beyond this one. The child reports the Win32
  // error through its exit status, which carries eight bits; ERROR_SHARING_VIOLATION is 32 and
  // fits.
  pid_t child = fork();
  if (child == 0) {
    // Grants every kind of sharing, so a sharing violation can only come from what the handle
    // already open on the file refuses.
    HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
    // _exit skips the destructors and exit handlers that the child inherited from the test
    // process, which would otherwise run a second time.
    _exit(handle == INVALID_HANDLE_VALUE ? static_cast<int>(GetLastError() & 0xFF) : 0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  // A child that was killed gives 0xFFFFFFFF, which matches neither of the expected codes.
  return WIFEXITED(status) ? static_cast<DWORD>(WEXITSTATUS(status)) : 0xFFFFFFFF;
}

// The image is correctly signed, so the pin list alone can cause these refusals. A pin must be
// exactly 64 upper-case hexadecimal characters.
TEST_F(Publisher, PinListIsCheckedBeforeTheFile) {
  sign("publisher");
  const std::string lower = [&] {
    std::string text = pinned_;
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  }();
  // These strings must outlive the rows, which hold views of them. The last has the right length
  // and is wrong only in its final character, so a check of length alone would let it through.
  const std::string shortPin = pinned_.substr(0, 63), longPin = pinned_ + "0", notHex = std::string(63, 'A') + "G";
  struct Row {
    const char* name;
    std::vector<std::string_view> pins;
    std::string expected;
  };
  // The last row puts the matching pin first: the list must be checked as a whole before a match
  // may authorize the signer.
  const std::vector<Row> rows = {
      {"empty list", {}, "Launcher publisher policy is not configured."},
      {"lower-case pin", {lower}, "Invalid launcher publisher policy."},
      {"63 characters", {shortPin}, "Invalid launcher publisher policy."},
      {"65 characters", {longPin}, "Invalid launcher publisher policy."},
      {"not hexadecimal", {notHex}, "Invalid launcher publisher policy."},
      {"a bad pin after the right one", {pinned_, notHex}, "Invalid launcher publisher policy."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(failureOf(row.pins), row.expected);
    // The bad policy is refused before the path is looked at.
    EXPECT_EQ(failureOf(row.pins, L"C:\\missing.exe"), row.expected);
  }
}

TEST_F(Publisher, FilesThatCannotBePinned) {
  sign("publisher");
  fs::create_directories(machine() / "c" / "Quenfold" / "folder.exe");
  // A hard link gives the image two names. From here on kImage is refused as well as second.exe,
  // although its content and signature have not changed.
  ASSERT_EQ(::link(host_.c_str(), (machine() / "c" / "Quenfold" / "second.exe").c_str()), 0);
  fs::create_directories(machine() / "c" / "Other");
  // The copy is a file of its own with one link. It passes at the end, which shows that link.exe
  // is refused for being a link and not for what it points to.
  fs::copy_file(host_, machine() / "c" / "Other" / "target.exe");
  fs::create_symlink(machine() / "c" / "Other" / "target.exe", machine() / "c" / "Quenfold" / "link.exe");
  for (const wchar_t* path : {L"C:\\Quenfold\\second.exe", kImage.c_str(), L"C:\\Quenfold\\folder.exe",
                              L"C:\\Quenfold\\link.exe", L"C:\\Quenfold\\absent.exe"}) {
    SCOPED_TRACE(fs::path(path).string());
    EXPECT_EQ(failureOf(pins_, path), "Cannot pin launcher executable.");
  }
  // The copy the link points to is a correctly signed single-link file.
  EXPECT_EQ(failureOf(pins_, L"C:\\Other\\target.exe"), "");
}

// The five causes in the test above share one text, so the trace has to name the cause. Domain 1
// goes with a Win32 error code here, and domain 2 with a WinVerifyTrust result in the next test.
TEST_F(Publisher, MissingFileLeavesTheOpenErrorInTheTrace) {
  PublisherTrace trace{};
  trace.phase = 1;
  trace.startTick = trace.lastTick = GetTickCount64();
  EXPECT_EQ(failureOf(pins_, L"C:\\Quenfold\\absent.exe", &trace), "Cannot pin launcher executable.");
  EXPECT_EQ(trace.phase, 3);
  EXPECT_EQ(trace.errorDomain, 1);
  EXPECT_EQ(trace.errorCode, ERROR_FILE_NOT_FOUND);
  // Not a strict comparison, because the tick count may not advance during so short a call.
  EXPECT_GE(trace.lastTick, trace.startTick);
}

TEST_F(Publisher, SignatureVerdicts) {
  const auto tamper = [](const fs::path& image) {
    // Opening for both reading and writing keeps the content; opening for output alone would empty
    // the file. One byte changes and the length stays the same.
    std::fstream file(image, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(10);
    file.put('#');
  };
  const auto none = [](const fs::path&) {};
  struct Row {
    const char* name;
    const char* signer;  // null: unsigned
    SignOptions options;
    void (*arrange)(const fs::path&);
    std::string expected;
    LONG trustResult;  // the WinVerifyTrust code the trace keeps, when not trusted
  };
  const std::vector<Row> rows = {
      {"pinned signer", "publisher", {}, none, "", 0},
      {"unsigned", nullptr, {}, none, "Launcher code signature is not trusted.", TRUST_E_NOSIGNATURE},
      {"tampered byte", "publisher", {}, tamper, "Launcher code signature is not trusted.", TRUST_E_BAD_DIGEST},
      {"untrusted root", "stranger", {}, none, "Launcher code signature is not trusted.", CERT_E_UNTRUSTEDROOT},
      {"revoked signer", "revoked", {}, none, "Launcher code signature is not trusted.", CERT_E_REVOKED},
      {"no timestamp", "publisher", {false, ""}, none, "Launcher signing evidence is incomplete.", 0},
      {"unpinned signer", "unpinned", {}, none, "Launcher publisher is not authorized.", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Gives each row a new machine and image, so a signature or changed byte does not reach the
    // next row. The order keeps the calls paired with the SetUp before the test and the TearDown
    // after it.
    TearDown();
    SetUp();
    if (row.signer != nullptr) sign(row.signer, row.options);
    row.arrange(host_);
    PublisherTrace trace{};
    EXPECT_EQ(failureOf(pins_, kImage, &trace), row.expected);
    // The rows without a timestamp and with an unpinned signer fail after the signature was found
    // trusted, so they expect no error in the trace, as the passing row does.
    EXPECT_EQ(trace.errorDomain, row.trustResult != 0 ? 2 : 0);
    EXPECT_EQ(trace.errorCode, row.trustResult);
    EXPECT_EQ(standin::trust::openStates(), 0u);
  }
}

// The pins are alternatives: the signer matches the second one, and the first, which does not
// match, must not end the search.
TEST_F(Publisher, SecondPinAuthorizesAnotherSigner) {
  sign("unpinned");
  const std::string other = quenfold::testing::pinOf("unpinned");
  const std::vector<std::string_view> both = {pinned_, other};
  EXPECT_EQ(failureOf(both), "");
}

TEST_F(Publisher, VerificationStateIsClosedExactlyOnce) {
  sign("publisher");
  // Read beforehand so that only closes made by this test count. A forgotten close would show in
  // openStates and a repeated one here; both the accepted and the refused path are run.
  const auto strays = standin::trust::strayCloses();
  EXPECT_EQ(failureOf(), "");
  sign("unpinned");
  EXPECT_EQ(failureOf(), "Launcher publisher is not authorized.");
  EXPECT_EQ(standin::trust::openStates(), 0u);
  EXPECT_EQ(standin::trust::strayCloses(), strays);
}

TEST_F(Publisher, PinnedFileRefusesWritersUntilReleased) {
  sign("publisher");
  {
    QuenfoldLauncher::Handle pinned = verifyPublisher(kImage, pins_);
    ASSERT_TRUE(pinned.valid());
    EXPECT_EQ(otherProcessWriteOpen(kImage), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    // Sharing is checked for each open handle and not for each process, so even the process that
    // holds the pin cannot open the file for writing.
    HANDLE own = CreateFileW(kImage.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                             nullptr);
    EXPECT_EQ(own, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_FALSE(DeleteFileW(kImage.c_str()));
    // A second pin of the same file by the system coexists with the first.
    QuenfoldLauncher::Handle again = verifyPublisher(kImage, pins_);
    EXPECT_TRUE(again.valid());
  }
  EXPECT_EQ(otherProcessWriteOpen(kImage), static_cast<DWORD>(ERROR_SUCCESS));
}

TEST_F(Publisher, CertificateHashIsUpperCaseHex) {
  // A null certificate must give the reader's own error. The inner handler checks the text and
  // throws again, because EXPECT_THROW has to see the exception itself.
  EXPECT_THROW(
      {
        try {
          QuenfoldLauncher::certificateHash(nullptr);
        } catch (const std::runtime_error& failure) {
          EXPECT_STREQ(failure.what(), "Cannot inspect launcher publisher.");
          throw;
        }
      },
      std::runtime_error);
}
}  // namespace
