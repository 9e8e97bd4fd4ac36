/*
 * Derives expiring relay credentials from the shared secret without keeping state, and loads that
 * secret from the first line of a file.
 */
#include "relay.h"

#include <fstream>
#include <sstream>

#include "base/strings.h"
#include "crypto/primitives.h"

namespace nv::registrar {

RelaySettings::~RelaySettings() { crypto::Wipe(secret.data(), secret.size()); }

RelayGrant IssueRelayGrant(const RelaySettings& s, std::string_view id, std::chrono::system_clock::time_point now) {
  const int64_t expires =
      std::chrono::duration_cast<std::chrono::seconds>((now + s.ttl).time_since_epoch()).count();
  RelayGrant g;
  g.addr = s.addr;
  g.expires = expires;
  // The MAC covers this whole string, expiry included: second 1000 with a ttl of 43200 and id m7
  // gives "44200:m7".
  g.username = fmt::format("{}:{}", expires, id);
  auto mac = crypto::HmacSha1(crypto::AsBytes(s.secret), crypto::AsBytes(g.username));
  g.password = crypto::Base64Encode(mac, crypto::Base64::kStd);
  return g;
}

Result<std::string> ReadRelaySecret(const std::string& path) {
  std::ifstream in(path);
  if (!in) return Fail(Errorf("relay secret file {}: cannot be read", path));
  std::string line;
  std::getline(in, line);
  std::string secret = Trim(line);
  // Trim left a second copy in `secret`; wiping here, before the empty check, covers both returns.
  crypto::Wipe(line.data(), line.size());
  if (secret.empty()) return Fail(Errorf("relay secret file {}: empty first line", path));
  return secret;
}

}  // namespace nv::registrar
