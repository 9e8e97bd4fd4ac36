// The registrar this program is built to use. It sits in a translation unit
// of its own so that a test build (nv-agentd-natlab) can link the same agent
// against other settings: that build's object file defines this function and
// this one, kept in an archive, is then never pulled in.
#include <fmt/format.h>

#include "rendezvous/registrar_client.h"
#include "registrar_config.h"

namespace nv {

const Registrar& DefaultRegistrar() {
  static const Registrar r{NV_REGISTRAR_ADDR,
                           {NV_REGISTRAR_PIN1, NV_REGISTRAR_PIN2},
                           fmt::format("{}:{}", NV_REGISTRAR_ADDR_HOST, NV_REGISTRAR_STUN_PORT)};
  return r;
}

}  // namespace nv
