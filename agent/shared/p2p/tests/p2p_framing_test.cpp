/*
 * Checks the length-prefixed JSON frames, the exact-length copy and the capped writer, using
 * in-memory streams in place of a network. MemReader supplies input in short pieces, so the code
 * under test has to cope with partial reads, and MemWriter keeps what came out for comparison.
 * Either one can be told to fail after a number of bytes, which lets a test place an error inside
 * a length, a body or the padding. Frame builds the expected wire bytes by hand, so the checks do
 * not rest on WriteJSON being right.
 */
#include "p2p/framing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace nv::p2p {
namespace {

// Hands out its bytes at most `step` at a time, as a network stream does;
// can fail after a number of bytes.
class MemReader : public Reader {
 public:
  explicit MemReader(std::vector<uint8_t> data, size_t step = 7, std::optional<size_t> fail_at = {})
      : data_(std::move(data)), step_(step), fail_at_(fail_at) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    // Tested at the start of a call only, so a read that begins below the mark may run past it.
    // With step 10 and a mark of 50, reads with room for 10 bytes succeed five times and the sixth
    // fails.
    if (fail_at_ && pos_ >= *fail_at_) return Fail(Error("read broke"));
    // Once the data is used up the third term is 0, and a count of 0 is how this reader signals
    // the end of the stream.
    size_t n = std::min({buf.size(), step_, data_.size() - pos_});
    std::copy_n(data_.begin() + pos_, n, buf.begin());
    pos_ += n;
    return n;
  }
  size_t pos() const { return pos_; }

 private:
  std::vector<uint8_t> data_;
  size_t step_;
  std::optional<size_t> fail_at_;
  size_t pos_ = 0;
};

// Records every write separately; can refuse writes past a byte count.
class MemWriter : public Writer {
 public:
  explicit MemWriter(std::optional<size_t> fail_after = {}) : fail_after_(fail_after) {}
  Result<void> Write(std::span<const uint8_t> p) override {
    // A write over the limit is refused whole: nothing is stored and it is not counted. Reaching
    // the limit exactly is still accepted.
    if (fail_after_ && bytes.size() + p.size() > *fail_after_) return Fail(Error("write broke"));
    bytes.insert(bytes.end(), p.begin(), p.end());
    writes++;
    return {};
  }
  std::vector<uint8_t> bytes;
  int writes = 0;

 private:
  std::optional<size_t> fail_after_;
};

// The length is a separate argument from the body, so a test can announce a size that the body
// does not have. It is stored most significant byte first: 1048577 becomes 00 10 00 01.
std::vector<uint8_t> Frame(uint32_t len, std::string_view body) {
  std::vector<uint8_t> v(4 + body.size());
  for (int i = 0; i < 4; i++) v[i] = uint8_t(len >> (24 - 8 * i));
  std::copy(body.begin(), body.end(), v.begin() + 4);
  return v;
}

TEST(Framing, WriteJsonIsLengthThenTextInTwoWrites) {
  MemWriter w;
  Json rec;
  rec["verb"] = "put";
  rec["path"] = "a<b";
  ASSERT_TRUE(WriteJSON(w, rec));
  const std::string text = R"({"verb":"put","path":"a\u003cb"})";
  EXPECT_EQ(w.bytes, Frame(text.size(), text));
  EXPECT_EQ(w.writes, 2);

  MemReader r(w.bytes);
  auto back = ReadJSON(r);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, rec);
}

TEST(Framing, WriteJsonReturnsTheFirstWriteError) {
  // Limit 0 refuses the four length bytes; limit 4 lets them through and refuses the text after
  // them.
  for (size_t fail_after : {0u, 4u}) {
    MemWriter w(fail_after);
    auto r = WriteJSON(w, Json{{"verb", "ls"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "write broke");
  }
}

TEST(Framing, FrameOfExactlyOneMebibyteIsRead) {
  // A JSON string whose text is exactly 1,048,576 bytes with its quotes.
  std::string body = "\"" + std::string(kMaxFrameBytes - 2, 'x') + "\"";
  ASSERT_EQ(body.size(), 1048576u);
  MemReader r(Frame(body.size(), body), 64 * 1024);
  auto j = ReadJSON(r);
  ASSERT_TRUE(j) << j.error().message();
  EXPECT_EQ(j->get<std::string>().size(), kMaxFrameBytes - 2);
}

TEST(Framing, FrameAboveOneMebibyteIsRefusedBeforeItsBody) {
  // The step is larger than the whole frame, so stopping after 4 bytes is ReadJSON's doing and not
  // the reader's.
  MemReader r(Frame(1048577, std::string(1048577, ' ')), 1 << 21);
  auto j = ReadJSON(r);
  ASSERT_FALSE(j);
  EXPECT_EQ(j.error().message(), "JSON message too large: 1048577 bytes");
  EXPECT_TRUE(j.error().is(kFrameTooLarge));
  EXPECT_EQ(r.pos(), 4u);  // nothing of the body was consumed

  MemReader huge(Frame(0xFFFFFFFF, ""));
  auto h = ReadJSON(huge);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message(), "JSON message too large: 4294967295 bytes");
}

TEST(Framing, ShortOrBrokenInputFails) {
  struct Case {
    const char* name;
    std::vector<uint8_t> input;
    // True where the input stops inside a frame. A stream that ends before the first length byte
    // is a plain end, reported as "EOF".
    bool unexpected_end;
  };
  const std::string obj = R"({"a":1})";
  std::vector<uint8_t> truncated_body = Frame(obj.size(), obj);
  // The length still announces 7 bytes, but 6 are left.
  truncated_body.pop_back();
  for (const Case& c : {
           Case{"empty stream", {}, false},
           Case{"two bytes of length", {0, 0}, true},
           Case{"three bytes of length", {0, 0, 0}, true},
           Case{"body shorter than announced", truncated_body, true},
       }) {
    MemReader r(c.input, 1);
    auto j = ReadJSON(r);
    ASSERT_FALSE(j) << c.name;
    EXPECT_EQ(j.error().is(kUnexpectedEnd), c.unexpected_end) << c.name << ": " << j.error().message();
    if (!c.unexpected_end) {
      EXPECT_EQ(j.error().message(), "EOF");
    }
  }

  // The length is right here, but the 5 bytes are not a complete JSON value.
  MemReader bad(Frame(5, "{\"a\":"));
  EXPECT_FALSE(ReadJSON(bad));

  // The frame is 11 bytes long and the reader fails from byte 6 on, so the error falls inside the
  // body and must come back unchanged, not as an unexpected end.
  MemReader broken(Frame(obj.size(), obj), 3, 6);
  auto e = ReadJSON(broken);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "read broke");
}

TEST(Framing, SendExact) {
  struct Case {
    uint64_t n;
    size_t source;
    uint64_t from_source;
  };
  for (const Case& c : {
           Case{10, 4, 4},            // source shrank: padded with zeros
           Case{10, 10, 10},          // exact
           Case{4, 10, 4},            // source grew: only n bytes taken
           Case{0, 5, 0},             // nothing to send
           Case{300000, 299999, 299999},  // several copy rounds
       }) {
    std::vector<uint8_t> src(c.source);
    // Values run from 1 to 250 and then start again, never 0, so a source byte cannot pass for
    // padding.
    for (size_t i = 0; i < src.size(); i++) src[i] = uint8_t(1 + i % 250);
    MemReader r(src, 1000);
    MemWriter w;
    auto got = SendExact(w, r, c.n);
    ASSERT_TRUE(got) << c.n;
    EXPECT_EQ(*got, c.from_source);
    ASSERT_EQ(w.bytes.size(), c.n);
    EXPECT_TRUE(std::equal(w.bytes.begin(), w.bytes.begin() + c.from_source, src.begin()));
    EXPECT_TRUE(std::all_of(w.bytes.begin() + c.from_source, w.bytes.end(), [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(r.pos(), c.from_source);  // never reads past n
  }
}

TEST(Framing, SendExactReturnsReadAndWriteErrors) {
  MemReader r(std::vector<uint8_t>(100, 1), 10, 50);
  MemWriter w;
  auto a = SendExact(w, r, 100);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), "read broke");

  MemReader r2(std::vector<uint8_t>(4, 1));
  MemWriter w2(7);  // fails while padding
  auto b = SendExact(w2, r2, 10);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), "write broke");
}

TEST(Framing, CapWriter) {
  struct Case {
    const char* name;
    std::vector<size_t> writes;
    std::vector<uint8_t> want;  // before Pad
  };
  const std::vector<uint8_t> ten{'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a'};
  for (const Case& c : {
           Case{"8 then 8", {8, 8}, ten},
           Case{"4 only", {4}, {'a', 'a', 'a', 'a'}},
           Case{"exactly 10", {10}, ten},
           Case{"15 at once", {15}, ten},
           Case{"10 then 3", {10, 3}, ten},
           Case{"nothing", {}, {}},
       }) {
    MemWriter out;
    CapWriter cw(out, 10);
    for (size_t n : c.writes) {
      auto got = cw.WriteSome(std::vector<uint8_t>(n, 'a'));
      ASSERT_TRUE(got) << c.name;
      // Bytes beyond the cap are dropped but still reported: in "8 then 8" the second call passes
      // on 2, discards 6 and returns 8.
      EXPECT_EQ(*got, n) << c.name;  // everything reported written
    }
    EXPECT_EQ(out.bytes, c.want) << c.name;
    ASSERT_TRUE(cw.Pad()) << c.name;
    std::vector<uint8_t> padded = c.want;
    padded.resize(10, 0);
    EXPECT_EQ(out.bytes, padded) << c.name;
    EXPECT_EQ(cw.written(), 10u);
    ASSERT_TRUE(cw.Pad());
    EXPECT_EQ(out.bytes.size(), 10u) << c.name << ": second Pad wrote";
  }
}

TEST(Framing, CapWriterPassesUnderlyingErrors) {
  MemWriter out(5);
  CapWriter cw(out, 10);
  ASSERT_TRUE(cw.WriteSome(std::vector<uint8_t>(4, 'a')));
  auto r = cw.WriteSome(std::vector<uint8_t>(8, 'a'));  // would pass 6 on: refused
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "write broke");
  // Nothing has been written yet, so Pad owes ten zeros and runs into the limit of 3.
  MemWriter out2(3);
  CapWriter cw2(out2, 10);
  EXPECT_FALSE(cw2.Pad());
}

}  // namespace
}  // namespace nv::p2p
