// Byte streams: the narrow seam between code that transforms data (the share
// encryption, copies, hashing) and whatever carries it (a file, a socket, a
// QUIC stream, memory).
//
// A `ByteReader` hands out bytes in order until it reports the end by
// returning 0; a `ByteWriter` takes every byte it is given or fails. Both are
// small interfaces so that a transport can implement them without pulling in
// anything else, and adapters cover the common cases here: memory, file
// descriptors and plain functions.
//
// Usage:
//
//   nv::SpanReader in(plaintext);
//   nv::BytesWriter out;
//   TRY(nv::crypto::EncryptFileFrom(key, "docs/a.txt", in, out, 0));
//   // out.bytes() now holds the encrypted file
//
// None of these types is thread-safe; one task uses a reader or writer at a
// time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace nv {

// A source of bytes read in order.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Reads at most `buf.size()` bytes into `buf` and returns how many. Returns
  // 0 only at the end of the data (or when `buf` is empty); a short count is
  // not the end. A failure is returned as an error and ends the stream.
  virtual Result<size_t> Read(std::span<uint8_t> buf) = 0;

  // Zero-copy path for sources that already hold their bytes in memory.
  // Consumes and returns exactly min(max, bytes left) bytes in place, valid
  // until the next call on this reader (an empty span at the end); or
  // nothing when the source cannot lend its bytes, and then the caller uses
  // Read. The default cannot.
  virtual std::optional<std::span<const uint8_t>> Borrow(size_t max) {
    (void)max;
    return std::nullopt;
  }
};

// A sink that takes bytes in order.
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  // Writes all of `data`, or fails.
  virtual Result<void> Write(std::span<const uint8_t> data) = 0;

  // Zero-copy path for sinks in memory: room for exactly `n` bytes at the
  // current end, which the caller fills and then hands over with
  // Commit(n). Until then they are not part of the output, and a caller
  // that fails simply does not commit. Returns nothing when the sink cannot
  // (then the caller uses Write); the default cannot.
  virtual std::optional<std::span<uint8_t>> Reserve(size_t n) {
    (void)n;
    return std::nullopt;
  }
  // Appends the `n` bytes filled in after Reserve(n).
  virtual Result<void> Commit(size_t n) {
    (void)n;
    return Fail(Error("commit without a reservation"));
  }
};

// What `ReadFull` gathered: `n` bytes, then either the end of the data (no
// error) or the error that stopped it.
struct Gathered {
  size_t n = 0;
  std::optional<Error> error;
};

// Calls `r.Read` until `buf` is full, the reader ends or it fails. Unlike a
// single Read, this tells apart a short read (more may come) from the end.
Gathered ReadFull(ByteReader& r, std::span<uint8_t> buf);

// Reads from a byte range in memory, which must outlive the reader.
class SpanReader final : public ByteReader {
 public:
  explicit SpanReader(std::span<const uint8_t> data) : data_(data) {}
  explicit SpanReader(std::string_view data)
      : data_(reinterpret_cast<const uint8_t*>(data.data()), data.size()) {}
  Result<size_t> Read(std::span<uint8_t> buf) override;
  std::optional<std::span<const uint8_t>> Borrow(size_t max) override;
  // Bytes not read yet.
  size_t remaining() const { return data_.size() - pos_; }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

// Appends everything written to a growing byte vector.
class BytesWriter final : public ByteWriter {
 public:
  Result<void> Write(std::span<const uint8_t> data) override;
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  std::vector<uint8_t> take() { return std::move(bytes_); }

 private:
  std::vector<uint8_t> bytes_;
};

// Writes into a fixed byte range in memory; fails once the range is full.
class SpanWriter final : public ByteWriter {
 public:
  explicit SpanWriter(std::span<uint8_t> out) : out_(out) {}
  Result<void> Write(std::span<const uint8_t> data) override;
  std::optional<std::span<uint8_t>> Reserve(size_t n) override;
  Result<void> Commit(size_t n) override;
  // Bytes written so far.
  size_t written() const { return pos_; }

 private:
  std::span<uint8_t> out_;
  size_t pos_ = 0;
};

// Reads from a file descriptor it does not own (a file, a pipe, a socket),
// retrying on EINTR.
class FdReader final : public ByteReader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  Result<size_t> Read(std::span<uint8_t> buf) override;

 private:
  int fd_;
};

// Writes to a file descriptor it does not own, looping over short writes and
// retrying on EINTR.
class FdWriter final : public ByteWriter {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Result<void> Write(std::span<const uint8_t> data) override;

 private:
  int fd_;
};

// Adapters for callers that already have a function of the right shape (a
// stream of another library, a test that injects a failure).
class FuncReader final : public ByteReader {
 public:
  using Fn = std::function<Result<size_t>(std::span<uint8_t>)>;
  explicit FuncReader(Fn fn) : fn_(std::move(fn)) {}
  Result<size_t> Read(std::span<uint8_t> buf) override { return fn_(buf); }

 private:
  Fn fn_;
};

class FuncWriter final : public ByteWriter {
 public:
  using Fn = std::function<Result<void>(std::span<const uint8_t>)>;
  explicit FuncWriter(Fn fn) : fn_(std::move(fn)) {}
  Result<void> Write(std::span<const uint8_t> data) override { return fn_(data); }

 private:
  Fn fn_;
};

}  // namespace nv
