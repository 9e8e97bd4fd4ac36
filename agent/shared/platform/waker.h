// Wakes a poll loop from another thread. The loop polls `fd()` for reading
// beside its other descriptors and calls `Drain()` once it woke; any thread
// calls `Wake()`, any number of times, including from a stop callback.
//
//   auto waker = TRY(Waker::Create());
//   std::stop_callback on_stop(st, [&] { waker.Wake(); });
//   pollfd fds[] = {{sock, POLLIN, 0}, {waker.fd(), POLLIN, 0}};
//   ... poll(fds, 2, -1); if (fds[1].revents) waker.Drain();
#pragma once

#include "base/error.h"
#include "platform/fd.h"

namespace nv {

class Waker {
 public:
  Waker() = default;
  // A new waker, not signalled; non-blocking, closed on exec.
  static Result<Waker> Create();

  // Readable from the first Wake() until the next Drain().
  int fd() const { return fd_.get(); }
  explicit operator bool() const { return static_cast<bool>(fd_); }

  // Safe from any thread; never blocks.
  void Wake() const;
  // Clears every pending wake-up; never blocks.
  void Drain() const;

 private:
  explicit Waker(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace nv
