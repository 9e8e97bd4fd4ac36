#include "host/peer_dispatch.h"

#include <sys/stat.h>

#include <map>

#include <fmt/format.h>

#include "base/errors.h"
#include "base/log.h"
#include "base/strings.h"
#include "config/share_safety.h"
#include "host/mirror.h"
#include "host/read_verbs.h"
#include "host/receive.h"
#include "host/share_access.h"
#include "host/share_meta.h"
#include "host/wipe.h"
#include "p2p/framing.h"

namespace nv {

std::string FormatSize(int64_t b) {
  if (b < 1024) return fmt::format("{} B", b);
  if (b < 1048576) return fmt::format("{:.1f} KiB", static_cast<double>(b) / 1024);
  if (b < 1073741824) return fmt::format("{:.1f} MiB", static_cast<double>(b) / 1048576);
  return fmt::format("{:.1f} GiB", static_cast<double>(b) / 1073741824);
}

Response StatusAnswer(const AgentConfig& cfg) {
  Response r = Response::Ok();
  if (!cfg.server) return r;
  for (const auto& s : cfg.server->shares) r.entries.push_back(DirEntry{.name = s.name, .is_dir = true});
  return r;
}

namespace {

// Format stamp and ownership claim on the share's root document, through
// the share's metadata cache (so that they and the entries of the root
// travel in one document).
std::optional<Response> AdmitMetadata(const WriteAdmission& w, const ShareConfig& share, ShareWork& work) {
  bool writable = false;
  if (auto r = work.meta.Read(share.path, [&](const MetaDoc& root) { writable = ShareWritable(root); }); !r) {
    // Written back as empty, it would lose the owner, the format stamp and
    // every encrypted name: leave it alone and refuse.
    Logf("[server] {} on {:?} refused: {}", LogSafe(w.verb), share.name, r.error().message());
    return Response::Err("internal_error");
  }
  if (!writable) {
    Logf("[server] {} on {:?} refused: share written by a newer version of Nuvela", LogSafe(w.verb), share.name);
    return Response::Err("share_too_new");
  }
  OwnerCheck owner;
  auto r = work.meta.Update(share.path, [&](MetaDoc& d) {
    bool changed = false;
    if (NeedsFormatStamp(d)) {
      d.format = kShareFormat;
      d.min_reader = kShareFormat;
      changed = true;
    }
    owner = CheckAndClaimOwner(d, w.peer_key, w.instance_id, w.label, w.force_claim);
    return changed || owner.changed;
  });
  if (!r) {
    Logf("[server] {} on {:?} refused: {}", LogSafe(w.verb), share.name, r.error().message());
    return Response::Err("internal_error");
  }
  switch (owner.verdict) {
    case OwnerVerdict::kAccepted:
      return std::nullopt;
    case OwnerVerdict::kOwnedByOther: {
      Response e = Response::Err("share_owned");
      e.owner_id = owner.owner_key;
      return e;
    }
    case OwnerVerdict::kOtherInstance: {
      Response e = Response::Err("share_instance_mismatch");
      e.owner_id = owner.owner_key;
      e.owner_label = owner.owner_label;
      return e;
    }
  }
  return std::nullopt;
}

bool IsFolder(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::expected<Admitted, Response> AdmitWrite(const PeerServerContext& ctx, const AgentConfig& cfg,
                                             const WriteAdmission& w) {
  auto share = ResolveShare(cfg, w.share_name);
  if (!share) return std::unexpected(Response::Err("share_not_found"));
  // A share folder that is missing (a disk not mounted) is not recreated:
  // the backup would fill whatever disk holds its parent.
  if (!IsFolder(share->path)) {
    Logf("[server] {} on {:?} refused: share folder {} is missing", LogSafe(w.verb), share->name, share->path);
    return std::unexpected(Response::Err("share_not_found"));
  }
  ShareLease lease = ctx.guard.Acquire(share->name, w.writer);
  if (!lease) return std::unexpected(Response::Err("share_busy"));
  // Checked during writes, not only when the share was configured: the
  // protected folders may have moved into the share since. A verdict
  // serves the writes of the next second.
  const auto now = std::chrono::steady_clock::now();
  if (!lease->CheckedSafe(share->path, now)) {
    if (auto safe = SharePathSafe(share->path, ctx.protected_folders); !safe) {
      Logf("[server] {} on {:?} refused: {}", LogSafe(w.verb), share->name, safe.error().message());
      return std::unexpected(Response::Err("share_unsafe"));
    }
    lease->NoteSafe(share->path, now);
  }
  if (auto refusal = AdmitMetadata(w, *share, *lease)) return std::unexpected(std::move(*refusal));
  return Admitted{std::move(*share), std::move(lease)};
}

std::expected<Admitted, Response> AdmitWrite(const VerbCall& c) {
  PeerSession& s = c.session;
  return AdmitWrite(c.ctx, c.cfg,
                    WriteAdmission{.verb = c.req.verb,
                                   .share_name = ParsePath(c.req.path).share,
                                   .writer = ShareWriter{&s.transport(), [&s] { return s.transport().Lost(); }},
                                   .peer_key = c.peer_key,
                                   .instance_id = c.req.instance_id,
                                   .label = c.req.label,
                                   .force_claim = c.req.force_claim});
}

namespace {

// A handler answers with its return value, or answers on the stream itself
// (verbs with data after the header) and returns nothing.
using VerbHandler = std::optional<Response> (*)(const VerbCall&);

// Version exchange: the peer's record is kept with the session, ours goes
// back.
std::optional<Response> Hello(const VerbCall& c) {
  if (c.req.peer) {
    c.session.SetPeer(*c.req.peer);
    Logf("[server] Peer {}: {}", c.peer_key, LogSafe(PeerInfoText(c.session.Peer().value_or(PeerInfo{}))));
  }
  Response r = Response::Ok();
  r.peer = ThisPeer();
  return r;
}

std::optional<Response> Status(const VerbCall& c) { return StatusAnswer(c.cfg); }

// "admin" joins the table when its handler arrives; until then the sender
// learns it is not served.
const std::map<std::string, VerbHandler, std::less<>>& Verbs() {
  static const std::map<std::string, VerbHandler, std::less<>> table = {
      {"hello", Hello},
      {"status", Status},
      {"ls", HandleLs},
      {"get", HandleGet},
      {"put", HandlePut},
      {std::string(kPutFilesVerb), HandlePutFiles},
      {"put_manifest", HandlePutManifest},
      {std::string(kPutManifestStreamVerb), HandlePutManifestStream},
      {"sync_done", HandleSyncDone},
      {"history", HandleHistory},
      {"history_get", HandleHistoryGet},
      {"wipe_share", HandleWipeShare},
  };
  return table;
}

}  // namespace

std::vector<std::string_view> VerbNames() {
  std::vector<std::string_view> names;
  for (const auto& [name, handler] : Verbs()) names.push_back(name);
  return names;
}

void AnswerRequest(const PeerServerContext& ctx, PeerSession& session, const std::string& peer_key, const Request& req,
                   p2p::Stream& stream) {
  // One copy per request: a configuration change reaches later requests only.
  AgentConfig cfg = *ctx.store.Get();
  Logf("[server] Commande : {} {}", LogSafe(req.verb), LogSafe(req.path));
  if (cfg.server && !cfg.server->enabled) cfg.server.reset();
  const auto& verbs = Verbs();
  auto it = verbs.find(req.verb);
  if (it == verbs.end()) {
    (void)p2p::WriteJSON(stream, ToJson(Response::Err("unknown_verb")));
  } else if (auto r = it->second(VerbCall{ctx, cfg, session, peer_key, req, &stream})) {
    // The sender may be gone already; nothing to tell anyone then.
    (void)p2p::WriteJSON(stream, ToJson(*r));
  }
  (void)stream.CloseWrite();
}

void HandleStream(const PeerServerContext& ctx, PeerSession& session, const std::string& peer_key,
                  p2p::Stream& stream) {
  // A sender writes the header as soon as it opens the stream; one that
  // does not would keep a task of the session's pool for nothing.
  stream.SetReadDeadline(p2p::Clock::now() + ctx.header_deadline);
  auto header = p2p::ReadJSON(stream);
  if (!header && header.error().is(kDeadlineExceeded)) {
    stream.CancelRead(kHeaderLateCode);
    stream.CancelWrite(kHeaderLateCode);
    return;
  }
  stream.SetReadDeadline(std::nullopt);
  auto req = header ? RequestFromJson(*header) : Result<Request>(Fail(header.error()));
  if (!req) {
    (void)p2p::WriteJSON(stream, ToJson(Response::Err("internal_error")));
    (void)stream.CloseWrite();
    return;
  }
  AnswerRequest(ctx, session, peer_key, *req, stream);
}

}  // namespace nv
