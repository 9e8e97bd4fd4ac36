// A job's destination ("agent_id:share") and the small texts of a run's
// messages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace nv {

struct Destination {
  std::string agent_id;
  std::string share;
};

// "pc1:docs" and "pc1:docs/" → {pc1, docs}. No colon (or more than one):
// "invalid destination "x" (expected agent_id:share)"; an empty share or one
// naming a folder inside a share: issue "bad_destination".
Result<Destination> ParseDestination(std::string_view dest);

// "a, b, c" for at most `max` items, else "a, b, c… (+2)".
std::string SummarizeList(const std::vector<std::string>& items, size_t max);

}  // namespace nv
