// A slow, lossy path between two network namespaces, for the QUIC tests
// and the QUIC benchmark.
//
// The kernel here has no netem, so the path is our own: each namespace has
// a TUN device, and a thread per direction moves every IP packet from one
// device to the other, dropping each with a fixed probability and holding
// the rest for a fixed time. UDP and TCP cross it alike, as IP packets: the
// kernel's TCP sees real losses, real round trips and its own
// retransmissions, which no forwarder of a byte stream could give it. The
// link has no bandwidth limit of its own (what the forwarding threads move
// is the limit); the delay holds packets in order.
//
// Needs root (namespaces and TUN devices). Header-only: the benchmark links
// no test library.
#pragma once

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "platform/fd.h"

extern char** environ;

namespace nv::p2p::testutil {

class LossyLink {
 public:
  struct Options {
    double loss = 0.05;                          // chance each packet is dropped, either way
    std::chrono::microseconds delay{50'000};     // one way
    int mtu = 1500;                              // of both devices
    uint64_t seed = 1;
  };
  // The two ends' addresses (a /24 between them).
  static constexpr const char* kAddrA = "10.231.0.1";
  static constexpr const char* kAddrB = "10.231.0.2";

  static Result<std::unique_ptr<LossyLink>> Create(const Options& o) {
    static std::atomic<int> counter{0};
    const std::string id = std::to_string(getpid()) + "x" + std::to_string(counter++);
    std::unique_ptr<LossyLink> l(new LossyLink(o, "nvlla" + id, "nvllb" + id));
    for (int end = 0; end < 2; end++) {
      const std::string& ns = l->ns_[end];
      if (!Ip({"netns", "add", ns})) return Fail(Errorf("ip netns add {} failed", ns));
      l->made_[end] = true;
      l->tun_[end] = TRY(InNamespace(ns, [] { return OpenTun(); }));
      const char* addr = end == 0 ? kAddrA : kAddrB;
      if (!Ip({"-n", ns, "link", "set", "lo", "up"}) ||
          !Ip({"-n", ns, "link", "set", kDevice, "mtu", std::to_string(o.mtu), "up"}) ||
          !Ip({"-n", ns, "addr", "add", std::string(addr) + "/24", "dev", kDevice})) {
        return Fail(Errorf("setting up {} in {} failed", kDevice, ns));
      }
    }
    for (int from = 0; from < 2; from++) {
      l->threads_[from] = std::jthread([p = l.get(), from](std::stop_token st) { p->Forward(st, from); });
    }
    return l;
  }

  ~LossyLink() {
    for (auto& t : threads_) {
      if (t.joinable()) {
        t.request_stop();
        t.join();
      }
    }
    for (int end = 0; end < 2; end++) {
      tun_[end].reset();
      if (made_[end]) Ip({"netns", "del", ns_[end]});
    }
  }

  // Runs `f` (which returns a Result) on a thread of its own inside end a's
  // (or b's) namespace and returns what it returns. Sockets made there
  // belong to that namespace for good; so do threads started from there.
  template <typename F>
  auto InA(F&& f) const {
    return InNamespace(ns_[0], std::forward<F>(f));
  }
  template <typename F>
  auto InB(F&& f) const {
    return InNamespace(ns_[1], std::forward<F>(f));
  }

  // Datagrams the kernel of end a (or b) dropped for a full socket
  // receive buffer, so far (not the link's losses: the receiver's).
  uint64_t ReceiveBufferDropsA() const { return InA([] { return Result<uint64_t>(UdpRcvbufErrors()); }).value_or(0); }
  uint64_t ReceiveBufferDropsB() const { return InB([] { return Result<uint64_t>(UdpRcvbufErrors()); }).value_or(0); }

  uint64_t passed() const { return passed_; }
  uint64_t dropped() const { return dropped_; }
  // The largest IP packet that crossed, either way.
  size_t largest() const { return largest_; }

 private:
  static constexpr const char* kDevice = "nvlossy";

  LossyLink(const Options& o, std::string a, std::string b) : opts_(o), ns_{std::move(a), std::move(b)} {}

  static bool Ip(std::vector<std::string> args) {
    args.insert(args.begin(), "ip");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, "/usr/sbin/ip", nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  template <typename F>
  static auto InNamespace(const std::string& ns, F&& f) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    std::optional<R> out;
    std::thread t([&] {
      UniqueFd nsfd(open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC));
      if (!nsfd.valid() || setns(nsfd.get(), CLONE_NEWNET) < 0) {
        out.emplace(Fail(Error::FromErrno(errno, "entering namespace " + ns)));
        return;
      }
      out.emplace(f());
    });
    t.join();
    return std::move(*out);
  }

  // The "Udp: ... RcvbufErrors" counter of this thread's namespace.
  static uint64_t UdpRcvbufErrors() {
    std::ifstream f("/proc/thread-self/net/snmp");
    std::string names, values, line;
    while (std::getline(f, line)) {
      if (line.rfind("Udp: ", 0) != 0) continue;
      if (names.empty()) {
        names = line;
      } else {
        values = line;
        break;
      }
    }
    std::istringstream n(names), v(values);
    std::string name, value;
    while (n >> name && v >> value) {
      if (name == "RcvbufErrors") return std::stoull(value);
    }
    return 0;
  }

  static Result<UniqueFd> OpenTun() {
    UniqueFd fd(open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return Fail(Error::FromErrno(errno, "opening /dev/net/tun"));
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, kDevice, IFNAMSIZ - 1);
    if (ioctl(fd.get(), TUNSETIFF, &ifr) < 0) return Fail(Error::FromErrno(errno, "creating the TUN device"));
    return fd;
  }

  struct Held {
    std::chrono::steady_clock::time_point due;
    std::vector<uint8_t> bytes;
  };

  // Moves packets from end `from` to the other end: one thread per
  // direction, so that the two directions do not wait for each other.
  void Forward(std::stop_token st, int from) {
    const int to = 1 - from;
    std::mt19937_64 rng(opts_.seed + uint64_t(from));
    std::bernoulli_distribution drop(opts_.loss);
    std::deque<Held> held;
    std::vector<uint8_t> buf(65536);
    while (!st.stop_requested()) {
      // Wake for the next packet due, and at least every 20 ms to see a stop.
      auto wait = std::chrono::nanoseconds(std::chrono::milliseconds(20));
      if (!held.empty()) {
        wait = std::min<std::chrono::nanoseconds>(wait, std::max(held.front().due - std::chrono::steady_clock::now(),
                                                                 std::chrono::steady_clock::duration{}));
      }
      timespec ts{time_t(wait.count() / 1'000'000'000), long(wait.count() % 1'000'000'000)};
      pollfd pfd{tun_[from].get(), POLLIN, 0};
      ppoll(&pfd, 1, &ts, nullptr);
      if (pfd.revents & POLLIN) {
        for (;;) {
          const ssize_t n = read(tun_[from].get(), buf.data(), buf.size());
          if (n <= 0) break;
          size_t big = largest_.load();
          while (size_t(n) > big && !largest_.compare_exchange_weak(big, size_t(n))) {
          }
          if (drop(rng)) {
            dropped_++;
            continue;
          }
          held.push_back(
              Held{std::chrono::steady_clock::now() + opts_.delay, std::vector<uint8_t>(buf.begin(), buf.begin() + n)});
        }
      }
      const auto t = std::chrono::steady_clock::now();
      while (!held.empty() && held.front().due <= t) {
        const auto& b = held.front().bytes;
        // A full device queue drops the packet, as a full router would.
        (void)!write(tun_[to].get(), b.data(), b.size());
        passed_++;
        held.pop_front();
      }
    }
  }

  const Options opts_;
  const std::string ns_[2];
  bool made_[2] = {false, false};
  UniqueFd tun_[2];
  std::atomic<uint64_t> passed_{0}, dropped_{0};
  std::atomic<size_t> largest_{0};
  std::jthread threads_[2];
};

}  // namespace nv::p2p::testutil
