#include "base/time.hpp"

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

int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
int64_t floor_mod(int64_t a, int64_t b) { return a - floor_div(a, b) * b; }

// Proleptic Gregorian calendar (H. Hinnant's algorithms), days since 1970-01-01.
int64_t days_from_civil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = floor_div(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t year;
  int month, day;
};

Civil civil_from_days(int64_t z) {
  z += 719468;
  const int64_t era = floor_div(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2), m, d};
}

bool leap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int days_in(int m, int64_t y) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : days[m - 1];
}

// Go's appendInt: x zero-padded to width digits, a leading '-' when negative.
void append_int(std::string& b, int64_t x, int width) {
  uint64_t u = static_cast<uint64_t>(x);
  if (x < 0) {
    b += '-';
    u = -u;
  }
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u > 0);
  for (int i = n; i < width; i++) b += '0';
  while (n > 0) b += buf[--n];
}

// ".999999999": the fraction without trailing zeros, nothing when zero.
void append_frac9(std::string& b, int32_t nsec) {
  if (nsec == 0) return;
  char digits[9];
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
  if (localtime_r(&t, &tm) == nullptr) return {0, "UTC"};
  return {static_cast<int>(tm.tm_gmtoff), tm.tm_zone ? tm.tm_zone : ""};
}

}  // namespace

Time Time::Now() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return Unix(ts.tv_sec, ts.tv_nsec).Local();
}

Time Time::Unix(int64_t sec, int64_t nsec) {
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

bool Time::IsZero() const { return sec_ == 0 && nsec_ == 0; }
int64_t Time::Unix() const { return sec_ - kUnixToInternal; }
// Outside the years 1678..2262 the result wraps, as Go's does.
int64_t Time::UnixNano() const {
  return static_cast<int64_t>(static_cast<uint64_t>(Unix()) * kNano + static_cast<uint64_t>(nsec_));
}

// Saturates at the clock's range (the zero time is its earliest point).
std::chrono::system_clock::time_point Time::Chrono() const {
  using namespace std::chrono;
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
  Time t = *this;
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
  const __int128 d = static_cast<__int128>(sec_ - u.sec_) * kNano + (nsec_ - u.nsec_);
  if (d > INT64_MAX) return Duration(INT64_MAX);
  if (d < INT64_MIN) return Duration(INT64_MIN);
  return Duration(static_cast<int64_t>(d));
}

bool Time::Before(Time o) const { return sec_ < o.sec_ || (sec_ == o.sec_ && nsec_ < o.nsec_); }
bool Time::After(Time o) const { return o.Before(*this); }
bool Time::Equal(Time o) const { return sec_ == o.sec_ && nsec_ == o.nsec_; }

// Rounds down to a multiple of d since the zero time (not in the time's own
// zone), as Go does; d <= 0 leaves the time unchanged.
Time Time::Truncate(Duration d) const {
  if (d.ns <= 0) return *this;
  const __int128 total = static_cast<__int128>(sec_) * kNano + nsec_;
  __int128 r = total % d.ns;
  if (r < 0) r += d.ns;
  return Add(Duration(-static_cast<int64_t>(r)));
}

namespace {
int64_t local_days(int64_t sec, int offset) { return floor_div(sec + offset, kDay) - kUnixDays; }
}  // namespace

int Time::Year() const { return static_cast<int>(civil_from_days(local_days(sec_, offset_)).year); }
int Time::Month() const { return civil_from_days(local_days(sec_, offset_)).month; }
int Time::Day() const { return civil_from_days(local_days(sec_, offset_)).day; }
int Time::Hour() const { return static_cast<int>(floor_mod(sec_ + offset_, kDay) / 3600); }
int Time::Minute() const { return static_cast<int>(floor_mod(sec_ + offset_, kDay) % 3600 / 60); }
int Time::Second() const { return static_cast<int>(floor_mod(sec_ + offset_, kDay) % 60); }
int Time::Nanosecond() const { return nsec_; }
// 1970-01-01 was a Thursday.
int Time::Weekday() const { return static_cast<int>(floor_mod(local_days(sec_, offset_) + 4, 7)); }

namespace {

// "2006-01-02T15:04:05", with sep between date and clock.
void append_date_clock(std::string& b, const Time& t, char sep) {
  append_int(b, t.Year(), 4);
  b += '-';
  append_int(b, t.Month(), 2);
  b += '-';
  append_int(b, t.Day(), 2);
  b += sep;
  append_int(b, t.Hour(), 2);
  b += ':';
  append_int(b, t.Minute(), 2);
  b += ':';
  append_int(b, t.Second(), 2);
}

std::string rfc3339(const Time& t, bool nano) {
  std::string b;
  b.reserve(35);
  append_date_clock(b, t, 'T');
  if (nano) append_frac9(b, t.Nanosecond());
  if (t.OffsetSeconds() == 0)
    b += 'Z';
  else
    append_offset(b, t.OffsetSeconds(), true);
  return b;
}

}  // namespace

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

std::string Time::GoString() const {
  static constexpr const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                            "July",    "August",   "September", "October", "November", "December"};
  std::string b = "time.Date(";
  b += std::to_string(Year());
  b += ", time.";
  b += kMonths[Month() - 1];
  for (int v : {Day(), Hour(), Minute(), Second(), Nanosecond()}) {
    b += ", ";
    b += std::to_string(v);
  }
  b += ", ";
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
  static constexpr std::string_view layout = "2006-01-02T15:04:05Z07:00";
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
  if (value.size() >= 2 && (value[0] == '.' || value[0] == ',') && is_digit(value, 1)) {
    size_t n = 2;
    while (is_digit(value, n)) n++;
    const size_t used = n > 10 ? 10 : n;  // digits past nanoseconds are dropped
    for (size_t i = 1; i < used; i++) nsec = nsec * 10 + (value[i] - '0');
    for (size_t i = used; i < 10; i++) nsec *= 10;
    value.remove_prefix(n);
  }

  hold = value;
  bool utc = false;
  int offset = 0;
  if (!value.empty() && value[0] == 'Z') {
    value.remove_prefix(1);
    utc = true;
  } else {
    if (value.size() < 6 || value[3] != ':') return cannot(hold, "Z07:00");
    std::string_view hh = value.substr(1, 2), mm = value.substr(4, 2);
    const char sign = value[0];
    value.remove_prefix(6);
    int hr = 0, mn = 0;
    bool ok = getnum(hh, true, hr);
    if (ok) ok = getnum(mm, true, mn);
    if (sign != '+' && sign != '-') ok = false;
    if (mn > 60) return out_of_range("time zone offset minute");
    if (hr > 24) return out_of_range("time zone offset hour");
    if (!ok) return cannot(hold, "Z07:00");
    offset = (hr * 60 + mn) * 60;
    if (sign == '-') offset = -offset;
  }

  if (!value.empty()) return message(": extra text: " + TimeQuote(value));
  if (day < 1 || day > days_in(month, year)) return out_of_range("day");

  Time t;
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

const TypeDesc* kelvra_describe(const Time*) {
  static const TypeDesc d = [] {
    TypeDesc t;
    t.kind = Kind::Record;
    t.name = "time.Time";
    detail::FillLifecycle<Time>(t);
    detail::FillMethods<Time>(t);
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
