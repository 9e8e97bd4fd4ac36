#include "host/peer_dispatch.h"

#include <map>

#include <fmt/format.h>

#include "config/share_safety.h"
#include "base/log.h"
#include "p2p/framing.h"
#include "host/share_access.h"

namespace nv {

std::string LogSafe(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f)
      out += fmt::format("\\x{:02x}", c);
    else
      out += static_cast<char>(c);
  }
  return out;
}

Response StatusAnswer(const AgentConfig& cfg) {
  Response r = Response::Ok();
  if (!cfg.server) return r;
  for (const auto& s : cfg.server->shares) r.entries.push_back(DirEntry{.name = s.name, .is_dir = true});
  return r;
}

std::expected<ShareConfig, Response> AdmitWrite(const PeerServerContext& ctx, const AgentConfig& cfg,
                                                const WriteAdmission& w) {
  auto share = ResolveShare(cfg, w.share_name);
  if (!share) return std::unexpected(Response::Err("share_not_found"));
  if (!ctx.guard.Acquire(share->name, w.writer)) return std::unexpected(Response::Err("share_busy"));
  // Checked on every write, not only when the share was configured: the
  // protected folders may have moved into the share since.
  if (auto safe = SharePathSafe(share->path, ctx.protected_folders); !safe) {
    Logf("[server] {} on {:?} refused: {}", LogSafe(w.verb), share->name, safe.error().message());
    return std::unexpected(Response::Err("share_unsafe"));
  }
  if (w.after_claim) {
    if (auto refusal = w.after_claim(*share)) return std::unexpected(std::move(*refusal));
  }
  return *share;
}

namespace {

// What a verb's handler decides on.
struct VerbCall {
  const PeerServerContext& ctx;
  const AgentConfig& cfg;
  PeerSession& session;
  const std::string& peer_key;
  const Request& req;
};
using VerbHandler = Response (*)(const VerbCall&);

// Version exchange: the peer's record is kept with the session, ours goes
// back.
Response Hello(const VerbCall& c) {
  if (c.req.peer) {
    c.session.SetPeer(*c.req.peer);
    Logf("[server] Peer {}: {}", c.peer_key, LogSafe(PeerInfoText(*c.req.peer)));
  }
  Response r = Response::Ok();
  r.peer = ThisPeer();
  return r;
}

Response Status(const VerbCall& c) { return StatusAnswer(c.cfg); }

// "admin" and the share verbs ("ls", "get", "put", "put_manifest",
// "sync_done", "history", "history_get", "wipe_share") join the table as
// their handlers arrive; until then the sender learns they are not served.
const std::map<std::string, VerbHandler, std::less<>>& Verbs() {
  static const std::map<std::string, VerbHandler, std::less<>> table = {
      {"hello", Hello},
      {"status", Status},
  };
  return table;
}

}  // namespace

std::vector<std::string_view> VerbNames() {
  std::vector<std::string_view> names;
  for (const auto& [name, handler] : Verbs()) names.push_back(name);
  return names;
}

Response DispatchRequest(const PeerServerContext& ctx, const AgentConfig& cfg, PeerSession& session,
                         const std::string& peer_key, const Request& req) {
  const auto& verbs = Verbs();
  auto it = verbs.find(req.verb);
  if (it == verbs.end()) return Response::Err("unknown_verb");
  return it->second(VerbCall{ctx, cfg, session, peer_key, req});
}

void HandleStream(const PeerServerContext& ctx, PeerSession& session, const std::string& peer_key,
                  p2p::Stream& stream) {
  auto answer = [&](const Response& r) {
    // The sender may be gone already; nothing to tell anyone then.
    (void)p2p::WriteJSON(stream, ToJson(r));
    (void)stream.CloseWrite();
  };
  auto header = p2p::ReadJSON(stream);
  if (!header) return answer(Response::Err("internal_error"));
  auto req = RequestFromJson(*header);
  if (!req) return answer(Response::Err("internal_error"));

  // One copy per request: a configuration change reaches later requests only.
  AgentConfig cfg = *ctx.store.Get();
  Logf("[server] Commande : {} {}", LogSafe(req->verb), LogSafe(req->path));
  if (cfg.server && !cfg.server->enabled) cfg.server.reset();
  answer(DispatchRequest(ctx, cfg, session, peer_key, *req));
}

}  // namespace nv
