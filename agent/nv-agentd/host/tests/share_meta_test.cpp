// The per-folder metadata document: both forms, what writers refuse to
// start from, format admission, the ownership claim, and the cache that
// keeps a run's changes in memory until they are written.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "host/meta_cache.h"
#include "host/share_meta.h"
#include "testing/testing.h"

namespace nv {
namespace {

using testing::Exists;
using testing::ReadFileOr;
using testing::WriteFile;

// Both document shapes are covered: one with an "entries" object beside fields such as "owner",
// and a flat one whose top-level keys are the entries themselves. Empty input and "{}" count as
// valid documents without entries, while "null", an array or an entry that is a number is refused.
TEST(ShareMeta, BothFormsParseAndNeitherFails) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    size_t entries;
    bool last_sync;
  } cases[] = {
      {"empty input", "", true, 0, false},
      {"current form", R"({"entries":{"a":{"mode":"0644","source_os":"linux"}},"owner":"o"})", true, 1, false},
      {"entries null but an owner", R"({"entries":null,"owner":"o"})", true, 0, false},
      {"flat form with the sync entry", R"({"a":{"mode":"0600","source_os":"linux"},"_nv_last_sync":{"mod_time":"2024-01-31T14:05:09+01:00"}})", true, 1, true},
      {"flat, empty object", "{}", true, 0, false},
      {"not JSON", "{oops", false, 0, false},
      {"an array", "[]", false, 0, false},
      {"null", "null", false, 0, false},
      {"flat entry of the wrong type", R"({"a":5})", false, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = ParseMeta(c.text);
    ASSERT_EQ(d.has_value(), c.ok) << (d ? "" : d.error().message());
    if (!c.ok) {
      EXPECT_TRUE(d.error().is(kMetaUnreadable));
      continue;
    }
    // The flat form mixes the sync time in among the entries, so the parser has to lift it out.
    // For the flat row, "a" and "_nv_last_sync" are two keys in the text, but one entry plus a set
    // last_sync in the result.
    EXPECT_EQ(d->entries.size(), c.entries);
    EXPECT_EQ(d->last_sync.set, c.last_sync);
    EXPECT_FALSE(d->entries.contains("_nv_last_sync"));
  }
}

// ParseMeta reads the usual document without building its tree; whatever
// it is given, it must decide exactly as the decoder through the tree does.
TEST(ShareMeta, DirectReadingDecidesAsTheTreeDoes) {
  // Field-by-field equality of two documents. The sync times are compared only when both are set,
  // and through SameInstant, so the check is about the moment and not about how it was spelled.
  auto same = [](const MetaDoc& a, const MetaDoc& b) {
    return a.entries == b.entries && a.last_sync.set == b.last_sync.set &&
           (!a.last_sync.set || a.last_sync.SameInstant(b.last_sync)) && a.owner == b.owner &&
           a.owner_instance == b.owner_instance && a.owner_label == b.owner_label &&
           a.mirror_bytes == b.mirror_bytes && a.format == b.format && a.min_reader == b.min_reader;
  };
  // This document is filled to force the escaping paths: its second key holds HTML characters, a
  // quote, a backslash, a newline, a two-byte character and one outside the 16-bit range. The
  // 255-character name and 400-character value add long strings.
  MetaDoc full;
  full.entries["."] = FileMeta{.mode = "0755", .source_os = "linux", .mod_time = *ParseRFC3339("2024-05-06T07:08:09.5Z")};
  full.entries["a<&>\"b\\\n\u00e9\U0001F600"] = FileMeta{.mode = "0600", .source_os = "windows", .enc_name = "E1"};
  full.entries[std::string(255, 'x')] = FileMeta{.enc_name = std::string(400, 'e')};
  full.last_sync = *ParseRFC3339("2024-01-31T14:05:09.123456789+01:00");
  full.owner = "me@example.com:desk";
  full.owner_instance = "inst";
  full.owner_label = "Desk <1>";
  // 2^50 is 1125899906842624, far beyond 32 bits, so a size cut to an int would show up in the
  // comparison.
  full.mirror_bytes = int64_t{1} << 50;
  full.format = 2;
  full.min_reader = 1;
  MetaDoc plain = full;  // the same in plain ASCII: read without the general lexer
  plain.entries.erase(plain.entries.begin(), plain.entries.end());
  plain.entries["."] = full.entries["."];
  // A time just before 1970: second -1 plus one nanosecond. The seconds are negative while the
  // nanosecond part stays positive, which a reader handling the sign carelessly would get wrong.
  plain.entries["f-01.bin"] = FileMeta{.mode = "0644", .source_os = "linux", .mod_time = *ParseRFC3339("1969-12-31T23:59:59.000000001Z")};
  plain.entries[std::string(255, 'x')] = FileMeta{.enc_name = std::string(400, 'e')};
  plain.owner_label = "Desk 1";
  // The list mixes valid and broken texts and states no expected outcome for either. The tree
  // decoder's answer is the expectation, so a new edge case only needs its text added here.
  const std::vector<std::string> texts = {
      EncodeMeta(full),
      EncodeMeta(plain),
      EncodeMeta(MetaDoc{.owner = "o"}),
      // Syntax at the edges of the plain reader.
      "\t{\r\n\"owner\" :\t\"o\" , \"format\":1 }\n ",
      R"({"owner":"o",})",
      R"({"owner":"o" "format":1})",
      R"({"owner":"o";"format":1})",
      R"({"owner";"o"})",
      R"({"owner" "o"})",
      R"({"owner":"o","x":[1,]})",
      R"({"owner":"o","x":[,1]})",
      R"({"owner":"o","x":[[],{},[[]],{"a":[]}],"format":1})",
      R"({"owner":"o","format":01})",
      R"({"owner":"o","format":-0})",
      R"({"owner":"o","format":2,"min_reader":-1})",
      R"({"owner":"o","mirror_bytes":-5})",
      R"({"owner":"o","format":1e0})",
      R"({"owner":"o","format":-})",
      R"({"owner":"o","mirror_bytes":123456789012345678})",
      R"({"owner":"o","mirror_bytes":1234567890123456789})",
      R"({"owner":"o","x":tru})",
      R"({"owner":"o","x":nul})",
      R"({"owner":"o","x":truefalse})",
      R"({"owner":"a\"b"})",
      R"({"owner":"a\u0041"})",
      "{\"owner\":\"a\x7f\"}",
      "{\"owner\":\"a\tb\"}",
      R"({"owner":"o"}})",
      R"({"owner":"o"]})",
      R"({"owner":"o")",
      R"({)",
      R"()",
      R"(  )",
      R"(-5)",
      R"(true)",
      R"({"entries":{}})",
      R"({"entries":{"a":null,"b":{}}})",
      R"({"entries":{"a":{"mode":"0644"},"a":{"enc_name":"Z"}},"format":1})",
      R"({"entries":{"a":{"mode":"0644","mode":null}},"owner":"o"})",
      R"({"entries":{"a":{"mode":5,"mode":"0644"}},"owner":"o"})",
      R"({"entries":{"a":{"mode":"0644","mode":5}},"owner":"o"})",
      R"({"entries":{"a":{"mode":"0644"}},"entries":null,"owner":"o"})",
      R"({"entries":null,"entries":{"a":{}},"owner":"o"})",
      R"({"owner":"a","owner":"b"})",
      R"({"owner":5})",
      R"({"owner":"o","format":1.5})",
      R"({"owner":"o","format":true})",
      R"({"owner":"o","mirror_bytes":18446744073709551615})",
      R"({"owner":"o","mirror_bytes":9223372036854775807,"min_reader":-1})",
      R"({"owner":"o","last_sync":""})",
      R"({"owner":"o","last_sync":"yesterday"})",
      R"({"last_sync":"2024-01-31T14:05:09Z"})",
      R"({"last_sync":5})",
      R"({"entries":{"a":{"mod_time":"bad"}}})",
      R"({"entries":{"a":{"mod_time":""}}})",
      R"({"entries":{"a":{"mod_time":7}}})",
      R"({"entries":{"a":{"mode":{"x":1}}}})",
      R"({"entries":{"a":{"mode":[]}}})",
      R"({"entries":{"a":{"other":{"mode":5,"x":[1,{"y":null}]},"mode":"0644"}}})",
      R"({"entries":{"a":5}})",
      R"({"entries":{"a":[]}})",
      R"({"entries":[],"owner":"o"})",
      R"({"entries":"x","owner":"o"})",
      R"({"owner":{}})",
      R"({"owner":[]})",
      R"({"x":{"entries":{"a":{"mode":5}}},"y":[[{"owner":1}]],"owner":"o"})",
      R"({"format":0,"owner":""})",
      R"({"format":3})",
      R"({"a":{"mode":"0600","source_os":"linux"},"_nv_last_sync":{"mod_time":"2024-01-31T14:05:09+01:00"}})",
      R"({"a":{"mode":"0600"},"owner":"o"})",
      R"({"a":{"mode":"0600"}})",
      R"({})",
      R"([])",
      R"(null)",
      R"(5)",
      R"("text")",
      R"({"entries":{"a":{}}} trailing)",
      R"({"entries":{"a":{})",
      "{\"entries\":{\"\xff\":{}}}",
      "{\"owner\":\"\xc3\"}",
  };
  for (const std::string& t : texts) {
    SCOPED_TRACE(t);
    auto direct = ParseMeta(t);
    auto tree = ParseMetaGeneral(t);
    // The message takes the error from the side that failed. It is built only when the two
    // disagree, so if direct has a value, tree is the one holding an error, and the other way
    // round.
    ASSERT_EQ(direct.has_value(), tree.has_value()) << (direct ? tree.error().message() : direct.error().message());
    if (!direct) {
      EXPECT_TRUE(direct.error().is(kMetaUnreadable));
      // Both readers refused the text, so there are no documents to compare.
      continue;
    }
    EXPECT_TRUE(same(*direct, *tree));
  }
  // And the documents this system writes come back whole.
  EXPECT_TRUE(same(MUST(ParseMeta(EncodeMeta(full))), full));
  // Agreement between the two readers would not reveal a field that EncodeMeta drops, or a mistake
  // they share. Comparing with the original structure does.
  EXPECT_TRUE(same(MUST(ParseMeta(EncodeMeta(plain))), plain));
}

// The exact text is pinned, including two-space indentation and no newline at the end. Within an
// entry, mode and source_os are written even when empty, but an unset mod_time or enc_name is left
// out, as are unset top-level fields such as min_reader.
TEST(ShareMeta, EncodingIsIndentedSortedAndOmitsEmptyFields) {
  MetaDoc d;
  // Inserted in reverse order, so that the sorted output cannot come from insertion order.
  d.entries["b"] = FileMeta{.mode = "0644", .source_os = "linux"};
  // 1700000000 is 22:13:20 UTC on 2023-11-14. With the offset of 3600 seconds it must be written
  // as 23:13:20+01:00, keeping the zone of the time.
  d.entries["a<&>"] = FileMeta{.mode = "", .source_os = "", .mod_time = Timestamp::FromUnix(1700000000, 0, 3600),
                               .enc_name = "x"};
  d.owner = "me";
  d.format = 1;
  const std::string text = EncodeMeta(d);
  EXPECT_EQ(text, R"({
  "entries": {
    "a\u003c\u0026\u003e": {
      "mode": "",
      "source_os": "",
      "mod_time": "2023-11-14T23:13:20+01:00",
      "enc_name": "x"
    },
    "b": {
      "mode": "0644",
      "source_os": "linux"
    }
  },
  "owner": "me",
  "format": 1
})");
  MetaDoc back = MUST(ParseMeta(text));
  EXPECT_EQ(back.entries, d.entries);
  EXPECT_EQ(back.owner, "me");
}

// ReadMetaDoc turns an unreadable file into an empty document, which suits display and lookups.
// LoadMetaDoc reports it instead, because a writer that began from empty would replace the damaged
// file and lose its records. A missing file is empty for both.
TEST(ShareMeta, ReadersSeeEmptyWritersRefuseUnreadable) {
  testing::TempDir dir;
  EXPECT_TRUE(ReadMetaDoc(dir.path()).entries.empty());
  EXPECT_TRUE(LoadMetaDoc(dir.path()).has_value()) << "missing is empty";
  WriteFile(dir / "_nv_meta.json", "garbage");
  EXPECT_TRUE(ReadMetaDoc(dir.path()).entries.empty());
  auto l = LoadMetaDoc(dir.path());
  ASSERT_FALSE(l);
  EXPECT_TRUE(l.error().is(kMetaUnreadable));
}

// Reading depends on min_reader and writing on format, each accepted up to 1. The two are
// independent: {2, 1} can be read but not written, and {1, 2} the reverse. NeedsFormatStamp is
// true for everything but {1, 1}, even for documents that are not writable, so it does not by
// itself permit a write.
TEST(ShareMeta, FormatAdmission) {
  struct Case {
    int64_t format, min_reader;
    bool readable, writable, stamp;
  } cases[] = {
      {0, 0, true, true, true}, {1, 1, true, true, false}, {1, 0, true, true, true},
      {2, 1, true, false, true}, {1, 2, false, true, true}, {2, 2, false, false, true},
  };
  for (const auto& c : cases) {
    MetaDoc d{.format = c.format, .min_reader = c.min_reader};
    SCOPED_TRACE(fmt::format("format {} min_reader {}", c.format, c.min_reader));
    EXPECT_EQ(ShareReadable(d), c.readable);
    EXPECT_EQ(ShareWritable(d), c.writable);
    EXPECT_EQ(NeedsFormatStamp(d), c.stamp);
  }
}

TEST(ShareMeta, RecordsModesAndAppliesThemOnlyForThisSystem) {
  EXPECT_EQ(FormatMode(0644), "0644");
  // 0100755 is a st_mode value with the regular-file type bit. Only the permission bits may reach
  // the record.
  EXPECT_EQ(FormatMode(0100755), "0755");
  FileMeta m;
  EXPECT_FALSE(MakeFileMeta("", 0644, "", {}, &m)) << "a mode without a system records nothing";
  EXPECT_FALSE(MakeFileMeta("", 0, "linux", {}, &m));
  // An encrypted name alone is enough to make a record. A mode of 0 means unknown here, so the
  // text stays empty and does not become "0000".
  EXPECT_TRUE(MakeFileMeta("enc", 0, "", {}, &m));
  EXPECT_EQ(m.mode, "");
  testing::TempDir dir;
  // The chmod that follows fixes the starting mode whatever the umask is, so the first check below
  // can tell "left alone" from "changed".
  WriteFile(dir / "f", "x");
  ::chmod((dir / "f").c_str(), 0644);
  // A mode recorded on another system is skipped, not treated as an error: the call succeeds and
  // the file keeps 0644.
  ASSERT_TRUE(ApplyMeta(dir / "f", FileMeta{.mode = "0600", .source_os = "windows"}, false));
  struct stat st;
  ::stat((dir / "f").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_TRUE(ApplyMeta(dir / "f", FileMeta{.mode = "0600", .source_os = "linux", .mod_time = Timestamp::FromUnix(1000, 5)},
                        true));
  ::stat((dir / "f").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000);
  // Checking 5 nanoseconds needs a temporary folder on a file system that stores times that
  // finely.
  EXPECT_EQ(st.st_mtim.tv_nsec, 5);
}

TEST(ShareMeta, SameModTimeIsEqualityWithinTheStoredResolution) {
  // The reference is 1000.5 s. A stored time with a nonzero nanosecond part must match exactly.
  // One with zero nanoseconds is taken as whole seconds and may be up to 2 s off: 999 and 1002 are
  // each 1.5 s away and match, 1003 is 2.5 s away and does not.
  const Timestamp t = Timestamp::FromUnix(1000, 500000000);
  struct Case {
    int64_t sec, nsec;
    bool same;
  } cases[] = {
      {1000, 500000000, true},   // exact
      {1000, 500000001, false},  // fine resolution: exact or nothing
      {1001, 500000000, false},  // later is not the same
      {999, 0, true},            // whole seconds stored: within 2 s
      {1002, 0, true},
      {1003, 0, false},
      {997, 0, false},
  };
  for (const auto& c : cases) EXPECT_EQ(SameModTime(c.sec, c.nsec, t), c.same) << c.sec << "." << c.nsec;
  EXPECT_FALSE(SameModTime(0, 0, Timestamp{})) << "an unset time is never the same";
}

// The claim is made as "me:pc". Force overrides a different installation of the same agent, but
// never a different agent. A sender that names no installation is accepted and leaves the recorded
// one as it was.
TEST(ShareMeta, OwnershipClaim) {
  struct Case {
    const char* name;
    MetaDoc root;
    std::string instance;
    bool force;
    OwnerVerdict verdict;
    // Whether the claim altered the root document, and so whether there is something to write
    // back.
    bool changed;
    std::string owner_instance_after;
  } cases[] = {
      {"unclaimed", {}, "i1", false, OwnerVerdict::kAccepted, true, "i1"},
      {"other agent", {.owner = "x:y", .owner_instance = "i9"}, "i1", true, OwnerVerdict::kOwnedByOther, false, "i9"},
      {"other installation", {.owner = "me:pc", .owner_instance = "i9"}, "i1", false, OwnerVerdict::kOtherInstance, false, "i9"},
      {"other installation, forced", {.owner = "me:pc", .owner_instance = "i9"}, "i1", true, OwnerVerdict::kAccepted, true, "i1"},
      {"same installation", {.owner = "me:pc", .owner_instance = "i1"}, "i1", false, OwnerVerdict::kAccepted, false, "i1"},
      {"owner without installation", {.owner = "me:pc"}, "i1", false, OwnerVerdict::kAccepted, true, "i1"},
      {"sender without installation", {.owner = "me:pc", .owner_instance = "i9"}, "", false, OwnerVerdict::kAccepted, false, "i9"},
  };
  // Each row is copied because CheckAndClaimOwner changes the root it is given, and the table is
  // const-like data for the loop.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    OwnerCheck o = CheckAndClaimOwner(c.root, "me:pc", c.instance, "label", c.force);
    EXPECT_EQ(o.verdict, c.verdict);
    EXPECT_EQ(o.changed, c.changed);
    EXPECT_EQ(c.root.owner_instance, c.owner_instance_after);
  }
}

TEST(MetaCache, ChangesReachTheDiskAtFlushAndEmptyDocumentsGo) {
  testing::TempDir dir;
  ::mkdir((dir / "sub").c_str(), 0755);
  MetaCache meta;
  ASSERT_TRUE(UpdateMeta(meta, dir / "sub", "a", FileMeta{.mode = "0644", .source_os = "linux"}));
  EXPECT_FALSE(Exists(dir / "sub/_nv_meta.json")) << "in memory until flushed";
  // The pending change is already visible through the cache, though the disk has nothing yet.
  EXPECT_EQ(meta.Get(dir / "sub")->entries.size(), 1u);
  ASSERT_TRUE(meta.Flush());
  EXPECT_EQ(ReadMetaDoc(dir / "sub").entries.size(), 1u);
  // The last entry of a subfolder's document removes the file...
  RemoveMeta(meta, dir / "sub", "a");
  ASSERT_TRUE(meta.Flush());
  EXPECT_FALSE(Exists(dir / "sub/_nv_meta.json"));
  // ...but a root document with an owner stays.
  ASSERT_TRUE(meta.Update(dir.path(), [](MetaDoc& d) {
    d.owner = "me";
    d.entries["x"] = FileMeta{.enc_name = "e"};
    return true;
  }));
  RemoveMeta(meta, dir.path(), "x");
  ASSERT_TRUE(meta.Flush());
  EXPECT_TRUE(Exists(dir / "_nv_meta.json"));
  EXPECT_EQ(ReadMetaDoc(dir.path()).owner, "me");
}

TEST(MetaCache, UnreadableDocumentsAreNeitherChangedNorOverwritten) {
  testing::TempDir dir;
  WriteFile(dir / "_nv_meta.json", "{broken");
  MetaCache meta;
  EXPECT_FALSE(UpdateMeta(meta, dir.path(), "a", FileMeta{.enc_name = "e"}));
  // The refused update leaves nothing pending, so the flush succeeds and the damaged file stays
  // byte for byte as it was.
  ASSERT_TRUE(meta.Flush());
  EXPECT_EQ(ReadFileOr(dir / "_nv_meta.json"), "{broken");
}

TEST(MetaCache, PathsCopyAndMergeRecords) {
  testing::TempDir dir;
  const std::string share = dir / "share", snap = dir / "snap";
  ::mkdir(share.c_str(), 0755);
  ::mkdir((share + "/a").c_str(), 0755);
  ::mkdir(snap.c_str(), 0755);
  ::mkdir((snap + "/a").c_str(), 0755);
  MetaCache meta;
  ASSERT_TRUE(UpdateMeta(meta, share, "a", FileMeta{.mode = "0700", .source_os = "linux"}));
  ASSERT_TRUE(UpdateMeta(meta, share + "/a", "f", FileMeta{.enc_name = "ef"}));
  // Each component of the path has its record in its parent's document, so copying "a/f" touches
  // two: "a" in the share's own document and "f" in the one inside a.
  CopyMetaPath(meta, share, snap, "a/f");
  EXPECT_EQ(meta.Get(snap)->entries["a"].mode, "0700");
  EXPECT_EQ(meta.Get(snap + "/a")->entries["f"].enc_name, "ef");
  // Merging keeps what the destination already has.
  ASSERT_TRUE(UpdateMeta(meta, share + "/a", "f", FileMeta{.enc_name = "newer"}));
  ASSERT_TRUE(UpdateMeta(meta, share + "/a", "g", FileMeta{.enc_name = "eg"}));
  ASSERT_TRUE(MergeMetaInto(meta, share + "/a", snap + "/a"));
  // The source now says "newer", but snap already had a record for f, so "ef" stays. Only g, which
  // was missing there, is added.
  EXPECT_EQ(meta.Get(snap + "/a")->entries["f"].enc_name, "ef");
  EXPECT_EQ(meta.Get(snap + "/a")->entries["g"].enc_name, "eg");
}

// Concurrent requests of one session record entries of one folder: none
// is lost, and the folder's document is written once per flush, not once
// per entry.
TEST(MetaCache, ConcurrentUpdatesOfOneFolderAllLand) {
  testing::TempDir dir;
  MetaCache meta;
  {
    // The threads are joined when this block ends, so the checks after it see every update
    // finished.
    std::vector<std::jthread> ts;
    for (int t = 0; t < 8; ++t)
      ts.emplace_back([&, t] {
        for (int i = 0; i < 250; ++i)
          ASSERT_TRUE(UpdateMeta(meta, dir.path(), fmt::format("t{}-{}", t, i), FileMeta{.enc_name = "e"}));
      });
  }
  // Pending counts documents, not entries: 8 threads times 250 distinct names make 2000 entries,
  // all in one document.
  EXPECT_EQ(meta.Pending(), 1u);
  ASSERT_TRUE(meta.Flush());
  EXPECT_EQ(ReadMetaDoc(dir.path()).entries.size(), 2000u);
}

// A document being written by a flush is not yet on disk: evicting it then
// and loading it again would read the older file, and the entries of the
// copy in flight would be lost at the next flush.
TEST(MetaCache, FlushesDuringUpdatesOfManyFoldersLoseNothing) {
  testing::TempDir dir;
  constexpr int kFolders = 600, kRounds = 6;  // more folders than the cache keeps
  for (int f = 0; f < kFolders; ++f) ::mkdir((dir / fmt::format("d{}", f)).c_str(), 0755);
  MetaCache meta;
  {
    // Declared before the thread that reads it, so it is destroyed only after that thread has been
    // joined.
    std::atomic<bool> done{false};
    std::jthread flusher([&] {
      while (!done) ASSERT_TRUE(meta.Flush());
    });
    // Rounds are the outer loop on purpose. A folder comes up again only after the 599 others,
    // when the cache may have dropped it and must load it back from disk, while the flusher is
    // still writing.
    for (int r = 0; r < kRounds; ++r)
      for (int f = 0; f < kFolders; ++f)
        ASSERT_TRUE(UpdateMeta(meta, dir / fmt::format("d{}", f), fmt::format("r{}", r), FileMeta{.enc_name = "e"}));
    // This must come before the block ends: the flusher takes no stop token, so joining it would
    // otherwise wait forever.
    done = true;
  }
  // The flusher may stop before it has seen the last updates, so one more flush is needed before
  // reading from disk. Each folder must then hold six entries, one per round.
  ASSERT_TRUE(meta.Flush());
  for (int f = 0; f < kFolders; ++f)
    ASSERT_EQ(ReadMetaDoc(dir / fmt::format("d{}", f)).entries.size(), static_cast<size_t>(kRounds)) << f;
}

TEST(MetaCache, ReleaseWritesAFoldersDocumentsBeforeItMoves) {
  testing::TempDir dir;
  ::mkdir((dir / "a").c_str(), 0755);
  ::mkdir((dir / "a/b").c_str(), 0755);
  MetaCache meta;
  ASSERT_TRUE(UpdateMeta(meta, dir / "a/b", "f", FileMeta{.enc_name = "e"}));
  // A change in the parent of the released folder, there to show that Release does not reach
  // upwards.
  ASSERT_TRUE(UpdateMeta(meta, dir.path(), "other", FileMeta{.enc_name = "o"}));
  // Releasing "a" must also cover "a/b" below it. A document still cached under the old path after
  // a move would be written to a place that no longer exists.
  ASSERT_TRUE(meta.Release(dir / "a"));
  EXPECT_EQ(ReadMetaDoc(dir / "a/b").entries.size(), 1u);
  EXPECT_EQ(meta.Pending(), 1u) << "only the folder and below are written and forgotten";
}

}  // namespace
}  // namespace nv
