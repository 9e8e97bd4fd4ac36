// The relay credentials of the real nv-registrar: granted at login only when
// a secret is set, time-limited, accepted by the packaged relay server, and
// the secret never shown.
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gtest/gtest.h>

#include <regex>

#include "connect/enrollment.h"
#include "p2p/turn.h"
#include "registrar_process.h"
#include "testing/netns.h"

namespace nv {
namespace {

using namespace std::chrono_literals;
using testing::RegistrarProcess;

constexpr const char* kRelayAccountPassword = "correct horse battery staple";
constexpr const char* kSecret = "s3cr3t-relay-Ki9-unique-marker";

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// base64(HMAC-SHA-1(secret, user)), straight from GnuTLS.
std::string ExpectedPassword(std::string_view secret, std::string_view user) {
  uint8_t mac[20];
  EXPECT_EQ(gnutls_hmac_fast(GNUTLS_MAC_SHA1, secret.data(), secret.size(), user.data(), user.size(), mac), 0);
  gnutls_datum_t in{mac, sizeof mac}, out{};
  EXPECT_EQ(gnutls_base64_encode2(&in, &out), 0);
  std::string b64(reinterpret_cast<char*>(out.data), out.size);
  gnutls_free(out.data);
  return b64;
}

struct Agent {
  Agent() : key(MUST(NewMachineKey())) {}
  MachineKey key;
  RegistrarConn conn;
};

// A registrar with a relay secret file (when `secret` is given) and an
// enrolled, logged-in agent.
struct Deployment {
  testing::TempDir files;
  std::unique_ptr<RegistrarProcess> reg;

  explicit Deployment(std::optional<std::string> secret, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = std::move(extra);
    if (secret) {
      testing::WriteFile(files / "relay.secret", *secret + "\n");
      args.insert(args.end(), {"--relay", "127.0.0.1:3480", "--relay-secret-file", files / "relay.secret"});
    }
    reg = RegistrarProcess::Start(args);
    reg->AddAccount("alice@example.org", kRelayAccountPassword);
  }
  Agent LoggedIn(std::string agent_id) {
    Agent a;
    auto e = EnrollWith(reg->registrar(), a.key, {.email = "alice@example.org", .password = kRelayAccountPassword, .agent_id = agent_id});
    EXPECT_TRUE(e) << e.error().message();
    a.conn = MUST(RegistrarConn::Dial(reg->addr, {reg->pin}, &a.key));
    auto l = a.conn.Login();
    EXPECT_TRUE(l) << l.error().message();
    return a;
  }
};

TEST(RegistrarRelay, NoSecretNoGrant) {
  Deployment s{std::nullopt};
  Agent a = s.LoggedIn("office");
  EXPECT_FALSE(a.conn.Relay());
  EXPECT_NE(s.reg->Log().find("no relay configured"), std::string::npos) << s.reg->Log();
}

TEST(RegistrarRelay, LoginGrantsCredentialsThatVerifyAndExpire) {
  const int64_t before = Now();
  Deployment s(std::string(kSecret), {"--relay-ttl", "600"});
  Agent a = s.LoggedIn("office");
  Agent b = s.LoggedIn("laptop");
  const int64_t after = Now();

  auto ga = a.conn.Relay(), gb = b.conn.Relay();
  ASSERT_TRUE(ga);
  ASSERT_TRUE(gb);
  EXPECT_EQ(ga->addr, "127.0.0.1:3480");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(ga->username, m, std::regex(R"((\d+):(m\d+))"))) << ga->username;
  EXPECT_EQ(std::stoll(m[1]), ga->expires);
  EXPECT_GE(ga->expires, before + 600);
  EXPECT_LE(ga->expires, after + 600);
  EXPECT_EQ(ga->password, ExpectedPassword(kSecret, ga->username));
  EXPECT_NE(ga->password, ExpectedPassword("another secret", ga->username));
  // Two machines, two identities at the relay; neither names the account.
  EXPECT_NE(ga->username, gb->username);
  EXPECT_EQ(ga->username.find("alice"), std::string::npos);
  EXPECT_EQ(gb->password, ExpectedPassword(kSecret, gb->username));

  // A later login gets a later expiry.
  std::this_thread::sleep_for(1100ms);
  auto again = MUST(RegistrarConn::Dial(s.reg->addr, {s.reg->pin}, &a.key));
  ASSERT_TRUE(again.Login());
  ASSERT_TRUE(again.Relay());
  EXPECT_GT(again.Relay()->expires, ga->expires);

  // CHECK is no login: it gets no credentials.
  auto check = MUST(RegistrarConn::Dial(s.reg->addr, {s.reg->pin}, &a.key));
  ASSERT_TRUE(check.Send(kMsgCheck, ThisClient().ToJson()));
  auto answer = MUST(check.Read());
  EXPECT_EQ(answer.type, "OK");
  EXPECT_FALSE(answer.payload.contains("relay")) << answer.payload.dump();

  // The secret is in no log line, nor in the command line anyone can read.
  EXPECT_EQ(s.reg->Log().find(kSecret), std::string::npos);
  EXPECT_NE(s.reg->Log().find("relay 127.0.0.1:3480 (credentials valid 600s)"), std::string::npos) << s.reg->Log();
  std::string cmdline = testing::ReadFileOr(fmt::format("/proc/{}/cmdline", s.reg->child->pid()));
  EXPECT_FALSE(cmdline.empty());
  EXPECT_EQ(cmdline.find(kSecret), std::string::npos);
}

// The relay server, sharing only the secret, accepts what the registrar
// granted; a grant made under another secret it refuses.
TEST(RegistrarRelay, TheRelayServerAcceptsTheGrant) {
  NV_SKIP_UNLESS_ROOT();
  testing::RunInPrivateNetns([] {
    testing::TempDir dir;
    auto relay = testing::StartTurnServer(dir.path(), {.secret = kSecret});
    if (!relay) GTEST_SKIP() << "turnserver is not installed";
    Deployment s{std::string(kSecret)};
    Agent a = s.LoggedIn("office");
    auto g = a.conn.Relay();
    ASSERT_TRUE(g);
    auto turn = p2p::TurnClient::Allocate({g->addr, g->username, g->password});
    ASSERT_TRUE(turn) << turn.error().message();

    Deployment other{std::string("not the relay's secret")};
    Agent b = other.LoggedIn("office");
    auto bad = b.conn.Relay();
    ASSERT_TRUE(bad);
    auto refused = p2p::TurnClient::Allocate({bad->addr, bad->username, bad->password}, {.timeout = 3s});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is(p2p::kTurnBadCredentials)) << refused.error().message();
  });
}

// The relayed address travels beside the direct ones; an agent that
// publishes none leaves the record exactly as older agents read it.
TEST(RegistrarRelay, RelayAddressIsPublishedBesideTheDirectOnes) {
  Deployment s{std::string(kSecret)};
  Agent office = s.LoggedIn("office");
  Agent laptop = s.LoggedIn("laptop");
  const std::string fp(64, 'a');
  ASSERT_TRUE(office.conn.PublishEP("203.0.113.1:4000", "192.168.1.10:7000", fp, "symmetric", "198.51.100.1:50000"));
  ASSERT_TRUE(laptop.conn.PublishEP("203.0.113.2:4000", "192.168.1.11:7000", fp));

  auto ep = MUST(laptop.conn.RequestEP("alice@example.org:office"));
  EXPECT_EQ(ep.relay_addr, "198.51.100.1:50000");
  // The NAT kind travels beside it: each side settles on the path from both.
  EXPECT_EQ(ep.nat, "symmetric");
  EXPECT_EQ(ep.public_addr, "203.0.113.1:4000");

  ASSERT_TRUE(office.conn.Send(kMsgRequestEP, RequestEPPayload{"alice@example.org:laptop"}.ToJson()));
  auto raw = MUST(office.conn.Read());
  ASSERT_EQ(raw.type, "ENDPOINT");
  EXPECT_FALSE(raw.payload.contains("relay_addr")) << raw.payload.dump();

  for (const char* bad : {"relay.example:50000", "198.51.100.1", "198.51.100.1:0", "[2001:db8::1]:5"}) {
    auto r = laptop.conn.PublishEP("203.0.113.2:4000", "192.168.1.11:7000", fp, "", bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().message().find("invalid_request"), std::string::npos) << r.error().message();
  }
}

TEST(RegistrarRelay, BadRelaySettingsStopTheStartWithoutShowingTheSecret) {
  testing::TempDir dir;
  testing::WriteFile(dir / "empty", "\n");
  testing::WriteFile(dir / "secret", std::string(kSecret) + "\n");
  testing::WriteFile(dir / "key", "");
  auto kg = testing::Run(testing::BinPath("nv-registrar"), {.args = {"keygen", "--key", dir / "reg.key"}});
  ASSERT_EQ(kg.status, 0) << kg.err;
  struct Case {
    std::vector<std::string> args;
    const char* want;
  };
  const std::vector<Case> cases = {
      {{"--relay", "127.0.0.1:3480"}, "--relay and --relay-secret-file go together"},
      {{"--relay-secret-file", dir / "secret"}, "--relay and --relay-secret-file go together"},
      {{"--relay", "127.0.0.1:3480", "--relay-secret-file", dir / "missing"}, "cannot be read"},
      {{"--relay", "127.0.0.1:3480", "--relay-secret-file", dir / "empty"}, "empty first line"},
      {{"--relay", "no-port", "--relay-secret-file", dir / "secret"}, "expected HOST:PORT"},
      {{"--relay", "127.0.0.1:3480", "--relay-secret-file", dir / "secret", "--relay-ttl", "5"},
       "expected a number of seconds"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"serve", "--db", dir / "r.db", "--key", dir / "reg.key", "--listen", "127.0.0.1:0",
                                  "--stun", "off"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = testing::Run(testing::BinPath("nv-registrar"), {.args = args}, 10s);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(c.want), std::string::npos) << r.err;
    EXPECT_EQ((r.out + r.err).find(kSecret), std::string::npos);
  }
}

// An agent reads a login answer whose relay record it cannot understand as
// a login all the same, without the relay.
TEST(RegistrarRelay, UnreadableGrantCostsOnlyTheRelay) {
  Json ok = Json::parse(R"({"message":"logged in","relay":{"addr":7,"username":[]}})");
  auto p = OKPayload::FromJson(ok);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_FALSE(p->relay);
  RelayGrant g{"relay.example:3478", "1700000000:m1", "cGFzcw==", 1700000000};
  auto back = MUST(OKPayload::FromJson(OKPayload{"logged in", std::nullopt, g}.ToJson()));
  ASSERT_TRUE(back.relay);
  EXPECT_EQ(*back.relay, g);
}

}  // namespace
}  // namespace nv
