// The version record a peer agent sends in its "hello". The agent keeps it
// with its side of the session (the transport knows nothing of it).
#pragma once

#include <string>

namespace nv {

struct PeerInfo {
  std::string version;  // program version; empty for agents older than the version exchange
  std::string os;
  std::string arch;
  int proto = 0;        // protocol generation

  bool operator==(const PeerInfo&) const = default;
};

}  // namespace nv
