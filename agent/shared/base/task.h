// Tasks and cancellation.
//
// A task is a std::jthread; its cancellation token is the std::stop_token the
// thread receives. `Channel<T>` is the "queue of capacity 1": a sender waits
// while a value is pending, a receiver waits for one; both give up when their
// stop token fires or the channel is closed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace nv {

template <typename T>
class Channel {
 public:
  Channel() = default;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Waits for room, then stores `v`. False when closed or stopped first.
  bool Send(T v, std::stop_token st = {}) {
    std::unique_lock lk(mu_);
    if (!cv_.wait(lk, st, [&] { return closed_ || !slot_; })) return false;
    if (closed_) return false;
    slot_ = std::move(v);
    cv_.notify_all();
    return true;
  }

  // Stores `v` only if the slot is free; never waits.
  bool TrySend(T v) {
    std::lock_guard lk(mu_);
    if (closed_ || slot_) return false;
    slot_ = std::move(v);
    cv_.notify_all();
    return true;
  }

  // Waits for a value. Empty when closed (and drained) or stopped.
  std::optional<T> Receive(std::stop_token st = {}) {
    std::unique_lock lk(mu_);
    if (!cv_.wait(lk, st, [&] { return closed_ || slot_.has_value(); })) return std::nullopt;
    return TakeLocked();
  }

  // Like Receive, giving up after `d` as well.
  template <typename Rep, typename Period>
  std::optional<T> ReceiveFor(std::chrono::duration<Rep, Period> d, std::stop_token st = {}) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, st, d, [&] { return closed_ || slot_.has_value(); })) return std::nullopt;
    return TakeLocked();
  }

  std::optional<T> TryReceive() {
    std::lock_guard lk(mu_);
    return TakeLocked();
  }

  // Wakes every waiter; a pending value can still be received.
  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  bool closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }

 private:
  std::optional<T> TakeLocked() {
    if (!slot_) return std::nullopt;
    std::optional<T> v = std::move(slot_);
    slot_.reset();
    cv_.notify_all();
    return v;
  }

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<T> slot_;
  bool closed_ = false;
};

// Sleeps for `d` unless `st` fires first; false when stopped.
template <typename Rep, typename Period>
bool SleepFor(std::chrono::duration<Rep, Period> d, std::stop_token st) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  cv.wait_for(lk, st, d, [] { return false; });
  return !st.stop_requested();
}

}  // namespace nv
