/*
 * Builds the executor's values and reads them through their type descriptors: unboxing, truth,
 * length, map lookup and printing. A value points at its data, carries a scalar inline, or keeps
 * its owner alive in hold. Functions that step from a container to something inside it pass hold
 * along, so the inner pointer stays backed by the same owner. Most readers test valid() first,
 * because kind() dereferences the type.
 */
#include "tmpl/value.hpp"

#include <charconv>
#include <map>

#include "base/fmt.hpp"

namespace kelvra::tmpl::detail {

using base::Kind;
using base::TypeDesc;
using base::TypeOf;

// A copy of the int64_t descriptor under another name. It has its own address, so a comparison of
// descriptor pointers tells it apart from TypeOf<int64_t>(). Being static, it can be pointed to by
// any number of values.
const TypeDesc* IntType() {
  static const TypeDesc d = [] {
    TypeDesc t = *TypeOf<int64_t>();
    t.name = "int";
    return t;
  }();
  return &d;
}

// Points at one of two static constants, so the value needs neither inline storage nor an owner.
Value Bool(bool b) {
  static const bool kTrue = true, kFalse = false;
  return Of(b ? &kTrue : &kFalse, TypeOf<bool>());
}

// The union member written must match the width the descriptor reads, here i32 for int32_t. With
// inl set, data() takes the address inside the value itself, so a copy refers to its own scalar.
Value Rune(int32_t r) {
  Value v;
  v.type = TypeOf<int32_t>();
  v.in.i32 = r;
  v.inl = true;
  return v;
}

Value Byte(uint8_t b) {
  Value v;
  v.type = TypeOf<uint8_t>();
  v.in.u8 = b;
  v.inl = true;
  return v;
}

Value Uint(uint64_t u) {
  Value v;
  v.type = TypeOf<uint64_t>();
  v.in.u = u;
  v.inl = true;
  return v;
}

Value Float(double f) {
  Value v;
  v.type = TypeOf<double>();
  v.in.f = f;
  v.inl = true;
  return v;
}

Value String(std::string s) { return Adopt(base::Any::Of(std::move(s))); }

Value StringRef(const std::string* s) { return Of(s, TypeOf<std::string>()); }

Value Adopt(base::Any a) {
  Value v;
  v.type = a.Type();
  // Type and pointer are taken before the move, which may leave a empty. The pointer stays good
  // only while the payload keeps its address as hold is moved or copied.
  v.ptr = a.Ptr();
  v.hold = std::move(a);
  return v;
}

std::string GoTypeName(const Value& v, bool through_pointer) {
  if (!v.valid()) return "<nil>";
  // An error that is present reports its dynamic type; a nil one falls through to the name of its
  // static type.
  if (v.kind() == Kind::Error && v.type->has(v.data())) {
    std::string_view n = v.type->get_error(v.data())->get()->TypeName();
    if (through_pointer && n.starts_with('*')) n.remove_prefix(1);
    return std::string(n);
  }
  return v.type->name;
}

// Opens one level only: an Any inside an Any comes back still boxed, unlike in Indirect, which
// loops.
Value IndirectInterface(const Value& v) {
  if (v.valid() && v.kind() == Kind::Error && !v.type->has(v.data())) return Value{};  // a nil error interface
  if (!v.valid() || v.kind() != Kind::Any) return v;
  if (!v.type->has(v.data())) return Value{};
  Value e = Of(v.type->deref(const_cast<void*>(v.data())), v.type->dynamic_type(v.data()));
  e.hold = v.hold;
  return e;
}

// On nil the value returned is the nil one itself, so the caller still has its type. An invalid
// value comes back with is_nil false, so callers must test valid() separately.
Value Indirect(const Value& v0, bool* is_nil) {
  Value v = v0;
  *is_nil = false;
  if (v.valid() && v.kind() == Kind::Error && !v.type->has(v.data())) {  // a nil error interface
    *is_nil = true;
    return v;
  }
  while (v.valid() && (v.kind() == Kind::Optional || v.kind() == Kind::Pointer || v.kind() == Kind::Any)) {
    if (!v.type->has(v.data())) {
      *is_nil = true;
      return v;
    }
    // An Any knows its content's type only per value, while Optional and Pointer have a fixed
    // element type.
    const TypeDesc* t = v.kind() == Kind::Any ? v.type->dynamic_type(v.data()) : v.type->elem();
    Value e = Of(v.type->deref(const_cast<void*>(v.data())), t);
    // The owner moves down with each step, after v.data() has been read and before v is replaced.
    e.hold = std::move(v.hold);
    v = std::move(e);
  }
  return v;
}

// The value must be valid. Strings count bytes, not runes, so "é" has length 2.
size_t Len(const Value& v) {
  switch (v.kind()) {
    case Kind::String: return v.get_string().size();
    case Kind::List: case Kind::Map: return v.type->len(v.data());
    default: return 0;
  }
}

// Wrappers are judged by presence, not content: an Optional holding 0 is true, while a plain 0 is
// false. A record is true even if its fields are all zero.
bool IsTrue(const Value& v) {
  if (!v.valid()) return false;
  switch (v.kind()) {
    case Kind::Bool: return v.get_bool();
    case Kind::Int: return v.get_int() != 0;
    case Kind::Uint: return v.get_uint() != 0;
    case Kind::Float: return v.get_float() != 0;
    case Kind::String: case Kind::List: case Kind::Map: return Len(v) > 0;
    case Kind::Record: return true;
    case Kind::Optional: case Kind::Pointer: case Kind::Any: case Kind::Error: return v.type->has(v.data());
  }
  return false;
}

// An empty list, map or string is not nil, though IsTrue calls it false.
bool IsNil(const Value& v) {
  if (!v.valid()) return true;
  switch (v.kind()) {
    case Kind::Optional: case Kind::Pointer: case Kind::Any: case Kind::Error: return !v.type->has(v.data());
    default: return false;
  }
}

Value MapLookup(const Value& m, std::string_view name, const std::string* name_str) {
  const TypeDesc* t = m.type;
  const void* p = m.data();
  Value out;
  // With name_str given, the two common map types are searched by their own find, in logarithmic
  // time and without building a key string. It must hold the same text as name, which the general
  // path below uses.
  if (name_str) {
    if (t == TypeOf<std::map<std::string, base::Any>>()) {
      auto& mm = *static_cast<const std::map<std::string, base::Any>*>(p);
      auto it = mm.find(*name_str);
      if (it != mm.end()) out = Of(&it->second, TypeOf<base::Any>());
      // Set on a miss too, but without a type the result is still invalid.
      out.hold = m.hold;
      return out;
    }
    if (t == TypeOf<std::map<std::string, std::string>>()) {
      auto& mm = *static_cast<const std::map<std::string, std::string>*>(p);
      auto it = mm.find(*name_str);
      if (it != mm.end()) out = Of(&it->second, TypeOf<std::string>());
      out.hold = m.hold;
      return out;
    }
  }
  struct Ctx {
    std::string_view name;
    const TypeDesc* key;
    const void* found;
  } ctx{name, t->key(), nullptr};
  // The callback returns nothing and so cannot end the walk; the found test keeps the first match.
  // Keys are read with get_string, so the map must be string-keyed.
  t->each(p, &ctx, [](void* c, const void* k, const void* v) {
    auto* x = static_cast<Ctx*>(c);
    if (!x->found && x->key->get_string(k) == x->name) x->found = v;
  });
  if (ctx.found) {
    out = Of(ctx.found, t->elem());
    out.hold = m.hold;
  }
  return out;
}

// The reference borrows: for an inline scalar it points into v, so v must outlive it. The nil Any
// is static for the same reason.
base::Ref ArgRef(const Value& v) {
  static const base::Any kNil;
  if (!v.valid()) return base::RefOf(kNil);
  if (v.kind() == Kind::Any) {
    if (!v.type->has(v.data())) return base::RefOf(kNil);
    return {v.type->deref(const_cast<void*>(v.data())), v.type->dynamic_type(v.data())};
  }
  return v.ref();
}

static void append_int(std::string& out, int64_t i) {
  // The longest int64_t, -9223372036854775808, takes 20 characters. to_chars adds no terminator,
  // so r.ptr marks the end.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, r.ptr);
}

// AppendFormat of a value already unboxed.
static void append_unboxed(std::string& out, const Value& v) {
  if (!v.valid()) {
    out += "<nil>";
    return;
  }
  // A type's own text form comes first: a duration prints "1.5s", not its integer.
  if (v.type->to_string) {
    out += v.type->to_string(v.data());
    return;
  }
  switch (v.kind()) {
    case Kind::String:
      out.append(v.get_string());
      return;
    case Kind::Bool:
      out += v.get_bool() ? "true" : "false";
      return;
    case Kind::Int:
      append_int(out, v.get_int());
      return;
    case Kind::Uint: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.get_uint());
      out.append(buf, r.ptr);
      return;
    }
    case Kind::Error:
      out += v.type->get_error(v.data())->Message();
      return;
    default:
      break;
  }
  // Kinds without a case above, such as floats, lists and records, go to the general formatter.
  out += base::FormatValue(v.ref());
}

void AppendFormat(std::string& out, const Value& v) {
  // An empty Any becomes an invalid value here and prints "<nil>".
  if (v.valid() && v.kind() == Kind::Any) append_unboxed(out, IndirectInterface(v));
  else append_unboxed(out, v);
}

}  // namespace kelvra::tmpl::detail
