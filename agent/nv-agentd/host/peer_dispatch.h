// The hosting side of the peer request protocol: one request per stream,
// answered on the same stream (see README.md).
//
//   // on the stream's own task, for every stream a session accepts:
//   HandleStream(ctx, session, peer_key, stream);   // session: the PeerSession
//
// Each verb has its handler in one table (VerbNames() lists them). Verbs are
// compared exactly ("HELLO" is not "hello"). Only "hello" and "status" are
// served yet; every other verb, the share verbs and "admin" included, is
// answered "unknown_verb" until its handler joins the table, which is also
// what an older agent answers, so senders already cope with it.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "config/agentconfig.h"
#include "config/config_store.h"
#include "connect/peer_session.h"
#include "p2p/quic_session.h"
#include "peer/peer_protocol.h"
#include "host/share_guard.h"

namespace nv {

// What every stream handler works with besides the request.
struct PeerServerContext {
  ConfigStore& store;
  // The agent's share-writer table.
  ShareGuard& guard;
  // Folders a share must neither be nor contain (share path safety).
  std::vector<std::string> protected_folders;
};

// Serves one stream: reads the request header, answers it, and closes the
// sending side whatever happened. An answer that cannot be written (the
// sender went away) is dropped. `peer_key` is the sender's identity as the
// registrar relayed it.
void HandleStream(const PeerServerContext& ctx, PeerSession& session, const std::string& peer_key,
                  p2p::Stream& stream);

// The answer to a request, given the private copy of the configuration the
// request is decided on (serving already dropped from it when disabled).
// Exposed for the verbs added later and for tests; HandleStream is the
// entry point.
Response DispatchRequest(const PeerServerContext& ctx, const AgentConfig& cfg, PeerSession& session,
                         const std::string& peer_key, const Request& req);

// The verbs DispatchRequest serves, sorted.
std::vector<std::string_view> VerbNames();

// The "status" answer: every configured share as a folder, in order.
Response StatusAnswer(const AgentConfig& cfg);

// Checks a writing verb must pass, in this order, before it touches the
// share. Each refusal is the answer to send; success yields the share.
//   1. the share exists and serving is on      → "share_not_found"
//   2. this session becomes the share's writer  → "share_busy"
//   3. the share folder is a safe place         → "share_unsafe" (logged)
//   4. share format and ownership: `after_claim` (below), until the share
//      metadata exists it is left empty and nothing more is checked.
struct WriteAdmission {
  std::string verb;        // for the log lines
  std::string share_name;  // the share part of the request path
  ShareWriter writer;      // the requesting session
  // Format admission and ownership claim of the share metadata, run last;
  // it returns the refusal to send, or nothing to admit.
  std::function<std::optional<Response>(const ShareConfig&)> after_claim;
};
std::expected<ShareConfig, Response> AdmitWrite(const PeerServerContext& ctx, const AgentConfig& cfg,
                                                const WriteAdmission& w);

// A peer-supplied text made safe for one log line: control characters are
// written as escapes so that a peer cannot forge or split lines.
std::string LogSafe(std::string_view s);

}  // namespace nv
