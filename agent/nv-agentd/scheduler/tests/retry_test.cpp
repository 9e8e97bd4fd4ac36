// Which failures are retried, when, and the code a failure is shown with.
#include "scheduler/retry.h"

#include <gtest/gtest.h>

#include "base/errors.h"

namespace nv {
namespace {

using std::chrono::seconds;

// Wait(n) is the pause after attempt n. Past the end of a policy's list its last pause repeats, so
// Wait(9) is 300 s for scheduled runs and 30 s for manual ones; a policy with no pauses listed
// gives 60 s.
TEST(Retry, PoliciesWaitByAttempt) {
  RetryPolicy sched = SchedulePolicy(), manual = ManualPolicy(), none{{}, 3};
  // Six attempts have five pauses between them, 15+30+60+120+300 = 525 s in all; the four manual
  // attempts have three, 5+15+30 = 50 s. The scheduler tests count on these sums.
  EXPECT_EQ(sched.attempts, 6);
  EXPECT_EQ(manual.attempts, 4);
  const int attempts[] = {1, 2, 3, 4, 5, 6, 9};
  const int sched_waits[] = {15, 30, 60, 120, 300, 300, 300};
  const int manual_waits[] = {5, 15, 30, 30, 30, 30, 30};
  for (size_t i = 0; i < std::size(attempts); ++i) {
    EXPECT_EQ(sched.Wait(attempts[i]), seconds(sched_waits[i])) << attempts[i];
    EXPECT_EQ(manual.Wait(attempts[i]), seconds(manual_waits[i])) << attempts[i];
    EXPECT_EQ(none.Wait(attempts[i]), seconds(60)) << attempts[i];
  }
}

// Wrapf puts the wrapped error's text at `{}` and keeps its identity, which is what Retryable
// looks for; the last case has the right words but no identity.
TEST(Retry, RetryableByIdentityThroughWrapping) {
  struct Case {
    Error err;
    bool retryable;
  };
  const Case cases[] = {
      {Wrapf(Error(kErrConnectionLost), "sending a.txt: {}"), true},
      {Wrapf(Error(kErrPeerUnreachable), "reaching nas: {}"), true},
      {Error(kErrShareBusy), true},
      {WithIssue("x", {}, Wrapf(Error(kErrShareBusy), "manifest: {}")), true},
      {Wrapf(Error(kSourceUnreadable), "cannot list /mnt/usb: {}"), true},
      {Error::Wrap(kErrHostFailed, "manifest: the destination agent answered internal_error", Error("x")), true},
      // Invalid credentials win over whatever else the error is.
      {Error::Wrap(kErrConnectionLost, "login: invalid email or password", Error(kErrInvalidCredentials)), false},
      {Error(kErrInvalidCredentials), false},
      {Error(kErrQuotaExceeded), false},
      {Error(kErrSourceModified), false},
      {Error(kCanceled), false},
      {Error(kTimedOut), false},
      // The text alone is nothing.
      {Error("destination agent unreachable"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(Retryable(c.err), c.retryable) << c.err.message();
}

// For a retryable error the result is the earlier of the next slot and now + 30 min: a slot 20 h
// away gives 30 min, one 20 min away gives the slot. An error that is not retryable leaves the
// slot as it is.
TEST(Retry, AHalfHourRetryOnlyBeforeTheNextSlot) {
  // A fixed instant, 20000 whole days after the epoch; the rule only adds and compares, so no zone
  // is set.
  const SysTime now = SysTime(std::chrono::hours(24 * 20000));
  const Error lost(kErrConnectionLost), quota(kErrQuotaExceeded);
  EXPECT_EQ(RescheduleAfterFailure(lost, now + std::chrono::hours(20), now), now + std::chrono::minutes(30));
  EXPECT_EQ(RescheduleAfterFailure(lost, now + std::chrono::minutes(20), now), now + std::chrono::minutes(20));
  EXPECT_EQ(RescheduleAfterFailure(lost, now + std::chrono::minutes(30), now), now + std::chrono::minutes(30));
  EXPECT_EQ(RescheduleAfterFailure(quota, now + std::chrono::hours(20), now), now + std::chrono::hours(20));
}

// JobIssue takes the code from the error and adds where the job sends: "nas:docs" gives agent
// "nas", share "docs" and the whole text as "dest". Arguments already in the issue are not
// overwritten, so share "Docs" stays.
TEST(Retry, JobIssueNamesTheDestination) {
  using Args = std::map<std::string, std::string>;
  struct Case {
    Error err;
    std::string dest;
    std::optional<std::string> code;
    Args args;
  };
  const Case cases[] = {
      {Wrapf(Error(kErrPeerUnreachable), "reaching nas: {}"), "nas:docs", "peer_unreachable",
       {{"agent", "nas"}, {"dest", "nas:docs"}, {"share", "docs"}}},
      // One trailing "/" goes from the share, not from "dest".
      {Error(kErrShareBusy), "nas:docs/", "share_busy", {{"agent", "nas"}, {"dest", "nas:docs/"}, {"share", "docs"}}},
      // The issue's own arguments win.
      {InstanceMismatchError("f00d", "pc (linux)"), "nas:docs", "instance_mismatch",
       {{"agent", "nas"}, {"dest", "nas:docs"}, {"label", "pc (linux)"}, {"owner", "f00d"}, {"share", "docs"}}},
      {WithIssue("share_not_found", {{"share", "Docs"}}, Error("no share")), "nas:docs", "share_not_found",
       {{"agent", "nas"}, {"dest", "nas:docs"}, {"share", "Docs"}}},
      // No ":" in the destination: the issue as it is.
      {Error(kErrShareBusy), "nas", "share_busy", {}},
      // No code: nothing.
      {Error("disk full"), "nas:docs", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    auto is = JobIssue(c.err, c.dest);
    // Both sides must agree on whether there is a code before either optional is read; the
    // assertion ends the test otherwise, which makes `*c.code` below valid.
    ASSERT_EQ(is.has_value(), c.code.has_value()) << c.err.message();
    if (!is) continue;
    EXPECT_EQ(is->code, *c.code);
    EXPECT_EQ(is->args, c.args) << c.err.message();
  }
}

}  // namespace
}  // namespace nv
