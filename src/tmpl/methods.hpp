// The methods a template may call on the values the system hands it, as Go
// templates call methods: {{.Expires.Year}}, {{.Timeout.Seconds}},
// {{.When.Format "2006-01-02"}}.
//
// time.Time: Year Month Day Hour Minute Second Nanosecond YearDay Weekday
// Unix UnixMilli UnixMicro UnixNano IsZero UTC Local String Format Add Sub
// Before After Equal Truncate Round.
// time.Duration: Hours Minutes Seconds Milliseconds Microseconds Nanoseconds
// String Round Truncate Abs.
// Any other name is looked up as a field, failing with Go's "can't evaluate
// field X in type T". Month and Weekday results print as Go's names
// ("January", "Tuesday") and compare as integers.
#pragma once

#include <span>
#include <string_view>

#include "tmpl/value.hpp"

namespace kelvra::tmpl::detail {

// The Go type a method parameter has.
enum class MethodParam : unsigned char { Int, Duration, Time, String };

struct Method {
  std::string_view name;
  std::span<const MethodParam> params;
  Value (*fn)(const Value& receiver, std::span<const Value> args);
};

// The method `name` of values of type t, or nullptr.
const Method* FindMethod(const base::TypeDesc* t, std::string_view name);

// Go's name of a parameter type ("time.Duration"), and its descriptor.
std::string_view ParamTypeName(MethodParam p);
const base::TypeDesc* ParamType(MethodParam p);

}  // namespace kelvra::tmpl::detail
