/*
 * Runs one backup job from connection to final report. Run parses the destination, connects,
 * greets the peer and hands the session to RunOn. RunOn settles the encryption key first, because
 * the host paths in the manifest depend on it, then lists the source, exchanges the manifest,
 * sends the tree and reports the end. The host's index is reduced to one verdict per listing
 * entry, which SendTree receives with the listing. Progress and results gather in the caller's
 * TransferState.
 */
#include "backup/run.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "backup/destination.h"
#include "base/errors.h"
#include "base/log.h"
#include "host/verb_call.h"
#include "rendezvous/protocol.h"

namespace nv {

Result<void> BackupClient::Run(std::stop_token stop, const AgentConfig& cfg, const JobConfig& job, bool force_claim,
                               TransferState& st) {
  // Parsed before connecting, so a malformed destination fails without network traffic.
  Destination dest = TRY(ParseDestination(job.destination));
  const std::string peer_key = AgentKey(cfg.email, dest.agent_id);
  ClientConfig cc{registrar_, cfg.email, cfg.agent_id, key_path_};
  const auto t0 = std::chrono::steady_clock::now();
  auto transport = Connect(stop, parts_, cc, peer_key, opts_);
  if (!transport) {
    // Bad credentials and cancellation keep their own kind; the other failures become
    // kErrPeerUnreachable with the cause wrapped inside.
    if (transport.error().is(kErrInvalidCredentials)) return Fail(Wrapf(transport.error(), "connecting to {}: {}", peer_key));
    if (transport.error().is(kCanceled)) return Fail(transport.error());
    return Fail(Error::Wrap(kErrPeerUnreachable,
                            fmt::format("{} ({}): {}", kErrPeerUnreachable.message, peer_key,
                                        transport.error().message()),
                            transport.error()));
  }
  PeerSession session(*transport);
  // Closes the transport on every way out below, a failed greeting included. Declared after the
  // session, it is destroyed first, while the session it refers to still exists.
  struct Closer {
    PeerSession& s;
    ~Closer() { s.transport().Close(0, "done"); }
  } closer{session};
  TRY(Greet(stop, session, peer_key));
  // Covers the greeting as well as the connection itself.
  st.connect_time = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  return RunOn(stop, session, job, dest.share, force_claim, st);
}

Result<void> BackupClient::RunOn(std::stop_token stop, PeerSession& s, const JobConfig& job, const std::string& share,
                                 bool force_claim, TransferState& st) {
  // Encryption: the job's passphrase against what the share holds.
  std::optional<crypto::SecretBytes> key;
  auto remote = FetchCryptoConfig(s, share);
  if (!remote) return Fail(ConnErr(s.transport(), Wrapf(remote.error(), "encryption config: {}")));
  // Four cases: a passphrase and stored parameters unwrap the existing key; a passphrase alone
  // makes a new key, if the share holds no plain data; parameters alone fail; neither leaves `key`
  // empty and the run unencrypted.
  if (!job.passphrase.empty() && *remote) {
    auto k = crypto::UnwrapKey(**remote, job.passphrase);
    if (!k) return Fail(Wrapf(k.error(), "share {}: {}", share));
    key = std::move(*k);
    Logf("[transfer] AES-256-GCM encryption enabled for {}", share);
  } else if (!job.passphrase.empty()) {
    auto used = ShareNonEmpty(s, share);
    if (!used) return Fail(ConnErr(s.transport(), Wrapf(used.error(), "inspecting share {}: {}", share)));
    if (*used)
      return Fail(WithIssue("share_plain_data", {},
                            Errorf("share {:?} already contains unencrypted data: cannot enable encryption (use a "
                                   "different destination)",
                                   share)));
    auto fresh = crypto::NewCryptoConfig(job.passphrase);
    if (!fresh) return Fail(Wrapf(fresh.error(), "creating encryption config: {}"));
    // The parameters go up before the key is used, so a failed upload ends the run before files
    // are sealed with a key the share has no record of.
    if (auto up = UploadCryptoConfig(s, share, fresh->first, me_); !up)
      return Fail(ConnErr(s.transport(), Wrapf(up.error(), "uploading encryption config: {}")));
    key = std::move(fresh->second);
    Logf("[transfer] AES-256-GCM encryption enabled for {} (new key)", share);
  } else if (*remote) {
    return Fail(WithIssue("share_encrypted", {},
                          Errorf("share {:?} is encrypted: a passphrase is required for this task", share)));
  }

  // Only a view into `key`, which must stay in place and alive until SendTree has returned.
  const std::optional<std::span<const uint8_t>> sealing =
      key ? std::optional<std::span<const uint8_t>>(key->span()) : std::nullopt;

  // Where the time of a run goes, for the log line at its end.
  using Clock = std::chrono::steady_clock;
  auto ms_since = [](Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
  };
  auto mark = Clock::now();
  st.sent_bytes = 0;
  st.files_sent = 0;

  // The whole source or nothing: a source that cannot be read whole must
  // not reach the host as a listing that lacks what it could not read.
  SourceListing listing = TRY(ListSource(job.source));
  const int64_t listing_ms = ms_since(mark);
  st.total = listing.bytes;
  st.done = 0;
  // Counts folders too: one folder with two files gives 3, while `total` is the bytes of the files
  // alone.
  st.files_total = static_cast<int64_t>(listing.entries.size());
  st.files_done = 0;
  // The host paths of the listing, each ended by a NUL: the manifest's body.
  std::string paths;
  // Written in listing order: the sink below numbers the paths by position and uses that number as
  // the index into `listing.entries`.
  for (const auto& e : listing.entries) {
    paths += key ? crypto::RelPathToken(key->span(), e.rel) : e.rel;
    paths += '\0';
  }
  // The host's index is read against the listing as it arrives and only
  // its verdict is kept, one byte an entry: the index of a million paths
  // would otherwise cost hundreds of MiB. The table from host path to entry
  // is made at the first index entry (a first run gets an empty index).
  std::vector<HostHas> known(listing.entries.size(), HostHas::kNothing);
  // The keys are views into `paths`, so that string must not change or go away while the table is
  // in use.
  std::unordered_map<std::string_view, uint32_t> where;
  auto sink = [&](std::string&& path, IndexEntry&& ie) {
    if (where.empty()) {
      where.reserve(listing.entries.size());
      // For "a" and "a/b" the loop maps "a" to 0, cuts it off with its NUL, maps "a/b" to 1 and
      // stops at the empty rest.
      std::string_view rest(paths);
      for (uint32_t i = 0; !rest.empty(); ++i) {
        const size_t end = rest.find('\0');
        where.emplace(rest.substr(0, end), i);
        rest.remove_prefix(end + 1);
      }
    }
    // Host paths with no entry in the listing are passed over.
    if (auto it = where.find(path); it != where.end())
      known[it->second] = HostHasOf(ie, listing.entries[it->second], sealing);
    return true;
  };

  mark = Clock::now();
  const bool has_index =
      TRY(SendManifest(s, share, paths, listing.entries.size(), listing.bytes, force_claim, me_, st, sink));
  const auto indexed = std::ranges::count_if(known, [](HostHas h) { return h != HostHas::kNothing; });
  // Swapping with temporaries gives the memory back before the long transfer, which clear() need
  // not do. The table goes first because its keys point into `paths`.
  decltype(where)().swap(where);
  std::string().swap(paths);
  const int64_t manifest_ms = ms_since(mark);
  // SendManifest takes no stop token, so a stop requested during it is noticed here, before files
  // are sent.
  if (stop.stop_requested()) return Fail(kCanceled);

  // A null `known` means the host gave no index; a table full of kNothing means it gave one that
  // matched nothing.
  SendContext c{.session = s,
                .share = share,
                .snap_name = st.snap_name,
                .key = sealing,
                .known = has_index ? &known : nullptr,
                .st = st,
                .me = me_,
                .stop = stop,
                .inflight = inflight_};
  mark = Clock::now();
  // Files that changed while being sent come back as names instead of ending the run, so
  // SendSyncDone still follows and the run fails only at the end.
  std::vector<std::string> modified = TRY(SendTree(c, job.source, listing));
  const int64_t files_ms = ms_since(mark);
  mark = Clock::now();
  TRY(SendSyncDone(s, share, me_, st));
  Logf("[transfer] Run into {}: connection {} ms, listing {} ms ({} entries, {}), manifest {} ms ({} of them on the host), files "
       "{} ms ({} sent, {}), sync_done {} ms",
       share, st.connect_time.count(), listing_ms, listing.entries.size(), FormatSize(listing.bytes), manifest_ms,
       indexed, files_ms, st.files_sent.load(), FormatSize(st.sent_bytes.load()),
       ms_since(mark));
  if (modified.empty()) return {};
  // With 5 modified files the issue's count is 5 and its text names three, ending in "(+2)"; the
  // log line names them all.
  const std::string summary = SummarizeList(modified, 3);
  Logf("[transfer] {} file(s) modified during transfer, skipped: {}", modified.size(), fmt::join(modified, ", "));
  return Fail(WithIssue("source_modified", {{"count", std::to_string(modified.size())}, {"files", summary}},
                        Error::Wrap(fmt::format("{} ({}): {}", kErrSourceModified.message, modified.size(), summary),
                                    Error(kErrSourceModified))));
}

}  // namespace nv
