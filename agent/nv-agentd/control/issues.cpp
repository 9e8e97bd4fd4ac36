#include "control/issues.h"

#include "base/errors.h"

namespace nv {
namespace {

// Tried in this order; the first match names the code.
const CodedError kCodedErrors[] = {
    {"connection_lost", &kErrConnectionLost},
    {"peer_unreachable", &kErrPeerUnreachable},
    {"invalid_credentials", &kErrInvalidCredentials},
    {"share_busy", &kErrShareBusy},
    {"share_owned", &kErrShareOwned},
    {"quota_exceeded", &kErrQuotaExceeded},
    {"wrong_passphrase", &kErrWrongPassphrase},
    {"data_too_new", &kErrDataTooNew},
    {"source_modified", &kErrSourceModified},
    {"agent_id_taken", &kErrAgentIDTaken},
    {"registrar_unreachable", &kErrRegistrarUnreachable},
    {"too_many_attempts", &kErrTooManyAttempts},
    {"not_enrolled", &kErrNotEnrolled},
    {"machine_revoked", &kErrMachineRevoked},
    {"no_account", &kErrNoAccount},
};

}  // namespace

std::span<const CodedError> CodedErrors() { return kCodedErrors; }

std::optional<Issue> IssueOf(const Error& err) {
  if (const Issue* is = err.issue()) return *is;
  for (const auto& c : kCodedErrors)
    if (err.is(*c.kind)) return Issue{c.code, {}};
  return std::nullopt;
}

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
