// Serving peers, as the rest of the agent drives it: the control commands
// start it over after a change of serving or identity.
//
//   serving.Restart();                               // "restart-server", "server-enable"
//   serving.RestartAndWait(std::chrono::seconds(5));  // after an identity change
#pragma once

#include <chrono>

namespace nv {

class Serving {
 public:
  virtual ~Serving() = default;

  // Starts serving over with the current configuration (a new registrar
  // login); sessions already established live on. Returns at once.
  virtual void Restart() = 0;
  // The same, then waits until the new server task has read the
  // configuration and begun its first cycle (or found nothing to serve), at
  // most `bound`. False when the bound passed first.
  virtual bool RestartAndWait(std::chrono::milliseconds bound) = 0;
  // Stops serving; established sessions live on. Returns at once.
  virtual void Stop() = 0;
};

}  // namespace nv
