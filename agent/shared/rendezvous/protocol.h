// Wire records shared by the agent and its peers.
//
// Registrar records: every message in both directions is one `Envelope` (a
// JSON object on one line) whose `payload` is one of the payload records
// below, chosen by `type`. Each record has `ToJson()` (keys in their
// documented order, optional keys left out) and a static `FromJson()` that
// ignores unknown keys.
//
//   auto env = NewEnvelope(kMsgLogin, ThisClientInfo().ToJson());
//   std::string line = env.Encode();            // no trailing line feed
//   auto back = TRY(Envelope::Decode(line));
//   auto ok = TRY(back.DecodePayload<OKPayload>());
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace nv {

// ---------------------------------------------------------------------------
// Registrar protocol
// ---------------------------------------------------------------------------

// Message types (upper case on the wire).
// The longest line either side reads, line feed excluded.
inline constexpr size_t kMaxLine = 64 * 1024;

inline constexpr std::string_view kMsgEnroll = "ENROLL";
inline constexpr std::string_view kMsgLogin = "LOGIN";
inline constexpr std::string_view kMsgCheck = "CHECK";
inline constexpr std::string_view kMsgPublishEP = "PUBLISH_EP";
inline constexpr std::string_view kMsgRequestEP = "REQUEST_EP";
inline constexpr std::string_view kMsgPunchReady = "PUNCH_READY";
inline constexpr std::string_view kMsgOK = "OK";
inline constexpr std::string_view kMsgError = "ERROR";
inline constexpr std::string_view kMsgEndpoint = "ENDPOINT";
inline constexpr std::string_view kMsgPunchGo = "PUNCH_GO";

// An announced release, as the registrar's OK answers may carry it. Every key
// is left out when empty (zero for `size`).
struct ReleaseInfo {
  std::string latest;
  std::string url;
  int64_t size = 0;
  std::string sha256;
  std::string min_supported;

  bool operator==(const ReleaseInfo&) const = default;
  Json ToJson() const;
  static Result<ReleaseInfo> FromJson(const Json& j);
};

// The client's version / os / arch triple; empty keys are left out.
struct LoginPayload {
  std::string version;
  std::string os;
  std::string arch;

  Json ToJson() const;
  static Result<LoginPayload> FromJson(const Json& j);
};

struct EnrollPayload {
  std::string email;
  std::string password;
  std::string agent_id;
  bool replace = false;  // left out when false
  std::string version;
  std::string os;
  std::string arch;

  Json ToJson() const;
  static Result<EnrollPayload> FromJson(const Json& j);
};

struct PublishEPPayload {
  std::string public_addr;  // "a.b.c.d:port"
  std::string local_addr;
  std::string cert_fingerprint;  // 64 lower-case hex digits
  // How the sender's NAT maps its socket ("public", "independent",
  // "symmetric"); empty when unknown, and then left out.
  std::string nat;
  std::string relay_addr;  // our address on the relay server; left out when empty

  Json ToJson() const;
  static Result<PublishEPPayload> FromJson(const Json& j);
};

struct RequestEPPayload {
  std::string peer_key;

  Json ToJson() const;
  static Result<RequestEPPayload> FromJson(const Json& j);
};

// `peer_key` is always written, also when empty (the sender then waits as
// responder).
struct PunchReadyPayload {
  std::string peer_key;

  Json ToJson() const;
  static Result<PunchReadyPayload> FromJson(const Json& j);
};

// The relay server and this login's time-limited credentials for it, as
// the registrar's answer to LOGIN carries them when it runs one. The user
// name is "<expiry unix time>:<id>", the password base64(HMAC-SHA-1(the
// relay's shared secret, user name)).
struct RelayGrant {
  std::string addr;  // "host:port", UDP
  std::string username;
  std::string password;
  int64_t expires = 0;  // unix time, the number in the user name

  bool operator==(const RelayGrant&) const = default;
  Json ToJson() const;
  static Result<RelayGrant> FromJson(const Json& j);
};

struct OKPayload {
  std::string message;
  std::optional<ReleaseInfo> release;  // left out when absent
  std::optional<RelayGrant> relay;     // left out when absent

  Json ToJson() const;
  static Result<OKPayload> FromJson(const Json& j);
};

struct ErrorPayload {
  std::string code;
  std::string message;

  Json ToJson() const;
  static Result<ErrorPayload> FromJson(const Json& j);
};

struct EndpointPayload {
  std::string peer_key;
  std::string public_addr;
  std::string local_addr;
  std::string cert_fingerprint;
  // Whether the agent is logged in to the registrar (a serving agent stays
  // logged in while it waits for peers).
  bool online = false;
  std::string nat;         // as published; empty (and left out) when unknown
  std::string relay_addr;  // left out when empty: the peer has no relayed address

  Json ToJson() const;
  static Result<EndpointPayload> FromJson(const Json& j);
};

struct PunchGoPayload {
  std::string initiator_addr;
  std::string responder_addr;
  std::string initiator_key;
  std::string responder_key;

  Json ToJson() const;
  static Result<PunchGoPayload> FromJson(const Json& j);
};

// One message. `ts` is informational: the sender's clock, never checked.
struct Envelope {
  std::string type;
  std::string ts;  // RFC 3339 with fraction and zone offset
  Json payload;    // embedded as raw JSON

  // The envelope as one JSON text (no line feed).
  std::string Encode() const;
  // Parses one line; fails when it is not a JSON object with a text `type`.
  static Result<Envelope> Decode(std::string_view line);
  // Decodes `payload` into the record `T`.
  template <typename T>
  Result<T> DecodePayload() const {
    return T::FromJson(payload);
  }
};

// An envelope of `type` carrying `payload`, stamped with the current time.
Envelope NewEnvelope(std::string_view type, Json payload);

// `t` as RFC 3339 in local time with nanoseconds and the zone offset.
std::string Rfc3339Nano(std::chrono::system_clock::time_point t);

// Surrounding blanks removed, then lower-cased (ASCII letters).
std::string NormalizeEmail(std::string_view email);
// The peer key of an agent: normalized e-mail, ':', agent id.
std::string AgentKey(std::string_view email, std::string_view agent_id);

}  // namespace nv
