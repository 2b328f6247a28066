// Crypto packet encode followed by decode, against a bare libsodium seal and open of the same
// sizes in the same run; prints each size's ratio at the end.
#include "doze/crypto.h"

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr uint8_t kKey[DOZE_CRYPTO_KEY_SIZE] = {7,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                                                11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
                                                22, 23, 24, 25, 26, 27, 28, 29, 30, 31};
const char* const kDozeName = "BM_DozeEncodeDecode";
const char* const kSodiumName = "BM_SodiumSealOpen";

void BM_DozeEncodeDecode(benchmark::State& state) {
  // The argument is the plaintext size in bytes, one of the four sizes registered below.
  const size_t size = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> plain(size, 0x5A);
  // The packet buffer leaves room for the library's overhead plus 8 spare bytes, and the decode
  // output gets the same room so the capacity never limits decode.
  std::vector<uint8_t> packet(size + DOZE_CRYPTO_OVERHEAD + 8);
  std::vector<uint8_t> opened(packet.size());
  // Each iteration's packet goes from the encoding state to a separate decoding state, both set up
  // from the same key.
  doze_crypto_t up;
  doze_crypto_t down;
  doze_crypto_init(&up, kKey);
  doze_crypto_init(&down, kKey);
  for (auto _ : state) {
    const int len = doze_crypto_encode(&up, plain.data(), size, packet.data(), packet.size());
    const int r = doze_crypto_decode(&down, packet.data(), static_cast<size_t>(len), opened.data(),
                                     opened.size());
    // Any result other than the plaintext length ends the run as failed rather than timing it.
    if (r != static_cast<int>(size)) state.SkipWithError("round trip failed");
    benchmark::DoNotOptimize(opened.data());
  }
  // Only the plaintext counts, once per iteration, though it is both encoded and decoded; for
  // example, 1000 iterations at 1400 give 1,400,000 bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void BM_SodiumSealOpen(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> plain(size, 0x5A);
  std::vector<uint8_t> sealed(size + crypto_aead_chacha20poly1305_ietf_ABYTES);
  std::vector<uint8_t> opened(size);
  const uint8_t ad[29] = {0};
  uint8_t nonce[crypto_aead_chacha20poly1305_ietf_NPUBBYTES] = {0};
  for (auto _ : state) {
    // A different nonce for each seal; the byte is unsigned, so it wraps after 256 iterations.
    nonce[4]++;
    crypto_aead_chacha20poly1305_ietf_encrypt(sealed.data(), nullptr, plain.data(), size, ad,
                                              sizeof(ad), nullptr, nonce, kKey);
    if (crypto_aead_chacha20poly1305_ietf_decrypt(opened.data(), nullptr, nullptr, sealed.data(),
                                                  sealed.size(), ad, sizeof(ad), nonce, kKey) != 0)
      state.SkipWithError("round trip failed");
    benchmark::DoNotOptimize(opened.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// Both benchmarks take the same sizes so that Finalize can pair each size.
BENCHMARK(BM_DozeEncodeDecode)->Arg(64)->Arg(512)->Arg(1400)->Arg(65000);
BENCHMARK(BM_SodiumSealOpen)->Arg(64)->Arg(512)->Arg(1400)->Arg(65000);

// Keeps each run's time per iteration and prints the library-to-libsodium ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const std::string name = run.benchmark_name();
      const size_t slash = name.find('/');
      // With repetitions the median, reported after the single runs, is the figure kept.
      const bool kept = run.run_type == Run::RT_Iteration || run.aggregate_name == "median";
      if (slash == std::string::npos || !kept) continue;
      // A name such as "BM_SodiumSealOpen/1400" splits into the benchmark and the size 1400; a
      // later run under the same key overwrites the earlier one.
      times_[name.substr(0, slash)][std::stol(name.substr(slash + 1))] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nencode+decode / libsodium seal+open (same run):\n");
    // For example, 2.0 µs against 1.6 µs prints 1.250; a size with no libsodium time is skipped.
    for (const auto& [size, doze_time] : times_[kDozeName]) {
      const auto sodium = times_[kSodiumName].find(size);
      if (sodium == times_[kSodiumName].end()) continue;
      std::printf("  %6ld bytes: %.3f\n", size, doze_time / sodium->second);
    }
  }

 private:
  std::map<std::string, std::map<long, double>> times_;
};

}  // namespace

int main(int argc, char** argv) {
  // The library's startup runs before any benchmark; if it fails, nothing is measured.
  if (doze_crypto_startup() != 0) return 1;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  // Passing the reporter is what lets ReportRuns record the times that Finalize prints as ratios.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
