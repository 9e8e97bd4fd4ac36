#include "platform/platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "build_config.h"
#include "platform/files.h"
#include "platform/waker.h"

extern char** environ;

namespace nv::platform {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string Dirname(const std::string& p) {
  auto pos = p.find_last_of('/');
  if (pos == std::string::npos) return ".";
  if (pos == 0) return "/";
  return p.substr(0, pos);
}


}  // namespace

std::string HomeDir() {
  std::string home = Env("HOME");
  if (!home.empty()) return home;
  struct passwd pw, *res = nullptr;
  char buf[4096];
  if (getpwuid_r(::getuid(), &pw, buf, sizeof buf, &res) == 0 && res && res->pw_dir)
    return res->pw_dir;
  return "/";
}

const std::string& UserId() {
  static const std::string id = std::to_string(::getuid());
  return id;
}

std::string AgentFolder() {
  std::string base = Env("XDG_CONFIG_HOME");
  if (base.empty()) base = HomeDir() + "/.config";
  return base + "/Nuvela";
}

std::string DownloadFolder() {
  std::string base = Env("XDG_CACHE_HOME");
  if (base.empty()) base = HomeDir() + "/.cache";
  return base + "/Nuvela/updates";
}

std::string LegacyBinFolder() {
  std::string base = Env("XDG_DATA_HOME");
  if (base.empty()) base = HomeDir() + "/.local/share";
  return base + "/Nuvela/bin";
}

std::string ControlSocketPath(const std::string& user_id) {
  std::string runtime = Env("XDG_RUNTIME_DIR");
  if (!runtime.empty())
    return runtime + (user_id.empty() ? "/nuvela-agentd.sock" : "/nuvela-agentd-" + user_id + ".sock");
  return "/tmp/nuvela-" + (user_id.empty() ? std::string("unknown") : user_id) + "/nuvela-agentd.sock";
}

Result<void> EnsureSocketFolder(const std::string& socket_path) {
  std::string dir = Dirname(socket_path);
  bool private_folder = Env("XDG_RUNTIME_DIR").empty();
  if (!private_folder) return MakeDirs(dir, 0700);
  // /tmp is shared: the folder must be ours and closed to others, or another
  // user could stand in for the agent.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Fail(Error::FromErrno(errno, "mkdir " + dir));
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return Fail(Error::FromErrno(errno, "stat " + dir));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
    return Fail(Errorf("{} is not a folder owned by this user", dir));
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    return Fail(Error::FromErrno(errno, "chmod " + dir));
  return {};
}

std::string HostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

const char* OsName() { return NV_OS_NAME; }
const char* ArchName() { return NV_ARCH_NAME; }

Result<FileState> StatFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Fail(Error::FromErrno(errno, "stat " + path));
  return FileState{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), st.st_size,
                   static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

namespace {

// One entry: true when its mode was changed.
bool CloseEntry(const std::string& path, const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return false;
  const mode_t keep = S_ISDIR(st.st_mode) ? 07700 : 07600;
  const mode_t mode = st.st_mode & 07777;
  if ((mode & ~keep) == 0) return false;
  return ::chmod(path.c_str(), mode & keep) == 0;
}

size_t CloseTree(const std::string& path, int depth) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 0;
  size_t changed = CloseEntry(path, st) ? 1 : 0;
  // Deep enough for any folder of ours; a loop of bind mounts ends here.
  if (!S_ISDIR(st.st_mode) || depth > 32) return changed;
  DIR* d = ::opendir(path.c_str());
  if (!d) return changed;
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  for (const auto& n : names) changed += CloseTree(path + "/" + n, depth + 1);
  return changed;
}

}  // namespace

size_t CloseToOthers(const std::string& path) { return CloseTree(path, 0); }

Result<void> MakeDirs(const std::string& path, unsigned mode) {
  if (path.empty()) return {};
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(Error::FromErrno(ENOTDIR, "mkdir " + path));
  }
  std::string parent = Dirname(path);
  if (parent != path) TRY(MakeDirs(parent, mode));
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return Fail(Error::FromErrno(errno, "mkdir " + path));
  return {};
}

void SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

void SyncDirs(const std::vector<std::string>& dirs) {
  if (dirs.size() == 1) return SyncDir(dirs.front());
  std::set<dev_t> flushed;
  for (const auto& dir : dirs) {
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st;
    if (!fd || ::fstat(fd.get(), &st) != 0 || flushed.contains(st.st_dev)) continue;
    if (::syncfs(fd.get()) == 0) flushed.insert(st.st_dev);
  }
}

Result<std::string> ReadFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(Error::FromErrno(errno, "open " + path));
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, "read " + path));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<std::string> ExecutablePath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return Fail(Error::FromErrno(errno, "readlink /proc/self/exe"));
  std::string p(buf, static_cast<size_t>(n));
  // A replaced executable shows as "path (deleted)"; the path is what we want.
  constexpr std::string_view kDeleted = " (deleted)";
  if (p.size() > kDeleted.size() && p.ends_with(kDeleted)) p.resize(p.size() - kDeleted.size());
  return p;
}

FileLock::Outcome FileLock::TryAcquire(const std::string& path, std::optional<FileLock>* out) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return Outcome::kUnavailable;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
    return errno == EWOULDBLOCK ? Outcome::kHeldElsewhere : Outcome::kUnavailable;
  out->emplace(FileLock(std::move(fd)));
  return Outcome::kAcquired;
}

Result<UniqueFd> ListenLocal(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return Fail(Error::FromErrno(ENAMETOOLONG, "bind " + path));
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

  // A socket file left by a crashed agent answers nothing: replace it. One
  // that accepts a connection belongs to a live process: keep it.
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return Fail(Error::FromErrno(EADDRINUSE, "bind " + path));
    UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (probe && ::connect(probe.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
      return Fail(Error::FromErrno(EADDRINUSE, "bind " + path));
    ::unlink(path.c_str());
  }

  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return Fail(Error::FromErrno(errno, "socket"));
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return Fail(Error::FromErrno(errno, "bind " + path));
  // Nobody can connect before listen(), so tightening the mode here leaves no
  // window where another user could get in.
  if (::chmod(path.c_str(), 0600) != 0) {
    int e = errno;
    ::unlink(path.c_str());
    return Fail(Error::FromErrno(e, "chmod " + path));
  }
  if (::listen(fd.get(), 128) != 0) {
    int e = errno;
    ::unlink(path.c_str());
    return Fail(Error::FromErrno(e, "listen " + path));
  }
  return fd;
}

Result<uid_t> PeerUid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    return Fail(Error::FromErrno(errno, "SO_PEERCRED"));
  return cred.uid;
}

bool PeerAllowed(uid_t uid) { return uid == ::getuid() || uid == 0; }

Result<UniqueFd> DialLocal(const std::string& path, std::chrono::milliseconds timeout) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return Fail(Error::FromErrno(ENAMETOOLONG, "dial " + path));
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return Fail(Error::FromErrno(errno, "socket"));
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 || errno == EINPROGRESS) {
      int flags = ::fcntl(fd.get(), F_GETFL);
      ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
      return fd;
    }
    // A full backlog answers EAGAIN: the server is alive but busy, so wait
    // for room until the limit.
    if (errno != EAGAIN) return Fail(Error::FromErrno(errno, "connect"));
    if (std::chrono::steady_clock::now() >= deadline) return Fail(Error::FromErrno(ETIMEDOUT, "connect"));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

Result<std::vector<uint8_t>> LoadOrCreateKeyFile(const std::string& path, size_t size) {
  auto wiped = [](std::vector<uint8_t>& v) {
    std::fill(v.begin(), v.end(), uint8_t{0});
    asm volatile("" : : "r"(v.data()) : "memory");
  };
  for (int attempt = 0; attempt < 2; ++attempt) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd) {
      std::vector<uint8_t> key(size);
      ssize_t n = ::read(fd.get(), key.data(), key.size());
      if (n != static_cast<ssize_t>(size)) {
        wiped(key);
        return Fail(Errorf("{}: damaged key file", path));
      }
      return key;
    }
    if (errno != ENOENT) return Fail(Error::FromErrno(errno, "open " + path));
    TRY(MakeDirs(DirOf(path), 0700));
    std::vector<uint8_t> key(size);
    TRY(RandomBytes(key));
    // O_EXCL: two writers racing to create it agree on the first one's key.
    std::string tmp = path + std::string(kAtomicTempSuffix);
    ::unlink(tmp.c_str());
    UniqueFd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!out) {
      wiped(key);
      return Fail(Error::FromErrno(errno, "create " + tmp));
    }
    if (::write(out.get(), key.data(), key.size()) != static_cast<ssize_t>(size) || ::fsync(out.get()) != 0) {
      wiped(key);
      return Fail(Error::FromErrno(errno, "write " + tmp));
    }
    out.reset();
    if (::link(tmp.c_str(), path.c_str()) == 0) {
      ::unlink(tmp.c_str());
      SyncDir(DirOf(path));
      return key;
    }
    int e = errno;
    ::unlink(tmp.c_str());
    wiped(key);
    if (e != EEXIST) return Fail(Error::FromErrno(e, "link " + path));
    // Lost the race: read the winner's key.
  }
  return Fail(Errorf("{}: cannot create key file", path));
}

Result<void> RandomBytes(std::span<uint8_t> out) {
  size_t off = 0;
  while (off < out.size()) {
    ssize_t n = ::getrandom(out.data() + off, out.size() - off, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, "getrandom"));
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

namespace {
sigset_t StopSet() {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGINT);
  sigaddset(&s, SIGTERM);
  sigaddset(&s, SIGHUP);
  return s;
}
}  // namespace

void BlockStopSignals() {
  sigset_t s = StopSet();
  ::pthread_sigmask(SIG_BLOCK, &s, nullptr);
  // A closed socket must be an error on write, not a process kill.
  ::signal(SIGPIPE, SIG_IGN);
}

bool WaitStopSignal(std::stop_token st) {
  sigset_t s = StopSet();
  UniqueFd sfd(::signalfd(-1, &s, SFD_CLOEXEC));
  auto waker = Waker::Create();
  if (!sfd || !waker) return false;
  std::stop_callback wake(st, [&] { waker->Wake(); });
  while (!st.stop_requested()) {
    pollfd fds[2] = {{sfd.get(), POLLIN, 0}, {waker->fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info;
      if (::read(sfd.get(), &info, sizeof info) == sizeof info) return true;
    }
  }
  return false;
}

namespace {

// Spawn settings every child gets: no blocked signals and the default
// handling of the ones we block or ignore ourselves, so a child behaves as
// if started from a shell.
struct SpawnAttrs {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  explicit SpawnAttrs(short extra_flags) {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t defaults = StopSet();
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | extra_flags));
  }
  ~SpawnAttrs() {
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
  }
};

std::vector<char*> Argv(const std::string& path, const std::vector<std::string>& args,
                        std::vector<std::string>& storage) {
  storage.clear();
  storage.push_back(path);
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  return argv;
}

}  // namespace

namespace {

// What the children of SpawnDetached report on their pipe: the program's
// process id, or why it could not start.
struct SpawnReport {
  enum Kind : int32_t { kStarted, kForkFailed, kExecFailed } kind;
  int32_t value;  // the process id, or errno
};

// After fork, in a process that had threads: only async-signal-safe calls
// from here on, on memory prepared before the fork.
[[noreturn]] void ExecDetached(const char* path, char* const* argv, int in, int out, const sigset_t& defaults,
                               int report) {
  ::dup2(in, 0);
  ::dup2(out, 1);
  ::dup2(out, 2);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig)
    if (sigismember(&defaults, sig) == 1) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::setsid();
  ::execve(path, argv, environ);
  SpawnReport r{SpawnReport::kExecFailed, errno};
  [[maybe_unused]] auto n = ::write(report, &r, sizeof r);
  ::_exit(127);
}

}  // namespace

Result<pid_t> SpawnDetached(const std::string& path, const std::vector<std::string>& args) {
  // Twice forked: the middle process exits at once and is reaped here, so
  // the program is adopted by init (or the nearest subreaper) and never
  // becomes a zombie of ours, with no thread of ours waiting for it.
  std::vector<std::string> storage;
  auto argv = Argv(path, args, storage);
  sigset_t defaults = StopSet();
  sigaddset(&defaults, SIGPIPE);
  UniqueFd in(::open("/dev/null", O_RDONLY | O_CLOEXEC)), out(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (!in || !out) return Fail(Error::FromErrno(errno, "start " + path + ": /dev/null"));
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return Fail(Error::FromErrno(errno, "start " + path + ": pipe"));
  UniqueFd rd(p[0]), wr(p[1]);  // the write end closes in the program when it execs

  pid_t middle = ::fork();
  if (middle < 0) return Fail(Error::FromErrno(errno, "start " + path));
  if (middle == 0) {
    pid_t pid = ::fork();
    if (pid == 0) ExecDetached(path.c_str(), argv.data(), in.get(), out.get(), defaults, wr.get());
    SpawnReport r = pid < 0 ? SpawnReport{SpawnReport::kForkFailed, errno} : SpawnReport{SpawnReport::kStarted, pid};
    [[maybe_unused]] auto n = ::write(wr.get(), &r, sizeof r);
    ::_exit(0);
  }
  wr.reset();
  int st = 0;
  while (::waitpid(middle, &st, 0) < 0 && errno == EINTR) {
  }
  // The reports end when every write end is closed: the middle process has
  // exited, and the program has exec'd (or failed to).
  pid_t pid = -1;
  int failure = 0;
  SpawnReport r{};
  for (;;) {
    ssize_t n = ::read(rd.get(), &r, sizeof r);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof r)) break;
    if (r.kind == SpawnReport::kStarted)
      pid = r.value;
    else
      failure = r.value;
  }
  if (failure != 0) return Fail(Error::FromErrno(failure, "start " + path));
  if (pid <= 0) return Fail(Error("start " + path + ": no process id reported"));
  return pid;
}

Result<RunOutput> RunCapture(const std::string& path, const std::vector<std::string>& args,
                             std::chrono::milliseconds timeout, std::string* partial_out) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return Fail(Error::FromErrno(errno, "pipe"));
  UniqueFd rd(p[0]), wr(p[1]);
  SpawnAttrs sa(0);
  posix_spawn_file_actions_addopen(&sa.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&sa.actions, wr.get(), 1);
  posix_spawn_file_actions_addopen(&sa.actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> storage;
  auto argv = Argv(path, args, storage);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &sa.actions, &sa.attr, argv.data(), environ);
  if (rc != 0) return Fail(Error::FromErrno(rc, "fork/exec " + path));
  wr.reset();

  std::string out;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  bool timed_out = false;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd pfd{rd.get(), POLLIN, 0};
    int n = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      timed_out = true;
      break;
    }
    char buf[4096];
    ssize_t r = ::read(rd.get(), buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    // A version line is short; refuse to buffer an endless stream.
    if (out.size() < (1 << 20)) out.append(buf, static_cast<size_t>(r));
  }
  if (timed_out) ::kill(pid, SIGKILL);
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (partial_out) *partial_out = out;
  if (timed_out) return Fail(Error("signal: killed (time limit reached)"));
  if (WIFSIGNALED(st)) return Fail(Errorf("signal: {}", strsignal(WTERMSIG(st))));
  if (WIFEXITED(st) && WEXITSTATUS(st) != 0) return Fail(Errorf("exit status {}", WEXITSTATUS(st)));
  return RunOutput{0, std::move(out)};
}

bool HasUsableStderr() {
  struct stat st;
  if (::fstat(STDERR_FILENO, &st) != 0) return false;
  // /dev/null is character device 1:3.
  if (S_ISCHR(st.st_mode) && major(st.st_rdev) == 1 && minor(st.st_rdev) == 3) return false;
  return true;
}

}  // namespace nv::platform
