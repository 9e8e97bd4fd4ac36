// Enrollment and the enrollment check, end to end with the agent's library
// and a real nv-registrar; a scripted registrar for the answers a real one
// gives only in corner cases.
#include <gtest/gtest.h>

#include <mutex>
#include <regex>

#include "connect/enrollment.h"
#include "base/log.h"
#include "registrar_process.h"
#include "rendezvous/tests/scripted_registrar.h"

namespace nv {
namespace {

using namespace std::chrono_literals;
using testing::RegistrarProcess;
using testing::Script;
using testing::ScriptedRegistrar;

constexpr const char* kPw = "s3cret pass";

// Captures log lines for the life of the object.
class LogCapture {
 public:
  LogCapture() {
    SetLogOutput([this](std::string_view line) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { SetLogOutput(nullptr); }
  std::vector<std::string> Matching(std::string_view needle) {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (auto& l : lines_)
      if (l.find(needle) != std::string::npos) out.push_back(l);
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class EnrollFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    reg_ = RegistrarProcess::Start();
    reg_->AddAccount("alice@example.org", kPw);
    reg_->AddAccount("bob@example.org", kPw);
    key_path_ = dir_ / "Nuvela/machine.key";
  }
  EnrollRequest Req(std::string email, std::string agent = "office", std::string pw = kPw) {
    return {.email = email, .password = pw, .agent_id = agent};
  }
  std::string KeyFile() { return testing::ReadFileOr(key_path_); }
  std::string PinOfFile() { return MUST(KeyPin(MUST(LoadMachineKey(key_path_)).pem())); }
  // The list's columns, tab-separated (they are padded with spaces).
  std::string Machines() {
    return std::regex_replace(reg_->Cli({"machine", "list", "--db", reg_->db}).out, std::regex(" {2,}"), "\t");
  }

  testing::TempDir dir_;
  std::unique_ptr<RegistrarProcess> reg_;
  std::string key_path_;
};

TEST_F(EnrollFlow, FreshKeyIsWrittenOnlyAfterTheRegistrarAccepts) {
  auto refused = Enroll(reg_->registrar(), key_path_, Req("alice@example.org", "office", "wrong"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(kInvalidCredentials));
  EXPECT_FALSE(testing::Exists(key_path_)) << "a refused enrollment left a key";
  EXPECT_FALSE(testing::Exists(dir_ / "Nuvela")) << "a refused enrollment created the folder";

  auto ok = Enroll(reg_->registrar(), key_path_, Req("alice@example.org"));
  ASSERT_TRUE(ok) << ok.error().message();
  ASSERT_TRUE(MachineEnrolled(key_path_));
  // The key in the file is the key the registrar bound.
  EXPECT_NE(Machines().find("alice@example.org\toffice\tactive"), std::string::npos);
  EXPECT_NE(Machines().find(PinOfFile()), std::string::npos) << Machines();
}

TEST_F(EnrollFlow, TheSameEmailReusesTheKeyAnotherForcesAFreshOne) {
  ASSERT_TRUE(Enroll(reg_->registrar(), key_path_, Req("alice@example.org")));
  std::string first = KeyFile();
  ASSERT_TRUE(Enroll(reg_->registrar(), key_path_, Req("alice@example.org", "office")));
  EXPECT_EQ(KeyFile(), first) << "re-enrolling on the same account replaced the key";

  auto moved = Req("bob@example.org", "home");
  moved.new_key = true;
  ASSERT_TRUE(Enroll(reg_->registrar(), key_path_, moved));
  EXPECT_NE(KeyFile(), first);
  EXPECT_NE(Machines().find("bob@example.org\thome\tactive"), std::string::npos) << Machines();
}

TEST_F(EnrollFlow, ARejectedKeyIsReplacedOnce) {
  // The key belongs to alice's account: bob's registrar answer is key_rejected,
  // and the retry with a fresh key succeeds.
  ASSERT_TRUE(Enroll(reg_->registrar(), key_path_, Req("alice@example.org")));
  std::string alice_key = KeyFile();
  ASSERT_TRUE(Enroll(reg_->registrar(), key_path_, Req("bob@example.org", "home")));
  EXPECT_NE(KeyFile(), alice_key);
  EXPECT_NE(Machines().find(PinOfFile()), std::string::npos);
}

TEST_F(EnrollFlow, ARegistrarRejectingEveryKeyLeavesTheFileUntouched) {
  ASSERT_TRUE(Enroll(reg_->registrar(), key_path_, Req("alice@example.org")));
  std::string before = KeyFile();
  ScriptedRegistrar scripted(
      [](Script& s) {
        auto env = s.Expect("ENROLL");
        auto p = env.DecodePayload<EnrollPayload>();
        EXPECT_EQ(p->email, "alice@example.org");
        EXPECT_EQ(p->password, kPw);
        EXPECT_EQ(p->agent_id, "office");
        EXPECT_FALSE(p->replace);
        EXPECT_EQ(p->os, "linux");
        s.Send("ERROR", ErrorPayload{"key_rejected", "no"}.ToJson());
      },
      2);
  auto r = Enroll(Registrar{scripted.addr(), scripted.pins()}, key_path_, Req("alice@example.org"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kKeyRejected));
  EXPECT_EQ(r.error().message(), "enroll: enroll refused: machine key rejected by the registrar");
  auto pins = scripted.client_pins();
  ASSERT_EQ(pins.size(), 2u) << "one retry, with another key";
  EXPECT_EQ(pins[0], PinOfFile());
  EXPECT_NE(pins[1], pins[0]);
  EXPECT_EQ(KeyFile(), before);
}

TEST_F(EnrollFlow, ACorruptKeyFileFailsAndIsKeptUnlessAFreshKeyIsAsked) {
  std::filesystem::create_directories(dir_ / "Nuvela");
  testing::WriteFile(key_path_, "-----BEGIN EC PRIVATE KEY-----\nAAAA\n-----END EC PRIVATE KEY-----\n");
  auto r = Enroll(reg_->registrar(), key_path_, Req("alice@example.org"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "machine key " + key_path_ + ": no PEM \"PRIVATE KEY\" block");
  EXPECT_EQ(Machines(), "no machines\n") << "something was sent";
  EXPECT_NE(KeyFile().find("EC PRIVATE KEY"), std::string::npos);

  auto fresh = Req("alice@example.org");
  fresh.new_key = true;
  ASSERT_TRUE(Enroll(reg_->registrar(), key_path_, fresh));
  EXPECT_TRUE(MachineEnrolled(key_path_));
}

TEST_F(EnrollFlow, AnUnreachableRegistrarIsNamedSo) {
  Registrar nowhere{reg_->addr, {std::string(64, '0')}};  // right address, wrong pin
  auto r = Enroll(nowhere, key_path_, Req("alice@example.org"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kRegistrarUnreachable));
  EXPECT_EQ(RegistrarIssue(r.error()), "registrar_unreachable");
  EXPECT_EQ(r.error().message().rfind("registrar unreachable: connecting to " + reg_->addr +
                                          ": registrar presented an unknown key (",
                                      0),
            0u)
      << r.error().message();
  EXPECT_FALSE(testing::Exists(key_path_));
}

TEST_F(EnrollFlow, TheCheckRecordsTheRegistrarsVerdict) {
  LogCapture logs;
  EnrollmentState state;
  int contacts = 0;
  Registrar registrar = reg_->registrar();
  CheckOptions opts{.registrar = registrar, .on_contact = [&] { ++contacts; }};

  // No identity: nothing to check, nothing sent.
  EXPECT_TRUE(CheckEnrollment(key_path_, state, opts));
  EXPECT_EQ(contacts, 0);
  EXPECT_EQ(LoadAgentMachineKey(key_path_).error().message(), "no account configured");

  EXPECT_FALSE(HasIdentity("alice@example.org", "office", key_path_));
  ASSERT_TRUE(Enroll(registrar, key_path_, Req("alice@example.org")));
  EXPECT_TRUE(HasIdentity("alice@example.org", "office", key_path_));
  EXPECT_FALSE(HasIdentity("alice@example.org", "", key_path_));
  EXPECT_TRUE(CheckEnrollment(key_path_, state, opts));
  EXPECT_EQ(state.Get(), "");
  EXPECT_EQ(contacts, 1);

  reg_->Revoke("alice@example.org", "office");
  auto revoked = CheckEnrollment(key_path_, state, opts);
  ASSERT_FALSE(revoked);
  EXPECT_EQ(state.Get(), "machine_revoked");
  EXPECT_EQ(contacts, 1);
  auto line = "[agentd] The registrar no longer accepts this machine (machine_revoked): enroll it again";
  EXPECT_EQ(logs.Matching(line).size(), 1u);
  EXPECT_FALSE(CheckEnrollment(key_path_, state, opts));  // the same verdict again: no second line
  EXPECT_EQ(logs.Matching(line).size(), 1u);

  // A registrar that cannot be reached changes nothing.
  Registrar wrong_pin{reg_->addr, {std::string(64, '1')}};
  CheckOptions unreachable = opts;
  unreachable.registrar = wrong_pin;
  auto r = CheckEnrollment(key_path_, state, unreachable);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kRegistrarUnreachable));
  EXPECT_EQ(state.Get(), "machine_revoked");

  // Enrolling again (the revoked key is replaced) and a success clear it silently.
  auto again = Req("alice@example.org");
  ASSERT_TRUE(Enroll(registrar, key_path_, again));
  state.Note(nullptr);
  EXPECT_EQ(state.Get(), "");
  EXPECT_TRUE(CheckEnrollment(key_path_, state, opts));
  EXPECT_EQ(logs.Matching("no longer accepts").size(), 1u);
}

TEST(EnrollmentState, NotesOnlyTheVerdictsItKnows) {
  LogCapture logs;
  EnrollmentState s;
  Error not_enrolled = Wrapf(Error(kNotEnrolled), "login refused: {}");
  s.Note(&not_enrolled);
  EXPECT_EQ(s.Get(), "not_enrolled");
  Error other("connection reset");
  s.Note(&other);
  EXPECT_EQ(s.Get(), "not_enrolled");
  Error revoked = Wrapf(Error(kMachineRevoked), "login refused: {}");
  s.Note(&revoked);
  EXPECT_EQ(s.Get(), "machine_revoked");
  s.Note(Result<void>());
  EXPECT_EQ(s.Get(), "");
  EXPECT_EQ(logs.Matching("no longer accepts").size(), 2u);
  // Each state is its own: the agent hands one to everything that logs in.
  EnrollmentState elsewhere;
  elsewhere.Note(&revoked);
  EXPECT_EQ(elsewhere.Get(), "machine_revoked");
  EXPECT_EQ(s.Get(), "");
}

}  // namespace
}  // namespace nv
