/*
 * Runs TLS 1.3 connections on blocking sockets, with GnuTLS doing the protocol and socket options
 * bounding the waits. Dial connects and has the server's key checked against the pins from inside
 * the handshake; Accept runs the handshake on a socket it is given and takes the client's pin
 * afterwards. Both produce a heap-allocated Impl holding socket, session, credentials and read
 * buffer, on which ReadLine and WriteAll then work. To break off a blocked handshake or read from
 * another thread, the socket is shut down rather than closed, so its descriptor number stays
 * valid.
 */
#include "net/tls.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>

#include "net/addr.h"
#include "platform/waker.h"

namespace nv {
namespace {

// A peer that has gone away must turn a write into an error, not a signal
// that ends whichever process uses this connection.
ssize_t PushNoSignal(gnutls_transport_ptr_t ptr, const void* data, size_t len) {
  // gnutls_transport_set_int stores the descriptor itself in the pointer, so this is a number and
  // not an address to follow.
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(ptr));
  return ::send(fd, data, len, MSG_NOSIGNAL);
}


using Clock = std::chrono::steady_clock;
// Takes every protocol version out of the default set and puts only TLS 1.3 back, so a peer that
// stops at TLS 1.2 fails the handshake.
constexpr const char* kPriority = "NORMAL:-VERS-ALL:+VERS-TLS1.3";

Error GnutlsError(int rc) { return Error(gnutls_strerror(rc)); }

// Certificate credentials shared by a server and the connections it made.
struct Cred {
  gnutls_certificate_credentials_t c = nullptr;
  ~Cred() {
    if (c) gnutls_certificate_free_credentials(c);
  }
  // A null tc gives credentials without a certificate, which is how Dial connects when the caller
  // has none to show.
  static Result<std::shared_ptr<Cred>> Make(const TlsCredential* tc) {
    auto cred = std::make_shared<Cred>();
    if (int rc = gnutls_certificate_allocate_credentials(&cred->c); rc < 0) return Fail(GnutlsError(rc));
    if (tc) {
      // gnutls_datum_t has no const form; the casts only fit that type, since GnuTLS reads the PEM
      // text and does not change it.
      gnutls_datum_t cert{reinterpret_cast<unsigned char*>(const_cast<char*>(tc->cert_pem.data())),
                          static_cast<unsigned>(tc->cert_pem.size())};
      gnutls_datum_t key{const_cast<unsigned char*>(tc->key_pem.data()), static_cast<unsigned>(tc->key_pem.size())};
      int rc = gnutls_certificate_set_x509_key_mem2(cred->c, &cert, &key, GNUTLS_X509_FMT_PEM, nullptr, 0);
      if (rc < 0) return Fail(Wrapf(GnutlsError(rc), "loading certificate: {}"));
    }
    return cred;
  }
};

// A zero or negative t leaves tv all zero, which the kernel takes as no limit; 1500 ms becomes 1 s
// and 500000 us. The limit holds for each blocking call on its own, and GnuTLS reports one that
// runs out as GNUTLS_E_AGAIN.
void SetSockTimeout(int fd, int opt, std::chrono::milliseconds t) {
  struct timeval tv {};
  if (t.count() > 0) {
    tv.tv_sec = t.count() / 1000;
    tv.tv_usec = (t.count() % 1000) * 1000;
  }
  ::setsockopt(fd, SOL_SOCKET, opt, &tv, sizeof tv);
}

// No certificate gives an empty pin, not an error; Accept tests for that. The peer's own
// certificate comes first in the list, so certs[0] is the one to hash.
Result<std::string> LeafPin(gnutls_session_t s) {
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(s, &n);
  if (!certs || n == 0) return std::string();
  return SpkiPin(std::string_view(reinterpret_cast<const char*>(certs[0].data), certs[0].size));
}

// "ip:port" of the socket address a getpeername filled.
std::string SockaddrText(const sockaddr_storage* ss) {
  return net::AddrText(reinterpret_cast<const sockaddr*>(ss), sizeof *ss);
}

// Connects within `deadline`; a stop ends the wait for the connection with
// kCanceled (a waker in the poll).
Result<UniqueFd> ConnectTcp(std::string_view addr, Clock::time_point deadline, std::stop_token stop) {
  auto [host, port] = TRY(net::SplitHostPort(addr));
  if (port.empty()) return Fail(Errorf("address {}: missing port in address", addr));
  // Declared before the callback so that it outlives it: destroying the callback waits for a run
  // in another thread, and only then may the waker go.
  Waker waker;
  if (stop.stop_possible()) waker = TRY(Waker::Create());
  std::stop_callback wake(stop, [&waker] {
    if (waker) waker.Wake();
  });
  struct addrinfo hints {};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  struct addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0)
    return Fail(Errorf("dial tcp {}: lookup {}: {}", addr, host, gai_strerror(rc)));
  std::unique_ptr<struct addrinfo, decltype(&::freeaddrinfo)> guard(res, ::freeaddrinfo);
  Error last("no address");
  for (auto* ai = res; ai; ai = ai->ai_next) {
    // Non-blocking just for the connect, so that the wait happens in poll, with the deadline and
    // the waker.
    UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
    if (!fd) {
      last = Error::FromErrno(errno, fmt::format("dial tcp {}: socket", addr));
      continue;
    }
    int rc = ::connect(fd.get(), ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno != EINPROGRESS) {
      last = Error::FromErrno(errno, fmt::format("dial tcp {}: connect", addr));
      continue;
    }
    if (rc != 0) {
      // The waker's slot is ignored (negative) when no stop can come.
      struct pollfd p[] = {{fd.get(), POLLOUT, 0}, {waker ? waker.fd() : -1, POLLIN, 0}};
      int pr;
      // Goes round again after a signal, or when only the waker fired, and then the test at the
      // top sees the stop. The time left is worked out anew each round, so interruptions do not
      // stretch the deadline.
      do {
        if (stop.stop_requested()) return Fail(Error(kCanceled));
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pr = ::poll(p, 2, static_cast<int>(std::max<int64_t>(0, left.count())));
      } while ((pr < 0 && errno == EINTR) || (pr > 0 && p[0].revents == 0));
      // The deadline is shared by all addresses, so once it has passed the remaining ones are not
      // tried.
      if (pr == 0) return Fail(Error::OfKind(kTimedOut, fmt::format("dial tcp {}: i/o timeout", addr)));
      // A refused connect also makes the socket ready; SO_ERROR tells success from failure.
      int soerr = 0;
      socklen_t len = sizeof soerr;
      ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soerr, &len);
      if (soerr != 0) {
        last = Error::FromErrno(soerr, fmt::format("dial tcp {}: connect", addr));
        continue;
      }
    }
    // Back to blocking mode: the handshake, ReadLine and WriteAll bound their waits with
    // SO_RCVTIMEO and SO_SNDTIMEO, which do nothing on a non-blocking socket.
    int flags = ::fcntl(fd.get(), F_GETFL);
    ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    // Short lines go out at once instead of being held back to join later data.
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
  }
  return Fail(last);
}

}  // namespace

struct TlsConn::Impl {
  UniqueFd fd;
  gnutls_session_t session = nullptr;
  // GnuTLS keeps only a pointer to the credentials, so they must live as long as the session.
  std::shared_ptr<Cred> cred;
  // Decrypted bytes beyond the last line returned; the next ReadLine starts with them.
  std::string buf;
  std::string pin;
  std::string remote;
  std::vector<std::string> pins;
  // Set by VerifyPins, because a GnuTLS callback can return only a number; Handshake passes it on
  // to the caller.
  std::optional<Error> verify_error;
  // Atomic because Shutdown may set it while another task is inside ReadLine.
  std::atomic<bool> shut{false};
  bool read_timeout = false;

  // The session goes first, in the body; the members follow in reverse order, so cred is released
  // after the session that points to it and fd is closed last.
  ~Impl() {
    if (session) gnutls_deinit(session);
  }

  // Pin check on the server's certificate, run by GnuTLS during the
  // handshake, before this side shows its own certificate.
  static int VerifyPins(gnutls_session_t s) {
    auto* self = static_cast<Impl*>(gnutls_session_get_ptr(s));
    unsigned n = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(s, &n);
    if (!certs || n == 0) {
      self->verify_error = Wrapf(Error(kRegistrarKey), "{}: no certificate");
      return GNUTLS_E_CERTIFICATE_ERROR;
    }
    auto pin = SpkiPin(std::string_view(reinterpret_cast<const char*>(certs[0].data), certs[0].size));
    if (!pin) {
      self->verify_error = Wrapf(pin.error(), "parsing server certificate: {}");
      return GNUTLS_E_CERTIFICATE_ERROR;
    }
    // With an empty pin list nothing matches, so the server is refused.
    if (std::find(self->pins.begin(), self->pins.end(), *pin) == self->pins.end()) {
      self->verify_error =
          Error::Wrap(fmt::format("{} ({})", kRegistrarKey.message, *pin), Error(kRegistrarKey));
      return GNUTLS_E_CERTIFICATE_ERROR;
    }
    self->pin = *pin;
    return 0;
  }

  Result<void> Handshake(std::chrono::milliseconds timeout) {
    // Zero would switch the GnuTLS limit off, so the least value passed is 1 ms.
    gnutls_handshake_set_timeout(session, static_cast<unsigned>(std::max<int64_t>(1, timeout.count())));
    // Also bound each socket wait: the handshake must not hang on a silent
    // peer whatever GnuTLS does with its own timer.
    SetSockTimeout(fd.get(), SO_RCVTIMEO, timeout);
    SetSockTimeout(fd.get(), SO_SNDTIMEO, timeout);
    int rc;
    // GnuTLS wants the call repeated after errors that are not fatal. GNUTLS_E_AGAIN is left out
    // because on this blocking socket it stands for a wait that ran out, and repeating would wait
    // again.
    do {
      rc = gnutls_handshake(session);
    } while (rc < 0 && gnutls_error_is_fatal(rc) == 0 && rc != GNUTLS_E_AGAIN);
    // Both limits come off whatever the result, so they do not carry over into later reads and
    // writes.
    SetSockTimeout(fd.get(), SO_RCVTIMEO, {});
    SetSockTimeout(fd.get(), SO_SNDTIMEO, {});
    if (rc < 0) {
      // Tell the peer why (a protocol version or missing certificate alert)
      // rather than dropping the connection without a word.
      if (rc != GNUTLS_E_AGAIN && rc != GNUTLS_E_TIMEDOUT && rc != GNUTLS_E_PREMATURE_TERMINATION &&
          rc != GNUTLS_E_PUSH_ERROR && rc != GNUTLS_E_PULL_ERROR) {
        // The alert gets one second at most, so a peer that does not read cannot hold up the
        // failure for long.
        SetSockTimeout(fd.get(), SO_SNDTIMEO, std::chrono::seconds(1));
        gnutls_alert_send_appropriate(session, rc);
        SetSockTimeout(fd.get(), SO_SNDTIMEO, {});
      }
      // Comes before the general errors, since rc alone would say only that the certificate was
      // bad.
      if (verify_error) return Fail(*verify_error);
      if (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_TIMEDOUT)
        return Fail(Error::OfKind(kTimedOut, "TLS handshake: i/o timeout"));
      return Fail(Wrapf(GnutlsError(rc), "TLS handshake: {}"));
    }
    return {};
  }
};

TlsConn::TlsConn() = default;
TlsConn::TlsConn(TlsConn&&) noexcept = default;
TlsConn& TlsConn::operator=(TlsConn&&) noexcept = default;
TlsConn::~TlsConn() = default;

Result<TlsConn> TlsConn::Dial(std::string_view addr, const std::vector<std::string>& pins,
                              const TlsCredential* client, std::chrono::milliseconds timeout, std::stop_token stop) {
  // Fixed first and shared by all steps: with 15 s given and 4 s spent on lookup and connect, 11 s
  // are left for the handshake.
  auto deadline = Clock::now() + timeout;
  auto impl = std::make_unique<Impl>();
  impl->pins = pins;
  // Done before any network use, so a certificate or key that does not load fails without a
  // connection.
  impl->cred = TRY(Cred::Make(client));
  if (stop.stop_requested()) return Fail(Error(kCanceled));
  impl->fd = TRY(ConnectTcp(addr, deadline, stop));
  if (int rc = gnutls_init(&impl->session, GNUTLS_CLIENT); rc < 0) return Fail(GnutlsError(rc));
  // Impl stays at this address when the TlsConn is moved, since only the unique_ptr changes hands,
  // so the pointer VerifyPins gets back remains valid.
  gnutls_session_set_ptr(impl->session, impl.get());
  if (int rc = gnutls_priority_set_direct(impl->session, kPriority, nullptr); rc < 0) return Fail(GnutlsError(rc));
  if (int rc = gnutls_credentials_set(impl->session, GNUTLS_CRD_CERTIFICATE, impl->cred->c); rc < 0)
    return Fail(GnutlsError(rc));
  gnutls_session_set_verify_function(impl->session, &Impl::VerifyPins);
  gnutls_transport_set_int(impl->session, impl->fd.get());
  gnutls_transport_set_push_function(impl->session, PushNoSignal);
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return Fail(Error::OfKind(kTimedOut, "TLS handshake: i/o timeout"));
  Result<void> shaken;
  {
    // A stop shuts the socket down, which ends the handshake's blocked read
    // at once; whatever the handshake then says, the stop is the reason.
    int fd = impl->fd.get();
    // The block ends the callback before impl can be destroyed or handed over, so a stop cannot
    // hit a descriptor number that was closed and reused. From then on the token has no hold on
    // the connection.
    std::stop_callback shut(stop, [fd] { ::shutdown(fd, SHUT_RDWR); });
    shaken = impl->Handshake(left);
  }
  if (stop.stop_requested()) return Fail(Error(kCanceled));
  // In TLS 1.3 the client finishes before the server has checked the client certificate, so a
  // refusal there shows only in a later read or write.
  TRY(std::move(shaken));
  struct sockaddr_storage ss {};
  socklen_t len = sizeof ss;
  if (::getpeername(impl->fd.get(), reinterpret_cast<sockaddr*>(&ss), &len) == 0) impl->remote = SockaddrText(&ss);
  TlsConn c;
  c.impl_ = std::move(impl);
  return c;
}

Result<void> TlsConn::WriteAll(std::string_view data, std::chrono::milliseconds deadline) {
  if (!impl_) return Fail(Error("use of closed connection"));
  int fd = impl_->fd.get();
  SetSockTimeout(fd, SO_SNDTIMEO, deadline);
  // Takes the send limit off again on every way out.
  struct Clear {
    int fd;
    ~Clear() { SetSockTimeout(fd, SO_SNDTIMEO, {}); }
  } clear{fd};
  // One call sends at most one TLS record, 16384 bytes by default, so 40000 bytes go out as 16384,
  // 16384 and 7232. When a later record fails, earlier ones may already have reached the peer.
  while (!data.empty()) {
    ssize_t n = gnutls_record_send(impl_->session, data.data(), data.size());
    if (n == GNUTLS_E_INTERRUPTED) continue;
    if (n == GNUTLS_E_AGAIN) return Fail(Error::OfKind(kTimedOut, "write: i/o timeout"));
    if (n < 0) return Fail(Wrapf(GnutlsError(static_cast<int>(n)), "write: {}"));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<std::string> TlsConn::ReadLine(size_t max) {
  if (!impl_) return Fail(Error("use of closed connection"));
  std::string& buf = impl_->buf;
  // Marks how much of buf was already searched, so a long line is not searched from its start
  // after each chunk.
  size_t scanned = 0;
  while (true) {
    auto nl = buf.find('\n', scanned);
    if (nl != std::string::npos) {
      // The cap counts the bytes before the line feed, a carriage return included: with max 4,
      // "abcd" and a line feed pass, but "abcd" with both has nl = 5 and fails. The buffer is
      // kept, so another call with the same cap fails again.
      if (nl > max) return Fail(Error::OfKind(kLineTooLong, fmt::format("line too long (over {} bytes)", max)));
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    scanned = buf.size();
    // Nothing is added to buf once it holds more than max bytes, so a peer that sends no line feed
    // cannot grow it past max plus one chunk.
    if (buf.size() > max) return Fail(Error::OfKind(kLineTooLong, fmt::format("line too long (over {} bytes)", max)));
    char chunk[16384];
    ssize_t n = gnutls_record_recv(impl_->session, chunk, sizeof chunk);
    if (n > 0) {
      buf.append(chunk, static_cast<size_t>(n));
      continue;
    }
    // An unfinished line still in buf is not returned.
    if (n == 0 || n == GNUTLS_E_PREMATURE_TERMINATION) return Fail(kStreamEnded);
    // Ends the retries below once Shutdown has been called.
    if (impl_->shut.load()) return Fail(Error("use of closed network connection"));
    if (n == GNUTLS_E_AGAIN) {
      if (impl_->read_timeout) return Fail(Error::OfKind(kTimedOut, "read: i/o timeout"));
      // Without a limit set by the caller this is no timeout, so the read goes on.
      continue;
    }
    if (n == GNUTLS_E_INTERRUPTED || gnutls_error_is_fatal(static_cast<int>(n)) == 0) continue;
    return Fail(GnutlsError(static_cast<int>(n)));
  }
}

void TlsConn::SetReadTimeout(std::chrono::milliseconds t) {
  if (!impl_) return;
  impl_->read_timeout = t.count() > 0;
  SetSockTimeout(impl_->fd.get(), SO_RCVTIMEO, t);
}

void TlsConn::Shutdown() {
  if (!impl_) return;
  // Set before the socket is shut down, so a reader woken by that already sees it.
  impl_->shut.store(true);
  ::shutdown(impl_->fd.get(), SHUT_RDWR);
}

const std::string& TlsConn::peer_pin() const {
  // Gives the returned reference something to refer to when there is no Impl, as after a move.
  static const std::string empty;
  return impl_ ? impl_->pin : empty;
}

const std::string& TlsConn::remote_addr() const {
  static const std::string empty;
  return impl_ ? impl_->remote : empty;
}

// A poll on this socket does not see lines that already wait in buf.
int TlsConn::fd() const { return impl_ ? impl_->fd.get() : -1; }

struct TlsServer::Impl {
  // Shared with each accepted connection, which may therefore outlive the server.
  std::shared_ptr<Cred> cred;
};

TlsServer::TlsServer() = default;
TlsServer::TlsServer(TlsServer&&) noexcept = default;
TlsServer& TlsServer::operator=(TlsServer&&) noexcept = default;
TlsServer::~TlsServer() = default;

Result<TlsServer> TlsServer::Create(const TlsCredential& cred) {
  TlsServer s;
  s.impl_ = std::make_unique<Impl>();
  s.impl_->cred = TRY(Cred::Make(&cred));
  return s;
}

Result<TlsConn> TlsServer::Accept(UniqueFd fd, std::string remote_addr, std::chrono::milliseconds timeout,
                                  std::stop_token st) const {
  auto impl = std::make_unique<TlsConn::Impl>();
  // From here impl owns the socket, so each failing return below also closes it.
  impl->fd = std::move(fd);
  impl->cred = impl_->cred;
  impl->remote = std::move(remote_addr);
  if (int rc = gnutls_init(&impl->session, GNUTLS_SERVER); rc < 0) return Fail(GnutlsError(rc));
  gnutls_session_set_ptr(impl->session, impl.get());
  if (int rc = gnutls_priority_set_direct(impl->session, kPriority, nullptr); rc < 0) return Fail(GnutlsError(rc));
  if (int rc = gnutls_credentials_set(impl->session, GNUTLS_CRD_CERTIFICATE, impl->cred->c); rc < 0)
    return Fail(GnutlsError(rc));
  // The certificate is how we know the machine: required, but not checked
  // against any authority (the key is the identity; the handshake proves the
  // peer holds it).
  gnutls_certificate_server_set_request(impl->session, GNUTLS_CERT_REQUIRE);
  gnutls_transport_set_int(impl->session, impl->fd.get());
  gnutls_transport_set_push_function(impl->session, PushNoSignal);
  {
    // Runs at once if the stop was already requested. Unlike in Dial, the caller then gets the
    // handshake's own error, not kCanceled.
    std::stop_callback on_stop(st, [fd = impl->fd.get()] { ::shutdown(fd, SHUT_RDWR); });
    TRY(impl->Handshake(timeout));
  }
  // Read only after the handshake, when the client has proved that it holds the key.
  impl->pin = TRY_CTX(LeafPin(impl->session), "client certificate: {}");
  if (impl->pin.empty()) return Fail(Error("client presented no certificate"));
  TlsConn c;
  c.impl_ = std::move(impl);
  return c;
}

}  // namespace nv
