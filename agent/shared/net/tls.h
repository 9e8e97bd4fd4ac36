// TLS 1.3 over TCP for the registrar connection, both ends.
//
// The client end (`TlsConn::Dial`) replaces chain and host-name checks with a
// pin check: the SHA-256 of the server's SubjectPublicKeyInfo must be one of
// the given pins. The server end (`TlsServer`) requires a client certificate
// and identifies the peer by the pin of its key (`peer_pin()`), never by a
// chain. Both ends speak TLS 1.3 only. Lines are read with a length cap.
//
//   auto conn = TRY(TlsConn::Dial("registrar.example:4242", pins, &cred, 15s));
//   TRY(conn.WriteAll(line + "\n", 10s));
//   std::string answer = TRY(conn.ReadLine(64 * 1024));
//
// One task owns a connection; another task may only call `Shutdown()`, which
// makes a blocked `ReadLine` return.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/errors.h"
#include "crypto/cert.h"
#include "platform/fd.h"

namespace nv {

// The peer ended the stream (cleanly or by closing the TCP connection).
inline const ErrorKind kStreamEnded{"EOF"};
// The server's key matched no pin (the message carries the computed pin).
inline const ErrorKind kRegistrarKey{"registrar presented an unknown key"};
// A line exceeded the cap given to ReadLine.
inline const ErrorKind kLineTooLong{"line too long"};

class TlsConn {
 public:
  TlsConn();
  TlsConn(TlsConn&&) noexcept;
  TlsConn& operator=(TlsConn&&) noexcept;
  ~TlsConn();

  // Resolves "host:port" (or "[v6]:port"), connects and completes the TLS 1.3
  // handshake, all within `timeout`. The server's leaf key must match one of
  // `pins`; `client` (may be null) is presented as the client certificate.
  // `stop` ends the connection wait or the handshake early with kCanceled
  // (the name lookup itself is not interrupted).
  static Result<TlsConn> Dial(std::string_view addr, const std::vector<std::string>& pins,
                              const TlsCredential* client, std::chrono::milliseconds timeout,
                              std::stop_token stop = {});

  // Writes all of `data`, failing with kTimedOut when it does not complete
  // within `deadline` (zero: no limit).
  Result<void> WriteAll(std::string_view data, std::chrono::milliseconds deadline);

  // Reads one line ending with a line feed; the line feed and a preceding
  // carriage return are dropped. kStreamEnded at the end of the stream,
  // kLineTooLong when more than `max` bytes come without a line feed,
  // kTimedOut when a read timeout is set and passes.
  Result<std::string> ReadLine(size_t max);

  // Limits each wait for incoming data (zero: no limit).
  void SetReadTimeout(std::chrono::milliseconds t);

  // Shuts the socket down in both directions: a concurrent ReadLine returns.
  // Safe to call from any task, more than once.
  void Shutdown();

  // The pin of the peer's leaf certificate key (empty when none was shown).
  const std::string& peer_pin() const;
  // The peer's address, "ip:port".
  const std::string& remote_addr() const;
  // The socket (for poll); -1 when closed.
  int fd() const;

  explicit operator bool() const { return impl_ != nullptr; }

 private:
  friend class TlsServer;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The server end: one credential, TLS 1.3 only, client certificate required.
class TlsServer {
 public:
  TlsServer();
  TlsServer(TlsServer&&) noexcept;
  TlsServer& operator=(TlsServer&&) noexcept;
  ~TlsServer();

  static Result<TlsServer> Create(const TlsCredential& cred);

  // Runs the handshake on an accepted socket within `timeout`. Fails when the
  // client offers anything but TLS 1.3 or shows no certificate, and at once
  // when `st` is (or gets) requested: a stopping service does not wait for
  // a silent client's handshake.
  Result<TlsConn> Accept(UniqueFd fd, std::string remote_addr, std::chrono::milliseconds timeout,
                         std::stop_token st = {}) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace nv
