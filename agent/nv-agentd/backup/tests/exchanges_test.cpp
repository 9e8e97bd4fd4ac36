// The client's wipe of a remote share over a real session: against the
// agent's own request handling (what goes, and each refusal as the error
// the user interfaces explain), and against hosts that answer what this
// agent never does (an older one, a failing one, one that goes away).
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "backup/exchanges.h"
#include "base/errors.h"
#include "host/share_meta.h"
#include "host/tests/host_fixture.h"

namespace nv {
namespace {

namespace fs = std::filesystem;
using hosttest::kSender;
using testing::ReadFileOr;
using testing::WriteFile;

// Runs WipeRemoteShare as installation "inst-1" labelled "pc1" against the fixture's share "docs".
// Tests either keep the fixture's host or replace it: EndSession, then StartSession with a canned
// ServeFn from Answering.
class WipeRemote : public hosttest::HostFixture {
 protected:
  // A new PeerSession is built over `client_` for each call, so a peer set for one wipe does not
  // carry over to the next. Without `peer` the session has no version to report.
  Result<int64_t> Wipe(const std::string& share = "docs", bool force = false,
                       const std::optional<PeerInfo>& peer = std::nullopt) {
    PeerSession s(client_);
    if (peer) s.SetPeer(*peer);
    return WipeRemoteShare(s, share, force, Sender{"inst-1", "pc1"});
  }
  // Writes the root document straight into the share folder, as if an earlier backup had left it
  // there. `format` also sets min_reader, so a format of 2 asks for a reader of 2 as well.
  void Own(const std::string& owner, const std::string& instance, const std::string& label, int64_t format = 1) {
    ASSERT_TRUE(WriteMetaDoc(share_, MetaDoc{.owner = owner,
                                             .owner_instance = instance,
                                             .owner_label = label,
                                             .format = format,
                                             .min_reader = format}));
    // The host reads a root document afresh in a new session.
    EndSession();
    StartSession();
  }
  // An error without an issue gives "", which fails a comparison with a code instead of
  // dereferencing an empty optional.
  std::string IssueCode(const Error& e) {
    auto is = IssueOf(e);
    return is ? is->code : "";
  }
  // A host that answers every request with `answer`; none: it reads the
  // request and closes the session unanswered.
  static ServeFn Answering(std::optional<Json> answer) {
    // `answer` is captured by value because the returned function runs after Answering has
    // returned.
    return [answer](const PeerServerContext&, PeerSession& session) {
      while (auto st = session.transport().AcceptStream()) {
        (void)p2p::ReadJSON(*st);
        // The request is read before the close, so the client loses the session after its request
        // has reached the host and cannot tell whether it was carried out.
        if (!answer) {
          session.transport().Close(7, "gone");
          return;
        }
        (void)p2p::WriteJSON(*st, *answer);
        (void)st->CloseWrite();
      }
    };
  }
};

TEST_F(WipeRemote, EmptiesTheShareAndCountsWhatWent) {
  WriteFile(P("a.txt"), "a");
  fs::create_directories(P("dir/sub"));
  WriteFile(P("dir/sub/b.txt"), "b");
  // The tree has four entries, two files and two folders, yet the expected count is 2: the result
  // is not a plain count of everything below the root.
  EXPECT_EQ(Wipe(), 2);
  EXPECT_TRUE(fs::is_empty(share_));
  // A share that is already empty is a success with a count of 0, not an error.
  EXPECT_EQ(Wipe(), 0);
}

TEST_F(WipeRemote, AnotherInstallationsShareIsWipedOnlyWithConfirmation) {
  WriteFile(P("a.txt"), "a");
  // The owner is this same sender and only the instance differs ("inst-old" against "inst-1").
  // That mismatch is the one `force` can override.
  Own(kSender, "inst-old", "old pc");
  auto refused = Wipe();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(kErrInstanceMismatch)) << refused.error().message();
  auto issue = IssueOf(refused.error());
  ASSERT_TRUE(issue);
  EXPECT_EQ(issue->code, "instance_mismatch");
  EXPECT_EQ(issue->args, (std::map<std::string, std::string>{{"owner", kSender}, {"label", "old pc"}}));
  // The refusal has to come before anything is deleted, so the file must still be there for the
  // confirmed wipe below.
  EXPECT_EQ(ReadFileOr(P("a.txt")), "a");

  EXPECT_EQ(Wipe("docs", /*force=*/true), 2);  // a.txt and the root document
  EXPECT_TRUE(fs::is_empty(share_));
}

// Five refusals in a row against one share: foreign owner, newer format, unknown share, a path for
// a name, and a busy share. a.txt is written first and checked last, which shows that none of them
// deleted anything.
TEST_F(WipeRemote, TheHostsRefusalsAreTheErrorsTheUserIsShown) {
  WriteFile(P("a.txt"), "a");

  // Another owner is refused even with `force`, unlike another installation of the same owner.
  Own("someone@example.org:pc9", "i9", "theirs");
  auto owned = Wipe("docs", /*force=*/true);
  ASSERT_FALSE(owned);
  EXPECT_TRUE(owned.error().is(kErrShareOwned));
  EXPECT_EQ(owned.error().message(), "destination share belongs to another agent \"someone@example.org:pc9\"");
  EXPECT_EQ(IssueOf(owned.error())->args.at("owner"), "someone@example.org:pc9");

  // Owner and instance match the caller here, so the format is the only thing left to refuse.
  Own(kSender, "inst-1", "pc1", /*format=*/2);
  auto too_new = Wipe();
  ASSERT_FALSE(too_new);
  EXPECT_EQ(IssueCode(too_new.error()), "share_too_new");
  ::unlink(P(std::string(kMetaFile)).c_str());

  auto missing = Wipe("nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(kErrShareNotFound));
  EXPECT_EQ(IssueCode(missing.error()), "share_not_found");
  EXPECT_EQ(missing.error().message(), "share \"nope\" does not exist on this agent");

  // A path is rejected by its form, with a different message from the one for a share that does
  // not exist.
  auto path = Wipe("docs/sub");
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().message(), "share \"docs/sub\" rejected: expected a share name, not a path");

  // A new session, and the share written by another one meanwhile.
  EndSession();
  StartSession();
  ShareWriter other{&guard_, [] { return false; }};
  // The share is held directly through the fixture's `guard_`, so no second client is needed to
  // make it busy.
  ASSERT_TRUE(guard_.Acquire("docs", other));
  auto busy = Wipe();
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().is(kErrShareBusy));
  EXPECT_EQ(IssueCode(busy.error()), "share_busy");

  EXPECT_EQ(ReadFileOr(P("a.txt")), "a");
}

TEST_F(WipeRemote, AnOlderHostIsNamedWithTheVersionItGave) {
  EndSession();
  // A host that does not know the request answers "unknown_verb"; the client has to turn that into
  // advice to update, not show the bare word.
  StartSession(Answering(ToJson(Response::Err("unknown_verb"))));
  auto known = Wipe("docs", false, PeerInfo{"0.9.5", "linux", "amd64", 1});
  ASSERT_FALSE(known);
  EXPECT_EQ(known.error().message(),
            "the destination agent is too old to wipe a share remotely: update it, or empty the share directory on "
            "the server");
  auto issue = IssueOf(known.error());
  ASSERT_TRUE(issue);
  EXPECT_EQ(issue->code, "peer_too_old");
  EXPECT_EQ(issue->args, (std::map<std::string, std::string>{{"version", "0.9.5"}}));

  // Older than the version exchange: no version to name.
  auto unknown = Wipe();
  // The code stays the same without a version, and the argument is left out rather than sent
  // empty.
  ASSERT_FALSE(unknown);
  EXPECT_EQ(IssueOf(unknown.error())->code, "peer_too_old");
  EXPECT_TRUE(IssueOf(unknown.error())->args.empty());
}

TEST_F(WipeRemote, AnIncompleteWipeSaysHowMuchWent) {
  EndSession();
  Response partial = Response::Err("internal_error");
  // The count travels inside the error response, so the client can report 3 deleted entries
  // although the wipe failed.
  partial.deleted = 3;
  StartSession(Answering(ToJson(partial)));
  auto r = Wipe();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "wipe_share: internal_error (3 entrie(s) deleted)");
}

TEST_F(WipeRemote, AnUnansweredWipeSaysToLookAtTheShare) {
  EndSession();
  StartSession(Answering(std::nullopt));
  auto r = Wipe();
  ASSERT_FALSE(r);
  // The error keeps its identity as a lost connection while the text around it gains the verb in
  // front and the warning behind.
  EXPECT_TRUE(r.error().is(kErrConnectionLost)) << r.error().message();
  EXPECT_TRUE(r.error().message().starts_with("wipe_share: ")) << r.error().message();
  EXPECT_TRUE(r.error().message().ends_with(
      " — the share may have been wiped nonetheless, check it before doing anything else"))
      << r.error().message();
}

}  // namespace
}  // namespace nv
