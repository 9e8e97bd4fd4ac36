/*
 * Converts between instants and RFC 3339 text with its own calendar arithmetic. Formatting shifts
 * the UTC seconds by the stored offset, splits them into day and time of day and turns the day
 * into a date; parsing does the reverse and subtracts the offset. The two date functions are
 * inverses and count years from March, so the leap day is the last day of a year. The C library is
 * asked only for the local zone offset. An unset value and the text for year 1 stand for each
 * other in both directions.
 */
#include "base/timestamp.h"

#include <ctime>

#include <fmt/format.h>

namespace nv {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (works for year 1).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February count as months of the year before.
  y -= m <= 2;
  // Rounds down for negative years too, so yoe stays within 0..399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Days since 1 March. The 153/5 slope reproduces the 31 and 30 day pattern of the months from
  // March on.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years have 146097 days, and 719468 moves day 0 from 0000-03-01 to 1970-01-01. For
  // 1970-01-01: y 1969, era 4, yoe 369, doy 306, doe 135080, and 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Inverse of DaysFromCivil. Day 0 gives era 4, doe 135080, yoe 369, doy 306, mp 10, and so 1
// January 1970.
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365. The last term keeps the final day of an era,
  // doe 146096, in year 399 instead of 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// The offset in force at that instant, not the current one, so summer and winter times each get
// their own.
int32_t LocalOffset(int64_t sec) {
  std::time_t tt = static_cast<std::time_t>(sec);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return static_cast<int32_t>(tm.tm_gmtoff);
}

}  // namespace

Timestamp Timestamp::FromUnix(int64_t sec, int32_t nsec, int32_t offset_sec) {
  return Timestamp{sec, nsec, offset_sec, true};
}

Timestamp Timestamp::FromUnixLocal(int64_t sec, int32_t nsec) { return FromUnix(sec, nsec, LocalOffset(sec)); }

Timestamp Timestamp::FromFileTime(const timespec& t) {
  return FromUnixLocal(t.tv_sec, static_cast<int32_t>(t.tv_nsec));
}

Timestamp Timestamp::Now() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  int64_t sec = ns / 1000000000;
  return FromUnixLocal(sec, static_cast<int32_t>(ns % 1000000000));
}

std::string FormatRFC3339(const Timestamp& t) {
  if (!t.set) return "0001-01-01T00:00:00Z";
  int64_t local = t.unix_sec + t.offset_sec;
  // Rounds down, so that secs is never negative: local -1 gives day -1 and second 86399, which is
  // 23:59:59 the day before.
  int64_t days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
  int64_t secs = local - days * 86400;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  std::string out;
  // The fast path needs a four-digit year and a fraction of at most nine digits, because each
  // field has a fixed place in buf. Anything else goes through fmt.
  if (y >= 0 && y <= 9999 && t.nsec >= 0 && t.nsec < 1000000000) {
    // Written digit by digit: a share's index writes one time per entry,
    // and formatting through fmt cost a tenth of a large index.
    char buf[30] = "0000-00-00T00:00:00.000000000";
    auto put = [&](size_t at, int64_t v, int width) {
      for (int i = width - 1; i >= 0; --i, v /= 10) buf[at + static_cast<size_t>(i)] = static_cast<char>('0' + v % 10);
    };
    put(0, y, 4);
    put(5, m, 2);
    put(8, d, 2);
    put(11, secs / 3600, 2);
    put(14, secs / 60 % 60, 2);
    put(17, secs % 60, 2);
    size_t len = 19;
    // Trailing zeros are dropped, so 500000000 is written as .5. The loop stops because a nonzero
    // nsec has a nonzero digit.
    if (t.nsec) {
      put(20, t.nsec, 9);
      len = 29;
      while (buf[len - 1] == '0') --len;
    }
    out.assign(buf, len);
  } else {
    out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", y, m, d, secs / 3600, secs / 60 % 60, secs % 60);
    if (t.nsec) {
      std::string frac = fmt::format("{:09d}", t.nsec);
      while (frac.back() == '0') frac.pop_back();
      out += "." + frac;
    }
  }
  if (t.offset_sec == 0) return out + "Z";
  int32_t off = t.offset_sec < 0 ? -t.offset_sec : t.offset_sec;
  return out + fmt::format("{}{:02d}:{:02d}", t.offset_sec < 0 ? '-' : '+', off / 3600, off / 60 % 60);
}

Result<Timestamp> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Fail(Errorf("invalid timestamp {:?}", std::string(s))); };
  // Reads exactly len digits and checks the length itself, so it also fails cleanly on text that
  // ends early.
  auto num = [&](size_t pos, size_t len, int64_t& out) {
    if (pos + len > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int64_t y, mo, d, h, mi, se;
  // The shortest valid form, with a final Z and no fraction, has 20 characters. Testing that first
  // keeps the fixed positions below in range.
  if (s.size() < 20 || !num(0, 4, y) || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' || !num(8, 2, d) ||
      (s[10] != 'T' && s[10] != 't') || !num(11, 2, h) || s[13] != ':' || !num(14, 2, mi) || s[16] != ':' ||
      !num(17, 2, se))
    return bad();
  // Second 60 is let through for leap seconds; the sum below carries it into the next minute.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return bad();
  size_t pos = 19;
  int32_t nsec = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t digits = 0;
    int64_t frac = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are read but dropped, not rounded.
      if (digits < 9) frac = frac * 10 + (s[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return bad();
    // Scales short fractions up to nanoseconds: .5 is multiplied by ten eight times and becomes
    // 500000000.
    for (size_t i = digits; i < 9; ++i) frac *= 10;
    nsec = static_cast<int32_t>(frac);
  }
  int32_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int64_t oh, om;
    if (!num(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !num(pos + 4, 2, om) || oh > 23 ||
        om > 59)
      return bad();
    // East of Greenwich is positive: +05:30 gives 19800, which is subtracted below to reach UTC.
    offset = static_cast<int32_t>((oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1));
    pos += 6;
  } else {
    return bad();
  }
  // Nothing may follow the zone.
  if (pos != s.size()) return bad();
  int64_t unix_sec = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 +
                     mi * 60 + se - offset;
  // Must come back unset, or a zero value would not survive being written and read again.
  if (y == 1 && mo == 1 && d == 1 && h == 0 && mi == 0 && se == 0 && nsec == 0 && offset == 0) return Timestamp{};
  return Timestamp::FromUnix(unix_sec, nsec, offset);
}

}  // namespace nv
