/*
 * Tests how errors are turned into the codes reported for them. IssueOf first honours an issue
 * attached to the error and otherwise looks up the error's kind in the table that CodedErrors
 * exposes. The list of cases here repeats that table, so adding, removing or renaming a code means
 * changing both.
 */
#include "base/errors.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace nv {
namespace {

TEST(IssueOf, SharedErrorsMapToCodesThroughWrapping) {
  struct Case {
    const ErrorKind* kind;
    const char* code;
  };
  const Case cases[] = {
      {&kErrConnectionLost, "connection_lost"},     {&kErrPeerUnreachable, "peer_unreachable"},
      {&kErrInvalidCredentials, "invalid_credentials"}, {&kErrShareBusy, "share_busy"},
      {&kErrShareOwned, "share_owned"},             {&kErrQuotaExceeded, "quota_exceeded"},
      {&kErrWrongPassphrase, "wrong_passphrase"},   {&kErrDataTooNew, "data_too_new"},
      {&kErrSourceModified, "source_modified"},     {&kErrAgentIDTaken, "agent_id_taken"},
      {&kErrRegistrarUnreachable, "registrar_unreachable"}, {&kErrTooManyAttempts, "too_many_attempts"},
      {&kErrNotEnrolled, "not_enrolled"},           {&kErrMachineRevoked, "machine_revoked"},
      {&kErrNoAccount, "no_account"},               {&kSourceUnreadable, "source_unreadable"},
      {&kErrHostFailed, "host_failed"},
  };
  for (const auto& c : cases) {
    // Two layers of context, so the kind has to be found below the outermost error.
    Error e = Wrapf(Wrapf(Error(*c.kind), "inner {}: {}", 1), "outer: {}");
    auto issue = IssueOf(e);
    ASSERT_TRUE(issue) << c.code;
    EXPECT_EQ(issue->code, c.code);
    EXPECT_TRUE(issue->args.empty());
  }
  // The table IssueOf uses holds these and nothing else.
  std::map<const ErrorKind*, std::string> expected, real;
  // Comparing whole maps catches a missing kind, an extra one and a changed code alike. The size
  // check after it catches a kind listed twice in the table, which a map would fold into one
  // entry.
  for (const auto& c : cases) expected[c.kind] = c.code;
  for (const auto& c : CodedErrors()) real[c.kind] = c.code;
  EXPECT_EQ(real, expected);
  EXPECT_EQ(CodedErrors().size(), std::size(cases));
  // Text alone is not identity.
  EXPECT_FALSE(IssueOf(Error("registrar unreachable")));
  EXPECT_FALSE(IssueOf(Error("anything")));
  // A kind without an entry in the table yields no issue.
  EXPECT_FALSE(IssueOf(Error(kErrRestarting)));
}

TEST(IssueOf, AttachedIssueWinsOverTheTable) {
  // kErrNoAccount alone would give "no_account"; the attached issue has to hide that.
  Error e = WithIssue("bad_schedule", {{"job", "j"}}, Wrapf(Error(kErrNoAccount), "x: {}"));
  EXPECT_EQ(IssueOf(e)->code, "bad_schedule");
  // The mismatch error brings its own issue with arguments, and these must survive the wrap as
  // well.
  Error m = Wrapf(InstanceMismatchError("abc123", "PC1 (linux)"), "job j: {}");
  auto is = IssueOf(m);
  ASSERT_TRUE(is);
  EXPECT_EQ(is->code, "instance_mismatch");
  EXPECT_EQ(is->args.at("owner"), "abc123");
  EXPECT_EQ(is->args.at("label"), "PC1 (linux)");
  EXPECT_NE(m.message().find("\"abc123\" (PC1 (linux))"), std::string::npos) << m.message();
}

}  // namespace
}  // namespace nv
