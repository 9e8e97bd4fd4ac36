/*
 * Sending a token takes the slot; receiving it back frees it for the next Acquire.
 */
#include "connect/rendezvous_gate.h"

#include "base/errors.h"

namespace nv {

Result<void> RendezvousGate::Acquire(std::stop_token st) {
  if (!slot_.Send(1, st)) return Fail(Error::OfKind(kCanceled, "context canceled"));
  return {};
}

void RendezvousGate::Release() { slot_.TryReceive(); }

}  // namespace nv
