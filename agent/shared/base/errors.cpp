/*
 * Maps shared error values to the stable codes shown to users, and builds one error that carries
 * its own code and arguments. IssueOf prefers an Issue found in the chain and consults the table
 * only without one.
 */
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
    {"source_unreadable", &kSourceUnreadable},
    {"host_failed", &kErrHostFailed},
};

}  // namespace

std::span<const CodedError> CodedErrors() { return kCodedErrors; }

std::optional<Issue> IssueOf(const Error& err) {
  if (const Issue* is = err.issue()) return *is;
  // Table order decides, not depth in the chain: an error that is both kErrHostFailed and
  // kErrConnectionLost gives connection_lost, whichever wraps the other.
  for (const auto& c : kCodedErrors)
    if (err.is(*c.kind)) return Issue{c.code, {}};
  return std::nullopt;
}

Error InstanceMismatchError(const std::string& owner, const std::string& label) {
  std::string text = fmt::format(
      "destination share belongs to another installation {:?} ({}) using the same agent_id — confirm "
      "replacement to take it over",
      owner, label);
  // The kind sits in the inner node and the Issue in the outer one, so is() and issue() both find
  // their match.
  return WithIssue("instance_mismatch", {{"owner", owner}, {"label", label}},
                   Error::OfKind(kErrInstanceMismatch, std::move(text)));
}

}  // namespace nv
