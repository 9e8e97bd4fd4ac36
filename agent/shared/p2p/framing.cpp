#include "p2p/framing.h"

#include <algorithm>
#include <array>
#include <vector>

#include "crypto/primitives.h"

namespace nv::p2p {
namespace {

// Large enough to keep a QUIC stream busy, small enough for a thread stack.
constexpr size_t kCopyChunk = 64 * 1024;

}  // namespace

Result<void> ReadExact(Reader& r, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    size_t n = TRY(r.Read(buf.subspan(got)));
    if (n == 0) return Fail(got == 0 ? kEof : kUnexpectedEnd);
    got += n;
  }
  return {};
}

Result<void> WriteJSON(Writer& w, const Json& record) {
  const std::string text = json::Dump(record);
  if (text.size() > UINT32_MAX) return Fail(Errorf("JSON message too large: {} bytes", text.size()));
  const uint32_t n = static_cast<uint32_t>(text.size());
  const std::array<uint8_t, 4> len{uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
  TRY(w.Write(len));
  TRY(w.Write(crypto::AsBytes(text)));
  return {};
}

Result<Json> ReadJSON(Reader& r) {
  std::array<uint8_t, 4> len;
  TRY(ReadExact(r, len));
  const uint32_t n = (uint32_t(len[0]) << 24) | (uint32_t(len[1]) << 16) | (uint32_t(len[2]) << 8) | len[3];
  if (n > kMaxFrameBytes) return Fail(Error::OfKind(kFrameTooLarge, fmt::format("JSON message too large: {} bytes", n)));
  std::string text(n, '\0');
  TRY(ReadExact(r, {reinterpret_cast<uint8_t*>(text.data()), text.size()}));
  return json::Parse(text);
}

Result<uint64_t> SendExact(Writer& w, Reader& r, uint64_t n) {
  std::vector<uint8_t> buf(std::min<uint64_t>(n, kCopyChunk));
  uint64_t from_source = 0;
  bool source_ended = false;
  while (from_source < n && !source_ended) {
    const size_t want = std::min<uint64_t>(buf.size(), n - from_source);
    size_t got = TRY(r.Read({buf.data(), want}));
    if (got == 0) {
      source_ended = true;
      break;
    }
    TRY(w.Write({buf.data(), got}));
    from_source += got;
  }
  std::fill(buf.begin(), buf.end(), 0);
  for (uint64_t padded = from_source; padded < n;) {
    const size_t k = std::min<uint64_t>(buf.size(), n - padded);
    TRY(w.Write({buf.data(), k}));
    padded += k;
  }
  return from_source;
}

Result<size_t> CapWriter::WriteSome(std::span<const uint8_t> p) {
  if (written_ < limit_) {
    const uint64_t room = limit_ - written_;
    if (room >= p.size()) {
      TRY(out_.Write(p));
      written_ += p.size();
      return p.size();
    }
    TRY(out_.Write(p.first(room)));
    written_ = limit_;
  }
  return p.size();
}

Result<void> CapWriter::Pad() {
  if (written_ >= limit_) return {};
  std::vector<uint8_t> zeros(std::min<uint64_t>(limit_ - written_, kCopyChunk), 0);
  while (written_ < limit_) {
    const size_t k = std::min<uint64_t>(zeros.size(), limit_ - written_);
    TRY(out_.Write({zeros.data(), k}));
    written_ += k;
  }
  return {};
}

}  // namespace nv::p2p
