// Argument parsing and the one exchange with the agent behind every
// subcommand.
#include <cctype>
#include <cstdio>

#include <fmt/format.h>

#include "cli.h"

namespace nv::ctl {

// Turns raw arguments into words, values and flags, carries one command to the agent, and turns
// the answer into output and an exit status. ParseArgs fills a ParsedArgs, whose Value tells an
// option that was not given (nullopt) from one given as empty text. CallAgentQuietly makes the
// exchange and CallAgent adds the printing of a failure. Report then hands a refusal to Refused,
// which masks secrets in JSON output unless the Cli says otherwise.
std::optional<std::string> ParsedArgs::Value(const std::string& name) const {
  auto it = values.find(name);
  if (it == values.end()) return std::nullopt;
  return it->second;
}

// The returned text is the error, so nullopt means success; after an error `out` may be partly
// filled. A negative number such as "-5" is looked up as an option unless it follows "--" or is
// the value of an option.
std::optional<std::string> ParseArgs(const std::vector<std::string>& args, const std::set<std::string>& value_opts,
                                     const std::set<std::string>& flag_opts, ParsedArgs& out) {
  bool options_done = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (options_done || a.size() < 2 || a[0] != '-') {
      out.words.push_back(a);
      continue;
    }
    if (a == "--") {
      options_done = true;
      continue;
    }
    if (a == "--help" || a == "-h") {
      out.help = true;
      continue;
    }
    // "--name", "--name=value" or the one-letter "-n".
    std::string name, value;
    bool inline_value = false;
    if (a.starts_with("--")) {
      name = a.substr(2);
      if (auto eq = name.find('='); eq != std::string::npos) {
        value = name.substr(eq + 1);
        name.resize(eq);
        inline_value = true;
      }
    } else if (a.size() == 2) {
      name = a.substr(1);
    } else {
      return fmt::format("unknown option {}", a);
    }
    if (value_opts.contains(name)) {
      if (!inline_value) {
        // The next argument is taken whatever it looks like: "--path --force" sets path to
        // "--force" and no flag.
        if (i + 1 >= args.size()) return fmt::format("option {} needs a value", a);
        value = args[++i];
      }
      out.values[name] = value;
    } else if (flag_opts.contains(name) && !inline_value) {
      // A flag written with "=" fails this test and is reported as unknown, so "--force=no" cannot
      // switch the flag on.
      out.flags.insert(name);
    } else {
      return fmt::format("unknown option {}", a);
    }
  }
  return std::nullopt;
}

std::optional<int64_t> ParseInt(const std::string& s) {
  if (s.empty()) return std::nullopt;
  size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
  if (i == s.size()) return std::nullopt;
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    int d = s[i] - '0';
    // Checks before multiplying, since signed overflow is undefined. With v = 922337203685477580
    // the digit 7 still fits and gives INT64_MAX; the digit 8 lowers the bound to
    // 922337203685477579 and is rejected.
    if (v > (INT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return s[0] == '-' ? -v : v;
}

QuietAnswer CallAgentQuietly(const Cli& cli, const std::string& cmd, const std::optional<Json>& payload) {
  auto client = IPCClient::Dial(cli.socket);
  if (!client)
    return {std::nullopt, kExitUnreachable,
            fmt::format("nvctl: the agent is not running ({})", client.error().message())};
  auto r = client->Call(cmd, payload);
  if (!r) return {std::nullopt, kExitUnreachable, fmt::format("nvctl: {}", r.error().message())};
  // A refusal comes back this way too, with kExitOk, so callers must look at response->ok before
  // using the data.
  return {std::move(*r), kExitOk, {}};
}

Answer CallAgent(const Cli& cli, const std::string& cmd, const std::optional<Json>& payload) {
  QuietAnswer a = CallAgentQuietly(cli, cmd, payload);
  if (!a.response) std::fprintf(stderr, "%s\n", a.problem.c_str());
  return {std::move(a.response), a.exit};
}

namespace {

bool IsSecretKey(std::string_view key) {
  std::string lower(key);
  // std::tolower is undefined for negative values, which a plain char may hold for non-ASCII
  // bytes; hence the cast.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("password") != std::string::npos || lower.find("passphrase") != std::string::npos;
}

}  // namespace

Json MaskSecrets(Json j) {
  if (j.is_array()) {
    for (auto& e : j) e = MaskSecrets(std::move(e));
  } else if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      Json& v = it.value();
      const bool none = v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty());
      // A secret key's value is replaced whole, even an object or array; other values are searched
      // further down.
      if (!IsSecretKey(it.key()))
        v = MaskSecrets(std::move(v));
      else if (!none)
        v = kSecretMask;
    }
  }
  return j;
}

std::string HintFor(const IPCResponse& r) {
  const std::string code = r.issue ? r.issue->code : "";
  if (code == "dir_missing") return "add --create-dir to create it";
  if (code == "agent_id_taken") return "add --replace to take the agent id over from the other machine";
  if (code == "bad_name")
    return "a name may hold any characters but / \\ and :, must not start or end with a space, and is not . or ..";
  if (code == "no_account") return "enroll this machine first: nvctl identity set EMAIL AGENT_ID";
  if (code == "machine_revoked" || code == "not_enrolled")
    return "enroll this machine again: nvctl identity set EMAIL AGENT_ID";
  return "";
}

int Refused(const Cli& cli, const IPCResponse& r, const std::string& hint) {
  if (cli.json) {
    std::printf("%s\n", json::Dump(cli.show_secrets ? r.ToJson() : MaskSecrets(r.ToJson())).c_str());
    return kExitRefused;
  }
  std::string text = r.error.empty() ? "refused by the agent" : r.error;
  if (r.issue && !r.issue->code.empty()) text = r.issue->code + ": " + text;
  // The caller's hint wins; otherwise the code picks one, as in "dir_missing: ... (add
  // --create-dir to create it)".
  const std::string why = hint.empty() ? HintFor(r) : hint;
  if (!why.empty()) text += " (" + why + ")";
  std::fprintf(stderr, "nvctl: %s\n", text.c_str());
  return kExitRefused;
}

int Report(const Cli& cli, const Answer& a, const std::string& done) {
  // CallAgent has already printed why there is no response, so the status is passed on silently.
  if (!a.response) return a.exit;
  if (!a.response->ok) return Refused(cli, *a.response);
  if (cli.json)
    PrintJson(cli, a.response->data);
  else
    std::printf("%s\n", done.c_str());
  return kExitOk;
}

int Usage(const char* text, bool asked) {
  std::fputs(text, asked ? stdout : stderr);
  return asked ? kExitOk : kExitUsage;
}

}  // namespace nv::ctl
