// What one job run shares with the rest of the agent while it goes on, and
// the shape of the run itself as the scheduler calls it.
//
//   TransferState st;                        // one per job run, all attempts
//   Result<void> r = run(stop, cfg, job, /*force_claim=*/false, st);
//   st.done / st.total                       // read by "status" at any time
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>

#include "base/error.h"
#include "config/agentconfig.h"

namespace nv {

struct TransferState {
  // The run snapshot on the host: empty until the first manifest answer
  // names it; later attempts send it back so that the host fills one
  // snapshot per run.
  std::string snap_name;
  // The share's usage and quota as "sync_done" reported them (0: unknown or
  // unlimited). Written by the run, read after it.
  int64_t used_bytes = 0;
  int64_t quota_bytes = 0;
  // Progress of the current attempt; read while the run goes on.
  std::atomic<int64_t> done{0};         // bytes sent or found up to date
  std::atomic<int64_t> total{0};        // bytes of the source
  std::atomic<int64_t> files_done{0};   // entries settled
  std::atomic<int64_t> files_total{0};  // entries of the source
  // What this attempt put on the wire: file bytes read and sent (an
  // encrypted file counts its plain bytes) and the files stored. A resumed
  // attempt sends less than the one it resumes.
  std::atomic<int64_t> sent_bytes{0};
  std::atomic<int64_t> files_sent{0};
  // Registrar, hole punching and QUIC handshake of this attempt.
  std::chrono::milliseconds connect_time{0};
};

// One run of a job: mirrors `job.source` into `job.destination` over a new
// session. No error: all mirrored. An error wrapping kErrSourceModified: all
// but the files it lists (a warning). Any other error: the run failed; its
// identity says whether a retry may help. Ends soon after `stop` fires.
using RunTransferFn =
    std::function<Result<void>(std::stop_token stop, const AgentConfig& cfg, const JobConfig& job, bool force_claim,
                               TransferState& st)>;

}  // namespace nv
