// The peer request dispatcher over a real QUIC session pair on loopback:
// what each verb answers, how serving being off changes the answers, and
// what a sender that breaks the framing gets.
#include <gtest/gtest.h>

#include <cctype>
#include <thread>

#include "p2p/tests/p2p_quic_testutil.h"
#include "config/config_store.h"
#include "host/peer_dispatch.h"
#include "host/server.h"
#include "host/share_access.h"
#include "testing/testing.h"

namespace nv {
namespace {

using namespace std::chrono_literals;
using p2p::testutil::LogCapture;

std::unique_ptr<ConfigStore> OpenStore(const std::string& path) { return MUST(ConfigStore::Open(path)); }

// A served session: the test holds the client end, the server end runs
// ServeSession against a real configuration store.
class PeerDispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir((dir_ / "docs").c_str(), 0755);
    ::mkdir((dir_ / "photos").c_str(), 0755);
    ASSERT_TRUE(store_->Set(Config(true)));
    auto pair = p2p::testutil::StartPair();
    ASSERT_TRUE(pair.client && pair.server);
    client_ = *pair.client;
    server_ = *pair.server;
    served_.emplace(server_);
    serving_ = std::jthread([this] { ServeSession(ctx_, *served_, "owner@example.org:pc1"); });
  }
  void TearDown() override {
    if (client_) client_->Close(0, "done");
  }

  AgentConfig Config(bool enabled) {
    AgentConfig c;
    c.email = "owner@example.org";
    c.agent_id = "nas";
    c.server = ServerConfig{.enabled = enabled,
                            .shares = {{.name = "docs", .path = dir_ / "docs"}, {.name = "photos", .path = dir_ / "photos"}}};
    return c;
  }

  // Sends one raw header and returns the raw answer, checking that the
  // server closed its side after it.
  Json Exchange(const Json& header) {
    auto st = MUST(client_->OpenStream());
    st.SetDeadline(p2p::Clock::now() + 10s);
    EXPECT_TRUE(p2p::WriteJSON(st, header));
    // The host may have answered from the header alone and stopped reading
    // already: ending our side can then fail, and that is no fault.
    (void)st.CloseWrite();
    Json answer = MUST(p2p::ReadJSON(st));
    uint8_t b;
    auto end = st.Read({&b, 1});
    EXPECT_TRUE(end && *end == 0) << "the answer must end the stream";
    return answer;
  }
  Response Ask(const Request& req) { return MUST(ResponseFromJson(Exchange(ToJson(req)))); }

  testing::TempDir dir_;
  std::unique_ptr<ConfigStore> store_ = OpenStore(dir_ / "agentd.toml");
  ShareGuard guard_;
  PeerServerContext ctx_{*store_, guard_, {}};
  std::shared_ptr<p2p::Session> client_, server_;
  std::optional<PeerSession> served_;  // the server's side, as the agent keeps it
  std::jthread serving_;
};

TEST_F(PeerDispatch, HelloExchangesVersionsAndStoresThePeersOnly) {
  LogCapture log;
  PeerInfo mine{"9.9.9", "linux", "arm64", 1};
  Response r = Ask(Request{.verb = "hello", .peer = mine});
  EXPECT_EQ(r.status, "ok");
  ASSERT_TRUE(r.peer);
  EXPECT_EQ(r.peer->version, ThisPeer().version);
  EXPECT_EQ(r.peer->proto, 1);
  ASSERT_TRUE(served_->Peer());
  EXPECT_EQ(served_->Peer()->version, "9.9.9");
  EXPECT_NE(log.text().find("[server] Commande : hello \n"), std::string::npos) << log.text();
  EXPECT_NE(log.text().find("[server] Peer owner@example.org:pc1: 9.9.9 linux/arm64, proto 1"), std::string::npos)
      << log.text();
}

TEST_F(PeerDispatch, HelloWithoutPeerAnswersButStoresNothing) {
  Response r = Ask(Request{.verb = "hello"});
  EXPECT_EQ(r.status, "ok");
  ASSERT_TRUE(r.peer);
  EXPECT_FALSE(served_->Peer());
}

TEST_F(PeerDispatch, VerbsAreComparedExactly) {
  // Verbs not served yet answer like an agent that does not know them.
  for (const char* verb : {"HELLO", "Hello", "hello ", "", "status\n", "frobnicate", "admin", "LS", "get ", "PUT",
                           "put_manifest ", "History", "history_get ", "wipe-share"}) {
    Json answer = Exchange(ToJson(Request{.verb = verb, .path = "docs"}));
    EXPECT_EQ(json::Dump(answer), R"({"status":"error","error":"unknown_verb","mod_time":"0001-01-01T00:00:00Z"})")
        << "verb " << verb;
  }
}

// Every verb of the table is served; a verb next to one is not.
TEST_F(PeerDispatch, EveryVerbOfTheTableIsServedAndNearVerbsAreNot) {
  std::vector<std::string_view> verbs = VerbNames();
  ASSERT_FALSE(verbs.empty());
  for (std::string_view verb : verbs) {
    std::string v(verb);
    EXPECT_NE(Ask(Request{.verb = v}).error, "unknown_verb") << v;
    std::string upper = v;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string& near : {upper, v + " ", v.substr(1), v + "\n"})
      EXPECT_EQ(Ask(Request{.verb = near}).error, "unknown_verb") << "'" << near << "'";
  }
}

TEST_F(PeerDispatch, StatusListsSharesInOrderAndNothingWhenServingIsOff) {
  Response r = Ask(Request{.verb = "status"});
  EXPECT_EQ(r.status, "ok");
  ASSERT_EQ(r.entries.size(), 2u);
  EXPECT_EQ(r.entries[0].name, "docs");
  EXPECT_EQ(r.entries[1].name, "photos");
  for (const auto& e : r.entries) {
    EXPECT_TRUE(e.is_dir);
    EXPECT_EQ(e.size, 0);
    EXPECT_TRUE(e.mod_time.IsZero());
  }

  // Switched off while the session lives: the next request sees it.
  ASSERT_TRUE(store_->Set(Config(false)));
  Json off = Exchange(ToJson(Request{.verb = "status"}));
  EXPECT_EQ(off.find("entries"), off.end()) << json::Dump(off);
  EXPECT_EQ(off["status"], "ok");
  // "hello" is served whatever the configuration says.
  EXPECT_EQ(Ask(Request{.verb = "hello"}).status, "ok");
}

TEST_F(PeerDispatch, UnreadableHeadersAnswerInternalErrorAndTheSessionLivesOn) {
  struct Case {
    const char* what;
    std::string bytes;
  };
  auto frame = [](std::string body) {
    std::string f(4, '\0');
    uint32_t n = body.size();
    f[0] = char(n >> 24), f[1] = char(n >> 16), f[2] = char(n >> 8), f[3] = char(n);
    return f + body;
  };
  const Case cases[] = {
      {"not JSON", frame("{\"verb\": ")},
      {"not an object", frame("[\"hello\"]")},
      {"verb of the wrong type", frame(R"({"verb": 7})")},
      {"peer of the wrong type", frame(R"({"verb": "hello", "peer": "me"})")},
      {"length beyond the limit", std::string("\x7f\xff\xff\xff", 4) + "{}"},
      {"stream ends inside the length", std::string("\x00\x00", 2)},
      {"stream ends inside the body", std::string("\x00\x00\x00\x10{\"ve", 8)},
  };
  for (const auto& c : cases) {
    auto st = MUST(client_->OpenStream());
    st.SetDeadline(p2p::Clock::now() + 10s);
    ASSERT_TRUE(st.Write({reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()}));
    // A header the host rejects at once is answered, and the stream's
    // reading side stopped, possibly before our end of it goes out.
    (void)st.CloseWrite();
    auto answer = p2p::ReadJSON(st);
    ASSERT_TRUE(answer) << c.what << ": " << answer.error().message();
    EXPECT_EQ((*answer)["status"], "error") << c.what;
    EXPECT_EQ((*answer)["error"], "internal_error") << c.what;
  }
  // Each stream stands alone: the session still serves.
  EXPECT_EQ(Ask(Request{.verb = "status"}).entries.size(), 2u);
}

TEST_F(PeerDispatch, PeerTextCannotForgeLogLines) {
  LogCapture log;
  Ask(Request{.verb = "nope\n2026/01/01 00:00:00 [server] ✓ forged", .path = "docs\r\nx"});
  std::string text = log.text();
  EXPECT_EQ(text.find("\n2026/01/01 00:00:00 [server] ✓ forged"), std::string::npos) << text;
  EXPECT_NE(text.find("[server] Commande : nope\\x0a2026/01/01"), std::string::npos) << text;
  EXPECT_NE(text.find("docs\\x0d\\x0ax"), std::string::npos) << text;
}

TEST_F(PeerDispatch, StreamsOfOneSessionAreServedInParallel) {
  // A stream whose sender never finishes its header must not hold up the
  // others.
  auto stuck = MUST(client_->OpenStream());
  ASSERT_TRUE(stuck.Write(std::vector<uint8_t>{0, 0, 0, 50, '{'}));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Ask(Request{.verb = "hello"}).status, "ok");
}

TEST_F(PeerDispatch, SessionEndReleasesItsShares) {
  ShareWriter me{server_.get(), [s = server_.get()] { return s->Lost(); }};
  ASSERT_TRUE(guard_.Acquire("docs", me));
  ShareWriter other{&guard_, [] { return false; }};
  EXPECT_FALSE(guard_.Acquire("docs", other));
  LogCapture log;
  client_->Close(0, "done");
  client_.reset();
  serving_.join();
  EXPECT_NE(log.text().find("[server] Session ended normally"), std::string::npos) << log.text();
  EXPECT_FALSE(guard_.Writing());
  EXPECT_TRUE(guard_.Acquire("docs", other));
  EXPECT_EQ(log.text().find("evicted"), std::string::npos) << "released, not evicted";
}

TEST_F(PeerDispatch, AbnormalSessionEndIsLoggedWithItsCause) {
  LogCapture log;
  client_->Close(7, "oops");
  client_.reset();
  serving_.join();
  EXPECT_NE(log.text().find("[server] Session ended: "), std::string::npos) << log.text();
  EXPECT_EQ(log.text().find("Session ended normally"), std::string::npos) << log.text();
}

}  // namespace
}  // namespace nv
