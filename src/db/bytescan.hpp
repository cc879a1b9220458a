// Byte scanning for the dump scanner, sixteen bytes at a step where the
// processor allows: the first of a few bytes, and which of a few words a line
// holds.
//
// The dump scanner asks a long line (an extended INSERT of megabytes) for a
// dozen words before it runs the patterns that need them; one search per word
// read the line a dozen times. A wordSet reads it once, sixteen bytes at a
// step where the processor allows, looking for the first two letters of every
// word at once, and checks the whole word only where they stand.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace kelvra::db {

// The count of bytes of s before the first a, b or c (s.size() when none).
size_t firstOf(std::string_view s, char a, char b, char c);

class wordSet {
 public:
  // Up to 32 words of two bytes or more, matched without regard to the case
  // of ASCII letters (as indexFold does).
  explicit wordSet(std::initializer_list<std::string_view> words);
  // Bit i set when the line holds words[i].
  uint32_t In(std::string_view line) const;

 private:
  // The words found at `at` (the line's bytes from there to its end).
  uint32_t at(std::string_view rest) const;

  std::vector<std::string> words_;  // lower-cased
  std::vector<uint16_t> pairs_;     // the first two bytes of each, lower-cased
  std::vector<uint16_t> lanes_;     // the same without repeats
};

}  // namespace kelvra::db
