// Registrar records on the wire: key order, optional keys, tolerant decoding.
#include <regex>
#include <gtest/gtest.h>

#include "rendezvous/protocol.h"
#include "rendezvous/registrar_client.h"

namespace nv {
namespace {

TEST(Protocol, EnvelopeRoundTripKeepsPayloadAndStampsTime) {
  auto env = NewEnvelope(kMsgPublishEP, PublishEPPayload{"203.0.113.5:4000", "10.0.0.2:4000", std::string(64, 'a')}.ToJson());
  std::string line = env.Encode();
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_EQ(line.rfind(R"({"type":"PUBLISH_EP","ts":")", 0), 0u) << line;
  EXPECT_NE(line.find(R"("payload":{"public_addr":"203.0.113.5:4000","local_addr":"10.0.0.2:4000","cert_fingerprint":")"),
            std::string::npos)
      << line;
  // RFC 3339 with a fraction and a zone.
  EXPECT_TRUE(std::regex_search(env.ts, std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d+(Z|[+-]\d\d:\d\d)$)"))) << env.ts;

  auto back = Envelope::Decode(line);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->type, "PUBLISH_EP");
  auto p = back->DecodePayload<PublishEPPayload>();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->public_addr, "203.0.113.5:4000");
  EXPECT_EQ(p->local_addr, "10.0.0.2:4000");
}

TEST(Protocol, OptionalKeysAreLeftOutAndAlwaysWrittenOnesStay) {
  struct Case {
    const char* name;
    Json got;
    const char* want;
  } cases[] = {
      {"login with empty fields", LoginPayload{"0.9.7", "", "amd64"}.ToJson(), R"({"version":"0.9.7","arch":"amd64"})"},
      {"enroll without replace",
       EnrollPayload{"a@b.c", "pw", "office", false, "1", "linux", "amd64"}.ToJson(),
       R"({"email":"a@b.c","password":"pw","agent_id":"office","version":"1","os":"linux","arch":"amd64"})"},
      {"enroll with replace", EnrollPayload{"a@b.c", "pw", "office", true, "", "", ""}.ToJson(),
       R"({"email":"a@b.c","password":"pw","agent_id":"office","replace":true})"},
      {"responder punch ready keeps the empty key", PunchReadyPayload{""}.ToJson(), R"({"peer_key":""})"},
      {"ok without release", OKPayload{"hi", std::nullopt}.ToJson(), R"({"message":"hi"})"},
      {"ok with release", OKPayload{"hi", ReleaseInfo{"1.2.0", "", 0, "", "1.0.0"}}.ToJson(),
       R"({"message":"hi","release":{"latest":"1.2.0","min_supported":"1.0.0"}})"},
      {"html characters escaped", ErrorPayload{"x", "<a&b>"}.ToJson(), R"({"code":"x","message":"\u003ca\u0026b\u003e"})"},
  };
  for (auto& c : cases) EXPECT_EQ(json::Dump(c.got), c.want) << c.name;
}

TEST(Protocol, DecodingIgnoresUnknownKeysAndRejectsWrongTypes) {
  auto env = Envelope::Decode(R"({"type":"PUNCH_GO","payload":{"initiator_addr":"1.2.3.4:5","extra":[1,2],)"
                              R"("responder_addr":"5.6.7.8:9","initiator_key":"a:x","responder_key":"a:y"},"more":1})");
  ASSERT_TRUE(env) << env.error().message();
  auto go = env->DecodePayload<PunchGoPayload>();
  ASSERT_TRUE(go);
  EXPECT_EQ(go->responder_addr, "5.6.7.8:9");
  EXPECT_EQ(go->initiator_key, "a:x");

  auto odd_ts = Envelope::Decode(R"({"type":"OK","ts":12,"payload":{"message":"m"}})");
  ASSERT_TRUE(odd_ts) << "the time stamp is never checked";
  EXPECT_EQ(odd_ts->DecodePayload<OKPayload>()->message, "m");

  EXPECT_FALSE(Envelope::Decode("[1,2]"));
  EXPECT_FALSE(Envelope::Decode("{\"type\":1}"));
  EXPECT_FALSE(Envelope::Decode("not json"));
  auto bad = Envelope::Decode(R"({"type":"ENDPOINT","payload":{"online":"yes"}})");
  ASSERT_TRUE(bad);
  EXPECT_FALSE(bad->DecodePayload<EndpointPayload>());
  auto arr = Envelope::Decode(R"({"type":"OK","payload":[]})");
  ASSERT_TRUE(arr);
  EXPECT_FALSE(arr->DecodePayload<OKPayload>());
}

TEST(Protocol, NormalizeEmailAndAgentKey) {
  EXPECT_EQ(NormalizeEmail("  Alice.Smith@Example.ORG \t"), "alice.smith@example.org");
  EXPECT_EQ(AgentKey(" Alice@Example.org", "office"), AgentKey("alice@example.org  ", "office"));
  EXPECT_EQ(AgentKey("Bob@X.org", "Laptop"), "bob@x.org:Laptop");  // the agent id keeps its case
}

TEST(Protocol, RenewReason) {
  using namespace std::chrono;
  auto start = system_clock::time_point(seconds(1'700'000'000));
  struct Case {
    seconds since_start;  // of `now`
    seconds tick_gap;     // now - previous
    const char* want;
  } cases[] = {
      {seconds(300), seconds(121), "wake from sleep"},  // a sleep shows even before 10 minutes
      {seconds(300), seconds(120), ""},                 // exactly 120 s is no sleep
      {seconds(599), seconds(30), ""},
      {seconds(600), seconds(30), "periodic"},
      {seconds(900), seconds(200), "wake from sleep"},  // sleep wins over periodic
  };
  for (auto& c : cases) {
    auto now = start + c.since_start;
    EXPECT_EQ(RenewReason(start, now - c.tick_gap, now), c.want)
        << "since start " << c.since_start.count() << "s, gap " << c.tick_gap.count() << "s";
  }
}

}  // namespace
}  // namespace nv
