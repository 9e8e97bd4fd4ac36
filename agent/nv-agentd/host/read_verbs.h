// Reading a share's mirror: "ls" lists a folder, "get" reads a file from an
// offset. Neither takes the share-writer entry: they may run while a backup
// writes into the share, and see whole versions only (files are replaced by
// rename; partial files are hidden from listings).
#pragma once

#include <optional>

#include "host/verb_call.h"

namespace nv {

std::optional<Response> HandleLs(const VerbCall& c);
std::optional<Response> HandleGet(const VerbCall& c);

}  // namespace nv
