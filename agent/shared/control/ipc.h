// The local control channel: one JSON object per line in each direction over
// the agent's control socket.
//
// Agent side:
//   auto srv = TRY(IPCServer::Create(paths.Socket, handler));
//   std::jthread t([&] { srv->Serve(); });
//   ... srv->Close();
//
// Client side (one connection per command):
//   auto c = TRY(IPCClient::Dial(paths.Socket));
//   IPCResponse r = TRY(c.Call("status"));
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "base/json.h"
#include "platform/fd.h"

namespace nv {

// A line may hold at most this many bytes before its line feed.
inline constexpr size_t kIPCMaxLine = 65535;
// Connections served at once. One more is answered kIPCBusy and closed:
// clients open one connection per command, so more than this many at once
// is a client gone wrong, and each costs a thread.
inline constexpr size_t kIPCMaxConnections = 32;
// A request line must be complete this long after the agent starts waiting
// for it (on accepting, then after each answer); a silent connection is
// closed, so that held connections cannot keep the slots above.
inline constexpr std::chrono::seconds kIPCLineDeadline{30};
// The answer to a connection the agent cannot serve (too many at once, or no
// thread to be had); the connection is closed after it.
inline constexpr std::string_view kIPCBusy = "the agent cannot serve another control connection now: try again";
// An unknown command's name is echoed up to this many bytes.
inline constexpr size_t kIPCEchoMax = 64;

// An answer may be longer: a folder of a thousand entries listed for a
// browse does not fit a request's line. Only clients read answers, and a
// client trusts its agent.
inline constexpr size_t kIPCMaxAnswer = 64 << 20;

struct IPCResponse {
  bool ok = false;
  Json data;           // null when there is none
  std::string error;   // empty when none
  std::optional<Issue> issue;

  Json ToJson() const;
  static Result<IPCResponse> FromJson(const Json& j);
};

// `ok` true with `value` as data (null encodes as the JSON literal null).
IPCResponse IPCOk(Json value = nullptr);
// `ok` false with the message.
IPCResponse IPCErr(std::string message);

Json IssueToJson(const Issue& issue);

// (command, payload or nullopt when the request had none) → answer, or
// nullopt for an unknown command. Called concurrently from several threads.
using IPCHandler = std::function<std::optional<IPCResponse>(const std::string& cmd, const std::optional<Json>& payload)>;

class IPCServer {
 public:
  // Listens on `path` (mode 0600). "IPC listen <path> : <cause>" on failure.
  // `line_deadline`: kIPCLineDeadline unless a test build shortens it.
  static Result<std::unique_ptr<IPCServer>> Create(const std::string& path, IPCHandler handler,
                                                   std::chrono::milliseconds line_deadline = kIPCLineDeadline);
  // Waits for every connection's thread; connections still open are cut.
  ~IPCServer();

  // Accepts until Close(); each connection is served on a thread of its own,
  // at most kIPCMaxConnections at once. Only the same user (or root) is
  // served.
  void Serve();
  // Stops accepting; connections already accepted go on until their clients
  // disconnect.
  void Close();

 private:
  IPCServer(std::string path, UniqueFd listener, IPCHandler handler, std::chrono::milliseconds line_deadline);
  void ServeConnection(int fd);
  // Tells the client kIPCBusy without waiting on it, and closes.
  static void Refuse(int fd);

  std::string path_;
  UniqueFd listener_;
  UniqueFd wake_;  // eventfd that ends Serve's poll
  IPCHandler handler_;
  std::chrono::milliseconds line_deadline_;
  std::atomic<bool> closed_{false};
  // When Serve last logged that it had no thread for a connection (once a
  // minute at most: a process at its limit would fill the log).
  std::optional<std::chrono::steady_clock::time_point> thread_failure_logged_;
  std::mutex mu_;
  std::map<int, std::jthread> conns_;  // fd → its thread
  std::vector<std::jthread> finished_;
};

class IPCClient {
 public:
  // Connects, waiting at most 2 s. "IPC dial <path> : <cause>" on failure.
  static Result<IPCClient> Dial(const std::string& path);

  // Sends one request and reads one answer; waits as long as the agent
  // takes. Errors are transport failures only.
  Result<IPCResponse> Call(const std::string& cmd, const std::optional<Json>& payload = std::nullopt);
  void Close() { fd_.reset(); }

 private:
  explicit IPCClient(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
  std::string buf_;
};

// Reads one line (without its line feed, a trailing carriage return dropped)
// from `fd`, keeping surplus bytes in `buf`. False at end of input, on a read
// error, when the line exceeds `max`, or when `deadline` passes first.
bool ReadLine(int fd, std::string& buf, std::string& line, size_t max = kIPCMaxLine,
              std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
// Writes all of `data`; false on failure.
bool WriteAll(int fd, std::string_view data);

}  // namespace nv
