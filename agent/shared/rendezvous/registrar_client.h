// The agent's client of the registrar: the rendezvous and account service.
//
// One `RegistrarConn` is one TLS 1.3 connection, pinned to the registrar's
// key and presenting the machine certificate, carrying one JSON envelope per
// line. The client sends one request and reads its answer before the next;
// the only message the registrar sends unasked is the PUNCH_GO a pending
// PUNCH_READY waits for.
//
//   auto conn = TRY(RegistrarDial(DefaultRegistrar().addr, key));
//   TRY(conn.Login());
//   TRY(conn.PublishEP(pub, local, fingerprint));
//   auto ep = TRY(conn.RequestEP(AgentKey(email, "office")));
//   auto go = TRY(conn.SignalPunchReady(ep.peer_key, 30s));
//   conn.Close();
//
// Registrar refusals are mapped to the error values below (compare with
// `err.is(kX)`); `RegistrarIssue` turns them into the user interface's codes.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/strings.h"  // ShortDuration
#include "base/errors.h"
#include "base/json.h"
#include "rendezvous/machinekey.h"
#include "rendezvous/protocol.h"
#include "net/tls.h"

namespace nv {

// --- Error values (texts fixed: the user interfaces match on identity) ------
// These are the shared values of errors.h under the client's names, so that
// the agent's issue table recognises them through any wrapping.
inline const ErrorKind& kInvalidCredentials = kErrInvalidCredentials;
inline const ErrorKind& kAgentIDTaken = kErrAgentIDTaken;
inline const ErrorKind& kNotEnrolled = kErrNotEnrolled;
inline const ErrorKind& kMachineRevoked = kErrMachineRevoked;
inline const ErrorKind& kTooManyAttempts = kErrTooManyAttempts;
inline const ErrorKind& kRegistrarUnreachable = kErrRegistrarUnreachable;
inline const ErrorKind kKeyRejected{"machine key rejected by the registrar"};
// REQUEST_EP's answers about the peer itself, so that a caller can tell them
// apart without reading text (the error's text stays "[code] message"):
// "not_found" (no such agent in the account, as far as the registrar knows)
// and "offline" (an agent of the account that has not been online).
inline const ErrorKind kPeerNotFound{"no endpoint known for that agent"};
inline const ErrorKind kPeerNotOnline{"that agent is not online"};
// The registrar closed the stream (a read at its end).
inline const ErrorKind kRendezvousClosed{"connection closed by the rendezvous"};
// A waiting responder must log in again (the text continues with the reason).
inline const ErrorKind kRendezvousRenew{"rendezvous renewal"};
// kRegistrarKey ("registrar presented an unknown key") is in net/tls.h.

// Limits of the transport (the line cap, kMaxLine, is in protocol.h).
inline constexpr std::chrono::seconds kDialTimeout{15};
inline constexpr std::chrono::seconds kWriteTimeout{10};

// Where the registrar is and which keys it may show.
struct Registrar {
  std::string addr;               // "host:port"
  std::vector<std::string> pins;  // SHA-256 SPKI pins, 64 lower-case hex digits each
  std::string stun_addr;          // "host:port" of its STUN service (UDP)
};

// The built-in registrar: address and two pins are build settings.
const Registrar& DefaultRegistrar();

// This program's version / os / arch triple.
LoginPayload ThisClient();

// Registers the callback that receives every release an OK answer carries
// (empty: none). It runs on the task that read the answer. Atomic.
void SetReleaseObserver(std::function<void(const ReleaseInfo&)> f);

class RegistrarConn {
 public:
  RegistrarConn();
  RegistrarConn(RegistrarConn&&) noexcept;
  RegistrarConn& operator=(RegistrarConn&&) noexcept;
  // Closes the connection and waits for its reader task, if any.
  ~RegistrarConn();

  // Connects to `addr` within 15 s, checking the registrar's key against
  // `pins` and presenting the certificate of `key` (may be null). Failure:
  // "connecting to <addr>: <cause>"; kCanceled when `stop` fires first.
  static Result<RegistrarConn> Dial(std::string_view addr, const std::vector<std::string>& pins,
                                    const MachineKey* key, std::stop_token stop = {});

  // Writes one envelope line within 10 s.
  Result<void> Send(std::string_view type, const Json& payload);
  // Reads one envelope; no time limit unless SetReadTimeout set one.
  Result<Envelope> Read();
  // Limits each wait for the registrar's data (zero: no limit); a wait that
  // passes it fails with kTimedOut ("i/o timeout"). Clear it before a
  // SignalPunchReady, whose own limit applies.
  void SetReadTimeout(std::chrono::milliseconds t);
  // Reads the answer to a request: OK gives success (and feeds a carried
  // release to the observer), ERROR gives the mapped error value.
  Result<void> ExpectOK(std::string_view context);
  // The same for an answer already read.
  Result<void> CheckOK(const Envelope& env, std::string_view context);

  Result<void> Login();
  // The relay credentials the last successful Login's answer granted; empty
  // when the registrar runs no relay (or predates it).
  std::optional<RelayGrant> Relay() const;
  // `nat`: how this side's NAT maps the socket (see PublishEPPayload);
  // `relay_addr`: our relayed address, published beside the direct ones
  // when we have one. Either left out when empty.
  Result<void> PublishEP(std::string_view public_addr, std::string_view local_addr,
                         std::string_view cert_fingerprint, std::string_view nat = {},
                         std::string_view relay_addr = {});
  Result<EndpointPayload> RequestEP(std::string_view peer_key);
  // Announces readiness to punch towards `peer_key` (empty: wait as
  // responder) and waits for PUNCH_GO, at most `timeout` (zero: no limit).
  // After a time-out the reader stays blocked until Close.
  Result<PunchGoPayload> SignalPunchReady(std::string_view peer_key, std::chrono::milliseconds timeout);

  // Closes the stream; a task blocked reading it returns with an error. The
  // one call another task may make while the owner waits for PUNCH_GO.
  void Close();

  explicit operator bool() const { return impl_ != nullptr; }

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Dial with the built-in pins.
Result<RegistrarConn> RegistrarDial(std::string_view addr, const MachineKey& key, std::stop_token stop = {});

// Maps an error to its user-interface code: "invalid_credentials",
// "agent_id_taken", "registrar_unreachable", "too_many_attempts",
// "not_enrolled", "machine_revoked", or "" when none applies.
std::string RegistrarIssue(const Error& err);

// Why a waiting responder must log in again: "wake from sleep" when the wall
// clock jumped more than 120 s between two ticks, "periodic" once 600 s have
// passed since `start`, else "".
std::string RenewReason(std::chrono::system_clock::time_point start, std::chrono::system_clock::time_point previous,
                        std::chrono::system_clock::time_point now);

struct AwaitOptions {
  std::chrono::milliseconds tick{0};            // zero: 30 s
  std::chrono::system_clock::time_point start;  // zero: now
};

// Waits as responder for PUNCH_GO without time limit, while a 30 s ticker
// watches for a renewal reason; on one it closes `conn` and fails with
// kRendezvousRenew ("rendezvous renewal: periodic"). Cancelling `st` closes
// `conn` too and fails with kCanceled.
Result<PunchGoPayload> AwaitPunchGo(std::stop_token st, RegistrarConn& conn, AwaitOptions opts = {});

}  // namespace nv
