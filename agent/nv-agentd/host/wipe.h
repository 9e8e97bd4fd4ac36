// "wipe_share": empties a share so that a backup can start afresh in it.
//
// A writing verb: the sender must pass the write admission (so it becomes
// the share's writer, and the ownership claim runs first: another
// installation of the same agent can take the share over with
// `force_claim`, another agent never). Everything inside the share folder
// goes, the share's own files included (`_nv_meta.json`, `_nv_crypto.json`,
// snapshots, partial files): afterwards the share has no owner, format
// stamp, encryption or history, and the next writing verb claims it anew.
// The share folder itself stays.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "host/verb_call.h"

namespace nv {

std::optional<Response> HandleWipeShare(const VerbCall& c);

struct Wiped {
  int64_t deleted = 0;         // entries of the share folder removed, each with all it held
  std::optional<Error> error;  // the first failure
};
// Removes every entry of `dir`, never following a symbolic link (a link is
// removed, not what it points to). A missing folder is empty. A folder that
// cannot be listed is the failure, and nothing is removed; when some
// removals fail, the others still happen.
Wiped WipeShareDir(const std::string& dir);

}  // namespace nv
