// The control socket of a real agent under load: connections held open, a
// process that cannot make threads, requests that never end their line,
// command names too long to echo. The agent refuses what it cannot serve,
// with one line, and goes on serving; it prints its figures as it goes.
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "base/json.h"
#include "control/ipc.h"
#include "platform/platform.h"
#include "testing/agent_fixture.h"

namespace nv {
namespace {

using namespace std::chrono_literals;
using testing::AgentHome;
using testing::Child;
using testing::FiguresOf;
using Steady = std::chrono::steady_clock;

const std::string kBusyLine = json::Dump(IPCErr(std::string(kIPCBusy)).ToJson());

UniqueFd Raw(const AgentHome& home) {
  auto fd = platform::DialLocal(home.Socket(), 2s);
  EXPECT_TRUE(fd) << (fd ? "" : fd.error().message());
  return fd ? std::move(*fd) : UniqueFd();
}

// A connection the agent has given a slot: it answers on it, then the
// client says nothing more. A slot may still be held for a moment by a
// client that has just left (the start's readiness checks); the connection
// refused meanwhile tries again.
UniqueFd Held(const AgentHome& home) {
  auto until = Steady::now() + 10s;
  while (Steady::now() < until) {
    UniqueFd fd = Raw(home);
    std::string buf, line;
    // A refused connection may be closed before the request is written.
    if (fd.valid() && WriteAll(fd.get(), R"({"cmd":"status"})" "\n") &&
        ReadLine(fd.get(), buf, line, kIPCMaxAnswer, Steady::now() + 5s)) {
      if (line.starts_with(R"({"ok":true)")) return fd;
      EXPECT_EQ(line, kBusyLine);
    }
    std::this_thread::sleep_for(20ms);
  }
  ADD_FAILURE() << "no slot for a held connection";
  return UniqueFd();
}

// Everything the agent writes until it closes the connection (or 10 s pass).
std::string ReadToEnd(int fd) {
  std::string all;
  auto until = Steady::now() + 10s;
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[4096];
  while (Steady::now() < until) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) return all;
    if (n > 0) all.append(buf, static_cast<size_t>(n));
    else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return all;
  }
  return all + "<still open>";
}

long long MsSince(Steady::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - t).count();
}

// A "status" on a fresh connection: its answer and how long it took.
std::pair<std::optional<IPCResponse>, long long> TimedStatus(const AgentHome& home) {
  auto t = Steady::now();
  auto r = home.Call("status");
  return {r, MsSince(t)};
}

TEST(ControlLimits, ConnectionsBeyondTheCapAreRefusedWithOneLineAndServingGoesOn) {
  AgentHome home;
  Child a = home.StartReady();
  auto before = FiguresOf(a.pid());

  // Every slot held by a client that says nothing more.
  std::vector<UniqueFd> held;
  for (size_t i = 0; i < kIPCMaxConnections; ++i) held.push_back(Held(home));
  ASSERT_TRUE(testing::WaitUntil(
      // (less a thread or two of the start that may have ended meanwhile)
      [&] { return FiguresOf(a.pid()).threads >= before.threads + static_cast<long>(kIPCMaxConnections) - 2; },
      10s))
      << before.Text() << " → " << FiguresOf(a.pid()).Text();

  // A flood of further clients: each hears why, and is closed at once.
  constexpr int kFlood = 200;
  auto flood_start = Steady::now();
  for (int i = 0; i < kFlood; ++i) {
    UniqueFd extra = Raw(home);
    ASSERT_EQ(ReadToEnd(extra.get()), kBusyLine + "\n") << "client " << i;
  }
  long long flood_ms = MsSince(flood_start);
  auto during = FiguresOf(a.pid());
  // The client that nvctl uses reads the refusal as an answer, even when the
  // agent closed before the request was written.
  auto [refused, refused_ms] = TimedStatus(home);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->ok);
  EXPECT_EQ(refused->error, kIPCBusy);
  // A few threads of the agent's own come and go meanwhile.
  EXPECT_LE(during.threads, before.threads + static_cast<long>(kIPCMaxConnections) + 4) << during.Text();

  // The held slots are served like any other once their clients speak.
  std::string buf, line;
  ASSERT_TRUE(WriteAll(held[0].get(), R"({"cmd":"status"})" "\n"));
  ASSERT_TRUE(ReadLine(held[0].get(), buf, line, kIPCMaxAnswer));
  EXPECT_TRUE(line.starts_with(R"({"ok":true,"data":{"version":)")) << line;

  held.clear();
  ASSERT_TRUE(testing::WaitUntil([&] { return home.Call("status").value_or(IPCResponse{}).ok; }, 5s));
  auto [served, served_ms] = TimedStatus(home);
  ASSERT_TRUE(served && served->ok);
  ASSERT_TRUE(testing::WaitUntil([&] { return FiguresOf(a.pid()).threads <= before.threads + 4; }, 5s))
      << FiguresOf(a.pid()).Text();
  auto after = FiguresOf(a.pid());
  std::printf("[figures] control cap %zu: before %s; held + %d refused in %lld ms: %s, a status refused in %lld ms; "
              "after %s, a status served in %lld ms\n",
              kIPCMaxConnections, before.Text().c_str(), kFlood, flood_ms, during.Text().c_str(), refused_ms,
              after.Text().c_str(), served_ms);
  EXPECT_TRUE(a.Running());
}

// The agent as a user whose process may make no more threads: the
// connections it has no thread for are refused, the agent lives on and
// serves again once threads are free.
TEST(ControlLimits, NoThreadForAConnectionRefusesItAndTheAgentLivesOn) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to run the agent as a user of its own";
  AgentHome home(4242);  // a user no other process runs as: the limit counts its threads only
  Child a = home.StartReady();
  auto before = FiguresOf(a.pid());
  ASSERT_GT(before.threads, 0);
  // Room for two more threads of that user. Set as that user: lowering
  // one's own limits needs no privilege, which this test may lack.
  rlimit lim{static_cast<rlim_t>(before.threads + 2), static_cast<rlim_t>(before.threads + 2)};
  pid_t setter = ::fork();
  ASSERT_GE(setter, 0);
  if (setter == 0) {
    if (::setgid(4242) != 0 || ::setuid(4242) != 0) ::_exit(2);
    ::_exit(::prlimit(a.pid(), RLIMIT_NPROC, &lim, nullptr) == 0 ? 0 : 3);
  }
  int setter_status = 0;
  ASSERT_EQ(::waitpid(setter, &setter_status, 0), setter);
  ASSERT_TRUE(WIFEXITED(setter_status) && WEXITSTATUS(setter_status) == 0) << setter_status;

  std::vector<UniqueFd> held;
  int refused = 0;
  for (int i = 0; i < 8; ++i) {
    UniqueFd c = Raw(home);
    // Served connections stay open and silent; refused ones get the line.
    timeval tv{0, 500000};
    ::setsockopt(c.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[512];
    ssize_t n = ::recv(c.get(), buf, sizeof buf, 0);
    if (n > 0) {
      EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), kBusyLine + "\n");
      ++refused;
    } else {
      held.push_back(std::move(c));
    }
  }
  auto during = FiguresOf(a.pid());
  // Two threads of room, give or take one of the start's that ended since.
  const size_t served_then = held.size();
  EXPECT_LE(served_then, 3u);
  EXPECT_EQ(served_then + static_cast<size_t>(refused), 8u);
  ASSERT_TRUE(a.Running()) << home.Log();

  held.clear();
  std::optional<IPCResponse> served;
  auto t = Steady::now();
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        served = home.Call("status");
        return served && served->ok;
      },
      5s))
      << home.Log();
  long long served_ms = MsSince(t);
  EXPECT_NE(home.Log().find("[agentd] Control connection refused: no thread for it"), std::string::npos)
      << home.Log();
  std::printf("[figures] thread limit %ld: before %s; %d refused, %zu held: %s; then a status served within %lld ms\n",
              before.threads + 2, before.Text().c_str(), refused, served_then, during.Text().c_str(), served_ms);

  a.Signal(SIGTERM);
  EXPECT_EQ(a.Wait(), 0);
}

// The build with short waits closes a connection that has not finished its
// line 2 s after the agent began waiting for it.
TEST(ControlLimits, ALineNotFinishedInTimeClosesTheConnection) {
  AgentHome home;
  Child a = home.StartReady([](const Child::Options& o) { return Child::Start(testing::BinPath("nv-agentd-brisk"), o); });
  struct Case {
    const char* name;
    std::string sent;  // before the wait; never a whole line
  } cases[] = {
      {"silent", ""},
      {"half a line", R"({"cmd":"sta)"},
      {"a request, then silence", "{\"cmd\":\"status\"}\n"},
  };
  for (const auto& c : cases) {
    UniqueFd fd = Raw(home);
    auto t = Steady::now();
    if (!c.sent.empty()) {
      ASSERT_TRUE(WriteAll(fd.get(), c.sent));
    }
    std::string got = ReadToEnd(fd.get());
    long long ms = MsSince(t);
    EXPECT_EQ(got.find("<still open>"), std::string::npos) << c.name;
    EXPECT_GE(ms, 1500) << c.name;
    EXPECT_LT(ms, 8000) << c.name;
    if (c.sent.ends_with('\n'))
      EXPECT_TRUE(got.starts_with(R"({"ok":true,"data":{"version":)")) << c.name << ": " << got;
    else
      EXPECT_EQ(got, "") << c.name;
    std::printf("[figures] %s: closed after %lld ms\n", c.name, ms);
  }
  // A line sent in pieces within the time is served.
  UniqueFd fd = Raw(home);
  ASSERT_TRUE(WriteAll(fd.get(), R"({"cmd":)"));
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(WriteAll(fd.get(), "\"status\"}\n"));
  std::string buf, line;
  ASSERT_TRUE(ReadLine(fd.get(), buf, line, kIPCMaxAnswer));
  EXPECT_TRUE(line.starts_with(R"({"ok":true,)")) << line;
}

TEST(ControlLimits, AnUnknownCommandIsEchoedAsAShortPrefix) {
  AgentHome home;
  Child a = home.StartReady();
  struct Case {
    const char* name;
    std::string cmd;
  } cases[] = {
      {"60 kB of letters", std::string(60000, 'x')},
      {"two-byte characters", [] {
         std::string s;
         for (int i = 0; i < 20000; ++i) s += "é";
         return s;
       }()},
      {"characters the writer escapes", std::string(10000, '<')},
  };
  for (const auto& c : cases) {
    auto client = IPCClient::Dial(home.Socket());
    ASSERT_TRUE(client);
    auto r = client->Call(c.cmd);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_FALSE(r->ok);
    const std::string head = "commande inconnue : ";
    ASSERT_TRUE(r->error.starts_with(head)) << c.name;
    std::string echoed = r->error.substr(head.size());
    ASSERT_TRUE(echoed.ends_with("…")) << c.name << ": " << echoed;
    echoed.resize(echoed.size() - std::string("…").size());
    EXPECT_LE(echoed.size(), kIPCEchoMax) << c.name;
    EXPECT_GT(echoed.size(), kIPCEchoMax - 4) << c.name;
    EXPECT_TRUE(c.cmd.starts_with(echoed)) << c.name << ": " << echoed;
    EXPECT_LT(json::Dump(r->ToJson()).size(), 600u) << c.name;
  }
  // A name that fits is echoed whole.
  auto short_one = home.Call("no-such-command");
  ASSERT_TRUE(short_one);
  EXPECT_EQ(short_one->error, "commande inconnue : no-such-command");
}

}  // namespace
}  // namespace nv
