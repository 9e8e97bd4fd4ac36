// A real nv-registrar for tests: its own key, database and loopback ports
// (port 0, read back from its log), stopped with the fixture.
//
//   auto reg = RegistrarProcess::Start();
//   reg->AddAccount("a@example.org", "pw");
//   auto conn = RegistrarConn::Dial(reg->addr, {reg->pin}, &key);
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "rendezvous/registrar_client.h"
#include "testing/testing.h"

namespace nv::testing {

class RegistrarProcess {
 public:
  // Runs `nv-registrar serve` on 127.0.0.1 with `extra` options, with a
  // fresh key or the one at `key_path`.
  static std::unique_ptr<RegistrarProcess> Start(std::vector<std::string> extra = {}, std::string key_path = {}) {
    auto p = std::unique_ptr<RegistrarProcess>(new RegistrarProcess());
    p->db = p->dir / "registrar.db";
    if (key_path.empty()) {
      p->key = p->dir / "registrar.key";
      auto kg = p->Cli({"keygen", "--key", p->key});
      EXPECT_EQ(kg.status, 0) << kg.err;
      p->pin = kg.out.substr(0, 64);
    } else {
      p->key = key_path;
      p->pin = p->Cli({"pin", "--key", key_path}).out.substr(0, 64);
    }
    std::vector<std::string> args{"serve", "--db", p->db, "--key", p->key, "--listen", "127.0.0.1:0", "--stun",
                                  "127.0.0.1:0"};
    args.insert(args.end(), extra.begin(), extra.end());
    p->child.emplace(Child::Start(BinPath("nv-registrar"), {.args = args, .output_dir = p->dir.path()}));
    std::smatch m;
    std::string log;
    bool up = WaitUntil([&] {
      log = p->child->Stderr();
      return log.find("STUN listening on") != std::string::npos || !p->child->Running();
    });
    EXPECT_TRUE(up) << log;
    static const std::regex tls(R"(TLS listening on (\S+))"), stun(R"(STUN listening on (\S+))");
    if (std::regex_search(log, m, tls)) p->addr = m[1];
    if (std::regex_search(log, m, stun)) p->stun_addr = m[1];
    EXPECT_FALSE(p->addr.empty()) << log;
    return p;
  }

  // Runs an administration command on this registrar's database.
  RunResult Cli(std::vector<std::string> args, std::string stdin_data = {}) {
    return Run(BinPath("nv-registrar"), {.args = std::move(args), .stdin_data = std::move(stdin_data)});
  }
  void AddAccount(const std::string& email, const std::string& password) {
    auto r = Cli({"account", "add", email, "--db", db}, password + "\n");
    ASSERT_EQ(r.status, 0) << r.err;
  }
  void Revoke(const std::string& email, const std::string& agent_id) {
    auto r = Cli({"machine", "revoke", email, agent_id, "--db", db});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  Registrar registrar() const { return Registrar{addr, {pin}}; }
  std::string Log() const { return child->Stderr(); }

  // What the process holds now, from /proc/PID/status.
  struct Figures {
    long threads = -1;
    long rss_kib = -1;  // VmRSS
    std::string Text() const { return fmt::format("{} threads, VmRSS {} MiB", threads, rss_kib / 1024); }
  };
  Figures Now() const {
    Figures f;
    std::string status = ReadFileOr(fmt::format("/proc/{}/status", child->pid()));
    static const std::regex threads(R"(\nThreads:\s+(\d+))"), rss(R"(\nVmRSS:\s+(\d+) kB)");
    std::smatch m;
    if (std::regex_search(status, m, threads)) f.threads = std::stol(m[1]);
    if (std::regex_search(status, m, rss)) f.rss_kib = std::stol(m[1]);
    EXPECT_GE(f.threads, 1) << status;
    return f;
  }

  TempDir dir;
  std::string key, db, pin, addr, stun_addr;
  std::optional<Child> child;

 private:
  RegistrarProcess() = default;
};

}  // namespace nv::testing
