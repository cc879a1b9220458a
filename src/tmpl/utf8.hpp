// UTF-8 and character-class helpers the lexer and the escaping functions share.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace kelvra::tmpl {

// The first rune of s and its width in bytes; an invalid byte is U+FFFD of width 1.
std::pair<char32_t, int> DecodeRune(std::string_view s);
void AppendRune(std::string& out, char32_t r);
size_t RuneCount(std::string_view s);
// The first n runes of s.
std::string_view TruncateRunes(std::string_view s, size_t n);

// Go's unicode.IsLetter, IsDigit and strconv.IsPrint (base/unicode.hpp).
bool IsLetter(char32_t r);
bool IsDigit(char32_t r);
bool IsPrint(char32_t r);

// Go's %#U: U+0041 'A' (the character only when printable).
std::string FormatRuneU(char32_t r);
// Go's %q of a text.
std::string QuoteGo(std::string_view s);

}  // namespace kelvra::tmpl
