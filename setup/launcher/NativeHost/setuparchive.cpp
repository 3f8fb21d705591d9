// Reader of the payload archive. A cursor takes bytes from the view only after it has
// checked that they are there; every length is bounded before the bytes it describes are
// taken, so a hostile count or size neither allocates nor reads past the view.
#include "launcher/NativeHost/setuparchive.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <set>
#include <string_view>

#include "src/client/launcherfailure.h"
#include "src/client/launchertext.h"

namespace QuenfoldSetupArchive {
namespace {
using QuenfoldLauncher::hexLower;
using QuenfoldLauncher::lowerAscii;
using QuenfoldLauncher::require;

constexpr std::string_view kMagic{"QFHOST01", 8};

// The files without which the managed Setup cannot start.
constexpr std::array<std::string_view, 7> kRequiredFiles{
    "Quenfold.Setup.dll", "Quenfold.Setup.runtimeconfig.json", "Quenfold.Setup.deps.json", "Quenfold.Launcher.Core.dll",
    "hostfxr.dll",        "hostpolicy.dll",                    "coreclr.dll"};

class Cursor {
 public:
  explicit Cursor(Bytes bytes) : bytes_(bytes) {}

  Bytes take(std::size_t n) {
    require(n <= bytes_.size() - at_);
    const Bytes taken = bytes_.subspan(at_, n);
    at_ += n;
    return taken;
  }
  std::uint64_t unsignedLe(std::size_t width) {
    const Bytes field = take(width);
    std::uint64_t value = 0;
    for (std::size_t i = width; i-- > 0;) value = value << 8 | field[i];
    return value;
  }
  bool atEnd() const { return at_ == bytes_.size(); }

 private:
  Bytes bytes_;
  std::size_t at_ = 0;
};

std::string_view text(Bytes bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }
}  // namespace

Archive inspect(Bytes bytes) {
  require(bytes.size() >= kMinimumBytes && bytes.size() <= kMaximumBytes);
  Cursor cursor(bytes);
  require(text(cursor.take(kMagic.size())) == kMagic);
  const std::uint64_t count = cursor.unsignedLe(4);
  require(count >= 1 && count <= kMaximumEntries);

  Archive archive;
  archive.release.entrypoint = "Quenfold.Setup.dll";
  archive.release.buildId = "embedded-setup";
  archive.release.releaseSequence = 1;
  std::set<std::string, std::less<>> files;
  std::set<std::string, std::less<>> directories;

  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t nameLength = cursor.unsignedLe(4);
    const std::uint64_t size = cursor.unsignedLe(8);
    require(nameLength >= 1 && nameLength <= kMaximumNameBytes && size <= kMaximumBytes);
    const Bytes stored = cursor.take(32);
    std::string name(text(cursor.take(nameLength)));
    QuenfoldLauncher::validateReleasePath(name);
    std::string lower = lowerAscii(name);
    require(!directories.contains(lower) && !files.contains(lower));
    for (std::size_t slash = lower.find('/'); slash != std::string::npos; slash = lower.find('/', slash + 1)) {
      const std::string_view prefix(lower.data(), slash);
      require(!files.contains(prefix));
      if (!directories.contains(prefix)) directories.emplace(prefix);
    }
    files.insert(std::move(lower));
    const Bytes data = cursor.take(size);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    const bool hashed = EVP_Digest(data.data(), data.size(), digest, &digestLength, EVP_sha256(), nullptr) == 1;
    require(hashed && digestLength == 32 && CRYPTO_memcmp(digest, stored.data(), 32) == 0);
    archive.release.files.push_back({name, static_cast<std::int64_t>(size), hexLower(digest, 32), true});
    archive.entries.push_back({std::move(name), data});
  }
  require(cursor.atEnd());

  for (const auto required : kRequiredFiles) {
    bool present = false;
    for (const auto& file : archive.release.files)
      if (file.path == required && file.size >= 1) present = true;
    require(present);
  }
  return archive;
}

}  // namespace QuenfoldSetupArchive
