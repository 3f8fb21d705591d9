// Sealing and loading a 64 MiB purge plan against in-process work over the same bytes in the
// same run:
//   bench_purgeplan [MiB]   (default 64)
// save + load of the sharded plan through the stand-in (DPAPI, private files) against a
// baseline of the passes that design makes: 1 serialisation, 1 AES-256-GCM encryption and 5
// decryptions, 12 SHA-256 passes and 2 parses of the plan text. Save encrypts each part once
// and hashes its plain and protected bytes; save reads every part back (decrypt, hash both)
// before the index; its final load and the separate load each verify every part (decrypt,
// hash both) and parse the text from the parts again (decrypt, hash both).
// Goal: within 1.5x of the baseline. Run inside no machine: it makes its own.
// Build optimised:
//   cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo && cmake --build build --target bench_purgeplan
#include <windows.h>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "internal/machine.h"
#include "launcher/NativeHost/uninstall/purge_journal_codec.h"
#include "launcher/NativeHost/uninstall/purge_sharded_plan.h"
#include "support/identity.h"
#include "support/purge_scope.h"
#include "support/secured_objects.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

double seconds(const std::function<void()>& run) {
  const auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A plan of roughly `bytes` of text, shaped like captured inventories: one record per object.
json planOf(std::size_t bytes) {
  json records = json::array();
  std::size_t size = 0;
  for (std::uint64_t i = 0; size < bytes; ++i) {
    json record = {"runtime/{6B29FC40-CA47-1067-B31D-00DD010662DA}/lib/file-" + std::to_string(i) + ".dll",
                   false,
                   i * 37 % 1000000,
                   std::string(64, "0123456789abcdef"[i % 16]),
                   2718281828u,
                   i >> 16,
                   i & 0xFFFF,
                   "sha256"};
    size += record.dump().size() + 1;
    records.push_back(std::move(record));
  }
  return {{"initialJournal", QuenfoldFullPurge::encode(quenfold::testing::validPurgeJournal())}, {"roots", {{"cache", records}}}};
}

// In-process AES-256-GCM over the text in the plan's part size, `encrypt` or decrypt.
void gcmPasses(const std::string& text, int passes, bool encrypt, const std::vector<unsigned char>& key) {
  std::vector<unsigned char> out(8388608 + 16);
  unsigned char iv[12] = {};
  unsigned char tag[16] = {};
  for (int pass = 0; pass < passes; ++pass)
    for (std::size_t at = 0; at < text.size(); at += 8388608) {
      const int size = static_cast<int>(std::min<std::size_t>(8388608, text.size() - at));
      EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
      int written = 0;
      if (encrypt) {
        EVP_EncryptInit_ex(context, EVP_aes_256_gcm(), nullptr, key.data(), iv);
        EVP_EncryptUpdate(context, out.data(), &written, reinterpret_cast<const unsigned char*>(text.data() + at), size);
        EVP_EncryptFinal_ex(context, out.data() + written, &written);
        EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, 16, tag);
      } else {
        EVP_DecryptInit_ex(context, EVP_aes_256_gcm(), nullptr, key.data(), iv);
        EVP_DecryptUpdate(context, out.data(), &written, reinterpret_cast<const unsigned char*>(text.data() + at), size);
        EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, 16, tag);
        EVP_DecryptFinal_ex(context, out.data() + written, &written);  // the tag does not match: work only
      }
      EVP_CIPHER_CTX_free(context);
    }
}

void shaPasses(const std::string& text, int passes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  for (int pass = 0; pass < passes; ++pass)
    for (std::size_t at = 0; at < text.size(); at += 8388608)
      EVP_Digest(text.data() + at, std::min<std::size_t>(8388608, text.size() - at), digest, &size, EVP_sha256(), nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
  char pattern[] = "/tmp/quenfold-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const fs::path machine = pattern;
  fs::remove(machine);
  if (std::system((std::string(STANDIN_MACHINE_TOOL) + " create '" + machine.string() + "'").c_str()) != 0) return 1;
  setenv(standin::kMachineRootVariable, machine.c_str(), 1);
  quenfold::testing::assumeIdentity("system");

  const json plan = planOf(mib * 1048576);
  const std::string text = plan.dump();
  std::printf("plan text: %zu bytes, %zu parts\n", text.size(), (text.size() + 8388607) / 8388608);

  std::vector<unsigned char> key(32);
  RAND_bytes(key.data(), 32);
  double best = 1e300;
  double baseline = 1e300;
  for (int round = 0; round < 3; ++round) {
    const std::wstring staging = L"C:\\ProgramData\\plan-" + std::to_wstring(round);
    if (!quenfold::testing::createSecured(staging, L"O:SYG:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", true).valid()) return 1;
    const QuenfoldFullPurgeNative::PlanStorage storage{staging};
    QuenfoldFullPurgeNative::ShardedPlan<QuenfoldFullPurgeNative::PlanStorage> sharded(storage);
    json loaded;
    best = std::min(best, seconds([&] {
      sharded.save(plan);
      loaded = sharded.load();
    }));
    if (loaded != plan) {
      std::fprintf(stderr, "the plan did not load back equal\n");
      return 1;
    }
    baseline = std::min(baseline, seconds([&] {
      const std::string serialised = plan.dump();
      gcmPasses(serialised, 1, true, key);
      gcmPasses(serialised, 5, false, key);
      shaPasses(serialised, 12);
      for (int parse = 0; parse < 2; ++parse) loaded = json::parse(serialised);
    }));
    fs::remove_all(machine / "c" / "ProgramData" / ("plan-" + std::to_string(round)));
  }
  std::printf("save + load: %.3f s   baseline passes: %.3f s   ratio %.2fx (goal <= 1.5x)\n", best, baseline, best / baseline);
  fs::remove_all(machine);
  return 0;
}
