// UTF-8 as Go's unicode/utf8 sees it: decoding with RuneError for invalid
// bytes (overlong forms, surrogates and values past U+10FFFF are invalid),
// validity, rune counts and encoding.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelvra::base::utf8 {

inline constexpr char32_t RuneError = 0xFFFD;
inline constexpr char32_t MaxRune = 0x10FFFF;

struct Decoded {
  char32_t rune = RuneError;
  size_t size = 0;  // bytes consumed: 0 for empty input, 1 for an invalid byte
};

// The first rune of s (Go's DecodeRuneInString): {RuneError, 1} for an
// invalid byte, {RuneError, 0} for empty input.
Decoded DecodeRune(std::string_view s);
// The last rune of s (Go's DecodeLastRuneInString): {RuneError, 1} when s
// ends in an invalid byte, {RuneError, 0} for empty input.
Decoded DecodeLastRune(std::string_view s);
// Go's strings.TrimSpace: s without the white space (unicode.IsSpace) at
// its ends; an invalid byte is no space.
std::string_view TrimSpace(std::string_view s);
// Whether r is a Unicode scalar value (not a surrogate, at most MaxRune).
bool ValidRune(char32_t r);
// Whether s is entirely valid UTF-8.
bool Valid(std::string_view s);
// Runes in s; each invalid byte counts as one.
size_t RuneCount(std::string_view s);
// Appends r's encoding; invalid runes append U+FFFD.
void AppendRune(std::string& out, char32_t r);
// Go's strings.EqualFold: the texts are equal under simple Unicode case
// folding (an invalid byte reads as U+FFFD).
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace kelvra::base::utf8
