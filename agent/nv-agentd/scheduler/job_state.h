// What the scheduler knows of a job, as "list-jobs" and "status" show it
// (`JobStatus`) and as it is kept across restarts in "jobstate.json"
// (`JobRecord`).
//
//   SavedStates saved = ReadJobStates(state_file);     // {} when missing or malformed
//   std::string text = EncodeJobStates(saved);          // compact, names sorted
//   Json entry = JobStatusToJson(status);
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "config/agentconfig.h"
#include "scheduler/clock.h"

namespace nv {

// The outcome of a job's last run, as remembered across restarts.
struct JobRecord {
  std::optional<SysTime> last_run;  // end of the last run; none when never run
  std::string last_err;
  std::optional<Issue> last_err_issue;
  std::string last_warn;
  std::optional<Issue> last_warn_issue;
  bool retry_pending = false;  // the next run is a retry after a failure
  int64_t last_used = 0;       // bytes on the destination share (0: unknown)
  int64_t last_quota = 0;      // its quota (0: unknown or unlimited)

  bool operator==(const JobRecord&) const = default;
  // Worth a line in the file: a run, a failure, a warning, a pending retry
  // or a known usage.
  bool Worth() const { return last_run || !last_err.empty() || !last_warn.empty() || retry_pending || last_used; }
};

// Job name → record.
using SavedStates = std::map<std::string, JobRecord>;

// One compact JSON object, names in sorted order; jobs with nothing worth
// keeping are left out, and so is every empty, false or zero field.
std::string EncodeJobStates(const SavedStates& states);
// The reverse. Text that is not such an object, or a field of the wrong
// type, is an error: the file is then taken as holding nothing.
Result<SavedStates> DecodeJobStates(std::string_view text);
// The file's states; a missing, unreadable or malformed file holds none.
SavedStates ReadJobStates(const std::string& path);

// One entry of "list-jobs" and of the jobs of "status".
struct JobStatus {
  JobConfig job;
  bool running = false;
  JobRecord record;
  std::optional<SysTime> next_run;
  bool suspended = false;         // a restore writes into the job's source
  std::optional<int> progress;    // percent, while running and once the size is known
  std::string takeover_owner;     // the installation that owns the destination share
  std::string takeover_label;
  // While running, the counters behind `progress`, for a terminal's
  // progress bar (written last: readers that do not know them skip them).
  int64_t done_bytes = 0, total_bytes = 0, done_files = 0, total_files = 0;
};

// The job's configuration keys, then the state keys in their fixed order;
// `running` is always there, the others only when set (not empty, false or
// zero).
Json JobStatusToJson(const JobStatus& st);

// RFC 3339 in the local zone, to the second: 2024-05-01T14:00:00+02:00.
std::string FormatLocalTime(SysTime t);

}  // namespace nv
