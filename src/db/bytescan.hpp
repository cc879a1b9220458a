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

//
// Where the processor has AVX2, the line is first read thirty-two bytes at a
// step against the first bytes of every word at once (up to four: as many as
// the shortest word has): each word's prefix gets one of eight bits, and two
// tables of sixteen entries a byte position, one for each half of the byte,
// hold the bits of the prefixes that byte may begin. A position where some
// bit survives every byte of the prefix is checked whole. The tables add
// only a few near misses of their own, so a line of text (where the first
// two letters of a word stand often) costs few checks.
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
  // The wide steps over the line: where they stopped, the words found before.
  size_t inWide(std::string_view line, uint32_t& found) const;

  std::vector<std::string> words_;  // lower-cased
  std::vector<uint16_t> pairs_;     // the first two bytes of each, lower-cased
  std::vector<uint16_t> lanes_;     // the same without repeats
  bool wide_ = false;               // the processor has AVX2
  size_t prefix_ = 0;               // the bytes of each word the wide steps compare
  uint8_t low_[4][16] = {}, high_[4][16] = {};  // by position and half of a byte: the prefixes' bits
};

}  // namespace kelvra::db
