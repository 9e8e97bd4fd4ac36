/*
 * Turns job records into the text of the state file and back, and builds the JSON entry shown for
 * a job. Encoding skips records and fields with nothing to keep. Decoding passes each entry
 * through DecodeRecord, where one bad field fails the whole text, and ReadJobStates turns such a
 * failure into an empty map. The key names EncodeJobStates writes must stay the ones DecodeRecord
 * reads.
 */
#include "scheduler/job_state.h"

#include "base/timestamp.h"
#include "control/ipc.h"
#include "platform/platform.h"

namespace nv {
namespace {

// A missing or null key gives an empty optional, not an error, because the encoder leaves out an
// issue that is not set.
Result<std::optional<Issue>> ReadIssue(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<Issue>();
  if (!it->is_object()) return Fail(Errorf("json: field {:?} must be an object", std::string(key)));
  Issue is;
  is.code = TRY(json::GetString(*it, "code"));
  is.args = TRY(json::GetStringMap(*it, "args"));
  return std::optional<Issue>(std::move(is));
}

Result<JobRecord> DecodeRecord(const Json& o) {
  if (!o.is_object()) return Fail(Error("json: a job's state must be an object"));
  JobRecord r;
  std::string last_run = TRY(json::GetString(o, "last_run"));
  // A time that does not read is no time: the job is then treated as never
  // run, which costs at most one catch-up less.
  if (auto ts = ParseRFC3339(last_run); ts && ts->set)
    r.last_run = SysTime(std::chrono::seconds(ts->unix_sec) + std::chrono::nanoseconds(ts->nsec));
  r.last_err = TRY(json::GetString(o, "last_err"));
  r.last_warn = TRY(json::GetString(o, "last_warn"));
  r.last_err_issue = TRY(ReadIssue(o, "last_err_issue"));
  r.last_warn_issue = TRY(ReadIssue(o, "last_warn_issue"));
  r.retry_pending = TRY(json::GetBool(o, "retry_pending"));
  r.last_used = TRY(json::GetInt(o, "last_used"));
  r.last_quota = TRY(json::GetInt(o, "last_quota"));
  return r;
}

}  // namespace

std::string FormatLocalTime(SysTime t) {
  // floor drops the fraction, also for times before 1970: 14:00:00.9 becomes 14:00:00. A last_run
  // read back can therefore be up to a second earlier than the one that was saved.
  int64_t sec = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  return FormatRFC3339(Timestamp::FromUnixLocal(sec, 0));
}

std::string EncodeJobStates(const SavedStates& states) {
  Json all = Json::object();
  for (const auto& [name, r] : states) {
    if (!r.Worth()) continue;
    Json o = Json::object();
    if (r.last_run) o["last_run"] = FormatLocalTime(*r.last_run);
    if (!r.last_err.empty()) o["last_err"] = r.last_err;
    if (!r.last_warn.empty()) o["last_warn"] = r.last_warn;
    if (r.last_err_issue) o["last_err_issue"] = IssueToJson(*r.last_err_issue);
    if (r.last_warn_issue) o["last_warn_issue"] = IssueToJson(*r.last_warn_issue);
    if (r.retry_pending) o["retry_pending"] = true;
    if (r.last_used) o["last_used"] = r.last_used;
    if (r.last_quota) o["last_quota"] = r.last_quota;
    all[name] = std::move(o);
  }
  return json::Dump(all);
}

Result<SavedStates> DecodeJobStates(std::string_view text) {
  Json j = TRY(json::Parse(text));
  if (!j.is_object()) return Fail(Errorf("json: cannot decode {} into job states", j.type_name()));
  SavedStates out;
  for (const auto& [name, o] : j.items()) out[name] = TRY(DecodeRecord(o));
  return out;
}

// The reason for an empty result is not passed on: Reload then sees jobs without a last run and
// leaves them to their next slot.
SavedStates ReadJobStates(const std::string& path) {
  if (path.empty()) return {};
  auto text = platform::ReadFile(path);
  if (!text) return {};
  auto states = DecodeJobStates(*text);
  return states ? std::move(*states) : SavedStates{};
}

// Some keys differ from those of the state file for the same value: last_err is shown as
// "last_error", last_used as "last_used_bytes".
Json JobStatusToJson(const JobStatus& st) {
  Json j = JobConfigToJson(st.job);
  const JobRecord& r = st.record;
  j["running"] = st.running;
  if (r.last_run) j["last_run"] = FormatLocalTime(*r.last_run);
  if (!r.last_err.empty()) j["last_error"] = r.last_err;
  if (r.last_err_issue) j["last_error_issue"] = IssueToJson(*r.last_err_issue);
  if (r.last_warn_issue) j["last_warning_issue"] = IssueToJson(*r.last_warn_issue);
  if (!r.last_warn.empty()) j["last_warning"] = r.last_warn;
  if (r.retry_pending) j["retry_pending"] = true;
  if (st.next_run) j["next_run"] = FormatLocalTime(*st.next_run);
  if (st.suspended) j["suspended"] = true;
  if (st.progress && *st.progress > 0) j["progress"] = *st.progress;
  if (r.last_used) j["last_used_bytes"] = r.last_used;
  if (r.last_quota) j["last_quota_bytes"] = r.last_quota;
  if (!st.takeover_owner.empty()) j["takeover_owner"] = st.takeover_owner;
  if (!st.takeover_label.empty()) j["takeover_label"] = st.takeover_label;
  // The four counters go together, so a done count of 0 is written too. At 0 of 500 bytes
  // "progress" is left out above, but the totals still show that the size is known.
  if (st.running && (st.total_bytes > 0 || st.total_files > 0)) {
    j["progress_done_bytes"] = st.done_bytes;
    j["progress_total_bytes"] = st.total_bytes;
    j["progress_done_files"] = st.done_files;
    j["progress_total_files"] = st.total_files;
  }
  return j;
}

}  // namespace nv
