// Go-dialect formatting: the system's texts are written with Go's verbs and
// are used as written.
//
//   Sprintf("%s: parameters are %T, want %s", name, value, want)
//   Errorf("renew against %s: %w", addr, err)   // err becomes the cause
//
// Verbs: %v %+v %s %q %d %x %X %o %b %c %t %T %w %e %f %g %p %%, with width,
// precision, `*`, and the flags `-+ #0`. Padding counts runes. Wrong or missing
// arguments print Go's forms (`%!d(string=x)`, `%!s(MISSING)`,
// `%!(EXTRA int=1)`). Values are printed through their descriptors
// (record.hpp), so any described type prints as Go prints it: records as
// {a b}, lists as [a b], maps as map[k:v], optionals and shared pointers to
// records as &{...}, absent values as <nil>, a type's own String() form, and
// its GoString() under %#v (a time is "time.Date(2024, time.January, ...)").
//
// Where it differs from Go on purpose: a time under a verb that is not one of
// text (%d, %t, %f, ...) prints {} where Go prints its private fields; a list
// under %#v is never "[]T(nil)", as lists are never nil.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/record.hpp"

namespace kelvra::base {

// One formatting argument: a typed reference to a value that outlives the
// call. Text literals are held inline.
class Arg {
 public:
  template <class T>
    requires(!std::is_array_v<std::remove_cvref_t<T>> && !std::is_pointer_v<std::remove_cvref_t<T>> &&
             !std::is_same_v<std::remove_cvref_t<T>, Arg>)
  Arg(const T& v) : ptr_(&v), type_(TypeOf<T>()) {}
  Arg(const char* s) : view_(s ? s : ""), type_(TypeOf<std::string_view>()) {}
  Arg(const Arg& o) : ptr_(o.ptr_), view_(o.view_), type_(o.type_) {}
  Arg& operator=(const Arg& o) {
    ptr_ = o.ptr_;
    view_ = o.view_;
    type_ = o.type_;
    return *this;
  }

  // An argument for a value already known by its typed reference.
  static Arg FromRef(Ref r) {
    Arg a("");
    a.ptr_ = r.ptr;
    a.type_ = r.type;
    return a;
  }

  const void* ptr() const { return ptr_ ? ptr_ : &view_; }
  const TypeDesc* type() const { return type_; }
  Ref ref() const { return Ref{ptr(), type_}; }

 private:
  const void* ptr_ = nullptr;
  std::string_view view_;
  const TypeDesc* type_ = nullptr;
};

std::string Vsprintf(std::string_view format, std::span<const Arg> args);
// Like Vsprintf; the first %w argument that is an error becomes the cause.
Error Verrorf(std::string_view format, std::span<const Arg> args);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return Vsprintf(format, {});
  } else {
    const Arg list[] = {Arg(args)...};
    return Vsprintf(format, list);
  }
}

template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return Verrorf(format, {});
  } else {
    const Arg list[] = {Arg(args)...};
    return Verrorf(format, list);
  }
}

// Go's %v of one value (fmt.Sprint of a single operand).
std::string FormatValue(Ref v);

// Width of a text in runes (invalid bytes count one each), as fmt pads.
size_t RuneCount(std::string_view s);

}  // namespace kelvra::base
