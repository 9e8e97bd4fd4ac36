/*
 * Parses a job's destination and shortens name lists for messages, with no state kept between
 * calls.
 */
#include "backup/destination.h"

#include <fmt/format.h>

namespace nv {

Result<Destination> ParseDestination(std::string_view dest) {
  const size_t colon = dest.find(':');
  // Exactly one colon passes, so "docs" and "pc1:docs:old" both fail here.
  if (colon == std::string_view::npos || dest.find(':', colon + 1) != std::string_view::npos)
    return Fail(Errorf("invalid destination {:?} (expected agent_id:share)", dest));
  Destination d{std::string(dest.substr(0, colon)), std::string(dest.substr(colon + 1))};
  // Drops one slash at most: "docs//" becomes "docs/", which the next check refuses, and "/"
  // becomes empty.
  if (!d.share.empty() && d.share.back() == '/') d.share.pop_back();
  if (d.share.empty() || d.share.find('/') != std::string::npos)
    return Fail(WithIssue("bad_destination", {},
                          Errorf("invalid destination {:?}: expected agent_id:share (a share root, not a subfolder)",
                                 dest)));
  return d;
}

std::string SummarizeList(const std::vector<std::string>& items, size_t max) {
  std::string out;
  const size_t shown = std::min(items.size(), max);
  for (size_t i = 0; i < shown; ++i) {
    if (i) out += ", ";
    out += items[i];
  }
  // Counts the items left out: 5 items with max 3 end in "(+2)".
  if (items.size() > max) out += fmt::format("… (+{})", items.size() - max);
  return out;
}

}  // namespace nv
