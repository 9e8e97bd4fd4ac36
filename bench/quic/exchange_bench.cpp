// The rate of small request/answer exchanges over one QUIC session on
// loopback, with nothing behind them: the floor under what a backup of many
// small files can reach, whatever the disk does.
//
//   nv-bench-exchange [--exchanges N] [--inflight K] [--size BYTES] [--runs R]
//
// Each exchange has the shape of storing one small file: the client opens a
// stream and sends a JSON header, the server answers "ok" with an offset,
// the client sends the file's bytes and ends its side, the server reads them
// to the end and answers a confirmation. K client threads keep K exchanges
// in flight; the server gives each accepted stream to a pool of K workers.
// Prints exchanges per second, CPU per exchange, and context switches per
// exchange (the process's own, voluntary and involuntary).
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "p2p/framing.h"
#include "p2p/quic_session.h"
#include "p2p/tests/p2p_quic_testutil.h"

using namespace nv;
using namespace nv::p2p;

namespace {

struct Usage {
  double cpu = 0;
  long switches = 0;
};

Usage Now() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return {double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6,
          ru.ru_nvcsw + ru.ru_nivcsw};
}

std::string LoadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

// The server's side of one exchange.
Result<void> Serve(Stream st) {
  Json head = TRY(ReadJSON(st));
  const int64_t size = head.value("size", int64_t{0});
  if (size < 0 || size > (1 << 20)) return Fail(Error("bad size"));
  TRY(WriteJSON(st, Json{{"status", "ok"}, {"offset", 0}}));
  std::vector<uint8_t> buf(static_cast<size_t>(size) + 1);
  size_t got = 0;
  for (;;) {
    size_t n = TRY(st.Read(std::span(buf).subspan(std::min(got, buf.size() - 1))));
    if (n == 0) break;
    got += n;
  }
  if (got != static_cast<size_t>(size)) return Fail(Errorf("got {} bytes of {}", got, size));
  TRY(WriteJSON(st, Json{{"status", "ok"}}));
  // The client may let go of the stream as soon as it has the answer.
  (void)st.CloseWrite();
  return {};
}

// The client's side of one exchange.
Result<void> Exchange(Session& s, const std::vector<uint8_t>& data) {
  Stream st = TRY(s.OpenStream());
  TRY(WriteJSON(st, Json{{"verb", "put"}, {"path", "share/folder"}, {"size", data.size()}}));
  Json ok = TRY(ReadJSON(st));
  if (ok.value("status", "") != "ok") return Fail(Error("refused"));
  TRY(st.Write(data));
  TRY(st.CloseWrite());
  Json done = TRY(ReadJSON(st));
  if (done.value("status", "") != "ok") return Fail(Error("not confirmed"));
  return {};
}

struct Figures {
  double seconds = 0;
  Usage used;
};

Result<Figures> RunOnce(size_t exchanges, size_t inflight, size_t size) {
  testutil::Pair pair = testutil::StartPair();
  auto client = TRY(std::move(pair.client));
  auto server = TRY(std::move(pair.server));

  // The server: one acceptor handing streams to a pool of workers.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Stream> accepted;
  bool closing = false;
  std::atomic<size_t> failures{0};
  std::vector<std::jthread> workers;
  for (size_t i = 0; i < inflight; i++) {
    workers.emplace_back([&] {
      for (;;) {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return !accepted.empty() || closing; });
        if (accepted.empty()) return;
        Stream st = std::move(accepted.front());
        accepted.pop_front();
        lk.unlock();
        if (auto r = Serve(std::move(st)); !r) {
          ++failures;
          std::fprintf(stderr, "serving: %s\n", r.error().message().c_str());
        }
      }
    });
  }
  std::jthread acceptor([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      auto st = server->AcceptStream(Clock::now() + std::chrono::milliseconds(200), stop);
      if (!st) continue;
      std::lock_guard lk(mu);
      accepted.push_back(std::move(*st));
      cv.notify_one();
    }
  });

  const std::vector<uint8_t> data(size, 0x5a);
  const Usage u0 = Now();
  const auto t0 = std::chrono::steady_clock::now();
  std::atomic<size_t> next{0};
  std::atomic<size_t> client_failures{0};
  {
    std::vector<std::jthread> senders;
    for (size_t i = 0; i < inflight; i++) {
      senders.emplace_back([&] {
        while (next++ < exchanges) {
          if (auto r = Exchange(*client, data); !r) {
            ++client_failures;
            std::fprintf(stderr, "exchange: %s\n", r.error().message().c_str());
          }
        }
      });
    }
  }
  const auto t1 = std::chrono::steady_clock::now();
  const Usage u1 = Now();
  acceptor.request_stop();
  acceptor.join();
  {
    std::lock_guard lk(mu);
    closing = true;
  }
  cv.notify_all();
  workers.clear();
  if (client_failures || failures)
    return Fail(Errorf("{} exchanges failed on the client, {} on the server", client_failures.load(), failures.load()));
  return Figures{std::chrono::duration<double>(t1 - t0).count(), {u1.cpu - u0.cpu, u1.switches - u0.switches}};
}

}  // namespace

int main(int argc, char** argv) {
  size_t exchanges = 100000, inflight = 32, size = 1024;
  int runs = 1;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (a == "--exchanges") exchanges = std::stoul(next());
    else if (a == "--inflight") inflight = std::max<size_t>(1, std::stoul(next()));
    else if (a == "--size") size = std::stoul(next());
    else if (a == "--runs") runs = std::max(1, std::stoi(next()));
    else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  SetLogOutput(nullptr);
  std::vector<double> rates;
  for (int run = 1; run <= runs; run++) {
    std::printf("run %d of %d, load average %s\n", run, runs, LoadAverage().c_str());
    auto f = RunOnce(exchanges, inflight, size);
    if (!f) {
      std::fprintf(stderr, "%s\n", f.error().message().c_str());
      return 1;
    }
    const double n = double(exchanges);
    std::printf("  %zu exchanges of %zu bytes, %zu in flight: %.2f s, %.0f per s, %.1f us CPU and %.1f context "
                "switches per exchange\n",
                exchanges, size, inflight, f->seconds, n / f->seconds, f->used.cpu / n * 1e6,
                double(f->used.switches) / n);
    rates.push_back(n / f->seconds);
    std::fflush(stdout);
  }
  std::sort(rates.begin(), rates.end());
  std::printf("median %.0f exchanges per s, load average now %s\n", rates[rates.size() / 2], LoadAverage().c_str());
  return 0;
}
