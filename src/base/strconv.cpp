/*
 * Converts strings, runes, integers, booleans and floats to and from Go's textual forms. The
 * quoting functions share one loop that escapes a rune at a time, and Unquote reads such literals
 * back with a scanner of its own. The number and boolean parsers wrap their failures in a NumError
 * around one of two fixed causes, while Unquote returns the bare syntax cause. FormatFloat strips
 * the sign first, then picks a layout; most decimal layouts work from a common digit string and
 * decimal point position.
 */
#include "base/ascii.hpp"
#include "base/strconv.hpp"

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "base/numsyntax.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"

namespace kelvra::base {

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// Writes exactly the given number of digits, high nibble first, with leading zeros: 0xe9 with 4
// digits shifts by 12, 8, 4 and 0 and gives 00e9. Higher bits of v are dropped.
void append_hex(std::string& out, uint32_t v, int digits) {
  for (int s = (digits - 1) * 4; s >= 0; s -= 4) out += kLowerHex[(v >> s) & 0xF];
}

// Appends one rune, escaped if it has to be. The order of the tests matters: the quote and the
// backslash are printable, so they must be caught before the printable test lets them through
// bare. Only the quote in use is escaped, so an apostrophe stays plain inside double quotes.
void append_escaped_rune(std::string& out, char32_t r, char quote, bool ascii_only) {
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (ascii_only) {
    if (r < 0x80 && IsPrint(r)) {
      out += static_cast<char>(r);
      return;
    }
  } else if (IsPrint(r)) {
    utf8::AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
  }
  // The byte form is kept for ASCII controls. A control above that range, such as U+0085, takes
  // the four-digit form below.
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    append_hex(out, r, 2);
    return;
  }
  if (!utf8::ValidRune(r)) r = utf8::RuneError;
  if (r < 0x10000) {
    out += "\\u";
    append_hex(out, r, 4);
  } else {
    out += "\\U";
    append_hex(out, r, 8);
  }
}

std::string quote_with(std::string_view s, char quote, bool ascii_only) {
  std::string out;
  out.reserve(s.size() + 2);
  out += quote;
  while (!s.empty()) {
    auto d = utf8::DecodeRune(s);
    // Size 1 together with RuneError marks a byte that does not decode. A real U+FFFD in the text
    // has size 3 and takes the other branch, so the two stay distinct in the output.
    if (d.size == 1 && d.rune == utf8::RuneError) {
      out += "\\x";
      append_hex(out, static_cast<unsigned char>(s[0]), 2);
    } else {
      append_escaped_rune(out, d.rune, quote, ascii_only);
    }
    // The loop ends only because each decode of non-empty input consumes at least one byte.
    s.remove_prefix(d.size);
  }
  out += quote;
  return out;
}

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// *strconv.NumError: "strconv.ParseInt: parsing \"x\": invalid syntax".
class NumError final : public ErrorValue {
 public:
  // Copies both texts, so the error can outlive the string that was being parsed.
  NumError(std::string_view func, std::string_view num, Error err) : func_(func), num_(num), err_(std::move(err)) {}
  std::string Message() const override { return "strconv." + func_ + ": parsing " + Quote(num_) + ": " + err_.Message(); }
  // Exposes the cause, which is what lets callers match ErrSyntax or ErrRange through the wrapper.
  Error Unwrap() const override { return err_; }
  std::string_view TypeName() const override { return "*strconv.NumError"; }

 private:
  std::string func_, num_;
  Error err_;
};

Error syntax_error(std::string_view func, std::string_view s) { return MakeError<NumError>(func, s, ErrSyntax()); }
Error range_error(std::string_view func, std::string_view s) { return MakeError<NumError>(func, s, ErrRange()); }

// Unsigned decimal digits; the error names `func` and `whole`.
Result<uint64_t> parse_digits(std::string_view s, int bits, std::string_view func, std::string_view whole) {
  if (s.empty()) return Fail(syntax_error(func, whole));
  // Shifting a 64-bit value by 64 is undefined, hence the separate case.
  const uint64_t max = bits >= 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return Fail(syntax_error(func, whole));
    const uint64_t d = c - '0';
    // Tests before multiplying. With 8 bits max is 255: n = 25 accepts a 5, since 250 / 10 is 25,
    // but refuses a 6, since 249 / 10 is 24.
    if (n > (max - d) / 10) return Fail(range_error(func, whole));
    n = n * 10 + d;
  }
  return n;
}

// Decimal digits of a finite, non-negative value: the value is 0.d × 10^dp.
struct Digits {
  std::string d;  // no leading zeros; "0" for zero
  int dp = 0;
};

// The shortest digits (sig < 0) or `sig` significant digits, trailing zeros
// dropped, read back from std::to_chars' scientific form.
Digits digits_of(double v, int sig, int bits) {
  char buf[64];
  std::to_chars_result r;
  if (sig < 0) {
    // The shortest digits depend on the type: a float needs fewer to read back as itself, so
    // 32-bit values are narrowed before the conversion.
    r = bits == 32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), std::chars_format::scientific)
                   : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  } else {
    // The precision of scientific form counts digits after the point, one fewer than the
    // significant digits.
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, sig - 1);
  }
  std::string_view s(buf, r.ptr - buf);
  Digits out;
  size_t e = s.find('e');
  for (char c : s.substr(0, e))
    if (c != '.') out.d += c;
  int exp = 0;
  // from_chars accepts a minus sign but not a plus, so a plus is skipped and a minus is left in
  // place.
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exp);
  // Scientific form has one digit before the point, the Digits form none, so the exponent grows by
  // one.
  out.dp = exp + 1;
  while (out.d.size() > 1 && out.d.back() == '0') out.d.pop_back();
  if (out.d == "0") out.dp = 1;
  return out;
}

// Writes one digit, prec more and an exponent of at least two digits. Digits missing from g become
// zeros: "15" with dp = 1 and prec = 3 gives 1.500e+00. Nothing is rounded here, so the caller
// must ask digits_of for the right number of digits.
void fmt_e(std::string& out, const Digits& g, int prec, char e) {
  out += g.d[0];
  if (prec > 0) {
    out += '.';
    int i = 1;
    int m = std::min(static_cast<int>(g.d.size()), prec + 1);
    for (; i < m; i++) out += g.d[i];
    for (; i <= prec; i++) out += '0';
  }
  out += e;
  int exp = g.d == "0" ? 0 : g.dp - 1;
  out += exp < 0 ? '-' : '+';
  if (exp < 0) exp = -exp;
  if (exp < 10) out += '0';
  out += std::to_string(exp);
}

// Lays out the digits without an exponent and without rounding. Positions outside g.d read as zero
// on either side: 1e21 has one digit and dp = 22, so 21 zeros follow it, while 1e-7 has dp = -6,
// so with prec = 7 six zeros come between the point and the 1.
void fmt_f(std::string& out, const Digits& g, int prec) {
  const int nd = static_cast<int>(g.d.size());
  if (g.dp > 0) {
    for (int i = 0; i < g.dp; i++) out += i < nd ? g.d[i] : '0';
  } else {
    out += '0';
  }
  if (prec > 0) {
    out += '.';
    for (int i = 0; i < prec; i++) {
      int j = g.dp + i;
      out += (j >= 0 && j < nd) ? g.d[j] : '0';
    }
  }
}

// %b: decimal mantissa "p" binary exponent, as Go's 'b' format.
void fmt_b(std::string& out, double v, int bits) {
  uint64_t mant;
  int exp;
  if (bits == 32) {
    float f = static_cast<float>(v);
    uint32_t u;
    std::memcpy(&u, &f, 4);
    mant = u & ((1u << 23) - 1);
    exp = (u >> 23) & 0xFF;
    // A zero exponent field means zero or a subnormal: there is no implicit leading bit and the
    // scale is that of field 1. Other values get the bit put back.
    if (exp == 0) exp++; else mant |= 1u << 23;
    exp -= 127 + 23;
  } else {
    uint64_t u;
    std::memcpy(&u, &v, 8);
    mant = u & ((uint64_t{1} << 52) - 1);
    exp = (u >> 52) & 0x7FF;
    if (exp == 0) exp++; else mant |= uint64_t{1} << 52;
    // Removes the bias and counts the mantissa as an integer. For 1.0 the mantissa is 2^52 and the
    // exponent 1023 - 1075 = -52, giving 4503599627370496p-52.
    exp -= 1023 + 52;
  }
  out += std::to_string(mant);
  out += 'p';
  if (exp >= 0) out += '+';
  out += std::to_string(exp);
}

// %x: hexadecimal mantissa and binary exponent, "0x1.8p+01", as Go's fmtX:
// the leading digit is 1 (0 only for zero), subnormals are normalised, and a
// rounding carry moves into the exponent.
void fmt_x(std::string& out, double v, int prec, int bits, bool upper) {
  uint64_t mant;
  int exp, mantbits;
  if (bits == 32) {
    float f = static_cast<float>(v);
    uint32_t u;
    std::memcpy(&u, &f, 4);
    mantbits = 23;
    mant = u & ((1u << 23) - 1);
    exp = (u >> 23) & 0xFF;
    if (exp == 0) exp++; else mant |= uint64_t{1} << 23;
    exp -= 127;
  } else {
    uint64_t u;
    std::memcpy(&u, &v, 8);
    mantbits = 52;
    mant = u & ((uint64_t{1} << 52) - 1);
    exp = (u >> 52) & 0x7FF;
    if (exp == 0) exp++; else mant |= uint64_t{1} << 52;
    exp -= 1023;
  }
  // Without this, zero would show the exponent of the smallest normal numbers.
  if (mant == 0) exp = 0;
  // The leading 1 (if any) at bit 60.
  mant <<= 60 - mantbits;
  // Moves a subnormal's highest set bit up to bit 60, lowering the exponent for each step; a
  // normal value is there already.
  while (mant != 0 && (mant & (uint64_t{1} << 60)) == 0) {
    mant <<= 1;
    exp--;
  }
  // Rounds to prec hex digits; from 15 digits on nothing would be cut off.
  if (prec >= 0 && prec < 15) {
    const unsigned shift = static_cast<unsigned>(prec * 4);
    const uint64_t extra = (mant << shift) & ((uint64_t{1} << 60) - 1);
    mant >>= 60 - shift;
    // Rounds to nearest, ties to even: extra holds the cut-off bits scaled so that half is 2^59,
    // and the low bit of an odd mant tips an exact half upwards. For 3 with prec = 0, mant is 1
    // and extra exactly half, so mant becomes 2, the carry below raises the exponent from 1 to 2,
    // and the result is 0x1p+02.
    if ((extra | (mant & 1)) > (uint64_t{1} << 59)) mant++;
    mant <<= 60 - shift;
    if (mant & (uint64_t{1} << 61)) {  // the carry wrapped around
      mant >>= 1;
      exp++;
    }
  }
  const char* hex = upper ? "0123456789ABCDEF" : kLowerHex;
  out += '0';
  out += upper ? 'X' : 'x';
  out += static_cast<char>('0' + ((mant >> 60) & 1));
  // Pushes the leading digit out of the word and brings the next hex digit to bits 60 to 63, where
  // the loops read it.
  mant <<= 4;
  if (prec < 0 && mant != 0) {
    out += '.';
    // Stops when no set bits remain, so the shortest form has no trailing zeros.
    for (; mant != 0; mant <<= 4) out += hex[(mant >> 60) & 15];
  } else if (prec > 0) {
    out += '.';
    for (int i = 0; i < prec; i++, mant <<= 4) out += hex[(mant >> 60) & 15];
  }
  out += upper ? 'P' : 'p';
  out += exp < 0 ? '-' : '+';
  if (exp < 0) exp = -exp;
  if (exp < 10) out += '0';
  out += std::to_string(exp);
}

}  // namespace

bool IsPrint(char32_t r) { return unicode::IsPrint(r); }
bool IsLetter(char32_t r) { return unicode::IsLetter(r); }
bool IsDigit(char32_t r) { return unicode::IsDigit(r); }

// A raw literal has no escapes, so the text fails on a backquote, a control other than tab, DEL, a
// byte order mark or an invalid byte. The invalid byte is told by its size of 1; an encoded U+FFFD
// is accepted.
bool CanBackquote(std::string_view s) {
  while (!s.empty()) {
    auto d = utf8::DecodeRune(s);
    s.remove_prefix(d.size);
    if (d.size > 1) {
      if (d.rune == 0xFEFF) return false;
      continue;
    }
    if (d.rune == utf8::RuneError) return false;
    if ((d.rune < ' ' && d.rune != '\t') || d.rune == '`' || d.rune == 0x7F) return false;
  }
  return true;
}

std::string Quote(std::string_view s) { return quote_with(s, '"', false); }
std::string QuoteToASCII(std::string_view s) { return quote_with(s, '"', true); }

std::string QuoteRune(char32_t r) {
  std::string out = "'";
  append_escaped_rune(out, utf8::ValidRune(r) ? r : utf8::RuneError, '\'', false);
  return out + "'";
}

std::string QuoteRuneToASCII(char32_t r) {
  std::string out = "'";
  append_escaped_rune(out, utf8::ValidRune(r) ? r : utf8::RuneError, '\'', true);
  return out + "'";
}

const Error& ErrSyntax() {
  // A single object made on first use, so the causes held by different errors can be compared with
  // it.
  static const Error e = New("invalid syntax");
  return e;
}

const Error& ErrRange() {
  static const Error e = New("value out of range");
  return e;
}

Result<std::string> Unquote(std::string_view s) {
  auto syntax = [] { return Fail(ErrSyntax()); };
  if (s.size() < 2) return syntax();
  const char q = s.front();
  if (q != s.back()) return syntax();
  std::string_view body = s.substr(1, s.size() - 2);
  if (q == '`') {
    if (body.find('`') != std::string_view::npos) return syntax();
    std::string out;
    // Go drops carriage returns from raw literals, so they are lost here too.
    for (char c : body)
      if (c != '\r') out += c;
    return out;
  }
  if (q != '"' && q != '\'') return syntax();
  std::string out;
  size_t runes = 0;
  // Each pass consumes one character or one whole escape, so runes counts what a single-quoted
  // literal may hold only once.
  for (size_t i = 0; i < body.size(); runes++) {
    const char c = body[i];
    if (c == q || c == '\n') return syntax();
    if (c != '\\') {
      auto d = utf8::DecodeRune(body.substr(i));
      utf8::AppendRune(out, d.rune);  // an invalid byte reads as U+FFFD
      i += d.size;
      continue;
    }
    // A backslash as the last byte of the body has nothing to escape, as in a literal whose
    // closing quote is itself escaped.
    if (++i >= body.size()) return syntax();
    const char e = body[i++];
    switch (e) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case '\\': out += '\\'; break;
      case '\'':
      case '"':
        // Only the quote that delimits the literal may be escaped.
        if (e != q) return syntax();
        out += e;
        break;
      case 'x':
      case 'u':
      case 'U': {
        const int n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        // i already stands on the first digit; checking the length here keeps the loop inside
        // body.
        if (i + n > body.size()) return syntax();
        uint32_t v = 0;
        for (int k = 0; k < n; k++) {
          int h = hexval(body[i + k]);
          if (h < 0) return syntax();
          v = v * 16 + h;
        }
        i += n;
        if (e == 'x') {
          out += static_cast<char>(v);  // a single byte, possibly not UTF-8
        } else {
          // Rejects surrogates and values above U+10FFFF.
          if (!utf8::ValidRune(v)) return syntax();
          utf8::AppendRune(out, v);
        }
        break;
      }
      default: {
        // Octal escapes have exactly three digits, the first of which is already in e. \101 is 65,
        // the letter A, while \400 is 256 and fails the byte limit below.
        if (e < '0' || e > '7' || i + 2 > body.size()) return syntax();
        uint32_t v = e - '0';
        for (int k = 0; k < 2; k++) {
          const char d = body[i + k];
          if (d < '0' || d > '7') return syntax();
          v = v * 8 + (d - '0');
        }
        if (v > 255) return syntax();
        i += 2;
        out += static_cast<char>(v);
      }
    }
  }
  if (q == '\'' && runes != 1) return syntax();
  return out;
}

Result<int64_t> ParseInt(std::string_view s, int bits) {
  if (bits <= 0 || bits > 64) bits = 64;
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // Parses the magnitude at full 64-bit width; the requested width is applied below, where the
  // sign is known.
  auto u = parse_digits(digits, 64, "ParseInt", s);
  if (!u && u.error().Unwrap() != ErrRange()) return Fail(u.error());
  const uint64_t cutoff = uint64_t{1} << (bits - 1);
  // The negative side reaches one further: with 8 bits the cutoff is 128, so 128 is out of range,
  // -128 fits and -129 does not. Testing !u first keeps a failed result from being read.
  if (!u || (!neg && *u >= cutoff) || (neg && *u > cutoff)) return Fail(range_error("ParseInt", s));
  // Negating while unsigned avoids signed overflow for a magnitude of 2^63.
  return neg ? static_cast<int64_t>(0 - *u) : static_cast<int64_t>(*u);
}

Result<uint64_t> ParseUint(std::string_view s, int bits) {
  if (bits <= 0 || bits > 64) bits = 64;
  return parse_digits(s, bits, "ParseUint", s);
}

Result<bool> ParseBool(std::string_view s) {
  for (auto t : {"1", "t", "T", "TRUE", "true", "True"})
    if (s == t) return true;
  for (auto f : {"0", "f", "F", "FALSE", "false", "False"})
    if (s == f) return false;
  return Fail(syntax_error("ParseBool", s));
}

Result<double> ParseFloat(std::string_view s) {
  auto syntax = [&] { return Fail(syntax_error("ParseFloat", s)); };
  std::string_view t = s;
  // Underscores may separate digits, as in Go's literals ("1_000.5", "0x_1p-2").
  std::string stripped;
  if (s.find('_') != std::string_view::npos) {
    // Checks the full input, since sign and base prefix affect where an underscore may stand, and
    // the checks below see only the stripped text.
    if (!UnderscoreOK(s)) return syntax();
    for (char c : s)
      if (c != '_') stripped += c;
    t = stripped;
  }
  const size_t signed_size = t.size();
  bool neg = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  const double inf = std::numeric_limits<double>::infinity();
  if (ascii::EqualFold(t, "inf") || ascii::EqualFold(t, "infinity")) return neg ? -inf : inf;
  if (ascii::EqualFold(t, "nan")) {
    // A shorter t means a sign was removed; infinity may carry one, NaN may not.
    if (t.size() != signed_size) return syntax();
    return std::numeric_limits<double>::quiet_NaN();
  }
  bool hex = t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X');
  if (hex) {
    t.remove_prefix(2);
    // A hexadecimal mantissa needs a 'p' exponent.
    if (t.find_first_of("pP") == std::string_view::npos) return syntax();
  }
  auto digit = [&](unsigned char c) { return hex ? std::isxdigit(c) : std::isdigit(c); };
  if (t.empty() || !(digit(t[0]) || t[0] == '.')) return syntax();
  {  // Go's syntax exactly: digits with one point, then the exponent's sign and digits
    size_t i = 0, mant = 0;
    bool point = false;
    for (; i < t.size() && (digit(t[i]) || (t[i] == '.' && !point)); i++) {
      if (t[i] == '.') point = true;
      else mant++;
    }
    // Counts digits only, so a lone point fails while "5." and ".5" pass.
    if (mant == 0) return syntax();
    if (i < t.size()) {
      // Setting bit 0x20 lowers an ASCII letter, so both cases match. In hexadecimal an e has
      // already been taken as a digit.
      const char e = static_cast<char>(t[i] | 0x20);
      if (e != (hex ? 'p' : 'e')) return syntax();
      i++;
      if (i < t.size() && (t[i] == '+' || t[i] == '-')) i++;
      if (i == t.size()) return syntax();
      for (; i < t.size(); i++)
        if (!std::isdigit(static_cast<unsigned char>(t[i]))) return syntax();
    }
  }
  double v = 0;
  // from_chars takes neither a leading plus nor a 0x prefix, which is why both were removed above.
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v,
                                   hex ? std::chars_format::hex : std::chars_format::general);
  if (ptr != t.data() + t.size()) return syntax();
  if (ec == std::errc::invalid_argument) return syntax();
  if (ec == std::errc::result_out_of_range) {
    // Overflow is an error; underflow rounds to zero or a subnormal.
    std::string copy(hex ? "0x" : "");
    copy += t;
    errno = 0;
    // from_chars does not say which end of the range was passed, so strtod decides: 1e400 gives
    // infinity and an error, 1e-400 gives 0. It needs a terminated string and the 0x prefix back.
    v = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(v)) return Fail(range_error("ParseFloat", s));
  }
  // Applying the sign last also turns "-0" into negative zero.
  return neg ? -v : v;
}

std::string FormatFloat(double f, char fmt, int prec, int bits) {
  if (bits == 32) f = static_cast<float>(f);
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  std::string out;
  // signbit also catches negative zero, which a comparison with 0 would miss. From here on f is
  // non-negative, as the helpers require.
  if (std::signbit(f)) {
    out += '-';
    f = -f;
  }
  switch (fmt) {
    case 'b':
      fmt_b(out, f, bits);
      return out;
    case 'x':
    case 'X':
      fmt_x(out, f, prec, bits, fmt == 'X');
      return out;
    case 'f':
      if (prec >= 0) {
        char buf[400];
        auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed, prec);
        out.append(buf, r.ptr - buf);
      } else {
        Digits g = digits_of(f, -1, bits);
        // Just enough decimals for all the digits: 1.5 has two digits and dp = 1, so one decimal;
        // 1e21 would come out negative and gets none.
        fmt_f(out, g, std::max(static_cast<int>(g.d.size()) - g.dp, 0));
      }
      return out;
    case 'e':
    case 'E': {
      // One digit stands before the point, so prec decimals need prec + 1 significant digits.
      Digits g = digits_of(f, prec < 0 ? -1 : prec + 1, bits);
      fmt_e(out, g, prec < 0 ? static_cast<int>(g.d.size()) - 1 : prec, fmt);
      return out;
    }
    case 'g':
    case 'G': {
      const bool shortest = prec < 0;
      if (prec == 0) prec = 1;
      Digits g = digits_of(f, prec, bits);
      const int nd = g.d == "0" ? 0 : static_cast<int>(g.d.size());
      const int dp = g.d == "0" ? 0 : g.dp;
      if (shortest) prec = nd;
      int eprec = prec;
      if (eprec > nd && nd >= dp) eprec = nd;
      if (shortest) eprec = 6;
      const int exp = dp - 1;
      // Chooses the exponent form for very small or large values. In shortest form the limit is 6,
      // so 123456 (exponent 5) stays plain and 123456789 (exponent 8) does not. With prec = 2, 100
      // has exponent 2, reaches the limit and becomes 1e+02.
      if (exp < -4 || exp >= eprec) {
        if (prec > nd) prec = nd;
        fmt_e(out, g, std::max(prec - 1, 0), fmt == 'g' ? 'e' : 'E');
        return out;
      }
      // Cuts the precision to the digits that exist, so 1.5 with prec = 5 stays 1.5 and is not
      // padded.
      if (prec > dp) prec = nd;
      fmt_f(out, g, std::max(prec - dp, 0));
      return out;
    }
  }
  // An unknown format letter yields only the percent sign and the letter; the value and its sign
  // are dropped.
  return "%" + std::string(1, fmt);
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that bytes from 0x80 up give valid indexes into kHex. UTF-8 text is escaped byte
  // by byte: é becomes %C3%A9. A literal plus becomes %2B and so differs from an escaped space.
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace kelvra::base
