/*
 * Turns errors into control answers, completing an issue's arguments from the request so that a
 * client can tell which agent or share it concerns.
 */
#include "control/issues.h"

#include "base/errors.h"

namespace nv {

IPCResponse IPCFail(const Error& err, const std::optional<Json>& payload) {
  IPCResponse r = IPCErr(err.message());
  r.issue = IssueOf(err);
  if (r.issue && payload && payload->is_object()) {
    auto fill = [&](const char* arg, const char* key) {
      auto it = payload->find(key);
      if (it == payload->end() || !it->is_string()) return;
      std::string v = it->get<std::string>();
      if (v.empty()) return;
      auto have = r.issue->args.find(arg);
      // The error's own non-empty value wins; the payload only fills an argument that is absent or
      // empty.
      if (have == r.issue->args.end() || have->second.empty()) r.issue->args[arg] = v;
    };
    fill("agent", "agent_id");
    fill("share", "share");
  }
  return r;
}

IPCResponse IPCResult(const Result<Json>& r, const std::optional<Json>& payload) {
  if (!r) return IPCFail(r.error(), payload);
  return IPCOk(*r);
}

}  // namespace nv
