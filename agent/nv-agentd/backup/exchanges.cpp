/*
 * Performs the requests of a backup run other than sending its files, plus the remote wipe, and
 * turns the host's answer codes into errors. OpenStream gives each request its stream, the request
 * goes out as a JSON header, and ReadAnswer brings back the answer, whose status the caller must
 * judge; WipeRemoteShare reads its answer itself. TransferState carries results between steps:
 * SendManifest stores the snapshot name in it, SendSyncDone the share's usage. Several refusals
 * wrap a kErr value, which is how FatalForJob recognises them.
 */
#include "backup/exchanges.h"

#include <array>
#include <istream>
#include <streambuf>

#include <fmt/format.h>

#include "base/errors.h"
#include "base/json.h"
#include "base/log.h"
#include "connect/peer_client.h"
#include "host/mirror.h"
#include "host/verb_call.h"
#include "p2p/framing.h"

namespace nv {

namespace {

// What the session's greeting said of the peer's version, for issues.
std::map<std::string, std::string> VersionArg(PeerSession& s) {
  std::string v = s.PeerVersion();
  // With no version known the map is empty, so the issue carries no "version" argument rather than
  // an empty one.
  if (v.empty()) return {};
  return {{"version", v}};
}

// One exchange's stream, header and answer.
struct Exchange {
  p2p::Stream stream;
  Response answer;
};

// `what` only labels the exchange in the message: with "get", a failure reads "get stream: "
// followed by the cause.
Result<p2p::Stream> OpenStream(PeerSession& s, const char* what) {
  auto st = s.transport().OpenStream();
  if (!st) return Fail(ConnErr(s.transport(), Wrapf(st.error(), "{} stream: {}", what)));
  return std::move(*st);
}

// An answer whose status is "error" is still a success here, so callers must look at the status.
// Only the read passes through ConnErr: once the JSON has arrived, a malformed answer is not a
// connection failure.
Result<Response> ReadAnswer(PeerSession& s, p2p::Stream& st, const char* what) {
  auto j = p2p::ReadJSON(st);
  if (!j) return Fail(ConnErr(s.transport(), Wrapf(j.error(), "{}: {}", what)));
  auto r = ResponseFromJson(*j);
  if (!r) return Fail(Wrapf(r.error(), "{}: {}", what));
  return std::move(*r);
}

}  // namespace

Error ShareNotFoundErr(const std::string& share) {
  return WithIssue("share_not_found", {},
                   Error::Wrap(fmt::format("{}: the destination agent has no share named {:?}",
                                           kErrShareNotFound.message, share),
                               Error(kErrShareNotFound)));
}

// For answers that report usage; ManifestRefusal builds its own quota error from the bytes needed.
// The issue takes raw byte counts, the message formatted sizes.
Error QuotaErr(const Response& a) {
  return WithIssue("quota_exceeded",
                   {{"quota", std::to_string(a.quota_bytes)}, {"used", std::to_string(a.used_bytes)}},
                   Error::Wrap(fmt::format("{}: {} used of {} allowed — reduce the source or raise the quota on the "
                                           "server",
                                           kErrQuotaExceeded.message, FormatSize(a.used_bytes),
                                           FormatSize(a.quota_bytes)),
                               Error(kErrQuotaExceeded)));
}

// Wraps no kErr value, unlike its neighbours, so FatalForJob returns false for it.
Error PathTooLongErr(const std::string& rel) {
  return WithIssue("path_too_long", {{"path", rel}},
                   Errorf("path too long on the server: {} — shorten the tree or the names", rel));
}

Error ShareOwnedErr(const Response& a) {
  return WithIssue("share_owned", {{"owner", a.owner_id}},
                   Error::Wrap(fmt::format("{} {:?} — reconnect with that agent_id, or empty the share directory on "
                                           "the server to start over",
                                           kErrShareOwned.message, a.owner_id),
                               Error(kErrShareOwned)));
}

// Tests the kind of the error, not its text or issue. ShareNotFoundErr, QuotaErr and ShareOwnedErr
// match because they wrap their kind; a new refusal that must stop the run has to do the same or
// be added here.
bool FatalForJob(const Error& err) {
  return err.is(kErrConnectionLost) || err.is(kErrShareBusy) || err.is(kErrShareOwned) ||
         err.is(kErrQuotaExceeded) || err.is(kErrShareNotFound) || err.is(kErrInstanceMismatch) ||
         err.is(kErrHostFailed) || err.is(kCanceled);
}

Result<std::optional<crypto::CryptoConfig>> FetchCryptoConfig(PeerSession& s, const std::string& share) {
  p2p::Stream st = TRY(OpenStream(s, "get"));
  // The parameters are fetched like a file at the share's root: share "docs" asks for
  // "docs/_nv_crypto.json". A failed write leaves here without ConnErr, which RunOn applies to
  // whatever error this function returns.
  TRY(p2p::WriteJSON(st, ToJson(Request{.verb = "get", .path = share + "/_nv_crypto.json"})));
  (void)st.CloseWrite();
  Response a = TRY(ReadAnswer(s, st, "get"));
  if (a.status == "error") return std::optional<crypto::CryptoConfig>{};
  // The size is the host's word, so it is checked before memory is taken. Up to 1 << 20 = 1048576
  // bytes pass; a negative size would turn into a huge size_t in the next line.
  if (a.file_size < 0 || a.file_size > (1 << 20)) return Fail(Errorf("encryption parameters of {} bytes", a.file_size));
  std::string text(static_cast<size_t>(a.file_size), '\0');
  // The content follows the answer on the same stream, so ReadAnswer must have consumed the answer
  // first.
  if (auto r = p2p::ReadExact(st, {reinterpret_cast<uint8_t*>(text.data()), text.size()}); !r)
    return Fail(ConnErr(s.transport(), r.error()));
  return std::optional<crypto::CryptoConfig>(TRY(crypto::ParseCryptoConfig(text)));
}

Result<void> UploadCryptoConfig(PeerSession& s, const std::string& share, const crypto::CryptoConfig& cfg,
                                const Sender& me) {
  // Marshalled before the header is built, because the header announces the exact size of this
  // text.
  const std::string text = cfg.Marshal();
  p2p::Stream st = TRY(OpenStream(s, "put"));
  Request r{.verb = "put",
            .path = share,
            .file_name = "_nv_crypto.json",
            .file_size = static_cast<int64_t>(text.size()),
            .mod_time = Timestamp::Now(),
            .instance_id = me.instance_id,
            .label = me.label};
  TRY(p2p::WriteJSON(st, ToJson(r)));
  // The host answers before the content is sent: "error" refuses it, "skip" ends the exchange
  // without a body, and other statuses are taken as the go-ahead. The write side must therefore
  // stay open until the body is out.
  Response a = TRY(ReadAnswer(s, st, "put"));
  if (a.status == "error") {
    if (a.error == "share_not_found") return Fail(ShareNotFoundErr(share));
    return Fail(Error(a.error));
  }
  if (a.status == "skip") return {};
  TRY(ConnErr(s.transport(), st.Write({reinterpret_cast<const uint8_t*>(text.data()), text.size()})));
  (void)st.CloseWrite();
  // A second answer follows the body, and only "ok" counts as stored.
  Response done = TRY(ReadAnswer(s, st, "confirmation"));
  if (done.status != "ok") return Fail(Errorf("storing the encryption parameters: {}", done.error));
  return {};
}

Result<bool> ShareNonEmpty(PeerSession& s, const std::string& share) {
  p2p::Stream st = TRY(OpenStream(s, "ls"));
  TRY(p2p::WriteJSON(st, ToJson(Request{.verb = "ls", .path = share})));
  (void)st.CloseWrite();
  Response a = TRY(ReadAnswer(s, st, "ls"));
  if (a.status == "error") {
    // An older host lists nothing: it cannot say whether the share is
    // empty, and encryption must not start over a plain share.
    if (a.error == "unknown_verb") return Fail(Error("the destination agent cannot list the share: update it"));
    return false;
  }
  // Names that start with "_nv" do not count: a share with only "_nv_crypto.json" is empty, one
  // with "docs" or "_n" is not.
  for (const auto& e : a.entries)
    if (e.name.size() < 3 || e.name.compare(0, 3, "_nv") != 0) return true;
  return false;
}

namespace {

// Shared by the manifest's and the wipe's refusals, so that both report the same issue.
Error ShareUnsafeErr(const std::string& share) {
  return WithIssue("share_unsafe", {},
                   Errorf("share {:?} is refused by the destination agent: its folder contains that machine's home "
                          "folder or Nuvela data — choose a dedicated subfolder there",
                          share));
}

Error ShareTooNewErr(PeerSession& s, const std::string& share) {
  return WithIssue("share_too_new", VersionArg(s),
                   Errorf("share {:?} was written by a newer version of Nuvela than the destination agent's: "
                          "update that agent",
                          share));
}

// The share-wide refusals of a manifest, by code.
std::optional<Error> ManifestRefusal(PeerSession& s, const std::string& share, const Response& a,
                                     int64_t source_bytes) {
  // Codes not listed here give nullopt, "unknown_verb" among them; SendManifest then decides
  // between going on without history and failing as a host error.
  const std::string& c = a.error;
  if (c == "share_busy") return Error(kErrShareBusy);
  if (c == "share_owned") return ShareOwnedErr(a);
  if (c == "share_unsafe") return ShareUnsafeErr(share);
  if (c == "share_too_new") return ShareTooNewErr(s, share);
  // The issue names the bytes needed, not those used as in QuotaErr: the whole source is set
  // against the quota. With a quota of 100 and a source of 150 it carries quota 100 and needed
  // 150.
  if (c == "quota_exceeded")
    return WithIssue("quota_exceeded",
                     {{"quota", std::to_string(a.quota_bytes)}, {"needed", std::to_string(source_bytes)}},
                     Error::Wrap(fmt::format("{}: share {:?} allows at most {}, this backup needs {} — reduce the "
                                             "source or raise the quota on the server",
                                             kErrQuotaExceeded.message, share, FormatSize(a.quota_bytes),
                                             FormatSize(source_bytes)),
                                 Error(kErrQuotaExceeded)));
  if (c == "share_encrypted")
    return WithIssue("share_encrypted", {}, Errorf("share {:?} is encrypted: this task must use its passphrase", share));
  if (c == "share_not_found") return ShareNotFoundErr(share);
  if (c == "share_not_encrypted")
    return WithIssue("share_not_encrypted", {},
                     Errorf("share {:?} is not encrypted: remove the passphrase from this task, or use another "
                            "destination",
                            share));
  if (c == "share_instance_mismatch") return InstanceMismatchError(a.owner_id, a.owner_label);
  return std::nullopt;
}

// The listing as a header field fits one frame with this much to spare for
// the other keys.
constexpr size_t kHeaderListingBudget = p2p::kMaxFrameBytes - 64 * 1024;

// The index as the host sends it after its answer: exactly `left` bytes of
// the stream, read in chunks as the parser asks for them.
class IndexStreamBuf final : public std::streambuf {
 public:
  // Holds the reader by reference, so the reader must outlive this object. SendManifest declares
  // its stream first, which destroys it last.
  IndexStreamBuf(ByteReader& in, uint64_t left) : in_(in), left_(left) {}
  // The parser behind the istream sees nothing but an end of file, so the real cause is kept here
  // for SendManifest to pick up.
  const std::optional<Error>& error() const { return error_; }
  uint64_t left() const { return left_; }

 protected:
  // Called when the characters in buf_ are used up. It refills the buffer and returns the next
  // character without consuming it, as streambuf requires.
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (left_ == 0 || error_) return traits_type::eof();
    // Bounded by what is left, so that a read does not go past the announced index. With 100000
    // bytes left it asks for 65536 and, if those all come, for 34464 next; a shorter read only
    // means more rounds.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(left_, buf_.size()));
    auto n = in_.Read({reinterpret_cast<uint8_t*>(buf_.data()), want});
    // Zero bytes while some are still due means the stream ended early. The stored error makes
    // later calls return end of file without touching the stream again.
    if (!n || *n == 0) {
      error_ = n ? Error(p2p::kUnexpectedEnd) : n.error();
      return traits_type::eof();
    }
    // Counted when fetched, not when parsed: left() does not include characters still waiting in
    // buf_.
    left_ -= *n;
    setg(buf_.data(), buf_.data(), buf_.data() + *n);
    return traits_type::to_int_type(*gptr());
  }

 private:
  ByteReader& in_;
  uint64_t left_;
  std::array<char, 64 * 1024> buf_;
  std::optional<Error> error_;
};

}  // namespace

Result<bool> SendManifest(PeerSession& s, const std::string& share, const std::string& body, size_t count,
                          int64_t source_bytes, bool force_claim, const Sender& me, TransferState& st,
                          const IndexSink& sink) {
  // The snapshot name sent is a proposal; the name in the host's answer replaces it in `st`
  // further down.
  Request r{.verb = std::string(kPutManifestStreamVerb),
            .path = share,
            .snapshot_name = st.snap_name,
            .instance_id = me.instance_id,
            .label = me.label,
            .force_claim = force_claim,
            .source_bytes = source_bytes,
            .defer_last_sync = true};
  // As a header field each path takes quotes and a comma instead of its
  // NUL, escapes aside.
  const size_t header_size = body.size() + 3 * count;
  // For the streaming verb this is the length of the body after the header. The fallback sets it
  // back to 0, since its listing travels inside the header.
  r.file_size = static_cast<int64_t>(body.size());

  p2p::Stream stream = TRY(OpenStream(s, "manifest"));
  TRY(ConnErr(s.transport(), p2p::WriteJSON(stream, ToJson(r))));
  // A host that refuses early stops reading: the answer says why.
  if (!body.empty()) (void)stream.Write({reinterpret_cast<const uint8_t*>(body.data()), body.size()});
  (void)stream.CloseWrite();
  Response a = TRY(ReadAnswer(s, stream, "manifest"));

  if (a.status == "error" && a.error == "unknown_verb") {
    // Example: the paths "a" and "b/c" make a body of 6 bytes, and the estimate is 6 + 3 * 2 = 12.
    // As quoted strings with commas they take 10, so the estimate has one byte to spare per path
    // before escapes.
    if (header_size > kHeaderListingBudget) {
      Logf("[transfer] manifest: the destination agent is too old for a listing of {} entries — transfer without "
           "index and without deletions",
           count);
      return false;
    }
    r.verb = "put_manifest";
    r.file_size = 0;
    r.source_files.reserve(count);
    // Cuts the body at its NULs: for "a" and "b/c" the ends are 1 and 5, the next starts 2 and 6,
    // and 6 is the size, which ends the loop. The last path needs its NUL too: without it `end`
    // would be npos, `end + 1` would wrap to 0 and the loop would start over.
    for (size_t at = 0; at < body.size();) {
      const size_t end = body.find('\0', at);
      r.source_files.push_back(body.substr(at, end - at));
      at = end + 1;
    }
    // The first stream's write side is already closed, so the second attempt needs a new stream.
    stream = TRY(OpenStream(s, "manifest"));
    TRY(ConnErr(s.transport(), p2p::WriteJSON(stream, ToJson(r))));
    (void)stream.CloseWrite();
    a = TRY(ReadAnswer(s, stream, "manifest"));
  }
  if (a.status == "error") {
    if (auto refusal = ManifestRefusal(s, share, a, source_bytes)) return Fail(std::move(*refusal));
    // Reached only when the host refused the older "put_manifest" as well.
    if (a.error == "unknown_verb") {
      Logf("[transfer] manifest: unknown_verb — transfer without history");
      return false;
    }
    // The host could not do the mirror: sending files now would replace
    // them without archiving. Try again later.
    return Fail(Error::Wrap(kErrHostFailed, fmt::format("manifest: the destination agent answered {}", a.error),
                            Error(a.error)));
  }
  if (a.status != "ok")
    return Fail(Error::OfKind(kErrHostFailed, fmt::format("manifest: unexpected answer {:?}", a.status)));
  // Later steps must use this name: RunOn copies it into the SendContext after this function
  // returns.
  st.snap_name = a.file_name;
  // No index bytes still counts as having an index, an empty one. The sink is never called, and
  // RunOn's table stays at kNothing throughout.
  if (a.file_size <= 0) return true;
  // The index follows the answer on the same stream, and `file_size` in the answer is its length.
  IndexStreamBuf buf(stream, static_cast<uint64_t>(a.file_size));
  std::istream in(&buf);
  size_t entries = 0;
  auto decoded = DecodeManifestIndex(in, [&](std::string&& path, IndexEntry&& e) {
    ++entries;
    return sink(std::move(path), std::move(e));
  });
  // The stream's error is looked at before the parser's: a lost connection looks to the parser
  // like a cut-off index, and its complaint would hide the cause.
  if (buf.error()) return Fail(ConnErr(s.transport(), Wrapf(*buf.error(), "manifest index: {}")));
  if (!decoded) return Fail(Error::Wrap(kErrHostFailed, decoded.error().message(), decoded.error()));
  // The parser was satisfied although announced bytes were never fetched, so the announced length
  // and the content disagree.
  if (buf.left() != 0) return Fail(Error::OfKind(kErrHostFailed, "manifest index: shorter than announced"));
  Logf("[transfer] Server index: {} entrie(s)", entries);
  return true;
}

// RunOn calls this after SendTree has returned. The usage in `st` is written only when the host
// reports no error.
Result<void> SendSyncDone(PeerSession& s, const std::string& share, const Sender& me, TransferState& st) {
  p2p::Stream stream = TRY(OpenStream(s, "sync_done"));
  TRY(ConnErr(s.transport(),
              p2p::WriteJSON(stream, ToJson(Request{.verb = "sync_done",
                                                    .path = share,
                                                    .instance_id = me.instance_id,
                                                    .label = me.label}))));
  (void)stream.CloseWrite();
  Response a = TRY(ReadAnswer(s, stream, "sync_done"));
  if (a.status == "error") {
    // A host without this verb does not fail the run; `used_bytes` and `quota_bytes` then keep
    // their earlier values.
    if (a.error == "unknown_verb") return {};
    if (a.error == "share_not_found") return Fail(ShareNotFoundErr(share));
    return Fail(Errorf("sync_done: {}", a.error));
  }
  st.used_bytes = a.used_bytes;
  st.quota_bytes = a.quota_bytes;
  return {};
}

namespace {

// The wipe's refusals, by code.
Error WipeRefusal(PeerSession& s, const std::string& share, const Response& a) {
  const std::string& c = a.error;
  if (c == "share_busy") return Error(kErrShareBusy);
  if (c == "share_owned")
    return WithIssue("share_owned", {{"owner", a.owner_id}},
                     Error::OfKind(kErrShareOwned, fmt::format("{} {:?}", kErrShareOwned.message, a.owner_id)));
  if (c == "share_unsafe") return ShareUnsafeErr(share);
  // A failure here, unlike in SendManifest and SendSyncDone, because a wipe has no fallback.
  if (c == "unknown_verb")
    return WithIssue("peer_too_old", VersionArg(s),
                     Error("the destination agent is too old to wipe a share remotely: update it, or empty the share "
                           "directory on the server"));
  if (c == "share_too_new") return ShareTooNewErr(s, share);
  if (c == "share_not_found")
    return WithIssue("share_not_found", {},
                     Error::OfKind(kErrShareNotFound, fmt::format("share {:?} does not exist on this agent", share)));
  if (c == "permission_denied") return Errorf("share {:?} rejected: expected a share name, not a path", share);
  if (c == "share_instance_mismatch") return InstanceMismatchError(a.owner_id, a.owner_label);
  // Takes the remaining codes, and gives the count because entries may already be gone when the
  // host reports an error.
  return Errorf("wipe_share: {} ({} entrie(s) deleted)", c, a.deleted);
}

}  // namespace

Result<int64_t> WipeRemoteShare(PeerSession& s, const std::string& share, bool force_claim, const Sender& me) {
  p2p::Stream st = TRY(OpenStream(s, "wipe_share"));
  TRY(ConnErr(s.transport(), p2p::WriteJSON(st, ToJson(Request{.verb = "wipe_share",
                                                              .path = share,
                                                              .instance_id = me.instance_id,
                                                              .label = me.label,
                                                              .force_claim = force_claim}))));
  (void)st.CloseWrite();
  // ReadAnswer is not used because both failures, an unread answer and a malformed one, need the
  // added warning: the request is already out, so the host may have acted on it.
  auto j = p2p::ReadJSON(st);
  if (!j)
    return Fail(Wrapf(ConnErr(s.transport(), j.error()),
                      "wipe_share: {} — the share may have been wiped nonetheless, check it before doing anything "
                      "else"));
  auto a = ResponseFromJson(*j);
  if (!a)
    return Fail(Wrapf(a.error(),
                      "wipe_share: {} — the share may have been wiped nonetheless, check it before doing anything "
                      "else"));
  if (a->status == "error") return Fail(WipeRefusal(s, share, *a));
  return a->deleted;
}

}  // namespace nv
