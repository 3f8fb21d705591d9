#include <gtest/gtest.h>
#include <windows.h>

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "internal/image_resources.h"
#include "support/images.h"
#include "support/machine_fixture.h"

namespace {
namespace fs = std::filesystem;
using quenfold::testing::readBytes;
using quenfold::testing::stampImage;
using quenfold::testing::writeBytes;

constexpr const char* kChildVariable = "QUENFOLD_OWN_IMAGE_EXPECTED";

std::string resourceBytes(LPCWSTR name, LPCWSTR type) {
  HRSRC info = FindResourceW(nullptr, name, type);
  if (info == nullptr) return "<not found " + std::to_string(GetLastError()) + ">";
  HGLOBAL loaded = LoadResource(nullptr, info);
  const DWORD size = SizeofResource(nullptr, info);
  const auto* data = static_cast<const char*>(LockResource(loaded));
  return data == nullptr ? "<null>" : std::string(data, size);
}

// Runs in a stamped copy of this test program (see OwnImage.ReadsResourcesOfTheStampedImage).
TEST(OwnImageChild, ReadsItsOwnResources) {
  const char* expected = std::getenv(kChildVariable);
  if (expected == nullptr) GTEST_SKIP() << "runs only inside a stamped copy of this program";
  EXPECT_EQ(resourceBytes(MAKEINTRESOURCEW(201), RT_RCDATA), readBytes(expected));
  EXPECT_EQ(resourceBytes(MAKEINTRESOURCEW(7), RT_RCDATA), "");

  // The view is the same for the whole process and 8-aligned in the mapped image.
  HRSRC info = FindResourceW(nullptr, MAKEINTRESOURCEW(201), RT_RCDATA);
  ASSERT_NE(info, nullptr);
  const void* first = LockResource(LoadResource(nullptr, info));
  EXPECT_EQ(first, LockResource(LoadResource(nullptr, FindResourceW(nullptr, MAKEINTRESOURCEW(201), RT_RCDATA))));
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(first) % 8, 0u);

  struct Missing {
    LPCWSTR name, type;
    DWORD error;
  } missing[] = {
      {MAKEINTRESOURCEW(202), RT_RCDATA, ERROR_RESOURCE_NAME_NOT_FOUND},
      {MAKEINTRESOURCEW(201), MAKEINTRESOURCEW(99), ERROR_RESOURCE_TYPE_NOT_FOUND},
      {L"PAYLOAD", RT_RCDATA, ERROR_RESOURCE_NAME_NOT_FOUND},
  };
  for (const auto& m : missing) {
    SetLastError(0);
    EXPECT_EQ(FindResourceW(nullptr, m.name, m.type), nullptr);
    EXPECT_EQ(GetLastError(), m.error);
  }
  int local = 0;
  EXPECT_EQ(LoadResource(nullptr, reinterpret_cast<HRSRC>(&local)), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(OwnImage, UnstampedImageHasNoResources) {
  SetLastError(0);
  EXPECT_EQ(FindResourceW(nullptr, MAKEINTRESOURCEW(201), RT_RCDATA), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_DATA_NOT_FOUND));
}

TEST(OwnImage, ReadsResourcesOfTheStampedImage) {
  char pattern[] = "/tmp/quenfold-image-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path dir = pattern;
  const fs::path copy = dir / "stamped_tests";
  fs::copy_file("/proc/self/exe", copy);
  std::string payload(100000, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 + 3);
  writeBytes(dir / "payload.bin", payload);
  writeBytes(dir / "empty.bin", "");
  ASSERT_EQ(stampImage(copy, {"--rcdata", "201", (dir / "payload.bin").string(), "--rcdata", "7",
                              (dir / "empty.bin").string(), "--string", "ProductName=Test"}),
            0);

  const pid_t child = fork();
  if (child == 0) {
    setenv(kChildVariable, (dir / "payload.bin").c_str(), 1);
    if (!freopen((dir / "child.txt").c_str(), "w", stdout)) _exit(126);
    execl(copy.c_str(), copy.c_str(), "--gtest_filter=OwnImageChild.*", nullptr);
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  const std::string report = readBytes(dir / "child.txt");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << report;
  EXPECT_NE(report.find("[  PASSED  ] 1 test."), std::string::npos) << report;
  EXPECT_EQ(report.find("SKIPPED"), std::string::npos) << report;
  fs::remove_all(dir);
}

class VersionInfo : public quenfold::testing::MachineTest {
 protected:
  fs::path image(const std::string& windowsPath) { return quenfold::testing::onDriveC(machine(), windowsPath); }

  // A stand-in executable's bytes: anything ahead of the blocks counts as the program.
  void makeProgram(const fs::path& file) { writeBytes(file, std::string(1001, 'x')); }

  void stampVersion(const fs::path& file, const std::string& product) {
    ASSERT_EQ(stampImage(file, {"--file-version", "1.2.3.4", "--product-version", "5.6.7.8", "--string",
                                "CompanyName=Quenfold", "--string", "ProductName=" + product, "--string",
                                "FileVersion=1.2.3.4"}),
              0);
  }

  std::vector<BYTE> block(LPCWSTR path) {
    DWORD handle = 99;
    const DWORD size = GetFileVersionInfoSizeW(path, &handle);
    EXPECT_EQ(handle, 0u);
    std::vector<BYTE> bytes(size);
    if (size != 0) {
      EXPECT_TRUE(GetFileVersionInfoW(path, 0, size, bytes.data()));
    }
    return bytes;
  }

  static std::wstring text(const std::vector<BYTE>& block, LPCWSTR key) {
    LPVOID value = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(block.data(), key, &value, &length)) return L"<none>";
    const auto* chars = static_cast<const wchar_t*>(value);
    EXPECT_EQ(length, std::wcslen(chars) + 1);
    return chars;
  }
};

TEST_F(VersionInfo, ReadsStringsFixedInfoAndTranslation) {
  const fs::path file = image("C:\\Program Files\\Quenfold\\App.exe");
  makeProgram(file);
  stampVersion(file, "Quenfold.Setup");
  // Folder and file names are found without regard to case, as on NTFS.
  const auto bytes = block(L"C:\\PROGRAM FILES\\quenfold\\app.EXE");
  ASSERT_FALSE(bytes.empty());

  EXPECT_EQ(text(bytes, L"\\StringFileInfo\\040904b0\\ProductName"), L"Quenfold.Setup");
  EXPECT_EQ(text(bytes, L"\\StringFileInfo\\040904b0\\CompanyName"), L"Quenfold");
  EXPECT_EQ(text(bytes, L"\\stringfileinfo\\040904B0\\PRODUCTNAME"), L"Quenfold.Setup");
  EXPECT_EQ(text(bytes, L"\\StringFileInfo\\040904b0\\LegalCopyright"), L"<none>");
  EXPECT_EQ(text(bytes, L"\\StringFileInfo\\040904e4\\ProductName"), L"<none>");

  LPVOID value = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(bytes.data(), L"\\", &value, &length));
  ASSERT_EQ(length, sizeof(VS_FIXEDFILEINFO));
  VS_FIXEDFILEINFO fixed;
  std::memcpy(&fixed, value, sizeof fixed);
  EXPECT_EQ(fixed.dwSignature, static_cast<DWORD>(VS_FFI_SIGNATURE));
  EXPECT_EQ(fixed.dwFileVersionMS, 0x00010002u);
  EXPECT_EQ(fixed.dwFileVersionLS, 0x00030004u);
  EXPECT_EQ(fixed.dwProductVersionMS, 0x00050006u);
  EXPECT_EQ(fixed.dwProductVersionLS, 0x00070008u);

  ASSERT_TRUE(VerQueryValueW(bytes.data(), L"\\VarFileInfo\\Translation", &value, &length));
  ASSERT_EQ(length, 4u);
  const auto* words = static_cast<const BYTE*>(value);
  EXPECT_EQ(words[0] | words[1] << 8, 0x0409);
  EXPECT_EQ(words[2] | words[3] << 8, 0x04b0);

  std::vector<BYTE> small(bytes.size() - 1);
  EXPECT_FALSE(GetFileVersionInfoW(L"C:\\Program Files\\Quenfold\\App.exe", 0, static_cast<DWORD>(small.size()),
                                   small.data()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
}

TEST_F(VersionInfo, RestampingReplacesTheBlockAndASignatureBlockIsSteppedOver) {
  const fs::path file = image("C:\\Program Files\\Quenfold\\App.exe");
  makeProgram(file);
  stampVersion(file, "First1");
  const auto firstSize = fs::file_size(file);
  stampVersion(file, "Second");
  EXPECT_EQ(fs::file_size(file), firstSize);
  EXPECT_EQ(text(block(L"C:\\Program Files\\Quenfold\\App.exe"), L"\\StringFileInfo\\040904b0\\ProductName"), L"Second");

  // A signature block after the resource block: the resources are still found, and the tool
  // refuses to change the signed image.
  std::string bytes = readBytes(file);
  std::string signature(40, 's');
  signature.append(standin::image::kSignatureMagic, 8);
  standin::image::storeLe(signature, signature.size() + 8, 8);
  writeBytes(file, bytes + signature);
  EXPECT_EQ(text(block(L"C:\\Program Files\\Quenfold\\App.exe"), L"\\StringFileInfo\\040904b0\\ProductName"), L"Second");
  EXPECT_NE(stampImage(file, {"--string", "ProductName=Third"}), 0);
}

// Files that are no usable version source, each refused with its own error.
TEST_F(VersionInfo, RefusesImagesWithoutAValidVersionResource) {
  using standin::image::encodeResourceBlock;
  const std::string program(1000, 'x');
  std::string versionless = program + encodeResourceBlock({{10, 201, "payload"}});
  std::string pastFile = program + encodeResourceBlock({{16, 1, "v"}});
  pastFile[pastFile.size() - 4] = 1;  // block length beyond the file
  std::string entryPastBlock = program + encodeResourceBlock({{16, 1, std::string(64, 'v')}});
  entryPastBlock[program.size() + 8 + 16] = static_cast<char>(0x7f);  // entry size runs past the block
  std::string badRoot(64, '\0');
  badRoot[0] = static_cast<char>(200);  // the root claims more bytes than the resource holds
  std::string badSignature = program + encodeResourceBlock({{16, 1, "v"}});
  badSignature.append(standin::image::kSignatureMagic, 8);
  standin::image::storeLe(badSignature, 1u << 20, 8);

  struct Case {
    const char* name;
    std::string bytes;
    DWORD error;
  } cases[] = {
      {"plain program", program, ERROR_RESOURCE_DATA_NOT_FOUND},
      {"no version resource", versionless, ERROR_RESOURCE_TYPE_NOT_FOUND},
      {"block longer than the file", pastFile, ERROR_BAD_EXE_FORMAT},
      {"entry beyond its block", entryPastBlock, ERROR_BAD_EXE_FORMAT},
      {"signature longer than the file", badSignature, ERROR_BAD_EXE_FORMAT},
      {"root longer than the resource", program + encodeResourceBlock({{16, 1, badRoot}}), ERROR_INVALID_DATA},
  };
  for (const auto& c : cases) {
    writeBytes(image("C:\\Program Files\\case.exe"), c.bytes);
    SetLastError(0);
    DWORD handle = 0;
    EXPECT_EQ(GetFileVersionInfoSizeW(L"C:\\Program Files\\case.exe", &handle), 0u) << c.name;
    EXPECT_EQ(GetLastError(), c.error) << c.name;
  }
  SetLastError(0);
  EXPECT_EQ(GetFileVersionInfoSizeW(L"C:\\Program Files\\absent.exe", nullptr), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

// Runs a call on a thread with a small stack, as a reader of untrusted bytes must fit.
void onSmallStack(const std::function<void()>& call) {
  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, 256 * 1024), 0);
  pthread_t thread;
  auto run = [](void* argument) -> void* {
    (*static_cast<const std::function<void()>*>(argument))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attributes, run, const_cast<std::function<void()>*>(&call)), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
}

// A 64 KiB resource can nest thousands of levels: the reader walks them without a level of
// its own stack per level, and a malformed node at the bottom still refuses the whole.
TEST_F(VersionInfo, DeeplyNestedResourceIsReadWithoutRecursion) {
  constexpr std::size_t kLevels = 5000;
  constexpr std::size_t kRoot = 40;  // header, "VS_VERSION_INFO" with its terminator, padding
  constexpr std::size_t kStep = 12;  // header, key "a" with its terminator, padding
  constexpr std::size_t kSize = kRoot + (kLevels - 1) * kStep + 10;
  auto nested = [&](bool malformed) {
    std::string raw(kSize, '\0');
    auto node = [&](std::size_t at, std::u16string_view key) {
      raw[at] = static_cast<char>((kSize - at) & 0xff);
      raw[at + 1] = static_cast<char>((kSize - at) >> 8);
      for (std::size_t i = 0; i < key.size(); ++i) raw[at + 6 + 2 * i] = static_cast<char>(key[i]);
    };
    node(0, u"VS_VERSION_INFO");
    for (std::size_t level = 0; level < kLevels; ++level) node(kRoot + level * kStep, u"a");
    if (malformed) raw[kSize - 10] = 12;  // the innermost node runs past its parent
    return std::string(1000, 'x') + standin::image::encodeResourceBlock({{16, 1, raw}});
  };
  for (bool malformed : {false, true}) {
    writeBytes(image("C:\\Program Files\\deep.exe"), nested(malformed));
    DWORD size = 0, error = 0;
    BOOL read = FALSE;
    onSmallStack([&] {
      size = GetFileVersionInfoSizeW(L"C:\\Program Files\\deep.exe", nullptr);
      error = GetLastError();
      std::vector<BYTE> bytes(size);
      if (size != 0) read = GetFileVersionInfoW(L"C:\\Program Files\\deep.exe", 0, size, bytes.data());
    });
    if (malformed) {
      EXPECT_EQ(size, 0u);
      EXPECT_EQ(error, static_cast<DWORD>(ERROR_INVALID_DATA));
    } else {
      EXPECT_GE(size, kSize) << error;
      EXPECT_TRUE(read);
    }
  }
}

// The image is read like any file: a holder that shares no reading keeps the version out.
TEST_F(VersionInfo, ReadsTheImageUnderItsShareModes) {
  const fs::path file = image("C:\\Program Files\\Quenfold\\App.exe");
  makeProgram(file);
  stampVersion(file, "Quenfold.Setup");
  HANDLE exclusive = CreateFileW(L"C:\\Program Files\\Quenfold\\App.exe", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0,
                                 nullptr);
  ASSERT_NE(exclusive, INVALID_HANDLE_VALUE) << GetLastError();
  EXPECT_EQ(GetFileVersionInfoSizeW(L"C:\\Program Files\\Quenfold\\App.exe", nullptr), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  CloseHandle(exclusive);
  EXPECT_NE(GetFileVersionInfoSizeW(L"C:\\Program Files\\Quenfold\\App.exe", nullptr), 0u);
}

}  // namespace
