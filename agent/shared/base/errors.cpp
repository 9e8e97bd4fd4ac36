#include "base/errors.h"

namespace nv {

Error InstanceMismatchError(const std::string& owner, const std::string& label) {
  std::string text = fmt::format(
      "destination share belongs to another installation {:?} ({}) using the same agent_id — confirm "
      "replacement to take it over",
      owner, label);
  return WithIssue("instance_mismatch", {{"owner", owner}, {"label", label}},
                   Error::OfKind(kErrInstanceMismatch, std::move(text)));
}

}  // namespace nv
