// The text of an operation record: a view that never needs freeing.
//
// A record declared with text literals (every registration does) points at
// the literals themselves, so registering an operation neither measures,
// copies nor allocates its name, summary or route. Text built at run time (a
// std::string, a const char* or a view) is copied once into a pool kept for
// the life of the process, as the records themselves are. Every Text ends in
// a NUL, so c_str() is always there.
//
// It reads like the std::string the records held before: it is a
// std::string_view, converts to std::string where one is wanted, and joins
// with + into a std::string.
//
// A char array is taken for a literal and is not copied: build a record from
// a buffer through std::string.
#pragma once

#include <concepts>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/record.hpp"

namespace kelvra::opreg {

class Text : public std::string_view {
 public:
  constexpr Text() : std::string_view("", 0) {}
  // A literal: kept as it is.
  template <size_t N>
  constexpr Text(const char (&literal)[N]) : std::string_view(literal, std::char_traits<char>::length(literal)) {}
  // Anything else that reads as text: copied into the process's pool.
  template <class S>
    requires(!std::is_array_v<S> && !std::is_same_v<S, Text> && std::is_convertible_v<const S&, std::string_view>)
  Text(const S& text) : std::string_view(intern(std::string_view(text))) {}

  operator std::string() const { return std::string(data(), size()); }
  const char* c_str() const { return data(); }
  // As std::string's: a copy, not a view into the record.
  std::string substr(size_t pos = 0, size_t n = npos) const { return std::string(std::string_view::substr(pos, n)); }

  friend std::string operator+(const Text& a, const Text& b) { return join(a, b); }
  friend std::string operator+(const Text& a, const char* b) { return join(a, b); }
  friend std::string operator+(const char* a, const Text& b) { return join(a, b); }
  friend std::string operator+(const Text& a, char b) { return join(a, std::string_view(&b, 1)); }
  friend std::string operator+(char a, const Text& b) { return join(std::string_view(&a, 1), b); }
  friend std::string operator+(const Text& a, const std::string& b) { return join(a, b); }
  friend std::string operator+(const std::string& a, const Text& b) { return join(a, b); }
  friend std::string operator+(std::string&& a, const Text& b) { return std::move(a.append(b)); }

 private:
  static std::string_view intern(std::string_view text);
  static std::string join(std::string_view a, std::string_view b) {
    std::string out;
    out.reserve(a.size() + b.size());
    out.append(a).append(b);
    return out;
  }
};

// Formats as the text it holds.
inline const base::TypeDesc* kelvra_describe(const Text*) { return base::TypeOf<std::string_view>(); }

}  // namespace kelvra::opreg
