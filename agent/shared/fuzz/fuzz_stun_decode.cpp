// Any datagram a stranger can send to our STUN socket goes through Decode
// and then the address readers: none of it may crash or read out of bounds,
// and whatever decodes must encode back to a message that decodes the same.
//   scripts/fuzz 60 fuzz_stun_decode
#include <cstdlib>

#include "net/stun.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = nv::stun::Decode(std::span(data, size));
  if (!m) return 0;
  for (uint16_t t : {nv::stun::kAttrXorMappedAddress, nv::stun::kAttrMappedAddress}) {
    auto a = m->Address(t);
    if (a && *a && (*a)->String().empty()) std::abort();
  }
  // Attributes keep their values, so re-encoding (without the fingerprint,
  // whose check covers the original padding bytes) must decode to the same.
  nv::stun::Message plain = *m;
  std::erase_if(plain.attributes, [](const auto& at) { return at.type == nv::stun::kAttrFingerprint; });
  auto again = nv::stun::Decode(nv::stun::Encode(plain));
  if (!again || again->type != plain.type || again->transaction != plain.transaction ||
      again->attributes.size() != plain.attributes.size())
    std::abort();
  for (size_t i = 0; i < plain.attributes.size(); ++i)
    if (again->attributes[i].type != plain.attributes[i].type || again->attributes[i].value != plain.attributes[i].value)
      std::abort();
  return 0;
}
