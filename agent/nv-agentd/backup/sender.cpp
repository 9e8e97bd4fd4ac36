#include "backup/sender.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "base/errors.h"
#include "base/strings.h"
#include "base/log.h"
#include "connect/peer_client.h"
#include "host/share_meta.h"
#include "host/verb_call.h"
#include "p2p/framing.h"
#include "platform/fd.h"
#include "platform/platform.h"
#include "sharecrypto/share_crypto.h"

namespace nv {

namespace {

// A file's size on the wire: sealed files carry chunk tags and a header.
int64_t WireSize(std::optional<std::span<const uint8_t>> key, int64_t size) {
  return key ? crypto::EncryptedFileSize(size) : size;
}

// An entry's names on the host.
struct HostNames {
  std::string server_rel;     // path inside the share, host names
  std::string server_parent;  // the request path of its folder ("share/…")
  std::string server_name;
  std::string enc_name;
};

Result<HostNames> NamesOf(const SendContext& c, const std::string& rel) {
  HostNames n;
  const std::string parent = ParentOf(rel);
  if (!c.key) {
    n.server_rel = rel;
    n.server_name = BaseName(rel);
    n.server_parent = parent.empty() ? c.share : c.share + "/" + parent;
    return n;
  }
  n.server_rel = crypto::RelPathToken(*c.key, rel);
  n.server_name = crypto::PathToken(*c.key, rel);
  const std::string server_parent_rel = parent.empty() ? "" : crypto::RelPathToken(*c.key, parent);
  n.server_parent = server_parent_rel.empty() ? c.share : c.share + "/" + server_parent_rel;
  n.enc_name = TRY(crypto::EncryptName(*c.key, BaseName(rel), rel));
  return n;
}

// The error value of a "put" refusal.
Error PutRefusal(const SendContext& c, const Response& a) {
  const std::string& code = a.error;
  if (code == "path_too_long") return Error(kErrServerPathTooLong);
  if (code == "share_busy") return Error(kErrShareBusy);
  if (code == "share_not_found") return ShareNotFoundErr(c.share);
  if (code == "share_owned") return ShareOwnedErr(a);
  if (code == "share_instance_mismatch") return InstanceMismatchError(a.owner_id, a.owner_label);
  if (code == "quota_exceeded") return QuotaErr(a);
  if (code == "share_unsafe")
    return WithIssue("share_unsafe", {},
                     Error("this share is refused by the destination agent: its folder contains that machine's home "
                           "folder or Nuvela data"));
  if (code == "share_too_new") {
    std::map<std::string, std::string> args;
    if (auto v = c.session.PeerVersion(); !v.empty()) args["version"] = v;
    return WithIssue("share_too_new", args,
                     Error("this share was written by a newer version of Nuvela than the destination agent's: update "
                           "that agent"));
  }
  // Refusals that say the share is not what this job thinks it is: the
  // run cannot store anything there.
  if (code == "share_encrypted" || code == "share_not_encrypted")
    return WithIssue(code, {}, Errorf("the destination agent refused the data: {}", code));
  return Error(code.empty() ? "unexpected answer" : code);
}

Result<void> PutFolder(const SendContext& c, const HostNames& n, const SourceEntry& e) {
  auto stream = c.session.transport().OpenStream();
  if (!stream) return Fail(ConnErr(c.session.transport(), stream.error()));
  Request r{.verb = "put",
            .path = n.server_parent,
            .file_name = n.server_name,
            .mod_time = e.mtime,
            .snapshot_name = c.snap_name,
            .file_mode = e.mode,
            .source_os = platform::OsName(),
            .is_dir = true,
            .enc_name = n.enc_name,
            .instance_id = c.me.instance_id,
            .label = c.me.label};
  (void)p2p::WriteJSON(*stream, ToJson(r));
  (void)stream->CloseWrite();
  auto j = p2p::ReadJSON(*stream);
  if (!j) return Fail(ConnErr(c.session.transport(), j.error()));
  auto a = ResponseFromJson(*j);
  if (!a) return Fail(a.error());
  if (a->status == "error") {
    const std::string& code = a->error;
    if (code == "share_busy" || code == "share_owned" || code == "path_too_long" || code == "quota_exceeded" ||
        code == "share_not_found" || code == "share_instance_mismatch" || code == "share_encrypted" ||
        code == "share_not_encrypted")
      return Fail(PutRefusal(c, *a));
    return Fail(Errorf("folder refused: {}", code));
  }
  return {};
}

// Adds what it reads to the run's progress.
class CountingReader final : public ByteReader {
 public:
  CountingReader(int fd, TransferState& st) : in_(fd), st_(st) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    size_t n = TRY(in_.Read(buf));
    st_.done += static_cast<int64_t>(n);
    st_.sent_bytes += static_cast<int64_t>(n);
    counted += static_cast<int64_t>(n);
    return n;
  }
  int64_t counted = 0;

 private:
  FdReader in_;
  TransferState& st_;
};

struct FileResult {
  bool wrote = false;
  bool modified = false;
  int64_t counted = 0;  // bytes the progress already got for it
};

// Opens the listed file `rel` of `source` for reading, following no
// symbolic link below `source`: a folder of the source replaced by a link
// after the listing must not lead the run to files outside it. Never blocks
// on a pipe that took the file's place.
Result<UniqueFd> OpenListed(const std::string& source, const std::string& rel) {
  UniqueFd dir(::open(source.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return Fail(Error::FromErrno(errno, "open"));
  size_t at = 0;
  for (size_t slash = rel.find('/'); slash != std::string::npos; at = slash + 1, slash = rel.find('/', at)) {
    const std::string folder = rel.substr(at, slash - at);
    UniqueFd next(::openat(dir.get(), folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return Fail(Error::FromErrno(errno, "open"));
    dir = std::move(next);
  }
  UniqueFd fd(::openat(dir.get(), rel.c_str() + at, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return Fail(Error::FromErrno(errno, "open"));
  return fd;
}

// The open file is no longer the version `start` saw (or cannot be told).
bool ChangedSince(int fd, const struct stat& start) {
  struct stat now;
  return ::fstat(fd, &now) != 0 || now.st_size != start.st_size || now.st_mtim.tv_sec != start.st_mtim.tv_sec ||
         now.st_mtim.tv_nsec != start.st_mtim.tv_nsec;
}

Result<FileResult> PutFile(const SendContext& c, const std::string& source, const HostNames& n,
                           const SourceEntry& e) {
  FileResult out;
  UniqueFd fd = TRY(OpenListed(source, e.rel));
  struct stat start;
  if (::fstat(fd.get(), &start) != 0) return Fail(Error::FromErrno(errno, "stat"));
  if (!S_ISREG(start.st_mode)) return Fail(Error("not a regular file any more"));
  const int64_t size = start.st_size;
  const int64_t wire = WireSize(c.key, size);

  auto stream = c.session.transport().OpenStream();
  if (!stream) return Fail(ConnErr(c.session.transport(), stream.error()));
  Request r{.verb = "put",
            .path = n.server_parent,
            .file_name = n.server_name,
            .file_size = wire,
            .mod_time = Timestamp::FromFileTime(start.st_mtim),
            .snapshot_name = c.snap_name,
            .file_mode = static_cast<uint32_t>(start.st_mode & 0777),
            .source_os = platform::OsName(),
            .encrypted = c.key.has_value(),
            .enc_name = n.enc_name,
            .instance_id = c.me.instance_id,
            .label = c.me.label};
  (void)p2p::WriteJSON(*stream, ToJson(r));
  auto j = p2p::ReadJSON(*stream);
  if (!j) return Fail(ConnErr(c.session.transport(), j.error()));
  auto a = ResponseFromJson(*j);
  if (!a) return Fail(a.error());
  const std::string name = BaseName(e.rel);
  if (a->status == "skip") {
    Logf("[transfer] ↷ {} (up to date)", name);
    return out;
  }
  if (a->status == "error") return Fail(PutRefusal(c, *a));

  Logf("[transfer] ▶ Transfer start {} ({})", name, FormatSize(size));
  const int64_t offset = a->offset;
  CountingReader in(fd.get(), c.st);
  if (c.key) {
    int64_t chunk = 0;
    if (offset > 0) {
      crypto::ResumePoint rp = crypto::EncryptedResumeOffset(offset);
      if (rp.offset != offset) return Fail(Errorf("server proposed a misaligned encrypted offset ({})", offset));
      chunk = rp.start_chunk;
      if (::lseek(fd.get(), chunk * 65536, SEEK_SET) < 0) return Fail(Error::FromErrno(errno, "seek"));
      Logf("[transfer] ↻ {}: resuming at chunk {} ({})", name, chunk, FormatSize(offset));
    }
    p2p::CapWriter cap(*stream, static_cast<uint64_t>(wire - offset));
    const std::string version = crypto::SourceVersion(size, start.st_mtim.tv_sec, start.st_mtim.tv_nsec);
    if (auto w = crypto::EncryptFileFrom(*c.key, e.rel, version, in, cap, chunk); !w)
      return Fail(ConnErr(c.session.transport(), Wrapf(w.error(), "encryption: {}")));
    if (auto p = cap.Pad(); !p) return Fail(ConnErr(c.session.transport(), Wrapf(p.error(), "encrypted send: {}")));
  } else {
    if (offset > 0 && ::lseek(fd.get(), offset, SEEK_SET) < 0) return Fail(Error::FromErrno(errno, "seek"));
    if (auto s = p2p::SendExact(*stream, in, static_cast<uint64_t>(size - std::min(offset, size))); !s)
      return Fail(ConnErr(c.session.transport(), Wrapf(s.error(), "send: {}")));
  }
  out.counted = in.counted;

  if (ChangedSince(fd.get(), start)) {
    (void)p2p::WriteJSON(*stream, ToJson(Request{.verb = "put", .abort = true}));
    (void)stream->CloseWrite();
    (void)p2p::ReadJSON(*stream);
    Logf("[transfer] ⚠ Transfer end {} — SKIPPED: modified during transfer, previous version kept on the server",
         name);
    out.modified = true;
    return out;
  }
  (void)stream->CloseWrite();
  auto second = p2p::ReadJSON(*stream);
  if (!second) return Fail(ConnErr(c.session.transport(), Wrapf(second.error(), "confirmation: {}")));
  auto done = ResponseFromJson(*second);
  if (!done) return Fail(done.error());
  if (done->status == "error") return Fail(Errorf("server: {}", done->error));
  Logf("[transfer] ✓ Transfer end {} ({})", name, FormatSize(size));
  ++c.st.files_sent;
  out.wrote = true;
  return out;
}

// Files up to this size go several to an exchange ("put_files"): for them
// the exchange, not the bytes, is the cost. A request carries at most
// kBatchFiles of them and about kBatchBytes.
constexpr int64_t kBatchFileMax = 64 * 1024;
constexpr size_t kBatchFiles = 64;
constexpr int64_t kBatchBytes = 1 << 20;

// A small file read whole, sealed when the share is encrypted.
struct Loaded {
  BatchFile file;
  std::vector<uint8_t> wire;
  int64_t size = 0;  // plain bytes
};

// Reads the listed file `e` whole for a "put_files" request. Nothing when it
// changed while it was read (`*modified`) or grew past what a request
// carries (`*too_big`: it goes alone).
Result<std::optional<Loaded>> LoadSmall(const SendContext& c, const std::string& source, const HostNames& n,
                                        const SourceEntry& e, bool* modified, bool* too_big) {
  UniqueFd fd = TRY(OpenListed(source, e.rel));
  struct stat start;
  if (::fstat(fd.get(), &start) != 0) return Fail(Error::FromErrno(errno, "stat"));
  if (!S_ISREG(start.st_mode)) return Fail(Error("not a regular file any more"));
  if (start.st_size > kBatchFileMax) {
    *too_big = true;
    return std::optional<Loaded>{};
  }
  Loaded out;
  out.size = start.st_size;
  // One byte more than announced tells a file that grew.
  std::vector<uint8_t> plain(static_cast<size_t>(start.st_size) + 1);
  FdReader in(fd.get());
  Gathered g = ReadFull(in, plain);
  if (g.error) return Fail(Wrapf(*g.error, "read: {}"));
  if (g.n != static_cast<size_t>(start.st_size) || ChangedSince(fd.get(), start)) {
    *modified = true;
    return std::optional<Loaded>{};
  }
  plain.resize(g.n);
  if (c.key) {
    SpanReader r{std::span<const uint8_t>(plain)};
    BytesWriter w;
    const std::string version = crypto::SourceVersion(out.size, start.st_mtim.tv_sec, start.st_mtim.tv_nsec);
    TRY(crypto::EncryptFileFrom(*c.key, e.rel, version, r, w, 0));
    out.wire = w.take();
  } else {
    out.wire = std::move(plain);
  }
  out.file = BatchFile{.path = n.server_parent,
                       .file_name = n.server_name,
                       .file_size = static_cast<int64_t>(out.wire.size()),
                       .mod_time = Timestamp::FromFileTime(start.st_mtim),
                       .file_mode = static_cast<uint32_t>(start.st_mode & 0777),
                       .enc_name = n.enc_name};
  return std::optional<Loaded>(std::move(out));
}

// A file for a sender: its place in the listing and its names on the host.
struct FileJob {
  size_t idx = 0;
  HostNames names;
};

// What became of each file of a "put_files" request, in its order; none
// when the host does not know the verb.
using BatchResults = std::optional<std::vector<Result<FileResult>>>;

BatchResults PutBatch(const SendContext& c, const std::string& source, const std::vector<SourceEntry>& entries,
                      const std::vector<FileJob>& jobs) {
  std::vector<Result<FileResult>> out(jobs.size(), FileResult{});
  std::vector<size_t> sent;  // positions in jobs of the files in the request
  std::vector<Loaded> loaded;
  Request r{.verb = std::string(kPutFilesVerb),
            .path = c.share,
            .snapshot_name = c.snap_name,
            .source_os = platform::OsName(),
            .encrypted = c.key.has_value(),
            .instance_id = c.me.instance_id,
            .label = c.me.label};
  for (size_t k = 0; k < jobs.size(); ++k) {
    const SourceEntry& e = entries[jobs[k].idx];
    bool modified = false, too_big = false;
    auto l = LoadSmall(c, source, jobs[k].names, e, &modified, &too_big);
    if (!l) {
      out[k] = Fail(l.error());
    } else if (too_big) {
      out[k] = PutFile(c, source, jobs[k].names, e);
    } else if (modified) {
      Logf("[transfer] ⚠ Transfer end {} — SKIPPED: modified during transfer, previous version kept on the server",
           BaseName(e.rel));
      out[k] = FileResult{.modified = true};
    } else {
      r.files.push_back(std::move((*l)->file));
      loaded.push_back(std::move(**l));
      sent.push_back(k);
    }
  }
  if (sent.empty()) return out;

  auto fail_all = [&](const Error& err) {
    for (size_t k : sent) out[k] = Fail(err);
    return out;
  };
  auto stream = c.session.transport().OpenStream();
  if (!stream) return fail_all(ConnErr(c.session.transport(), stream.error()));
  (void)p2p::WriteJSON(*stream, ToJson(r));
  int64_t bytes = 0;
  for (const auto& l : loaded) {
    if (auto w = stream->Write(l.wire); !w) return fail_all(ConnErr(c.session.transport(), Wrapf(w.error(), "send: {}")));
    bytes += l.size;
  }
  (void)stream->CloseWrite();
  auto j = p2p::ReadJSON(*stream);
  if (!j) return fail_all(ConnErr(c.session.transport(), j.error()));
  auto a = ResponseFromJson(*j);
  if (!a) return fail_all(a.error());
  if (a->status == "error") {
    if (a->error == "unknown_verb") return std::nullopt;
    return fail_all(PutRefusal(c, *a));
  }
  if (a->results.size() != sent.size())
    return fail_all(Errorf("the destination agent answered {} of {} files", a->results.size(), sent.size()));
  size_t stored = 0;
  for (size_t i = 0; i < sent.size(); ++i) {
    const size_t k = sent[i];
    const std::string& word = a->results[i];
    c.st.sent_bytes += loaded[i].size;
    if (word == "ok") {
      ++c.st.files_sent;
      ++stored;
      c.st.done += loaded[i].size;
      out[k] = FileResult{.wrote = true, .counted = loaded[i].size};
    } else if (word == "skip") {
      Logf("[transfer] ↷ {} (up to date)", BaseName(entries[jobs[k].idx].rel));
      c.st.done += loaded[i].size;
      out[k] = FileResult{.counted = loaded[i].size};
    } else {  // the caller counts its progress with the failures
      Response refusal = Response::Err(word);
      refusal.quota_bytes = a->quota_bytes;
      refusal.used_bytes = a->used_bytes;
      out[k] = Fail(PutRefusal(c, refusal));
    }
  }
  Logf("[transfer] ✓ Transfer end {} files together ({}), {} stored", sent.size(), FormatSize(bytes), stored);
  return out;
}

// What a sender takes at a time: one file, or small files that go in one
// "put_files" request.
struct Work {
  std::vector<FileJob> files;
  bool together = false;
};

// A bounded queue of work for the senders.
class FileQueue {
 public:
  explicit FileQueue(size_t cap) : cap_(cap) {}
  bool Push(Work job, const std::stop_token& st) {
    std::unique_lock lk(mu_);
    room_.wait(lk, st, [&] { return q_.size() < cap_ || closed_; });
    if (closed_ || st.stop_requested()) return false;
    q_.push_back(std::move(job));
    ready_.notify_one();
    return true;
  }
  std::optional<Work> Pop() {
    std::unique_lock lk(mu_);
    ready_.wait(lk, [&] { return !q_.empty() || closed_; });
    if (q_.empty()) return std::nullopt;
    Work v = std::move(q_.front());
    q_.pop_front();
    room_.notify_one();
    return v;
  }
  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    ready_.notify_all();
    room_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any room_, ready_;
  std::deque<Work> q_;
  size_t cap_;
  bool closed_ = false;
};

}  // namespace

int BackupInflight() {
  const char* v = std::getenv("NV_BACKUP_INFLIGHT");
  if (!v || !*v) return kDefaultInflight;
  char* end = nullptr;
  const long n = std::strtol(v, &end, 10);
  if (*end != '\0' || n < 1 || n > 256) {
    Logf("[transfer] NV_BACKUP_INFLIGHT={:?} is not a number from 1 to 256: using {}", v, kDefaultInflight);
    return kDefaultInflight;
  }
  return static_cast<int>(n);
}

bool UpToDate(const IndexEntry& e, bool is_dir, int64_t wire_size, const Timestamp& mtime, uint32_t mode,
              const std::string& enc_name) {
  if (e.is_dir != is_dir || (!is_dir && e.size != wire_size) || !mtime.set) return false;
  // The host keeps the time it was given; equal means the same version.
  if (!SameModTime(e.mod_time.unix_sec, e.mod_time.nsec, mtime)) return false;
  if (mode != 0 && e.mode != FormatMode(mode)) return false;
  return e.enc_name == enc_name;
}

HostHas HostHasOf(const IndexEntry& ie, const SourceEntry& e, std::optional<std::span<const uint8_t>> key) {
  std::string enc_name;
  if (key) {
    auto n = crypto::EncryptName(*key, BaseName(e.rel), e.rel);
    if (!n) return HostHas::kOther;  // offered again, where the failure is logged
    enc_name = std::move(*n);
  }
  return UpToDate(ie, e.is_dir, WireSize(key, e.size), e.mtime, e.mode, enc_name) ? HostHas::kSame : HostHas::kOther;
}

Result<std::vector<std::string>> SendTree(SendContext& c, const std::string& source, const SourceListing& listing) {
  const auto& entries = listing.entries;
  const size_t n = entries.size();
  // Host names are kept for folders only (their second exchange needs
  // them); a file's travel with it to its sender, so that a listing of a
  // million paths does not hold a million sets of names.
  std::unordered_map<size_t, HostNames> dir_names;
  std::vector<int64_t> parent(n, -1);
  std::vector<char> is_new(n, 0);
  std::unique_ptr<std::atomic<bool>[]> contents_wrote(new std::atomic<bool>[n]);
  for (size_t i = 0; i < n; ++i) contents_wrote[i] = false;

  std::mutex mu;
  std::optional<Error> fatal;
  std::vector<std::string> modified;
  std::atomic<bool> stopping{false};
  auto fail_run = [&](Error e) {
    std::lock_guard lk(mu);
    if (!fatal) fatal = std::move(e);
    stopping = true;
  };
  // What one entry's failure does to the run.
  auto entry_failed = [&](size_t i, const Error& err) {
    if (err.is(kErrServerPathTooLong)) return fail_run(PathTooLongErr(entries[i].rel));
    if (FatalForJob(err)) return fail_run(err);
    Logf("[transfer] Error {}: {}", source + "/" + entries[i].rel, err.message());
  };

  // Small files go several to a request until the host shows it does not
  // know such requests.
  std::atomic<bool> together{true};
  FileQueue queue(static_cast<size_t>(std::max(1, c.inflight)) * 2);
  std::vector<std::jthread> senders;
  for (int t = 0; t < std::max(1, c.inflight); ++t) {
    senders.emplace_back([&] {
      std::vector<Result<FileResult>> results;
      while (auto work = queue.Pop()) {
        const auto& files = work->files;
        results.clear();
        if (stopping) {
          results.assign(files.size(), FileResult{});
        } else if (work->together && together) {
          if (auto r = PutBatch(c, source, entries, files)) {
            results = std::move(*r);
          } else if (together.exchange(false)) {
            Logf("[transfer] the destination agent takes one file per request: update it for faster small files");
          }
        }
        for (size_t k = results.size(); k < files.size(); ++k)
          results.push_back(stopping ? Result<FileResult>(FileResult{}) : PutFile(c, source, files[k].names,
                                                                                  entries[files[k].idx]));
        for (size_t k = 0; k < files.size(); ++k) {
          const size_t i = files[k].idx;
          const SourceEntry& e = entries[i];
          const auto& r = results[k];
          // Every file advances the progress by its size, whatever became of it.
          const int64_t counted = r ? r->counted : 0;
          if (counted < e.size) c.st.done += e.size - counted;
          ++c.st.files_done;
          if (!r) {
            entry_failed(i, r.error());
            continue;
          }
          if (r->wrote && parent[i] >= 0) contents_wrote[parent[i]] = true;
          if (r->modified) {
            std::lock_guard lk(mu);
            modified.push_back(e.rel);
          }
        }
      }
    });
  }
  Work pending{.together = true};
  int64_t pending_bytes = 0;
  auto push_pending = [&] {
    if (pending.files.empty()) return true;
    Work w = std::move(pending);
    pending = Work{.together = true};
    pending_bytes = 0;
    return queue.Push(std::move(w), c.stop);
  };

  // The dispatcher walks the listing (parents before contents): folders are
  // created here, one at a time and before their contents; files go to the
  // senders.
  std::vector<size_t> open_dirs;
  for (size_t i = 0; i < n && !stopping && !c.stop.stop_requested(); ++i) {
    const SourceEntry& e = entries[i];
    while (!open_dirs.empty() && !e.rel.starts_with(entries[open_dirs.back()].rel + "/")) open_dirs.pop_back();
    parent[i] = open_dirs.empty() ? -1 : static_cast<int64_t>(open_dirs.back());
    if (!e.is_dir && c.known && (*c.known)[i] == HostHas::kSame) {
      c.st.done += e.size;
      ++c.st.files_done;
      continue;
    }
    auto hn = NamesOf(c, e.rel);
    if (!hn) {
      Logf("[transfer] Error encrypting name {}: {}", e.rel, hn.error().message());
      if (e.is_dir) {
        // Nothing below it can be named either.
        while (i + 1 < n && entries[i + 1].rel.starts_with(e.rel + "/")) ++i;
      }
      continue;
    }
    if (e.is_dir) {
      const HostNames& dn = dir_names[i] = std::move(*hn);
      is_new[i] = !c.known || (*c.known)[i] == HostHas::kNothing;
      // A folder the host holds as it is here needs no exchange: a run with
      // nothing changed costs no round trip per folder.
      if (!c.known || (*c.known)[i] != HostHas::kSame) {
        if (auto r = PutFolder(c, dn, e); !r) entry_failed(i, r.error());
      }
      ++c.st.files_done;
      open_dirs.push_back(i);
      continue;
    }
    if (e.size <= kBatchFileMax && together) {
      pending.files.push_back(FileJob{i, std::move(*hn)});
      pending_bytes += WireSize(c.key, e.size);
      if (pending.files.size() >= kBatchFiles || pending_bytes >= kBatchBytes) {
        if (!push_pending()) break;
      }
      continue;
    }
    if (!queue.Push(Work{.files = {FileJob{i, std::move(*hn)}}}, c.stop)) break;
  }
  if (!stopping && !c.stop.stop_requested()) (void)push_pending();
  queue.Close();
  senders.clear();  // joins: every exchange in flight has ended
  if (c.stop.stop_requested() && !fatal) return Fail(kCanceled);
  if (fatal) return Fail(std::move(*fatal));

  // Folders whose contents changed get their second exchange, deepest
  // first, so that the time the host gives a folder is set after the writes
  // inside it. Folders of one depth do not touch each other: they go
  // several at a time, as files do (a change in every folder of a large tree
  // would otherwise cost one round trip per folder, one after the other).
  std::map<size_t, std::vector<size_t>, std::greater<>> by_depth;
  for (size_t k = n; k-- > 0;) {
    if (!entries[k].is_dir || !dir_names.contains(k)) continue;  // no name: nothing was sent under it
    if (contents_wrote[k]) by_depth[static_cast<size_t>(std::ranges::count(entries[k].rel, '/'))].push_back(k);
    if ((contents_wrote[k] || is_new[k]) && parent[k] >= 0) contents_wrote[parent[k]] = true;
  }
  for (const auto& [depth, dirs] : by_depth) {
    std::atomic<size_t> next{0};
    std::vector<std::jthread> workers;
    const size_t count = std::min(dirs.size(), static_cast<size_t>(std::max(1, c.inflight)));
    for (size_t t = 0; t < count; ++t) {
      workers.emplace_back([&] {
        for (size_t at = next++; at < dirs.size() && !stopping && !c.stop.stop_requested(); at = next++) {
          const size_t k = dirs[at];
          if (auto r = PutFolder(c, dir_names.at(k), entries[k]); !r) entry_failed(k, r.error());
        }
      });
    }
    workers.clear();  // joins
    if (fatal) return Fail(std::move(*fatal));
    if (c.stop.stop_requested()) return Fail(kCanceled);
  }
  return modified;
}

}  // namespace nv
