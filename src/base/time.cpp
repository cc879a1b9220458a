/*
 * Represents an instant as seconds since 0001-01-01 UTC plus 0 to 999999999 nanoseconds, with an
 * offset and a zone name that do not change the instant. Printing adds the offset to the seconds,
 * splits the sum into a day number and a second of the day, and turns the day number into year,
 * month and day. Parsing runs those steps backwards and subtracts the offset. The calendar helpers
 * count days from 1970-01-01, so kUnixDays and kUnixToInternal bridge the two epochs. The
 * descriptor at the end sends encoding and decoding through the same RFC 3339 writer and parser.
 */
#include "base/time.hpp"
#include "base/time_append.hpp"

#include "base/civil.hpp"
#include "base/strconv.hpp"

#include <time.h>

#include "base/time_quote.hpp"

namespace kelvra::base {

namespace {

constexpr int64_t kDay = 86400;
constexpr int64_t kNano = 1000000000;
// Seconds from 0001-01-01 to 1970-01-01 (Go's unixToInternal).
constexpr int64_t kUnixToInternal = (1969 * 365 + 1969 / 4 - 1969 / 100 + 1969 / 400) * kDay;
// Days from 0001-01-01 to 1970-01-01.
constexpr int64_t kUnixDays = kUnixToInternal / kDay;

// C++ division truncates toward zero, so one is taken off when there is a remainder and the signs
// differ: floor_div(-1, 86400) is 0 - 1 = -1, the day before the epoch. b must not be zero.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
// For a positive b the result lies in 0..b-1 even when a is negative: floor_mod(-1, 86400) is
// 86399, or 23:59:59.
int64_t floor_mod(int64_t a, int64_t b) { return a - floor_div(a, b) * b; }

// Proleptic Gregorian calendar (H. Hinnant's algorithms), days since 1970-01-01.
int64_t days_from_civil(int64_t y, int m, int d) {
  // Years start in March here, so January and February belong to the year before and a leap day
  // falls at the year's end, where it shifts no other month.
  y -= m <= 2;
  // The calendar repeats every 400 years, which are 146097 days. Floored division keeps yoe in
  // 0..399 for negative years too.
  const int64_t era = floor_div(y, 400);
  const int64_t yoe = y - era * 400;
  // With March as month 0, (153 * month + 2) / 5 is the number of days before that month: April
  // gives 155 / 5 = 31, May 308 / 5 = 61.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the distance from 0000-03-01 to 1970-01-01. For 1970-01-01, y is 1969, era 4, yoe
  // 369, doy 306 and doe 135080, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t year;
  int month, day;
};

// Inverse of days_from_civil, with the same March-based years and 400-year eras.
Civil civil_from_days(int64_t z) {
  z += 719468;
  const int64_t era = floor_div(z, 146097);
  const int64_t doe = z - era * 146097;
  // The corrections remove leap days before dividing by 365. On the last day of an era, doe
  // 146096, the sum is 146096 - 100 + 4 - 1 = 145999 and the year is 399; without the last term it
  // would be 400, outside the era.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Inverts the month formula: doy 30 gives 152 / 153 = 0, still March, and doy 31 gives 157 / 153
  // = 1, April.
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February were counted with the previous year, so the year is raised by one for
  // them.
  return {yoe + era * 400 + (m <= 2), m, d};
}

// The remainder of a negative multiple is 0 as well, so this holds for years before 1; year 0 is a
// leap year.
bool leap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// m must be in 1..12 because it indexes the table; both callers test the month first.
int days_in(int m, int64_t y) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : days[m - 1];
}

// Go's appendInt: x zero-padded to width digits, a leading '-' when negative.
void append_int(std::string& b, int64_t x, int width) {
  uint64_t u = static_cast<uint64_t>(x);
  if (x < 0) {
    b += '-';
    // Negating the unsigned value also works for INT64_MIN, whose magnitude does not fit in
    // int64_t.
    u = -u;
  }
  // A uint64_t has at most 20 digits. They are collected lowest first and written out in reverse.
  char buf[24];
  int n = 0;
  // The body runs once even for 0, so a width of 0 still gives one digit.
  do {
    buf[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u > 0);
  // The sign is not counted in the width.
  for (int i = n; i < width; i++) b += '0';
  while (n > 0) b += buf[--n];
}

// ".999999999": the fraction without trailing zeros, nothing when zero.
void append_frac9(std::string& b, int32_t nsec) {
  if (nsec == 0) return;
  char digits[9];
  // Filling all nine places from the right keeps the leading zeros: 120 becomes 000000120, which
  // is then cut to ".00000012".
  for (int i = 8; i >= 0; i--) {
    digits[i] = static_cast<char>('0' + nsec % 10);
    nsec /= 10;
  }
  int n = 9;
  while (n > 0 && digits[n - 1] == '0') n--;
  b += '.';
  b.append(digits, n);
}

// "-0700" or, with colon, "-07:00".
void append_offset(std::string& b, int offset, bool colon) {
  // Works in whole minutes: -19800 becomes -330, written as "-0530" or "-05:30".
  int zone = offset / 60;
  if (zone < 0) {
    b += '-';
    zone = -zone;
  } else {
    b += '+';
  }
  append_int(b, zone / 60, 2);
  if (colon) b += ':';
  append_int(b, zone % 60, 2);
}

// The local zone's offset and abbreviation at a Unix second.
std::pair<int, std::string> local_zone(int64_t unix_sec) {
  time_t t = static_cast<time_t>(unix_sec);
  struct tm tm {};
  // localtime_r returns null when the year does not fit the int field of struct tm; such instants
  // are shown in UTC.
  if (localtime_r(&t, &tm) == nullptr) return {0, "UTC"};
  // tm_zone points to storage owned by the C library, so the name is copied into a string. A
  // missing name becomes the empty name, which String() replaces with the offset.
  return {static_cast<int>(tm.tm_gmtoff), tm.tm_zone ? tm.tm_zone : ""};
}

}  // namespace

Time Time::Now() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return Unix(ts.tv_sec, ts.tv_nsec).Local();
}

Time Time::Unix(int64_t sec, int64_t nsec) {
  // nsec may lie outside one second on either side. The floored split carries whole seconds and
  // leaves 0..999999999: Unix(0, -1) becomes second -1 with 999999999 nanoseconds.
  if (nsec < 0 || nsec >= kNano) {
    sec += floor_div(nsec, kNano);
    nsec = floor_mod(nsec, kNano);
  }
  Time t;
  t.sec_ = sec + kUnixToInternal;
  t.nsec_ = static_cast<int32_t>(nsec);
  return t;
}

Time Time::UnixNano(int64_t ns) { return Unix(0, ns); }

// Like Unix, the result is in UTC.
Time Time::FromChrono(std::chrono::system_clock::time_point tp) {
  return UnixNano(std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count());
}

// The offset and the zone name do not count, so the zero instant seen in another zone is still
// zero.
bool Time::IsZero() const { return sec_ == 0 && nsec_ == 0; }
int64_t Time::Unix() const { return sec_ - kUnixToInternal; }
// Outside the years 1678..2262 the result wraps, as Go's does.
int64_t Time::UnixNano() const {
  // The arithmetic is unsigned because overflow there wraps by definition, while signed overflow
  // is undefined.
  return static_cast<int64_t>(static_cast<uint64_t>(Unix()) * kNano + static_cast<uint64_t>(nsec_));
}

// Saturates at the clock's range (the zero time is its earliest point).
std::chrono::system_clock::time_point Time::Chrono() const {
  using namespace std::chrono;
  // Seconds times 10^9 can exceed 64 bits, so the product is formed in 128 bits and clamped before
  // it is narrowed.
  const __int128 ns = static_cast<__int128>(Unix()) * kNano + nsec_;
  const int64_t n = ns > INT64_MAX ? INT64_MAX : ns < INT64_MIN ? INT64_MIN : static_cast<int64_t>(ns);
  return system_clock::time_point(duration_cast<system_clock::duration>(nanoseconds(n)));
}

Time Time::UTC() const {
  Time t = *this;
  t.offset_ = 0;
  t.zone_ = "UTC";
  return t;
}

Time Time::Local() const {
  Time t = *this;
  // The lookup depends on the instant, so one zone can give different offsets in winter and
  // summer.
  auto [off, name] = local_zone(Unix());
  t.offset_ = off;
  t.zone_ = std::move(name);
  return t;
}

Time Time::In(int offset_seconds, std::string zone_name) const {
  Time t = *this;
  t.offset_ = offset_seconds;
  t.zone_ = std::move(zone_name);
  return t;
}

Time Time::Add(Duration d) const {
  // The copy carries the offset and zone name over to the result.
  Time t = *this;
  // Quotient and remainder share the sign of d, so nsec ends up between -999999999 and 1999999998
  // and a single carry or borrow is enough. Adding -600 ms to a time at .5 s gives -100000000,
  // which borrows one second and leaves 900000000.
  int64_t dsec = d.ns / kNano;
  int64_t nsec = nsec_ + d.ns % kNano;
  if (nsec >= kNano) {
    dsec++;
    nsec -= kNano;
  } else if (nsec < 0) {
    dsec--;
    nsec += kNano;
  }
  t.sec_ += dsec;
  t.nsec_ = static_cast<int32_t>(nsec);
  return t;
}

// Saturates at the largest and smallest Duration, as Go does.
Duration Time::Sub(Time u) const {
  // The product is formed in 128 bits so that a difference of more than about 292 years can be
  // compared with the limits before it is narrowed.
  const __int128 d = static_cast<__int128>(sec_ - u.sec_) * kNano + (nsec_ - u.nsec_);
  if (d > INT64_MAX) return Duration(INT64_MAX);
  if (d < INT64_MIN) return Duration(INT64_MIN);
  return Duration(static_cast<int64_t>(d));
}

// Comparing seconds first and nanoseconds second is enough because nsec_ is not negative, even for
// times before the epoch.
bool Time::Before(Time o) const { return sec_ < o.sec_ || (sec_ == o.sec_ && nsec_ < o.nsec_); }
bool Time::After(Time o) const { return o.Before(*this); }
// Zones take no part: 17:04:05+02:00 equals 15:04:05Z.
bool Time::Equal(Time o) const { return sec_ == o.sec_ && nsec_ == o.nsec_; }

// Rounds down to a multiple of d since the zero time (not in the time's own
// zone), as Go does; d <= 0 leaves the time unchanged.
Time Time::Truncate(Duration d) const {
  if (d.ns <= 0) return *this;
  // Multiples are counted from 0001-01-01 UTC, a Monday, so a d of seven days gives midnight UTC
  // on a Monday.
  const __int128 total = static_cast<__int128>(sec_) * kNano + nsec_;
  __int128 r = total % d.ns;
  // The remainder takes the sign of total. Adding d makes it positive, so times before year 1 are
  // rounded down too and not toward zero.
  if (r < 0) r += d.ns;
  return Add(Duration(-static_cast<int64_t>(r)));
}

namespace {
// The calendar day in the zone, counted from 1970-01-01 as civil_from_days expects. sec counts
// from 0001-01-01, hence the subtraction.
int64_t local_days(int64_t sec, int offset) { return floor_div(sec + offset, kDay) - kUnixDays; }
}  // namespace

int Time::Year() const { return static_cast<int>(civil_from_days(local_days(sec_, offset_)).year); }
int Time::Month() const { return civil_from_days(local_days(sec_, offset_)).month; }
int Time::Day() const { return civil_from_days(local_days(sec_, offset_)).day; }
// Both epochs begin at midnight, so the clock fields can be taken from sec_ without converting it.
int Time::Hour() const { return static_cast<int>(floor_mod(sec_ + offset_, kDay) / 3600); }
int Time::Minute() const { return static_cast<int>(floor_mod(sec_ + offset_, kDay) % 3600 / 60); }
int Time::Second() const { return static_cast<int>(floor_mod(sec_ + offset_, kDay) % 60); }
int Time::Nanosecond() const { return nsec_; }
// 1970-01-01 was a Thursday.
int Time::YearDay() const {
  // Subtracts the day number of January 1 of the same local year: 2000-02-29 is 59 days after it
  // and gives 60.
  const int64_t days = local_days(sec_, offset_);
  return static_cast<int>(days - days_from_civil(civil_from_days(days).year, 1, 1)) + 1;
}

// The 4 is Thursday with Sunday as 0. Floored remainder keeps days before 1970 in 0..6: day -1
// gives 3, a Wednesday.
int Time::Weekday() const { return static_cast<int>(floor_mod(local_days(sec_, offset_) + 4, 7)); }

namespace {

// Two digits of v (0..99) at p.
void put2(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

// "2006-01-02T15:04:05", with sep between date and clock: the calendar
// fields worked out once, the text written in two appends.
void append_date_clock(std::string& b, const Time& t, char sep) {
  // Starts from Unix seconds, so the day number needs no kUnixDays correction as in local_days.
  const int64_t local = t.Unix() + t.OffsetSeconds();
  const Civil c = civil_from_days(floor_div(local, kDay));
  const int clock = static_cast<int>(floor_mod(local, kDay));
  // Other years go through append_int, which adds a sign and as many digits as needed: 10000 keeps
  // five digits and -1 becomes "-0001".
  if (c.year >= 0 && c.year <= 9999) {
    char year[4];
    put2(year, static_cast<int>(c.year / 100));
    put2(year + 2, static_cast<int>(c.year % 100));
    b.append(year, 4);
  } else {
    append_int(b, c.year, 4);
  }
  // The zeros are places that put2 fills. The array has no terminator, so its size is passed to
  // append.
  char rest[15] = {'-', 0, 0, '-', 0, 0, sep, 0, 0, ':', 0, 0, ':', 0, 0};
  put2(rest + 1, c.month);
  put2(rest + 4, c.day);
  put2(rest + 7, clock / 3600);
  put2(rest + 10, clock % 3600 / 60);
  put2(rest + 13, clock % 60);
  b.append(rest, sizeof rest);
}

void append_rfc3339(std::string& b, const Time& t, bool nano) {
  append_date_clock(b, t, 'T');
  if (nano) append_frac9(b, t.Nanosecond());
  // The offset alone decides, so a zone with another name and offset 0 also ends in Z.
  if (t.OffsetSeconds() == 0)
    b += 'Z';
  else
    append_offset(b, t.OffsetSeconds(), true);
}

std::string rfc3339(const Time& t, bool nano) {
  std::string b;
  // The longest text for a four-digit year has 19 characters of date and clock, 10 of fraction and
  // 6 of offset.
  b.reserve(35);
  append_rfc3339(b, t, nano);
  return b;
}

}  // namespace

void AppendRFC3339Nano(std::string& out, const Time& t) { append_rfc3339(out, t, true); }

std::string Time::RFC3339() const { return rfc3339(*this, false); }
std::string Time::RFC3339Nano() const { return rfc3339(*this, true); }

std::string Time::String() const {
  std::string b;
  b.reserve(40);
  append_date_clock(b, *this, ' ');
  append_frac9(b, nsec_);
  b += ' ';
  append_offset(b, offset_, false);
  b += ' ';
  // A zone without a name prints its offset, as Go's "MST" does.
  if (zone_.empty())
    append_offset(b, offset_, false);
  else
    b += zone_;
  return b;
}

namespace {

// Indexed by Month() - 1. Format takes the first three letters of these names, and of the day
// names, as the short forms.
constexpr const char* kMonthNames[] = {"January", "February", "March",     "April",   "May",      "June",
                                       "July",    "August",   "September", "October", "November", "December"};
// Sunday comes first to match Weekday().
constexpr const char* kDayNames[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// The elements of Go's layouts (time/format.go's std values).
enum Std {
  // kNone means that no element was found. Format handles the numeric zones in its default branch,
  // so a value added here without a case of its own would be written as a zone offset.
  kNone, kLongMonth, kMonth, kNumMonth, kZeroMonth, kLongWeekDay, kWeekDay, kNumDay, kUnderDay, kZeroDay,
  kUnderYearDay, kZeroYearDay, kHour, kHour12, kZeroHour12, kMinute, kZeroMinute, kSecond, kZeroSecond,
  kLongYear, kYear, kPM, kpm, kTZ, kISO8601TZ, kISO8601SecondsTZ, kISO8601ShortTZ, kISO8601ColonTZ,
  kISO8601ColonSecondsTZ, kNumTZ, kNumSecondsTz, kNumShortTZ, kNumColonTZ, kNumColonSecondsTZ, kFrac0, kFrac9
};

// An index past the end gives false, so callers can look ahead without a length check.
bool lower_at(std::string_view s, size_t i) { return i < s.size() && s[i] >= 'a' && s[i] <= 'z'; }
bool digit_at(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// Go's nextStdChunk: the text before the first element, the element (with
// the digit count and separator of a fraction), and where the rest starts.
struct Chunk {
  // Positions are relative to the layout passed in. The two fraction fields have meaning for
  // kFrac0 and kFrac9 alone.
  size_t prefix_end;
  Std std = kNone;
  size_t suffix_start = 0;
  int frac_digits = 0;
  char frac_sep = '.';
};

Chunk next_std_chunk(std::string_view l) {
  // substr stops at the end of the view, so a word longer than the remaining text compares unequal
  // and nothing past the end is read.
  auto at = [&](size_t i, std::string_view w) { return l.substr(i, w.size()) == w; };
  for (size_t i = 0; i < l.size(); i++) {
    auto hit = [&](Std s, size_t len, size_t prefix_end) { return Chunk{prefix_end, s, i + len}; };
    switch (l[i]) {
      case 'J':
        if (at(i, "Jan")) {
          if (at(i, "January")) return hit(kLongMonth, 7, i);
          // A lower-case letter after "Jan" makes it part of an ordinary word, so "Janet" is
          // copied as text.
          if (!lower_at(l, i + 3)) return hit(kMonth, 3, i);
        }
        break;
      case 'M':
        if (at(i, "Mon")) {
          if (at(i, "Monday")) return hit(kLongWeekDay, 6, i);
          if (!lower_at(l, i + 3)) return hit(kWeekDay, 3, i);
        }
        if (at(i, "MST")) return hit(kTZ, 3, i);
        break;
      case '0':
        if (i + 1 < l.size() && l[i + 1] >= '1' && l[i + 1] <= '6') {
          // Indexed by the second digit, so the order must stay 01 month, 02 day, 03 hour, 04
          // minute, 05 second, 06 year.
          static constexpr Std k0x[] = {kZeroMonth, kZeroDay, kZeroHour12, kZeroMinute, kZeroSecond, kYear};
          return hit(k0x[l[i + 1] - '1'], 2, i);
        }
        if (at(i, "002")) return hit(kZeroYearDay, 3, i);
        break;
      case '1':
        // The longer element is tried first; otherwise "15" would be read as month 1 followed by
        // second 5. The same holds for "2006" and "2" below.
        if (at(i, "15")) return hit(kHour, 2, i);
        return hit(kNumMonth, 1, i);
      case '2':
        if (at(i, "2006")) return hit(kLongYear, 4, i);
        return hit(kNumDay, 1, i);
      case '_':
        if (at(i, "_2")) {
          // In "_2006" the underscore is plain text before a year, not the padding of "_2", so the
          // prefix ends after it.
          if (at(i + 1, "2006")) return Chunk{i + 1, kLongYear, i + 5};
          return hit(kUnderDay, 2, i);
        }
        if (at(i, "__2")) return hit(kUnderYearDay, 3, i);
        break;
      case '3': return hit(kHour12, 1, i);
      case '4': return hit(kMinute, 1, i);
      case '5': return hit(kSecond, 1, i);
      case 'P':
        if (at(i, "PM")) return hit(kPM, 2, i);
        break;
      case 'p':
        if (at(i, "pm")) return hit(kpm, 2, i);
        break;
      case '-':
        // Longer forms must come first: "-07" is the start of all the others and would leave their
        // remaining characters behind as text.
        if (at(i, "-070000")) return hit(kNumSecondsTz, 7, i);
        if (at(i, "-07:00:00")) return hit(kNumColonSecondsTZ, 9, i);
        if (at(i, "-0700")) return hit(kNumTZ, 5, i);
        if (at(i, "-07:00")) return hit(kNumColonTZ, 6, i);
        if (at(i, "-07")) return hit(kNumShortTZ, 3, i);
        break;
      case 'Z':
        if (at(i, "Z070000")) return hit(kISO8601SecondsTZ, 7, i);
        if (at(i, "Z07:00:00")) return hit(kISO8601ColonSecondsTZ, 9, i);
        if (at(i, "Z0700")) return hit(kISO8601TZ, 5, i);
        if (at(i, "Z07:00")) return hit(kISO8601ColonTZ, 6, i);
        if (at(i, "Z07")) return hit(kISO8601ShortTZ, 3, i);
        break;
      case '.': case ',':
        if (i + 1 < l.size() && (l[i + 1] == '0' || l[i + 1] == '9')) {
          const char ch = l[i + 1];
          size_t j = i + 1;
          while (j < l.size() && l[j] == ch) j++;
          // A run of 0s or 9s is a fraction only if no other digit follows: ".000" has three
          // digits, while ".001" is no fraction and the scan goes on at the next character.
          if (!digit_at(l, j)) {
            Chunk c{i, ch == '0' ? kFrac0 : kFrac9, j};
            c.frac_digits = static_cast<int>(j - (i + 1));
            c.frac_sep = l[i];
            return c;
          }
        }
        break;
      default: break;
    }
  }
  // Nothing matched, so the whole layout is prefix and kNone ends the loop in Format.
  return Chunk{l.size()};
}

}  // namespace

std::string Time::Format(std::string_view layout) const {
  std::string b;
  b.reserve(layout.size() + 10);
  const int year = Year(), month = Month(), day = Day(), hour = Hour(), min = Minute(), sec = Second();
  while (!layout.empty()) {
    Chunk c = next_std_chunk(layout);
    b.append(layout.substr(0, c.prefix_end));
    if (c.std == kNone) break;
    // Each element is at least one character long, so the layout shrinks on every pass and the
    // loop ends.
    layout.remove_prefix(c.suffix_start);
    switch (c.std) {
      // The sign is dropped before the remainder is taken, so year -1 gives "01".
      case kYear: append_int(b, (year < 0 ? -year : year) % 100, 2); break;
      case kLongYear: append_int(b, year, 4); break;
      case kMonth: b.append(kMonthNames[month - 1], 3); break;
      case kLongMonth: b += kMonthNames[month - 1]; break;
      case kNumMonth: append_int(b, month, 0); break;
      case kZeroMonth: append_int(b, month, 2); break;
      case kWeekDay: b.append(kDayNames[Weekday()], 3); break;
      case kLongWeekDay: b += kDayNames[Weekday()]; break;
      case kNumDay: append_int(b, day, 0); break;
      case kUnderDay:
        if (day < 10) b += ' ';
        append_int(b, day, 0);
        break;
      case kZeroDay: append_int(b, day, 2); break;
      case kUnderYearDay: {
        const int yd = YearDay();
        if (yd < 100) b += yd < 10 ? "  " : " ";
        append_int(b, yd, 0);
        break;
      }
      case kZeroYearDay: append_int(b, YearDay(), 3); break;
      case kHour: append_int(b, hour, 2); break;
      // Hours 0 and 12 both show as 12, and 13 shows as 1.
      case kHour12: append_int(b, hour % 12 == 0 ? 12 : hour % 12, 0); break;
      case kZeroHour12: append_int(b, hour % 12 == 0 ? 12 : hour % 12, 2); break;
      case kMinute: append_int(b, min, 0); break;
      case kZeroMinute: append_int(b, min, 2); break;
      case kSecond: append_int(b, sec, 0); break;
      case kZeroSecond: append_int(b, sec, 2); break;
      case kPM: b += hour >= 12 ? "PM" : "AM"; break;
      case kpm: b += hour >= 12 ? "pm" : "am"; break;
      case kTZ:
        if (!zone_.empty()) {
          b += zone_;
        } else {
          int zone = offset_ / 60;
          b += zone < 0 ? '-' : '+';
          if (zone < 0) zone = -zone;
          append_int(b, zone / 60, 2);
          append_int(b, zone % 60, 2);
        }
        break;
      case kFrac0: case kFrac9: {
        char digits[9];
        for (int k = 8, u = nsec_; k >= 0; k--, u /= 10) digits[k] = static_cast<char>('0' + u % 10);
        // Digits are cut, not rounded: 999999999 ns under ".000" gives ".999". A layout asking for
        // more than nine digits gets nine.
        int n = std::min(c.frac_digits, 9);
        if (c.std == kFrac9) {
          while (n > 0 && digits[n - 1] == '0') n--;
          // Leaves the switch before the separator is written, so a zero fraction under ".999"
          // adds nothing.
          if (n == 0) break;
        }
        b += c.frac_sep;
        b.append(digits, static_cast<size_t>(n));
        break;
      }
      default: {  // the numeric zones
        // Forms starting with Z write "Z" for offset 0, while those starting with a minus write
        // the zeros, such as "+00:00".
        const bool iso = c.std == kISO8601TZ || c.std == kISO8601ColonTZ || c.std == kISO8601SecondsTZ ||
                         c.std == kISO8601ShortTZ || c.std == kISO8601ColonSecondsTZ;
        if (offset_ == 0 && iso) {
          b += 'Z';
          break;
        }
        // zone holds whole minutes and absoffset the seconds for the longest forms: 3661 gives
        // zone 61 and is written "+01:01:01".
        int zone = offset_ / 60, absoffset = offset_;
        if (zone < 0) {
          b += '-';
          zone = -zone;
          absoffset = -absoffset;
        } else {
          b += '+';
        }
        append_int(b, zone / 60, 2);
        if (c.std == kISO8601ColonTZ || c.std == kNumColonTZ || c.std == kISO8601ColonSecondsTZ ||
            c.std == kNumColonSecondsTZ)
          b += ':';
        if (c.std != kNumShortTZ && c.std != kISO8601ShortTZ) append_int(b, zone % 60, 2);
        if (c.std == kISO8601SecondsTZ || c.std == kNumSecondsTz || c.std == kNumColonSecondsTZ ||
            c.std == kISO8601ColonSecondsTZ) {
          if (c.std == kNumColonSecondsTZ || c.std == kISO8601ColonSecondsTZ) b += ':';
          append_int(b, absoffset % 60, 2);
        }
      }
    }
  }
  return b;
}

std::string Time::GoString() const {
  std::string b = "time.Date(";
  b += std::to_string(Year());
  b += ", time.";
  b += kMonthNames[Month() - 1];
  for (int v : {Day(), Hour(), Minute(), Second(), Nanosecond()}) {
    b += ", ";
    b += std::to_string(v);
  }
  b += ", ";
  // Both conditions are needed: a zone with offset 0 under another name is written by that name.
  if (offset_ == 0 && zone_ == "UTC") {
    b += "time.UTC";
  } else {
    b += "time.Location(";
    b += Quote(zone_);
    b += ')';
  }
  b += ')';
  return b;
}

namespace {

bool is_digit(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// Go's getnum: one or two digits (exactly two when fixed).
bool getnum(std::string_view& s, bool fixed, int& out) {
  // On failure neither s nor out is changed. ParseRFC3339 relies on this where it checks a range
  // before it checks the result.
  if (!is_digit(s, 0)) return false;
  if (!is_digit(s, 1)) {
    if (fixed) return false;
    out = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  out = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

}  // namespace

// time.Parse(time.RFC3339, s): Go's general parser walking this one layout,
// with its leniencies (a one-digit hour, a fraction of any length, offsets up
// to 24:60) and its error texts.
Result<Time> ParseRFC3339(std::string_view value) {
  using detail::TimeQuote;
  // Used in the error texts; the steps below follow its order by hand.
  static constexpr std::string_view layout = "2006-01-02T15:04:05Z07:00";
  // value shrinks as it is read, so the full text is kept for the messages.
  const std::string_view avalue = value;
  auto cannot = [&](std::string_view value_elem, std::string_view layout_elem) {
    return Fail(New("parsing time " + TimeQuote(avalue) + " as " + TimeQuote(layout) + ": cannot parse " +
                    TimeQuote(value_elem) + " as " + TimeQuote(layout_elem)));
  };
  auto message = [&](const std::string& m) { return Fail(New("parsing time " + TimeQuote(avalue) + m)); };
  auto out_of_range = [&](const char* what) { return message(std::string(": ") + what + " out of range"); };
  auto skip = [&](char c) {
    if (value.empty() || value[0] != c) return false;
    value.remove_prefix(1);
    return true;
  };

  std::string_view hold = value;
  if (value.size() < 4 || !is_digit(value, 0) || !is_digit(value, 1) || !is_digit(value, 2) || !is_digit(value, 3))
    return cannot(hold, "2006");
  const int year = (value[0] - '0') * 1000 + (value[1] - '0') * 100 + (value[2] - '0') * 10 + (value[3] - '0');
  value.remove_prefix(4);

  if (!skip('-')) return cannot(value, "-");
  hold = value;
  int month = 0;
  if (!getnum(value, true, month)) return cannot(hold, "01");
  if (month <= 0 || month > 12) return out_of_range("month");

  if (!skip('-')) return cannot(value, "-");
  hold = value;
  int day = 0;
  if (!getnum(value, true, day)) return cannot(hold, "02");

  if (!skip('T')) return cannot(value, "T");
  hold = value;
  int hour = 0;
  const bool hour_ok = getnum(value, false, hour);
  // A failed read leaves hour at 0, which passes this test, and the missing digits are reported
  // next. The minute works the same way.
  if (hour >= 24) return out_of_range("hour");
  if (!hour_ok) return cannot(hold, "15");

  if (!skip(':')) return cannot(value, ":");
  hold = value;
  int min = 0;
  const bool min_ok = getnum(value, true, min);
  if (min >= 60) return out_of_range("minute");
  if (!min_ok) return cannot(hold, "04");

  if (!skip(':')) return cannot(value, ":");
  hold = value;
  int sec = 0;
  if (!getnum(value, true, sec)) return cannot(hold, "05");
  if (sec >= 60) return out_of_range("second");
  int nsec = 0;
  // A separator without a digit after it is left in value, so the zone step reports it: "05.Z"
  // fails on ".Z".
  if (value.size() >= 2 && (value[0] == '.' || value[0] == ',') && is_digit(value, 1)) {
    size_t n = 2;
    while (is_digit(value, n)) n++;
    const size_t used = n > 10 ? 10 : n;  // digits past nanoseconds are dropped
    // Index 0 is the separator, so at most nine digits are read. For ".5" used is 2, nsec is 5,
    // and eight multiplications by ten make it 500000000.
    for (size_t i = 1; i < used; i++) nsec = nsec * 10 + (value[i] - '0');
    for (size_t i = used; i < 10; i++) nsec *= 10;
    value.remove_prefix(n);
  }

  // The six offset characters are removed before they are checked, so hold keeps them for the
  // error text.
  hold = value;
  bool utc = false;
  int offset = 0;
  if (!value.empty() && value[0] == 'Z') {
    value.remove_prefix(1);
    utc = true;
  } else {
    // The length must be known before the fixed positions below are read.
    if (value.size() < 6 || value[3] != ':') return cannot(hold, "Z07:00");
    std::string_view hh = value.substr(1, 2), mm = value.substr(4, 2);
    const char sign = value[0];
    value.remove_prefix(6);
    int hr = 0, mn = 0;
    bool ok = getnum(hh, true, hr);
    if (ok) ok = getnum(mm, true, mn);
    if (sign != '+' && sign != '-') ok = false;
    // Range errors are reported ahead of a bad sign or a missing digit; parts that were not read
    // are still 0 and pass.
    if (mn > 60) return out_of_range("time zone offset minute");
    if (hr > 24) return out_of_range("time zone offset hour");
    if (!ok) return cannot(hold, "Z07:00");
    offset = (hr * 60 + mn) * 60;
    if (sign == '-') offset = -offset;
  }

  if (!value.empty()) return message(": extra text: " + TimeQuote(value));
  // The day is tested after the whole text is read, so trailing text is reported before a bad day.
  // month is already known to be in 1..12, as days_in needs.
  if (day < 1 || day > days_in(month, year)) return out_of_range("day");

  Time t;
  // The clock reading taken as if it were UTC. Subtracting the offset gives the instant:
  // 16:04:05+01:00 is stored as 15:04:05. sec_ must be set before the zone lookup below, which
  // calls t.Unix().
  const int64_t wall = (days_from_civil(year, month, day) + kUnixDays) * kDay + hour * 3600 + min * 60 + sec;
  t.sec_ = wall - offset;
  t.nsec_ = nsec;
  t.offset_ = offset;
  if (utc) {
    t.zone_ = "UTC";
  } else {
    // As Go: the local zone's name when it has this offset at that instant,
    // else a zone known only by its offset.
    auto [local_off, name] = local_zone(t.Unix());
    t.zone_ = local_off == offset ? std::move(name) : std::string();
  }
  return t;
}

// Reads the fields as a clock offset seconds ahead of UTC and returns the instant in UTC: hour 16
// with offset 3600 gives 15:00. The month is tested before days_in uses it as an index.
std::optional<Time> CivilUTC(int year, int month, int day, int hour, int min, int sec, int64_t nsec, int offset) {
  if (month < 1 || month > 12 || day < 1 || day > days_in(month, year) || hour < 0 || hour > 23 || min < 0 ||
      min > 59 || sec < 0 || sec > 59 || nsec < 0 || nsec > 999999999)
    return std::nullopt;
  return Time::Unix(days_from_civil(year, month, day) * kDay + hour * 3600 + min * 60 + sec - offset, nsec);
}

std::optional<Time> ParseDay(std::string_view s) {
  // The length test comes first because the fixed positions read here and below depend on it.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
  // The parser checks that the date exists, so 2023-02-29 fails there; its error text is dropped.
  auto t = ParseRFC3339(std::string(s) + "T00:00:00Z");
  if (!t) return std::nullopt;
  return *t;
}

const TypeDesc* kelvra_describe(const Time*) {
  // Built on the first call, once even with concurrent callers, and the returned pointer stays
  // valid until the program exits.
  static const TypeDesc d = [] {
    TypeDesc t;
    t.kind = Kind::Record;
    t.name = "time.Time";
    detail::FillLifecycle<Time>(t);
    detail::FillMethods<Time>(t);
    // The text holds the offset but not the zone name, so a decoded time can show a different
    // abbreviation from the one encoded.
    t.encode = [](const void* p, Format f) {
      Node n = Node::String(static_cast<const Time*>(p)->RFC3339Nano());
      n.plain = f == Format::YAML;  // a !!timestamp, as yaml.v3 writes it
      return n;
    };
    t.decode = [](void* p, const Node& n, Format f) -> Result<void> {
      if (n.IsNull()) return Ok();  // as Go's UnmarshalJSON: null changes nothing
      if (n.kind != Node::Kind::String) {
        if (f == Format::JSON) return Fail(New("Time.UnmarshalJSON: input is not a JSON string"));
        const char* tag = n.kind == Node::Kind::List ? "!!seq" : n.kind == Node::Kind::Map ? "!!map" : "!!str";
        return Fail(New(std::string("cannot unmarshal ") + tag + " into time.Time"));
      }
      // The target is assigned after a successful parse, so a failed decode leaves its old value
      // in place.
      auto parsed = ParseRFC3339(n.text);
      if (!parsed) return Fail(parsed.error());
      *static_cast<Time*>(p) = std::move(*parsed);
      return Ok();
    };
    t.is_empty = [](const void*) { return false; };  // a struct is never empty to omitempty
    return t;
  }();
  return &d;
}

}  // namespace kelvra::base
