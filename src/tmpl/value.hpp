// Run-time values of the executor: a typed reference into the caller's data,
// a small scalar held inline, or a value the executor made (kept alive by
// `hold`). A value without a type is Go's invalid reflect.Value: the result
// of a missing map key, printed as "<no value>".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/record.hpp"

namespace kelvra::tmpl::detail {

struct Value {
  const base::TypeDesc* type = nullptr;
  const void* ptr = nullptr;
  union Inline {
    bool b;
    int64_t i;
    uint64_t u;
    double f;
    uint8_t u8;
    int32_t i32;
  } in{};
  bool inl = false;
  base::Any hold;

  bool valid() const { return type != nullptr; }
  const void* data() const { return inl ? static_cast<const void*>(&in) : ptr; }
  base::Kind kind() const { return type->kind; }
  base::Ref ref() const { return {data(), type}; }

  bool get_bool() const { return type->get_bool(data()); }
  int64_t get_int() const { return type->get_int(data()); }
  uint64_t get_uint() const { return type->get_uint(data()); }
  double get_float() const { return type->get_float(data()); }
  std::string_view get_string() const { return type->get_string(data()); }
};

// Go's `int`, `int32` (rune), `uint8` (byte), float64, bool and string.
const base::TypeDesc* IntType();

inline Value Of(const void* p, const base::TypeDesc* t) {
  Value v;
  v.type = t;
  v.ptr = p;
  return v;
}
Value Bool(bool b);
inline Value Int(int64_t i) {
  Value v;
  v.type = IntType();
  v.in.i = i;
  v.inl = true;
  return v;
}
Value Rune(int32_t r);
Value Byte(uint8_t b);
Value Float(double f);
Value Uint(uint64_t u);
Value String(std::string s);
Value StringRef(const std::string* s);  // a string that outlives the value
Value Adopt(base::Any a);                // a value the executor made

// The Go type name of a value for error texts: an error is the type of its
// pointer ("*errors.errorString"), or the one behind it as Go's indirect
// reaches it ("errors.errorString").
std::string GoTypeName(const Value& v, bool through_pointer = true);
// Go's indirectInterface: the value inside an Any, or invalid for an empty
// one or a nil error.
Value IndirectInterface(const Value& v);
// Go's indirect: through Optional, Pointer and Any until a value or a nil one.
Value Indirect(const Value& v, bool* is_nil);
// Go's truth rules.
bool IsTrue(const Value& v);
// Whether a value is nil or invalid (Go's isNil in comparisons).
bool IsNil(const Value& v);
// The length of a string, list or map.
size_t Len(const Value& v);
// Element i of a list.
inline Value ListIndex(const Value& v, size_t i) {
  Value e = Of(v.type->index(const_cast<void*>(v.data()), i), v.type->elem());
  e.hold = v.hold;
  return e;
}
// The entry under key `name` of a string-keyed map; invalid when missing.
Value MapLookup(const Value& map, std::string_view name, const std::string* name_str);
// A formatting reference: Any unboxed, invalid as a nil interface.
base::Ref ArgRef(const Value& v);
// Go's fmt %v of the value (print's form).
void AppendFormat(std::string& out, const Value& v);

}  // namespace kelvra::tmpl::detail
