#include "control/ipc.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "base/log.h"
#include "base/strings.h"
#include "platform/platform.h"

namespace nv {

Json IssueToJson(const Issue& issue) {
  Json j = Json::object();
  j["code"] = issue.code;
  if (!issue.args.empty()) j["args"] = json::FromMap(issue.args);
  return j;
}

Json IPCResponse::ToJson() const {
  Json j = Json::object();
  j["ok"] = ok;
  if (ok) {
    j["data"] = data;
    return j;
  }
  if (!data.is_null()) j["data"] = data;
  if (!error.empty()) j["error"] = error;
  if (issue) j["issue"] = IssueToJson(*issue);
  return j;
}

Result<IPCResponse> IPCResponse::FromJson(const Json& j) {
  if (!j.is_object()) return Fail(Errorf("json: cannot decode {} into a response", j.type_name()));
  IPCResponse r;
  r.ok = TRY(json::GetBool(j, "ok"));
  if (auto it = j.find("data"); it != j.end()) r.data = *it;
  r.error = TRY(json::GetString(j, "error"));
  if (auto it = j.find("issue"); it != j.end() && !it->is_null()) {
    Issue is;
    is.code = TRY(json::GetString(*it, "code"));
    is.args = TRY(json::GetStringMap(*it, "args"));
    r.issue = std::move(is);
  }
  return r;
}

IPCResponse IPCOk(Json value) {
  IPCResponse r;
  r.ok = true;
  r.data = std::move(value);
  return r;
}

IPCResponse IPCErr(std::string message) {
  IPCResponse r;
  r.error = std::move(message);
  return r;
}

bool ReadLine(int fd, std::string& buf, std::string& line, size_t max,
              std::optional<std::chrono::steady_clock::time_point> deadline) {
  size_t scanned = 0;
  while (true) {
    auto nl = buf.find('\n', scanned);
    if (nl != std::string::npos) {
      if (nl > max) return false;
      line.assign(buf, 0, nl);
      buf.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return true;
    }
    if (buf.size() > max) return false;
    scanned = buf.size();
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX)));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
    }
    char chunk[16384];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
  }
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

IPCServer::IPCServer(std::string path, UniqueFd listener, IPCHandler handler, std::chrono::milliseconds line_deadline)
    : path_(std::move(path)), listener_(std::move(listener)), wake_(::eventfd(0, EFD_CLOEXEC)),
      handler_(std::move(handler)), line_deadline_(line_deadline) {}

Result<std::unique_ptr<IPCServer>> IPCServer::Create(const std::string& path, IPCHandler handler,
                                                     std::chrono::milliseconds line_deadline) {
  auto fd = TRY_CTX(platform::ListenLocal(path), "IPC listen {} : {}", path);
  return std::unique_ptr<IPCServer>(new IPCServer(path, std::move(fd), std::move(handler), line_deadline));
}

IPCServer::~IPCServer() {
  Close();
  std::map<int, std::jthread> conns;
  {
    std::lock_guard lk(mu_);
    for (auto& [fd, t] : conns_) ::shutdown(fd, SHUT_RDWR);
    conns.swap(conns_);
    finished_.clear();
  }
  conns.clear();  // joins
  std::lock_guard lk(mu_);
  finished_.clear();
}

void IPCServer::Close() {
  if (closed_.exchange(true)) return;
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
  // Remove the socket name so a new agent can listen at once; the listening
  // descriptor itself closes when Serve returns or the server is destroyed.
  ::unlink(path_.c_str());
}

void IPCServer::Serve() {
  while (!closed_) {
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (closed_ || (fds[1].revents & POLLIN)) break;
    if (!(fds[0].revents & POLLIN)) continue;
    int cfd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (cfd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
      if (errno == EMFILE || errno == ENFILE) {
        // Out of descriptors: wait for connections to end instead of spinning.
        ::poll(nullptr, 0, 100);
        continue;
      }
      return;
    }
    auto uid = platform::PeerUid(cfd);
    if (!uid || !platform::PeerAllowed(*uid)) {
      ::close(cfd);
      continue;
    }
    std::lock_guard lk(mu_);
    finished_.clear();  // joins threads that have ended (they're done: cheap)
    if (conns_.size() >= kIPCMaxConnections) {
      Refuse(cfd);
      continue;
    }
    try {
      conns_.emplace(cfd, std::jthread([this, cfd] { ServeConnection(cfd); }));
    } catch (const std::system_error& e) {
      // No thread to be had (a process limit): this client is told, the
      // ones already served go on, and so does accepting.
      auto now = std::chrono::steady_clock::now();
      if (!thread_failure_logged_ || now - *thread_failure_logged_ > std::chrono::minutes(1)) {
        thread_failure_logged_ = now;
        Logf("[agentd] Control connection refused: no thread for it ({})", e.what());
      }
      Refuse(cfd);
    }
  }
  listener_.reset();
}

void IPCServer::Refuse(int fd) {
  std::string line = json::Dump(IPCErr(std::string(kIPCBusy)).ToJson()) + "\n";
  // The line is far smaller than a fresh socket's buffer; a client that
  // fills its buffer first gets nothing, and the accept loop never waits.
  [[maybe_unused]] auto n = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::close(fd);
}

void IPCServer::ServeConnection(int fd) {
  std::string buf, line;
  while (ReadLine(fd, buf, line, kIPCMaxLine, std::chrono::steady_clock::now() + line_deadline_)) {
    IPCResponse resp;
    auto req = json::Parse(line);
    std::string cmd;
    // A request without "cmd" names the empty command (and is unknown); one
    // whose "cmd" is not text does not decode at all.
    bool valid = req && req->is_object();
    if (valid) {
      auto it = req->find("cmd");
      if (it != req->end() && !it->is_null()) {
        valid = it->is_string();
        if (valid) cmd = it->get<std::string>();
      }
    }
    if (!valid) {
      resp = IPCErr("invalid JSON");
    } else {
      std::optional<Json> payload;
      if (auto it = req->find("payload"); it != req->end()) payload = *it;
      std::optional<IPCResponse> answer;
      try {
        answer = handler_(cmd, payload);
      } catch (const std::system_error& e) {
        // A command that needs a task the process cannot make (a limit on
        // processes) fails alone; the connection and the agent go on.
        answer = IPCErr(fmt::format("{}: {}", TextPrefix(cmd, kIPCEchoMax), e.what()));
      }
      resp = answer ? std::move(*answer) : IPCErr("commande inconnue : " + TextPrefix(cmd, kIPCEchoMax));
    }
    if (!WriteAll(fd, json::Dump(resp.ToJson()) + "\n")) break;
  }
  std::lock_guard lk(mu_);
  auto it = conns_.find(fd);
  ::close(fd);
  if (it != conns_.end()) {
    // A thread cannot join itself: park it to be joined later.
    finished_.push_back(std::move(it->second));
    conns_.erase(it);
  }
}

Result<IPCClient> IPCClient::Dial(const std::string& path) {
  auto fd = TRY_CTX(platform::DialLocal(path, std::chrono::seconds(2)), "IPC dial {} : {}", path);
  return IPCClient(std::move(fd));
}

Result<IPCResponse> IPCClient::Call(const std::string& cmd, const std::optional<Json>& payload) {
  Json req = Json::object();
  req["cmd"] = cmd;
  if (payload) req["payload"] = *payload;
  std::string line = json::Dump(req) + "\n";
  if (!fd_) return Fail(Wrapf(Error::FromErrno(EBADF), "IPC send: {}"));
  std::string answer;
  if (!WriteAll(fd_.get(), line)) {
    int err = errno;
    // An agent that cannot serve this connection says so in one line and
    // closes it, maybe before the request was written: that line is the
    // answer.
    if (!ReadLine(fd_.get(), buf_, answer, kIPCMaxAnswer)) return Fail(Wrapf(Error::FromErrno(err), "IPC send: {}"));
  } else if (!ReadLine(fd_.get(), buf_, answer, kIPCMaxAnswer)) {
    return Fail(Error("IPC connection closed"));
  }
  auto j = TRY_CTX(json::Parse(answer), "invalid IPC response: {}");
  return TRY_CTX(IPCResponse::FromJson(j), "invalid IPC response: {}");
}

}  // namespace nv

