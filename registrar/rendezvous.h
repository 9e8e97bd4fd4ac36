// The registrar's meeting place, in memory: which agents are logged in, the
// endpoint each published last, the responders waiting for PUNCH_GO, and
// the pairing of an initiator's PUNCH_READY with a waiting responder.
//
// It knows nothing of sockets. A logged-in connection joins as a `Member`
// (leaving when the member goes away) and names, when it starts to wait as
// responder, how its PUNCH_GO reaches it. All members of one peer key are
// the same agent: an agent renews its login with a new connection while
// the old one may still be open, and the newest wait is the one that
// counts.
//
//   Rendezvous rv({.match_wait = 20s});
//   auto office = rv.Join("alice@example.org", "office");
//   TRY(rv.Publish(office, {"203.0.113.1:4000", "192.168.1.10:7000", fingerprint}));
//   TRY(rv.Wait(office, [&](const PunchGoPayload& go) { return SendToOffice(go); }));
//   ...
//   auto laptop = rv.Join("alice@example.org", "laptop");
//   ...
//   PunchGoPayload go = TRY(rv.Punch(laptop, "alice@example.org:office", stop));
//
// Thread-safe; `Punch` blocks its caller (up to `match_wait`) and is the
// only call that does.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "rendezvous/protocol.h"

namespace nv::registrar {

// Refusals, each answered with its own code (see the request handler).
// PUNCH_READY before PUBLISH_EP.
inline const ErrorKind kNotPublished{"publish an endpoint first"};
// A peer key outside the caller's account, unknown, or the caller's own.
inline const ErrorKind kNoSuchAgent{"no such agent"};
// The responder did not wait in time, left, or could not be told.
inline const ErrorKind kPeerOffline{"the peer is not waiting for a connection"};

struct RendezvousOptions {
  // How long an initiator waits for its responder to be ready (zero: 20 s;
  // the agent itself gives up after 30 s): long enough for a responder
  // between two waits to renew its login.
  std::chrono::milliseconds match_wait{0};
  // Called when an initiator starts waiting for a responder that is not
  // ready, with both peer keys, on the initiator's thread, no lock held.
  // Default: nothing.
  std::function<void(const std::string& initiator, const std::string& responder)> on_hold;
};

// What PUBLISH_EP records.
struct PublishedEndpoint {
  std::string public_addr, local_addr, fingerprint;
  std::string nat;         // the agent's word on its NAT, relayed as it is
  std::string relay_addr;  // empty: the agent has no relayed address
};

class Rendezvous {
 public:
  // Hands PUNCH_GO to a waiting responder's connection; an error means it
  // could not (the connection is gone). Called once at most, on the
  // initiator's thread, no lock held; the responder may have left by then.
  using Deliver = std::function<Result<void>(const PunchGoPayload&)>;

  // One logged-in connection. Leaves the rendezvous when destroyed: it is
  // then no longer waiting, and no longer counts as online.
  class Member {
   public:
    Member(Member&& o) noexcept;
    Member& operator=(Member&& o) noexcept;
    Member(const Member&) = delete;
    Member& operator=(const Member&) = delete;
    ~Member();

    // "email:agent_id", the e-mail normalized.
    const std::string& key() const { return key_; }
    const std::string& email() const { return email_; }

   private:
    friend class Rendezvous;
    Member(Rendezvous* rv, uint64_t id, std::string email, std::string key)
        : rv_(rv), id_(id), email_(std::move(email)), key_(std::move(key)) {}
    void Leave();

    Rendezvous* rv_ = nullptr;  // null once moved from
    uint64_t id_ = 0;
    std::string email_, key_;
  };

  explicit Rendezvous(RendezvousOptions opts = {});
  // Every member must have gone first.
  ~Rendezvous() = default;
  Rendezvous(const Rendezvous&) = delete;
  Rendezvous& operator=(const Rendezvous&) = delete;

  // A connection of agent `agent_id` of account `email` logged in.
  Member Join(std::string_view email, std::string_view agent_id);

  // Records the member's endpoint, replacing the one before. Endpoints stay
  // after their agent leaves (REQUEST_EP then reads it as offline).
  void Publish(const Member& m, PublishedEndpoint ep);

  // The endpoint of `peer_key` as `asker` may see it: empty when the key is
  // not of the asker's own account or nothing was published for it, so
  // that foreign and unknown agents look the same.
  std::optional<EndpointPayload> Endpoint(const Member& asker, const std::string& peer_key) const;

  // The member waits as responder until an initiator names it; `deliver`
  // then carries the PUNCH_GO. Replaces any wait of the same agent, from
  // this connection or an older one. kNotPublished without an endpoint.
  Result<void> Wait(const Member& m, Deliver deliver);

  // The member, as initiator, asks to meet `peer_key`, waiting up to
  // `match_wait` (or until `st` is requested) for that responder to be
  // ready. On success the responder has been handed the PUNCH_GO, which is
  // returned for the initiator too; the responder waits no more.
  // kNotPublished: the initiator has no endpoint; kNoSuchAgent: a key of
  // another account, or its own; kPeerOffline: no responder in time, or it
  // could not be told.
  Result<PunchGoPayload> Punch(const Member& m, const std::string& peer_key, std::stop_token st = {});

  // Whether any member of `peer_key` is logged in.
  bool Online(const std::string& peer_key) const;

 private:
  struct Waiting {
    uint64_t member = 0;
    Deliver deliver;
  };
  void Leave(const Member& m);
  // The delivery of the responder waiting as `peer_key`, taken out of the
  // waiting list; empty when none waits. Called with `mu_` held.
  std::optional<Deliver> TakeResponder(const std::string& peer_key);

  RendezvousOptions opts_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;  // a responder started waiting
  uint64_t next_member_ = 1;
  std::map<std::string, PublishedEndpoint> endpoints_;
  std::map<std::string, int> online_;  // members per peer key
  std::map<std::string, Waiting> waiting_;
};

}  // namespace nv::registrar
