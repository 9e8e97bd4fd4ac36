/*
 * Exercises the control channel over real Unix sockets. The fixture runs a server on its own
 * thread, and tests reach it through IPCClient, or through a raw descriptor where the exact bytes
 * matter. A request line goes to the server's thread for that connection, through the fixture's
 * handler, and back as one answer line. The tests outside the fixture never run Serve, as they
 * look only at dialing and at taking over a socket path.
 */
#include "control/ipc.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "platform/platform.h"
#include "testing/testing.h"

namespace nv {
namespace {

using testing::TempDir;

// A server on a private socket with a small handler.
class IPCTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_ / "agent.sock";
    // Runs on the connections' threads, maybe several at once, so it captures nothing and keeps no
    // state. Returning nullopt makes the server answer that the command is unknown.
    auto s = IPCServer::Create(path_, [](const std::string& cmd, const std::optional<Json>& p) -> std::optional<IPCResponse> {
      if (cmd == "echo") return IPCOk(p ? *p : Json(nullptr));
      if (cmd == "fail") {
        IPCResponse r = IPCErr("it <failed> & stopped");
        r.issue = Issue{"share_busy", {{"share", "docs"}}};
        return r;
      }
      return std::nullopt;
    });
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
    // Create already listens, so a test may connect before this thread reaches its first poll; the
    // connection waits in the queue.
    serve_ = std::jthread([this] { server_->Serve(); });
  }
  void TearDown() override {
    // Close ends Serve's loop, but Serve uses the server until it returns, so the join must come
    // before the reset. The reset then cuts connections still open and joins their threads.
    server_->Close();
    serve_.join();
    server_.reset();
  }

  // A raw connection for framing tests.
  UniqueFd Raw() {
    auto fd = platform::DialLocal(path_, std::chrono::seconds(2));
    EXPECT_TRUE(fd);
    return std::move(*fd);
  }
  // Pass the same `buf` for all reads of one connection: a single read can bring several answers,
  // and the surplus waits there. "<closed>" stands for any failure of ReadLine, an answer over
  // kIPCMaxLine included. There is no deadline, so an answer that never comes blocks the test.
  static std::string ReadAnswer(int fd, std::string& buf) {
    std::string line;
    if (!ReadLine(fd, buf, line)) return "<closed>";
    return line;
  }

  TempDir dir_;
  std::string path_;
  std::unique_ptr<IPCServer> server_;
  std::jthread serve_;
};

TEST_F(IPCTest, CallRoundTripsPayloadAndIssue) {
  auto c = IPCClient::Dial(path_);
  ASSERT_TRUE(c);
  Json payload = {{"b", "<x>"}, {"a", 1}};
  auto r = c->Call("echo", payload);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->ok);
  EXPECT_EQ(r->data, payload);
  auto f = c->Call("fail");
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->ok);
  EXPECT_EQ(f->error, "it <failed> & stopped");
  ASSERT_TRUE(f->issue);
  EXPECT_EQ(f->issue->code, "share_busy");
  EXPECT_EQ(f->issue->args.at("share"), "docs");
}

TEST_F(IPCTest, FramingAndExactTexts) {
  UniqueFd fd = Raw();
  std::string buf;
  // Back to back, an empty line, CRLF, an unknown command, no payload.
  ASSERT_TRUE(WriteAll(fd.get(),
                       "{\"cmd\":\"echo\",\"payload\":1}\n\n{\"cmd\":\"echo\",\"payload\":\"a&b\"}\r\n"
                       "{\"cmd\":\"foo\"}\n{\"cmd\":\"echo\"}\n[1]\n{\"payload\":1}\n{\"cmd\":5}\n"));
  EXPECT_EQ(ReadAnswer(fd.get(), buf), R"({"ok":true,"data":1})");
  EXPECT_EQ(ReadAnswer(fd.get(), buf), R"({"ok":false,"error":"invalid JSON"})");
  EXPECT_EQ(ReadAnswer(fd.get(), buf), R"({"ok":true,"data":"a\u0026b"})");
  EXPECT_EQ(ReadAnswer(fd.get(), buf), R"({"ok":false,"error":"commande inconnue : foo"})");
  EXPECT_EQ(ReadAnswer(fd.get(), buf), R"({"ok":true,"data":null})");
  // [1] is valid JSON but not an object.
  EXPECT_EQ(ReadAnswer(fd.get(), buf), R"({"ok":false,"error":"invalid JSON"})");
  // Without "cmd" the command is the empty text, which the handler does not know. The numeric
  // "cmd" after it is rejected before the handler is called.
  EXPECT_EQ(ReadAnswer(fd.get(), buf), R"({"ok":false,"error":"commande inconnue : "})");
  EXPECT_EQ(ReadAnswer(fd.get(), buf), R"({"ok":false,"error":"invalid JSON"})");
}

TEST_F(IPCTest, OverlongLineClosesOnlyThatConnection) {
  auto other = IPCClient::Dial(path_);
  ASSERT_TRUE(other);
  UniqueFd fd = Raw();
  std::string big = "{\"cmd\":\"echo\",\"payload\":\"" + std::string(70000, 'x') + "\"}\n";
  // The line has 70027 bytes, over the limit of 65535, so the server closes without answering.
  WriteAll(fd.get(), big);  // may fail part-way once the server closes
  std::string buf;
  EXPECT_EQ(ReadAnswer(fd.get(), buf), "<closed>");
  auto r = other->Call("echo", Json(5));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->data, 5);
  // A line of exactly the limit is still served.
  std::string payload(kIPCMaxLine - std::string("{\"cmd\":\"echo\",\"payload\":\"\"}").size(), 'y');
  // The JSON around the text takes 27 bytes, so `payload` has 65508 and the line exactly 65535.
  // The answer wraps it in 21 bytes, 65529 in all, which ReadAnswer's own limit still admits.
  UniqueFd fd2 = Raw();
  ASSERT_TRUE(WriteAll(fd2.get(), "{\"cmd\":\"echo\",\"payload\":\"" + payload + "\"}\n"));
  std::string buf2;
  std::string line = ReadAnswer(fd2.get(), buf2);
  EXPECT_TRUE(line.starts_with("{\"ok\":true")) << line.substr(0, 50);
}

TEST_F(IPCTest, ClientSeesOversizedAnswerAsClosed) {
  auto c = IPCClient::Dial(path_);
  ASSERT_TRUE(c);
  // The request is what is too long here: 65535 + 27 = 65562 bytes. The server drops the
  // connection, and the client finds no answer to read. Answers themselves may be as long as
  // kIPCMaxAnswer.
  auto r = c->Call("echo", Json(std::string(kIPCMaxLine, 'z')));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "IPC connection closed");
}

TEST_F(IPCTest, ClientClosingEarlyDoesNotHurtTheServer) {
  // Each client leaves without reading its answer, so the server may be sending to a closed
  // socket; MSG_NOSIGNAL turns that into an error instead of a signal that ends the process.
  // Twenty stay below kIPCMaxConnections, so the last client gets a slot even if none of their
  // threads has ended.
  for (int i = 0; i < 20; ++i) {
    UniqueFd fd = Raw();
    WriteAll(fd.get(), "{\"cmd\":\"echo\",\"payload\":\"" + std::string(200000 / 20, 'q') + "\"}\n");
  }
  auto c = IPCClient::Dial(path_);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->Call("echo", Json(1)));
}

TEST_F(IPCTest, SocketIsPrivateAndOtherUsersAreRefused) {
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  if (::getuid() != 0) GTEST_SKIP() << "needs root to act as another user";

  // Open the file mode so only the credential check stands in the way.
  ::chmod(dir_.path().c_str(), 0755);
  ::chmod(path_.c_str(), 0666);
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  // The server's threads exist only in the parent; the child is just a client. It leaves through
  // _exit so that no destructor or exit handler of the test program runs in it.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipefd[0]);
    // The group goes first: once the user id is given up, the process may no longer change its
    // group.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(11);
    const char req[] = "{\"cmd\":\"echo\",\"payload\":1}\n";
    ::send(fd, req, sizeof req - 1, MSG_NOSIGNAL);
    char buf[100];
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A refused connection is closed without an answer, so read returns 0 or an error.
    char verdict = n > 0 ? 'A' : 'R';  // answered or refused
    ::write(pipefd[1], &verdict, 1);
    ::_exit(0);
  }
  ::close(pipefd[1]);
  // With the parent's write end closed, a child that exits with 10 or 11 and no verdict makes the
  // read return 0 instead of waiting forever.
  char verdict = 0;
  ASSERT_EQ(::read(pipefd[0], &verdict, 1), 1);
  ::close(pipefd[0]);
  int status;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(verdict, 'R');
  // And with the real mode, connecting is refused by the file system first.
  ::chmod(path_.c_str(), 0600);
  auto c = IPCClient::Dial(path_);  // root still gets in
  EXPECT_TRUE(c);
}

TEST(IPCClient, DialErrorsNameTheSocket) {
  TempDir t;
  std::string missing = t / "none.sock";
  auto r = IPCClient::Dial(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "IPC dial " + missing + " : connect: No such file or directory");
  // A socket file nobody listens on: refused at once.
  {
    UniqueFd s(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string p = t / "dead.sock";
    // `a` is zeroed and its last byte is left alone, so the path ends in a NUL even if it is cut.
    std::strncpy(a.sun_path, p.c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  auto t0 = std::chrono::steady_clock::now();
  auto d = IPCClient::Dial(t / "dead.sock");
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().message().find("Connection refused"), std::string::npos) << d.error().message();
  // Dial may wait up to 2 s, so this bound shows that a refusal does not use up that time.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
}

TEST(IPCServer, ListenRefusesALiveSocketAndReplacesAStaleOne) {
  TempDir t;
  std::string p = t / "a.sock";
  auto handler = [](const std::string&, const std::optional<Json>&) -> std::optional<IPCResponse> { return IPCOk(); };
  auto first = IPCServer::Create(p, handler);
  ASSERT_TRUE(first);
  // `first` is still listening, though nothing runs Serve on it, and that is enough for the path
  // to count as taken.
  auto second = IPCServer::Create(p, handler);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().message().starts_with("IPC listen " + p + " : ")) << second.error().message();
  // A socket file left behind by a crashed agent is replaced.
  std::string stale = t / "stale.sock";
  {
    UniqueFd s(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, stale.c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  // Closing the descriptor above left the socket's name on disk with no listener behind it, as a
  // crash would.
  auto third = IPCServer::Create(stale, handler);
  EXPECT_TRUE(third) << third.error().message();
  // A regular file of that name is not ours to delete.
  testing::WriteFile(t / "file.sock", "data");
  EXPECT_FALSE(IPCServer::Create(t / "file.sock", handler));
  EXPECT_EQ(testing::ReadFileOr(t / "file.sock"), "data");
}

}  // namespace
}  // namespace nv
