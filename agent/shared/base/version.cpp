/*
 * Reports the build's version and compares version texts. Comparison rests on ParseVersion, which
 * yields three numbers and whether a suffix followed; the suffix text itself is not kept. Texts
 * that do not parse have no order, and NewestVersion passes over them.
 */
#include "base/version.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "build_config.h"

namespace nv {

const char* Version() { return NV_VERSION; }

std::string VersionLine(std::string_view program) {
  return fmt::format("{} {} ({}/{})", program, Version(), NV_OS_NAME, NV_ARCH_NAME);
}

void ExitIfVersionFlag(std::string_view program, int argc, char** argv) {
  if (argc < 2 || std::string_view(argv[1]) != "--version") return;
  std::string line = VersionLine(program) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  // Flushed here so the line is out before the process exits.
  std::fflush(stdout);
  std::exit(0);
}

std::optional<ParsedVersion> ParseVersion(std::string_view text) {
  ParsedVersion v;
  auto cut = text.find_first_of("-+");
  if (cut != std::string_view::npos) {
    v.has_suffix = true;
    text = text.substr(0, cut);
  }
  long* parts[3] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = text.find('.');
    std::string_view part = i < 2 ? text.substr(0, dot) : text;
    if (i < 2 && dot == std::string_view::npos) return std::nullopt;
    if (part.empty()) return std::nullopt;
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), *parts[i]);
    // Overflow of long is reported through ec and makes the text invalid.
    if (ec != std::errc() || p != part.data() + part.size() || *parts[i] < 0) return std::nullopt;
    if (i < 2) text = text.substr(dot + 1);
  }
  return v;
}

std::optional<int> CompareVersions(std::string_view a, std::string_view b) {
  auto va = ParseVersion(a), vb = ParseVersion(b);
  if (!va || !vb) return std::nullopt;
  auto cmp = [](long x, long y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = cmp(va->major, vb->major)) return c;
  if (int c = cmp(va->minor, vb->minor)) return c;
  if (int c = cmp(va->patch, vb->patch)) return c;
  // Two suffixed versions with equal numbers tie, whatever the suffixes say: 1.2.0-a and 1.2.0-b
  // give 0, while 1.2.0-a against 1.2.0 gives -1.
  if (va->has_suffix == vb->has_suffix) return 0;
  return va->has_suffix ? -1 : 1;
}

std::string NewestVersion(const std::vector<std::string>& list) {
  std::string best;
  for (const auto& v : list) {
    if (!ParseVersion(v)) continue;
    // best is empty or valid at this point. Only a strictly newer entry replaces it, and since
    // numbers are compared, 1.10.0 beats 1.9.0.
    if (best.empty() || CompareVersions(v, best) == 1) best = v;
  }
  return best;
}

}  // namespace nv
