// Encrypted files arrive from the hosting agent on restore. The first input
// byte picks what to do with the rest:
//   bit 0 clear: decrypt the rest as an encrypted file (hostile input);
//   bit 0 set:   use the rest, repeated up to ~300 KB, as a plaintext;
//                encrypt it, cut or alter the result at a place taken from
//                the input, decrypt, and check the outcome.
// Bit 1 picks a memory sink (zero-copy path) or a plain one; the other bits
// set how many bytes each read hands out, so that chunk gathering across
// short reads is exercised too.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/byteio.h"
#include "sharecrypto/share_crypto.h"

namespace {

using nv::crypto::Bytes;
const Bytes kKey(32, 0xa5);

class StepReader final : public nv::ByteReader {
 public:
  StepReader(std::span<const uint8_t> d, size_t step) : d_(d), step_(step) {}
  nv::Result<size_t> Read(std::span<uint8_t> buf) override {
    size_t n = std::min({buf.size(), step_, d_.size() - pos_});
    std::copy_n(d_.begin() + pos_, n, buf.begin());
    pos_ += n;
    return n;
  }

 private:
  std::span<const uint8_t> d_;
  size_t step_, pos_ = 0;
};

nv::Result<Bytes> Decrypt(std::span<const uint8_t> enc, uint8_t mode) {
  size_t step = 1 + (mode >> 2) * 2111;
  Bytes out;
  if (mode & 2) {
    out.resize(enc.size());
    nv::SpanReader r(enc);
    nv::SpanWriter w(out);
    TRY(nv::crypto::DecryptFile(kKey, r, w));
    out.resize(w.written());
  } else {
    StepReader r(enc, step);
    nv::BytesWriter w;
    TRY(nv::crypto::DecryptFile(kKey, r, w));
    out = w.take();
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  std::span<const uint8_t> rest(data + 1, size - 1);
  if (!(mode & 1)) {
    (void)Decrypt(rest, mode);
    return 0;
  }

  if (rest.size() < 3) return 0;
  const size_t cut_at = rest[0] | rest[1] << 8;
  const uint8_t how = rest[2];
  rest = rest.subspan(3);
  Bytes plain;
  const size_t target = std::min<size_t>(rest.size() * (1 + how), 300000);
  while (plain.size() < target && !rest.empty())
    plain.insert(plain.end(), rest.begin(), rest.begin() + std::min(rest.size(), target - plain.size()));

  nv::SpanReader pr(plain);
  nv::BytesWriter ew;
  if (!nv::crypto::EncryptFileFrom(kKey, "fuzz/file", "v1", pr, ew, 0)) __builtin_trap();
  Bytes enc = ew.take();
  if (static_cast<int64_t>(enc.size()) != nv::crypto::EncryptedFileSize(plain.size())) __builtin_trap();

  auto clean = Decrypt(enc, mode);
  if (!clean || *clean != plain) __builtin_trap();
  if (enc.empty()) return 0;

  const size_t at = (cut_at * 131) % enc.size();
  if (how & 0x80) {
    // Any altered byte must be caught.
    enc[at] ^= static_cast<uint8_t>(how | 1);
    if (Decrypt(enc, mode)) __builtin_trap();
  } else {
    // A cut file either fails or, cut at a chunk border, gives a prefix.
    enc.resize(at);
    auto got = Decrypt(enc, mode);
    const bool border = at == 0 || (at >= 12 && (at - 12) % 65552 == 0);
    if (got && (!border || !std::equal(got->begin(), got->end(), plain.begin()))) __builtin_trap();
  }
  return 0;
}
