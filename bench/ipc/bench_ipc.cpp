// "status" round trips per second over the control socket of a real agent,
// one connection per call as the application and the tray do, with 1 and 8
// concurrent clients.
//
//   build/release/bin/bench_ipc
#include <signal.h>
#include <sys/stat.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>

#include "control/ipc.h"
#include "testing/testing.h"

namespace {

// One real agent process for the whole program, with its home, config and runtime directories
// under a private temporary directory. The members' order matters: the destructor's body stops the
// child and waits for it, and home is destroyed last, after the process that uses it has gone.
struct Agent {
  nv::testing::TempDir home;
  std::unique_ptr<nv::testing::Child> child;
  std::string socket;

  Agent() {
    ::mkdir((home / "run").c_str(), 0700);
    nv::testing::Child::Options o;
    o.env = {{"HOME", home.path()}, {"XDG_CONFIG_HOME", home / "config"}, {"XDG_RUNTIME_DIR", home / "run"}};
    o.output_dir = home.path();
    child = std::make_unique<nv::testing::Child>(nv::testing::Child::Start(nv::testing::BinPath("nv-agentd"), o));
    socket = home / ("run/nuvela-agentd-" + std::to_string(::getuid()) + ".sock");
    // Starting the process does not mean it listens yet, so a successful dial is the sign that it
    // is ready.
    bool up = nv::testing::WaitUntil([&] { return nv::IPCClient::Dial(socket).has_value(); });
    if (!up) {
      std::fprintf(stderr, "agent did not start\n");
      std::exit(1);
    }
  }
  ~Agent() {
    child->Signal(SIGTERM);
    child->Wait();
  }
};

Agent* g_agent = nullptr;

void BM_StatusFreshConnection(benchmark::State& state) {
  for (auto _ : state) {
    auto c = nv::IPCClient::Dial(g_agent->socket);
    if (!c) {
      state.SkipWithError("dial failed");
      break;
    }
    auto r = c->Call("status");
    if (!r || !r->ok) {
      state.SkipWithError("status failed");
      break;
    }
    benchmark::DoNotOptimize(r->data);
  }
  state.SetItemsProcessed(state.iterations());
}
// Real time is the base for the rate because the agent's work is in another process and does not
// show up in this one's CPU time.
BENCHMARK(BM_StatusFreshConnection)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);

// Each thread dials once, outside the timed loop, so the gap to BM_StatusFreshConnection is the
// price of connecting.
void BM_StatusSameConnection(benchmark::State& state) {
  auto c = nv::IPCClient::Dial(g_agent->socket);
  for (auto _ : state) {
    auto r = c->Call("status");
    if (!r || !r->ok) {
      state.SkipWithError("status failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StatusSameConnection)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  Agent agent;
  // The benchmark functions take no argument for this, so the pointer has to be set before they
  // run.
  g_agent = &agent;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
