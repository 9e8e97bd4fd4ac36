// Byte streams and the framing peers speak on them.
//
// A request or answer header is one JSON object behind a 4-byte big-endian
// length; bulk data announced by a header follows it raw on the same stream.
// `Reader` and `Writer` (the library's ByteReader and ByteWriter) are the
// two seams: a QUIC stream is both, tests and file code provide their own.
//
//   TRY(nv::p2p::WriteJSON(stream, request));
//   nv::Json answer = TRY(nv::p2p::ReadJSON(stream));
//   uint64_t from_file = TRY(nv::p2p::SendExact(stream, file, size));
//
// Nothing here keeps shared state; each function is safe on its own stream.
#pragma once

#include <cstdint>
#include <span>

#include "base/byteio.h"
#include "base/error.h"
#include "base/json.h"

namespace nv::p2p {

// The most JSON text one header frame may carry.
inline constexpr uint32_t kMaxFrameBytes = 1 << 20;  // 1 MiB

// The stream ended cleanly where a unit would have begun.
inline const ErrorKind kEof{"EOF"};
// The stream ended inside a unit that must be read whole.
inline const ErrorKind kUnexpectedEnd{"unexpected EOF"};
// A header frame announced more than kMaxFrameBytes.
inline const ErrorKind kFrameTooLarge{"JSON message too large"};

// The byte-stream seams are the library's own (byteio.h): a QUIC stream can
// feed the share encryption, and a file reader can feed a stream, without
// adapters. Read is called with a non-empty buffer here and returns at least
// one byte, or 0 at the end of the data.
using Reader = ::nv::ByteReader;
using Writer = ::nv::ByteWriter;

// Fills all of `buf`. An end before the first byte fails with "EOF", an end
// after some bytes with kUnexpectedEnd.
Result<void> ReadExact(Reader& r, std::span<uint8_t> buf);

// Writes one header frame: the length, then the JSON text (two writes).
Result<void> WriteJSON(Writer& w, const Json& record);

// Reads one header frame. A length above kMaxFrameBytes fails with
// "JSON message too large: <n> bytes" before any of the body is read (the
// stream is then out of step and must be abandoned).
Result<Json> ReadJSON(Reader& r);

// Copies up to `n` bytes from `r` to `w`; when `r` ends early, zero bytes
// make up the rest so that exactly `n` bytes reach `w`. Returns how many
// bytes came from `r` (less than `n` tells the caller the source shrank).
Result<uint64_t> SendExact(Writer& w, Reader& r, uint64_t n);

// A writer that lets exactly `limit` bytes through to `out`, whatever its
// callers produce: extra bytes are dropped, and Pad() makes up a shortfall
// with zero bytes. Keeps a stream's framing intact when a file changes size
// while it is being sent.
class CapWriter : public Writer {
 public:
  CapWriter(Writer& out, uint64_t limit) : out_(out), limit_(limit) {}

  // Passes on what still fits under the limit and reports all of `p` as
  // written; only the underlying writer's error fails it.
  Result<size_t> WriteSome(std::span<const uint8_t> p);
  Result<void> Write(std::span<const uint8_t> p) override {
    TRY(WriteSome(p));
    return {};
  }
  // Writes zero bytes up to the limit.
  Result<void> Pad();

  uint64_t written() const { return written_; }
  uint64_t limit() const { return limit_; }

 private:
  Writer& out_;
  uint64_t limit_;
  uint64_t written_ = 0;
};

}  // namespace nv::p2p
