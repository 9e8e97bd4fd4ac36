// What a verb's handler works with, and the admission every writing verb
// starts with. Shared by the handlers of this folder.
#pragma once

#include <chrono>

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/strings.h"
#include "config/agentconfig.h"
#include "config/config_store.h"
#include "connect/peer_session.h"
#include "p2p/quic_session.h"
#include "peer/peer_protocol.h"
#include "host/share_guard.h"

namespace nv {

// What every stream handler works with besides the request.
// How long a stream's request header may take to arrive once its task
// starts reading it; a stream without one by then is reset with
// kHeaderLateCode.
inline constexpr std::chrono::milliseconds kHeaderDeadline{20000};
inline constexpr uint64_t kHeaderLateCode = 1;

struct PeerServerContext {
  ConfigStore& store;
  // The agent's share-writer table.
  ShareGuard& guard;
  // Folders a share must neither be nor contain (share path safety).
  std::vector<std::string> protected_folders;
  std::chrono::milliseconds header_deadline = kHeaderDeadline;
};

struct VerbCall {
  const PeerServerContext& ctx;
  const AgentConfig& cfg;  // the request's own copy
  PeerSession& session;
  const std::string& peer_key;
  const Request& req;
  // The request's stream, for the verbs that exchange more than one header
  // (null when a test calls a handler without one).
  p2p::Stream* stream = nullptr;
};

// A share admitted for writing: its configuration, and the request's hold
// on it (the share's work, shared with the session's other requests).
struct Admitted {
  ShareConfig share;
  ShareLease lease;
};

// Checks a writing verb must pass, in this order, before it touches the
// share. Each refusal is the answer to send.
//   1. the share exists and serving is on; its folder exists → "share_not_found"
//   2. this session becomes the share's writer                → "share_busy"
//   3. the share folder is a safe place                        → "share_unsafe" (logged)
//   4. the root metadata can be read                           → "internal_error" (logged)
//      and its format is not newer than ours                   → "share_too_new" (logged)
//      (an older or missing stamp is brought up to ours)
//   5. ownership: unclaimed shares are claimed for the sender  → "share_owned" with owner_id,
//                                                                "share_instance_mismatch"
//                                                                with owner_id and owner_label
struct WriteAdmission {
  std::string verb;        // for the log lines
  std::string share_name;  // the share part of the request path
  ShareWriter writer;      // the requesting session
  std::string peer_key;    // the sender's identity
  std::string instance_id;
  std::string label;
  bool force_claim = false;
};
std::expected<Admitted, Response> AdmitWrite(const PeerServerContext& ctx, const AgentConfig& cfg,
                                             const WriteAdmission& w);
// The admission of a call's request, for its verb.
std::expected<Admitted, Response> AdmitWrite(const VerbCall& c);

// "12 B", "1.5 KiB", "3.0 MiB", "1.1 GiB".
std::string FormatSize(int64_t bytes);

}  // namespace nv
