// The relay client against the packaged relay server (in a private network
// namespace, on its loopback), and against a hostile fake server.
#include "p2p/turn.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "crypto/primitives.h"
#include "net/stun.h"
#include "p2p/tests/p2p_quic_testutil.h"
#include "testing/netns.h"
#include "testing/testing.h"

namespace nv::p2p {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// WithRelay hands this to the relay server and Credentials signs with it, so both sides derive the
// same password. A test that wants a refusal passes another secret instead.
constexpr const char* kSecret = "relay-test-secret-3f9c";
constexpr const char* kServer = "127.0.0.1:3480";

// Wall-clock seconds since the epoch, not a steady clock, because the expiry in a user name is an
// absolute time that the server compares with its own clock.
int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Time-limited credentials the way the relay server checks them.
TurnServer Credentials(std::string_view id, int64_t expiry, std::string_view secret = kSecret) {
  // For expiry 1700003600 and id "acct:a" the user name is "1700003600:acct:a". The id may itself
  // hold a colon, since the time ends at the first one.
  std::string user = fmt::format("{}:{}", expiry, id);
  // The MAC covers the whole user name, so changing the expiry, the id or the secret makes the
  // password wrong. The refusal cases below are built on that.
  auto mac = crypto::HmacSha1(crypto::AsBytes(secret), crypto::AsBytes(user));
  return TurnServer{kServer, user, crypto::Base64Encode(mac, crypto::Base64::kStd)};
}

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Runs `fn` in a private namespace beside a relay server on its loopback.
void WithRelay(const std::function<void()>& fn, std::vector<std::string> extra = {}) {
  // A fixed server port cannot clash with anything on the host here, because the namespace has a
  // loopback of its own.
  testing::RunInPrivateNetns([&] {
    testing::TempDir dir;
    testing::TurnServerSettings s;
    s.secret = kSecret;
    s.allow_loopback_peers = true;
    s.extra_args = std::move(extra);
    auto server = testing::StartTurnServer(dir.path(), s);
    // GTEST_SKIP returns from this lambda, so `fn` does not run when there is no server to talk
    // to.
    if (!server) GTEST_SKIP() << "turnserver is not installed";
    fn();
  });
}

TEST(Turn, AllocatesAndCarriesDataBothWaysThroughChannelAndIndication) {
  NV_SKIP_UNLESS_ROOT();
  // Nonces go stale after 2 s here, so the later requests also go through
  // the server's 438 and our one retry with the new nonce.
  WithRelay(
      [] {
        TurnClient a = MUST(TurnClient::Allocate(Credentials("acct:a", Now() + 3600)));
        TurnClient b = MUST(TurnClient::Allocate(Credentials("acct:b", Now() + 3600)));
        EXPECT_EQ(a.relayed().IP(), "127.0.0.1");
        // Both allocations share one IP address, so the port is all that tells the two relayed
        // addresses apart in the peer checks below.
        EXPECT_NE(a.relayed().port(), b.relayed().port());
        EXPECT_EQ(a.mapped().IP(), "127.0.0.1");
        EXPECT_GT(a.lifetime().count(), 0);

        // Longer than the 2 s a nonce lives, so the bind and the permission that follow are both
        // sent with a stale one.
        std::this_thread::sleep_for(2500ms);
        // a reaches b through a channel; b answers with Send indications
        // (no channel of its own), which the server turns into channel
        // data towards a.
        ASSERT_TRUE(a.BindChannel(0x4000, b.relayed()));
        // Send indications get no answer, so without this permission b's datagrams would vanish
        // silently and a's would not be passed on to b. On a's side the channel bind installs the
        // permission.
        ASSERT_TRUE(b.Permit(a.relayed()));

        const Bytes big = testutil::Pattern(1200, 3);
        // The empty message travels as a bare channel header, 40 00 00 00. It must still arrive as
        // a datagram with no data and not be taken for a missing one.
        for (const Bytes& msg : {B("hello from a"), big, Bytes{}}) {
          ASSERT_TRUE(a.Send(b.relayed(), msg));
          RelayedDatagram got = MUST(b.Receive(std::chrono::steady_clock::now() + 3s));
          EXPECT_EQ(got.data, msg);
          // b has no channel, so this address comes from the peer attribute of the Data
          // indication.
          EXPECT_EQ(got.peer, a.relayed());
        }
        for (const Bytes& msg : {B("hello from b"), big}) {
          ASSERT_TRUE(b.Send(a.relayed(), msg));
          RelayedDatagram got = MUST(a.Receive(std::chrono::steady_clock::now() + 3s));
          EXPECT_EQ(got.data, msg);
          // Channel data carries no address: a fills in the peer it bound to 0x4000.
          EXPECT_EQ(got.peer, b.relayed());
        }
      },
      {"--stale-nonce=2"});
}

TEST(Turn, RefreshExtendsAndZeroReleasesTheAllocation) {
  NV_SKIP_UNLESS_ROOT();
  WithRelay([] {
    TurnClient a = MUST(TurnClient::Allocate(Credentials("acct:a", Now() + 3600)));
    TurnClient b = MUST(TurnClient::Allocate(Credentials("acct:b", Now() + 3600)));
    ASSERT_TRUE(a.Refresh(std::chrono::seconds(1200)));
    // The client keeps the lifetime the answer grants and falls back on the requested one when the
    // answer names none.
    EXPECT_EQ(a.lifetime(), std::chrono::seconds(1200));

    ASSERT_TRUE(a.Refresh(std::chrono::seconds(0)));
    // Released: the server no longer knows it, and nothing reaches its
    // relayed address any more.
    // The server drops a released allocation at its next housekeeping tick
    // (once a second).
    std::this_thread::sleep_for(1500ms);
    // The request is still signed with the old key and nonce. What fails is the allocation, so the
    // error is the server's 437 and not one about credentials.
    auto again = a.Refresh(std::chrono::seconds(600));
    ASSERT_FALSE(again) << a.lifetime().count();
    EXPECT_NE(again.error().message().find("refresh refused: 437"), std::string::npos) << again.error().message();
    ASSERT_TRUE(b.Permit(a.relayed()));
    // Success here means just that the datagram left b's socket. Whether it was delivered shows in
    // a's Receive below.
    ASSERT_TRUE(b.Send(a.relayed(), B("anyone there?")));
    auto none = a.Receive(std::chrono::steady_clock::now() + 500ms);
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().is(kTimedOut));
  });
}

TEST(Turn, RefusedCredentialsSayWhy) {
  NV_SKIP_UNLESS_ROOT();
  // `kind` points at the error kind the refusal must have; its fixed text is looked for in the
  // message too.
  struct Case {
    const char* name;
    TurnServer creds;
    const ErrorKind* kind;
  };
  TurnServer wrong_password = Credentials("acct:a", Now() + 3600);
  // Only the password is replaced. The user name stays valid and unexpired, so the mismatch is the
  // sole reason for a refusal.
  wrong_password.password = Credentials("acct:a", Now() + 3600, "another-secret").password;
  TurnServer other_user = Credentials("acct:a", Now() + 3600);
  // The password still belongs to acct:a, while the name now says acct:b, so the server computes a
  // different MAC.
  other_user.username = fmt::format("{}:acct:b", Now() + 3600);
  const std::vector<Case> cases = {
      {"password from another secret", wrong_password, &kTurnBadCredentials},
      {"password of another user", other_user, &kTurnBadCredentials},
      {"expired a minute ago", Credentials("acct:a", Now() - 60), &kTurnCredentialsExpired},
  };
  // The client sees a 401 to a signed request in all three cases. It tells the expired one apart
  // by reading the time in its own user name, which is why that case has a correct password.
  WithRelay([&] {
    for (const Case& c : cases) {
      auto r = TurnClient::Allocate(c.creds, {.timeout = 3s});
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error().is(*c.kind)) << c.name << ": " << r.error().message();
      EXPECT_NE(r.error().message().find(std::string(c.kind->message)), std::string::npos) << r.error().message();
      EXPECT_NE(r.error().message().find(kServer), std::string::npos) << r.error().message();
      // The password itself is never part of an error.
      EXPECT_EQ(r.error().message().find(c.creds.password), std::string::npos) << r.error().message();
    }
  });
}

// Two links under one QUIC session: QUIC on plain loopback sockets, every
// datagram through the relay, pins checked as on a direct path.
TEST(RelayLink, QuicSessionRunsThroughTheRelay) {
  // Both links must be open before either starts, because Start needs the relayed address of the
  // other end. Each Start binds a channel, which also lets the other end's datagrams in.
  NV_SKIP_UNLESS_ROOT();
  WithRelay([] {
    auto a = MUST(RelayLink::Open(Credentials("acct:a", Now() + 3600)));
    auto b = MUST(RelayLink::Open(Credentials("acct:b", Now() + 3600)));
    auto la = MUST(a->Start(MUST(net::ResolveUDP4(b->relayed_addr()))));
    auto lb = MUST(b->Start(MUST(net::ResolveUDP4(a->relayed_addr()))));

    EphemeralCert ca = MUST(GenerateEphemeralCert()), cb = MUST(GenerateEphemeralCert());
    // Packets sized as the agents size them through a relay, not by the
    // loopback socket QUIC sees (the relay server drops datagrams far
    // larger than an internet path carries).
    QuicOptions relayed;
    relayed.max_packet = kRelayedPacket;
    // The two ends of a handshake have to run at the same time, so one gets a thread of its own.
    auto server = std::async(std::launch::async, [&] {
      return StartQUIC(std::move(lb.socket), lb.peer.storage, cb, ca.fingerprint, false, relayed);
    });
    auto client = StartQUIC(std::move(la.socket), la.peer.storage, ca, cb.fingerprint, true, relayed);
    // Collected before either result is asserted, so the server end has finished by the time a
    // failure leaves the test.
    auto srv = server.get();
    ASSERT_TRUE(client) << client.error().message();
    ASSERT_TRUE(srv) << srv.error().message();

    const Bytes body = testutil::Pattern(2 << 20, 11);
    // The echo reads the whole stream before it writes anything back, so the client has to close
    // its writing side first; otherwise both ends would wait for each other.
    std::jthread echo([&] {
      auto st = (*srv)->AcceptStream(Clock::now() + 10s);
      ASSERT_TRUE(st) << st.error().message();
      auto got = testutil::ReadAll(*st);
      ASSERT_TRUE(got);
      ASSERT_TRUE(st->Write(*got));
      ASSERT_TRUE(st->CloseWrite());
    });
    auto st = MUST((*client)->OpenStream(Clock::now() + 10s));
    ASSERT_TRUE(st.Write(body));
    ASSERT_TRUE(st.CloseWrite());
    auto back = testutil::ReadAll(st);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_TRUE(*back == body);
    // The echo thread uses `srv` by reference, so it has to be finished before the session is
    // closed and the locals go away.
    echo.join();
    // The 2 MiB body needs about 1400 datagrams even at 1500 bytes each, so more than 100 on each
    // counter shows that the body went through the links and not past them.
    EXPECT_GT(a->sent(), 100u);
    EXPECT_GT(a->received(), 100u);
    EXPECT_GT(b->sent(), 100u);
    (*client)->Close(0, "done");
  });
}

TEST(RelayLink, PinMismatchThroughTheRelayIsStillRefused) {
  NV_SKIP_UNLESS_ROOT();
  WithRelay([] {
    auto a = MUST(RelayLink::Open(Credentials("acct:a", Now() + 3600)));
    auto b = MUST(RelayLink::Open(Credentials("acct:b", Now() + 3600)));
    auto la = MUST(a->Start(MUST(net::ResolveUDP4(b->relayed_addr()))));
    auto lb = MUST(b->Start(MUST(net::ResolveUDP4(a->relayed_addr()))));
    EphemeralCert ca = MUST(GenerateEphemeralCert()), cb = MUST(GenerateEphemeralCert()),
                  other = MUST(GenerateEphemeralCert());
    // The handshake cannot succeed here, so a short open timeout bounds how long either end keeps
    // trying.
    QuicOptions quick;
    quick.open_timeout = 4s;
    quick.max_packet = kRelayedPacket;
    auto server = std::async(std::launch::async, [&] {
      return StartQUIC(std::move(lb.socket), lb.peer.storage, cb, ca.fingerprint, false, quick);
    });
    // The server presents `cb`, but the client is told to expect `other`, a certificate that
    // neither end uses.
    auto client = StartQUIC(std::move(la.socket), la.peer.storage, ca, other.fingerprint, true, quick);
    auto srv = server.get();
    ASSERT_FALSE(client);
    EXPECT_NE(client.error().message().find("TOFU: invalid fingerprint"), std::string::npos)
        << client.error().message();
    EXPECT_FALSE(srv);
    // Without this a link that carried nothing would also leave both sessions unopened, and the
    // refusal would prove little.
    EXPECT_GT(a->sent(), 0u) << "the handshake did go through the relay";
  });
}

// ---------------------------------------------------------------------------
// A fake server that answers every request with what a case makes of it.

using Answer = std::function<std::optional<Bytes>(const stun::Message& req, int nth)>;

// The mask clears the two class bits and keeps the method: an Allocate request 0x003 becomes 0x113
// with class 0x110 and 0x103 with class 0x100. The transaction id is copied because the client
// ignores answers that carry another one.
stun::Message AnswerTo(const stun::Message& req, uint16_t cls) {
  stun::Message m;
  m.type = static_cast<uint16_t>((req.type & 0x3EEF) | cls);
  m.transaction = req.transaction;
  return m;
}

// The error value is two reserved bytes, the hundreds digit 4 and the number 1, then the reason,
// which makes 401. The nonce is added last, and the first malformed case depends on that order.
Bytes Challenge(const stun::Message& req) {
  stun::Message m = AnswerTo(req, 0x110);
  const uint8_t code[] = {0, 0, 4, 1, 'U', 'n', 'a', 'u', 't', 'h', 'o', 'r', 'i', 'z', 'e', 'd'};
  m.Add(stun::kAttrErrorCode, code);
  m.Add(stun::kAttrRealm, crypto::AsBytes("fake.test"));
  m.Add(stun::kAttrNonce, crypto::AsBytes("n0nce"));
  return stun::Encode(m);
}

// A complete grant but for the signature, which the caller adds, spoils or leaves out. With the
// addresses in place, a case fails for the reason it names.
stun::Message Granted(const stun::Message& req) {
  stun::Message m = AnswerTo(req, 0x100);
  uint8_t ip[4] = {127, 0, 0, 1};
  m.AddAddress(stun::kAttrXorRelayedAddress, net::UdpAddr::V4(ip, 50000));
  m.AddAddress(stun::kAttrXorMappedAddress, net::UdpAddr::V4(ip, 40000));
  return m;
}

// The same MD5 of "user:realm:password" that the client computes. The realm must stay equal to the
// one in Challenge, or correctly signed answers would fail the integrity check.
Bytes KeyFor(const TurnServer& c) {
  auto k = crypto::Md5(crypto::AsBytes(fmt::format("{}:fake.test:{}", c.username, c.password)));
  return Bytes(k.begin(), k.end());
}

// Needs neither root nor a relay server, since the fake one is a plain UDP socket on loopback.
TEST(Turn, HostileServerAnswersEndInAClearError) {
  const TurnServer creds = Credentials("acct:a", Now() + 3600);
  struct Case {
    const char* name;
    Answer answer;
    const char* want;  // in the error
  };
  const std::vector<Case> cases = {
      {"attribute longer than the message",
       [](const stun::Message& req, int) -> std::optional<Bytes> {
         Bytes b = Challenge(req);
         // The message ends with the nonce attribute: 4 bytes of header, then 5 bytes padded to 8.
         // Counting back 9 gives the low byte of its length, which goes from 5 to 64 with 8 bytes
         // left.
         b[b.size() - 9] = 0x40;  // the nonce's length now runs past the end
         return b;
       },
       "malformed answer"},
      {"header shorter than its length field",
       [](const stun::Message& req, int) -> std::optional<Bytes> {
         Bytes b = Challenge(req);
         // The length in the header still counts the 4 bytes cut off here.
         b.resize(b.size() - 4);
         return b;
       },
       "malformed answer"},
      {"wrong transaction id",
       [](const stun::Message& req, int) -> std::optional<Bytes> {
         stun::Message other = req;
         // The client skips these answers and keeps waiting, so the case ends at the timeout. The
         // error then counts what was ignored.
         other.transaction[0] ^= 0xff;
         return Challenge(other);
       },
       "answers with another transaction id ignored"},
      {"grant without integrity",
       [](const stun::Message& req, int nth) -> std::optional<Bytes> {
         // The first request is unsigned and gets a proper challenge. What is under test is the
         // answer to the signed one.
         if (nth == 0) return Challenge(req);
         return stun::Encode(Granted(req));
       },
       "no MESSAGE-INTEGRITY"},
      {"grant signed with another key",
       [](const stun::Message& req, int nth) -> std::optional<Bytes> {
         if (nth == 0) return Challenge(req);
         return stun::EncodeSigned(Granted(req), B("not the key"));
       },
       "MESSAGE-INTEGRITY does not match"},
      {"grant without a relayed address",
       [creds](const stun::Message& req, int nth) -> std::optional<Bytes> {
         if (nth == 0) return Challenge(req);
         // Signed with the right key, so it passes the integrity check and fails later, when the
         // client looks for the address.
         return stun::EncodeSigned(AnswerTo(req, 0x100), KeyFor(creds));
       },
       "answer without a relayed address"},
      {"challenge without realm",
       [](const stun::Message& req, int) -> std::optional<Bytes> {
         stun::Message m = AnswerTo(req, 0x110);
         const uint8_t code[] = {0, 0, 4, 1};
         m.Add(stun::kAttrErrorCode, code);
         return stun::Encode(m);
       },
       "401 answer without realm or nonce"},
      {"grant without asking for credentials",
       [](const stun::Message& req, int) -> std::optional<Bytes> { return stun::Encode(Granted(req)); },
       "granted without asking for credentials"},
      {"answer of another method",
       [](const stun::Message& req, int) -> std::optional<Bytes> {
         stun::Message m = Granted(req);
         // Method 0x001 where the client asked for 0x003; the transaction id is right, so the
         // answer is refused at once and not ignored.
         m.type = 0x0101;  // a Binding success
         return stun::Encode(m);
       },
       "answer of type 0x0101"},
      {"refusal with a hostile reason",
       [](const stun::Message& req, int) -> std::optional<Bytes> {
         stun::Message m = AnswerTo(req, 0x110);
         // Error 508 (5 and 8), with a newline and an escape character in the reason. Each must
         // come out as a question mark, so that a server cannot write control codes into a log.
         const uint8_t code[] = {0, 0, 5, 8, 'n', 'o', '\n', 0x1b, '[', '2', 'J'};
         m.Add(stun::kAttrErrorCode, code);
         return stun::Encode(m);
       },
       "allocate refused: 508 no??[2J"},
      {"silence",
       [](const stun::Message&, int) -> std::optional<Bytes> { return std::nullopt; },
       "no answer within 1000 ms"},
  };
  for (const Case& c : cases) {
    UniqueFd srv = testutil::LoopbackUdp();
    std::atomic<bool> done{false};
    // Declared after the socket and the flag, so it is joined before they are destroyed.
    std::jthread fake([&] {
      int nth = 0;
      while (!done) {
        Bytes buf(2048);
        net::UdpAddr from;
        // Waiting in steps of 100 ms lets the loop see `done` soon after the client has finished.
        auto n = net::RecvFrom(srv.get(), buf, from, std::chrono::steady_clock::now() + 100ms);
        if (!n) continue;
        buf.resize(*n);
        auto req = stun::Decode(buf);
        if (!req) continue;
        // `nth` counts the requests that decode, including retransmissions.
        if (auto out = c.answer(*req, nth++))
          ::sendto(srv.get(), out->data(), out->size(), 0, from.sa(), from.len);
      }
    });
    TurnServer to = creds;
    const sockaddr_storage bound = testutil::LocalOf(srv.get());
    // The user name and password stay those of `creds`, which KeyFor signs with; just the address
    // changes to the port the kernel chose.
    to.addr = net::UdpAddr::From(reinterpret_cast<const sockaddr*>(&bound), sizeof(sockaddr_in)).String();
    auto r = TurnClient::Allocate(to, {.timeout = 1000ms});
    // Set before the first assertion that can leave the loop body: the thread's destructor joins
    // it, and without the flag it would not end.
    done = true;
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().message().find(c.want), std::string::npos) << c.name << ": " << r.error().message();
    EXPECT_NE(r.error().message().find(to.addr), std::string::npos) << c.name << ": " << r.error().message();
  }
}

// Data from anyone but the server, or for a channel we never bound, is not
// relayed data.
TEST(Turn, UnwrapTakesOnlyTheServersWellFormedData) {
  NV_SKIP_UNLESS_ROOT();
  WithRelay([] {
    TurnClient a = MUST(TurnClient::Allocate(Credentials("acct:a", Now() + 3600)));
    TurnClient b = MUST(TurnClient::Allocate(Credentials("acct:b", Now() + 3600)));
    ASSERT_TRUE(a.BindChannel(0x4001, b.relayed()));
    net::UdpAddr server = MUST(net::ResolveUDP4(kServer));
    net::UdpAddr stranger = MUST(net::ResolveUDP4("127.0.0.1:9"));
    // Channel 0x4001, length 2, then the two bytes of data.
    const Bytes ok = {0x40, 0x01, 0x00, 0x02, 'h', 'i'};
    ASSERT_TRUE(a.Unwrap(ok, server));
    EXPECT_EQ(a.Unwrap(ok, server)->data, B("hi"));
    // The same bytes as above; the sender's address alone decides.
    EXPECT_FALSE(a.Unwrap(ok, stranger));
    // 0x4002 is a legal channel number, but it was not bound, so there is no peer to attribute the
    // data to.
    EXPECT_FALSE(a.Unwrap(Bytes{0x40, 0x02, 0x00, 0x02, 'h', 'i'}, server)) << "unbound channel";
    EXPECT_FALSE(a.Unwrap(Bytes{0x40, 0x01, 0x00, 0x09, 'h', 'i'}, server)) << "length past the end";
    // Too short for the 4-byte channel header, so the length must not be read at all.
    EXPECT_FALSE(a.Unwrap(Bytes{0x40, 0x01}, server));
  });
}

}  // namespace
}  // namespace nv::p2p
