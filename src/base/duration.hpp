// Go's time.Duration: signed 64-bit nanoseconds, printed and parsed exactly
// like Go ("1h0m0s", "1.5ms", "µs"; ParseDuration's errors).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/record.hpp"

namespace kelvra::base {

struct Duration {
  int64_t ns = 0;

  static constexpr int64_t Nanosecond = 1;
  static constexpr int64_t Microsecond = 1000;
  static constexpr int64_t Millisecond = 1000 * Microsecond;
  static constexpr int64_t Second = 1000 * Millisecond;
  static constexpr int64_t Minute = 60 * Second;
  static constexpr int64_t Hour = 60 * Minute;

  constexpr Duration() = default;
  constexpr explicit Duration(int64_t n) : ns(n) {}
  template <class R, class P>
  constexpr Duration(std::chrono::duration<R, P> d)
      : ns(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}

  static constexpr Duration Seconds(double s) { return Duration(static_cast<int64_t>(s * Second)); }
  constexpr std::chrono::nanoseconds Chrono() const { return std::chrono::nanoseconds(ns); }
  constexpr double SecondsF() const { return static_cast<double>(ns) / Second; }

  // Go's Duration.String: "1h2m3.5s", "1.5ms", "0s".
  std::string String() const;

  friend constexpr auto operator<=>(Duration a, Duration b) = default;
  friend constexpr Duration operator+(Duration a, Duration b) { return Duration(a.ns + b.ns); }
  friend constexpr Duration operator-(Duration a, Duration b) { return Duration(a.ns - b.ns); }
  friend constexpr Duration operator*(Duration a, int64_t k) { return Duration(a.ns * k); }
};

// Go's time.ParseDuration: "300ms", "-1.5h", "2h45m"; units ns us µs μs ms s m h.
// Errors: `time: invalid duration "x"`, `time: missing unit in duration "1"`,
// `time: unknown unit "d" in duration "1d"`.
Result<Duration> ParseDuration(std::string_view s);

// Described as a signed 64-bit integer (Go encodes a Duration as its
// nanoseconds in JSON and YAML) whose text form is String().
const TypeDesc* kelvra_describe(const Duration*);

}  // namespace kelvra::base
