// How fast a host stores small files: a scripted sender keeps 1, 8 or 32
// "put" exchanges in flight on one session; the host is the agent's own
// request handling (ServeSession) on the other end of a real QUIC session
// over loopback, writing into a real folder. Then the cost per file when
// 10,000 files share one folder next to 10,000 files spread over 100
// folders, and a copy of the same files with cp and sync for reference.
//
// Last, the disk's own floor for durable small files: threads that only write
// 1 KiB files, flush each to disk and rename it into place, as the host
// commits a file, with no network and no request handling.
//
//   nv-bench-host [--files N] [--dir PATH]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "config/config_store.h"
#include "host/peer_dispatch.h"
#include "host/server.h"
#include "base/log.h"
#include "p2p/tests/p2p_quic_testutil.h"

namespace nv {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Host {
  explicit Host(const std::string& root) : root_(root) {
    fs::create_directories(root + "/share");
    store_ = MUST(ConfigStore::Open(root + "/agentd.toml"));
    AgentConfig c;
    c.email = "bench@example.org";
    c.agent_id = "nas";
    c.server = ServerConfig{.enabled = true, .shares = {{.name = "bench", .path = root + "/share"}}};
    MUST(store_->Set(c));
    auto pair = p2p::testutil::StartPair();
    client_ = MUST(std::move(pair.client));
    server_ = MUST(std::move(pair.server));
    served_.emplace(server_);
    ctx_.emplace(PeerServerContext{*store_, guard_, {}});
    serving_ = std::jthread([this] { ServeSession(*ctx_, *served_, "bench@example.org:pc"); });
  }
  ~Host() {
    client_->Close(0, "done");
    serving_.join();
  }

  // One "put" of a small file; true when stored.
  bool Put(const std::string& folder, const std::string& name, const std::string& data) {
    auto st = client_->OpenStream();
    if (!st) return false;
    Request r{.verb = "put", .path = folder, .file_name = name, .file_size = static_cast<int64_t>(data.size()),
              .mod_time = Timestamp::FromUnix(1700000000, 0), .file_mode = 0644, .source_os = "linux",
              .instance_id = "i", .label = "bench"};
    if (!p2p::WriteJSON(*st, ToJson(r))) return false;
    auto first = p2p::ReadJSON(*st);
    if (!first || (*first)["status"] != "ok") return false;
    if (!st->Write({reinterpret_cast<const uint8_t*>(data.data()), data.size()}) || !st->CloseWrite()) return false;
    auto second = p2p::ReadJSON(*st);
    return second && (*second)["status"] == "ok";
  }
  bool Ask(const std::string& verb) {
    auto st = client_->OpenStream();
    if (!st) return false;
    Request r{.verb = verb, .path = "bench", .instance_id = "i", .label = "bench", .defer_last_sync = true};
    if (!p2p::WriteJSON(*st, ToJson(r)) || !st->CloseWrite()) return false;
    auto a = p2p::ReadJSON(*st);
    return a && (*a)["status"] == "ok";
  }
  std::string Share() const { return root_ + "/share"; }

 private:
  std::string root_;
  std::unique_ptr<ConfigStore> store_;
  ShareGuard guard_;
  std::optional<PeerServerContext> ctx_;
  std::shared_ptr<p2p::Session> client_, server_;
  std::optional<PeerSession> served_;
  std::jthread serving_;
};

// Stores `files` files of 1 KiB into `folders` folders with `inflight`
// requests at once, from the manifest to "sync_done". Seconds.
double Run(const std::string& root, int files, int folders, int inflight) {
  fs::remove_all(root);
  Host host(root);
  const std::string data(1024, 'x');
  auto start = Clock::now();
  if (!host.Ask("put_manifest")) fmt::print(stderr, "manifest failed\n");
  for (int f = 0; f < folders; ++f) {
    auto st = fs::path(host.Share()) / fmt::format("d{:03}", f);
    fs::create_directories(st);
  }
  std::atomic<int> next{0}, failed{0};
  {
    std::vector<std::jthread> senders;
    for (int t = 0; t < inflight; ++t)
      senders.emplace_back([&] {
        for (int i = next++; i < files; i = next++) {
          std::string folder = folders == 1 ? "bench" : fmt::format("bench/d{:03}", i % folders);
          if (!host.Put(folder, fmt::format("f{:06}", i), data)) ++failed;
        }
      });
  }
  if (!host.Ask("sync_done")) fmt::print(stderr, "sync_done failed\n");
  double s = std::chrono::duration<double>(Clock::now() - start).count();
  if (failed) fmt::print(stderr, "{} puts failed\n", failed.load());
  return s;
}

double CopyReference(const std::string& root, int files) {
  const std::string src = root + "/src", dst = root + "/dst";
  fs::remove_all(root);
  fs::create_directories(src);
  const std::string data(1024, 'x');
  for (int i = 0; i < files; ++i) {
    FILE* f = std::fopen(fmt::format("{}/f{:06}", src, i).c_str(), "w");
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
  }
  ::sync();
  auto start = Clock::now();
  std::string cmd = fmt::format("cp -r '{}' '{}' && sync -f '{}'", src, dst, dst);
  if (std::system(cmd.c_str()) != 0) fmt::print(stderr, "cp failed\n");
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// `threads` threads store `files` files of 1 KiB under `dir`: write to a
// temporary name, flush, close, rename. Returns seconds.
double DurableWrites(const std::string& dir, int files, int threads) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  ::sync();
  std::atomic<int> next{0};
  std::atomic<int> failures{0};
  const std::vector<char> data(1024, 'x');
  auto start = Clock::now();
  {
    std::vector<std::jthread> ts;
    for (int t = 0; t < threads; t++) {
      ts.emplace_back([&] {
        for (int i = next++; i < files; i = next++) {
          const std::string target = fmt::format("{}/f{}", dir, i);
          const std::string partial = target + ".nv-partial";
          const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
          if (fd < 0) {
            ++failures;
            continue;
          }
          const bool ok = ::write(fd, data.data(), data.size()) == ssize_t(data.size()) && ::fdatasync(fd) == 0;
          if (::close(fd) != 0 || !ok || ::rename(partial.c_str(), target.c_str()) != 0) ++failures;
        }
      });
    }
  }
  const double s = std::chrono::duration<double>(Clock::now() - start).count();
  if (failures) fmt::print(stderr, "{} durable writes failed\n", failures.load());
  return s;
}

}  // namespace
}  // namespace nv

int main(int argc, char** argv) {
  int files = 10000;
  std::string dir = "/var/tmp/nv-bench-host";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--files") files = std::atoi(argv[i + 1]);
    if (a == "--dir") dir = argv[i + 1];
  }
  nv::SetLogOutput([](std::string_view) {});  // the host's log lines are not the figures
  fmt::print("host: {} files of 1 KiB, one session, folder {}\n", files, dir);
  for (int inflight : {1, 8, 32}) {
    double s = nv::Run(dir, files, 1, inflight);
    fmt::print("  {:2} in flight, one folder:   {:8.0f} files/s  ({:.3f} ms per file)\n", inflight, files / s,
               s * 1000 / files);
  }
  double one = nv::Run(dir, files, 1, 8);
  double hundred = nv::Run(dir, files, 100, 8);
  fmt::print("  8 in flight: one folder {:.3f} ms per file, 100 folders {:.3f} ms per file, ratio {:.2f}\n",
             one * 1000 / files, hundred * 1000 / files, one / hundred);
  double cp = nv::CopyReference(dir, files);
  fmt::print("  reference: cp -r + sync of the same files: {:8.0f} files/s\n", files / cp);
  for (int threads : {1, 4, 8, 16, 32}) {
    double d = nv::DurableWrites(dir + "/floor", files, threads);
    fmt::print("  floor: write, flush, rename, {:2} threads: {:8.0f} files/s  ({:.3f} ms per file)\n", threads,
               files / d, d * 1000 / files);
  }
  std::filesystem::remove_all(dir);
}
