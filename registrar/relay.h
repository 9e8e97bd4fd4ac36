// Credentials for the relay server that runs beside the registrar, for the
// pairs of agents whose routers cannot be punched through.
//
// The relay and the registrar share one secret and nothing else: the
// registrar hands each logged-in agent a user name that carries its own
// expiry, "<expiry unix time>:<id>", and the password
// base64(HMAC-SHA-1(secret, user name)); the relay recomputes the password
// from the name and refuses it once the expiry has passed. Nothing is
// stored, and a leaked password is good for one id until its expiry only.
//
//   RelaySettings relay{.addr = "relay.example:3478", .secret = TRY(ReadRelaySecret(path))};
//   RelayGrant g = IssueRelayGrant(relay, fmt::format("m{}", machine.id), std::chrono::system_clock::now());
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"
#include "rendezvous/protocol.h"

namespace nv::registrar {

// How long a grant lasts unless the operator says otherwise. A relayed
// session refreshes its allocation with the grant it started with, so this
// bounds how long one relayed session can last; the agent gets a new grant
// at each login.
inline constexpr std::chrono::seconds kDefaultRelayTtl{12 * 3600};

struct RelaySettings {
  std::string addr;    // what agents are told: "host:port" (UDP)
  std::string secret;  // the relay's shared secret; never logged
  std::chrono::seconds ttl = kDefaultRelayTtl;

  RelaySettings() = default;
  RelaySettings(const RelaySettings&) = default;
  RelaySettings& operator=(const RelaySettings&) = default;
  ~RelaySettings();  // wipes the secret
};

// The grant for `id`, valid until `now` + ttl.
RelayGrant IssueRelayGrant(const RelaySettings& s, std::string_view id, std::chrono::system_clock::time_point now);

// The secret from a file: its first line without surrounding blanks. Fails
// when the file cannot be read or the secret is empty; the error never
// contains it.
Result<std::string> ReadRelaySecret(const std::string& path);

}  // namespace nv::registrar
