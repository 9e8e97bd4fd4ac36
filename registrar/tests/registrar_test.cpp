// The real nv-registrar, driven over loopback by the agent's own client.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "connect/enrollment.h"
#include "registrar_config.h"
#include "registrar_process.h"

namespace nv {
namespace {

using namespace std::chrono_literals;
using testing::RegistrarProcess;

// Alice's password, and the default of EnrollAs. The secrecy test also searches the log and the
// database for this exact text, so it has to be distinctive enough not to turn up there by chance.
constexpr const char* kPassword = "correct horse battery staple";

// One machine of a test: its key and, once logged in, its connection.
struct Machine {
  // Each Machine makes its own key, so two of them in one test count as different machines to the
  // registrar. `conn` starts out empty and is filled once the key is enrolled.
  Machine() : key(MUST(NewMachineKey())) {}
  MachineKey key;
  RegistrarConn conn;
};

// Gives each test a registrar of its own with two accounts, and helpers for the steps an agent
// goes through: enroll a key, dial with it, log in, publish. GoogleTest builds a new fixture
// object for each test, so enrollments, revocations and password lockouts do not carry over to the
// next.
class RegistrarService : public ::testing::Test {
 protected:
  void SetUp() override {
    reg_ = RegistrarProcess::Start();
    reg_->AddAccount("alice@example.org", kPassword);
    reg_->AddAccount("bob@example.org", "bob's password");
  }
  // Hands the verdict back unchecked, because many tests expect a refusal. The default password is
  // Alice's: enrolling for bob needs `pw` spelled out, or it reads as a wrong password.
  Result<void> EnrollAs(const MachineKey& key, std::string email, std::string agent, std::string pw = kPassword,
                        bool replace = false) {
    return EnrollWith(reg_->registrar(), key, {.email = email, .password = pw, .agent_id = agent, .replace = replace});
  }
  // Works for a key that is not enrolled too: such a key is refused at login, not at dialing.
  // ASSERT_* cannot be used in a function that returns a value, so a failed dial is recorded with
  // EXPECT and an empty connection is returned.
  RegistrarConn Dial(const MachineKey& key) {
    auto c = RegistrarConn::Dial(reg_->addr, {reg_->pin}, &key);
    EXPECT_TRUE(c) << c.error().message();
    return c ? std::move(*c) : RegistrarConn();
  }
  // Enrolls, logs in and publishes an endpoint.
  Machine Online(std::string email, std::string agent, std::string public_addr) {
    Machine m;
    auto e = EnrollAs(m.key, email, agent, email.starts_with("bob") ? "bob's password" : kPassword);
    EXPECT_TRUE(e) << e.error().message();
    // Enrollment has to come first, since login refuses a key the registrar does not know.
    m.conn = Dial(m.key);
    auto l = m.conn.Login();
    EXPECT_TRUE(l) << l.error().message();
    // The fingerprint is made up from the agent id's first letter, so a test can tell whose record
    // it got: "office" publishes 64 times 'a', "laptop" 64 times 'b'. The local address is the
    // same for every machine.
    auto p = m.conn.PublishEP(public_addr, "192.168.1.10:7000", std::string(64, agent[0] == 'o' ? 'a' : 'b'));
    EXPECT_TRUE(p) << p.error().message();
    return m;
  }
  std::unique_ptr<RegistrarProcess> reg_;
};

TEST_F(RegistrarService, TwoMachinesOfAnAccountMeet) {
  Machine office = Online("alice@example.org", "office", "203.0.113.1:4000");
  Machine laptop = Online("Alice@Example.org ", "laptop", "198.51.100.2:5000");

  // The office waits as responder, without time limit.
  auto waiting = std::async(std::launch::async, [&] { return office.conn.SignalPunchReady("", 0ms); });

  auto ep = laptop.conn.RequestEP("alice@example.org:office");
  ASSERT_TRUE(ep) << ep.error().message();
  EXPECT_EQ(ep->peer_key, "alice@example.org:office");
  EXPECT_EQ(ep->public_addr, "203.0.113.1:4000");
  EXPECT_EQ(ep->local_addr, "192.168.1.10:7000");
  EXPECT_EQ(ep->cert_fingerprint, std::string(64, 'a'));
  EXPECT_TRUE(ep->online);

  auto go = laptop.conn.SignalPunchReady("alice@example.org:office", 10s);
  ASSERT_TRUE(go) << go.error().message();
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  auto theirs = waiting.get();
  ASSERT_TRUE(theirs) << theirs.error().message();
  // Both sides are held to the same values, because the payload names its addresses and keys by
  // role, initiator and responder, and not as "mine" and "the peer's".
  for (const PunchGoPayload* g : {&*go, &*theirs}) {
    EXPECT_EQ(g->initiator_addr, "198.51.100.2:5000");
    EXPECT_EQ(g->responder_addr, "203.0.113.1:4000");
    EXPECT_EQ(g->initiator_key, "alice@example.org:laptop");
    EXPECT_EQ(g->responder_key, "alice@example.org:office");
  }
  // The responder carries on: it asks for the initiator's endpoint.
  auto back = office.conn.RequestEP(theirs->initiator_key);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->public_addr, "198.51.100.2:5000");
}

// The initiator asks while the responder is between two waits (renewing its
// login): the registrar holds the initiator, and answers it only once the
// responder waits again.
TEST_F(RegistrarService, AnInitiatorWaitsBrieflyForARenewingResponder) {
  Machine office = Online("alice@example.org", "office", "203.0.113.1:4000");
  Machine laptop = Online("alice@example.org", "laptop", "198.51.100.2:5000");
  auto go = std::async(std::launch::async, [&] { return laptop.conn.SignalPunchReady("alice@example.org:office", 10s); });
  // The registrar's log line is the proof that the initiator is really being held. Without this
  // wait the office could call in first, and the test would pass without having tried the hold at
  // all.
  ASSERT_TRUE(testing::WaitUntil([&] {
    return reg_->Log().find("alice@example.org:laptop waits for alice@example.org:office") != std::string::npos;
  })) << "the registrar never held the initiator: " << reg_->Log();
  // A zero wait only polls: `timeout` means the initiator's call is still running.
  EXPECT_EQ(go.wait_for(0s), std::future_status::timeout) << "the initiator was answered before its responder waited";

  // The held initiator is already there, so this wait is matched by it and both calls return.
  auto theirs = office.conn.SignalPunchReady("", 0ms);
  ASSERT_TRUE(theirs) << theirs.error().message();
  ASSERT_EQ(go.wait_for(10s), std::future_status::ready);
  auto mine = go.get();
  ASSERT_TRUE(mine) << mine.error().message();
  EXPECT_EQ(mine->responder_key, "alice@example.org:office");
  // Comparing the JSON covers every field that is sent, so both sides must have received the same
  // message.
  EXPECT_EQ(mine->ToJson(), theirs->ToJson());
}

// What REQUEST_EP says about a peer beyond its endpoint: the NAT word its
// agent published (only the known ones), and, for an agent of the account
// that never published, that it is not online rather than unknown.
TEST_F(RegistrarService, RequestEPRelaysTheNATWordAndTellsAnOfflineAgentFromAnUnknownOne) {
  Machine laptop = Online("alice@example.org", "laptop", "198.51.100.2:5000");
  Machine office;
  // Enrolled but neither connected nor published: this is the state that has to read as offline,
  // while the id "nobody", never enrolled, reads as not found.
  ASSERT_TRUE(EnrollAs(office.key, "alice@example.org", "office"));

  auto before = laptop.conn.RequestEP("alice@example.org:office");
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().message(), "[offline] that agent is not online");
  EXPECT_TRUE(before.error().is(kPeerNotOnline));
  auto unknown = laptop.conn.RequestEP("alice@example.org:nobody");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "[not_found] no endpoint known for that agent");
  EXPECT_TRUE(unknown.error().is(kPeerNotFound));

  office.conn = Dial(office.key);
  ASSERT_TRUE(office.conn.Login());
  // Left is the word published, right the word the peer must read. "symmetric" passes through as
  // it is; "cone<script>" is not a known word, so publishing succeeds but the word is dropped. The
  // rounds share one connection, so each publication replaces the one before.
  for (auto [word, relayed] : {std::pair{"symmetric", "symmetric"}, {"public", "public"}, {"independent", "independent"},
                               {"", ""}, {"cone<script>", ""}}) {
    ASSERT_TRUE(office.conn.PublishEP("203.0.113.1:4000", "192.168.1.10:7000", std::string(64, 'a'), word));
    auto ep = laptop.conn.RequestEP("alice@example.org:office");
    ASSERT_TRUE(ep) << ep.error().message();
    EXPECT_EQ(ep->nat, relayed) << word;
    // A dropped word leaves the field out of the JSON altogether: when `relayed` is empty its
    // first character is the terminator, and "nat" must then be missing.
    EXPECT_EQ(ep->ToJson().contains("nat"), *relayed != '\0') << word;
    EXPECT_TRUE(ep->online);
  }
  // Logged out, the endpoint stays, marked as not online.
  office.conn.Close();
  // The registrar notices the closed connection in its own time, so the state is polled and not
  // read once.
  ASSERT_TRUE(testing::WaitUntil([&] {
    auto ep = laptop.conn.RequestEP("alice@example.org:office");
    return ep && !ep->online;
  }));
}

TEST_F(RegistrarService, AnAccountNeverSeesAnotherAccountsAgents) {
  Machine office = Online("alice@example.org", "office", "203.0.113.1:4000");
  // The victim is a responder that is really waiting, so a punch that crossed accounts would have
  // someone to reach and would show up here.
  auto waiting = std::async(std::launch::async, [&] { return office.conn.SignalPunchReady("", 0ms); });
  Machine intruder = Online("bob@example.org", "office", "192.0.2.66:6666");

  struct Case {
    const char* what;
    std::string peer_key;
  } cases[] = {
      {"another account's agent", "alice@example.org:office"},
      {"same agent id, other account spelled in capitals", "ALICE@example.org:office"},
      {"an agent of its own account that does not exist", "bob@example.org:nobody"},
      {"an empty agent id", "bob@example.org:"},
  };
  std::string unknown_answer;
  for (auto& c : cases) {
    auto ep = intruder.conn.RequestEP(c.peer_key);
    ASSERT_FALSE(ep) << c.what;
    // Unknown and foreign agents get the same answer: nothing to learn.
    if (unknown_answer.empty()) unknown_answer = ep.error().message();
    EXPECT_EQ(ep.error().message(), unknown_answer) << c.what;
  }
  auto punch = intruder.conn.SignalPunchReady("alice@example.org:office", 5s);
  ASSERT_FALSE(punch);
  // `rfind(x, 0) == 0` asks whether the message starts with x.
  EXPECT_EQ(punch.error().message().rfind("[not_found]", 0), 0u) << punch.error().message();
  // The waiting responder got nothing.
  EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
  // The wait has no time limit, so closing the connection is what ends it; only then can the
  // background call be joined.
  office.conn.Close();
  waiting.wait();
}

TEST_F(RegistrarService, EnrollmentVerdicts) {
  MachineKey a = MUST(NewMachineKey()), b = MUST(NewMachineKey()), c = MUST(NewMachineKey());
  ASSERT_TRUE(EnrollAs(a, "alice@example.org", "office"));

  // The cases run in order on one registrar and build on each other. Key b is refused three times
  // before it enrolls as alice's "laptop", and only because of that is it then rejected for bob's
  // account. The takeover by c comes last, as it removes a's enrollment.
  struct Case {
    const char* what;
    const MachineKey* key;
    std::string email, agent, password;
    bool replace;
    const ErrorKind* want;  // null: enrolled
  } cases[] = {
      {"wrong password", &b, "alice@example.org", "laptop", "nope", false, &kInvalidCredentials},
      {"unknown account", &b, "carol@example.org", "laptop", kPassword, false, &kInvalidCredentials},
      {"same key, same agent again", &a, "alice@example.org", "office", kPassword, false, nullptr},
      {"agent id held by another machine", &b, "alice@example.org", "office", kPassword, false, &kAgentIDTaken},
      {"e-mail case and blanks do not matter", &b, " ALICE@example.org", "laptop", kPassword, false, nullptr},
      {"a key of one account on another", &b, "bob@example.org", "laptop", "bob's password", false, &kKeyRejected},
      {"replace takes the agent id over", &c, "alice@example.org", "office", kPassword, true, nullptr},
  };
  for (auto& k : cases) {
    auto r = EnrollAs(*k.key, k.email, k.agent, k.password, k.replace);
    if (!k.want) {
      EXPECT_TRUE(r) << k.what << ": " << r.error().message();
      continue;
    }
    ASSERT_FALSE(r) << k.what;
    EXPECT_TRUE(r.error().is(*k.want)) << k.what << ": " << r.error().message();
    // A refusal carries this prefix whatever its kind, so callers tell kinds apart with `is()` and
    // not by the start of the text.
    EXPECT_EQ(r.error().message().rfind("enroll refused: ", 0), 0u) << r.error().message();
  }
  // The machine whose agent id was taken over is no longer enrolled.
  auto old = Dial(a);
  auto login = old.Login();
  ASSERT_FALSE(login);
  EXPECT_TRUE(login.error().is(kNotEnrolled)) << login.error().message();
  auto fresh = Dial(c);
  EXPECT_TRUE(fresh.Login());

  auto list = reg_->Cli({"machine", "list", "--db", reg_->db});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.out.find("alice@example.org\toffice\tactive"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("alice@example.org\tlaptop\tactive"), std::string::npos) << list.out;
  // The "office" row alone would look the same before and after the takeover. The key pins show
  // that it changed hands: c's is listed and a's is gone.
  EXPECT_NE(list.out.find(MUST(KeyPin(c.pem()))), std::string::npos) << list.out;
  EXPECT_EQ(list.out.find(MUST(KeyPin(a.pem()))), std::string::npos) << list.out;
}

TEST_F(RegistrarService, LoginAndCheckVerdictsAndTheAnnouncedRelease) {
  MachineKey key = MUST(NewMachineKey());
  // Opens a new connection for each call and sends the message by hand, so LOGIN and CHECK go
  // through the same steps and differ only in the type sent.
  auto check = [&](std::string_view type) -> Result<void> {
    auto conn = Dial(key);
    TRY(conn.Send(type, ThisClient().ToJson()));
    return conn.ExpectOK(type == kMsgCheck ? "check" : "login");
  };
  auto unknown = check(kMsgLogin);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().is(kNotEnrolled));

  ASSERT_TRUE(EnrollAs(key, "alice@example.org", "office"));
  std::vector<ReleaseInfo> seen;
  // The observer gets whatever release an answer announces, so `seen` counts announcements over
  // all the calls of `check`.
  SetReleaseObserver([&](const ReleaseInfo& r) { seen.push_back(r); });
  EXPECT_TRUE(check(kMsgLogin));
  EXPECT_TRUE(seen.empty());  // no release announced yet

  // The command writes to the database of a registrar that is already running; the next CHECK must
  // announce the release without a restart.
  auto set = reg_->Cli({"release", "set", "--db", reg_->db, "--latest", "1.2.0", "--url", "https://dl.example.org/nv.exe",
                        "--size", "1048576", "--sha256", std::string(64, 'd'), "--min-supported", "1.0.0"});
  ASSERT_EQ(set.status, 0) << set.err;
  EXPECT_TRUE(check(kMsgCheck));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], (ReleaseInfo{"1.2.0", "https://dl.example.org/nv.exe", 1048576, std::string(64, 'd'), "1.0.0"}));
  ASSERT_EQ(reg_->Cli({"release", "clear", "--db", reg_->db}).status, 0);
  EXPECT_TRUE(check(kMsgLogin));
  // Still the one entry from the CHECK above: once cleared, the release is not announced at login.
  EXPECT_EQ(seen.size(), 1u);
  // The observer holds a reference to `seen`, so it is removed before that vector goes out of
  // scope.
  SetReleaseObserver(nullptr);

  reg_->Revoke("alice@example.org", "office");
  for (auto type : {kMsgLogin, kMsgCheck}) {
    auto r = check(type);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(kMachineRevoked)) << r.error().message();
  }
  // A revoked key cannot enroll again as it is: the client must make a fresh one.
  auto again = EnrollAs(key, "alice@example.org", "office");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(kKeyRejected)) << again.error().message();
}

TEST_F(RegistrarService, RevocationReachesALoggedInConnection) {
  Machine office = Online("alice@example.org", "office", "203.0.113.1:4000");
  reg_->Revoke("alice@example.org", "office");
  // This connection logged in before the revocation. The refusal shows that the registrar goes by
  // the machine's present state and not by what it was at login.
  auto p = office.conn.PublishEP("203.0.113.1:4001", "192.168.1.10:7000", std::string(64, 'a'));
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().is(kMachineRevoked)) << p.error().message();
}

TEST_F(RegistrarService, FailedPasswordsAreLimitedPerEmailAndNeverLogged) {
  MachineKey key = MUST(NewMachineKey());
  const std::string wrong = "hunter2-wrong-password";
  // All five wrong attempts still read as invalid credentials; the lock shows from the sixth
  // attempt on.
  for (int i = 0; i < 5; ++i) {
    auto r = EnrollAs(key, "alice@example.org", "office", wrong);
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().is(kInvalidCredentials)) << i << ": " << r.error().message();
  }
  // Even the right password is refused now, with when to retry.
  auto locked = EnrollAs(key, "alice@example.org", "office", kPassword);
  ASSERT_FALSE(locked);
  EXPECT_TRUE(locked.error().is(kTooManyAttempts)) << locked.error().message();
  // The message must say when to retry both as a point in time without blanks and as a number of
  // seconds from now.
  EXPECT_TRUE(std::regex_search(
      locked.error().message(),
      std::regex(R"(^enroll refused: too many failed attempts, try again later \(retry after \S+ \(in \d+s\)\)$)")))
      << locked.error().message();
  // Another account from the same address is not locked by it.
  EXPECT_TRUE(EnrollAs(MUST(NewMachineKey()), "bob@example.org", "pc", "bob's password"));

  std::string log = reg_->Log();
  // Shows that the failures do reach the log; otherwise finding no password there would prove
  // nothing.
  EXPECT_NE(log.find("invalid credentials"), std::string::npos) << log;
  // SQLite may keep recent writes in the "-wal" file until a checkpoint, so searching the main
  // file alone could miss them.
  std::string stored = testing::ReadFileOr(reg_->db) + testing::ReadFileOr(reg_->db + "-wal");
  for (const std::string& secret : {wrong, std::string(kPassword), std::string("bob's password")}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << "password in the log";
    EXPECT_EQ(stored.find(secret), std::string::npos) << "password in the database";
  }
  auto hashes = testing::Run("/usr/bin/sqlite3", {.args = {reg_->db, "SELECT password_hash FROM accounts"}});
  ASSERT_EQ(hashes.status, 0) << hashes.err;
  // The pattern contains a real line break: the output has one row per account, and the second row
  // must start as an Argon2id hash too.
  EXPECT_TRUE(std::regex_search(hashes.out, std::regex(R"(^\$argon2id\$v=19\$m=\d+,t=\d+,p=\d+\$\S+\$\S+
\$argon2id\$)")))
      << hashes.out;
}

// Starts its own registrar and adds no accounts, so each e-mail is unknown. u0 to u19 fail once
// each, far below the five failures that lock one e-mail, and still the 21st attempt, with an
// unused e-mail, is refused.
TEST(RegistrarLimits, SourceAddressLimitCoversManyEmails) {
  auto reg = RegistrarProcess::Start();
  MachineKey key = MUST(NewMachineKey());
  Registrar r = reg->registrar();
  // Twenty failures spread over addresses nobody holds: no single e-mail
  // reaches its own limit, the source address does.
  for (int i = 0; i < 20; ++i) {
    auto e = EnrollWith(r, key, {.email = fmt::format("u{}@example.org", i), .password = "x", .agent_id = "a"});
    ASSERT_TRUE(!e && e.error().is(kInvalidCredentials)) << i;
  }
  auto e = EnrollWith(r, key, {.email = "fresh@example.org", .password = "x", .agent_id = "a"});
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().is(kTooManyAttempts)) << e.error().message();
}

// The build pins the keys it generated: an agent built here trusts a
// registrar serving the build's key, through the built-in pin list.
TEST(RegistrarBuild, BuiltInPinsMatchTheBuildsKey) {
  std::string build_key = NV_TEST_REGISTRAR_KEY;
  if (build_key.empty()) GTEST_SKIP() << "this build pins an operator's keys";
  auto reg = RegistrarProcess::Start({}, build_key);
  // The registrar runs with the build's key, so its pin must be among those compiled into the
  // client.
  EXPECT_NE(std::find(DefaultRegistrar().pins.begin(), DefaultRegistrar().pins.end(), reg->pin),
            DefaultRegistrar().pins.end());
  EXPECT_EQ(DefaultRegistrar().pins.size(), 2u);
  // The STUN service is on the same host.
  std::string host = DefaultRegistrar().addr.substr(0, DefaultRegistrar().addr.rfind(':'));
  EXPECT_EQ(DefaultRegistrar().stun_addr, host + ":" + std::to_string(NV_REGISTRAR_STUN_PORT));
  auto key = MUST(NewMachineKey());
  // Unlike RegistrarConn::Dial, this call is given no pins, so it succeeds only if the built-in
  // list accepts the server's key. The login after it is refused because this key was never
  // enrolled, which shows that the registrar really answered.
  auto conn = RegistrarDial(reg->addr, key);
  ASSERT_TRUE(conn) << conn.error().message();
  auto login = conn->Login();
  ASSERT_FALSE(login);
  EXPECT_TRUE(login.error().is(kNotEnrolled));
}

}  // namespace
}  // namespace nv
