// The shared error values of the system. Each is one object, matched by
// identity through any wrapping (`err.is(kErrShareBusy)`), never by text.
// Each that the user interfaces must explain has a stable code (`IssueOf`):
// the control answers carry it, and the scheduler keeps it with a job's last
// failure.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "base/error.h"

namespace nv {

// Peer connection and backup.
inline const ErrorKind kErrConnectionLost{"connection to the destination agent was lost"};
inline const ErrorKind kErrPeerUnreachable{"destination agent unreachable"};
inline const ErrorKind kErrShareBusy{"destination share is busy: another backup is already writing to it"};
inline const ErrorKind kErrShareOwned{"destination share belongs to another agent"};
inline const ErrorKind kErrQuotaExceeded{"backup quota exceeded on the destination share"};
inline const ErrorKind kErrSourceModified{"one or more files were modified on the source during the transfer"};
inline const ErrorKind kErrShareNotFound{"destination share does not exist"};
// The host failed a request of the run in a way a later attempt may not
// meet (its own error, an answer that cannot be read).
inline const ErrorKind kErrHostFailed{"the destination agent failed the request"};
// The source folder is missing, or a folder of it cannot be listed: a run
// stops before the host hears of an incomplete listing.
inline const ErrorKind kSourceUnreadable{"source folder cannot be read"};
// A host path too long for the host: ends a run as the issue "path_too_long"
// naming the entry; never returned by a run as it is.
inline const ErrorKind kErrServerPathTooLong{"server path too long"};

// Share encryption.
inline const ErrorKind kErrWrongPassphrase{"incorrect passphrase"};
inline const ErrorKind kErrDataTooNew{"written by a newer version of Nuvela: update Nuvela on this machine"};

// Registrar and account.
inline const ErrorKind kErrInvalidCredentials{"invalid email or password"};
inline const ErrorKind kErrAgentIDTaken{"this agent_id is enrolled by another machine of the account"};
inline const ErrorKind kErrRegistrarUnreachable{"registrar unreachable"};
inline const ErrorKind kErrTooManyAttempts{"too many failed attempts, try again later"};
inline const ErrorKind kErrNotEnrolled{"this machine is not enrolled on the account"};
inline const ErrorKind kErrMachineRevoked{"this machine has been revoked from the account"};
inline const ErrorKind kErrNoAccount{"no account configured"};
// No machine key, or no e-mail / agent id in the configuration.
inline const ErrorKind& kNoAccount = kErrNoAccount;

// The share is owned by another installation using the same agent id. Build
// it with InstanceMismatchError: it carries that installation's identifier
// and label (the issue "instance_mismatch" with "owner" and "label").
inline const ErrorKind kErrInstanceMismatch{"destination share belongs to another installation"};
Error InstanceMismatchError(const std::string& owner, const std::string& label);

// Cancellation and time limits, for every layer: a stop token that fired is
// kCanceled, a wait that ran out of time is kTimedOut. Callers decide
// retries by these identities, never by an error's text.
inline const ErrorKind kCanceled{"operation was canceled"};
inline const ErrorKind kTimedOut{"i/o timeout"};
// A deadline the caller set for a whole operation passed.
inline const ErrorKind kDeadlineExceeded{"deadline exceeded"};

// A connection the application on either side closed on purpose, with
// application code 0 (no error). The transport raises it together with its
// close identity.
inline const ErrorKind kClosedNormally{"connection closed normally"};

// Returned while the scheduler is halted for a restart on a new executable.
inline const ErrorKind kErrRestarting{"the agent is restarting after an update: try again in a few seconds"};

// A shared error value and the code the user interfaces know it by.
struct CodedError {
  const char* code;
  const ErrorKind* kind;
};
// Every shared error value that has a code, in the order IssueOf tries them.
std::span<const CodedError> CodedErrors();

// The stable code of an error, if it has one: an Issue the error carries, or
// the code of the first shared value of CodedErrors() it is.
std::optional<Issue> IssueOf(const Error& err);

}  // namespace nv
