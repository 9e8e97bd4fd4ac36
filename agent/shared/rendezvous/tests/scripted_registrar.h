// A scripted registrar for tests: a real TLS 1.3 server on 127.0.0.1 that
// accepts one connection and answers what the test's script makes it answer,
// including what a correct registrar never sends.
//
//   ScriptedRegistrar r([](Script& s) {
//     s.Expect("LOGIN");
//     s.Send("ENDPOINT", EndpointPayload{}.ToJson());
//   });
//   auto conn = RegistrarConn::Dial(r.addr(), r.pins(), &key);
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "rendezvous/protocol.h"
#include "rendezvous/registrar_client.h"
#include "net/tls.h"

namespace nv::testing {

using namespace std::chrono_literals;

// Server side of one scripted exchange.
struct Script {
  TlsConn& conn;
  int index = 0;  // which connection of the registrar's life (0, 1, ...)
  // Reads one request; fails the test when it is not of `type`.
  Envelope Expect(std::string_view type) {
    auto line = conn.ReadLine(kMaxLine);
    EXPECT_TRUE(line) << "waiting for " << type << ": " << line.error().message();
    if (!line) return {};
    auto env = Envelope::Decode(*line);
    EXPECT_TRUE(env) << *line;
    if (!env) return {};
    EXPECT_EQ(env->type, type) << *line;
    return *env;
  }
  void Send(std::string_view type, Json payload) {
    auto r = conn.WriteAll(NewEnvelope(type, std::move(payload)).Encode() + "\n", 5s);
    EXPECT_TRUE(r) << r.error().message();
  }
  void Raw(std::string_view bytes) { ASSERT_TRUE(conn.WriteAll(bytes, 5s)); }
  // Waits until the client closes (or 10 s).
  bool AwaitClose() {
    conn.SetReadTimeout(10s);
    auto line = conn.ReadLine(kMaxLine);
    return !line && line.error().is(kStreamEnded);
  }
};

// A registrar on 127.0.0.1 that accepts `connections` connections one after
// the other and runs the script on each.
class ScriptedRegistrar {
 public:
  explicit ScriptedRegistrar(std::function<void(Script&)> script, int connections = 1) {
    auto key = MUST(NewMachineKey());
    auto cred = MUST(SelfSignedCert(key.pem(), {.common_name = "scripted", .server_auth = true}));
    pin_ = MUST(KeyPin(key.pem()));
    server_ = MUST(TlsServer::Create(cred));
    listen_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listen_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(listen_.get(), 8), 0);
    socklen_t len = sizeof sa;
    ::getsockname(listen_.get(), reinterpret_cast<sockaddr*>(&sa), &len);
    addr_ = fmt::format("127.0.0.1:{}", ntohs(sa.sin_port));
    thread_ = std::thread([this, connections, script = std::move(script)] {
      for (int i = 0; i < connections; ++i) {
        pollfd p{listen_.get(), POLLIN, 0};
        if (::poll(&p, 1, 10'000) != 1) return;
        UniqueFd fd(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        auto conn = server_.Accept(std::move(fd), "client", 10s);
        if (!conn) {
          handshake_error_ = conn.error().message();
          return;
        }
        client_pins_.push_back(conn->peer_pin());
        Script s{*conn, i};
        script(s);
        ++accepted_;
      }
      done_ = true;
    });
  }
  ~ScriptedRegistrar() { Join(); }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

  const std::string& addr() const { return addr_; }
  std::vector<std::string> pins() const { return {pin_}; }
  const std::string& pin() const { return pin_; }
  std::string client_pin() {
    Join();
    return client_pins_.empty() ? std::string() : client_pins_[0];
  }
  // The pin of the client key of each connection, in order.
  std::vector<std::string> client_pins() {
    Join();
    return client_pins_;
  }
  int accepted() {
    Join();
    return accepted_;
  }
  bool done() {
    Join();
    return done_;
  }

 private:
  TlsServer server_;
  UniqueFd listen_;
  std::string addr_, pin_, handshake_error_;
  std::vector<std::string> client_pins_;
  std::atomic<int> accepted_{0};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace nv::testing
