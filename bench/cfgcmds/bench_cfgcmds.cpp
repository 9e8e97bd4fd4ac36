// What the configuration and log commands cost:
//  - building the "get-logs" answer from a full ring of 500 lines (short
//    lines fit whole; long ones are capped to the 64 KiB line);
//  - one "share-set" round trip against a real agent whose configuration
//    holds 1 or 200 shares (every change rewrites and flushes the file).
//
//   build/release/bin/bench_cfgcmds
#include <signal.h>
#include <sys/stat.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>

#include "control/ipc.h"
#include "control/logring.h"
#include "testing/testing.h"

namespace {

std::vector<nv::LogEntry> FullRing(size_t message_len) {
  nv::LogRing ring;
  for (int i = 0; i < 500; ++i) {
    std::string line = fmt::format("2026/12/15 12:00:00 [server] entry {} ", i);
    line.resize(message_len, 'x');
    ring.Write(line);
  }
  return ring.Last(0);
}

void BM_LogAnswer(benchmark::State& state) {
  auto entries = FullRing(static_cast<size_t>(state.range(0)));
  size_t kept = 0;
  for (auto _ : state) {
    nv::Json j = nv::LogEntriesJson(entries, nv::kLogAnswerBudget);
    kept = j.size();
    benchmark::DoNotOptimize(j);
  }
  state.counters["entries_kept"] = static_cast<double>(kept);
}
BENCHMARK(BM_LogAnswer)->Arg(60)->Arg(250)->Unit(benchmark::kMicrosecond);

struct Agent {
  nv::testing::TempDir home;
  std::unique_ptr<nv::testing::Child> child;
  std::string socket;

  explicit Agent(int shares) {
    ::mkdir((home / "run").c_str(), 0700);
    ::mkdir((home / "srv").c_str(), 0755);
    nv::testing::Child::Options o;
    o.env = {{"HOME", home / "home"}, {"XDG_CONFIG_HOME", home / "config"}, {"XDG_RUNTIME_DIR", home / "run"}};
    o.output_dir = home.path();
    child = std::make_unique<nv::testing::Child>(nv::testing::Child::Start(nv::testing::BinPath("nv-agentd"), o));
    socket = home / ("run/nuvela-agentd-" + std::to_string(::getuid()) + ".sock");
    if (!nv::testing::WaitUntil([&] { return nv::IPCClient::Dial(socket).has_value(); })) {
      std::fprintf(stderr, "agent did not start\n");
      std::exit(1);
    }
    for (int i = 0; i < shares; ++i) {
      std::string name = "s" + std::to_string(i);
      Call("share-add", nv::Json{{"name", name}, {"path", home / ("srv/" + name)}, {"create_dir", true}});
    }
  }
  ~Agent() {
    child->Signal(SIGTERM);
    child->Wait();
  }
  bool Call(const std::string& cmd, const nv::Json& payload) {
    auto c = nv::IPCClient::Dial(socket);
    if (!c) return false;
    auto r = c->Call(cmd, payload);
    return r && r->ok;
  }
};

void BM_ShareSetRoundTrip(benchmark::State& state) {
  Agent agent(static_cast<int>(state.range(0)));
  int64_t quota = 0;
  for (auto _ : state) {
    if (!agent.Call("share-set", nv::Json{{"name", "s0"}, {"max_backup_mb", ++quota}})) {
      state.SkipWithError("share-set refused");
      break;
    }
  }
}
BENCHMARK(BM_ShareSetRoundTrip)->Arg(1)->Arg(200)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
