// Record descriptors: run-time type descriptions that drive formatting, JSON,
// YAML, binding, rendering, templates and the API description.
//
// Every type the program reflects over has one `TypeDesc`, reached through
// `TypeOf<T>()`, which returns the same pointer for the same T everywhere in
// the process (so descriptors compare by address). Scalars, strings, lists,
// maps, optionals, shared pointers, errors and `Any` are described here;
// a record is described once, next to its declaration, with KV_RECORD:
//
//   struct AccountAddParams {
//     std::string Name, Type;
//     int64_t CPU = 0;
//   };
//   KV_RECORD(AccountAddParams,
//     KV_FIELD(Name, R"(json:"account" arg:"1" validate:"username")"),
//     KV_FIELD(Type, R"(json:"type" cli:"type" enum:"user,reseller,admin")"),
//     KV_FIELD(CPU, R"(json:"cpu_percent" cli:"cpu")"));
//
// KV_RECORD must stand in the namespace of the record (it defines a function
// found by argument-dependent lookup). A member whose declared name starts
// with a lower-case letter is private, as in Go. KV_EMBED(member) declares an
// embedded record whose fields are promoted in JSON and YAML.
//
// Tags use Go's struct-tag syntax (key:"value" pairs separated by blanks, the
// value a Go string literal). They are parsed once, when the descriptor is
// built; a malformed tag is kept as `FieldDesc::tag_error` for the registry's
// validation to report.
//
// A type may carry its own text form and codecs:
//   - a member `std::string String() const` is its text form (Go's Stringer),
//     `std::string GoString() const` its %#v form (Go's GoStringer);
//   - a member `std::string Text() const` makes a result render itself
//     (TextRenderer), `int ExitCode() const` sets the exit status (ExitCoder);
//   - a custom Node form through `KV_CODEC`-style hooks set on the descriptor
//     (`encode`/`decode`), used by both JSON and YAML.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/node.hpp"

namespace kelvra::base {

enum class Kind : unsigned char {
  Bool,
  Int,       // signed integer of `bits` width
  Uint,      // unsigned integer of `bits` width
  Float,     // binary floating point of `bits` width
  String,    // std::string (or a read-only view for formatting arguments)
  List,      // std::vector<elem>
  Map,       // std::map<key, elem>, iterated in ascending key order
  Record,    // a KV_RECORD type
  Optional,  // std::optional<elem>: absent or a value
  Pointer,   // std::shared_ptr<elem>: nil or a shared value
  Error,     // base::Error
  Any,       // base::Any: a boxed value of any described type
};

struct TypeDesc;
using TypeFn = const TypeDesc* (*)();

// One parsed struct tag: key and unquoted value pairs in written order.
struct StructTag {
  std::vector<std::pair<std::string, std::string>> pairs;
  // Go's StructTag.Lookup: the value of key and whether it is present.
  std::optional<std::string_view> Lookup(std::string_view key) const;
};

// Parses a tag in Go's syntax. Errors name the offending text.
Result<StructTag> ParseStructTag(std::string_view tag);

struct FieldDesc {
  std::string_view name;  // declared member name, e.g. "PHPWorkers"
  std::string_view raw_tag;
  TypeFn type_fn = nullptr;
  void* (*ptr)(void* record) = nullptr;
  bool embedded = false;
  StructTag tag;   // parsed once
  Error tag_error;  // set when raw_tag is malformed

  const TypeDesc* type() const { return type_fn(); }
  // Public members start with an upper-case letter, as in Go.
  bool Public() const { return !name.empty() && name[0] >= 'A' && name[0] <= 'Z'; }
  std::optional<std::string_view> Tag(std::string_view key) const { return tag.Lookup(key); }
  void* Get(void* record) const { return ptr(record); }
  const void* Get(const void* record) const { return ptr(const_cast<void*>(record)); }
};

struct TypeDesc {
  Kind kind = Kind::Record;
  std::string name;  // Go-style name for %T and messages: "string", "int64", "[]string", "AccountAddParams"
  std::string module;  // a record's: the folder of the source that describes it ("web"); else empty
  unsigned char bits = 0;
  TypeFn elem_fn = nullptr;  // List and Map element, Optional and Pointer target
  TypeFn key_fn = nullptr;   // Map key
  std::vector<FieldDesc> fields;  // Record members in declaration order

  // Value lifecycle (every kind).
  void* (*create)() = nullptr;  // new default value
  void (*destroy)(void*) = nullptr;
  void (*copy)(void* dst, const void* src) = nullptr;

  // Scalars.
  bool (*get_bool)(const void*) = nullptr;
  void (*set_bool)(void*, bool) = nullptr;
  int64_t (*get_int)(const void*) = nullptr;
  void (*set_int)(void*, int64_t) = nullptr;  // truncates to `bits`; callers range-check
  uint64_t (*get_uint)(const void*) = nullptr;
  void (*set_uint)(void*, uint64_t) = nullptr;
  double (*get_float)(const void*) = nullptr;
  void (*set_float)(void*, double) = nullptr;
  std::string_view (*get_string)(const void*) = nullptr;
  void (*set_string)(void*, std::string) = nullptr;  // null for read-only views

  // Lists.
  size_t (*len)(const void*) = nullptr;  // also Map
  void* (*index)(void*, size_t) = nullptr;
  void (*resize)(void*, size_t) = nullptr;

  // Maps: visit entries in ascending key order; insert returns the value slot
  // for key (created when missing).
  void (*each)(const void*, void* ctx, void (*fn)(void* ctx, const void* key, const void* value)) = nullptr;
  void* (*insert)(void*, const void* key) = nullptr;

  // Optional, Pointer and Any: whether a value is there, the value, and
  // making one (a default value of the target type; not for Any).
  bool (*has)(const void*) = nullptr;
  void* (*deref)(void*) = nullptr;
  void* (*emplace)(void*) = nullptr;
  void (*reset)(void*) = nullptr;
  const TypeDesc* (*dynamic_type)(const void*) = nullptr;  // Any: the boxed type

  // Error: the error handle.
  const base::Error* (*get_error)(const void*) = nullptr;

  // Methods found on the type.
  std::string (*to_string)(const void*) = nullptr;  // String(): its own text form
  std::string (*go_string)(const void*) = nullptr;  // GoString(): its %#v form (GoStringer)
  std::string (*text)(const void*) = nullptr;       // Text(): TextRenderer
  int (*exit_code)(const void*) = nullptr;          // ExitCode(): ExitCoder

  // A custom form replacing the kind's default in JSON and YAML.
  Node (*encode)(const void*, Format) = nullptr;
  Result<void> (*decode)(void*, const Node&, Format) = nullptr;
  // With a custom form: whether the value counts as empty for omitempty.
  bool (*is_empty)(const void*) = nullptr;

  const TypeDesc* elem() const { return elem_fn(); }
  const TypeDesc* key() const { return key_fn(); }
  bool IsRecord() const { return kind == Kind::Record; }
};

// A typed reference to a value.
struct Ref {
  const void* ptr = nullptr;
  const TypeDesc* type = nullptr;
};

// ---- describing types -------------------------------------------------------

template <class T>
struct Describe;  // specialised below; records go through kelvra_describe

template <class T>
concept Described = requires(const T* p) {
  { kelvra_describe(p) } -> std::convertible_to<const TypeDesc*>;
};

template <class T>
const TypeDesc* TypeOf() {
  using U = std::remove_cvref_t<T>;
  if constexpr (Described<U>) {
    return kelvra_describe(static_cast<const U*>(nullptr));
  } else {
    return Describe<U>::Get();
  }
}

template <class T>
Ref RefOf(const T& v) {
  return Ref{&v, TypeOf<T>()};
}

namespace detail {

template <class T>
void FillLifecycle(TypeDesc& d) {
  if constexpr (std::is_default_constructible_v<T>) d.create = [] { return static_cast<void*>(new T()); };
  d.destroy = [](void* p) { delete static_cast<T*>(p); };
  if constexpr (std::is_copy_assignable_v<T>)
    d.copy = [](void* dst, const void* src) { *static_cast<T*>(dst) = *static_cast<const T*>(src); };
}

template <class T>
void FillMethods(TypeDesc& d) {
  if constexpr (requires(const T& v) { { v.String() } -> std::convertible_to<std::string>; })
    d.to_string = [](const void* p) { return std::string(static_cast<const T*>(p)->String()); };
  if constexpr (requires(const T& v) { { v.GoString() } -> std::convertible_to<std::string>; })
    d.go_string = [](const void* p) { return std::string(static_cast<const T*>(p)->GoString()); };
  if constexpr (requires(const T& v) { { v.Text() } -> std::convertible_to<std::string>; })
    d.text = [](const void* p) { return std::string(static_cast<const T*>(p)->Text()); };
  if constexpr (requires(const T& v) { { v.ExitCode() } -> std::convertible_to<int>; })
    d.exit_code = [](const void* p) { return static_cast<int>(static_cast<const T*>(p)->ExitCode()); };
}

template <class T>
std::string IntName() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1: return s ? "int8" : "uint8";
    case 2: return s ? "int16" : "uint16";
    case 4: return s ? "int32" : "uint32";
    default: return s ? "int64" : "uint64";
  }
}

// The name of the folder holding `file` ("src/web/domain.hpp" gives "web").
std::string ModuleOf(std::string_view file);

}  // namespace detail

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
struct Describe<T> {
  static const TypeDesc* Get() {
    static const TypeDesc d = [] {
      TypeDesc t;
      t.bits = sizeof(T) * 8;
      t.name = detail::IntName<T>();
      if constexpr (std::is_signed_v<T>) {
        t.kind = Kind::Int;
        t.get_int = [](const void* p) { return static_cast<int64_t>(*static_cast<const T*>(p)); };
        t.set_int = [](void* p, int64_t v) { *static_cast<T*>(p) = static_cast<T>(v); };
      } else {
        t.kind = Kind::Uint;
        t.get_uint = [](const void* p) { return static_cast<uint64_t>(*static_cast<const T*>(p)); };
        t.set_uint = [](void* p, uint64_t v) { *static_cast<T*>(p) = static_cast<T>(v); };
      }
      detail::FillLifecycle<T>(t);
      return t;
    }();
    return &d;
  }
};

template <>
struct Describe<bool> {
  static const TypeDesc* Get();
};
template <>
struct Describe<char> {  // a single byte formats as a number, like Go's byte
  static const TypeDesc* Get();
};
template <>
struct Describe<float> {
  static const TypeDesc* Get();
};
template <>
struct Describe<double> {
  static const TypeDesc* Get();
};
template <>
struct Describe<std::string> {
  static const TypeDesc* Get();
};
template <>
struct Describe<std::string_view> {  // read-only: formatting arguments only
  static const TypeDesc* Get();
};
template <>
struct Describe<base::Error> {
  static const TypeDesc* Get();
};

template <class E>
struct Describe<std::vector<E>> {
  static const TypeDesc* Get() {
    using V = std::vector<E>;
    static const TypeDesc d = [] {
      TypeDesc t;
      t.kind = Kind::List;
      t.elem_fn = &TypeOf<E>;
      t.name = "[]" + TypeOf<E>()->name;
      t.len = [](const void* p) { return static_cast<const V*>(p)->size(); };
      if constexpr (!std::is_same_v<E, bool>) {
        t.index = [](void* p, size_t i) { return static_cast<void*>(&(*static_cast<V*>(p))[i]); };
      }
      t.resize = [](void* p, size_t n) { static_cast<V*>(p)->resize(n); };
      detail::FillLifecycle<V>(t);
      return t;
    }();
    return &d;
  }
};

template <class K, class E>
struct Describe<std::map<K, E>> {
  static const TypeDesc* Get() {
    using M = std::map<K, E>;
    static const TypeDesc d = [] {
      TypeDesc t;
      t.kind = Kind::Map;
      t.key_fn = &TypeOf<K>;
      t.elem_fn = &TypeOf<E>;
      t.name = "map[" + TypeOf<K>()->name + "]" + TypeOf<E>()->name;
      t.len = [](const void* p) { return static_cast<const M*>(p)->size(); };
      t.each = [](const void* p, void* ctx, void (*fn)(void*, const void*, const void*)) {
        for (auto& [k, v] : *static_cast<const M*>(p)) fn(ctx, &k, &v);
      };
      t.insert = [](void* p, const void* k) {
        return static_cast<void*>(&(*static_cast<M*>(p))[*static_cast<const K*>(k)]);
      };
      detail::FillLifecycle<M>(t);
      return t;
    }();
    return &d;
  }
};

template <class E>
struct Describe<std::optional<E>> {
  static const TypeDesc* Get() {
    using O = std::optional<E>;
    static const TypeDesc d = [] {
      TypeDesc t;
      t.kind = Kind::Optional;
      t.elem_fn = &TypeOf<E>;
      t.name = "*" + TypeOf<E>()->name;
      t.has = [](const void* p) { return static_cast<const O*>(p)->has_value(); };
      t.deref = [](void* p) { return static_cast<void*>(&**static_cast<O*>(p)); };
      t.emplace = [](void* p) { return static_cast<void*>(&static_cast<O*>(p)->emplace()); };
      t.reset = [](void* p) { static_cast<O*>(p)->reset(); };
      detail::FillLifecycle<O>(t);
      return t;
    }();
    return &d;
  }
};

template <class E>
struct Describe<std::shared_ptr<E>> {
  static const TypeDesc* Get() {
    using P = std::shared_ptr<E>;
    static const TypeDesc d = [] {
      TypeDesc t;
      t.kind = Kind::Pointer;
      t.elem_fn = &TypeOf<E>;
      t.name = "*" + TypeOf<E>()->name;
      t.has = [](const void* p) { return static_cast<bool>(*static_cast<const P*>(p)); };
      t.deref = [](void* p) { return static_cast<void*>(static_cast<P*>(p)->get()); };
      if constexpr (std::is_default_constructible_v<E>)
        t.emplace = [](void* p) {
          auto& sp = *static_cast<P*>(p);
          sp = std::make_shared<E>();
          return static_cast<void*>(sp.get());
        };
      t.reset = [](void* p) { static_cast<P*>(p)->reset(); };
      detail::FillLifecycle<P>(t);
      return t;
    }();
    return &d;
  }
};

// ---- records ----------------------------------------------------------------

template <class MP>
struct MemberOf;
template <class C, class M>
struct MemberOf<M C::*> {
  using Class = C;
  using Type = M;
};

// What KV_FIELD writes down about a member: plain values, which one function
// of record.cpp (detail::MakeRecord) turns into the field descriptors, so a
// record's describing function compiles to a few stores and a call instead
// of code that builds, moves and destroys every field's descriptor. `ptr` is
// a capture-free lambda written inside the record's kelvra_describe, so it
// stays private to the record (also for records in unnamed namespaces).
struct FieldSpec {
  std::string_view name;
  std::string_view tag;
  TypeFn type_fn = nullptr;
  void* (*ptr)(void*) = nullptr;
  bool embedded = false;
};

template <class MP>
constexpr FieldSpec MakeField(std::string_view name, std::string_view tag, void* (*ptr)(void*), bool embedded = false) {
  return FieldSpec{name, tag, &TypeOf<typename MemberOf<MP>::Type>, ptr, embedded};
}

namespace detail {
// Sets a record's kind, name, module and fields, their tags parsed.
void MakeRecord(TypeDesc& d, std::string_view name, std::initializer_list<FieldSpec> fields, const char* file);
}  // namespace detail

// The record's module is the folder of the source that describes it (where
// this is called). Only the file is taken, as a literal: a whole
// std::source_location is a static of its own per call site, with two
// pointers that the loader relocates at every start.
template <class T>
TypeDesc RecordType(std::string_view name, std::initializer_list<FieldSpec> fields, const char* file = __builtin_FILE()) {
  TypeDesc t;
  detail::FillLifecycle<T>(t);
  detail::FillMethods<T>(t);
  detail::MakeRecord(t, name, fields, file);
  return t;
}

#define KV_MEMBER_PTR(member) [](void* kv_p) -> void* { return &(static_cast<kv_self*>(kv_p)->member); }
#define KV_FIELD(member, tag) \
  ::kelvra::base::MakeField<decltype(&kv_self::member)>(#member, tag, KV_MEMBER_PTR(member))
#define KV_EMBED(member) \
  ::kelvra::base::MakeField<decltype(&kv_self::member)>(#member, "", KV_MEMBER_PTR(member), true)
#define KV_RECORD(Type, ...) KV_RECORD_NAMED(Type, #Type, __VA_ARGS__)
// A record described under another name than its declared one (as %T and
// error texts print it).
//
// The describing function is a template of the record's own type (kv_self,
// never given), so its body, the field descriptors and the record's copy,
// destruction and methods behind them, is instantiated only in a source that
// asks for the descriptor, not in every source that includes the header.
#define KV_RECORD_NAMED(Type, Name, ...)                                             \
  template <class kv_self = Type>                                                    \
  [[maybe_unused]] const ::kelvra::base::TypeDesc* kelvra_describe(const Type*) {    \
    static const ::kelvra::base::TypeDesc kv_desc =                                  \
        ::kelvra::base::RecordType<kv_self>(Name, {__VA_ARGS__});                    \
    return &kv_desc;                                                                 \
  }

// ---- Any: a boxed value of any described type ---------------------------------

class Any {
 public:
  Any() = default;
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, Any>)
  static Any Of(T&& v) {
    using U = std::remove_cvref_t<T>;
    Any a;
    a.p_ = std::make_shared<U>(std::forward<T>(v));
    a.t_ = TypeOf<U>();
    return a;
  }
  bool HasValue() const { return p_ != nullptr; }
  const TypeDesc* Type() const { return t_; }
  const void* Ptr() const { return p_.get(); }
  void* Ptr() { return p_.get(); }
  Ref AsRef() const { return Ref{p_.get(), t_}; }
  // The value when it holds exactly T, else nullptr.
  template <class T>
  const T* Get() const {
    return t_ == TypeOf<T>() ? static_cast<const T*>(p_.get()) : nullptr;
  }
  template <class T>
  T* Get() {
    return t_ == TypeOf<T>() ? static_cast<T*>(p_.get()) : nullptr;
  }
  // Adopts a value made by `type->create()`.
  static Any Adopt(void* p, const TypeDesc* type) {
    Any a;
    a.p_ = std::shared_ptr<void>(p, type->destroy);
    a.t_ = type;
    return a;
  }

 private:
  std::shared_ptr<void> p_;
  const TypeDesc* t_ = nullptr;
};

template <>
struct Describe<Any> {
  static const TypeDesc* Get();
};

}  // namespace kelvra::base
