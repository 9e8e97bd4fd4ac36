// Failures as control answers: the answer built from an error, with the
// stable code it has (`IssueOf`, base/errors.h).
//
//   return IPCResult(ShareAdd(payload, store, protected_folders), payload);
#pragma once

#include <optional>

#include "base/error.h"
#include "base/errors.h"
#include "base/json.h"
#include "control/ipc.h"

namespace nv {

// `ok` false with the error's message and issue; the issue gains "agent" and
// "share" from the payload's `agent_id` and `share` when it lacks them.
IPCResponse IPCFail(const Error& err, const std::optional<Json>& payload);
// IPCFail when `r` failed, otherwise `ok` with its value.
IPCResponse IPCResult(const Result<Json>& r, const std::optional<Json>& payload);

}  // namespace nv
