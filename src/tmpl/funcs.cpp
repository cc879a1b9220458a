/*
 * Implements the built-in functions of the template language and publishes them through a table
 * read by index. A call hands over its arguments as a span of Value; the functions mostly strip
 * interface wrappers first, then branch on the kind, and report a bad argument as a failed Result.
 * The escapers share eval_args and sprint to get their text, while the ordering functions are
 * derived from lt and eq. Arguments such as a[0] are read without a size check, so the caller must
 * enforce the table's argument counts before it calls.
 */
#include "tmpl/funcs.hpp"

#include <vector>

#include "base/fmt.hpp"
#include "base/strconv.hpp"
#include "tmpl/utf8.hpp"

namespace kelvra::tmpl::detail {

using base::Error;
using base::Fail;
using base::Kind;
using base::Result;
using base::TypeDesc;

namespace {

using Args = std::span<const Value>;

std::string fmtv(const Value& v) {
  std::string s;
  AppendFormat(s, v);
  return s;
}

// Built on first use, so it does not depend on the initialisation order of other statics.
const Error& err_bad_comparison_type() {
  static const Error e = base::New("invalid type for comparison");
  return e;
}
const Error& err_bad_comparison() {
  static const Error e = base::New("incompatible types for comparison");
  return e;
}
const Error& err_no_comparison() {
  static const Error e = base::New("missing argument for comparison");
  return e;
}

// Invalid stands for two cases, an empty Value and a kind without a basic comparison such as a
// list or record, so code that must tell them apart also has to check valid().
enum class BK { Invalid, Bool, Complex, Int, Float, String, Uint };

BK basic_kind(const Value& v) {
  if (!v.valid()) return BK::Invalid;
  switch (v.kind()) {
    case Kind::Bool: return BK::Bool;
    case Kind::Int: return BK::Int;
    case Kind::Uint: return BK::Uint;
    case Kind::Float: return BK::Float;
    case Kind::String: return BK::String;
    default: return BK::Invalid;
  }
}

bool truth(const Value& v) { return IsTrue(IndirectInterface(v)); }

Result<Value> fn_not(Args a) { return Bool(!truth(a[0])); }

// back() is undefined on an empty span; the fixed count of 1 in the table rules that out.
Result<Value> fn_and_or(Args a) { return a.back(); }  // evaluated lazily by the executor

Result<Value> fn_len(Args a) {
  bool is_nil;
  Value item = Indirect(a[0], &is_nil);
  if (is_nil) return Fail(base::New("len of nil pointer"));
  if (!item.valid()) return Fail(base::New("reflect: call of reflect.Value.Type on zero Value"));
  switch (item.kind()) {
    case Kind::String: case Kind::List: case Kind::Map: return Int(static_cast<int64_t>(Len(item)));
    default: return Fail(base::New("len of type " + GoTypeName(item)));
  }
}

// Go's indexArg: an integer index within [0, cap]. `unwrapped`: the index
// came through indirectInterface (index does that, slice does not), which
// decides the type an error names.
Result<int64_t> index_arg(const Value& index, size_t cap, bool unwrapped) {
  int64_t x;
  if (!index.valid()) return Fail(base::New("cannot index slice/array with nil"));
  switch (index.kind()) {
    case Kind::Int: x = index.get_int(); break;
    // An unsigned index above INT64_MAX turns negative in this cast and is then caught by the x <
    // 0 test: 2^64-1 becomes -1 and is reported as out of range.
    case Kind::Uint: x = static_cast<int64_t>(index.get_uint()); break;
    default:
      return Fail(base::New("cannot index slice/array with type " +
                            (unwrapped ? GoTypeName(index, false) : index.type->name)));
  }
  // The bound is inclusive because a slice may end at the length. With cap 3, an index of 3 passes
  // and 4 fails; fn_index rejects the equal case itself.
  if (x < 0 || static_cast<uint64_t>(x) > cap) return Fail(base::New("index out of range: " + std::to_string(x)));
  return x;
}

// The map entry under key, or nullptr.
Result<const void*> map_find(const Value& m, const Value& key0) {
  const TypeDesc* kt = m.type->key();
  Value key = key0;
  if (!key.valid()) return Fail(base::New("value is nil; should be of type " + kt->name));
  // Signed and unsigned integers may stand in for each other as keys; any other difference in kind
  // fails below.
  bool int_like = (key.kind() == Kind::Int || key.kind() == Kind::Uint) && (kt->kind == Kind::Int || kt->kind == Kind::Uint);
  if (key.type->kind != kt->kind && !int_like)
    return Fail(base::New("value has type " + GoTypeName(key, false) + "; should be " + kt->name));
  struct Ctx {
    const Value* key;
    const TypeDesc* kt;
    const void* found;
  } ctx{&key, kt, nullptr};
  // The lambda captures nothing, so the wanted key, its type and the result travel through the
  // void* context.
  m.type->each(m.data(), &ctx, [](void* c, const void* k, const void* v) {
    auto* x = static_cast<Ctx*>(c);
    // The callback has no way to end the walk, so after a match it ignores the remaining entries.
    if (x->found) return;
    const Value& want = *x->key;
    bool eq = false;
    switch (x->kt->kind) {
      case Kind::String: eq = x->kt->get_string(k) == want.get_string(); break;
      case Kind::Bool: eq = x->kt->get_bool(k) == want.get_bool(); break;
      case Kind::Int:
        // The sign is tested before the cast, since a stored -1 would otherwise match a wanted
        // 2^64-1. The Uint case below guards the wanted key in the same way.
        eq = want.kind() == Kind::Int ? x->kt->get_int(k) == want.get_int()
                                      : x->kt->get_int(k) >= 0 && static_cast<uint64_t>(x->kt->get_int(k)) == want.get_uint();
        break;
      case Kind::Uint:
        eq = want.kind() == Kind::Uint ? x->kt->get_uint(k) == want.get_uint()
                                       : want.get_int() >= 0 && x->kt->get_uint(k) == static_cast<uint64_t>(want.get_int());
        break;
      case Kind::Float: eq = x->kt->get_float(k) == want.get_float(); break;
      default: break;
    }
    if (eq) x->found = v;
  });
  return ctx.found;
}

Value zero_of(const TypeDesc* t) { return Adopt(base::Any::Adopt(t->create(), t)); }

// Applies the indexes from left to right, each to the result of the one before: with arguments m,
// "a", 2 the first pass looks up "a" in m and the second takes element 2 of what it found. Without
// indexes the first argument comes back with its interface stripped.
Result<Value> fn_index(Args a) {
  Value item = IndirectInterface(a[0]);
  if (!item.valid()) return Fail(base::New("index of untyped nil"));
  for (size_t i = 1; i < a.size(); i++) {
    Value index = IndirectInterface(a[i]);
    bool is_nil;
    item = Indirect(item, &is_nil);
    if (is_nil) return Fail(base::New("index of nil pointer"));
    switch (item.kind()) {
      case Kind::List: case Kind::String: {
        size_t n = Len(item);
        auto x = index_arg(index, n, true);
        if (!x) return Fail(x.error());
        // index_arg lets an index equal to the length through, but no element exists there.
        if (static_cast<size_t>(*x) == n)
          return Fail(base::New(item.kind() == Kind::String ? "reflect: string index out of range"
                                                            : "reflect: slice index out of range"));
        if (item.kind() == Kind::String) {
          // Strings are indexed by byte, not by character, so index 0 of a UTF-8 "é" gives 0xC3.
          item = Byte(static_cast<uint8_t>(item.get_string()[static_cast<size_t>(*x)]));
        } else {
          if (!item.type->index) return Fail(base::New("can't index item of type " + item.type->name));
          item = ListIndex(item, static_cast<size_t>(*x));
        }
        break;
      }
      case Kind::Map: {
        auto found = map_find(item, index);
        if (!found) return Fail(found.error());
        if (*found) {
          Value v = Of(*found, item.type->elem());
          // The entry was found inside the map that item refers to, and item is overwritten next,
          // so the new value takes over the hold.
          v.hold = item.hold;
          item = std::move(v);
        } else {
          // An absent key is not an error: the result is a newly created value of the element
          // type, which later indexes can go on with.
          item = zero_of(item.type->elem());
        }
        break;
      }
      default:
        return Fail(base::New("can't index item of type " + GoTypeName(item)));
    }
  }
  return item;
}

// Takes up to three indexes: start, end and an upper limit. The limit is only checked and does not
// change the result. A list result is a new list with copied elements, so it does not share its
// element slots with the source.
Result<Value> fn_slice(Args a) {
  Value item = IndirectInterface(a[0]);
  if (!item.valid()) return Fail(base::New("slice of untyped nil"));
  size_t nidx = a.size() - 1;
  if (nidx > 3) return Fail(base::New("too many slice indexes: " + std::to_string(nidx)));
  size_t cap;
  switch (item.kind()) {
    case Kind::String:
      if (nidx == 3) return Fail(base::New("cannot 3-index slice a string"));
      cap = Len(item);
      break;
    case Kind::List:
      cap = Len(item);
      break;
    default:
      return Fail(base::New("can't slice item of type " + GoTypeName(item, false)));
  }
  // The defaults cover the whole item, and given indexes overwrite them in order. For length 5 and
  // the single index 2, idx becomes {2, 5, 0} and elements 2 to 4 are taken.
  int64_t idx[3] = {0, static_cast<int64_t>(Len(item)), 0};
  for (size_t i = 0; i < nidx; i++) {
    auto x = index_arg(a[i + 1], cap, false);  // Go's slice does not unwrap an interface here
    if (!x) return Fail(x.error());
    idx[i] = *x;
  }
  if (idx[0] > idx[1])
    return Fail(base::New("invalid slice index: " + std::to_string(idx[0]) + " > " + std::to_string(idx[1])));
  // Without a third index idx[2] is still 0, so the test must not run then: it would reject every
  // non-empty end.
  if (nidx == 3 && idx[1] > idx[2])
    return Fail(base::New("invalid slice index: " + std::to_string(idx[1]) + " > " + std::to_string(idx[2])));
  size_t lo = static_cast<size_t>(idx[0]), hi = static_cast<size_t>(idx[1]);
  // The offsets count bytes, so a cut can fall inside a multi-byte character.
  if (item.kind() == Kind::String) return String(std::string(item.get_string().substr(lo, hi - lo)));
  if (!item.type->index || !item.type->create) return Fail(base::New("can't slice item of type " + item.type->name));
  const TypeDesc* et = item.type->elem();
  void* list = item.type->create();
  // Ownership passes to held before the resize and the copies, so the list is not left without an
  // owner if one of them throws.
  base::Any held = base::Any::Adopt(list, item.type);
  item.type->resize(list, hi - lo);
  // Source element i goes to slot i - lo: for the range 2 to 5, elements 2, 3 and 4 land in slots
  // 0, 1 and 2. The const_cast is there because index is also used on the writable list; the
  // source is the copy's second argument.
  for (size_t i = lo; i < hi; i++)
    et->copy(item.type->index(list, i - lo), item.type->index(const_cast<void*>(item.data()), i));
  return Adopt(std::move(held));
}

bool is_string_arg(const Value& v) {
  Value e = IndirectInterface(v);
  return e.valid() && e.kind() == Kind::String;
}

// A space goes between two neighbours only if neither is a string: 1, 2, "a", 3 gives "1 2a3".
std::string sprint(Args a) {
  std::string s;
  for (size_t i = 0; i < a.size(); i++) {
    if (i > 0 && !is_string_arg(a[i - 1]) && !is_string_arg(a[i])) s += ' ';
    AppendFormat(s, a[i]);
  }
  return s;
}

// Unlike sprint, this puts a space between all neighbours, strings included, and ends with a
// newline: 1, "a" gives "1 a\n".
std::string sprintln(Args a) {
  std::string s;
  for (size_t i = 0; i < a.size(); i++) {
    if (i > 0) s += ' ';
    AppendFormat(s, a[i]);
  }
  s += '\n';
  return s;
}

Result<Value> fn_print(Args a) { return String(sprint(a)); }
Result<Value> fn_println(Args a) { return String(sprintln(a)); }

// The format is read with get_string directly, without stripping an interface, so it relies on the
// String parameter declared in the table. At least one argument is required, since a.size() - 1
// would wrap on an empty span.
Result<Value> fn_printf(Args a) {
  std::vector<base::Arg> args;
  args.reserve(a.size() - 1);
  for (size_t i = 1; i < a.size(); i++) args.push_back(base::Arg::FromRef(ArgRef(a[i])));
  return String(base::Vsprintf(a[0].get_string(), args));
}

// Go's evalArgs for the escapers: a single string as it is, else fmt.Sprint
// of the printable values, where a missing or nil argument is the text
// "<no value>" (and so is spaced as a text).
std::string eval_args(Args a) {
  if (a.size() == 1 && is_string_arg(a[0])) return std::string(IndirectInterface(a[0]).get_string());
  // StringRef is given the address of this text, so it is static and outlives the values that
  // refer to it.
  static const std::string kNoValue = "<no value>";
  Value small[4];
  std::vector<Value> big;
  Value* v = small;
  // Up to four arguments use the array on the stack. The pointer into big is taken after the
  // resize, because resizing could move the elements.
  if (a.size() > 4) {
    big.resize(a.size());
    v = big.data();
  }
  for (size_t i = 0; i < a.size(); i++) {
    Value e = IndirectInterface(a[i]);
    if (e.valid() && (e.kind() == Kind::Optional || e.kind() == Kind::Pointer)) {
      bool is_nil;
      Value target = Indirect(e, &is_nil);
      e = is_nil ? e : target;  // a nil pointer prints <nil>
    }
    v[i] = e.valid() ? e : StringRef(&kNoValue);
  }
  return sprint(Args(v, a.size()));
}

// Working byte by byte is enough: the escaped characters are all ASCII, and the bytes of a
// multi-byte UTF-8 character are 0x80 or above. A lone nil argument comes out as "&lt;no
// value&gt;", since eval_args runs before the escaping.
Result<Value> fn_html(Args a) {
  std::string s = eval_args(a), out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\0': out += "\xEF\xBF\xBD"; break;
      default: out += c;
    }
  }
  return String(std::move(out));
}

// ASCII is handled byte by byte from a fixed list of escapes. Other text is decoded into runes,
// which are copied if printable and written as hex escapes if not.
Result<Value> fn_js(Args a) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string s = eval_args(a), out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // Each continue here moves on to the next byte of the outer loop, so an escaped character
      // skips the code below the switch.
      switch (c) {
        case '\\': out += "\\\\"; continue;
        case '\'': out += "\\'"; continue;
        case '"': out += "\\\""; continue;
        case '<': out += "\\u003C"; continue;
        case '>': out += "\\u003E"; continue;
        case '&': out += "\\u0026"; continue;
        case '=': out += "\\u003D"; continue;
        default: break;
      }
      if (c < ' ') {
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
      } else {
        out += static_cast<char>(c);
      }
      continue;
    }
    auto [r, w] = DecodeRune(std::string_view(s).substr(i));
    if (IsPrint(r)) {
      out.append(s, i, static_cast<size_t>(w));
    } else {
      char buf[16];
      // A 32-bit value needs at most 8 hex digits, so with the prefix and the terminator 11 of the
      // 16 bytes are used at most.
      std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(r));
      out += buf;
    }
    // The loop's own i++ adds the last byte: a rune of 3 bytes adds 2 here. This needs w to be at
    // least 1, or the loop would not advance.
    i += static_cast<size_t>(w) - 1;
  }
  return String(std::move(out));
}

Result<Value> fn_urlquery(Args a) { return String(base::QueryEscape(eval_args(a))); }

// Both paths return an error; they differ only in whether the message speaks of nil or names the
// type.
Result<Value> fn_call(Args a) {
  Value fn = IndirectInterface(a[0]);
  if (!fn.valid()) return Fail(base::New("call of nil"));
  return Fail(base::New("non-function of type " + fn.type->name));
}

// Go's %s of a value, as its error texts print one.
std::string fmt_s(const Value& v) {
  const base::Arg args[] = {base::Arg::FromRef(ArgRef(v))};
  return base::Vsprintf("%s", args);
}

// Go's reflect kinds as far as == on interfaces tells them apart.
enum class GoKind { Invalid, Struct, Pointer, Slice, Map, Other };

// Optional, Pointer and Error share one kind, so eq_other does not reject a mix of them as
// non-comparable; equal then finds the types different and returns false.
GoKind go_kind(const Value& v) {
  if (!v.valid()) return GoKind::Invalid;
  switch (v.kind()) {
    case Kind::Record: return GoKind::Struct;
    case Kind::Optional: case Kind::Pointer: case Kind::Error: return GoKind::Pointer;
    case Kind::List: return GoKind::Slice;
    case Kind::Map: return GoKind::Map;
    default: return GoKind::Other;
  }
}

// Whether Go's == may compare values of the type (no lists or maps inside).
bool comparable(const TypeDesc* t) {
  switch (t->kind) {
    case Kind::List: case Kind::Map: return false;
    case Kind::Record:
      for (auto& f : t->fields)
        if (!comparable(f.type())) return false;
      return true;
    default: return true;
  }
}

// Go's == on two comparable values held in interfaces: equal types and
// contents; pointers by address.
bool equal(const Value& a, const Value& b) {
  // Type descriptors are compared by address. Past this line one descriptor serves for both data
  // pointers.
  if (a.type != b.type) return false;
  const void* p = a.data();
  const void* q = b.data();
  const TypeDesc* t = a.type;
  // A record without listed fields is compared by its text. The field loop below would run zero
  // times for it and call any two such values equal.
  if (t->to_string && t->kind == Kind::Record && t->fields.empty()) return t->to_string(p) == t->to_string(q);
  switch (t->kind) {
    case Kind::Bool: return t->get_bool(p) == t->get_bool(q);
    case Kind::Int: return t->get_int(p) == t->get_int(q);
    case Kind::Uint: return t->get_uint(p) == t->get_uint(q);
    case Kind::Float: return t->get_float(p) == t->get_float(q);
    case Kind::String: return t->get_string(p) == t->get_string(q);
    case Kind::Optional: case Kind::Pointer:
      // Two nils are equal and a nil differs from a non-nil; deref is reached only when both sides
      // have a target. Targets are compared by address, so equal contents at different places are
      // unequal.
      if (!t->has(p) || !t->has(q)) return t->has(p) == t->has(q);
      return t->deref(const_cast<void*>(p)) == t->deref(const_cast<void*>(q));
    case Kind::Error: return *t->get_error(p) == *t->get_error(q);
    case Kind::Any: {
      // The contents go through equal again, type check included, so an integer and a string held
      // in Any fields are unequal instead of an error.
      Value x = IndirectInterface(a), y = IndirectInterface(b);
      if (!x.valid() || !y.valid()) return x.valid() == y.valid();
      return equal(x, y);
    }
    case Kind::Record:
      for (auto& f : t->fields)
        if (!equal(Of(f.Get(p), f.type()), Of(f.Get(q), f.type()))) return false;
      return true;
    default: return false;
  }
}

// Go's eq for values that are not of a basic kind.
Result<bool> eq_other(const Value& a, const Value& b) {
  GoKind ka = go_kind(a), kb = go_kind(b);
  if (ka != kb && ka != GoKind::Invalid && kb != GoKind::Invalid)
    return Fail(base::New("non-comparable types " + fmt_s(a) + ": " + GoTypeName(a, false) + ", " +
                          GoTypeName(b, false) + ": " + fmtv(b)));
  if (IsNil(a) || IsNil(b)) return IsNil(a) == IsNil(b);
  // Testing b alone is enough: if a has another type, equal returns false at once, and if it has
  // the same type, the test covers both.
  if (!comparable(b.type)) return Fail(base::New("non-comparable type " + fmt_s(b) + ": " + GoTypeName(b, false)));
  return equal(a, b);
}

// True if the first argument equals at least one of the others. The search stops at the first
// match, so 1 against 1, "a" is true, while 1 against "a", 1 fails on the string before it reaches
// the match.
Result<bool> eq(const Value& a0, Args rest) {
  Value a = IndirectInterface(a0);
  if (rest.empty()) return Fail(err_no_comparison());
  BK k1 = basic_kind(a);
  for (const Value& b0 : rest) {
    Value b = IndirectInterface(b0);
    BK k2 = basic_kind(b);
    bool t = false;
    // Differing kinds are an error only if both sides hold a value; the number 5 against nil is
    // simply unequal, and the search goes on.
    if (k1 != k2) {
      if (k1 == BK::Int && k2 == BK::Uint) t = a.get_int() >= 0 && static_cast<uint64_t>(a.get_int()) == b.get_uint();
      else if (k1 == BK::Uint && k2 == BK::Int) t = b.get_int() >= 0 && a.get_uint() == static_cast<uint64_t>(b.get_int());
      else if (a.valid() && b.valid()) return Fail(err_bad_comparison());
    } else {
      switch (k1) {
        case BK::Bool: t = a.get_bool() == b.get_bool(); break;
        case BK::Float: t = a.get_float() == b.get_float(); break;
        case BK::Int: t = a.get_int() == b.get_int(); break;
        case BK::String: t = a.get_string() == b.get_string(); break;
        case BK::Uint: t = a.get_uint() == b.get_uint(); break;
        default: {
          auto r = eq_other(a, b);
          if (!r) return Fail(r.error());
          t = *r;
        }
      }
    }
    if (t) return true;
  }
  return false;
}

Result<bool> lt(const Value& a0, const Value& b0) {
  Value a = IndirectInterface(a0);
  BK k1 = basic_kind(a);
  if (k1 == BK::Invalid) return Fail(err_bad_comparison_type());
  Value b = IndirectInterface(b0);
  BK k2 = basic_kind(b);
  if (k2 == BK::Invalid) return Fail(err_bad_comparison_type());
  if (k1 != k2) {
    // The sign decides first, because a cast -1 would become the largest unsigned value. So Int -1
    // is less than Uint 0, and on the next line Uint 3 is not less than Int -1.
    if (k1 == BK::Int && k2 == BK::Uint) return a.get_int() < 0 || static_cast<uint64_t>(a.get_int()) < b.get_uint();
    if (k1 == BK::Uint && k2 == BK::Int) return b.get_int() >= 0 && a.get_uint() < static_cast<uint64_t>(b.get_int());
    return Fail(err_bad_comparison());
  }
  switch (k1) {
    // Booleans can be tested for equality but have no order.
    case BK::Bool: case BK::Complex: return Fail(err_bad_comparison_type());
    case BK::Float: return a.get_float() < b.get_float();
    case BK::Int: return a.get_int() < b.get_int();
    case BK::String: return a.get_string() < b.get_string();
    case BK::Uint: return a.get_uint() < b.get_uint();
    default: return Fail(err_bad_comparison_type());
  }
}

// Returns early if lt fails or is true, so eq runs only on operands that lt accepted and found not
// less.
Result<bool> le(const Value& a, const Value& b) {
  auto l = lt(a, b);
  if (!l || *l) return l;
  return eq(a, std::span<const Value>(&b, 1));
}

Result<Value> wrap(Result<bool> r) {
  if (!r) return Fail(r.error());
  return Bool(*r);
}

Result<Value> fn_eq(Args a) { return wrap(eq(a[0], a.subspan(1))); }
// An error must be passed on before the result is negated; fn_gt and fn_ge, which negate le and
// lt, do the same.
Result<Value> fn_ne(Args a) {
  auto r = eq(a[0], a.subspan(1));
  if (!r) return Fail(r.error());
  return Bool(!*r);
}
Result<Value> fn_lt(Args a) { return wrap(lt(a[0], a[1])); }
Result<Value> fn_le(Args a) { return wrap(le(a[0], a[1])); }
Result<Value> fn_gt(Args a) {
  auto r = le(a[0], a[1]);
  if (!r) return Fail(r.error());
  return Bool(!*r);
}
Result<Value> fn_ge(Args a) {
  auto r = lt(a[0], a[1]);
  if (!r) return Fail(r.error());
  return Bool(!*r);
}

constexpr Param V = Param::Value, A = Param::Any, S = Param::String;

// The position of a row is its identity: BuiltinAt takes the number that parse::FunctionIndex
// gives for a name, so rows must not be moved or inserted without keeping the two in step. The
// counts are the preconditions that the functions rely on, such as two arguments for lt.
const Builtin kBuiltins[] = {
    {"and", 1, true, V, V, fn_and_or},    {"call", 1, true, V, V, fn_call},
    {"html", 0, true, A, A, fn_html},     {"index", 1, true, V, V, fn_index},
    {"slice", 1, true, V, V, fn_slice},   {"js", 0, true, A, A, fn_js},
    {"len", 1, false, V, V, fn_len},      {"not", 1, false, V, V, fn_not},
    {"or", 1, true, V, V, fn_and_or},     {"print", 0, true, A, A, fn_print},
    {"printf", 1, true, S, A, fn_printf}, {"println", 0, true, A, A, fn_println},
    {"urlquery", 0, true, A, A, fn_urlquery}, {"eq", 1, true, V, V, fn_eq},
    {"ge", 2, false, V, V, fn_ge},        {"gt", 2, false, V, V, fn_gt},
    {"le", 2, false, V, V, fn_le},        {"lt", 2, false, V, V, fn_lt},
    {"ne", 2, false, V, V, fn_ne},
};

}  // namespace

// The index is not checked; it must lie between 0 and 18, the last row.
const Builtin& BuiltinAt(int index) { return kBuiltins[index]; }

}  // namespace kelvra::tmpl::detail
