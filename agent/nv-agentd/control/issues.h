// Failures as control answers: the stable code of an error (an Issue it
// carries, or the code of the shared error value it is) and the answer built
// from it.
//
//   return IPCResult(ShareAdd(payload, store, protected_folders), payload);
#pragma once

#include <optional>
#include <span>

#include "base/error.h"
#include "base/json.h"
#include "control/ipc.h"

namespace nv {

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
// `ok` false with the error's message and issue; the issue gains "agent" and
// "share" from the payload's `agent_id` and `share` when it lacks them.
IPCResponse IPCFail(const Error& err, const std::optional<Json>& payload);
// IPCFail when `r` failed, otherwise `ok` with its value.
IPCResponse IPCResult(const Result<Json>& r, const std::optional<Json>& payload);

}  // namespace nv
