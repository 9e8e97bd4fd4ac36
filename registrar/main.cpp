// nv-registrar: the rendezvous and account service of Nuvela.
//
//   nv-registrar keygen --key FILE [--type ed25519|ecdsa]
//   nv-registrar pin --key FILE
//   nv-registrar account add EMAIL --db FILE      (password on standard input)
//   nv-registrar account list --db FILE
//   nv-registrar machine list --db FILE
//   nv-registrar machine revoke EMAIL AGENT_ID --db FILE
//   nv-registrar release set --db FILE --latest V [--url U] [--size N] [--sha256 H] [--min-supported V]
//   nv-registrar release clear --db FILE
//   nv-registrar serve --db FILE --key FILE [--listen IP:PORT]... [--stun IP:PORT|off]...
//                      [--max-conns N] [--max-unauth-per-addr N] [--idle-timeout SECONDS]
//                      [--stun-rate N] [--stun-burst N]
//                      [--relay HOST:PORT --relay-secret-file FILE [--relay-ttl SECONDS]]
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "base/log.h"
#include "build_config.h"
#include "crypto/cert.h"
#include "crypto/primitives.h"
#include "net/addr.h"
#include "password.h"
#include "relay.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "rendezvous/protocol.h"
#include "server.h"
#include "store.h"

namespace nv::registrar {
namespace {

// Goes to standard output when asked for, and to standard error with exit status 2 when the
// command line cannot be used.
constexpr const char* kUsage =
    "usage: nv-registrar COMMAND ...\n"
    "  keygen --key FILE [--type ed25519|ecdsa]\n"
    "  pin --key FILE\n"
    "  account add EMAIL --db FILE        (password read from standard input)\n"
    "  account list --db FILE\n"
    "  machine list --db FILE\n"
    "  machine revoke EMAIL AGENT_ID --db FILE\n"
    "  release set --db FILE --latest V [--url U] [--size N] [--sha256 H] [--min-supported V]\n"
    "  release clear --db FILE\n"
    "  serve --db FILE --key FILE [--listen IP:PORT]... [--stun IP:PORT|off]... [--max-conns N]\n"
    "        [--max-unauth-per-addr N] [--idle-timeout SECONDS] [--stun-rate N] [--stun-burst N]\n"
    "        [--relay HOST:PORT --relay-secret-file FILE [--relay-ttl SECONDS]]\n"
    "  --help | --version\n";

// Positional words and --options (each option takes one value; repeatable).
struct Args {
  // The first word is the command and the second its subcommand; operands such as the e-mail
  // address follow.
  std::vector<std::string> words;
  // A multimap keeps equal keys in the order they were inserted, so All returns repeated options
  // in command line order.
  std::multimap<std::string, std::string> opts;

  // An absent option and one given an empty value both read as an empty string, and callers treat
  // them alike.
  std::string Get(const std::string& k) const {
    auto it = opts.find(k);
    return it == opts.end() ? std::string() : it->second;
  }
  std::vector<std::string> All(const std::string& k) const {
    std::vector<std::string> out;
    for (auto [a, b] = opts.equal_range(k); a != b; ++a) out.push_back(a->second);
    return out;
  }
};

// Both "--db=FILE" and "--db FILE" are stored as "db" with the value FILE. Names are not checked
// here: each command looks up the ones it knows.
Result<Args> ParseArgs(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    std::string s = argv[i];
    if (s.rfind("--", 0) == 0) {
      auto eq = s.find('=');
      if (eq != std::string::npos) {
        // Split at the first '=', so the value may contain more of them: "--url=a=b" gives "a=b".
        a.opts.emplace(s.substr(2, eq - 2), s.substr(eq + 1));
      } else {
        if (i + 1 >= argc) return Fail(Errorf("option {} needs a value", s));
        // The next word is the value whatever it looks like, even if it starts with dashes.
        a.opts.emplace(s.substr(2), argv[++i]);
      }
    } else {
      a.words.push_back(s);
    }
  }
  return a;
}

// Columns padded to their widest cell, two spaces apart; the last one is
// not padded.
void PrintTable(const std::vector<std::vector<std::string>>& rows) {
  // Two passes: the first finds the widths, growing the list as longer rows appear, and the second
  // prints. Under a widest cell of 9 bytes, "EMAIL" is followed by 4 + 2 spaces.
  std::vector<size_t> widths;
  for (const auto& r : rows)
    for (size_t i = 0; i < r.size(); ++i) {
      if (widths.size() <= i) widths.push_back(0);
      widths[i] = std::max(widths[i], r[i].size());
    }
  for (const auto& r : rows) {
    std::string line;
    for (size_t i = 0; i < r.size(); ++i) {
      line += r[i];
      if (i + 1 < r.size()) line.append(widths[i] - r[i].size() + 2, ' ');
    }
    std::printf("%s\n", line.c_str());
  }
}

// For options a command cannot do without. An empty value is refused like a missing one.
Result<std::string> Need(const Args& a, const std::string& k) {
  std::string v = a.Get(k);
  if (v.empty()) return Fail(Errorf("missing --{}", k));
  return v;
}

// Builds the error anew from its errno so that the message names the file.
Result<std::string> ReadKeyFile(const std::string& path) {
  auto pem = platform::ReadFile(path);
  if (!pem) return Fail(Error::FromErrno(pem.error().errnum(), "reading " + path));
  return pem;
}

Result<void> Keygen(const Args& a) {
  std::string path = TRY(Need(a, "key"));
  std::string type = a.Get("type").empty() ? "ed25519" : a.Get("type");
  std::error_code ec;
  // symlink_status does not follow links, so a symbolic link counts as existing even when its
  // target is missing.
  if (std::filesystem::exists(std::filesystem::symlink_status(path, ec)))
    return Fail(Errorf("{} exists; not overwriting a key", path));
  KeyAlgorithm alg;
  if (type == "ed25519")
    alg = KeyAlgorithm::kEd25519;
  else if (type == "ecdsa")
    alg = KeyAlgorithm::kEcdsaP256;
  else
    return Fail(Errorf("unknown key type {:?} (ed25519 or ecdsa)", type));
  // PKCS #8 whatever the algorithm: one form for the build's pin
  // computation and for operators' tools.
  crypto::SecretBytes fresh = TRY(GeneratePrivateKey(alg));
  PrivateKeyInfo key = TRY(InspectPrivateKey(fresh.view()));
  TRY(WriteFileAtomic(path, key.pkcs8_pem.view(), 0600));
  // The pin of the key as it is on disk.
  std::string key_pem = TRY(ReadKeyFile(path));
  // The result is unwrapped only after the wipe, so that a failure to compute the pin does not
  // leave the key text in memory.
  auto pin = KeyPin(key_pem);
  crypto::Wipe(key_pem.data(), key_pem.size());
  std::printf("%s\n", TRY(pin).c_str());
  return {};
}

// The password: the first line of standard input, without echo on a terminal.
Result<std::string> ReadPassword() {
  // Prompting and hiding the input happen only on a terminal; piped input is read as it comes. The
  // prompt goes to standard error, which keeps standard output for results.
  bool tty = ::isatty(0);
  termios old{};
  if (tty) {
    std::fprintf(stderr, "Password: ");
    ::tcgetattr(0, &old);
    // Only the echo flag changes in this copy; the untouched settings in old are put back after
    // the read.
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(0, TCSANOW, &quiet);
  }
  std::string pw;
  std::getline(std::cin, pw);
  if (tty) {
    ::tcsetattr(0, TCSANOW, &old);
    // The user's Enter was not echoed, so the line is ended here.
    std::fprintf(stderr, "\n");
  }
  // Input with CRLF line ends leaves a '\r' that getline keeps. Without this it would become part
  // of the password.
  if (!pw.empty() && pw.back() == '\r') pw.pop_back();
  if (pw.empty()) return Fail(Error("empty password (give it on standard input)"));
  return pw;
}

// Both subcommands need --db, and the store is opened before the subcommand is looked at.
Result<void> Account(const Args& a) {
  if (a.words.size() < 2) return Fail(Error("account: add or list?"));
  auto store = TRY(Store::Open(TRY(Need(a, "db"))));
  if (a.words[1] == "add") {
    if (a.words.size() != 3) return Fail(Error("account add EMAIL"));
    std::string email = NormalizeEmail(a.words[2]);
    // A colon is refused because machines are written as EMAIL:AGENT_ID, where it separates the
    // two. The check runs on the normalized address, while the message shows what was typed.
    if (email.empty() || email.find('@') == std::string::npos || email.find(':') != std::string::npos)
      return Fail(Errorf("invalid e-mail address {:?}", a.words[2]));
    std::string pw = TRY(ReadPassword());
    // Kept as a result until the password is wiped, so that the wipe also happens when hashing
    // fails.
    auto hash = HashPassword(pw);
    crypto::Wipe(pw.data(), pw.size());
    TRY(store->AddAccount(email, TRY(hash)));
    std::printf("account %s added\n", email.c_str());
    return {};
  }
  if (a.words[1] == "list") {
    auto accounts = TRY(store->ListAccounts());
    // An empty list is a success with a message of its own, not a table with only a header.
    if (accounts.empty()) {
      std::printf("no accounts\n");
      return {};
    }
    std::vector<std::vector<std::string>> rows = {{"EMAIL", "CREATED"}};
    for (auto& acc : accounts) rows.push_back({acc.email, acc.created});
    PrintTable(rows);
    return {};
  }
  return Fail(Errorf("account: unknown command {:?}", a.words[1]));
}

Result<void> MachineCmd(const Args& a) {
  if (a.words.size() < 2) return Fail(Error("machine: list or revoke?"));
  auto store = TRY(Store::Open(TRY(Need(a, "db"))));
  if (a.words[1] == "list") {
    auto machines = TRY(store->ListMachines());
    if (machines.empty()) {
      std::printf("no machines\n");
      return {};
    }
    std::vector<std::vector<std::string>> rows = {{"EMAIL", "AGENT_ID", "STATE", "LAST SEEN", "KEY PIN"}};
    // A machine with no recorded visit shows "-" so that its column is not blank.
    for (auto& m : machines)
      rows.push_back({m.email, m.agent_id, m.revoked ? "revoked" : "active", m.last_seen.empty() ? "-" : m.last_seen,
                      m.key_pin});
    PrintTable(rows);
    return {};
  }
  if (a.words[1] == "revoke") {
    if (a.words.size() != 4) return Fail(Error("machine revoke EMAIL AGENT_ID"));
    // Normalized the same way as in "account add", so that the spelling typed here leads to the
    // stored address.
    std::string email = NormalizeEmail(a.words[2]);
    // A false result means nothing was revoked. It is reported as an error, so scripts see exit
    // status 1.
    if (!TRY(store->Revoke(email, a.words[3])))
      return Fail(Errorf("no active machine {}:{}", email, a.words[3]));
    std::printf("machine %s:%s revoked\n", email.c_str(), a.words[3].c_str());
    return {};
  }
  return Fail(Errorf("machine: unknown command {:?}", a.words[1]));
}

Result<void> ReleaseCmd(const Args& a) {
  if (a.words.size() != 2) return Fail(Error("release: set or clear?"));
  auto store = TRY(Store::Open(TRY(Need(a, "db"))));
  // Handled before the options are read, since clearing needs nothing but --db.
  if (a.words[1] == "clear") return store->ClearRelease();
  if (a.words[1] != "set") return Fail(Errorf("release: unknown command {:?}", a.words[1]));
  ReleaseInfo r;
  // The one required field; the other texts stay empty when not given, and the size keeps its
  // default.
  r.latest = TRY(Need(a, "latest"));
  r.url = a.Get("url");
  r.sha256 = a.Get("sha256");
  r.min_supported = a.Get("min-supported");
  if (auto size = a.Get("size"); !size.empty()) {
    try {
      size_t used = 0;
      r.size = std::stoll(size, &used);
      // stoll stops at the first character it cannot use: "12MB" gives 12 with 2 of 4 characters
      // used, and is refused. Throwing here joins the path of stoll's own errors, for no number at
      // all or one out of range.
      if (used != size.size() || r.size < 0) throw std::invalid_argument(size);
    } catch (const std::exception&) {
      return Fail(Errorf("--size must be a byte count, not {:?}", size));
    }
  }
  return store->SetRelease(r);
}

// Everything that can be refused from the command line and the files is checked before the server
// starts. The function then blocks until a stop signal and returns after the server has stopped.
Result<void> Serve(const Args& a) {
  // Declared before the server, which uses it, and so destroyed after it on every way out.
  auto store = TRY(Store::Open(TRY(Need(a, "db"))));
  std::string key_path = TRY(Need(a, "key"));
  // The key is the service's identity: no other user may read it.
  if (std::error_code ec; std::filesystem::is_regular_file(key_path, ec) && platform::CloseToOthers(key_path) > 0)
    Logf("[registrar] Permissions of {} tightened to 0600", key_path);
  std::string key_pem = TRY(ReadKeyFile(key_path));
  auto cred = TRY_CTX(SelfSignedCert(key_pem, {.common_name = "nuvela-registrar", .client_auth = false, .server_auth = true}),
                      "key {}: {}", key_path);
  std::string pin = TRY(KeyPin(key_pem));
  // The certificate and the pin are both derived by now, so the key's text is no longer needed.
  crypto::Wipe(key_pem.data(), key_pem.size());

  ServerOptions opts;
  opts.listen = a.All("listen");
  opts.stun = a.All("stun");
  // stoul throws on a value that does not start with a number or is too large; one handler answers
  // for all five options. Options not given keep their defaults in ServerOptions.
  try {
    if (auto v = a.Get("max-conns"); !v.empty()) opts.max_conns = std::stoul(v);
    if (auto v = a.Get("max-unauth-per-addr"); !v.empty()) opts.max_unauth_per_addr = std::stoul(v);
    if (auto v = a.Get("idle-timeout"); !v.empty()) opts.idle_timeout = std::chrono::seconds(std::stoul(v));
    if (auto v = a.Get("stun-rate"); !v.empty()) opts.stun_answers.per_second = static_cast<double>(std::stoul(v));
    if (auto v = a.Get("stun-burst"); !v.empty()) opts.stun_answers.burst = static_cast<double>(std::stoul(v));
  } catch (const std::exception&) {
    return Fail(Error("--max-conns, --max-unauth-per-addr, --idle-timeout, --stun-rate and --stun-burst take a number"));
  }
  if (auto relay = a.Get("relay"), secret_file = a.Get("relay-secret-file"); !relay.empty() || !secret_file.empty()) {
    // Either option alone is an error, so a relay is never set up without its secret.
    if (relay.empty() || secret_file.empty()) return Fail(Error("--relay and --relay-secret-file go together"));
    if (!net::SplitHostPort(relay)) return Fail(Errorf("--relay {}: expected HOST:PORT", relay));
    RelaySettings r;
    r.addr = relay;
    r.secret = TRY(ReadRelaySecret(secret_file));
    if (auto ttl = a.Get("relay-ttl"); !ttl.empty()) {
      int64_t secs = 0;
      auto [p, ec] = std::from_chars(ttl.data(), ttl.data() + ttl.size(), secs);
      // The whole text must be the number: "3600" passes, "3600s" leaves p short of the end and is
      // refused. The upper bound is 7 * 86400 = 604800 seconds, one week; 59 and 604801 are both
      // refused.
      if (ec != std::errc{} || p != ttl.data() + ttl.size() || secs < 60 || secs > 7 * 86400)
        return Fail(Errorf("--relay-ttl {}: expected a number of seconds from 60 to 604800", ttl));
      r.ttl = std::chrono::seconds(secs);
    }
    // Set only once every relay value has passed its check. Whether it is set decides what is
    // logged below.
    opts.relay = std::move(r);
  }

  // One descriptor per connection: take all the system allows.
  rlimit rl{};
  // Raises the soft limit to the hard one. A failure is not fatal: the service then runs with the
  // limit it has.
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }

  // Before any thread starts, so that stop signals reach WaitStopSignal
  // only (and a closed peer is an error, not SIGPIPE).
  platform::BlockStopSignals();

  auto server = TRY(Server::Start(*store, cred, opts));
  Logf("[registrar] nv-registrar {} serving, key pin {}", NV_VERSION, pin);
  // The load bench finds the registrar by searching its log for the words "TLS listening on" and
  // the address after them, so a change of wording here must be made there too.
  for (auto& t : server->tcp_addrs()) Logf("[registrar] TLS listening on {}", t);
  for (auto& u : server->udp_addrs()) Logf("[registrar] STUN listening on {}", u);
  if (opts.relay)
    Logf("[registrar] relay {} (credentials valid {}s)", opts.relay->addr, opts.relay->ttl.count());
  else
    Logf("[registrar] no relay configured");
  // The main thread waits here while the server's threads do the work. Both outcomes lead to the
  // same orderly stop.
  if (platform::WaitStopSignal({}))
    Logf("[registrar] stopping (stop signal)");
  else
    Logf("[registrar] stopping: cannot wait for signals");
  // Stopped explicitly while the store is still open.
  server->Stop();
  return {};
}

// Exit status: 0 for success, 1 when a command fails, 2 when the command line is not understood.
int Main(int argc, char** argv) {
  // Recognized only as the first argument, unlike help.
  if (argc >= 2 && std::string(argv[1]) == "--version") {
    std::printf("nv-registrar %s\n", NV_VERSION);
    return 0;
  }
  // Asked for anywhere ("serve --help"), help is all that is done.
  for (int i = 1; i < argc; ++i) {
    // Looked for before parsing, so that it works even where an option's value would stand, as in
    // "serve --db --help".
    if (std::string(argv[i]) == "--help" || std::string(argv[i]) == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  auto args = ParseArgs(argc, argv);
  // An option without its value ends here too, as does a line with options but no command.
  if (!args || args->words.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::string& cmd = args->words[0];
  Result<void> r;
  if (cmd == "keygen") {
    r = Keygen(*args);
  } else if (cmd == "pin") {
    auto path = Need(*args, "key");
    // Each step runs only if the one before it worked and otherwise passes its error on, so the
    // message at the end is that of the first failure.
    auto pem = path ? ReadKeyFile(*path) : Result<std::string>(Fail(path.error()));
    auto pin = pem ? KeyPin(*pem) : Result<std::string>(Fail(pem.error()));
    if (pin) std::printf("%s\n", pin->c_str());
    r = pin ? Result<void>() : Result<void>(Fail(pin.error()));
  } else if (cmd == "account") {
    r = Account(*args);
  } else if (cmd == "machine") {
    r = MachineCmd(*args);
  } else if (cmd == "release") {
    r = ReleaseCmd(*args);
  } else if (cmd == "serve") {
    r = Serve(*args);
  } else {
    std::fputs(kUsage, stderr);
    return 2;
  }
  // The commands return their errors instead of printing them; this is the one place where they
  // are shown.
  if (!r) {
    std::fprintf(stderr, "nv-registrar: %s\n", r.error().message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace nv::registrar

int main(int argc, char** argv) { return nv::registrar::Main(argc, argv); }
