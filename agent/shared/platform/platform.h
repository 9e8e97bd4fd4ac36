// The operating-system layer. Everything outside this folder calls these
// functions, never the system directly, so that another platform is one more
// `*_<system>.cpp` file. Only the Linux implementation exists today.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include <sys/types.h>

#include "base/error.h"
#include "platform/fd.h"

namespace nv::platform {

// ---- identity and well-known folders ------------------------------------

// The current user's identifier as decimal text ("1000"); computed once.
// Empty when it cannot be determined.
const std::string& UserId();

// The user's home folder: $HOME, else the passwd entry's; "/" when neither
// is known.
std::string HomeDir();

// The per-user agent folder: $XDG_CONFIG_HOME/Nuvela, else
// $HOME/.config/Nuvela, else <passwd home>/.config/Nuvela.
std::string AgentFolder();
// Where downloaded installers go: $XDG_CACHE_HOME/Nuvela/updates, else
// $HOME/.cache/Nuvela/updates.
std::string DownloadFolder();
// Where older versions kept their executables.
std::string LegacyBinFolder();
// The control socket's path for `user_id` (empty id: the unsuffixed name).
std::string ControlSocketPath(const std::string& user_id);
// Creates the folder that holds the control socket. A private folder of our
// own (the fallback under /tmp) is created 0700 and must be owned by the user
// with no access for others; a shared runtime folder must already be ours.
Result<void> EnsureSocketFolder(const std::string& socket_path);

// The computer's host name; empty when unreadable.
std::string HostName();
// "linux", "amd64"/"arm64": the build's own names.
const char* OsName();
const char* ArchName();

// ---- files --------------------------------------------------------------

// What identifies a file's content on disk: a replacement or a rewrite with a
// new size or time gives a new state.
struct FileState {
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t size = 0;
  int64_t mtime_ns = 0;
  bool operator==(const FileState&) const = default;
};
Result<FileState> StatFile(const std::string& path);

// mkdir -p with `mode` for the folders it creates.
Result<void> MakeDirs(const std::string& path, unsigned mode = 0755);
// Takes group and other users' permissions away from `path` and, when it is
// a folder, from everything under it (links are neither followed nor
// changed): folders end at 0700 at most, other files at 0600. Returns how
// many entries were changed; entries that cannot be changed are skipped.
size_t CloseToOthers(const std::string& path);
// Flushes a folder's entries to stable storage (after a rename into it).
void SyncDir(const std::string& dir);
// The same for many folders: one flush of each file system they are on
// when there are several, since a flush per folder costs a round to the
// device each.
void SyncDirs(const std::vector<std::string>& dirs);
// The whole content of a (small) file.
Result<std::string> ReadFile(const std::string& path);
// The running program's executable, links resolved.
Result<std::string> ExecutablePath();

// ---- instance lock -------------------------------------------------------

// An exclusive advisory lock on a file, held while the object lives.
class FileLock {
 public:
  enum class Outcome { kAcquired, kHeldElsewhere, kUnavailable };
  // Opens or creates `path` and tries to lock it without waiting.
  // kHeldElsewhere: another process holds it. kUnavailable: the file could not
  // be opened or locked for another reason (the caller decides).
  static Outcome TryAcquire(const std::string& path, std::optional<FileLock>* out);
  FileLock(FileLock&&) = default;
  FileLock& operator=(FileLock&&) = default;
  int fd() const { return fd_.get(); }
  void Release() { fd_.reset(); }

 private:
  explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// ---- local stream sockets (the control channel) ---------------------------

// Listens on a Unix stream socket at `path`, mode 0600. A stale socket file
// (nobody answering) is replaced; a live one is an error (EADDRINUSE).
Result<UniqueFd> ListenLocal(const std::string& path);
// The uid of the process at the other end of a connected local socket.
Result<uid_t> PeerUid(int fd);
// True when `uid` may use this user's control socket: the same user or root.
bool PeerAllowed(uid_t uid);
// Connects to `path`, waiting at most `timeout` for the server to accept. A
// missing socket or a refused connection fails at once.
Result<UniqueFd> DialLocal(const std::string& path, std::chrono::milliseconds timeout);

// ---- secrets at rest -------------------------------------------------------

// Reads the `size`-byte key in `path`, or creates it (mode 0600, folder
// 0755) from the system's random source. Two processes creating it at once
// agree on one key. The caller wipes the bytes when done with them.
Result<std::vector<uint8_t>> LoadOrCreateKeyFile(const std::string& path, size_t size);
// Fills `out` from the system's cryptographic random source.
Result<void> RandomBytes(std::span<uint8_t> out);

// ---- signals -----------------------------------------------------------------

// Blocks the stop signals (interrupt, terminate, hang-up) in the calling
// thread; call first in main so every thread inherits the mask.
void BlockStopSignals();
// Waits until a stop signal arrives (true) or `st` is requested (false).
bool WaitStopSignal(std::stop_token st);

// ---- processes -----------------------------------------------------------------

// Starts `path` with `args` detached: a new session, standard streams on
// /dev/null, signals as a shell would leave them. The program is not our
// child (init adopts it), so it never lingers as our zombie and no thread
// waits for it. Returns its process id once it runs; a program that cannot
// be started is an error ("start <path>: <cause>").
Result<pid_t> SpawnDetached(const std::string& path, const std::vector<std::string>& args);

struct RunOutput {
  int exit_code = 0;
  std::string out;
};
// Runs `path args` and captures its standard output; killed when `timeout`
// passes. A non-zero exit, a signal or the time limit is an error whose
// message says which (the output read so far is in `partial_out`).
Result<RunOutput> RunCapture(const std::string& path, const std::vector<std::string>& args,
                             std::chrono::milliseconds timeout, std::string* partial_out = nullptr);

// True when standard error leads somewhere a person may read (not closed,
// not /dev/null).
bool HasUsableStderr();

}  // namespace nv::platform
