// Versions of the programs: the version line, "--version", and comparison.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nv {

// The build's version text ("0.9.7").
const char* Version();
// "<program> <version> (<os>/<arch>)", e.g. "nv-agentd 0.9.7 (linux/amd64)".
std::string VersionLine(std::string_view program);
// When argv[1] is exactly "--version": prints the version line and exits 0.
// Call first in main, before anything touches a file.
void ExitIfVersionFlag(std::string_view program, int argc, char** argv);

struct ParsedVersion {
  long major = 0, minor = 0, patch = 0;
  bool has_suffix = false;
};
// "major.minor.patch" with an optional "-..." or "+..." suffix; nullopt when
// invalid.
std::optional<ParsedVersion> ParseVersion(std::string_view text);
// -1, 0 or +1; nullopt unless both are valid. A suffixed version is lower
// than the same numbers without one.
std::optional<int> CompareVersions(std::string_view a, std::string_view b);
// The newest valid entry (the earlier one on a tie); empty when none.
std::string NewestVersion(const std::vector<std::string>& list);

}  // namespace nv
