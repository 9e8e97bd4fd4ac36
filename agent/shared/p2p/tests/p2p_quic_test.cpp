#include "p2p/quic_session.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gnutls/crypto.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <csignal>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "sharecrypto/share_crypto.h"
#include "base/log.h"
#include "p2p/framing.h"
#include "testing/netns.h"
#include "testing/testing.h"
#include "p2p/tests/p2p_quic_testutil.h"

namespace nv::p2p {
namespace {

using namespace std::chrono_literals;
using namespace testutil;

TEST(QuicSession, OpensPinnedBothWaysAndCarriesFrames) {
  LogCapture logs;
  Pair p = StartPair();
  ASSERT_TRUE(p.client) << p.client.error().message();
  ASSERT_TRUE(p.server) << p.server.error().message();
  auto& c = *p.client;
  auto& s = *p.server;
  EXPECT_TRUE(c->IsInitiator());
  EXPECT_FALSE(s->IsInitiator());
  EXPECT_EQ(c->RemoteAddr(), AddrString(p.server_addr));
  EXPECT_EQ(s->RemoteAddr(), AddrString(p.client_addr));
  EXPECT_FALSE(c->Lost());
  EXPECT_FALSE(s->Lost());

  const std::string log = logs.text();
  EXPECT_NE(log.find("[quic] Dial to " + AddrString(p.server_addr) + " ..."), std::string::npos) << log;
  EXPECT_NE(log.find("[quic] Listen on " + AddrString(p.server_addr) + " ..."), std::string::npos) << log;
  EXPECT_NE(log.find("[quic] ✓ Connection established with " + AddrString(p.client_addr)), std::string::npos);
  size_t verified = 0;
  for (size_t at = 0; (at = log.find("[quic] ✓ peer certificate matches the pinned fingerprint", at)) != std::string::npos; at++) verified++;
  EXPECT_EQ(verified, 2u) << "each side checks the other's pin";

  // Leftover punch datagrams on an established session are ignored.
  UniqueFd stray = LoopbackUdp();
  SendDatagram(stray.get(), p.server_addr, "NV_PUNCH_ACK");
  SendDatagram(stray.get(), p.client_addr, "NV_PUNCH");

  // A request and its answer, with raw bytes after the header.
  const std::vector<uint8_t> body = Pattern(300000, 7);
  std::jthread server_side([&] {
    auto st = s->AcceptStream(Clock::now() + 10s);
    ASSERT_TRUE(st) << st.error().message();
    auto req = ReadJSON(*st);
    ASSERT_TRUE(req) << req.error().message();
    EXPECT_EQ((*req)["verb"], "put");
    auto data = ReadAll(*st);
    ASSERT_TRUE(data);
    Json answer{{"status", "ok"}, {"sha", Sha256(*data)}};
    ASSERT_TRUE(WriteJSON(*st, answer));
    ASSERT_TRUE(st->CloseWrite());
  });
  auto st = c->OpenStream();
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_TRUE(WriteJSON(*st, Json{{"verb", "put"}, {"file_size", body.size()}}));
  ASSERT_TRUE(st->Write(body));
  ASSERT_TRUE(st->CloseWrite());
  auto answer = ReadJSON(*st);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ((*answer)["sha"], Sha256(body));
  server_side.join();

  // Both ends derive the same exporter value; another label gives another.
  const std::vector<uint8_t> ctx{1, 2, 3};
  auto a = c->ExportKeyingMaterial("EXPORTER-nuvela-admin", ctx, 32);
  auto b = s->ExportKeyingMaterial("EXPORTER-nuvela-admin", ctx, 32);
  auto other = c->ExportKeyingMaterial("EXPORTER-other", ctx, 32);
  ASSERT_TRUE(a && b && other);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_EQ(*a, *b);
  EXPECT_NE(*a, *other);

  c->Close(0, "done");
  EXPECT_TRUE(c->Lost());
  ASSERT_TRUE(s->WaitLost(Clock::now() + 5s));
  auto why = s->CloseError();
  ASSERT_TRUE(why);
  EXPECT_EQ(why->message(), "Application error 0x0 (remote): done");
  EXPECT_TRUE(IsConnError(*why));
}


// One hexadecimal digit of difference is enough to refuse, whichever side
// checks; the refusing side names both fingerprints.
// The sockets that carry real sessions are bound to every local address
// (the STUN socket); the session must work on them too.
TEST(QuicSession, WorksOnSocketsBoundToAllAddresses) {
  auto any = [] {
    UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    EXPECT_EQ(bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  };
  auto via_loopback = [](int fd) {
    sockaddr_storage ss = LocalOf(fd);
    reinterpret_cast<sockaddr_in*>(&ss)->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ss;
  };
  EphemeralCert cc = MUST(GenerateEphemeralCert()), sc = MUST(GenerateEphemeralCert());
  UniqueFd cfd = any(), sfd = any();
  const sockaddr_storage caddr = via_loopback(cfd.get()), saddr = via_loopback(sfd.get());
  auto server = std::async(std::launch::async, [&, fd = std::move(sfd)]() mutable {
    return StartQUIC(std::move(fd), caddr, sc, cc.fingerprint, false);
  });
  auto client = StartQUIC(std::move(cfd), saddr, cc, sc.fingerprint, true);
  auto srv = server.get();
  ASSERT_TRUE(client) << client.error().message();
  ASSERT_TRUE(srv) << srv.error().message();
  EXPECT_EQ((*srv)->RemoteAddr(), AddrString(caddr));
  auto st = (*client)->OpenStream();
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->Write(Pattern(200000, 3)));
  ASSERT_TRUE(st->CloseWrite());
  auto peer = (*srv)->AcceptStream(Clock::now() + 5s);
  ASSERT_TRUE(peer);
  auto data = ReadAll(*peer);
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, Pattern(200000, 3));
}

TEST(QuicSession, WrongPinIsRefused) {
  auto flip = [](std::string fp) {
    fp[10] = fp[10] == '0' ? '1' : '0';
    return fp;
  };
  for (bool client_checks : {true, false}) {
    SCOPED_TRACE(client_checks ? "initiator pins wrong" : "responder pins wrong");
    EphemeralCert probe = MUST(GenerateEphemeralCert());  // only for the fingerprint's shape
    PairSpec spec;
    std::string wrong = flip(probe.fingerprint);
    (client_checks ? spec.client_pins : spec.server_pins) = wrong;
    // The responder keeps listening after a failed handshake, until its
    // open time-out; keep that short.
    spec.opts.open_timeout = 2s;
    Pair p = StartPair(spec);
    ASSERT_FALSE(p.client);
    ASSERT_FALSE(p.server);
    auto& refusing = client_checks ? p.client.error() : p.server.error();
    const std::string prefix = client_checks ? "QUIC dial : " : "QUIC accept : ";
    const std::string msg = refusing.message();
    EXPECT_TRUE(msg.starts_with(prefix + "TOFU: invalid fingerprint\n  expected: " + wrong + "\n  received: "))
        << msg;
    const std::string received = msg.substr(msg.rfind("received: ") + 10);
    EXPECT_EQ(received.size(), 64u);
    EXPECT_NE(received, wrong);
    // The other side only sees its handshake fail, quickly.
    auto& other = client_checks ? p.server.error() : p.client.error();
    EXPECT_FALSE(other.is(kDeadlineExceeded)) << other.message();
  }
}

TEST(QuicSession, InitiatorWithoutCertificateIsRefused) {
  PairSpec spec;
  spec.client_has_cert = false;
  spec.opts.open_timeout = 2s;
  Pair p = StartPair(spec);
  ASSERT_FALSE(p.server);
  EXPECT_EQ(p.server.error().message(), "QUIC accept : TOFU: no certificate presented");
  ASSERT_FALSE(p.client);
  EXPECT_TRUE(p.client.error().message().starts_with("QUIC dial : ")) << p.client.error().message();
}

// Numeric endpoints as logs and the test peer program write them.
TEST(QuicAddr, ParseAndPrintRoundTripAndRefuseWhatIsNotAnEndpoint) {
  struct Case {
    const char* text;
    const char* error;  // empty: parses and prints back as given
  } cases[] = {
      {"127.0.0.1:4242", ""},
      {"[2001:db8::1]:80", ""},
      {"10.0.1.2:0", ""},
      {"1.2.3.4", "address 1.2.3.4: missing port in address"},
      {"1.2.3.4:", "address 1.2.3.4:: invalid port"},
      {"1.2.3.4:65536", "address 1.2.3.4:65536: invalid port"},
      {"1.2.3.4:8x", "address 1.2.3.4:8x: invalid port"},
      {"[1.2.3.4]:80", "address [1.2.3.4]:80: invalid IPv6 address"},
      {"example.org:80", "address example.org:80: invalid IPv4 address"},
  };
  for (const auto& c : cases) {
    auto a = ParseAddr(c.text);
    if (*c.error == 0) {
      ASSERT_TRUE(a) << c.text << ": " << a.error().message();
      EXPECT_EQ(AddrString(*a), c.text);
    } else {
      ASSERT_FALSE(a) << c.text;
      EXPECT_EQ(a.error().message(), c.error);
    }
  }
}

// A stop ends the wait for the handshake at once, on both sides, instead of
// waiting out the opening limit.
TEST(QuicSession, AStopEndsTheOpeningWait) {
  EphemeralCert mine = MUST(GenerateEphemeralCert()), peer = MUST(GenerateEphemeralCert());
  for (bool initiator : {false, true}) {
    UniqueFd silent = LoopbackUdp();  // nobody answers from here
    const sockaddr_storage nowhere = LocalOf(silent.get());
    std::stop_source stop;
    QuicOptions o;
    o.open_timeout = 60s;
    o.stop = stop.get_token();
    std::jthread stopper([&] {
      std::this_thread::sleep_for(300ms);
      stop.request_stop();
    });
    auto r = StartQUIC(LoopbackUdp(), nowhere, mine, peer.fingerprint, initiator, o);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(kCanceled)) << r.error().message();
    EXPECT_TRUE(r.error().message().starts_with(initiator ? "QUIC dial : " : "QUIC accept : "))
        << r.error().message();
  }
}

// Whoever dials first, only the pinned peer gets the session: a stranger's
// failed handshake leaves the responder listening.
TEST(QuicSession, StrangerDialingFirstDoesNotSpoilTheAccept) {
  EphemeralCert peer = MUST(GenerateEphemeralCert()), stranger = MUST(GenerateEphemeralCert());
  EphemeralCert mine = MUST(GenerateEphemeralCert());
  UniqueFd sfd = LoopbackUdp();
  const sockaddr_storage saddr = LocalOf(sfd.get());
  QuicOptions o;
  o.open_timeout = 10s;
  auto server = std::async(std::launch::async, [&, fd = std::move(sfd)]() mutable {
    return StartQUIC(std::move(fd), saddr, mine, peer.fingerprint, false, o);
  });
  QuicOptions quick;
  quick.open_timeout = 3s;
  auto refused = StartQUIC(LoopbackUdp(), saddr, stranger, mine.fingerprint, true, quick);
  ASSERT_FALSE(refused);
  UniqueFd pfd = LoopbackUdp();
  const sockaddr_storage paddr = LocalOf(pfd.get());
  auto client = StartQUIC(std::move(pfd), saddr, peer, mine.fingerprint, true, o);
  ASSERT_TRUE(client) << client.error().message();
  auto s = server.get();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ((*s)->RemoteAddr(), AddrString(paddr));
}

TEST(QuicSession, DialingNobodyFailsWithinTheOpenTimeout) {
  EphemeralCert cert = MUST(GenerateEphemeralCert());
  UniqueFd silent = LoopbackUdp();  // bound, never answers
  QuicOptions o;
  o.open_timeout = 1500ms;
  auto s = StartQUIC(LoopbackUdp(), LocalOf(silent.get()), cert, std::string(64, 'a'), true, o);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("QUIC dial : ")) << s.error().message();
  EXPECT_TRUE(IsConnError(s.error())) << s.error().message();
}

class QuicPair : public ::testing::Test {
 protected:
  void SetUp() override { Open({}); }
  void Open(QuicOptions o) {
    PairSpec spec;
    spec.opts = o;
    Pair p = StartPair(spec);
    ASSERT_TRUE(p.client) << p.client.error().message();
    ASSERT_TRUE(p.server) << p.server.error().message();
    client = *p.client;
    server = *p.server;
  }
  std::shared_ptr<Session> client, server;
};

TEST_F(QuicPair, HundredConcurrentStreamsOfOneMebibyteArriveIntact) {
  constexpr int kStreams = 100;
  constexpr size_t kSize = 1 << 20;
  // The server answers each stream with the digest of what it read, each
  // on its own task.
  std::jthread acceptor([&] {
    std::vector<std::jthread> tasks;
    for (int i = 0; i < kStreams; i++) {
      auto st = server->AcceptStream(Clock::now() + 30s);
      ASSERT_TRUE(st) << st.error().message();
      tasks.emplace_back([s = std::move(*st)]() mutable {
        auto data = ReadAll(s);
        ASSERT_TRUE(data) << data.error().message();
        ASSERT_TRUE(WriteJSON(s, Json{{"sha", Sha256(*data)}, {"n", data->size()}}));
        // The client lets go of the stream once it has the answer frame, which
        // may stop our side before its end goes out: that is not a failure.
        (void)s.CloseWrite();
      });
    }
  });
  std::atomic<int> ok{0};
  {
    std::vector<std::jthread> senders;
    for (int i = 0; i < kStreams; i++) {
      senders.emplace_back([&, i] {
        const auto data = Pattern(kSize, uint32_t(i));
        auto st = client->OpenStream(Clock::now() + 30s);
        ASSERT_TRUE(st) << st.error().message();
        st->SetWriteDeadline(Clock::now() + 60s);
        for (size_t off = 0; off < data.size(); off += 100000) {
          ASSERT_TRUE(st->Write(std::span(data).subspan(off, std::min<size_t>(100000, data.size() - off))));
        }
        ASSERT_TRUE(st->CloseWrite());
        auto answer = ReadJSON(*st);
        ASSERT_TRUE(answer) << answer.error().message();
        EXPECT_EQ((*answer)["n"], kSize);
        EXPECT_EQ((*answer)["sha"], Sha256(data)) << "stream " << i;
        ok++;
      });
    }
  }
  acceptor.join();
  EXPECT_EQ(ok.load(), kStreams);
}

// The peer's stream limit is a hundred at a time; streams that end give
// their place back, so a long session can open any number in turn.
// A stream is the library's byte reader and writer: the share encryption
// writes straight into it and decrypts straight out of it.
TEST_F(QuicPair, AnEncryptedFileCrossesAStreamWithoutAdapters) {
  const std::vector<uint8_t> key(32, 0x5a);
  const std::vector<uint8_t> plain = Pattern(200000, 11);
  std::jthread sender([&] {
    auto st = client->OpenStream(Clock::now() + 5s);
    ASSERT_TRUE(st) << st.error().message();
    SpanReader in(plain);
    auto sent = crypto::EncryptFileFrom(key, "docs/a.bin", "200000@1", in, *st, 0);
    ASSERT_TRUE(sent) << sent.error().message();
    ASSERT_TRUE(st->CloseWrite());
    uint8_t b;
    (void)st->Read({&b, 1});  // until the receiver is done with the stream
  });
  auto peer = server->AcceptStream(Clock::now() + 5s);
  ASSERT_TRUE(peer) << peer.error().message();
  BytesWriter out;
  auto got = crypto::DecryptFile(key, *peer, out);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(out.bytes(), plain);
  ASSERT_TRUE(peer->CloseWrite());
}

TEST_F(QuicPair, StreamLimitWaitsAndRefills) {
  std::vector<Stream> open;
  for (int i = 0; i < 100; i++) {
    auto st = client->OpenStream(Clock::now() + 5s);
    ASSERT_TRUE(st) << i << ": " << st.error().message();
    ASSERT_TRUE(st->Write(std::vector<uint8_t>{uint8_t(i)}));
    open.push_back(std::move(*st));
  }
  auto blocked = client->OpenStream(Clock::now() + 300ms);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().is(kDeadlineExceeded));

  // Finish the hundred on both sides, then run 150 more one after another.
  // The server serves each stream on its own task, since the order in which
  // streams reach it need not be the order they were opened in.
  std::jthread srv([&] {
    std::vector<std::jthread> tasks;
    for (int i = 0; i < 250; i++) {
      auto st = server->AcceptStream(Clock::now() + 10s);
      ASSERT_TRUE(st) << i << ": " << st.error().message();
      tasks.emplace_back([s = std::move(*st)]() mutable {
        auto data = ReadAll(s);
        ASSERT_TRUE(data);
        ASSERT_TRUE(s.Write(*data));
        ASSERT_TRUE(s.CloseWrite());
      });
    }
  });
  for (auto& st : open) {
    ASSERT_TRUE(st.CloseWrite());
    auto back = ReadAll(st);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->size(), 1u);
  }
  open.clear();
  for (int i = 0; i < 150; i++) {
    auto st = client->OpenStream(Clock::now() + 10s);
    ASSERT_TRUE(st) << i << ": " << st.error().message();
    ASSERT_TRUE(st->Write(std::vector<uint8_t>{1, 2, 3}));
    ASSERT_TRUE(st->CloseWrite());
    auto back = ReadAll(*st);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->size(), 3u);
  }
}

// A reader that does not read holds its writer back: at most the stream
// window plus the sender's buffer leave the writer, and nothing is lost
// once the reader catches up.
TEST_F(QuicPair, SlowReaderHoldsTheWriterBack) {
  constexpr size_t kTotal = 96 << 20;
  auto st = client->OpenStream();
  ASSERT_TRUE(st);
  st->SetWriteDeadline(Clock::now() + 60s);
  std::atomic<uint64_t> written{0};
  std::jthread writer([&] {
    std::vector<uint8_t> chunk(256 * 1024);
    for (size_t off = 0; off < kTotal; off += chunk.size()) {
      for (size_t i = 0; i < chunk.size(); i += 4096) chunk[i] = uint8_t((off + i) >> 12);
      ASSERT_TRUE(st->Write(chunk));
      written += chunk.size();
    }
    ASSERT_TRUE(st->CloseWrite());
  });
  auto peer = server->AcceptStream(Clock::now() + 10s);
  ASSERT_TRUE(peer);
  // Wait until the writer has filled the window and stopped for a second
  // (or give up after half a minute).
  uint64_t last = 0;
  const auto give_up = Clock::now() + 30s;
  for (int stable = 0; stable < 10 && Clock::now() < give_up;) {
    std::this_thread::sleep_for(100ms);
    uint64_t now = written.load();
    stable = now == last && now >= (32u << 20) ? stable + 1 : 0;
    last = now;
  }
  EXPECT_LE(last, (32u << 20) + ApplyDefaults({}).send_buffer + (256u << 10));
  EXPECT_GE(last, 32u << 20);
  auto data = ReadAll(*peer);
  ASSERT_TRUE(data) << data.error().message();
  ASSERT_EQ(data->size(), kTotal);
  for (size_t i = 0; i < kTotal; i += 4096) {
    ASSERT_EQ((*data)[i], uint8_t(i >> 12)) << i;
  }
}

TEST_F(QuicPair, DeadlinesEndBlockedCalls) {
  auto st = client->OpenStream();
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->Write(std::vector<uint8_t>{1}));
  auto peer = server->AcceptStream(Clock::now() + 5s);
  ASSERT_TRUE(peer);
  std::vector<uint8_t> buf(10);
  ASSERT_EQ(peer->Read(buf).value_or(0), 1u);

  // A read with nothing coming.
  peer->SetReadDeadline(Clock::now() + 200ms);
  auto r = peer->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kDeadlineExceeded));
  // A deadline set while a read is blocked wakes it.
  peer->SetReadDeadline(std::nullopt);
  std::jthread later([&] {
    std::this_thread::sleep_for(100ms);
    peer->SetReadDeadline(Clock::now());
  });
  auto r2 = peer->Read(buf);
  ASSERT_FALSE(r2);
  EXPECT_TRUE(r2.error().is(kDeadlineExceeded));
  later.join();
  // Cleared, the stream still works.
  peer->SetReadDeadline(std::nullopt);
  ASSERT_TRUE(st->Write(std::vector<uint8_t>{2}));
  ASSERT_EQ(peer->Read(buf).value_or(0), 1u);
  EXPECT_EQ(buf[0], 2);

  // A write blocked by a reader that never reads.
  st->SetWriteDeadline(Clock::now() + 1s);
  std::vector<uint8_t> big(8 << 20);
  Result<void> w;
  for (int i = 0; i < 10 && w; i++) w = st->Write(big);
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().is(kDeadlineExceeded));
  EXPECT_FALSE(client->Lost());

  auto acc = client->AcceptStream(Clock::now() + 100ms);
  ASSERT_FALSE(acc);
  EXPECT_TRUE(acc.error().is(kDeadlineExceeded));
  std::stop_source stop;
  std::jthread canceler([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  auto acc2 = client->AcceptStream({}, stop.get_token());
  ASSERT_FALSE(acc2);
  EXPECT_TRUE(acc2.error().is(kCanceled));
}

// A server that has read the request stops reading (the rest does not
// interest it) and then answers: the answer still reaches the client in
// full, and only the client's sending side is told to stop.
TEST_F(QuicPair, StoppingToReadLeavesOurOwnAnswerIntact) {
  auto st = client->OpenStream();
  ASSERT_TRUE(st);
  st->SetDeadline(Clock::now() + 10s);
  ASSERT_TRUE(st->Write(Pattern(1000, 1)));
  auto peer = server->AcceptStream(Clock::now() + 5s);
  ASSERT_TRUE(peer);
  std::vector<uint8_t> head(10);
  ASSERT_TRUE(peer->Read(head));
  peer->CancelRead(5);

  Error stopped("none");
  bool told = testing::WaitUntil([&] {
    auto w = st->Write(std::vector<uint8_t>(100, 2));
    if (!w) stopped = w.error();
    return !w;
  }, 5s);
  ASSERT_TRUE(told) << "the client was never told to stop sending";
  EXPECT_TRUE(stopped.is(kStreamStopped)) << stopped.message();

  ASSERT_TRUE(peer->Write(Pattern(5000, 3)));
  ASSERT_TRUE(peer->CloseWrite());
  auto answer = ReadAll(*st);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(*answer, Pattern(5000, 3));
  EXPECT_FALSE(client->Lost());
}

TEST_F(QuicPair, CancelingOneDirectionReachesThePeerOnly) {
  auto st = client->OpenStream();
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->Write(Pattern(1000, 1)));
  auto peer = server->AcceptStream(Clock::now() + 5s);
  ASSERT_TRUE(peer);

  // The writer gives up: the reader learns it was reset, not a clean end.
  st->CancelWrite(7);
  Result<std::vector<uint8_t>> got = ReadAll(*peer);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(kStreamReset)) << got.error().message();
  EXPECT_FALSE(IsConnError(got.error()));
  EXPECT_FALSE(st->Write(std::vector<uint8_t>{1}));

  // The reader gives up: the writer is told to stop.
  peer->CancelRead(9);
  auto ok = server->OpenStream();  // the connection itself is fine
  ASSERT_TRUE(ok);
  auto back = peer->Write(std::vector<uint8_t>(10, 1));
  ASSERT_TRUE(back);
  ASSERT_TRUE(peer->CloseWrite());
  std::vector<uint8_t> buf(100);
  auto n = st->Read(buf);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 10u);

  // Dropping a handle midway resets it for the peer.
  auto st2 = client->OpenStream();
  ASSERT_TRUE(st2);
  ASSERT_TRUE(st2->Write(std::vector<uint8_t>{1, 2}));
  auto peer2 = server->AcceptStream(Clock::now() + 5s);
  ASSERT_TRUE(peer2);
  *st2 = std::move(*client->OpenStream());
  auto rest = ReadAll(*peer2);
  ASSERT_FALSE(rest);
  EXPECT_TRUE(rest.error().is(kStreamReset));
  EXPECT_FALSE(client->Lost());
  EXPECT_FALSE(server->Lost());
}

TEST_F(QuicPair, CloseEndsEveryBlockedCallWithAConnectionError) {
  auto st = client->OpenStream();
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->Write(std::vector<uint8_t>{1}));
  auto peer = server->AcceptStream(Clock::now() + 5s);
  ASSERT_TRUE(peer);
  std::vector<uint8_t> buf(10);
  ASSERT_TRUE(peer->Read(buf));

  auto blocked_read = std::async(std::launch::async, [&] { return peer->Read(buf); });
  auto blocked_accept = std::async(std::launch::async, [&] { return server->AcceptStream(); });
  std::this_thread::sleep_for(100ms);
  client->Close(0x42, "hello failed");

  auto r = blocked_read.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsConnError(r.error()));
  EXPECT_EQ(r.error().message(), "Application error 0x42 (remote): hello failed");
  auto a = blocked_accept.get();
  ASSERT_FALSE(a);
  EXPECT_TRUE(IsConnError(a.error()));
  EXPECT_TRUE(server->Lost());
  EXPECT_TRUE(client->Lost());
  // Later calls on either side fail the same way.
  auto w = st->Write(std::vector<uint8_t>{1});
  ASSERT_FALSE(w);
  EXPECT_TRUE(IsConnError(w.error()));
  EXPECT_EQ(w.error().message(), "Application error 0x42 (local): hello failed");
  auto o = server->OpenStream();
  ASSERT_FALSE(o);
  EXPECT_TRUE(IsConnError(o.error()));
}

// A reason too long for one packet is cut, not a reason to skip the close.
TEST_F(QuicPair, OverlongCloseReasonStillReachesThePeer) {
  client->Close(3, std::string(5000, 'r'));
  ASSERT_TRUE(server->WaitLost(Clock::now() + 5s)) << "the peer never learnt of the close";
  auto why = server->CloseError();
  ASSERT_TRUE(why);
  EXPECT_EQ(why->message(), "Application error 0x3 (remote): " + std::string(512, 'r'));
}

TEST_F(QuicPair, KeepAliveHoldsAQuietSessionOpen) {
  QuicOptions o;
  o.idle_timeout = 2s;
  o.keep_alive = 250ms;
  Open(o);
  std::this_thread::sleep_for(3500ms);
  EXPECT_FALSE(client->Lost());
  EXPECT_FALSE(server->Lost());
  auto st = client->OpenStream();
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->Write(std::vector<uint8_t>{5}));
  auto peer = server->AcceptStream(Clock::now() + 5s);
  ASSERT_TRUE(peer) << peer.error().message();
}

// While the socket's send buffer is full, the I/O thread waits for room
// without holding the connection: calls on other streams and on the session
// go on at once instead of waiting out the full buffer, and the connection
// recovers once the path moves again. The sockets live in a namespace of
// their own whose loopback, once throttled, passes 1 kB/s, so what the bulk
// stream has in flight stays in the client's send buffer.
TEST(QuicSendPath, AFullSocketBufferStallsNoOtherCall) {
  NV_SKIP_UNLESS_ROOT();
  auto ns = testing::Netns::Create("room");
  UniqueFd cfd, sfd;
  ns->Exec([&] {
    cfd = LoopbackUdp();
    sfd = LoopbackUdp();
  });
  UniqueFd watch(dup(cfd.get()));  // the client's socket, to see its buffer fill
  Pair p = StartPairOn(std::move(cfd), std::move(sfd));
  ASSERT_TRUE(p.client) << p.client.error().message();
  ASSERT_TRUE(p.server) << p.server.error().message();
  auto& client = *p.client;
  auto& server = *p.server;

  auto quiet = client->OpenStream();
  ASSERT_TRUE(quiet);
  ASSERT_TRUE(quiet->Write(std::vector<uint8_t>{1}));
  auto quiet_peer = server->AcceptStream(Clock::now() + 5s);
  ASSERT_TRUE(quiet_peer);

  // The bulk stream runs at full speed first, so that the congestion window
  // lets far more be in flight than the send buffer holds.
  std::atomic<uint64_t> received{0};
  std::jthread sink([&] {
    auto st = server->AcceptStream(Clock::now() + 10s);
    if (!st) return;
    std::vector<uint8_t> buf(256 * 1024);
    for (auto n = st->Read(buf); n && *n > 0; n = st->Read(buf)) received += *n;
  });
  std::jthread source([&] {
    auto st = client->OpenStream();
    if (!st) return;
    const std::vector<uint8_t> chunk(256 * 1024, 7);
    while (st->Write(chunk)) {
    }
  });
  // However the test ends, both ends close before the tasks above are
  // joined, which ends their blocked calls.
  struct CloseBoth {
    Session& a;
    Session& b;
    ~CloseBoth() {
      a.Close(0, "done");
      b.Close(0, "done");
    }
  } close_both{*client, *server};
  ASSERT_TRUE(testing::WaitUntil([&] { return received.load() >= (16u << 20); }, 30s)) << received.load();
  const int small = 64 * 1024;
  ASSERT_EQ(setsockopt(watch.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  ns->Must("/usr/sbin/tc", {"qdisc", "add", "dev", "lo", "root", "tbf", "rate", "8kbit", "burst", "80kb", "limit",
                            "64mb"});
  auto no_room = [&] {
    pollfd pf{watch.get(), POLLOUT, 0};
    return poll(&pf, 1, 0) == 0;
  };
  ASSERT_TRUE(testing::WaitUntil(no_room, 10s)) << "the send buffer never filled";

  // Calls that need the connection but not the network. Each took up to
  // half a second while the I/O thread held the connection in its wait.
  std::vector<uint8_t> buf(16);
  Clock::duration worst{};
  int while_full = 0;
  for (int i = 0; i < 20; i++) {
    const auto t0 = Clock::now();
    quiet->SetReadDeadline(t0 + 20ms);
    auto r = quiet->Read(buf);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(kDeadlineExceeded)) << r.error().message();
    EXPECT_EQ(client->RemoteAddr(), AddrString(p.server_addr));
    auto extra = client->OpenStream(Clock::now() + 1s);
    ASSERT_TRUE(extra) << extra.error().message();
    worst = std::max(worst, Clock::now() - t0);
    while_full += no_room();
  }
  const auto worst_ms = std::chrono::duration_cast<std::chrono::milliseconds>(worst).count();
  std::printf("slowest call while the send buffer was full: %lld ms\n", static_cast<long long>(worst_ms));
  EXPECT_LT(worst, 250ms) << worst_ms << " ms";
  EXPECT_GE(while_full, 15) << "the send buffer did not stay full while the calls ran";

  // The path moves again: the quiet stream still carries data both ways.
  ns->Must("/usr/sbin/tc", {"qdisc", "del", "dev", "lo", "root"});
  ASSERT_TRUE(quiet_peer->Write(std::vector<uint8_t>{9}));
  ASSERT_TRUE(quiet_peer->CloseWrite());
  quiet->SetReadDeadline(Clock::now() + 30s);
  auto n = quiet->Read(buf);
  ASSERT_TRUE(n) << n.error().message();
  ASSERT_EQ(*n, 1u);
  EXPECT_EQ(buf[0], 9);
  EXPECT_FALSE(client->Lost());
}

TEST(QuicSessionStandalone, PeerKilledMeansLostAndConnectionErrors) {
  testing::TempDir dir;
  EphemeralCert cert = MUST(GenerateEphemeralCert());
  testing::WriteFile(dir / "parent.fp", cert.fingerprint);
  auto child = testing::Child::Start(testing::BinPath("nv-quic-peer"),
                                     {.args = {"--dir", dir.path(), "--name", "child", "--peer-name", "parent",
                                               "--mode", "echo"}});
  ASSERT_TRUE(testing::WaitUntil([&] { return testing::Exists(dir / "child.fp"); }));
  const std::string child_fp = testing::ReadFileOr(dir / "child.fp");
  auto addr = ParseAddr(testing::ReadFileOr(dir / "child.addr"));
  ASSERT_TRUE(addr);
  QuicOptions o;
  o.idle_timeout = 2s;
  o.keep_alive = 500ms;
  auto s = StartQUIC(LoopbackUdp(), *addr, cert, child_fp, true, o);
  ASSERT_TRUE(s) << s.error().message() << child.Stderr();
  auto st = (*s)->OpenStream();
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->Write(std::vector<uint8_t>{1, 2, 3}));
  std::vector<uint8_t> buf(10);
  auto n = st->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3u);

  auto blocked = std::async(std::launch::async, [&] { return st->Read(buf); });
  child.Signal(SIGKILL);
  child.Wait();
  auto r = blocked.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsConnError(r.error())) << r.error().message();
  EXPECT_TRUE(r.error().is(kIdleTimeout)) << r.error().message();
  EXPECT_TRUE((*s)->Lost());
  auto w = st->Write(std::vector<uint8_t>{1});
  ASSERT_FALSE(w);
  EXPECT_TRUE(IsConnError(w.error()));
}

size_t CountEntries(const char* dir) {
  size_t n = 0;
  DIR* d = opendir(dir);
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

TEST(QuicSessionStandalone, FiftySessionsLeaveNoThreadOrDescriptorBehind) {
  // A first session warms up what the libraries keep for the process.
  { Pair warm = StartPair(); }
  const size_t threads = CountEntries("/proc/self/task");
  const size_t fds = CountEntries("/proc/self/fd");
  for (int i = 0; i < 50; i++) {
    Pair p = StartPair();
    ASSERT_TRUE(p.client && p.server) << i;
    auto st = (*p.client)->OpenStream();
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->Write(std::vector<uint8_t>(5000, 1)));
    auto peer = (*p.server)->AcceptStream(Clock::now() + 5s);
    ASSERT_TRUE(peer);
    if (i % 2) (*p.client)->Close(0, "done");  // half closed explicitly, half by dropping
  }
  EXPECT_EQ(CountEntries("/proc/self/task"), threads);
  EXPECT_EQ(CountEntries("/proc/self/fd"), fds);
}

TEST(QuicErrors, IsConnError) {
  struct Case {
    Error err;
    bool want;
  };
  for (const Case& c : {
           Case{Error(kIdleTimeout), true},
           Case{Error(kHandshakeTimeout), true},
           Case{Error::OfKind(kApplicationClose, "Application error 0x0 (remote): done"), true},
           Case{Error(kTransportClose), true},
           Case{Error(kStatelessReset), true},
           Case{Error(kVersionNegotiation), true},
           Case{Error(kClosedSocket), true},
           Case{Error(kCanceled), true},
           Case{Error(kDeadlineExceeded), true},
           Case{Wrapf(Wrapf(Error(kIdleTimeout), "reading header: {}"), "get: {}"), true},
           Case{Error::FromErrno(EBADF, "send"), true},
           Case{Error(kStreamReset), false},
           Case{Error(kStreamStopped), false},
           Case{Error::FromErrno(ENOENT, "open"), false},
           Case{Error(kFrameTooLarge), false},
           Case{Error("some other failure"), false},
       }) {
    EXPECT_EQ(IsConnError(c.err), c.want) << c.err.message();
  }
  EXPECT_FALSE(IsConnError(Result<void>{}));
}

TEST(QuicErrors, AddressText) {
  for (const char* text : {"127.0.0.1:4242", "203.0.113.7:1", "[::1]:3478", "[2001:db8::1]:65535"}) {
    auto a = ParseAddr(text);
    ASSERT_TRUE(a) << text;
    EXPECT_EQ(AddrString(*a), text);
  }
  for (const char* bad : {"127.0.0.1", "127.0.0.1:", "127.0.0.1:65536", "host:80", "::1:80", "1.2.3.4:8x"}) {
    EXPECT_FALSE(ParseAddr(bad)) << bad;
  }
}

}  // namespace
}  // namespace nv::p2p
