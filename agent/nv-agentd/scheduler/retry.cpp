/*
 * Decides from the kind of error whether a failed run is tried again, how long to pause and when
 * the job comes back, and builds the issue shown for it. The functions share no state.
 */
#include "scheduler/retry.h"

#include <algorithm>

#include "base/errors.h"

namespace nv {

using std::chrono::seconds;

seconds RetryPolicy::Wait(int attempt) const {
  // Returning here also keeps the clamp below valid: with no entries its upper bound would be 0,
  // under its lower bound of 1.
  if (backoff.empty()) return seconds(60);
  size_t i = static_cast<size_t>(std::clamp<int>(attempt, 1, static_cast<int>(backoff.size())));
  return backoff[i - 1];
}

// Six attempts have five pauses between them, 525 s of waiting in all.
RetryPolicy SchedulePolicy() { return {{seconds(15), seconds(30), seconds(60), seconds(120), seconds(300)}, 6}; }

RetryPolicy ManualPolicy() { return {{seconds(5), seconds(15), seconds(30)}, 4}; }

bool Retryable(const Error& err) {
  if (err.is(kErrInvalidCredentials)) return false;
  // A source that could not be read whole (a disk not mounted yet) and a
  // host that failed a request may both be gone at the next attempt.
  return err.is(kErrConnectionLost) || err.is(kErrPeerUnreachable) || err.is(kErrShareBusy) ||
         err.is(kSourceUnreadable) || err.is(kErrHostFailed);
}

SysTime RescheduleAfterFailure(const Error& err, SysTime scheduled, SysTime now) {
  SysTime soon = now + std::chrono::minutes(30);
  // A failure at 14:00 gives 14:30 when the next slot is tomorrow, but 14:20 when the slot is at
  // 14:20.
  if (Retryable(err) && soon < scheduled) return soon;
  return scheduled;
}

std::optional<Issue> JobIssue(const Error& err, std::string_view destination) {
  auto issue = IssueOf(err);
  if (!issue) return std::nullopt;
  auto colon = destination.find(':');
  if (colon == std::string_view::npos) return issue;
  std::string_view share = destination.substr(colon + 1);
  if (share.ends_with('/')) share.remove_suffix(1);
  // From "nas:docs/" come agent "nas", share "docs" and dest "nas:docs/".
  std::map<std::string, std::string> args = {{"agent", std::string(destination.substr(0, colon))},
                                             {"share", std::string(share)},
                                             {"dest", std::string(destination)}};
  for (auto& [k, v] : issue->args) args[k] = v;
  issue->args = std::move(args);
  return issue;
}

}  // namespace nv
