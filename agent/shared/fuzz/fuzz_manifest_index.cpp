// The manifest index comes from the hosting agent, which the backup client
// does not trust. Decoding must never crash, and what decodes must encode
// and decode again to the same entries.
#include <cstdint>
#include <string_view>

#include "peer/peer_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nv;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto index = DecodeManifestIndex(text);
  if (!index) return 0;
  auto again = DecodeManifestIndex(EncodeManifestIndex(*index));
  if (!again || again->files.size() != index->files.size()) __builtin_trap();
  for (const auto& [k, v] : index->files) {
    auto it = again->files.find(k);
    if (it == again->files.end()) __builtin_trap();
    const IndexEntry& b = it->second;
    if (b.size != v.size || b.is_dir != v.is_dir || b.mode != v.mode || b.enc_name != v.enc_name ||
        !b.mod_time.SameInstant(v.mod_time))
      __builtin_trap();
  }
  return 0;
}
