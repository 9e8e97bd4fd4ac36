/*
 * Trims, splits, formats and shortens text with plain byte scans; LogSafe first cuts through
 * TextPrefix, then escapes what is left.
 */
#include "base/strings.h"

#include <fmt/format.h>

namespace nv {

std::string Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  auto b = s.find_first_not_of(kSpace);
  // Text of white space alone stops here, so the second search below is sure to find a character.
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(kSpace) - b + 1));
}

std::string ShortDuration(std::chrono::milliseconds d) {
  auto ms = d.count();
  if (ms == 0) return "0s";
  // Negative durations also leave here: -1500 gives "-1500ms".
  if (ms < 1000) return fmt::format("{}ms", ms);
  auto h = ms / 3'600'000;
  auto m = (ms / 60'000) % 60;
  auto s = (ms / 1000) % 60;
  auto frac = ms % 1000;
  // The fraction is padded to three digits before trailing zeros go: 1050 ms gives "1.050", then
  // "1.05"; unpadded, 50 would read as half a second.
  std::string sec = frac ? fmt::format("{}.{:03}", s, frac) : fmt::format("{}", s);
  while (frac && sec.back() == '0') sec.pop_back();
  if (h) return fmt::format("{}h{}m{}s", h, m, sec);
  if (m) return fmt::format("{}m{}s", m, sec);
  return sec + "s";
}

std::string ParentOf(std::string_view rel) {
  const size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(rel.substr(0, slash));
}

std::string BaseName(std::string_view rel) {
  const size_t slash = rel.rfind('/');
  return std::string(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
}

std::string LogSafe(std::string_view in, size_t max) {
  // Cutting comes first, so max bounds the input, not the result: each kept control byte still
  // grows to four characters.
  const std::string s = TextPrefix(in, max);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // U+0080 to U+009F are two bytes in UTF-8, C2 80 to C2 9F; some
    // terminals act on them (U+009B opens a control sequence).
    const bool c1 = c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(s[i + 1]) <= 0x9f;
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else if (c1) {
      out += fmt::format("\\x{:02x}\\x{:02x}", c, static_cast<unsigned char>(s[i + 1]));
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string TextPrefix(std::string_view s, size_t max) {
  if (s.size() <= max) return std::string(s);
  // If the byte at max continues a character, the cut backs up to that character's start: "abcé"
  // with max 4 becomes "abc…".
  size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return std::string(s.substr(0, cut)) + "…";
}

}  // namespace nv
