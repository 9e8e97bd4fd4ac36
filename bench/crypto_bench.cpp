// Throughput of the encrypted file format against AES-256-GCM alone, and the
// cost of one passphrase unlock.
//
// The file format runs over 256 MiB held in memory (reader and writer are
// plain memory copies), so what remains on top of the cipher is the format's
// own work: chunking, nonces, one buffer, the copies in and out. "Raw" is
// the same library sealing the same 256 MiB in one call. At the end the
// program prints each format figure as a fraction of its raw figure.
//
// Throughput is measured in CPU time (the work is single-threaded, and the
// build machines are shared, so wall time mostly measures the neighbours);
// the unlock is measured in wall time because Argon2id runs its 4 lanes on
// threads of its own.
//
//   build/release/bin/crypto_bench            (or bench/crypto)
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "base/byteio.h"
#include "crypto/primitives.h"
#include "sharecrypto/argon2id.h"
#include "sharecrypto/share_crypto.h"

namespace nv::crypto {
namespace {

constexpr size_t kTotal = size_t{256} << 20;

struct Data {
  Bytes key = Bytes(32, 0x42);
  Bytes nonce = Bytes(12, 0x24);
  Bytes plain;
  Bytes encrypted;  // the file format
  Bytes sealed;     // one raw seal
  Bytes out;        // destination for every run

  Data() : plain(kTotal) {
    uint64_t x = 88172645463325252ull;
    for (size_t i = 0; i < kTotal; i += 8) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      std::memcpy(&plain[i], &x, 8);
    }
    encrypted.resize(EncryptedFileSize(kTotal));
    SpanReader r(plain);
    SpanWriter w(encrypted);
    MUST(EncryptFileFrom(key, "bench/file.bin", "v1", r, w, 0));
    auto aead = MUST(Aes256Gcm::Create(key));
    sealed = MUST(aead.Seal(nonce, plain));
    out.resize(encrypted.size());
    std::fill(out.begin(), out.end(), 0);  // touch the pages before timing
  }
};

Data& data() {
  static Data d;
  return d;
}

void BM_FileEncrypt(benchmark::State& state) {
  Data& d = data();
  for (auto _ : state) {
    SpanReader r(d.plain);
    SpanWriter w(d.out);
    MUST(EncryptFileFrom(d.key, "bench/file.bin", "v1", r, w, 0));
    benchmark::DoNotOptimize(d.out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kTotal);
}

void BM_FileDecrypt(benchmark::State& state) {
  Data& d = data();
  for (auto _ : state) {
    SpanReader r(d.encrypted);
    SpanWriter w(d.out);
    MUST(DecryptFile(d.key, r, w));
    benchmark::DoNotOptimize(d.out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kTotal);
}

// The same through a reader and writer that cannot lend their memory (as a
// file or a network stream): every byte is copied into the chunk buffer and
// out of it.
void BM_FileEncryptCopying(benchmark::State& state) {
  Data& d = data();
  for (auto _ : state) {
    SpanReader span_r(d.plain);
    SpanWriter span_w(d.out);
    FuncReader r([&](std::span<uint8_t> b) { return span_r.Read(b); });
    FuncWriter w([&](std::span<const uint8_t> b) { return span_w.Write(b); });
    MUST(EncryptFileFrom(d.key, "bench/file.bin", "v1", r, w, 0));
    benchmark::DoNotOptimize(d.out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kTotal);
}

void BM_FileDecryptCopying(benchmark::State& state) {
  Data& d = data();
  for (auto _ : state) {
    SpanReader span_r(d.encrypted);
    SpanWriter span_w(d.out);
    FuncReader r([&](std::span<uint8_t> b) { return span_r.Read(b); });
    FuncWriter w([&](std::span<const uint8_t> b) { return span_w.Write(b); });
    MUST(DecryptFile(d.key, r, w));
    benchmark::DoNotOptimize(d.out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kTotal);
}

void BM_RawEncrypt(benchmark::State& state) {
  Data& d = data();
  auto aead = MUST(Aes256Gcm::Create(d.key));
  std::span<uint8_t> out = std::span<uint8_t>(d.out).first(kTotal + 16);
  for (auto _ : state) {
    MUST(aead.SealTo(d.nonce, d.plain, out));
    benchmark::DoNotOptimize(d.out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kTotal);
}

void BM_RawDecrypt(benchmark::State& state) {
  Data& d = data();
  auto aead = MUST(Aes256Gcm::Create(d.key));
  std::span<uint8_t> out = std::span<uint8_t>(d.out).first(kTotal);
  for (auto _ : state) {
    MUST(aead.OpenTo(d.nonce, d.sealed, out));
    benchmark::DoNotOptimize(d.out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kTotal);
}

// One unlock: Argon2id with the parameters every new share gets.
void BM_Argon2idUnlock(benchmark::State& state) {
  Bytes salt(16, 7);
  for (auto _ : state) {
    auto k = MUST(Argon2id(AsBytes("correct horse battery staple"), salt,
                           {.time = 1, .memory_kib = 65536, .threads = 4}, 32));
    benchmark::DoNotOptimize(k.data());
  }
}

BENCHMARK(BM_RawEncrypt)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileEncrypt)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawDecrypt)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileDecrypt)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileEncryptCopying)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileDecryptCopying)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Argon2idUnlock)->Unit(benchmark::kMillisecond)->UseRealTime();

// Console output plus, at the end, format ÷ raw for each direction.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // With repetitions the median stands for the benchmark; without, the
    // single run does.
    for (const Run& r : runs) {
      auto it = r.counters.find("bytes_per_second");
      if (it == r.counters.end()) continue;
      const std::string& name = r.run_name.function_name;
      if (r.run_type == Run::RT_Aggregate) {
        if (r.aggregate_name == "median") medians_[name] = it->second.value;
      } else {
        rates_[name] = it->second.value;
      }
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& [name, rate] : medians_) rates_[name] = rate;
    for (auto [dir, file, raw] : {std::tuple{"encrypt", "BM_FileEncrypt", "BM_RawEncrypt"},
                                  std::tuple{"decrypt", "BM_FileDecrypt", "BM_RawDecrypt"},
                                  std::tuple{"encrypt, copying streams", "BM_FileEncryptCopying", "BM_RawEncrypt"},
                                  std::tuple{"decrypt, copying streams", "BM_FileDecryptCopying", "BM_RawDecrypt"}}) {
      if (!rates_.count(file) || !rates_.count(raw)) continue;
      double f = rates_[file], w = rates_[raw];
      std::printf("%s: file format %.0f MiB/s, raw AES-256-GCM %.0f MiB/s, ratio %.3f\n", dir, f / (1 << 20),
                  w / (1 << 20), f / w);
    }
  }

 private:
  std::map<std::string, double> rates_, medians_;
};

}  // namespace
}  // namespace nv::crypto

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  nv::crypto::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
