// Points in time, as Go's time.Time: an instant with a zone offset (and the
// zone's abbreviation), formatted and parsed in RFC 3339 and RFC3339Nano, and
// printed by %v in Go's default form "2024-01-02 15:04:05.5 +0000 UTC".
//
// Calendar fields come from our own proleptic Gregorian arithmetic on Go's
// 0001-01-01 epoch, so every year works, the zero time included. Unix,
// UnixNano and FromChrono give UTC times; Now and Local take the local zone
// (localtime_r, abbreviation from tm_zone). ParseRFC3339 gives zone "UTC" for
// "Z"; for a numeric offset it takes the local zone's name when the local
// zone has that offset at that instant, as Go does, and otherwise leaves the
// name empty, which String() prints as the offset ("+0100").
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/record.hpp"

namespace kelvra::base {

class Time {
 public:
  Time() = default;  // the zero time, 0001-01-01T00:00:00Z, IsZero()
  static Time Now();                                   // local zone
  static Time Unix(int64_t sec, int64_t nsec = 0);     // UTC
  static Time UnixNano(int64_t ns);                    // UTC
  static Time FromChrono(std::chrono::system_clock::time_point tp);

  bool IsZero() const;
  int64_t Unix() const;
  int64_t UnixNano() const;
  std::chrono::system_clock::time_point Chrono() const;

  Time UTC() const;
  Time Local() const;
  // The same instant in a zone of a fixed offset (Go's t.In(time.FixedZone(name, offset))).
  Time In(int offset_seconds, std::string zone_name) const;
  // Offset from UTC in seconds, and the zone abbreviation ("UTC", "CET", "+0100").
  int OffsetSeconds() const { return offset_; }
  const std::string& ZoneName() const { return zone_; }

  Time Add(Duration d) const;
  Duration Sub(Time other) const;
  bool Before(Time o) const;
  bool After(Time o) const;
  bool Equal(Time o) const;  // same instant
  Time Truncate(Duration d) const;

  // "2006-01-02T15:04:05Z07:00" and "2006-01-02T15:04:05.999999999Z07:00".
  std::string RFC3339() const;
  std::string RFC3339Nano() const;
  // Go's Time.String (without the monotonic clock reading).
  std::string String() const;
  // Go's Time.GoString, %#v: "time.Date(2024, time.January, 2, 15, 4, 5, 0, time.UTC)". A zone
  // other than UTC prints as time.Location("CET"): the local zone cannot be told from a
  // fixed one with the same name here, where Go would print time.Local.
  std::string GoString() const;

  // Go's Time.Format with a layout written in the reference time
  // "Mon Jan 2 15:04:05 MST 2006" (every element of Go's layouts).
  std::string Format(std::string_view layout) const;
  // Calendar fields in the time's own zone.
  int Year() const;
  int Month() const;  // 1..12
  int Day() const;
  int Hour() const;
  int Minute() const;
  int Second() const;
  int Nanosecond() const;
  int Weekday() const;  // 0 = Sunday
  int YearDay() const;  // 1..366

 private:
  // Seconds since 0001-01-01 UTC (Go's internal epoch) and nanoseconds.
  int64_t sec_ = 0;
  int32_t nsec_ = 0;
  int32_t offset_ = 0;
  std::string zone_ = "UTC";
  friend Result<Time> ParseRFC3339(std::string_view);
};

// time.Parse(time.RFC3339, s) (which also reads fractional seconds);
// errors are Go's `parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot parse "x" as "2006"`.
Result<Time> ParseRFC3339(std::string_view s);

// Midnight UTC of a date written YYYY-MM-DD (four, two and two digits), or
// nothing for any other text or a date that does not exist.
std::optional<Time> ParseDay(std::string_view s);

// Described with a custom form: RFC 3339 with nanoseconds in JSON and YAML
// (as Go's MarshalJSON/MarshalText), empty for omitempty never (Go's rule: a
// struct is never empty), text form String().
//
// The contract for formatters and codecs: the descriptor has kind Record, name
// "time.Time" and no fields, so its hooks must be consulted before the kind.
// `to_string` gives %v and %s (String()); `encode` gives a String node of
// RFC3339Nano(); `decode` reads RFC 3339 from a String node (a null node
// leaves the value as it is, as Go's UnmarshalJSON does); `is_empty` is
// always false.
const TypeDesc* kelvra_describe(const Time*);

}  // namespace kelvra::base
