// Cost of verifying a signed release manifest of 20,000 files, against the floor set by the
// two things it cannot avoid: one EVP_DigestVerify over the manifest and parsing the same
// JSON with nlohmann json alone. Each benchmark runs five times, the repetitions of all of
// them interleaved in random order so that a change in the machine's load falls on both
// sides; the ratio of the medians is printed after the runs, on the wall clock and in CPU
// time (the fairer figure on a shared machine). Measure in the optimised build
// (build, RelWithDebInfo) for meaningful numbers.
#include <benchmark/benchmark.h>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/client/launcherrelease.h"
#include "support/release_manifest.h"

namespace {

using quenfold::testing::SignedManifest;
using quenfold::testing::SigningKey;

constexpr int kFiles = 20000;

struct Fixture {
  SigningKey key = SigningKey::generate("P-256");
  SignedManifest manifest;
  QuenfoldLauncher::ReleasePolicy policy;
  std::vector<unsigned char> derSignature;

  Fixture() {
    auto document = quenfold::testing::setupManifest();
    auto files = nlohmann::ordered_json::array();
    files.push_back(quenfold::testing::releaseFile("Quenfold.Setup.exe", 1 << 20));
    for (int i = 1; i < kFiles; ++i) {
      char path[96];
      std::snprintf(path, sizeof(path), "content/pack-%03d/Asset_%05d.dat", i % 200, i);
      char digest[65];
      std::snprintf(digest, sizeof(digest), "%064x", i * 2654435761u);
      files.push_back(quenfold::testing::releaseFile(path, 4096 + i, i % 7 == 0, digest));
    }
    document["files"] = files;
    auto deletes = nlohmann::ordered_json::array();
    for (int i = 0; i < 200; ++i) deletes.push_back("content/old-" + std::to_string(i));
    document["delete"] = deletes;
    manifest = quenfold::testing::signManifest(document, key);
    policy = quenfold::testing::policyWithKey(setupReleasePolicy(), "pilot-1", key.releaseKey());

    // The same signature in DER form, as EVP_DigestVerify takes it.
    std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> signature(ECDSA_SIG_new(), ECDSA_SIG_free);
    ECDSA_SIG_set0(signature.get(), BN_bin2bn(manifest.signature.data(), 32, nullptr),
                   BN_bin2bn(manifest.signature.data() + 32, 32, nullptr));
    derSignature.resize(static_cast<std::size_t>(i2d_ECDSA_SIG(signature.get(), nullptr)));
    unsigned char* out = derSignature.data();
    i2d_ECDSA_SIG(signature.get(), &out);
  }
};

const Fixture& fixture() {
  static const Fixture value;
  return value;
}

std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> publicKey() {
  const auto der = fixture().key.publicKey();
  const unsigned char* cursor = der.data();
  return {d2i_PUBKEY(nullptr, &cursor, static_cast<long>(der.size())), EVP_PKEY_free};
}

bool digestVerify(EVP_PKEY* key) {
  const auto& f = fixture();
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  return EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
         EVP_DigestVerify(context.get(), f.derSignature.data(), f.derSignature.size(),
                          reinterpret_cast<const unsigned char*>(f.manifest.text.data()), f.manifest.text.size()) == 1;
}

void VerifyRelease(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) {
    auto release = QuenfoldLauncher::verifyRelease(f.manifest.manifest(), f.manifest.signature, f.policy);
    benchmark::DoNotOptimize(release);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.manifest.text.size()));
}

void DigestVerify(benchmark::State& state) {
  const auto key = publicKey();
  for (auto _ : state) {
    if (!digestVerify(key.get())) state.SkipWithError("signature refused");
  }
}

void ParseJson(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) {
    auto value = nlohmann::json::parse(f.manifest.text);
    benchmark::DoNotOptimize(value);
  }
}

void DigestVerifyPlusParseJson(benchmark::State& state) {
  const auto& f = fixture();
  const auto key = publicKey();
  for (auto _ : state) {
    if (!digestVerify(key.get())) state.SkipWithError("signature refused");
    auto value = nlohmann::json::parse(f.manifest.text);
    benchmark::DoNotOptimize(value);
  }
}

constexpr int kRepetitions = 5;

BENCHMARK(VerifyRelease)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions);
BENCHMARK(DigestVerify)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions);
BENCHMARK(ParseJson)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions);
BENCHMARK(DigestVerifyPlusParseJson)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions);

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const auto middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Keeps the real and CPU time per iteration of every repetition to print the ratio of the
// medians at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs)
      if (!run.error_occurred && run.run_type == Run::RT_Iteration) {
        auto& times = times_[run.run_name.function_name];
        times.real.push_back(run.GetAdjustedRealTime());
        times.cpu.push_back(run.GetAdjustedCPUTime());
      }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const auto verify = times_.find("VerifyRelease");
    const auto floor = times_.find("DigestVerifyPlusParseJson");
    if (verify == times_.end() || floor == times_.end()) return;
    std::printf("\nManifest: %d files, %zu bytes; medians of %zu runs\n", kFiles, fixture().manifest.text.size(),
                verify->second.real.size());
    const auto line = [](const char* clock, const std::vector<double>& verifyTimes, const std::vector<double>& floorTimes) {
      const double v = median(verifyTimes), f = median(floorTimes);
      std::printf("%-10s verifyRelease %.3f ms / (EVP_DigestVerify + nlohmann parse) %.3f ms = %.2f (goal <= 1.5)\n",
                  clock, v, f, f > 0 ? v / f : 0.0);
    };
    line("wall clock", verify->second.real, floor->second.real);
    line("CPU time", verify->second.cpu, floor->second.cpu);
  }

 private:
  struct Times {
    std::vector<double> real, cpu;
  };
  std::map<std::string, Times> times_;
};

}  // namespace

int main(int argc, char** argv) {
  // Interleaved repetitions unless the command line says otherwise (a later flag wins).
  std::vector<char*> arguments(argv, argv + argc);
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  arguments.insert(arguments.begin() + 1, interleave);
  argc = static_cast<int>(arguments.size());
  arguments.push_back(nullptr);
  argv = arguments.data();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  fixture();  // build and sign the manifest before timing
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
