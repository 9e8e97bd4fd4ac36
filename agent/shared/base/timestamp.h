// Wall-clock instants as the wire formats carry them: RFC 3339 text with the
// fraction of a second as needed and the zone offset. The zero value means
// "unset" and is written as 0001-01-01T00:00:00Z.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace nv {

struct Timestamp {
  int64_t unix_sec = 0;      // seconds since 1970-01-01T00:00:00Z
  int32_t nsec = 0;          // 0..999,999,999
  int32_t offset_sec = 0;    // zone offset used when writing (local time of the writer)
  bool set = false;

  bool IsZero() const { return !set; }
  // Same instant (zone offsets aside).
  bool SameInstant(const Timestamp& o) const {
    return set == o.set && (!set || (unix_sec == o.unix_sec && nsec == o.nsec));
  }

  static Timestamp FromUnix(int64_t sec, int32_t nsec, int32_t offset_sec = 0);
  // The current time with the local zone offset.
  static Timestamp Now();
  // A file time (e.g. st_mtim) in the local zone.
  static Timestamp FromUnixLocal(int64_t sec, int32_t nsec);
  // A file time (st_mtim) in the local zone.
  static Timestamp FromFileTime(const timespec& t);
};

// "2024-01-31T14:05:09.5+01:00"; the zero value as "0001-01-01T00:00:00Z".
std::string FormatRFC3339(const Timestamp& t);
// Parses RFC 3339 (fraction optional, "Z" or ±hh:mm). 0001-01-01T00:00:00Z
// reads back as the zero value.
Result<Timestamp> ParseRFC3339(std::string_view s);

}  // namespace nv
