// The client side of the single exchanges of a backup run, and what each
// host answer means for the run.
//
// Each opens one stream of the session, writes one request, reads the
// answer, and closes the stream on every way out. Stream failures pass
// through ConnErr, so that a lost session reads as kErrConnectionLost.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "backup/listing.h"
#include "backup/transfer_state.h"
#include "base/error.h"
#include "connect/peer_session.h"
#include "peer/peer_protocol.h"
#include "sharecrypto/share_crypto.h"

namespace nv {

// Who this installation is, for the writing verbs.
struct Sender {
  std::string instance_id;
  std::string label;
};

// Error values of host answers.
Error ShareNotFoundErr(const std::string& share);
Error QuotaErr(const Response& answer);
Error PathTooLongErr(const std::string& rel);
Error ShareOwnedErr(const Response& answer);
// The run cannot go on after this error.
bool FatalForJob(const Error& err);

// The share's encryption parameters, or nothing when it has none.
Result<std::optional<crypto::CryptoConfig>> FetchCryptoConfig(PeerSession& s, const std::string& share);
Result<void> UploadCryptoConfig(PeerSession& s, const std::string& share, const crypto::CryptoConfig& cfg,
                                const Sender& me);
// True when the share's top folder holds anything but bookkeeping.
Result<bool> ShareNonEmpty(PeerSession& s, const std::string& share);

// The manifest of a run: the listing (`count` host paths, each ended by a
// NUL, in `body`) goes as a body after the header ("put_manifest_stream");
// a host that does not know it gets the listing in the header
// ("put_manifest") when it fits one frame, otherwise the run goes on without
// index and without deletions. Sets `st.snap_name`. The host's index goes to
// `sink` entry by entry as it arrives. Returns whether the host sent an
// index (false: the run goes on without one).
Result<bool> SendManifest(PeerSession& s, const std::string& share, const std::string& body, size_t count,
                          int64_t source_bytes, bool force_claim, const Sender& me, TransferState& st,
                          const IndexSink& sink);

Result<void> SendSyncDone(PeerSession& s, const std::string& share, const Sender& me, TransferState& st);

// Empties the share on the host, and returns how many entries of its top
// folder went. `force_claim` is the user's word to take over a share that
// another installation of this agent id owns; without it such a share fails
// with kErrInstanceMismatch, whose issue names the owner and its label. A
// host that removed some entries and failed on others fails with its code
// and the count in the message. When the answer cannot be read the outcome
// is unknown, and the error says to look at the share.
Result<int64_t> WipeRemoteShare(PeerSession& s, const std::string& share, bool force_claim, const Sender& me);

}  // namespace nv
