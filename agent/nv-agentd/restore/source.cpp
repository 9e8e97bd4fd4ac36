/*
 * Lets a restore list folders, read files and list snapshots of a share the same way whether it
 * lies in a folder on this machine or behind another agent. BuildSource picks the kind: a local
 * path is checked and read directly, otherwise a session is leased from the pool and each request
 * gets its own stream. Open returns a body that the caller reads in pieces, up to the size
 * announced with it. Both kinds report a missing path as kErrPathNotFound, which the helpers at
 * the end rely on to tell an unencrypted share from a failed read.
 */
#include "restore/source.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/errors.h"
#include "base/log.h"
#include "config/pathcheck.h"
#include "host/history.h"
#include "host/share_meta.h"
#include "p2p/framing.h"
#include "platform/fd.h"

namespace nv {
namespace {

// A header takes a host a moment, except "history", which walks every
// snapshot; a body that stops flowing for this long is a dead transfer.
constexpr auto kAnswerWait = std::chrono::minutes(5);
constexpr auto kBodyIdle = std::chrono::minutes(2);

// ---- local -----------------------------------------------------------------

class FileBody final : public ByteReader {
 public:
  FileBody(UniqueFd fd, int64_t size) : fd_(std::move(fd)), left_(size) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (left_ == 0 || buf.empty()) return 0;
    // Capped by what is left of the size taken at open, so a file that grew since then still
    // yields just the announced bytes.
    const size_t want = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(buf.size())));
    for (;;) {
      ssize_t n = ::read(fd_.get(), buf.data(), want);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(LastErrno());
      // A file that shrank since it was opened is no longer the version
      // announced.
      if (n == 0) return Fail(Errorf("file ended {} bytes early", left_));
      left_ -= n;
      return static_cast<size_t>(n);
    }
  }

 private:
  UniqueFd fd_;
  int64_t left_;
};

class LocalSource final : public RestoreSource {
 public:
  // The root is cleaned once here because Resolve compares cleaned paths with it as text.
  explicit LocalSource(std::string root) : root_(CleanPath(root)) {}

  Result<std::vector<DirEntry>> List(const std::string& snapshot, const std::string& rel) override {
    const std::string dir = TRY(Resolve(snapshot, rel));
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
      // Saved first: building the message below may change errno.
      const int e = errno;
      Error err = Error::FromErrno(e, "ls " + dir);
      if (e == ENOENT || e == ENOTDIR) return Fail(Error::Wrap(kErrPathNotFound, err.message(), err));
      return Fail(err);
    }
    std::vector<DirEntry> out;
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n == "." || n == "..") continue;
      struct stat st;
      DirEntry de{.name = std::string(n)};
      // Links are not followed, so a symbolic link shows up as a link and is dropped by the type
      // test. An entry that cannot be examined is still listed, by name alone.
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        // Only files and folders are share content.
        if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) continue;
        de.is_dir = S_ISDIR(st.st_mode);
        de.size = de.is_dir ? 0 : static_cast<int64_t>(st.st_size);
        de.mod_time = Timestamp::FromFileTime(st.st_mtim);
      }
      out.push_back(std::move(de));
    }
    ::closedir(d);
    // readdir promises no order.
    std::ranges::sort(out, {}, &DirEntry::name);
    return out;
  }

  Result<OpenedFile> Open(const std::string& snapshot, const std::string& rel) override {
    const std::string path = TRY(Resolve(snapshot, rel));
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the type test below
    // then refuses it. O_NOFOLLOW makes the open fail when the last component is a symbolic link.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
      const int e = errno;
      Error err = Error::FromErrno(e, "open " + path);
      if (e == ENOENT || e == ENOTDIR) return Fail(Error::Wrap(kErrPathNotFound, err.message(), err));
      return Fail(err);
    }
    struct stat st;
    // Asked of the descriptor, not the path: type, size and time then belong to the very file that
    // will be read, even if the path is replaced meanwhile.
    if (::fstat(fd.get(), &st) != 0) return Fail(Error::FromErrno(errno, "stat " + path));
    if (!S_ISREG(st.st_mode)) return Fail(Errorf("{} is not a file", path));
    OpenedFile f{.size = static_cast<int64_t>(st.st_size), .mod_time = Timestamp::FromFileTime(st.st_mtim)};
    f.body = std::make_unique<FileBody>(std::move(fd), f.size);
    return f;
  }

  Result<std::vector<SnapshotEntry>> Snapshots() override { return ListSnapshotsAt(root_); }

  std::string Describe() const override { return root_; }

 private:
  // Joins root, snapshot and rel, cleans the result and accepts it if it is the root or lies below
  // it. The slash added for the comparison matters: with root "/data/a", the path "/data/ab/x"
  // shares the text but not the folder, and is refused. Root "/" gets no second slash, since no
  // path would begin with "//" after cleaning.
  Result<std::string> Resolve(const std::string& snapshot, const std::string& rel) const {
    std::string p = root_;
    if (!snapshot.empty()) p += "/" + snapshot;
    if (!rel.empty()) p += "/" + rel;
    std::string clean = CleanPath(p);
    const std::string& shown = snapshot.empty() || rel.empty() ? (rel.empty() ? snapshot : rel) : rel;
    // Against the root, also inside a snapshot; a snapshot name is one
    // folder name.
    if ((clean != root_ && !clean.starts_with(root_ == "/" ? root_ : root_ + "/")) ||
        snapshot.find('/') != std::string::npos || snapshot == ".." || snapshot == "." ||
        p.find('\0') != std::string::npos)
      return Fail(Errorf("path outside share: {:?}", shown));
    return clean;
  }

  std::string root_;
};

// ---- remote ----------------------------------------------------------------


Error HostAnswer(std::string detail) { return Error::Wrap(kErrHostAnswer, fmt::format("{}: {}", kErrHostAnswer.message, detail), Error(std::move(detail))); }

// Declared ahead because StreamBody keeps a pointer to it; StreamBody::Read calls its methods and
// so is defined after the class.
class RemoteSource;

// The body of a "get" or "history_get": at most the announced size, and
// an error when the stream ends before it.
class StreamBody final : public ByteReader {
 public:
  // The owner is not kept alive by the body: a failing Read calls into it, so the source must
  // outlive the bodies it opened.
  StreamBody(p2p::Stream st, int64_t size, RemoteSource* owner) : st_(std::move(st)), left_(size), owner_(owner) {}
  ~StreamBody() override {
    // Abandoned before the end: the host stops sending.
    if (left_ > 0) st_.CancelRead(0);
  }
  Result<size_t> Read(std::span<uint8_t> buf) override;

 private:
  p2p::Stream st_;
  int64_t left_;
  // got_ + left_ stays equal to the announced size, which the error texts use: after 60 of 100
  // bytes, got_ is 60 and left_ is 40.
  int64_t got_ = 0;
  RemoteSource* owner_;
};

// Holds one lease for its whole life, so the session goes back to the pool when the source is
// destroyed. Answers that break the protocol discard the lease first; an "error" status is a
// proper answer and leaves the session fit for reuse.
class RemoteSource final : public RestoreSource {
 public:
  RemoteSource(SessionLease lease, std::string agent_id, std::string share, std::stop_token stop,
               std::chrono::steady_clock::time_point deadline)
      : lease_(std::move(lease)), agent_id_(std::move(agent_id)), share_(std::move(share)), deadline_(deadline),
        // Stopping (the agent ends) closes the session: reads blocked in it
        // fail at once instead of holding the stop.
        on_stop_(std::move(stop), [this] {
          // Before the close, so that the lease's end cannot put this session back among the kept
          // ones. Runs on whichever thread requests the stop.
          lease_.Discard();
          lease_->transport().Close(0, "stopping");
        }) {}

  Result<std::vector<DirEntry>> List(const std::string& snapshot, const std::string& rel) override {
    Request r{.verb = snapshot.empty() ? "ls" : "history_get", .path = ReqPath(rel), .snapshot_name = snapshot};
    auto [st, a] = TRY(Exchange(r));
    (void)st;
    if (a.status == "error") return Fail(RemoteError(lease_->PeerVersion(), a.error));
    // The names come from another machine. One that is not a single path component, or a negative
    // size, fails the whole listing.
    for (const auto& e : a.entries)
      if (!ValidEntryName(e.name) || e.size < 0) {
        lease_.Discard();
        return Fail(HostAnswer(fmt::format("listed entry {:?} of {} bytes", e.name, e.size)));
      }
    // The explicit move is needed: a structured binding is not moved from implicitly on return.
    return std::move(a.entries);
  }

  Result<OpenedFile> Open(const std::string& snapshot, const std::string& rel) override {
    Request r{.verb = snapshot.empty() ? "get" : "history_get", .path = ReqPath(rel), .snapshot_name = snapshot};
    auto [st, a] = TRY(Exchange(r));
    if (a.status == "error") return Fail(RemoteError(lease_->PeerVersion(), a.error));
    if (a.status == "skip") return Fail(kErrSourceSkip);
    // No offset was requested, so a live file must start at 0. A negative size must not reach
    // StreamBody, where it would turn into a huge read count.
    if (a.file_size < 0 || (snapshot.empty() && a.offset != 0)) {
      lease_.Discard();
      return Fail(HostAnswer(fmt::format("a file of {} bytes from offset {}", a.file_size, a.offset)));
    }
    OpenedFile f{.size = a.file_size, .mod_time = a.mod_time};
    // The file's bytes follow the answer on the same stream, so the body takes the stream over.
    f.body = std::make_unique<StreamBody>(std::move(st), a.file_size, this);
    return f;
  }

  Result<std::vector<SnapshotEntry>> Snapshots() override {
    auto [st, a] = TRY(Exchange(Request{.verb = "history", .path = share_}));
    (void)st;
    if (a.status == "error") return Fail(RemoteError(lease_->PeerVersion(), a.error));
    for (const auto& s : a.snapshots)
      if (!ValidEntryName(s.name) || !s.name.starts_with(kSnapshotPrefix)) {
        lease_.Discard();
        return Fail(HostAnswer(fmt::format("a snapshot named {:?}", s.name)));
      }
    return std::move(a.snapshots);
  }

  std::string Describe() const override { return agent_id_ + ":" + share_; }

  // These two serve StreamBody: the first keeps the session from being reused, the second words a
  // stream error in the light of the transport's state.
  void Broken() { lease_.Discard(); }
  Error Lost(const Error& e) { return ConnErr(lease_->transport(), e); }

 private:
  // With share "docs", "a/b.txt" becomes "docs/a/b.txt" and an empty rel stays "docs".
  std::string ReqPath(const std::string& rel) const { return rel.empty() ? share_ : share_ + "/" + rel; }

  // Sends one request on a new stream and reads one JSON answer. The stream is returned with it
  // because a file's body may follow; callers that expect none just drop it.
  Result<std::pair<p2p::Stream, Response>> Exchange(const Request& r) {
    auto st = lease_->transport().OpenStream(deadline_);
    if (!st) return Fail(ConnErr(lease_->transport(), Wrapf(st.error(), "{} stream: {}", r.verb)));
    if (auto w = p2p::WriteJSON(*st, ToJson(r)); !w) return Fail(ConnErr(lease_->transport(), w.error()));
    (void)st->CloseWrite();
    // Counted from now: deadline_ bounds getting the session and opening the stream, not the wait
    // for an answer.
    st->SetReadDeadline(std::chrono::steady_clock::now() + kAnswerWait);
    auto j = p2p::ReadJSON(*st);
    if (!j) {
      lease_.Discard();
      return Fail(ConnErr(lease_->transport(), Wrapf(j.error(), "{}: {}", r.verb)));
    }
    auto a = ResponseFromJson(*j);
    if (!a) {
      lease_.Discard();
      return Fail(HostAnswer(fmt::format("{}: {}", r.verb, a.error().message())));
    }
    return std::make_pair(std::move(*st), std::move(*a));
  }

  SessionLease lease_;
  std::string agent_id_;
  std::string share_;
  std::chrono::steady_clock::time_point deadline_;
  // Declared last on purpose. If the stop was already requested, the callback runs inside the
  // constructor and needs lease_ built. On destruction it goes first, waiting for a callback
  // running on another thread before the lease is torn down.
  std::stop_callback<std::function<void()>> on_stop_;
};

Result<size_t> StreamBody::Read(std::span<uint8_t> buf) {
  if (left_ == 0 || buf.empty()) return 0;
  const size_t want = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(buf.size())));
  // Renewed at each read, so a large file may take any time in total as long as bytes keep coming.
  st_.SetReadDeadline(std::chrono::steady_clock::now() + kBodyIdle);
  auto n = st_.Read(buf.first(want));
  if (!n) {
    owner_->Broken();
    return Fail(owner_->Lost(Wrapf(n.error(), "after {} of {} bytes: {}", got_, got_ + left_)));
  }
  if (*n == 0) {
    // A host that fails in the middle of a file only ends the stream.
    owner_->Broken();
    return Fail(Errorf("the hosting agent sent {} of {} bytes", got_, got_ + left_));
  }
  left_ -= static_cast<int64_t>(*n);
  got_ += static_cast<int64_t>(*n);
  return *n;
}

}  // namespace

// True for a name that is exactly one path component: "a.txt" passes, "a/b" and ".." do not.
bool ValidEntryName(std::string_view n) {
  return !n.empty() && n != "." && n != ".." && n.find('/') == std::string_view::npos &&
         n.find('\0') == std::string_view::npos;
}

// A missing key and null both give an empty text, so the caller cannot tell them from "". Another
// type is an error, not converted.
Result<std::string> PayloadText(const Json& p, const char* key) {
  auto it = p.find(key);
  if (it == p.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Fail(Errorf("{} must be a text", key));
  return it->get<std::string>();
}

Result<bool> PayloadFlag(const Json& p, const char* key) {
  auto it = p.find(key);
  if (it == p.end() || it->is_null()) return false;
  if (!it->is_boolean()) return Fail(Errorf("{} must be true or false", key));
  return it->get<bool>();
}

// A single element that is not a text fails the whole list.
Result<std::vector<std::string>> PayloadTexts(const Json& p, const char* key) {
  std::vector<std::string> out;
  auto it = p.find(key);
  if (it == p.end() || it->is_null()) return out;
  if (!it->is_array()) return Fail(Errorf("{} must be a list of texts", key));
  for (const auto& v : *it) {
    if (!v.is_string()) return Fail(Errorf("{} must be a list of texts", key));
    out.push_back(v.get<std::string>());
  }
  return out;
}

Result<SourceSpec> SourceSpecFromJson(const Json& p) {
  if (!p.is_object()) return Fail(Error("not an object"));
  return SourceSpec{.agent_id = TRY(PayloadText(p, "agent_id")),
                    .share = TRY(PayloadText(p, "share")),
                    .local_path = TRY(PayloadText(p, "local_path"))};
}

// A local path wins: agent_id and share are then ignored.
Result<std::unique_ptr<RestoreSource>> BuildSource(const SourceContext& ctx, const SourceSpec& spec) {
  if (!spec.local_path.empty()) {
    struct stat st;
    if (::stat(spec.local_path.c_str(), &st) != 0)
      return Fail(Error::FromErrno(errno, spec.local_path));
    if (!S_ISDIR(st.st_mode)) return Fail(Errorf("{}: not a folder", spec.local_path));
    // Checked before a source exists, so nothing is listed or read from a share that this agent
    // cannot interpret.
    if (!ShareReadable(ReadMetaDoc(spec.local_path)))
      return Fail(WithIssue("data_too_new", {},
                            Error::Wrap(fmt::format("{}: {}", spec.local_path, kErrDataTooNew.message),
                                        Error(kErrDataTooNew))));
    return std::make_unique<LocalSource>(spec.local_path);
  }
  if (spec.agent_id.empty() || spec.share.empty()) return Fail(Error("agent_id and share required"));
  auto lease = ctx.sessions.Take(ctx.stop, ctx.deadline, ctx.cfg, spec.agent_id);
  if (!lease) {
    const Error& e = lease.error();
    // Account problems keep their own error instead of appearing as an unreachable peer.
    if (e.is(kErrInvalidCredentials) || e.is(kErrNoAccount)) return Fail(e);
    // Take gives kCanceled for a stop as well as for the deadline. If ctx.stop was not requested,
    // it is reported below as time running out.
    if (e.is(kCanceled) && ctx.stop.stop_requested()) return Fail(e);
    if (e.is(kCanceled))
      return Fail(Error::Wrap(kErrPeerUnreachable,
                              fmt::format("{} ({}): no session within the request's time", kErrPeerUnreachable.message,
                                          spec.agent_id),
                              Error(kDeadlineExceeded)));
    return Fail(Error::Wrap(kErrPeerUnreachable,
                            fmt::format("{} ({}): {}", kErrPeerUnreachable.message, spec.agent_id, e.message()), e));
  }
  return std::make_unique<RemoteSource>(std::move(*lease), spec.agent_id, spec.share, ctx.stop, ctx.deadline);
}

// Turns a host's error code into a local error. An unknown code becomes the message as it stands.
Error RemoteError(const std::string& peer_version, const std::string& code) {
  if (code == "share_not_found") return WithIssue("share_not_found", {}, Error("share not found on this agent"));
  if (code == "share_too_new") {
    std::map<std::string, std::string> args;
    if (!peer_version.empty()) args["version"] = peer_version;
    return WithIssue("share_too_new", std::move(args),
                     Error("this share was written by a newer version of Nuvela than this agent's: update the agent "
                           "that hosts it"));
  }
  if (code == "path_not_found") return Error(kErrPathNotFound);
  return Error(code);
}

Result<std::string> ReadWhole(RestoreSource& src, const std::string& snapshot, const std::string& rel) {
  auto f = src.Open(snapshot, rel);
  if (!f) {
    // A skipped file reads as empty, the same as a file of size 0.
    if (f.error().is(kErrSourceSkip)) return std::string();
    return Fail(f.error());
  }
  // Checked before the buffer is allocated, since the size may be whatever another agent
  // announced.
  if (f->size > kMaxSmallFile) return Fail(Errorf("{}: {} bytes, more than a bookkeeping file may hold", rel, f->size));
  std::string text(static_cast<size_t>(f->size), '\0');
  Gathered g = ReadFull(*f->body, {reinterpret_cast<uint8_t*>(text.data()), text.size()});
  if (g.error) return Fail(*g.error);
  if (g.n != text.size()) return Fail(Errorf("{}: {} of {} bytes", rel, g.n, text.size()));
  return text;
}

Result<std::optional<crypto::CryptoConfig>> FetchCryptoConfigFromSource(RestoreSource& src) {
  auto text = ReadWhole(src, "", "_nv_crypto.json");
  if (!text) {
    // Just this error means that there is no config. Any other failure must be passed on, or an
    // encrypted share could be taken for a plain one.
    if (text.error().is(kErrPathNotFound)) return std::optional<crypto::CryptoConfig>{};
    return Fail(text.error());
  }
  return std::optional<crypto::CryptoConfig>(TRY(crypto::ParseCryptoConfig(*text)));
}

Result<std::optional<crypto::SecretBytes>> DeriveKeyForSource(RestoreSource& src, const std::string& passphrase) {
  // Without a passphrase the source is not asked at all, so an empty result does not say that the
  // share is unencrypted.
  if (passphrase.empty()) return std::optional<crypto::SecretBytes>{};
  auto cfg = FetchCryptoConfigFromSource(src);
  if (!cfg) return Fail(Wrapf(cfg.error(), "encryption config: {}"));
  if (!*cfg)
    return Fail(WithIssue("passphrase_not_needed", {}, Error("passphrase provided but the share is not encrypted")));
  return std::optional<crypto::SecretBytes>(TRY(crypto::UnwrapKey(**cfg, passphrase)));
}

}  // namespace nv
