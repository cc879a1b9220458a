// Go's strconv for the texts the system writes and reads: quoting, unquoting,
// and the number and boolean syntaxes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kelvra::base {

// strconv.Quote: a double-quoted Go string literal; non-printable runes and
// invalid UTF-8 bytes are escaped (\x.., \u...., \U........).
std::string Quote(std::string_view s);
// strconv.QuoteToASCII: like Quote, but every non-ASCII rune is escaped.
std::string QuoteToASCII(std::string_view s);
// strconv.QuoteRune: a single-quoted rune literal.
std::string QuoteRune(char32_t r);
// strconv.QuoteRuneToASCII: like QuoteRune, with every non-ASCII rune escaped.
std::string QuoteRuneToASCII(char32_t r);
// strconv.IsPrint: letters, marks, numbers, punctuation, symbols and U+0020
// (Unicode 13.0, as Go 1.19; base/unicode.hpp).
bool IsPrint(char32_t r);
// unicode.IsLetter and unicode.IsDigit (Unicode 13.0, as Go 1.19's tables;
// yaml.v3 orders map keys by them).
bool IsLetter(char32_t r);
bool IsDigit(char32_t r);
// strconv.CanBackquote: whether s fits a `...` literal unchanged.
bool CanBackquote(std::string_view s);
// strconv.Unquote: a "..." or `...` literal (and '.' rune literals) to its text.
// Error texts are Go's: "invalid syntax".
Result<std::string> Unquote(std::string_view s);

// The causes of the parse errors below (Go's strconv.ErrSyntax, ErrRange), for Is.
const Error& ErrSyntax();
const Error& ErrRange();

// strconv.ParseInt(s, 10, bits) and ParseUint; errors are Go's
// `strconv.ParseInt: parsing "x": invalid syntax` / `value out of range`.
Result<int64_t> ParseInt(std::string_view s, int bits = 64);
Result<uint64_t> ParseUint(std::string_view s, int bits = 64);
// strconv.ParseBool: 1 t T TRUE true True 0 f F FALSE false False.
Result<bool> ParseBool(std::string_view s);
// strconv.ParseFloat(s, 64).
Result<double> ParseFloat(std::string_view s);
// strconv.FormatFloat(f, fmt, prec, 64); prec -1 is the shortest exact form.
std::string FormatFloat(double f, char fmt, int prec, int bits = 64);

// url.QueryEscape: ASCII letters, digits and "-_.~" as they are, a space as
// "+", every other byte as "%XX".
std::string QueryEscape(std::string_view s);

}  // namespace kelvra::base
