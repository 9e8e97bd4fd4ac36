// The hosting side of the peer request protocol: one request per stream,
// answered on the same stream (see README.md).
//
//   // on the stream's own task, for every stream a session accepts:
//   HandleStream(ctx, session, peer_key, stream);   // session: the PeerSession
//
// Each verb has its handler in one table (VerbNames() lists them). Verbs are
// compared exactly ("HELLO" is not "hello"). A verb without a handler yet
// ("admin") is answered "unknown_verb", which is also what an older agent
// answers, so senders already cope with it.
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
#include "host/verb_call.h"

namespace nv {

// Serves one stream: reads the request header, answers it, and closes the
// sending side whatever happened. An answer that cannot be written (the
// sender went away) is dropped. `peer_key` is the sender's identity as the
// registrar relayed it.
void HandleStream(const PeerServerContext& ctx, PeerSession& session, const std::string& peer_key,
                  p2p::Stream& stream);

// The part of HandleStream after the header: answers `req`, read from
// `stream` already, and closes the sending side.
void AnswerRequest(const PeerServerContext& ctx, PeerSession& session, const std::string& peer_key, const Request& req,
                   p2p::Stream& stream);

// The verbs served, sorted.
std::vector<std::string_view> VerbNames();

// The "status" answer: every configured share as a folder, in order.
Response StatusAnswer(const AgentConfig& cfg);

}  // namespace nv
