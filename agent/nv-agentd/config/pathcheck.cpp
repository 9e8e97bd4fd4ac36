/*
 * Compares folders by where they really are. A path is split into elements, its longest existing
 * part is resolved by the system and the rest is folded lexically; containment is then a string
 * comparison of two such results. PathsConflict makes both paths absolute first, because
 * PathWithin answers false for a relative one.
 */
#include "config/pathcheck.h"

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>

namespace nv {
namespace {

// The views point into `path`, whose text must outlive them. Empty elements vanish: "/a//b/" gives
// "a" and "b".
std::vector<std::string_view> Elements(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Joins elements [from, to); an empty range gives "/" when absolute, otherwise "".
std::string Join(bool absolute, const std::vector<std::string_view>& elems, size_t from, size_t to) {
  std::string out = absolute ? "/" : "";
  for (size_t i = from; i < to; ++i) {
    if (out.size() > 1 || (!absolute && !out.empty())) out += '/';
    out += elems[i];
  }
  return out;
}

// realpath(3), or empty when some element is missing or unreadable.
std::string RealPath(const std::string& path) {
  // With a null buffer realpath allocates the result, hence the free.
  std::unique_ptr<char, decltype(&std::free)> r(::realpath(path.c_str(), nullptr), &std::free);
  return r ? std::string(r.get()) : std::string();
}

// `path` against the working folder when relative; none when that folder
// cannot be read.
std::optional<std::string> Absolute(const std::string& path) {
  if (!path.empty() && path.front() == '/') return path;
  std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  if (!cwd) return std::nullopt;
  return std::string(cwd.get()) + "/" + path;
}

}  // namespace

std::string CleanPath(std::string_view path) {
  bool absolute = !path.empty() && path.front() == '/';
  std::vector<std::string_view> out;
  size_t kept_dotdot = 0;  // leading ".." of a relative path that cannot fold
  for (std::string_view e : Elements(path)) {
    if (e == ".") continue;
    if (e == "..") {
      // Only a real name may be popped. In "a/../.." the first ".." removes "a", the second is
      // kept; at the root of an absolute path it is dropped.
      if (out.size() > kept_dotdot) {
        out.pop_back();
      } else if (!absolute) {
        out.push_back(e);
        ++kept_dotdot;
      }
      continue;
    }
    out.push_back(e);
  }
  std::string s = Join(absolute, out, 0, out.size());
  return s.empty() ? "." : s;
}

std::string ResolvePath(const std::string& path) {
  if (path.empty() || path.front() != '/') return CleanPath(path);
  // The raw elements, ".." included: the system walks "link/.." from the
  // link's target, not lexically, and so must we.
  std::vector<std::string_view> elems = Elements(path);
  // Tries the whole path, then ever shorter leading parts down to "/". With "/link" leading to
  // "/real/sub", "/link/../missing/x" first resolves at "/link/..", giving "/real" plus
  // "missing/x".
  for (size_t k = elems.size() + 1; k-- > 0;) {
    std::string real = RealPath(Join(true, elems, 0, k));
    if (real.empty()) continue;
    if (k == elems.size()) return real;
    // The cleaning also removes the double slash left when `real` is "/".
    return CleanPath(real + "/" + Join(false, elems, k, elems.size()));
  }
  return CleanPath(path);  // not even "/" resolves
}

bool PathWithin(const std::string& path, const std::string& root) {
  std::string p = ResolvePath(path), r = ResolvePath(root);
  if (p.front() != '/' || r.front() != '/') return false;
  // The slash test below would fail for this root, whose own slash is its last character.
  if (r == "/") return true;
  // The slash check keeps "/ab" out of "/a".
  return p == r || (p.size() > r.size() && p.starts_with(r) && p[r.size()] == '/');
}

bool PathsConflict(const std::string& a, const std::string& b) {
  auto abs_a = Absolute(a), abs_b = Absolute(b);
  if (!abs_a || !abs_b) return true;
  return PathWithin(*abs_a, *abs_b) || PathWithin(*abs_b, *abs_a);
}

std::vector<std::string> ProtectedFolders(const Paths& paths, const std::string& home) {
  std::vector<std::string> out{paths.AgentDir(), paths.LogDir};
  // Cleaned first, so that "//" counts as the root too.
  if (!home.empty() && CleanPath(home) != "/") out.push_back(home);
  return out;
}

}  // namespace nv
