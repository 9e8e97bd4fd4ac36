#include "testing/netns.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <sstream>

#include <fmt/format.h>

namespace nv::testing {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "netns harness: %s\n", what.c_str());
  std::abort();
}

std::string IpPath() {
  for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
    if (::access(p, X_OK) == 0) return p;
  Die("the ip tool (iproute2) is not installed; run scripts/setup");
}

// Brings the calling thread's loopback up without a child process.
void LoopbackUp() {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) Die("socket for loopback");
  ifreq ifr{};
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "lo");
  if (::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) Die("SIOCGIFFLAGS lo");
  ifr.ifr_flags |= IFF_UP;
  if (::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) Die("SIOCSIFFLAGS lo");
  ::close(s);
}

const char* kPrefix = "nvt";

// Namespaces left behind by test processes that died without cleaning up
// (a crash, a SIGKILL from a CTest time-out).
void RemoveStale() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/run/netns", ec)) {
      std::string n = e.path().filename();
      if (n.rfind(kPrefix, 0) != 0) continue;
      auto dash = n.find('-');
      if (dash == std::string::npos) continue;
      pid_t pid = std::atoi(n.substr(3, dash - 3).c_str());
      if (pid <= 0 || pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
      Run(IpPath(), {.args = {"netns", "del", n}});
    }
  });
}

void EnterNamed(const std::string& name) {
  int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) Die("open namespace " + name);
  if (::setns(fd, CLONE_NEWNET) != 0) Die("setns " + name);
  ::close(fd);
}

}  // namespace

bool IsRoot() { return ::geteuid() == 0; }

void RunInPrivateNetns(const std::function<void()>& fn) {
  std::thread t([&] {
    // Namespaces belong to the thread: the rest of the process stays put.
    if (::unshare(CLONE_NEWNET) != 0) Die("unshare(CLONE_NEWNET)");
    LoopbackUp();
    fn();
  });
  t.join();
}

std::unique_ptr<Netns> Netns::Create(const std::string& tag) {
  RemoveStale();
  static std::atomic<int> seq{0};
  std::string name = fmt::format("{}{}-{}{}", kPrefix, ::getpid(), tag, ++seq);
  auto r = testing::Run(IpPath(), {.args = {"netns", "add", name}});
  if (r.status != 0) Die("ip netns add " + name + ": " + r.err);
  std::unique_ptr<Netns> ns(new Netns(name));
  ns->Exec(LoopbackUp);
  return ns;
}

Netns::~Netns() {
  // Whatever still runs inside was started by this test.
  auto pids = testing::Run(IpPath(), {.args = {"netns", "pids", name_}});
  std::istringstream in(pids.out);
  for (pid_t pid; in >> pid;) ::kill(pid, SIGKILL);
  testing::Run(IpPath(), {.args = {"netns", "del", name_}});
}

void Netns::Exec(const std::function<void()>& fn) const {
  std::thread t([&] {
    EnterNamed(name_);
    fn();
  });
  t.join();
}

std::jthread Netns::Spawn(std::function<void()> fn) const {
  return std::jthread([name = name_, fn = std::move(fn)] {
    EnterNamed(name);
    fn();
  });
}

Child Netns::Start(const std::string& program, Child::Options opts) const {
  // fork() copies the calling thread's namespace: start the child from a
  // thread that has entered this one.
  std::optional<Child> c;
  Exec([&] { c.emplace(Child::Start(program, std::move(opts))); });
  return std::move(*c);
}

RunResult Netns::Run(const std::string& program, std::vector<std::string> args, std::string stdin_data) const {
  RunResult r;
  Exec([&] { r = testing::Run(program, {.args = std::move(args), .stdin_data = std::move(stdin_data)}); });
  return r;
}

void Netns::Must(const std::string& program, std::vector<std::string> args, std::string stdin_data) const {
  std::string line = program;
  for (auto& a : args) line += " " + a;
  auto r = Run(program, std::move(args), std::move(stdin_data));
  if (r.status != 0) Die(fmt::format("in {}: {} -> {}: {}{}", name_, line, r.status, r.out, r.err));
}

std::optional<Child> StartStunServer(const std::string& dir, const std::string& ip) {
  const char* program = "/usr/bin/turnserver";
  if (::access(program, X_OK) != 0) return std::nullopt;
  return Child::Start(program, {.args = {"-n", "--stun-only", "--no-tls", "--no-dtls", "--no-cli", "--listening-ip", ip,
                                         "--listening-port", "3478", "--pidfile", dir + "/turnserver.pid", "--userdb",
                                         dir + "/turndb", "--log-file", "stdout", "--simple-log",
                                         "--no-software-attribute"},
                                .output_dir = dir});
}

std::optional<Child> StartStunServer(const Netns& ns, const std::string& dir, const std::string& ip) {
  std::optional<Child> c;
  ns.Exec([&] {
    if (auto started = StartStunServer(dir, ip)) c.emplace(std::move(*started));
  });
  return c;
}

namespace {

// True once a STUN Binding Request to `ip`:`port` gets any answer.
bool AnswersStun(const std::string& ip, int port, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, ip.c_str(), &to.sin_addr);
  timeval tv{0, 100000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const uint8_t req[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  bool ok = false;
  while (!ok && std::chrono::steady_clock::now() < deadline) {
    ::sendto(fd, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    uint8_t buf[512];
    ok = ::recv(fd, buf, sizeof buf, 0) > 0;
  }
  ::close(fd);
  return ok;
}

}  // namespace

std::optional<Child> StartTurnServer(const std::string& dir, const TurnServerSettings& s) {
  const char* program = "/usr/bin/turnserver";
  if (::access(program, X_OK) != 0) return std::nullopt;
  std::vector<std::string> args = {"-n", "--no-tls", "--no-dtls", "--no-tcp", "--no-tcp-relay", "--no-cli",
                                   "--listening-ip", s.ip, "--relay-ip", s.ip, "--listening-port",
                                   std::to_string(s.port), "--min-port", std::to_string(s.min_port), "--max-port",
                                   std::to_string(s.max_port), "--realm", s.realm, "--use-auth-secret",
                                   "--static-auth-secret", s.secret, "--fingerprint", "--pidfile",
                                   dir + "/turnserver.pid", "--userdb", dir + "/turndb", "--log-file", "stdout",
                                   "--simple-log", "--no-software-attribute"};
  if (s.allow_loopback_peers) args.push_back("--allow-loopback-peers");
  args.insert(args.end(), s.extra_args.begin(), s.extra_args.end());
  Child c = Child::Start(program, {.args = args, .output_dir = dir});
  if (!AnswersStun(s.ip, s.port, std::chrono::seconds(10))) {
    ADD_FAILURE() << "turnserver did not come up: " << c.Stdout() << c.Stderr();
  }
  return c;
}

std::optional<Child> StartTurnServer(const Netns& ns, const std::string& dir, const TurnServerSettings& s) {
  std::optional<Child> c;
  ns.Exec([&] {
    if (auto started = StartTurnServer(dir, s)) c.emplace(std::move(*started));
  });
  return c;
}

NatLab NatLab::Create(Options opts) {
  NatLab lab;
  lab.pub_ = Netns::Create("pub");
  lab.router_a_ = Netns::Create("ra");
  lab.router_b_ = Netns::Create("rb");
  lab.host_a_ = Netns::Create("ha");
  lab.host_b_ = Netns::Create("hb");
  const std::string ip = IpPath();

  lab.pub_->Must(ip, {"link", "add", "br0", "type", "bridge"});
  lab.pub_->Must(ip, {"addr", "add", std::string(kPublicServer) + "/24", "dev", "br0"});
  lab.pub_->Must(ip, {"link", "set", "br0", "up"});

  struct Side {
    Netns& router;
    std::vector<Netns*> hosts;
    std::string wan_ip, lan_net, tag;
  };
  if (opts.second_host_a) lab.host_a2_ = Netns::Create("ha2");
  std::vector<Netns*> hosts_a{lab.host_a_.get()};
  if (lab.host_a2_) hosts_a.push_back(lab.host_a2_.get());
  for (Side s : {Side{*lab.router_a_, hosts_a, kRouterAPublic, "10.0.1", "a"},
                 Side{*lab.router_b_, {lab.host_b_.get()}, kRouterBPublic, "10.0.2", "b"}}) {
    // Public link: router "wan" <-> pub "up<tag>" on the bridge.
    s.router.Must(ip, {"link", "add", "wan", "type", "veth", "peer", "name", "up" + s.tag, "netns", lab.pub_->name()});
    lab.pub_->Must(ip, {"link", "set", "up" + s.tag, "master", "br0", "up"});
    s.router.Must(ip, {"addr", "add", s.wan_ip + "/24", "dev", "wan"});
    s.router.Must(ip, {"link", "set", "wan", "up"});
    // Private network: a bridge "lan" in the router, one "eth0" per host.
    s.router.Must(ip, {"link", "add", "lan", "type", "bridge"});
    s.router.Must(ip, {"addr", "add", s.lan_net + ".1/24", "dev", "lan"});
    s.router.Must(ip, {"link", "set", "lan", "up"});
    for (size_t i = 0; i < s.hosts.size(); ++i) {
      Netns& host = *s.hosts[i];
      const std::string port = "h" + std::to_string(i);
      const std::string addr = fmt::format("{}.{}", s.lan_net, 2 + i);
      s.router.Must(ip, {"link", "add", port, "type", "veth", "peer", "name", "eth0", "netns", host.name()});
      s.router.Must(ip, {"link", "set", port, "master", "lan", "up"});
      host.Must(ip, {"addr", "add", addr + "/24", "dev", "eth0"});
      host.Must(ip, {"link", "set", "eth0", "up"});
      host.Must(ip, {"route", "add", "default", "via", s.lan_net + ".1"});
    }
    s.router.Exec([] {
      FILE* f = std::fopen("/proc/sys/net/ipv4/ip_forward", "w");
      if (!f || std::fputs("1\n", f) < 0 || std::fclose(f) != 0) Die("enabling ip_forward");
    });
    std::string rules =
        "table ip nat {\n"
        "  chain postrouting {\n"
        "    type nat hook postrouting priority srcnat; policy accept;\n"
        "    oifname \"wan\" masquerade\n"
        "  }\n"
        "}\n";
    if (opts.drop_unsolicited) {
      // After conntrack has classified the packet, before routing: a new
      // flow from outside never reaches the router or the host, and leaves
      // no conntrack entry behind.
      rules +=
          "table ip filter {\n"
          "  chain unsolicited {\n"
          "    type filter hook prerouting priority mangle; policy accept;\n"
          "    iifname \"wan\" ct state new drop\n"
          "  }\n"
          "}\n";
    }
    s.router.Must("/usr/sbin/nft", {"-f", "-"}, rules);
  }
  return lab;
}

}  // namespace nv::testing
