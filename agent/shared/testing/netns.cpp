/*
 * Builds throwaway Linux network namespaces by driving the ip and nft tools, and runs test code or
 * child processes inside them. A network namespace belongs to a thread, so work is done on a
 * separate thread that first enters the namespace by name; sockets and children created there stay
 * in it. Netns::Exec is that step for waiting callers, and Start, Run and Must go through it.
 * NatLab::Create wires whole topologies together with Must, public side first, because both sides
 * plug into its bridge. The STUN and TURN helpers start in the calling thread's namespace, and
 * their Netns overloads wrap them in Exec.
 */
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

// abort() runs no destructors, so namespaces alive at this point stay on the machine until
// RemoveStale deletes them in a later test process.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "netns harness: %s\n", what.c_str());
  std::abort();
}

// The first executable candidate wins. With none, the process ends here, so callers can use the
// result unchecked.
std::string IpPath() {
  for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
    if (::access(p, X_OK) == 0) return p;
  Die("the ip tool (iproute2) is not installed; run scripts/setup");
}

// Brings the calling thread's loopback up without a child process.
void LoopbackUp() {
  // The socket is only a handle for the ioctls. They act on the namespace the socket was created
  // in, so the thread must have entered its namespace before calling this.
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) Die("socket for loopback");
  ifreq ifr{};
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "lo");
  // SIOCSIFFLAGS replaces the whole flag word, so the current flags are read first and IFF_UP is
  // added to them.
  if (::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) Die("SIOCGIFFLAGS lo");
  ifr.ifr_flags |= IFF_UP;
  if (::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) Die("SIOCSIFFLAGS lo");
  ::close(s);
}

// RemoveStale skips this prefix with a fixed offset of 3, so a prefix of another length needs that
// offset changed too.
const char* kPrefix = "nvt";

// Namespaces left behind by test processes that died without cleaning up
// (a crash, a SIGKILL from a CTest time-out).
void RemoveStale() {
  // Netns::Create calls this for every namespace, but the scan runs once per process.
  static std::once_flag once;
  std::call_once(once, [] {
    // With an error code the iterator does not throw when /run/netns is missing; the loop just
    // sees an empty range.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/run/netns", ec)) {
      std::string n = e.path().filename();
      if (n.rfind(kPrefix, 0) != 0) continue;
      auto dash = n.find('-');
      if (dash == std::string::npos) continue;
      // The name carries its creator's pid between prefix and dash: in "nvt4211-ha3" the dash is
      // at 7, so substr(3, 4) gives "4211". Text that is not a number becomes 0 and is skipped
      // below.
      pid_t pid = std::atoi(n.substr(3, dash - 3).c_str());
      // Signal 0 delivers nothing and only tests for existence. Only ESRCH proves the creator is
      // gone; EPERM, for example, means it lives under another user, and its namespace must stay.
      if (pid <= 0 || pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
      Run(IpPath(), {.args = {"netns", "del", n}});
    }
  });
}

// Moves only the calling thread and never moves it back, so callers use a thread made for the
// purpose. The descriptor can be closed afterwards because the thread itself keeps the namespace
// alive.
void EnterNamed(const std::string& name) {
  int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) Die("open namespace " + name);
  if (::setns(fd, CLONE_NEWNET) != 0) Die("setns " + name);
  ::close(fd);
}

}  // namespace

bool IsRoot() { return ::geteuid() == 0; }

// Capturing by reference is fine because join() keeps the caller's frame alive until the thread
// ends. An exception that escapes `fn` terminates the process, as it would leave a std::thread.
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
  // The counter keeps names apart when one process uses a tag twice, as two labs do: pid 4211 with
  // tag "pub" gives "nvt4211-pub1" and later, say, "nvt4211-pub6".
  static std::atomic<int> seq{0};
  std::string name = fmt::format("{}{}-{}{}", kPrefix, ::getpid(), tag, ++seq);
  auto r = testing::Run(IpPath(), {.args = {"netns", "add", name}});
  if (r.status != 0) Die("ip netns add " + name + ": " + r.err);
  // The constructor is private, which rules out std::make_unique.
  std::unique_ptr<Netns> ns(new Netns(name));
  ns->Exec(LoopbackUp);
  return ns;
}

// The processes are killed before the delete because `ip netns del` removes only the name: a
// process still inside would keep the namespace and its interfaces alive, and could no longer be
// found through that name.
Netns::~Netns() {
  // Whatever still runs inside was started by this test.
  auto pids = testing::Run(IpPath(), {.args = {"netns", "pids", name_}});
  std::istringstream in(pids.out);
  // Extraction stops at the end of the output or at the first thing that is not a number, so empty
  // output kills nothing.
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

// The thread gets its own copy of the name and does not touch this object. It opens the namespace
// by that name once it runs, however, so the Netns must not be destroyed before then.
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
  // Exec's callback returns nothing, so the child is handed out through the optional. It keeps the
  // namespace it inherited at fork after the helper thread has ended.
  Exec([&] { c.emplace(Child::Start(program, std::move(opts))); });
  return std::move(*c);
}

RunResult Netns::Run(const std::string& program, std::vector<std::string> args, std::string stdin_data) const {
  RunResult r;
  Exec([&] { r = testing::Run(program, {.args = std::move(args), .stdin_data = std::move(stdin_data)}); });
  return r;
}

void Netns::Must(const std::string& program, std::vector<std::string> args, std::string stdin_data) const {
  // The command line for the error message is put together first, because `args` is moved into Run
  // below.
  std::string line = program;
  for (auto& a : args) line += " " + a;
  auto r = Run(program, std::move(args), std::move(stdin_data));
  if (r.status != 0) Die(fmt::format("in {}: {} -> {}: {}{}", name_, line, r.status, r.out, r.err));
}

// Returns without waiting for the server to answer, unlike StartTurnServer. The pid file and user
// database go under `dir`, so servers with separate folders do not share them.
std::optional<Child> StartStunServer(const std::string& dir, const std::string& ip, int port) {
  const char* program = "/usr/bin/turnserver";
  if (::access(program, X_OK) != 0) return std::nullopt;
  return Child::Start(program, {.args = {"-n", "--stun-only", "--no-tls", "--no-dtls", "--no-cli", "--listening-ip", ip,
                                         "--listening-port", std::to_string(port), "--pidfile", dir + "/turnserver.pid", "--userdb",
                                         dir + "/turndb", "--log-file", "stdout", "--simple-log",
                                         "--no-software-attribute"},
                                .output_dir = dir});
}

std::optional<Child> StartStunServer(const Netns& ns, const std::string& dir, const std::string& ip, int port) {
  std::optional<Child> c;
  ns.Exec([&] {
    if (auto started = StartStunServer(dir, ip, port)) c.emplace(std::move(*started));
  });
  return c;
}

namespace {

// True once a STUN Binding Request to `ip`:`port` gets any answer.
bool AnswersStun(const std::string& ip, int port, std::chrono::milliseconds timeout) {
  // The deadline is checked only before each send, so the call can overrun it by about one receive
  // timeout.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, ip.c_str(), &to.sin_addr);
  // A receive waits at most 100000 µs, or 0.1 s, and then the request is sent again. This covers
  // datagrams sent before the server has bound its port; a 10 s timeout allows about 100 tries.
  timeval tv{0, 100000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // A bare 20-byte STUN header: type 0x0001 (Binding Request), length 0, the magic cookie
  // 0x2112a442 and a 12-byte transaction ID. The ID can be fixed because the reply is never
  // matched against it.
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

const char* NatKindName(NatKind kind) {
  switch (kind) {
    case NatKind::kPublic: return "public";
    case NatKind::kPreserving: return "preserving";
    case NatKind::kSymmetric: return "symmetric";
    case NatKind::kDoubleNat: return "double";
  }
  // Reached only for a value outside the enumerators. Without a default case, compilers can warn
  // when a new kind is not handled above.
  return "?";
}

// Create leaves the pointers of absent routers, carriers and second hosts null; this turns such a
// request into an abort that names the missing part.
Netns& NatLab::Need(const std::unique_ptr<Netns>& ns, const char* what) {
  if (!ns) Die(fmt::format("this lab has no {}", what));
  return *ns;
}

// Only kPublic changes the answers here. On a kDoubleNat side the host still has its private
// address, and the router address returned by public_ip_a and public_ip_b sits on the carrier,
// where Create puts it.
std::string NatLab::host_a_ip() const { return kind_a_ == NatKind::kPublic ? kPublicHostA : kHostA; }
std::string NatLab::host_b_ip() const { return kind_b_ == NatKind::kPublic ? kPublicHostB : kHostB; }
std::string NatLab::public_ip_a() const { return kind_a_ == NatKind::kPublic ? kPublicHostA : kRouterAPublic; }
std::string NatLab::public_ip_b() const { return kind_b_ == NatKind::kPublic ? kPublicHostB : kRouterBPublic; }

namespace {

void EnableForwarding(const Netns& ns) {
  ns.Exec([] {
    // /proc/sys/net shows the settings of the namespace of the thread that opens it, so the write
    // has to happen inside Exec.
    FILE* f = std::fopen("/proc/sys/net/ipv4/ip_forward", "w");
    // fputs only fills a buffer, so a refusal by the kernel may not show until fclose flushes it;
    // hence both results are checked.
    if (!f || std::fputs("1\n", f) < 0 || std::fclose(f) != 0) Die("enabling ip_forward");
  });
}

// Masquerade on the interface "wan" and, like a home router, no new flows
// in from it.
void NatRules(const Netns& router, bool random_ports, bool drop_unsolicited) {
  // Doubled braces are fmt escapes for single ones. The filter table below is appended without
  // formatting and so uses plain braces.
  std::string rules = fmt::format(
      "table ip nat {{\n"
      "  chain postrouting {{\n"
      "    type nat hook postrouting priority srcnat; policy accept;\n"
      "    oifname \"wan\" masquerade{}\n"
      "  }}\n"
      "}}\n",
      // A new port for every flow: every destination sees another one.
      random_ports ? " fully-random" : "");
  // Replies to a flow the inside opened are not "new" and pass. A peer's packet therefore gets in
  // once the host has sent to that peer from the matching mapping, which is what hole punching
  // relies on.
  if (drop_unsolicited) {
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
  // nft applies a file read with -f as one transaction, so the router gets the whole rule set or
  // the test program aborts.
  router.Must("/usr/sbin/nft", {"-f", "-"}, rules);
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
  // The probe uses a socket of the calling thread, so it must run in the same namespace as the
  // server.
  if (!AnswersStun(s.ip, s.port, std::chrono::seconds(10))) {
    // Records a test failure but carries on, so the caller still receives the child and owns it.
    ADD_FAILURE() << "turnserver did not come up: " << c.Stdout() << c.Stderr();
  }
  return c;
}

std::optional<Child> StartTurnServer(const Netns& ns, const std::string& dir, const TurnServerSettings& s) {
  std::optional<Child> c;
  // Both the start and the wait for an answer happen inside `ns`; probing from outside would not
  // reach the server's address.
  ns.Exec([&] {
    if (auto started = StartTurnServer(dir, s)) c.emplace(std::move(*started));
  });
  return c;
}

NatLab NatLab::Create(Options opts) {
  // A public side has no private network to put a second host on. Checked before anything is
  // created.
  if (opts.second_host_a && opts.side_a == NatKind::kPublic) Die("a second host needs a router on side a");
  NatLab lab;
  lab.kind_a_ = opts.side_a;
  lab.kind_b_ = opts.side_b;
  lab.pub_ = Netns::Create("pub");
  const std::string ip = IpPath();

  lab.pub_->Must(ip, {"link", "add", "br0", "type", "bridge"});
  lab.pub_->Must(ip, {"addr", "add", std::string(kPublicServer) + "/24", "dev", "br0"});
  lab.pub_->Must(ip, {"link", "set", "br0", "up"});

  // Plugs interface `ifname` of `ns` into the public bridge as port `port`.
  auto on_bridge = [&](Netns& ns, const std::string& ifname, const std::string& port, const std::string& addr) {
    // Creates both ends of the cable at once, the far end directly inside the public namespace.
    // Port names share that namespace, so each side needs its own: "upa" and "upb".
    ns.Must(ip, {"link", "add", ifname, "type", "veth", "peer", "name", port, "netns", lab.pub_->name()});
    lab.pub_->Must(ip, {"link", "set", port, "master", "br0", "up"});
    ns.Must(ip, {"addr", "add", addr + "/24", "dev", ifname});
    ns.Must(ip, {"link", "set", ifname, "up"});
  };

  struct Side {
    NatKind kind;
    // These point at the lab's own members, so one loop body can fill either side. Members a kind
    // does not use stay null.
    std::unique_ptr<Netns>*host, *router, *carrier;
    bool second_host;
    std::string wan_ip, public_host, lan_net, tag;
  };
  for (Side s : {Side{opts.side_a, &lab.host_a_, &lab.router_a_, &lab.carrier_a_, opts.second_host_a, kRouterAPublic,
                      kPublicHostA, "10.0.1", "a"},
                 Side{opts.side_b, &lab.host_b_, &lab.router_b_, &lab.carrier_b_, false, kRouterBPublic, kPublicHostB,
                      "10.0.2", "b"}}) {
    *s.host = Netns::Create("h" + s.tag);
    Netns& host = **s.host;
    if (s.kind == NatKind::kPublic) {
      on_bridge(host, "eth0", "up" + s.tag, s.public_host);
      // Only so that the host has a default route to find its interface by.
      host.Must(ip, {"route", "add", "default", "via", kPublicServer});
      // No router, forwarding or NAT rules for this side.
      continue;
    }
    *s.router = Netns::Create("r" + s.tag);
    Netns& router = **s.router;
    std::vector<Netns*> hosts{&host};
    if (s.second_host) {
      lab.host_a2_ = Netns::Create("ha2");
      hosts.push_back(lab.host_a2_.get());
    }
    if (s.kind == NatKind::kDoubleNat) {
      // The carrier: public address outside, 100.64.x.1 towards the home
      // router, whose own "wan" then is 100.64.x.2.
      *s.carrier = Netns::Create("c" + s.tag);
      Netns& carrier = **s.carrier;
      const std::string cg = s.tag == "a" ? "100.64.1" : "100.64.2";
      on_bridge(carrier, "wan", "up" + s.tag, s.wan_ip);
      carrier.Must(ip, {"link", "add", "cpe", "type", "veth", "peer", "name", "wan", "netns", router.name()});
      carrier.Must(ip, {"addr", "add", cg + ".1/24", "dev", "cpe"});
      carrier.Must(ip, {"link", "set", "cpe", "up"});
      router.Must(ip, {"addr", "add", cg + ".2/24", "dev", "wan"});
      router.Must(ip, {"link", "set", "wan", "up"});
      // Needed because the public network is one hop further away here. A router plugged straight
      // into the bridge reaches it through its own /24 and gets no default route.
      router.Must(ip, {"route", "add", "default", "via", cg + ".1"});
      EnableForwarding(carrier);
      // The carrier's outward interface is also called "wan", so the same rules fit it. It never
      // randomizes ports, and traffic from this side is translated twice.
      NatRules(carrier, false, opts.drop_unsolicited);
    } else {
      on_bridge(router, "wan", "up" + s.tag, s.wan_ip);
    }
    // Private network: a bridge "lan" in the router, one "eth0" per host.
    router.Must(ip, {"link", "add", "lan", "type", "bridge"});
    router.Must(ip, {"addr", "add", s.lan_net + ".1/24", "dev", "lan"});
    router.Must(ip, {"link", "set", "lan", "up"});
    for (size_t i = 0; i < hosts.size(); ++i) {
      Netns& h = *hosts[i];
      const std::string port = "h" + std::to_string(i);
      // Host 0 gets .2 and host 1 gets .3, which has to agree with kHostA, kHostB and kHostA2. The
      // ports "h0" and "h1" live in each side's own router, so both sides can reuse the names.
      const std::string addr = fmt::format("{}.{}", s.lan_net, 2 + i);
      router.Must(ip, {"link", "add", port, "type", "veth", "peer", "name", "eth0", "netns", h.name()});
      router.Must(ip, {"link", "set", port, "master", "lan", "up"});
      h.Must(ip, {"addr", "add", addr + "/24", "dev", "eth0"});
      h.Must(ip, {"link", "set", "eth0", "up"});
      h.Must(ip, {"route", "add", "default", "via", s.lan_net + ".1"});
    }
    EnableForwarding(router);
    // Only kSymmetric asks for random ports; the home router of a kDoubleNat side keeps them, like
    // its carrier.
    NatRules(router, s.kind == NatKind::kSymmetric, opts.drop_unsolicited);
  }
  return lab;
}

}  // namespace nv::testing
