#include "platform/waker.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace nv {

Result<Waker> Waker::Create() {
  UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fd) return Fail(Error::FromErrno(errno, "eventfd"));
  return Waker(std::move(fd));
}

void Waker::Wake() const {
  uint64_t one = 1;
  // A full counter (EAGAIN) is already readable: nothing is lost.
  [[maybe_unused]] auto n = ::write(fd_.get(), &one, sizeof one);
}

void Waker::Drain() const {
  uint64_t v;
  [[maybe_unused]] auto n = ::read(fd_.get(), &v, sizeof v);
}

}  // namespace nv
