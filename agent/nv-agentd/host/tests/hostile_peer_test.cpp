// A peer of the same account that misbehaves against a real serving agent
// (the build with short waits: a stream's header is due within 2 s): texts
// of a megabyte, streams that never send their header, more sessions than
// any agent needs, numbers beyond 64 bits. The agent's memory, threads and
// log stay bounded, and it goes on serving. Each test prints its figures.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>

#include "base/errors.h"
#include "host/sessions.h"
#include "host/tests/serving_agent.h"
#include "host/verb_call.h"
#include "p2p/framing.h"
#include "p2p/punch.h"

namespace nv {
namespace {

using namespace std::chrono_literals;
using testing::Count;
using testing::FiguresOf;
using testing::WaitUntil;
using Steady = std::chrono::steady_clock;

long long MsSince(Steady::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - t).count();
}

class HostilePeer : public testing::ServingAgent {
 protected:
  HostilePeer() { program_ = "nv-agentd-brisk"; }

  // A session to the agent, once its server loop waits for the next peer.
  std::shared_ptr<p2p::Session> NextSession() {
    EXPECT_TRUE(WaitsForPeers(++sessions_made_)) << home_.Log();
    return Connect();
  }

  // One request of raw header text; its answer.
  static Result<Response> AskRaw(p2p::Session& s, const std::string& header) {
    auto st = TRY(s.OpenStream());
    st.SetDeadline(p2p::Clock::now() + 10s);
    uint8_t len[4] = {static_cast<uint8_t>(header.size() >> 24), static_cast<uint8_t>(header.size() >> 16),
                      static_cast<uint8_t>(header.size() >> 8), static_cast<uint8_t>(header.size())};
    TRY(st.Write(len));
    TRY(st.Write({reinterpret_cast<const uint8_t*>(header.data()), header.size()}));
    // The agent may answer and stop reading before our end of the stream
    // goes out, which fails the close; the answer is what counts.
    (void)st.CloseWrite();
    return ResponseFromJson(TRY(p2p::ReadJSON(st)));
  }

  size_t sessions_made_ = 0;
};

TEST_F(HostilePeer, TextsOfAMegabyteAreCutBeforeTheyAreLoggedOrKept) {
  auto s = NextSession();
  auto before = FiguresOf(agent_->pid());
  struct stat log_st;
  ASSERT_EQ(::stat(home_.LogFile().c_str(), &log_st), 0);
  const off_t log_before = log_st.st_size;

  const std::string big(1'000'000, 'v');
  constexpr int kRounds = 60;
  auto t = Steady::now();
  for (int i = 0; i < kRounds; ++i) {
    if (i % 4 == 3) {
      // A verb of a megabyte: not a verb, and not echoed whole either.
      EXPECT_EQ(Ask(*s, Request{.verb = big + std::to_string(i)}).error, "unknown_verb") << i;
    } else {
      Response hello = Ask(*s, Request{.verb = "hello", .peer = PeerInfo{big, "linux", "amd64", 1}});
      ASSERT_EQ(hello.status, "ok") << i;
    }
  }
  long long flood_ms = MsSince(t);
  auto during = FiguresOf(agent_->pid());
  t = Steady::now();
  Response status = Ask(*s, Request{.verb = "status"});
  long long status_ms = MsSince(t);
  EXPECT_EQ(status.entries.size(), 1u);

  // The log file grew by lines of a few hundred bytes, not megabytes (it
  // used to rotate away within six requests).
  ASSERT_EQ(::stat(home_.LogFile().c_str(), &log_st), 0);
  EXPECT_LT(log_st.st_size - log_before, 100 * 1024) << "grew by " << (log_st.st_size - log_before);
  EXPECT_FALSE(testing::Exists(home_.LogFile() + ".1"));
  std::string log = home_.Log();
  EXPECT_NE(log.find("[server] Peer owner@example.org:pc2: " + std::string(PeerSession::kPeerTextMax, 'v') +
                     "… linux/amd64, proto 1\n"),
            std::string::npos);
  EXPECT_NE(log.find("[server] Commande : " + std::string(kLogTextMax, 'v') + "… \n"), std::string::npos);

  // The ring holds short entries only.
  auto logs = home_.Call("get-logs", Json{{"n", 500}});
  ASSERT_TRUE(logs && logs->ok);
  ASSERT_FALSE(logs->data.empty());
  for (const auto& e : logs->data) EXPECT_LT(e["message"].get<std::string>().size(), 1024u);

  // 60 megabytes went by; what stays is not a copy of them.
  if (testing::kMemoryBoundsHold) {
    EXPECT_LT(during.rss_kb - before.rss_kb, 40 * 1024) << before.Text() << " → " << during.Text();
  }
  std::printf("[figures] %d texts of 1 MB in %lld ms: before %s, after %s; a status took %lld ms; log +%lld bytes\n",
              kRounds, flood_ms, before.Text().c_str(), during.Text().c_str(), status_ms,
              static_cast<long long>(log_st.st_size - log_before));
  s->Close(0, "done");
}

TEST_F(HostilePeer, StreamsWithoutAHeaderAreResetAndThreadsStayBounded) {
  constexpr size_t kSessions = 3;
  constexpr size_t kStreams = 100;
  auto before = FiguresOf(agent_->pid());
  std::vector<std::shared_ptr<p2p::Session>> sessions;
  std::vector<std::vector<p2p::Stream>> held(kSessions);
  auto t = Steady::now();
  for (size_t i = 0; i < kSessions; ++i) {
    sessions.push_back(NextSession());
    for (size_t k = 0; k < kStreams; ++k) {
      auto st = MUST(sessions[i]->OpenStream(p2p::Clock::now() + 10s));
      // Half a length prefix: the stream exists for the agent, the header
      // never comes.
      const uint8_t half[2] = {0, 0};
      ASSERT_TRUE(st.Write(half));
      held[i].push_back(std::move(st));
    }
  }
  long long open_ms = MsSince(t);
  std::this_thread::sleep_for(500ms);
  auto during = FiguresOf(agent_->pid());
  // Each session's pool stops at its cap; the streams beyond wait.
  EXPECT_LE(during.threads, before.threads + static_cast<long>(kSessions * (kRequestsPerSession + 2)) + 4)
      << before.Text() << " → " << during.Text();

  // Another session of the same peer is served meanwhile, at once.
  auto fresh = NextSession();
  t = Steady::now();
  EXPECT_EQ(Ask(*fresh, Request{.verb = "status"}).entries.size(), 1u);
  long long status_ms = MsSince(t);

  // Every held stream is reset for want of a header.
  t = Steady::now();
  for (size_t i = 0; i < kSessions; ++i) {
    for (auto& st : held[i]) {
      st.SetReadDeadline(p2p::Clock::now() + 60s);
      uint8_t b;
      auto r = st.Read({&b, 1});
      ASSERT_FALSE(r) << "session " << i;
      EXPECT_TRUE(r.error().is(p2p::kStreamReset)) << r.error().message();
    }
  }
  long long reset_ms = MsSince(t);
  held.clear();
  // And the flooded sessions serve again.
  t = Steady::now();
  for (auto& s : sessions) EXPECT_EQ(Ask(*s, Request{.verb = "status"}).entries.size(), 1u);
  long long again_ms = MsSince(t);
  for (auto& s : sessions) s->Close(0, "done");
  fresh->Close(0, "done");
  ASSERT_TRUE(WaitUntil([&] { return FiguresOf(agent_->pid()).threads <= before.threads + 4; }, 15s))
      << FiguresOf(agent_->pid()).Text();
  auto after = FiguresOf(agent_->pid());
  std::printf("[figures] %zu sessions x %zu silent streams opened in %lld ms: before %s, during %s, after %s; "
              "a status on another session took %lld ms; all reset within %lld ms more; "
              "a status on each flooded session afterwards %lld ms\n",
              kSessions, kStreams, open_ms, before.Text().c_str(), during.Text().c_str(), after.Text().c_str(),
              status_ms, reset_ms, again_ms);
}

TEST_F(HostilePeer, SessionsOfOnePeerAreBounded) {
  auto before = FiguresOf(agent_->pid());
  std::vector<std::shared_ptr<p2p::Session>> open;
  for (size_t i = 0; i < kSessionsPerPeer; ++i) {
    open.push_back(NextSession());
    EXPECT_EQ(Ask(*open.back(), Request{.verb = "hello"}).status, "ok") << i;
  }
  auto during = FiguresOf(agent_->pid());

  // One more is closed by the agent as soon as it is established: the
  // close reaches this side during its handshake or just after it.
  auto t = Steady::now();
  ASSERT_TRUE(WaitsForPeers(++sessions_made_)) << home_.Log();
  testing::PunchReady m = testing::MeetThroughRegistrar(key_, AgentKey(testing::kEmail, "nas"));
  auto punched = MUST(p2p::HolePunch(m.stun.conn.get(), m.go.responder_addr, m.ep.local_addr, true));
  auto extra = p2p::StartQUIC(std::move(m.stun.conn), punched.storage, m.stun.tls_cert, m.ep.cert_fingerprint, true);
  if (extra) {
    EXPECT_TRUE((*extra)->WaitLost(p2p::Clock::now() + 10s));
  } else {
    EXPECT_NE(extra.error().message().find("too many sessions"), std::string::npos) << extra.error().message();
  }
  long long refused_ms = MsSince(t);
  EXPECT_NE(home_.Log().find("[server] Session with owner@example.org:pc2 refused: " +
                             std::to_string(kSessionsPerPeer) + " sessions of it served already"),
            std::string::npos)
      << home_.Log();
  for (auto& s : open) EXPECT_FALSE(s->Lost());

  // One ends; the next is served.
  open[0]->Close(0, "done");
  open.erase(open.begin());
  ASSERT_TRUE(WaitUntil([&] { return Count(home_.Log(), "[server] Session ended normally") >= 1; }, 10s));
  auto next = NextSession();
  t = Steady::now();
  EXPECT_EQ(Ask(*next, Request{.verb = "status"}).entries.size(), 1u);
  long long status_ms = MsSince(t);
  std::printf("[figures] %zu sessions: before %s, with them %s; the next refused within %lld ms; "
              "after one ended a status took %lld ms\n",
              kSessionsPerPeer, before.Text().c_str(), during.Text().c_str(), refused_ms, status_ms);
  next->Close(0, "done");
  for (auto& s : open) s->Close(0, "done");
}

TEST_F(HostilePeer, NumbersBeyondSigned64BitsInAHeaderAreRefused) {
  auto s = NextSession();
  for (const char* number : {"9223372036854775808", "18446744073709551615"}) {
    for (const char* field : {"offset", "file_size"}) {
      std::string header = std::string(R"({"verb":"get","path":"docs/f",")") + field + "\":" + number + "}";
      auto r = AskRaw(*s, header);
      ASSERT_TRUE(r) << header << ": " << r.error().message();
      EXPECT_EQ(r->status, "error") << header;
      EXPECT_EQ(r->error, "internal_error") << header;
    }
  }
  // The largest one decodes (and the file is simply not there).
  auto top = AskRaw(*s, R"({"verb":"get","path":"docs/f","offset":9223372036854775807})");
  ASSERT_TRUE(top);
  EXPECT_EQ(top->error, "path_not_found");
  s->Close(0, "done");
}

}  // namespace
}  // namespace nv
