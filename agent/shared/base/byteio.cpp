/*
 * Implements the in-memory and file descriptor streams, plus ReadFull, which works on top of any
 * reader. The memory types keep a position that never passes the end of their span, so size minus
 * position cannot wrap around.
 */
#include "base/byteio.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace nv {

Gathered ReadFull(ByteReader& r, std::span<uint8_t> buf) {
  Gathered g;
  // With an 8-byte buffer, reads of 5 and 3 give n = 8; a read of 5 and then 0 gives n = 5 with no
  // error. Bytes gathered before a failure stay counted in n.
  while (g.n < buf.size()) {
    auto got = r.Read(buf.subspan(g.n));
    if (!got) {
      g.error = std::move(got).error();
      return g;
    }
    if (*got == 0) return g;
    g.n += *got;
  }
  return g;
}

Result<size_t> SpanReader::Read(std::span<uint8_t> buf) {
  size_t n = std::min(buf.size(), data_.size() - pos_);
  if (n) std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

std::optional<std::span<const uint8_t>> SpanReader::Borrow(size_t max) {
  size_t n = std::min(max, data_.size() - pos_);
  auto view = data_.subspan(pos_, n);
  pos_ += n;
  return view;
}

Result<void> BytesWriter::Write(std::span<const uint8_t> data) {
  bytes_.insert(bytes_.end(), data.begin(), data.end());
  return {};
}

Result<void> SpanWriter::Write(std::span<const uint8_t> data) {
  // Checked before copying, so a write that does not fit leaves the buffer and position untouched.
  if (data.size() > out_.size() - pos_) return Fail(Error("write beyond the end of the buffer"));
  if (!data.empty()) std::memcpy(out_.data() + pos_, data.data(), data.size());
  pos_ += data.size();
  return {};
}

std::optional<std::span<uint8_t>> SpanWriter::Reserve(size_t n) {
  // No room: let the caller fall back to Write, which reports the overflow.
  if (n > out_.size() - pos_) return std::nullopt;
  // The position stays put until Commit, so reserving again without one yields the same bytes.
  return out_.subspan(pos_, n);
}

Result<void> SpanWriter::Commit(size_t n) {
  if (n > out_.size() - pos_) return Fail(Error("write beyond the end of the buffer"));
  pos_ += n;
  return {};
}

Result<size_t> FdReader::Read(std::span<uint8_t> buf) {
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Fail(Error::FromErrno(errno, "read"));
  }
}

Result<void> FdWriter::Write(std::span<const uint8_t> data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, "write"));
    }
    // After a short write only the rest is sent: 4 of 10 bytes taken leaves 6 for the next round.
    data = data.subspan(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace nv
