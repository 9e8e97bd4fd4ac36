// The log ring, its answer over a real control socket, and the filter that
// keeps the transport's buffer warnings out of the logs.
#include "control/logring.h"

#include <gtest/gtest.h>

#include <thread>

#include "control/dispatch.h"
#include "control/tests/control_parts.h"
#include "control/ipc.h"
#include "testing/testing.h"

namespace nv {
namespace {

using testing::TempDir;

// A line as the logger writes it, about as long as the agent's real lines.
std::string Line(int i, std::string_view text = "[server] Session with nas:docs ended after 3 files") {
  // The number at the end identifies each line, since the seconds repeat: 125 gives 05. The line
  // ends with a newline, which the ring drops, so the expected messages below are cut by one byte.
  return fmt::format("2026/12/15 12:00:{:02d} {} #{}\n", i % 60, text, i);
}

TEST(LogRing, KeepsTheLast500OldestFirst) {
  LogRing ring;
  for (int i = 0; i < 600; ++i) ring.Write(Line(i));
  auto all = ring.Last(0);
  ASSERT_EQ(all.size(), 500u);
  EXPECT_EQ(all.front().message, Line(100).substr(0, Line(100).size() - 1));
  EXPECT_EQ(all.back().message, Line(599).substr(0, Line(599).size() - 1));
  // Zero and negative counts mean the whole ring, and a count above its size is capped. Whatever
  // the count, the newest entry comes last.
  const std::pair<long long, size_t> counts[] = {{0, 500}, {-5, 500}, {1, 1}, {499, 499}, {500, 500}, {1000, 500}};
  for (auto [n, want] : counts) {
    auto got = ring.Last(n);
    ASSERT_EQ(got.size(), want) << n;
    EXPECT_EQ(got.back(), all.back()) << n;
  }
}

TEST(LogRing, EntryShapeLevelAndBlankLines) {
  LogRing ring;
  // Input made of nothing but newlines, or of nothing, must not take up a place in the ring.
  ring.Write("\n\n");
  ring.Write("");
  EXPECT_TRUE(ring.Last(0).empty());
  struct Case {
    const char* line;
    const char* level;
  };
  // The level comes from the text, whatever its letter case: "Error", "ERROR" and "fatal" give
  // "error". The French "erreur" does not contain "error" and stays "info".
  const Case cases[] = {
      {"2026/12/15 12:00:00 [server] Error reading request: EOF\n\n", "error"},
      {"2026/12/15 12:00:00 [transfer] upload ERROR\n", "error"},
      {"2026/12/15 12:00:00 [agentd] fatal: cannot listen\n", "error"},
      {"2026/12/15 12:00:00 [agentd] Config : /x\n", "info"},
      {"2026/12/15 12:00:00 [scheduler] j: erreur de réseau\n", "info"},
  };
  for (const auto& c : cases) ring.Write(c.line);
  auto got = ring.Last(0);
  ASSERT_EQ(got.size(), std::size(cases));
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].level, cases[i].level) << cases[i].line;
    std::string want = cases[i].line;
    while (want.back() == '\n') want.pop_back();
    // All trailing newlines go, including both of the first case.
    EXPECT_EQ(got[i].message, want);
    // 2026-12-15T12:00:00: local time of the write, no zone.
    ASSERT_EQ(got[i].time.size(), 19u);
    // The time is that of the write, not the date inside the line, so only its shape can be
    // checked: 19 characters with a T between date and time.
    EXPECT_EQ(got[i].time[10], 'T');
  }
  EXPECT_EQ(json::Dump(got[3].ToJson()),
            R"({"time":")" + got[3].time + R"(","level":"info","message":"2026/12/15 12:00:00 [agentd] Config : /x"})");
  ring.Clear();
  EXPECT_TRUE(ring.Last(0).empty());
}

TEST(LogRing, BufferWarningsReachNoOutput) {
  LogRing ring;
  std::string file;
  // The ring and the file sit behind the same filter, so a dropped line reaches neither. The
  // callback holds both by reference and must not outlive them.
  LogOutput out = FilterBufferWarnings([&](std::string_view line) {
    ring.Write(line);
    file += line;
  });
  out("2026/12/15 12:00:00 [quic] failed to sufficiently increase receive buffer size (was: 208 kiB, wanted: 7168 kiB)\n");
  out("2026/12/15 12:00:00 [quic] failed to sufficiently increase send buffer size (was: 208 kiB)\n");
  out("2026/12/15 12:00:01 [quic] session open\n");
  // Mentions a receive buffer but is no warning, so it has to pass: the filter may not drop a line
  // just for naming a buffer.
  out("2026/12/15 12:00:02 [quic] receive buffer: 4 MiB\n");
  ASSERT_EQ(ring.Last(0).size(), 2u);
  EXPECT_EQ(file, "2026/12/15 12:00:01 [quic] session open\n2026/12/15 12:00:02 [quic] receive buffer: 4 MiB\n");
}

// get-logs through the dispatcher and a real control socket: the answer must
// be readable by a client, whose line holds at most 64 KiB.
class GetLogsOverSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = MUST(IPCServer::Create(dir_ / "ctl.sock", [this](const std::string& cmd, const std::optional<Json>& p) {
      return HandleIPC(cmd, p, parts_);
    }));
    // Serve() occupies its thread until the server is closed, so it cannot run on the test's own.
    serve_ = std::jthread([this] { server_->Serve(); });
  }
  void TearDown() override {
    // Closing comes first because it ends Serve(); joining before that would wait forever.
    server_->Close();
    serve_.join();
  }
  IPCResponse Call(const std::string& cmd, const std::optional<Json>& payload) {
    // Each call dials a connection of its own, so no state is carried from one request to the
    // next.
    auto c = MUST(IPCClient::Dial(dir_ / "ctl.sock"));
    auto r = c.Call(cmd, payload);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : IPCErr("no answer");
  }
  TempDir dir_;
  testing::RealParts real_;
  // Refers into real_, which therefore has to be declared above it.
  LogRing& ring_ = real_.logs;
  ControlParts parts_ = real_.Parts();
  std::unique_ptr<IPCServer> server_;
  std::jthread serve_;
};

TEST_F(GetLogsOverSocket, DefaultsToTheLast100) {
  for (int i = 0; i < 300; ++i) ring_.Write(Line(i));
  // A missing, zero, negative, fractional or non-numeric count falls back to 100, as does a
  // payload that is not an object. Zero differs here from LogRing::Last, where it means
  // everything. Of 300 lines, 200 to 299 are answered.
  for (const std::optional<Json>& p : {std::optional<Json>(), std::optional<Json>(Json{{"n", 0}}),
                                       std::optional<Json>(Json{{"n", -5}}), std::optional<Json>(Json{{"n", "7"}}),
                                       std::optional<Json>(Json("x")), std::optional<Json>(Json{{"n", 2.5}})}) {
    auto r = Call("get-logs", p);
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.data.size(), 100u) << (p ? json::Dump(*p) : "none");
    EXPECT_EQ(r.data[0]["message"], Line(200).substr(0, Line(200).size() - 1));
    EXPECT_EQ(r.data[99]["message"], Line(299).substr(0, Line(299).size() - 1));
  }
  EXPECT_EQ(Call("get-logs", Json{{"n", 3}}).data.size(), 3u);
}

TEST_F(GetLogsOverSocket, FullRingOfShortLinesFitsWhole) {
  // An entry takes about 91 bytes as JSON, so 500 of them need some 46,000 bytes and stay below 64
  // KiB. After 700 writes the oldest one kept is n200.
  for (int i = 0; i < 700; ++i) ring_.Write(fmt::format("2026/12/15 12:00:00 [agentd] n{}\n", i));
  auto r = Call("get-logs", Json{{"n", 1000}});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.data.size(), 500u);
  EXPECT_EQ(r.data[0]["message"], "2026/12/15 12:00:00 [agentd] n200");
}

TEST_F(GetLogsOverSocket, FullRingOfLongLinesKeepsTheNewestThatFit) {
  // 500 lines of about 200 bytes cannot fit one 64 KiB line: the newest
  // entries that fit are answered, in order, and the client can read them.
  std::string text = "[transfer] nightly: " + std::string(150, 'x') + " <&> é";
  for (int i = 0; i < 600; ++i) ring_.Write(Line(i, text));
  auto r = Call("get-logs", Json{{"n", 1000}});
  ASSERT_TRUE(r.ok);
  // How many entries fit depends on their escaped size, so the test takes the count from the
  // answer and only bounds it loosely.
  size_t n = r.data.size();
  EXPECT_GT(n, 200u);
  EXPECT_LT(n, 500u);
  EXPECT_EQ(r.data[n - 1]["message"], Line(599, text).substr(0, Line(599, text).size() - 1));
  EXPECT_EQ(r.data[0]["message"], Line(600 - n, text).substr(0, Line(600 - n, text).size() - 1));
  std::string wire = json::Dump(r.ToJson());
  EXPECT_LE(wire.size(), kIPCMaxLine);
  // One more entry would not have fitted.
  Json more = r.data;
  // Last(n + 1) starts with the entry just before the answered ones. Adding it must exceed the
  // limit, which shows that no room for a whole entry was wasted.
  more.insert(more.begin(), ring_.Last(n + 1).front().ToJson());
  EXPECT_GT(json::Dump(IPCOk(more).ToJson()).size(), kIPCMaxLine);
}

TEST_F(GetLogsOverSocket, OneHugeLineIsCutNotHidden) {
  ring_.Write("2026/12/15 12:00:00 [agentd] before\n");
  ring_.Write("2026/12/15 12:00:01 [server] " + std::string(40000, '<') + "\n");  // 6 bytes each once escaped
  auto r = Call("get-logs", std::nullopt);
  ASSERT_TRUE(r.ok);
  // The ring keeps the line's first kMaxMessage bytes: both lines fit.
  ASSERT_EQ(r.data.size(), 2u);
  std::string m = r.data[1]["message"];
  EXPECT_TRUE(m.starts_with("2026/12/15 12:00:01 [server] <<<")) << m.substr(0, 40);
  EXPECT_TRUE(m.ends_with("<…"));
  // Each '<' is one byte in the ring, so the cut falls exactly at the limit, and the ellipsis adds
  // its three UTF-8 bytes on top. Escaping happens only when the answer is built.
  EXPECT_EQ(m.size(), LogRing::kMaxMessage + std::string("…").size());
  EXPECT_LE(json::Dump(r.ToJson()).size(), kIPCMaxLine);

  // An entry too big for the answer on its own (none the ring keeps is) is
  // cut to the answer's budget too.
  LogEntry huge{"2026-12-15T12:00:01", "info", "2026/12/15 12:00:01 [server] " + std::string(40000, '<')};
  Json cut = LogEntriesJson({huge}, kLogAnswerBudget);
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_TRUE(cut[0]["message"].get<std::string>().ends_with("<…"));
  EXPECT_LE(json::Dump(IPCOk(cut).ToJson()).size(), kIPCMaxLine);
  // An escaped '<' takes six bytes, so up to five may be left over when the next one no longer
  // fits. The margin of ten allows for that.
  EXPECT_GT(json::Dump(IPCOk(cut).ToJson()).size(), kIPCMaxLine - 10);
  // A cut never splits a character.
  std::string accents = "2026/12/15 12:00:02 [server] ";
  // Each "é" is two bytes after a prefix of 29, so a cut at an even position would fall inside a
  // character.
  for (int i = 0; i < 40000; ++i) accents += "é";
  ring_.Write(accents);
  auto r2 = Call("get-logs", Json{{"n", 1}});
  ASSERT_EQ(r2.data.size(), 1u);
  std::string m2 = r2.data[0]["message"];
  EXPECT_TRUE(m2.ends_with("é…"));
}

TEST(LogRing, ConcurrentWritersAndReaders) {
  LogRing ring;
  std::vector<std::jthread> threads;
  // Four writers add 4000 lines while one reader takes snapshots. The writer's number is captured
  // by value because the loop goes on changing it.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) ring.Write(fmt::format("t{} line {}\n", t, i));
    });
  threads.emplace_back([&] {
    for (int i = 0; i < 200; ++i) {
      auto got = ring.Last(0);
      ASSERT_LE(got.size(), 500u);
      for (const auto& e : got) ASSERT_EQ(e.message.find('\n'), std::string::npos);
    }
  });
  // Destroying a jthread joins it, so the final count is taken only after the last write.
  threads.clear();
  EXPECT_EQ(ring.Last(0).size(), 500u);
}

}  // namespace
}  // namespace nv
