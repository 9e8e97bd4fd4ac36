// Network namespaces for tests: private loopbacks and a small NAT lab.
//
// Tests that need a network of their own (a STUN server on port 3478, two
// hosts behind two NAT routers) build it out of Linux network
// namespaces. Every namespace is created by the test, named after the test
// process, and deleted with everything in it when its owner goes away, so a
// test never touches the machine's real interfaces and never sends a packet
// beyond addresses it created. Needs root: start with NV_SKIP_UNLESS_ROOT().
//
// Code of ours can run inside a namespace in two ways:
//   - in-process, on a thread that has entered it (`Netns::Exec`,
//     `RunInPrivateNetns`): every socket that thread creates belongs to that
//     namespace, even when other threads use it later;
//   - as a child process (`Netns::Start`, `Netns::Run`), e.g. nv-agentd,
//     nv-registrar or a third-party server.
//
//   NV_SKIP_UNLESS_ROOT();
//   nv::testing::NatLab lab = nv::testing::NatLab::Create();
//   auto stun = nv::testing::StartStunServer(lab.pub(), dir.path(), nv::testing::NatLab::kPublicServer);
//   lab.host_a().Exec([&] { auto r = nv::StunDiscover("198.51.100.1:4242"); ... });
//   auto agent = lab.host_b().Start(nv::testing::BinPath("nv-agentd"), {.args = {...}});
//
// Topology of the NAT lab (both sides of the default kind):
//
//   host_a  10.0.1.2 --+
//  (host_a2 10.0.1.3 --+) lan 10.0.1.1 router_a 198.51.100.11 --+
//                                                                +-- br0 pub 198.51.100.1
//   host_b  10.0.2.2 ---- lan 10.0.2.1 router_b 198.51.100.12 --+
//
// Each side is one of four kinds (`NatKind`):
//   - kPreserving: the picture above. The router masquerades everything
//     leaving its public side (the kernel's NAT keeps a flow's source port
//     when it is free, so one socket keeps one public port whatever it talks
//     to: endpoint-independent mapping);
//   - kSymmetric: the same router, but its masquerade picks a random port
//     for every new flow, so one socket shows a new public port to every
//     destination;
//   - kDoubleNat: a home router (lan 10.0.x.1, wan 100.64.x.2) behind a
//     carrier's router (100.64.x.1 inside, the side's public address
//     outside), both masquerading and keeping ports;
//   - kPublic: no router; the host sits on br0 with a public address of its
//     own (198.51.100.21 for a, .22 for b) and no filter.
// Routers, like home routers, drop new inbound flows on their public side
// unless told not to (`Options::drop_unsolicited`). The public namespace has
// no route to the private networks.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/testing.h"

namespace nv::testing {

// True when the process may create namespaces.
bool IsRoot();

#define NV_SKIP_UNLESS_ROOT()                                                        \
  do {                                                                               \
    if (!::nv::testing::IsRoot()) GTEST_SKIP() << "needs root for network namespaces"; \
  } while (0)

// Runs `fn` on a new thread inside a fresh, anonymous network namespace with
// only its loopback interface (up). Child processes started from `fn` live
// in that namespace too. Returns when `fn` returns; the namespace goes away
// with its last socket and process.
void RunInPrivateNetns(const std::function<void()>& fn);

// A named network namespace (as `ip netns` shows it), deleted on
// destruction together with every process still running inside it.
class Netns {
 public:
  // Creates "nvt<pid>-<tag>" with its loopback up. Aborts the test program
  // when the namespace cannot be made (a broken harness is no test result).
  static std::unique_ptr<Netns> Create(const std::string& tag);
  ~Netns();
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;

  const std::string& name() const { return name_; }

  // Runs `fn` on a thread that has entered this namespace; returns when it
  // returns.
  void Exec(const std::function<void()>& fn) const;
  // Starts `fn` on such a thread and returns at once; join the thread.
  std::jthread Spawn(std::function<void()> fn) const;

  // Starts one of our programs (or any program) inside this namespace.
  Child Start(const std::string& program, Child::Options opts = {}) const;
  // Runs a command inside this namespace to completion.
  RunResult Run(const std::string& program, std::vector<std::string> args, std::string stdin_data = {}) const;
  // Like Run, but aborts the test program with the command's error output
  // when it fails: for building the lab itself.
  void Must(const std::string& program, std::vector<std::string> args, std::string stdin_data = {}) const;

 private:
  explicit Netns(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

// The packaged STUN server (Debian's turnserver, STUN only, no TURN, no
// credentials), started in the calling thread's namespace, listening on
// `ip`:`port` and writing its files under `dir` (one folder per server). It
// needs a moment to bind: retry the first request. Empty when the package
// is missing.
std::optional<Child> StartStunServer(const std::string& dir, const std::string& ip, int port = 3478);
// The same, inside `ns`.
std::optional<Child> StartStunServer(const Netns& ns, const std::string& dir, const std::string& ip, int port = 3478);

// What stands between a lab host and the public network.
enum class NatKind { kPublic, kPreserving, kSymmetric, kDoubleNat };

// "public", "preserving", "symmetric", "double": for test names and logs.
const char* NatKindName(NatKind kind);

// The packaged relay server (Debian's turnserver) with time-limited
// credentials derived from `secret`, listening on `ip`:`port` (UDP only)
// and relaying from `ip` on ports `min_port` to `max_port`, started in the
// calling thread's namespace. Waits until it answers a STUN request (at
// most 10 s). Empty when the package is missing.
struct TurnServerSettings {
  std::string ip = "127.0.0.1";
  int port = 3480;
  int min_port = 49152;
  int max_port = 49200;
  std::string realm = "relay.test";
  std::string secret;
  // Peers on loopback are refused by default; a test on 127.0.0.1 needs them.
  bool allow_loopback_peers = false;
  std::vector<std::string> extra_args;
};
std::optional<Child> StartTurnServer(const std::string& dir, const TurnServerSettings& s);
// The same, inside `ns`.
std::optional<Child> StartTurnServer(const Netns& ns, const std::string& dir, const TurnServerSettings& s);

class NatLab {
 public:
  struct Options {
    // Routers drop new flows arriving on their public side, as home
    // routers do. Without it an early packet from the peer can reserve the
    // router's own port and make the NAT remap ours.
    bool drop_unsolicited = true;
    // A second host on host_a's network, behind the same router.
    bool second_host_a = false;
    // What stands in front of each side; a second host needs a router.
    NatKind side_a = NatKind::kPreserving;
    NatKind side_b = NatKind::kPreserving;
  };

  static NatLab Create(Options opts);
  static NatLab Create() { return Create(Options{}); }

  Netns& pub() const { return *pub_; }
  // The side's (home) router; a public side has none (asking aborts).
  Netns& router_a() const { return Need(router_a_, "router_a"); }
  Netns& router_b() const { return Need(router_b_, "router_b"); }
  // The carrier's router of a kDoubleNat side (asking otherwise aborts).
  Netns& carrier_a() const { return Need(carrier_a_, "carrier_a"); }
  Netns& carrier_b() const { return Need(carrier_b_, "carrier_b"); }
  Netns& host_a() const { return *host_a_; }
  Netns& host_b() const { return *host_b_; }
  // Only with Options::second_host_a.
  Netns& host_a2() const { return Need(host_a2_, "host_a2"); }

  NatKind kind_a() const { return kind_a_; }
  NatKind kind_b() const { return kind_b_; }
  // The host's own address (kHostA / kHostB behind a router, its public
  // address on a public side).
  std::string host_a_ip() const;
  std::string host_b_ip() const;
  // The address the public network sees for the side: its (carrier's)
  // router's public address, or the host's own on a public side.
  std::string public_ip_a() const;
  std::string public_ip_b() const;

  // Addresses of the lab.
  static constexpr const char* kPublicServer = "198.51.100.1";   // pub, on br0
  static constexpr const char* kRouterAPublic = "198.51.100.11";
  static constexpr const char* kRouterBPublic = "198.51.100.12";
  static constexpr const char* kHostA = "10.0.1.2";
  static constexpr const char* kHostA2 = "10.0.1.3";
  static constexpr const char* kHostB = "10.0.2.2";
  // A public side's host.
  static constexpr const char* kPublicHostA = "198.51.100.21";
  static constexpr const char* kPublicHostB = "198.51.100.22";

 private:
  NatLab() = default;
  static Netns& Need(const std::unique_ptr<Netns>& ns, const char* what);
  NatKind kind_a_ = NatKind::kPreserving, kind_b_ = NatKind::kPreserving;
  // Declared in teardown order: hosts, routers, carriers, then the public side.
  std::unique_ptr<Netns> pub_, carrier_b_, carrier_a_, router_b_, router_a_, host_b_, host_a2_, host_a_;
};

}  // namespace nv::testing
