/*
 * Tests the byte stream helpers against small in-memory sources and a real pipe. ReadFull is
 * driven through readers that hand over a few bytes at a time, and its result must give both the
 * byte count and whether reading stopped at the end or on an error. The span classes are checked
 * at the edge of their range, and the descriptor classes for carrying bulk data and for keeping
 * errno.
 */
#include "base/byteio.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "platform/fd.h"

namespace nv {
namespace {

const ErrorKind kTestBroken{"broken"};

TEST(ReadFull, TellsTheEndFromAFailure) {
  std::vector<uint8_t> src(100);
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i);
  size_t pos = 0;
  bool fail_at_end = false;
  // Captures pos and fail_at_end by reference, so the test can rewind the source and change how it
  // ends between calls.
  FuncReader r([&](std::span<uint8_t> buf) -> Result<size_t> {
    if (pos == src.size()) {
      if (fail_at_end) return Fail(kTestBroken);
      return 0;
    }
    // At most 7 bytes a call: a 60-byte buffer takes eight reads of 7 and one of 4.
    size_t n = std::min<size_t>({buf.size(), 7, src.size() - pos});
    std::copy_n(src.begin() + pos, n, buf.begin());
    pos += n;
    return n;
  });

  std::vector<uint8_t> buf(60);
  Gathered g = ReadFull(r, buf);  // many short reads make one full buffer
  EXPECT_EQ(g.n, 60u);
  EXPECT_FALSE(g.error);
  EXPECT_EQ(buf[59], 59);
  g = ReadFull(r, buf);  // 40 left, then the end
  EXPECT_EQ(g.n, 40u);
  EXPECT_FALSE(g.error);

  pos = 90;
  fail_at_end = true;
  // The bytes read before the failure must still be counted: 7, then 3, then the error.
  g = ReadFull(r, buf);  // 10 bytes, then a failure
  EXPECT_EQ(g.n, 10u);
  ASSERT_TRUE(g.error);
  EXPECT_TRUE(g.error->is(kTestBroken));
}

TEST(SpanWriter, FillsItsRangeAndNoMore) {
  std::vector<uint8_t> out(8, 0);
  SpanWriter w(out);
  std::vector<uint8_t> five = {1, 2, 3, 4, 5};
  ASSERT_TRUE(w.Write(five));
  // A write that does not fit is refused whole; the final contents show that no part of it landed
  // in out.
  EXPECT_FALSE(w.Write(five));  // 3 bytes of room
  EXPECT_FALSE(w.Reserve(4));
  // The reserved room is a view into out itself, so the 9 stored through it shows up at out[5].
  // Commit only moves the count.
  auto room = w.Reserve(3);
  ASSERT_TRUE(room);
  (*room)[0] = 9;
  EXPECT_EQ(w.written(), 5u);  // reserved, not yet written
  ASSERT_TRUE(w.Commit(3));
  EXPECT_EQ(w.written(), 8u);
  EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3, 4, 5, 9, 0, 0}));
  EXPECT_FALSE(w.Commit(1));
}

TEST(SpanReader, LendsExactlyWhatIsLeft) {
  std::vector<uint8_t> src = {1, 2, 3, 4, 5};
  SpanReader r(src);
  auto a = r.Borrow(3);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->size(), 3u);
  auto b = r.Borrow(3);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->size(), 2u);
  EXPECT_EQ((*b)[1], 5);
  // At the end, Borrow succeeds with an empty span instead of failing.
  EXPECT_EQ(r.Borrow(3)->size(), 0u);
  uint8_t one;
  EXPECT_EQ(*r.Read({&one, 1}), 0u);
}

TEST(FdStreams, CarryAMegabyteThroughAPipe) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd rd(fds[0]), wr(fds[1]);
  std::vector<uint8_t> data(1 << 20);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);

  // The writer needs its own thread: once the pipe is full, Write blocks until the other side
  // reads.
  std::thread writer([&] {
    FdWriter w(wr.get());
    EXPECT_TRUE(w.Write(data));  // far more than the pipe holds at once
    // Closing the write end is what gives the reader its end of stream. Without it ReadFull, with
    // 10 bytes of buffer still to fill, would wait forever.
    wr.reset();
  });
  FdReader r(rd.get());
  std::vector<uint8_t> got(data.size() + 10);
  Gathered g = ReadFull(r, got);
  // Join before the ASSERT below, which returns from the test on failure; destroying a joinable
  // std::thread ends the process.
  writer.join();
  EXPECT_FALSE(g.error);
  ASSERT_EQ(g.n, data.size());
  got.resize(g.n);
  EXPECT_EQ(got, data);
}

TEST(FdStreams, ErrorsCarryErrno) {
  FdReader r(-1);
  uint8_t b[4];
  auto res = r.Read(b);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().errnum(), EBADF);
  FdWriter w(-1);
  auto wres = w.Write(b);
  ASSERT_FALSE(wres);
  EXPECT_EQ(wres.error().errnum(), EBADF);
  EXPECT_EQ(wres.error().message(), "write: Bad file descriptor");
}

}  // namespace
}  // namespace nv
