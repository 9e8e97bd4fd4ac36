// How a failed run is retried and how its failure is remembered.
//
// Within one job run the run is tried again quickly (`RetryPolicy`) while
// the failure is one a retry may cure (`Retryable`); after the last attempt
// such a failure brings the job back half an hour later
// (`RescheduleAfterFailure`) unless its next slot comes first. The code the
// user interfaces show for a failure names the destination (`JobIssue`).
#pragma once

#include <chrono>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "scheduler/clock.h"

namespace nv {

struct RetryPolicy {
  std::vector<std::chrono::seconds> backoff;
  int attempts = 1;  // runs within one job run, the first included

  // The pause after failed attempt `attempt` (counted from 1): the entry at
  // min(attempt, entries), 60 s when there are none.
  std::chrono::seconds Wait(int attempt) const;
};

// Scheduled runs: nobody is waiting, the destination may take minutes to
// come back.
RetryPolicy SchedulePolicy();
// "run-job": someone watches, so the attempts are fewer and closer.
RetryPolicy ManualPolicy();

// Whether another attempt may succeed: the connection was lost, the
// destination agent could not be reached, or its share was busy. Invalid
// credentials never are, even when wrapped with one of those.
bool Retryable(const Error& err);

// When a job that failed with `err` at `now` runs next, given its `scheduled`
// next slot: 30 minutes later for a retryable failure when that comes first.
SysTime RescheduleAfterFailure(const Error& err, SysTime scheduled, SysTime now);

// The issue of a failed run: IssueOf(err) with "agent", "share" (one
// trailing "/" removed) and "dest" from the destination "agent:share"; the
// issue's own arguments win. Nothing when the error has no code.
std::optional<Issue> JobIssue(const Error& err, std::string_view destination);

}  // namespace nv
