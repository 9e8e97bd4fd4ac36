// Load bench of nv-registrar: N machines (default 1,000) connect at once over
// loopback, log in, publish an endpoint and wait as responders. Prints logins
// per second, login latency percentiles and the registrar's memory.
//
//   build/release/bin/registrar_load [machines]
//
// Enrollment is done beforehand straight into the database (one password
// hash for the account instead of one per machine), so the figures are those
// of logging in: TCP + TLS 1.3 handshake with a client certificate + LOGIN.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "rendezvous/machinekey.h"
#include "password.h"
#include "rendezvous/registrar_client.h"
#include "store.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, not an error. The wait for the
// registrar's log below relies on that.
std::string Slurp(const std::string& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Takes the digits and an optional unit after the field's name: "VmRSS:  5120 kB" gives "5120 kB",
// "Threads: 9" gives "9". The result is "?" when the process or the field is gone.
std::string StatusField(pid_t pid, const std::string& field) {
  std::regex re(field + R"(:\s+(\d+ ?\w*))");
  std::smatch m;
  std::string s = Slurp("/proc/" + std::to_string(pid) + "/status");
  return std::regex_search(s, m, re) ? m[1].str() : "?";
}

// User + system CPU seconds the process used so far.
double CpuSeconds(pid_t pid) {
  std::string s = Slurp("/proc/" + std::to_string(pid) + "/stat");
  // The second field is the program's name in parentheses, which may itself hold spaces or
  // parentheses, so counting starts after the last ')'.
  auto close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(s.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // The first word read is field 3, the state. Fields 14 and 15 are the user and system times, in
  // clock ticks.
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  // At 100 ticks per second, 250 ticks are 2.5 s.
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

int Fail(const std::string& what) {
  std::fprintf(stderr, "registrar_load: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace nv;
  // atoi gives 0 for a word that is not a number, so the check below refuses that as well.
  int n = argc > 1 ? std::atoi(argv[1]) : 1000;
  if (n <= 0) return Fail("machines must be a positive number");
  // Two descriptors per machine on this side and one on the registrar's.
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  // The registrar forked later inherits this raised limit.
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);

  // The registrar is expected in the same directory as this program.
  std::string bin = fs::read_symlink("/proc/self/exe").parent_path() / "nv-registrar";
  char tmpl[] = "/tmp/nvbench.XXXXXX";
  if (!mkdtemp(tmpl)) return Fail("mkdtemp");
  std::string dir = tmpl;
  std::string db = dir + "/registrar.db", key = dir + "/registrar.key", log = dir + "/registrar.log";

  std::printf("preparing %d machines...\n", n);
  std::vector<MachineKey> keys;
  {
    // The block closes this store before the registrar's process opens the same database.
    auto store = registrar::Store::Open(db);
    if (!store) return Fail(store.error().message());
    auto hash = registrar::HashPassword("bench password");
    if (!hash || !(*store)->AddAccount("bench@example.org", *hash)) return Fail("account");
    auto account = (*store)->FindAccount("bench@example.org");
    for (int i = 0; i < n; ++i) {
      auto k = NewMachineKey();
      if (!k) return Fail(k.error().message());
      auto pin = KeyPin(k->pem());
      auto e = (*store)->Enroll((*account)->id, *pin, "m" + std::to_string(i), false);
      if (!e || *e != registrar::EnrollOutcome::kEnrolled) return Fail("enroll");
      // Position matters: thread i below logs in with keys[i].
      keys.push_back(std::move(*k));
    }
  }
  std::vector<TlsCredential> creds;
  for (auto& k : keys) creds.push_back(*MachineCert(k));
  if (std::system((bin + " keygen --key " + key + " >/dev/null").c_str()) != 0) return Fail("keygen");
  // The registrar's pin, which each client is given when it dials.
  std::string pin = Slurp(key).empty() ? "" : *KeyPin(Slurp(key));

  pid_t pid = fork();
  if (pid == 0) {
    // The parent learns the registrar's address from this file. Port 0 below lets the kernel
    // choose a free one.
    freopen(log.c_str(), "w", stderr);
    // The 100 spare places keep the bounds clear of the n machines.
    std::string conns = std::to_string(n + 100);
    // Every machine here comes from 127.0.0.1: lift the per-address bound
    // of connections not logged in yet, which one address of the real world
    // would never need so high.
    execl(bin.c_str(), bin.c_str(), "serve", "--db", db.c_str(), "--key", key.c_str(), "--listen", "127.0.0.1:0",
          "--stun", "off", "--max-conns", conns.c_str(), "--max-unauth-per-addr", conns.c_str(),
          static_cast<char*>(nullptr));
    // Reached only if exec failed. _exit leaves the buffers and exit handlers copied from the
    // parent alone.
    _exit(127);
  }
  std::string addr;
  // Up to 500 tries 10 ms apart, so about 5 s before giving up.
  for (int i = 0; i < 500 && addr.empty(); ++i) {
    std::smatch m;
    std::string l = Slurp(log);
    if (std::regex_search(l, m, std::regex(R"(TLS listening on (\S+))"))) addr = m[1];
    else std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (addr.empty()) return Fail("registrar did not start: " + Slurp(log));
  std::string rss_idle = StatusField(pid, "VmRSS");
  double cpu_before = CpuSeconds(pid);

  std::vector<RegistrarConn> conns(n);
  // Each thread writes only its own slot here and in conns, so neither needs a lock. A latency of
  // -1 marks a machine that did not log in.
  std::vector<double> latency_ms(n, -1);
  std::atomic<int> failures{0};
  std::string first_error;
  std::mutex err_mu;
  // The extra place is the main thread's, so that its clock starts with the clients released
  // together.
  std::barrier start(n + 1);
  std::barrier logged_in(n + 1);
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      auto t0 = Clock::now();
      auto c = RegistrarConn::Dial(addr, {pin}, &keys[i]);
      Result<void> r = c ? c->Login() : Result<void>(std::unexpected(c.error()));
      // Taken before publishing, so the latency covers the dial and the login only.
      if (r) latency_ms[i] = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      if (r) r = c->PublishEP("198.51.100.1:" + std::to_string(1024 + i), "10.0.0.1:4000", std::string(64, 'a'));
      if (r) r = c->Send(kMsgPunchReady, PunchReadyPayload{}.ToJson());  // wait as responder
      if (!r) {
        ++failures;
        std::lock_guard lk(err_mu);
        if (first_error.empty()) first_error = r.error().message();
      } else {
        // Moving the connection out keeps it open after the thread ends, so that memory is
        // measured with the machines still waiting.
        conns[i] = std::move(*c);
      }
      // Failed machines arrive too; otherwise the main thread would wait forever.
      logged_in.arrive_and_wait();
    });
  }
  start.arrive_and_wait();
  auto t0 = Clock::now();
  logged_in.arrive_and_wait();
  // Unlike the latencies, this time also includes publishing and the ready message.
  double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  double cpu = CpuSeconds(pid) - cpu_before;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::string rss = StatusField(pid, "VmRSS"), hwm = StatusField(pid, "VmHWM"), thr = StatusField(pid, "Threads");

  std::vector<double> ok;
  for (double v : latency_ms)
    if (v >= 0) ok.push_back(v);
  std::sort(ok.begin(), ok.end());
  // The index is p times the count, rounded down and kept inside the vector: of 1,000 values, p50
  // is ok[500] and p99 is ok[990].
  auto pct = [&](double p) { return ok.empty() ? 0.0 : ok[std::min(ok.size() - 1, static_cast<size_t>(p * ok.size()))]; };
  std::printf("machines                 %d (%d failed%s%s)\n", n, failures.load(), first_error.empty() ? "" : ": ",
              first_error.c_str());
  std::printf("all logged in after      %.2f s\n", wall);
  std::printf("logins per second        %.0f\n", ok.size() / wall);
  std::printf("login latency p50        %.1f ms\n", pct(0.50));
  std::printf("login latency p99        %.1f ms\n", pct(0.99));
  std::printf("login latency max        %.1f ms\n", ok.empty() ? 0.0 : ok.back());
  std::printf("registrar CPU per login   %.2f ms (%.2f s for all, both cores shared with the clients)\n",
              1000.0 * cpu / std::max<size_t>(1, ok.size()), cpu);
  std::printf("registrar RSS idle       %s\n", rss_idle.c_str());
  std::printf("registrar RSS waiting    %s (peak %s, %s threads)\n", rss.c_str(), hwm.c_str(), thr.c_str());

  for (auto& c : conns) c.Close();
  for (auto& t : threads) t.join();
  kill(pid, SIGTERM);
  int st = 0;
  // The directory holds the registrar's database and log, so it is removed only after the process
  // has ended.
  waitpid(pid, &st, 0);
  fs::remove_all(dir);
  return failures.load() == 0 ? 0 : 1;
}
