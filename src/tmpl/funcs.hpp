// The built-in functions of the template language, as Go defines them:
// and, call, html, index, slice, js, len, not, or, print, printf, println,
// urlquery, eq, ge, gt, le, lt, ne.
#pragma once

#include <span>
#include <string_view>

#include "base/error.hpp"
#include "tmpl/value.hpp"

namespace kelvra::tmpl::detail {

// How an argument is passed: as a value (Go's reflect.Value), as an
// interface (`any`, a missing value becomes nil) or as a string.
enum class Param : unsigned char { Value, Any, String };

struct Builtin {
  std::string_view name;
  int fixed;       // number of fixed parameters
  bool variadic;   // more of `rest` may follow
  Param first;     // the first fixed parameter
  Param rest;      // the other parameters
  base::Result<Value> (*fn)(std::span<const Value> args);
};

// The function of parse::FunctionIndex(name).
const Builtin& BuiltinAt(int index);

}  // namespace kelvra::tmpl::detail
