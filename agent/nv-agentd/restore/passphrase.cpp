// "check-encryption", "verify-passphrase", "change-passphrase", "wipe-share",
// and the share operations of "job-passphrase".
#include <sys/stat.h>


#include <fmt/format.h>

#include "base/errors.h"
#include "base/log.h"
#include "connect/peer_client.h"
#include "p2p/framing.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "restore/restore.h"

namespace nv {
namespace {

constexpr std::chrono::seconds kPassphraseTimeout{30};
constexpr std::chrono::seconds kWipeTimeout{600};
// A host answers a "get" header at once; the file itself is a few hundred
// bytes.
constexpr auto kCryptoAnswerWait = std::chrono::minutes(1);

constexpr std::string_view kCryptoFile = crypto::kCryptoConfigFileName;

Result<const Json*> PayloadObject(const std::optional<Json>& payload) {
  if (!payload) return Fail(Error("invalid payload: no payload"));
  if (!payload->is_object()) return Fail(Error("invalid payload: not an object"));
  return &*payload;
}

// A greeted session with `agent_id` from the pool, for the commands that
// write to a share.
Result<SessionLease> ConnectToAgent(RestoreParts& parts, const std::string& agent_id, std::chrono::seconds timeout) {
  auto cfg = parts.store.Get();
  auto lease = parts.sessions.Take(parts.stop, std::chrono::steady_clock::now() + timeout, *cfg, agent_id);
  if (!lease) return Fail(Error::Wrap(fmt::format("agent \"{}\" inaccessible : {}", agent_id, lease.error().message()),
                                      lease.error()));
  return std::move(*lease);
}

// The bytes of the share's encryption file, read over `s` as a remote
// source reads it; nothing when the share exists without one. Every other
// failure (unknown share, a host error, a lost session) is an error, never
// "not encrypted".
Result<std::optional<std::string>> GetCryptoFile(SessionLease& lease, const std::string& share,
                                                 std::chrono::steady_clock::time_point deadline) {
  PeerSession& s = *lease;
  auto st = s.transport().OpenStream(deadline);
  if (!st) return Fail(ConnErr(s.transport(), Wrapf(st.error(), "get stream: {}")));
  Request r{.verb = "get", .path = share + "/" + std::string(kCryptoFile)};
  if (auto w = p2p::WriteJSON(*st, ToJson(r)); !w) return Fail(ConnErr(s.transport(), w.error()));
  (void)st->CloseWrite();
  st->SetReadDeadline(std::chrono::steady_clock::now() + kCryptoAnswerWait);
  auto j = p2p::ReadJSON(*st);
  if (!j) {
    lease.Discard();
    return Fail(ConnErr(s.transport(), Wrapf(j.error(), "get: {}")));
  }
  auto a = ResponseFromJson(*j);
  if (!a) {
    lease.Discard();
    return Fail(Wrapf(a.error(), "get: {}"));
  }
  if (a->status == "error") {
    if (a->error == "path_not_found") return std::optional<std::string>{};
    return Fail(RemoteError(s.PeerVersion(), a->error));
  }
  // "skip": the file is there and empty, which no parser accepts.
  if (a->status == "skip") return std::optional<std::string>(std::string());
  if (a->file_size < 0 || a->file_size > kMaxSmallFile) {
    lease.Discard();
    return Fail(Errorf("the hosting agent announced an encryption file of {} bytes", a->file_size));
  }
  std::string text(static_cast<size_t>(a->file_size), '\0');
  if (auto rd = p2p::ReadExact(*st, {reinterpret_cast<uint8_t*>(text.data()), text.size()}); !rd) {
    lease.Discard();
    return Fail(ConnErr(s.transport(), rd.error()));
  }
  return std::optional<std::string>(std::move(text));
}

// Re-wraps the key of `share` on `agent_id` and checks that the host
// stored the new parameters.
Result<void> ChangeRemote(RestoreParts& parts, const std::string& agent_id, const std::string& share,
                          const std::string& old_passphrase, const std::string& new_passphrase) {
  SessionLease lease = TRY(ConnectToAgent(parts, agent_id, kPassphraseTimeout));
  // A session that wrote into a share stays its writer on the host until
  // it ends: kept for reuse, it would hold off the next backup there.
  lease.Discard();
  const auto deadline = std::chrono::steady_clock::now() + kPassphraseTimeout;
  auto text = TRY_CTX(GetCryptoFile(lease, share, deadline), "encryption config: {}");
  if (!text) return Fail(Errorf("share {:?} is not encrypted", share));
  crypto::CryptoConfig cfg = TRY_CTX(crypto::ParseCryptoConfig(*text), "encryption config: {}");
  crypto::CryptoConfig next = TRY(crypto::RewrapKey(cfg, old_passphrase, new_passphrase));
  TRY_CTX(UploadCryptoConfig(*lease, share, next, parts.me), "upload config : {}");
  // A host may answer the upload with "skip" (a file of the same size and
  // about the same time is taken for the same file) and keep the old
  // wrapped key: only what it serves back tells.
  auto stored = TRY_CTX(GetCryptoFile(lease, share, deadline), "upload config : reading it back: {}");
  if (!stored || *stored != next.Marshal())
    return Fail(Errorf("upload config : agent {:?} kept the old encryption parameters of share {:?}", agent_id,
                       share));
  Logf("[restore] Passphrase of share {}:{} changed", agent_id, share);
  return {};
}

// Re-wraps the key in the encryption file of a share folder of this
// machine.
Result<void> ChangeLocal(const std::string& folder, const std::string& old_passphrase,
                         const std::string& new_passphrase) {
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0) return Fail(Error::FromErrno(errno, folder));
  if (!S_ISDIR(st.st_mode)) return Fail(Errorf("{}: not a folder", folder));
  const std::string path = folder + "/" + std::string(kCryptoFile);
  auto text = platform::ReadFile(path);
  if (!text) {
    // Only a folder without the file is a plain share; a file that is there
    // but cannot be read must not pass for one.
    if (text.error().errnum() == ENOENT)
      return Fail(WithIssue("passphrase_not_needed", {}, Error("the local share is not encrypted")));
    return Fail(Wrapf(text.error(), "unreadable encryption config: {}"));
  }
  crypto::CryptoConfig cfg = TRY_CTX(crypto::ParseCryptoConfig(*text), "unreadable encryption config: {}");
  crypto::CryptoConfig next = TRY(crypto::RewrapKey(cfg, old_passphrase, new_passphrase));
  const std::string out = next.Marshal();
  TRY_CTX(WriteFileAtomic(path, out, 0644), "writing config: {}");
  auto back = platform::ReadFile(path);
  if (!back) return Fail(Wrapf(back.error(), "writing config: reading it back: {}"));
  if (*back != out) return Fail(Errorf("writing config: {} does not hold the new parameters", path));
  Logf("[restore] Passphrase of the share folder {} changed", folder);
  return {};
}

// A share name, not a path: the host resolves it among its shares.
bool BareShareName(const std::string& s) {
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos &&
         s.find('\\') == std::string::npos;
}

}  // namespace

Result<Json> Restores::CheckEncryption(const std::optional<Json>& payload) {
  const Json& p = *TRY(PayloadObject(payload));
  SourceSpec spec = TRY_CTX(SourceSpecFromJson(p), "invalid payload: {}");
  auto src = TRY(Source(spec, kPassphraseTimeout));
  auto cfg = TRY(FetchCryptoConfigFromSource(*src));
  Json out = Json::object();
  out["encrypted"] = cfg.has_value();
  return out;
}

Result<Json> Restores::VerifyPassphrase(const std::optional<Json>& payload) {
  const Json& p = *TRY(PayloadObject(payload));
  SourceSpec spec = TRY_CTX(SourceSpecFromJson(p), "invalid payload: {}");
  std::string passphrase = TRY_CTX(PayloadText(p, "passphrase"), "invalid payload: {}");
  auto src = TRY(Source(spec, kPassphraseTimeout));
  TRY(DeriveKeyForSource(*src, passphrase));
  Json out = Json::object();
  out["ok"] = true;
  return out;
}

Result<Json> Restores::ChangePassphrase(const std::optional<Json>& payload) {
  const Json& p = *TRY(PayloadObject(payload));
  SourceSpec spec = TRY_CTX(SourceSpecFromJson(p), "invalid payload: {}");
  std::string old_passphrase = TRY_CTX(PayloadText(p, "old_passphrase"), "invalid payload: {}");
  std::string new_passphrase = TRY_CTX(PayloadText(p, "new_passphrase"), "invalid payload: {}");
  if (new_passphrase.empty()) return Fail(Error("new passphrase is empty"));
  if (!spec.local_path.empty())
    TRY(ChangeLocal(spec.local_path, old_passphrase, new_passphrase));
  else
    TRY(ChangeRemotePassphrase(spec.agent_id, spec.share, old_passphrase, new_passphrase));
  Json out = Json::object();
  out["ok"] = true;
  return out;
}

Result<Json> Restores::WipeShare(const std::optional<Json>& payload) {
  const Json& p = *TRY(PayloadObject(payload));
  std::string agent_id = TRY_CTX(PayloadText(p, "agent_id"), "invalid payload: {}");
  std::string share = TRY_CTX(PayloadText(p, "share"), "invalid payload: {}");
  bool force = TRY_CTX(PayloadFlag(p, "force_claim"), "invalid payload: {}");
  if (agent_id.empty() || share.empty()) return Fail(Error("agent id and share name are both required"));
  if (!BareShareName(share)) return Fail(Errorf("invalid share name {:?}: expected a share name, not a path", share));

  SessionLease lease = TRY(ConnectToAgent(parts_, agent_id, kWipeTimeout));
  // The wipe makes this session the share's writer on the host: kept, it
  // would hold off the next backup into it.
  lease.Discard();
  auto deleted = WipeRemoteShare(*lease, share, force, parts_.me);
  Json out = Json::object();
  if (!deleted) {
    // Another installation with this agent id owns the share; nothing was
    // deleted. The user is asked whether to take it over.
    const Error& e = deleted.error();
    auto issue = IssueOf(e);
    if (!e.is(kErrInstanceMismatch) || !issue || issue->code != "instance_mismatch") return Fail(e);
    out["deleted"] = 0;
    if (auto o = issue->args.find("owner"); o != issue->args.end() && !o->second.empty())
      out["takeover_owner"] = o->second;
    if (auto l = issue->args.find("label"); l != issue->args.end() && !l->second.empty())
      out["takeover_label"] = l->second;
    Logf("[restore] Wipe of {}:{}: the share belongs to another installation {:?}", agent_id, share,
         out.value("takeover_owner", ""));
    return out;
  }
  // The next backup into the share starts from nothing.
  parts_.scheduler.ForgetShareState(agent_id, share);
  Logf("[restore] Share {}:{} wiped: {} entries deleted", agent_id, share, *deleted);
  out["deleted"] = *deleted;
  return out;
}

Result<bool> Restores::ShareEncrypted(const std::string& agent_id, const std::string& share) {
  auto src = TRY(Source(SourceSpec{.agent_id = agent_id, .share = share}, kPassphraseTimeout));
  auto cfg = TRY(FetchCryptoConfigFromSource(*src));
  return cfg.has_value();
}

Result<void> Restores::ChangeRemotePassphrase(const std::string& agent_id, const std::string& share,
                                              const std::string& old_passphrase,
                                              const std::string& new_passphrase) {
  if (agent_id.empty() || share.empty()) return Fail(Error("agent_id and share required"));
  if (new_passphrase.empty()) return Fail(Error("new passphrase is empty"));
  return ChangeRemote(parts_, agent_id, share, old_passphrase, new_passphrase);
}

}  // namespace nv
