// A real nv-registrar where the agent is built to find it (the registrar
// address and key of this build), inside a network namespace of the test's
// own so that its fixed port meets no other test's.
//
//   if (!testing::PrivateLoopback()) GTEST_SKIP() << "needs root";
//   auto reg = testing::BuiltinRegistrar::Start();
//   reg->AddAccount("me@example.org", "pw");
//   ... agents started from now on enroll against it ...
#pragma once

#include <linux/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/netns.h"
#include "testing/testing.h"

namespace nv::testing {

// Moves the calling thread (and the processes it starts from now on) into a
// new network namespace whose loopback is up. False without the privilege.
inline bool PrivateLoopback() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  struct ifreq ifr {};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  ::close(fd);
  return up;
}

class BuiltinRegistrar {
 public:
  // Null (with the reason in `why`) when this build pins keys it does not
  // hold, so that no registrar of its own can serve it. `with_stun` also
  // runs its STUN service on the build's STUN port, same host. `settings`
  // names the build settings to serve ("natlab": those nv-agentd-natlab is
  // built with); `ns`, when given, is the namespace to run in; `extra`
  // are more options for "serve".
  static std::unique_ptr<BuiltinRegistrar> Start(std::string* why, bool with_stun = false,
                                                 const std::string& settings = "registrar",
                                                 const Netns* ns = nullptr, std::vector<std::string> extra = {}) {
    std::string bin = BinPath("nv-registrar");
    std::string env = ReadFileOr(bin.substr(0, bin.rfind('/')) + "/../registrar-keys/" + settings + ".env");
    std::string addr = Setting(env, "NV_REGISTRAR_ADDR"), key = Setting(env, "NV_REGISTRAR_KEY");
    if (addr.empty() || key.empty()) {
      *why = "this build pins registrar keys it does not hold";
      return nullptr;
    }
    auto r = std::unique_ptr<BuiltinRegistrar>(new BuiltinRegistrar());
    r->ns_ = ns;
    r->addr = addr;
    r->db = r->dir / "registrar.db";
    r->args_ = {"serve", "--db", r->db, "--key", key, "--listen", addr, "--stun"};
    if (with_stun) {
      // The agents also ask the second port (3479), to learn how their NAT maps.
      const std::string host = addr.substr(0, addr.rfind(':') + 1);
      r->args_.insert(r->args_.end(), {host + Setting(env, "NV_REGISTRAR_STUN_PORT"), "--stun", host + "3479"});
    } else {
      r->args_.push_back("off");
    }
    r->args_.insert(r->args_.end(), extra.begin(), extra.end());
    r->Launch();
    return r;
  }
  // Starts it again on the same database after Stop.
  void Launch() {
    Child::Options opts{.args = args_, .output_dir = dir.path()};
    child_.emplace(ns_ ? ns_->Start(BinPath("nv-registrar"), opts) : Child::Start(BinPath("nv-registrar"), opts));
    bool up = WaitUntil([&] {
      return child_->Stderr().find("TLS listening on") != std::string::npos || !child_->Running();
    });
    EXPECT_TRUE(up && child_->Running()) << child_->Stderr();
  }

  void AddAccount(const std::string& email, const std::string& password) {
    auto res = Run(BinPath("nv-registrar"), {.args = {"account", "add", email, "--db", db}, .stdin_data = password + "\n"});
    ASSERT_EQ(res.status, 0) << res.err;
  }
  // Stops serving (for the "unreachable" cases).
  void Stop() {
    child_->Signal(SIGTERM);
    child_->Wait();
  }
  std::string Log() const { return child_->Stderr(); }

  TempDir dir;
  std::string addr, db;

 private:
  BuiltinRegistrar() = default;
  static std::string Setting(const std::string& env, const std::string& name) {
    auto at = env.find(name + "=");
    if (at == std::string::npos) return {};
    at += name.size() + 1;
    return env.substr(at, env.find('\n', at) - at);
  }
  const Netns* ns_ = nullptr;
  std::optional<Child> child_;
  std::vector<std::string> args_;
};

}  // namespace nv::testing
