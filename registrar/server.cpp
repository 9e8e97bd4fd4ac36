#include "server.h"

#include "base/log.h"
#include "base/strings.h"
#include "listener.h"
#include "net/listen.h"
#include "net/tls.h"
#include "rendezvous.h"
#include "requests.h"
#include "stun.h"

namespace nv::registrar {

// Members are destroyed bottom up: the threads stop before what they use.
struct Server::Impl {
  Impl(Store& store, const ServerOptions& opts)
      : rendezvous({.match_wait = opts.match_wait, .on_hold = LogHold}),
        requests(store, rendezvous, {.idle_timeout = opts.idle_timeout, .limits = opts.limits, .relay = opts.relay}) {}

  // An initiator came before its responder was ready: worth a line, since
  // it either meets the responder soon or reads peer_offline. Both keys hold
  // what clients wrote (an agent id, a named peer).
  static void LogHold(const std::string& initiator, const std::string& responder) {
    Logf("[registrar] {} waits for {} to be ready", LogSafe(initiator), LogSafe(responder));
  }

  Rendezvous rendezvous;
  Requests requests;
  std::vector<std::string> tcp_addrs, udp_addrs;
  std::unique_ptr<StunService> stun;
  std::unique_ptr<TlsListener> listener;
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() { Stop(); }

Result<std::unique_ptr<Server>> Server::Start(Store& store, const TlsCredential& cred, ServerOptions opts) {
  if (opts.listen.empty()) opts.listen = {"0.0.0.0:4242"};
  // The second port lets an agent see whether its NAT keeps one public port
  // for every destination.
  if (opts.stun.empty()) opts.stun = {"0.0.0.0:3478", "0.0.0.0:3479"};
  if (opts.stun.size() == 1 && opts.stun[0] == "off") opts.stun.clear();
  if (opts.idle_timeout.count() == 0) opts.idle_timeout = std::chrono::seconds(30);
  auto tls = TRY(TlsServer::Create(cred));
  auto impl = std::make_unique<Impl>(store, opts);
  // Every address is bound before anything is served: a bad one fails the
  // start as a whole.
  std::vector<net::BoundSocket> tcp, udp;
  for (auto& a : opts.listen) {
    tcp.push_back(TRY(net::ListenTcp(a)));
    impl->tcp_addrs.push_back(tcp.back().addr);
  }
  for (auto& a : opts.stun) {
    udp.push_back(TRY(net::ListenUdp(a)));
    impl->udp_addrs.push_back(udp.back().addr);
  }
  auto serve = [requests = &impl->requests](TlsConn conn, const net::UdpAddr& peer, std::stop_token st,
                                            const std::function<void()>& logged_in) {
    requests->Serve(std::move(conn), peer, st, logged_in);
  };
  impl->listener = TRY(TlsListener::Start(std::move(tcp), std::move(tls), serve,
                                          {.max_conns = opts.max_conns,
                                           .login_deadline = opts.idle_timeout,
                                           .max_unauth_per_addr = opts.max_unauth_per_addr}));
  StunOptions stun{.answers = opts.stun_answers, .own_ports = {}};
  for (auto& t : impl->tcp_addrs)
    if (auto a = net::ParseAddr(t)) stun.own_ports.push_back(a->port());
  impl->stun = TRY(StunService::Start(std::move(udp), std::move(stun)));
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

const std::vector<std::string>& Server::tcp_addrs() const { return impl_->tcp_addrs; }
const std::vector<std::string>& Server::udp_addrs() const { return impl_->udp_addrs; }

void Server::Stop() {
  if (!impl_) return;
  if (impl_->stun) impl_->stun->Stop();
  if (impl_->listener) impl_->listener->Stop();
}

}  // namespace nv::registrar
