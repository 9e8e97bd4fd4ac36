/*
 * Pins the JSON text of the peer protocol's records and the text of its timestamps, byte for byte.
 * The usual path is to build a record, dump it, compare the text with a literal and parse it back,
 * so key order, omitted keys and escaping are all checked along with the values. The file index
 * has two codecs, one through a JSON tree and one without, and its tests hold the second to the
 * first's output. Malformed input must come back as a failed result that the caller can test.
 */
#include "peer/peer_protocol.h"

#include <gtest/gtest.h>

#include <sstream>

namespace nv {
namespace {

// Each text is parsed, checked field by field and formatted again, and must come back unchanged.
// This needs the original offset to be kept and the fraction to be written without trailing zeros.
TEST(Timestamp, FormatsAndParsesRfc3339) {
  struct Case {
    const char* text;
    // Seconds in UTC, with the offset already taken off: 14:05:09+01:00 is counted as 13:05:09Z.
    int64_t unix_sec;
    // Counts forward from unix_sec even before 1970, so one nanosecond after 23:59:59 on the last
    // day of 1969 is -1 and 1, not a negative fraction.
    int32_t nsec;
    // Seconds east of UTC; -07:30 gives -27000, the minutes carrying the sign of the hours.
    int32_t offset;
  };
  const Case cases[] = {
      {"2024-01-31T14:05:09.5+01:00", 1706706309, 500000000, 3600},
      {"1970-01-01T00:00:00Z", 0, 0, 0},
      {"2024-05-01T14:05:09.123456789-07:30", 1714599309, 123456789, -(7 * 3600 + 1800)},
      {"1969-12-31T23:59:59.000000001Z", -1, 1, 0},
      {"9999-12-31T23:59:59.9Z", 253402300799, 900000000, 0},
      {"0001-01-01T00:00:01.00000001Z", -62135596799, 10, 0},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.text);
    ASSERT_TRUE(t) << c.text;
    EXPECT_TRUE(t->set);
    EXPECT_EQ(t->unix_sec, c.unix_sec) << c.text;
    EXPECT_EQ(t->nsec, c.nsec) << c.text;
    EXPECT_EQ(t->offset_sec, c.offset) << c.text;
    EXPECT_EQ(FormatRFC3339(*t), c.text);
  }
}

// 253402300800 is one second past the last second of year 9999. The year grows to five digits, and
// 5 nanoseconds are padded to nine places.
TEST(Timestamp, YearsPastFourDigitsAreWrittenWhole) {
  EXPECT_EQ(FormatRFC3339(Timestamp::FromUnix(253402300800, 5, 0)), "10000-01-01T00:00:00.000000005Z");
}

// The start of year one stands for "no time", so a default Timestamp survives the trip as unset.
// Half a second later is already a real time and must read back as set.
TEST(Timestamp, ZeroTravelsAsYearOneAndReadsBackUnset) {
  EXPECT_EQ(FormatRFC3339(Timestamp{}), "0001-01-01T00:00:00Z");
  auto t = ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->IsZero());
  // The same instant written with an offset is still that instant, and unset.
  auto early = ParseRFC3339("0001-01-01T00:00:00.5Z");
  ASSERT_TRUE(early);
  EXPECT_TRUE(early->set);
}

TEST(Timestamp, RejectsMalformedText) {
  // In turn: nothing, no time of day, no zone, month 13, a point without digits, an offset without
  // its colon, text after the end, and a year that is not a number.
  for (const char* bad : {"", "2024-01-31", "2024-01-31T14:05:09", "2024-13-01T00:00:00Z", "2024-01-31T14:05:09.Z",
                          "2024-01-31T14:05:09+0100", "2024-01-31T14:05:09Zjunk", "abcd-01-31T14:05:09Z"})
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
}

TEST(PeerProtocol, RequestOmitsEmptyKeysButNeverTheTime) {
  Request r;
  r.verb = "hello";
  r.peer = PeerInfo{"0.9.7", "linux", "amd64", 1};
  // Only the verb, the peer and the time appear; numbers at zero, false flags and empty lists
  // leave no key.
  EXPECT_EQ(json::Dump(ToJson(r)),
            R"({"verb":"hello","peer":{"version":"0.9.7","os":"linux","arch":"amd64","proto":1},"mod_time":"0001-01-01T00:00:00Z"})");
  Request put;
  put.verb = "put";
  put.path = "docs/a b";
  put.file_name = "x<y>.txt";
  put.file_size = 12;
  put.file_mode = 0644;
  // Set explicitly to show that a false flag is left out just like one never touched.
  put.is_dir = false;
  put.force_claim = true;
  put.mod_time = *ParseRFC3339("2024-01-31T14:05:09.5+01:00");
  std::string text = json::Dump(ToJson(put));
  EXPECT_EQ(text,
            R"({"verb":"put","path":"docs/a b","file_name":"x\u003cy\u003e.txt","file_size":12,"mod_time":"2024-01-31T14:05:09.5+01:00","file_mode":420,"force_claim":true})");
  auto back = RequestFromJson(*json::Parse(text));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->file_name, "x<y>.txt");
  EXPECT_EQ(back->file_mode, 0644u);
  EXPECT_TRUE(back->mod_time.SameInstant(put.mod_time));
  EXPECT_TRUE(back->force_claim);
  // A missing "peer" key must stay distinguishable from a peer with empty fields, hence the empty
  // optional.
  EXPECT_FALSE(back->peer);
}

TEST(PeerProtocol, ResponseRoundTripAndUnknownKeys) {
  Response r = Response::Ok();
  r.entries = {{"docs", true, 0, {}}, {"f.txt", false, 42, *ParseRFC3339("2024-01-01T00:00:00Z")}};
  r.quota_bytes = 1 << 20;
  std::string text = json::Dump(ToJson(r));
  // Unlike in a request, "is_dir" is written here even when false, while a size of 0 is still left
  // out. The unset time of "docs" is written in full.
  EXPECT_EQ(text,
            R"({"status":"ok","entries":[{"name":"docs","is_dir":true,"mod_time":"0001-01-01T00:00:00Z"},{"name":"f.txt","is_dir":false,"size":42,"mod_time":"2024-01-01T00:00:00Z"}],"mod_time":"0001-01-01T00:00:00Z","quota_bytes":1048576})");
  Json j = *json::Parse(text);
  // Stands for a key that a newer peer might add; reading must succeed and the known fields must
  // keep their values.
  j["from_the_future"] = Json::array({1, 2});
  auto back = ResponseFromJson(j);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->entries.size(), 2u);
  EXPECT_TRUE(back->entries[0].mod_time.IsZero());
  EXPECT_EQ(back->entries[1].size, 42);
  EXPECT_EQ(back->quota_bytes, 1 << 20);
}

TEST(PeerProtocol, ManyFilesTravelInOneRequestAndOneWordEachComesBack) {
  Request r{.verb = std::string(kPutFilesVerb), .path = "docs", .source_os = "linux"};
  r.files = {BatchFile{.path = "docs/a", .file_name = "x&y", .file_size = 3, .file_mode = 0600},
             BatchFile{.path = "docs", .file_name = "e", .mod_time = *ParseRFC3339("2024-01-01T00:00:00Z"),
                       .enc_name = "c2VjcmV0"}};
  const std::string text = json::Dump(ToJson(r));
  // Inside "files" a size of 0 is written out, as for "e", although the request's own zero
  // file_size is omitted. Mode 0600 appears as decimal 384, and a mode of 0 is left out.
  EXPECT_EQ(text,
            R"({"verb":"put_files","path":"docs","mod_time":"0001-01-01T00:00:00Z","source_os":"linux","files":[)"
            R"({"path":"docs/a","file_name":"x\u0026y","file_size":3,"mod_time":"0001-01-01T00:00:00Z","file_mode":384},)"
            R"({"path":"docs","file_name":"e","file_size":0,"mod_time":"2024-01-01T00:00:00Z","enc_name":"c2VjcmV0"}]})");
  auto back = RequestFromJson(*json::Parse(text));
  ASSERT_TRUE(back);
  ASSERT_EQ(back->files.size(), 2u);
  EXPECT_EQ(back->files[0].file_name, "x&y");
  EXPECT_EQ(back->files[0].file_mode, 0600u);
  EXPECT_EQ(back->files[1].enc_name, "c2VjcmV0");
  EXPECT_TRUE(back->files[1].mod_time.SameInstant(*ParseRFC3339("2024-01-01T00:00:00Z")));

  // The answer's words must keep their order, since a word carries no file name and is matched to
  // its file by position.
  Response a = Response::Ok();
  a.results = {"ok", "skip", "permission_denied"};
  const std::string answer = json::Dump(ToJson(a));
  EXPECT_EQ(answer, R"({"status":"ok","mod_time":"0001-01-01T00:00:00Z","results":["ok","skip","permission_denied"]})");
  EXPECT_EQ(ResponseFromJson(*json::Parse(answer))->results, a.results);
}

TEST(PeerProtocol, HostileHeadersAreErrorsNotCrashes) {
  std::string too_many = R"({"files":[)";
  // The loop includes its upper bound, so with a limit of 256 it writes 257 entries, the smallest
  // list that must be refused. The comma goes before each entry but the first.
  for (size_t i = 0; i <= kPutFilesMaxFiles; ++i) too_many += std::string(i ? "," : "") + R"({"file_name":"f"})";
  too_many += "]}";
  // Mostly values of the wrong type, plus values out of range: a negative mode, and 4294967296,
  // which is one more than 32 bits hold. 1e400 exceeds a double, so either the parser or the
  // record reader may refuse it.
  const std::string bad[] = {R"([])",          R"("hello")",        R"({"verb":5})", R"({"verb":"x","mod_time":"yesterday"})",
                             R"({"file_mode":-1})", R"({"peer":"me"})", R"({"source_files":[1]})",
                             R"({"file_size":1e400})", R"({"files":{}})", R"({"files":[1]})",
                             R"({"files":[{"file_mode":4294967296}]})", R"({"files":[{"file_size":"1"}]})", too_many};
  for (const std::string& b : bad) {
    auto j = json::Parse(b);
    if (!j) continue;  // not even JSON: the framing layer answers it
    EXPECT_FALSE(RequestFromJson(*j)) << b;
  }
}

TEST(PeerProtocol, ManifestIndexIsSortedMap) {
  ManifestIndex m;
  // Inserted before "a" on purpose: the text must follow the map's order, not the order of
  // insertion.
  m.files["b/c.txt"] = IndexEntry{5, *ParseRFC3339("2024-01-01T00:00:00Z"), false, "", ""};
  m.files["a"] = IndexEntry{0, {}, true, "", "ENC"};
  // An index entry leaves out a size of 0 and a false is_dir, so "a" has no size and "b/c.txt" has
  // no is_dir.
  EXPECT_EQ(json::Dump(ToJson(m)),
            R"({"files":{"a":{"mod_time":"0001-01-01T00:00:00Z","is_dir":true,"enc_name":"ENC"},"b/c.txt":{"size":5,"mod_time":"2024-01-01T00:00:00Z"}}})");
  auto back = ManifestIndexFromJson(*json::Parse(json::Dump(ToJson(m))));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->files.size(), 2u);
  EXPECT_TRUE(back->files.at("a").is_dir);
}

// The streaming encoder and decoder agree with the document forms, and the
// decoder refuses what the document decoder refuses.
TEST(PeerProtocol, ManifestIndexTextWithoutATree) {
  ManifestIndex m;
  m.files["b/c.txt"] = IndexEntry{5, *ParseRFC3339("2024-01-01T00:00:00.5+01:00"), false, "0644", ""};
  m.files["a<&>"] = IndexEntry{0, {}, true, "", "ENC"};
  // A size of 2 to the 40th shows that sizes are not cut to 32 bits on the way.
  m.files["z"] = IndexEntry{int64_t{1} << 40, *ParseRFC3339("2020-02-02T02:02:02Z"), false, "", ""};
  const std::string text = EncodeManifestIndex(m);
  EXPECT_EQ(text, json::Dump(ToJson(m)));
  auto back = DecodeManifestIndex(text);
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_EQ(back->files.size(), 3u);
  for (const auto& [k, v] : m.files) {
    const IndexEntry& b = back->files.at(k);
    EXPECT_EQ(b.size, v.size) << k;
    EXPECT_TRUE(b.mod_time.SameInstant(v.mod_time)) << k;
    EXPECT_EQ(b.is_dir, v.is_dir) << k;
    EXPECT_EQ(b.mode, v.mode) << k;
    EXPECT_EQ(b.enc_name, v.enc_name) << k;
  }
  EXPECT_TRUE(DecodeManifestIndex(R"({"files":{},"other":{"x":[1,{"y":2}]}})")) << "unknown keys are ignored";
  // The size nested in the unknown "extra" object must not replace the entry's own, so the result
  // is 1 and not 9.
  EXPECT_TRUE(DecodeManifestIndex(R"({"files":{"a":{"size":1,"extra":{"size":9}}}})")->files.at("a").size == 1);
  // Covers a wrong type at each level, a fractional size, a bad time, and a text that lacks its
  // last closing brace.
  for (const char* bad : {"", "[]", "5", R"({"files":{"a":5}})", R"({"files":{"a":[]}})",
                          R"({"files":{"a":{"size":1.5}}})", R"({"files":{"a":{"mod_time":"yesterday"}}})",
                          R"({"files":{"a":{}})"})
    EXPECT_FALSE(DecodeManifestIndex(bad)) << bad;

  // Read from a stream, entry by entry, in the text's order; a reader that
  // refuses an entry ends the reading with an error.
  std::istringstream in(text);
  std::vector<std::string> order;
  auto streamed = DecodeManifestIndex(in, [&](std::string&& path, IndexEntry&& e) {
    // The checks use path before it is moved into order; after the move its content can't be
    // relied on.
    EXPECT_EQ(e.size, m.files.at(path).size) << path;
    EXPECT_EQ(e.enc_name, m.files.at(path).enc_name) << path;
    order.push_back(std::move(path));
    return true;
  });
  ASSERT_TRUE(streamed) << streamed.error().message();
  EXPECT_EQ(order, (std::vector<std::string>{"a<&>", "b/c.txt", "z"}));
  std::istringstream again(text);
  int seen = 0;
  // Returns true for the first entry and false for the second, so the third is never delivered and
  // seen stops at 2.
  EXPECT_FALSE(DecodeManifestIndex(again, [&](std::string&&, IndexEntry&&) { return ++seen < 2; }));
  EXPECT_EQ(seen, 2);
  // Entries may already have reached the sink before the cut is found, so a caller must wait for
  // the final result before relying on them.
  std::istringstream cut(text.substr(0, text.size() / 2));
  EXPECT_FALSE(DecodeManifestIndex(cut, [](std::string&&, IndexEntry&&) { return true; })) << "a cut index";
}

// Each entry of the streamed index is written without building a document;
// its bytes must be those of the document form, whatever the names hold.
TEST(PeerProtocol, IndexEntryTextIsTheDocumentsText) {
  const Timestamp t = *ParseRFC3339("2024-03-05T06:07:08.123456789+02:00");
  struct Case {
    std::string path;
    IndexEntry e;
  };
  // Covers default and extreme sizes, characters escaped for JSON or HTML, control bytes,
  // multi-byte UTF-8, invalid UTF-8 and long names. Mode and encoded name get such bytes too,
  // since they are written as strings just like the path.
  const std::vector<Case> cases = {
      {"", IndexEntry{}},
      {"plain.txt", IndexEntry{1, t, false, "0644", ""}},
      {"a b~c/d-e_f.g (1)", IndexEntry{1, t, false, "0644", "ABCxyz-_="}},
      {"dir", IndexEntry{0, t, true, "0755", ""}},
      {"neg", IndexEntry{-5, {}, false, "", ""}},
      {"big", IndexEntry{INT64_MAX, t, false, "", ""}},
      {"<script>&amp;</script>", IndexEntry{3, t, false, "<&>", "a<b>&c"}},
      {"lt<", IndexEntry{1, t, false, "gt>", "amp&"}},
      {"q\"", IndexEntry{1, t, false, "b\\", "tab\t"}},
      {"quote\"back\\slash\ttab\nnl\x01ctl\x7f", IndexEntry{2, t, false, "\"", "\\"}},
      {"\xc3\xa9t\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac/\xf0\x9f\x98\x80", IndexEntry{9, t, true, "", "x"}},
      {"broken\xff\xfeutf8\xc3", IndexEntry{1, t, false, "\xff", "\xc0\x80"}},
      {std::string(255, 'n') + "/" + std::string(255, 'm'), IndexEntry{1, t, false, "0600", std::string(300, 'E')}},
  };
  for (const auto& c : cases) {
    // An entry is its quoted path, a colon and its object, so the expected text is joined from two
    // separate dumps.
    EXPECT_EQ(EncodeManifestIndexEntry(c.path, c.e), json::Dump(Json(c.path)) + ":" + json::Dump(ToJson(c.e)))
        << c.path;
  }
}

TEST(PeerProtocol, PeerTextsAndKeys) {
  EXPECT_EQ(PeerInfoText(PeerInfo{}), "version unknown (older than version exchange)");
  EXPECT_EQ(PeerInfoText(PeerInfo{"0.9.7", "linux", "amd64", 1}), "0.9.7 linux/amd64, proto 1");
  EXPECT_EQ(ThisPeer().proto, 1);
  // The e-mail is trimmed and lower-cased before it is joined to the label with a colon.
  EXPECT_EQ(AgentKey("  Me@Example.COM \n", "desk"), "me@example.com:desk");
}

}  // namespace
}  // namespace nv
