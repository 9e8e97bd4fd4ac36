// The bulk path of a QUIC session: stream buffers whose chunks are reused,
// packet sizes taken from the route (or forced), and data that arrives
// intact whatever the packet size and however small the send buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <future>
#include <random>

#include "p2p/quic_stream.h"
#include "p2p/tests/p2p_quic_testutil.h"

namespace nv::p2p {
namespace {

using namespace std::chrono_literals;
using namespace testutil;
using detail::ByteQueue;
using detail::ChunkPool;

// Two queues share a pool and are filled and emptied at random, in pieces
// that straddle chunk boundaries. A chunk handed out while another queue
// still holds it would let one queue's bytes overwrite the other's; every
// byte taken, and every byte the send path would point ngtcp2 at, is
// checked against what went in.
TEST(QuicBuffers, SharedPoolNeverHandsOutAChunkInUse) {
  ChunkPool pool(8);
  // Byte `i` of side `k`'s stream: the two sides never agree for long.
  auto byte = [](int k, uint64_t i) { return uint8_t(((i + 1) * 2654435761u + uint64_t(k) * 977) >> 11); };
  struct Side {
    ByteQueue q;
    uint64_t taken = 0;  // bytes gone from the front
    uint64_t added = 0;
  };
  Side sides[2] = {Side{ByteQueue(&pool)}, Side{ByteQueue(&pool)}};
  std::mt19937 rng(11);
  std::vector<uint8_t> buf(300 * 1024);
  auto first_wrong = [&](int k, uint64_t from, const uint8_t* p, size_t n) -> int64_t {
    for (size_t i = 0; i < n; i++) {
      if (p[i] != byte(k, from + i)) return int64_t(i);
    }
    return -1;
  };
  for (int step = 0; step < 6000; step++) {
    const int k = int(rng() % 2);
    Side& s = sides[k];
    const size_t n = rng() % (200 * 1024);
    const size_t held = size_t(s.added - s.taken);
    switch (rng() % 4) {
      case 0:
      case 1: {  // append (more often, so the queues grow)
        if (held > 3 * 1024 * 1024) break;
        for (size_t i = 0; i < n; i++) buf[i] = byte(k, s.added + i);
        s.q.Append({buf.data(), n});
        s.added += n;
        break;
      }
      case 2: {  // take
        const size_t got = s.q.Take({buf.data(), n});
        ASSERT_EQ(got, std::min(n, held));
        ASSERT_EQ(first_wrong(k, s.taken, buf.data(), got), -1) << "step " << step;
        s.taken += got;
        break;
      }
      case 3: {  // drop what was acknowledged, then look at what is left
        s.q.Drop(n);
        s.taken += std::min(n, held);
        const size_t left = size_t(s.added - s.taken);
        const size_t pos = left == 0 ? 0 : rng() % left;
        ngtcp2_vec v[16];
        const size_t nv = s.q.Vecs(pos, v, 16);
        uint64_t at = s.taken + pos;
        for (size_t i = 0; i < nv; i++) {
          ASSERT_EQ(first_wrong(k, at, v[i].base, v[i].len), -1) << "step " << step;
          at += v[i].len;
        }
        break;
      }
    }
    ASSERT_EQ(s.q.size(), s.added - s.taken);
  }
  // No more spares than the pool keeps.
  EXPECT_LE(pool.spare(), 8u);
}

// A queue that is filled and emptied over and over takes its chunks from
// the spares: after the first round no new chunk is allocated.
TEST(QuicBuffers, SteadyTrafficAllocatesNoNewChunks) {
  ChunkPool pool(64);
  ByteQueue q(&pool);
  const std::vector<uint8_t> mib = Pattern(1 << 20, 3);
  std::vector<uint8_t> out(100 * 1000);
  q.Append(mib);
  while (q.Take(out) > 0) {
  }
  const uint64_t first = pool.allocated();
  EXPECT_GE(first, 16u);
  for (int round = 0; round < 200; round++) {
    q.Append(mib);
    while (q.Take(out) > 0) {
    }
  }
  EXPECT_EQ(pool.allocated(), first);
  // Clearing gives chunks back too; what is over the limit is freed.
  ChunkPool small(4);
  {
    ByteQueue big(&small);
    big.Append(mib);
    big.Clear();
  }
  EXPECT_EQ(small.spare(), 4u);
}

// Copies in and out of a queue run without the connection lock, on memory
// leased from it. Whatever the I/O thread does meanwhile (more bytes behind,
// acknowledged bytes dropped down to nothing, the stream cleared and its
// chunks handed to another stream), the leased memory must stay the lessee's
// and the queue must come out holding exactly the bytes it should.
TEST(QuicBuffers, LeasedMemoryStaysTheLesseesWhateverHappensMeanwhile) {
  enum class Meanwhile { kNothing, kAppend, kDropAll, kClear };
  struct Case {
    const char* name;
    bool front;      // leasing front bytes to copy out, or room at the back to copy into
    size_t held;     // bytes in the queue before the lease
    size_t lease;    // bytes asked for
    Meanwhile meanwhile;
  };
  const Case cases[] = {
      {"front, alone", true, 300000, 200000, Meanwhile::kNothing},
      {"front, more arrives behind", true, 100000, 1 << 20, Meanwhile::kAppend},
      {"front, reset while copying", true, 300000, 250000, Meanwhile::kClear},
      {"back, alone", false, 70000, 200000, Meanwhile::kNothing},
      {"back, into an empty queue", false, 0, 65536, Meanwhile::kNothing},
      {"back, everything acked while copying", false, 1000, 5000, Meanwhile::kDropAll},
      {"back, across chunks, everything acked", false, 65536 + 100, 300000, Meanwhile::kDropAll},
      {"back, stream closed while copying", false, 200000, 200000, Meanwhile::kClear},
  };
  auto byte = [](uint64_t i) { return uint8_t((i * 2654435761u) >> 13); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChunkPool pool(64);
    ByteQueue q(&pool), other(&pool);
    std::vector<uint8_t> in(4 << 20);
    for (size_t i = 0; i < in.size(); i++) in[i] = byte(i);
    // Start off a chunk boundary, as a queue in use would.
    q.Append({in.data(), 777});
    q.Drop(777);
    q.Append({in.data(), c.held});
    uint64_t front = 0, back = c.held;  // the bytes q should hold: in[front, back)
    std::span<const uint8_t> from[17];
    std::span<uint8_t> to[17];
    size_t k = 0, leased = 0;
    if (c.front) {
      k = q.LeaseFront(c.lease, from, 17);
      for (size_t i = 0; i < k; i++) leased += from[i].size();
      EXPECT_EQ(leased, std::min(c.lease, c.held));
    } else {
      k = q.LeaseBack(c.lease, to, 17);
      for (size_t i = 0; i < k; i++) leased += to[i].size();
      EXPECT_EQ(leased, c.lease);
      EXPECT_EQ(q.size(), c.held) << "room at the back is not the queue's yet";
    }
    ASSERT_TRUE(q.leased());
    switch (c.meanwhile) {
      case Meanwhile::kNothing: break;
      case Meanwhile::kAppend:
        q.Append({in.data() + back, 500000});
        back += 500000;
        break;
      case Meanwhile::kDropAll:
        q.Drop(q.size());
        front = back;
        break;
      case Meanwhile::kClear:
        q.Clear();
        front = back = 0;
        break;
    }
    // Another stream takes every spare chunk there is and writes over it.
    std::vector<uint8_t> junk(2 << 20, 0xee);
    other.Append(junk);
    if (c.front) {
      size_t at = 0;
      for (size_t i = 0; i < k; i++) {
        for (size_t j = 0; j < from[i].size(); j++) {
          ASSERT_EQ(from[i][j], in[at + j]) << "leased byte " << at + j << " changed under the lessee";
        }
        at += from[i].size();
      }
      EXPECT_EQ(q.EndFrontLease(leased), c.meanwhile != Meanwhile::kClear);
      if (c.meanwhile != Meanwhile::kClear) front += leased;
    } else {
      size_t at = back;
      for (size_t i = 0; i < k; i++) {
        std::memcpy(to[i].data(), in.data() + at, to[i].size());
        at += to[i].size();
      }
      other.Append(junk);  // and again while the lessee's bytes sit there
      EXPECT_EQ(q.EndBackLease(leased), c.meanwhile != Meanwhile::kClear);
      if (c.meanwhile != Meanwhile::kClear) back += leased;
    }
    EXPECT_FALSE(q.leased());
    ASSERT_EQ(q.size(), back - front);
    std::vector<uint8_t> out(q.size());
    ASSERT_EQ(q.Take(out), out.size());
    for (size_t i = 0; i < out.size(); i++) ASSERT_EQ(out[i], in[front + i]) << "queue byte " << i;
    // The queue is whole again: it fills and empties as any other.
    q.Append({in.data(), 100000});
    ASSERT_EQ(q.Take(out), std::min<size_t>(out.size(), 100000));
  }
}

// Credit for read bytes goes back with the ACKs and, when the peer may be
// waiting for it, after a wake-up. With windows a fraction of the data
// (and of the send buffer), the writer depends on every announcement: one
// that is missed stalls the stream until the deadline. Readers take small
// and large pieces alike.
TEST(QuicFlow, SmallWindowsKeepABulkStreamMoving) {
  struct Case {
    uint64_t stream_window, connection_window;
    size_t read_size;
  } cases[] = {
      {128 << 10, 256 << 10, 1000},
      {256 << 10, 128 << 10, 64 << 10},
      {1 << 20, 1 << 20, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("windows {} and {}, reads of {}", c.stream_window, c.connection_window, c.read_size));
    PairSpec spec;
    spec.opts.stream_window = c.stream_window;
    spec.opts.connection_window = c.connection_window;
    Pair p = StartPair(spec);
    ASSERT_TRUE(p.client && p.server);
    const size_t total = c.read_size < 100 ? 2 << 20 : 24 << 20;
    const std::vector<uint8_t> data = Pattern(total, 5);
    auto sink = std::async(std::launch::async, [&]() -> Result<std::string> {
      Stream st = TRY((*p.server)->AcceptStream(Clock::now() + 10s));
      st.SetReadDeadline(Clock::now() + 40s);
      crypto::Sha256Hasher h;
      std::vector<uint8_t> buf(c.read_size);
      for (;;) {
        const size_t n = TRY(st.Read(buf));
        if (n == 0) break;
        h.Update({buf.data(), n});
      }
      return crypto::HexEncode(h.Final());
    });
    auto st = (*p.client)->OpenStream();
    ASSERT_TRUE(st);
    st->SetWriteDeadline(Clock::now() + 40s);
    ASSERT_TRUE(st->Write(data));
    ASSERT_TRUE(st->CloseWrite());
    auto got = sink.get();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, Sha256(data));
  }
}

// The route's MTU decides the packet size: a path of 1,500 bytes keeps to
// what ngtcp2 probes (at most 1,452 bytes of payload), a larger one is used
// whole, in packets that fill a segmentation-offload send evenly; a forced
// size wins over the route. The link between two namespaces sets the MTU
// and reports the largest IP packet it carried (UDP payload + 28 bytes).
TEST(QuicPacketSize, FollowsTheRouteOrTheOptionAndCarriesEveryByte) {
  if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  struct Case {
    int mtu;
    size_t max_packet;
    uint64_t send_buffer;
    size_t largest_min, largest_max;  // IP packets
  } cases[] = {
      {1500, 0, 0, 1200 + 28, 1452 + 28},
      {9000, 0, 0, 8125 + 28, 8125 + 28},
      {65000, 0, 0, 32500 + 28, 32500 + 28},
      {9000, 1452, 0, 1452 + 28, 1452 + 28},
      {9000, 1200, 0, 1200 + 28, 1200 + 28},
      {65000, 4000, 65'537, 4000 + 28, 4000 + 28},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("MTU {}, max_packet {}, send buffer {}", c.mtu, c.max_packet, c.send_buffer));
    auto link = LossyLink::Create({.loss = 0, .delay = 0us, .mtu = c.mtu});
    ASSERT_TRUE(link) << link.error().message();
    QuicOptions opts;
    opts.max_packet = c.max_packet;
    opts.send_buffer = c.send_buffer;
    SendAcross(**link, opts, 16 << 20);
    EXPECT_GE((*link)->largest(), c.largest_min);
    EXPECT_LE((*link)->largest(), c.largest_max);
  }
}

}  // namespace
}  // namespace nv::p2p
