// The bulk path of a QUIC session: stream buffers whose chunks are reused,
// packet sizes taken from the route (or forced), and data that arrives
// intact whatever the packet size and however small the send buffer.
#include <gtest/gtest.h>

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
  struct Side {
    ByteQueue q;
    std::deque<uint8_t> want;
    uint8_t next = 0;
  };
  Side sides[2] = {Side{ByteQueue(&pool)}, Side{ByteQueue(&pool)}};
  std::mt19937 rng(11);
  std::vector<uint8_t> buf(300 * 1024);
  for (int step = 0; step < 4000; step++) {
    Side& s = sides[rng() % 2];
    const size_t n = rng() % (200 * 1024);
    switch (rng() % 4) {
      case 0:
      case 1: {  // append (more often, so the queues grow)
        if (s.want.size() > 3 * 1024 * 1024) break;
        for (size_t i = 0; i < n; i++) buf[i] = s.next++;
        s.q.Append({buf.data(), n});
        s.want.insert(s.want.end(), buf.begin(), buf.begin() + n);
        break;
      }
      case 2: {  // take
        const size_t got = s.q.Take({buf.data(), n});
        ASSERT_EQ(got, std::min(n, s.want.size()));
        for (size_t i = 0; i < got; i++) ASSERT_EQ(buf[i], s.want[i]) << "step " << step << " byte " << i;
        s.want.erase(s.want.begin(), s.want.begin() + got);
        break;
      }
      case 3: {  // drop what was acknowledged, then look at what is left
        s.q.Drop(n);
        s.want.erase(s.want.begin(), s.want.begin() + std::min(n, s.want.size()));
        const size_t pos = s.want.empty() ? 0 : rng() % s.want.size();
        ngtcp2_vec v[16];
        const size_t nv = s.q.Vecs(pos, v, 16);
        size_t at = pos;
        for (size_t i = 0; i < nv; i++) {
          for (size_t j = 0; j < v[i].len; j++, at++) ASSERT_EQ(v[i].base[j], s.want[at]) << "step " << step;
        }
        break;
      }
    }
    ASSERT_EQ(s.q.size(), s.want.size());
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
      {65000, 0, 0, 16250 + 28, 16250 + 28},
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
