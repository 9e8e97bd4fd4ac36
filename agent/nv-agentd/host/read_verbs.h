// Reading a share: "ls" lists a folder of the mirror, "get" reads a file
// from an offset, "history" lists the snapshots, "history_get" lists a
// folder or reads a file inside one snapshot. None takes the share-writer
// entry: they may run while a backup writes into the share, and see whole
// versions only (files are replaced by rename; partial files are hidden
// from "ls").
//
// File contents go through one fixed-size buffer and stop at the size the
// answer announced: a file that grows meanwhile is cut there, one that
// shrinks ends early and the reader sees the short count.
#pragma once

#include <optional>

#include "host/verb_call.h"

namespace nv {

std::optional<Response> HandleLs(const VerbCall& c);
std::optional<Response> HandleGet(const VerbCall& c);
std::optional<Response> HandleHistory(const VerbCall& c);
// Snapshots are the host's own copies: nothing in them is hidden (a restore
// reads their metadata and lists), and nothing in them is a way out: no
// symbolic link is followed below the share folder.
std::optional<Response> HandleHistoryGet(const VerbCall& c);

}  // namespace nv
