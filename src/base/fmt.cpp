// Go's fmt, printing through type descriptors. The structure follows Go's
// print.go (argument dispatch, methods, values) and format.go (padding,
// numbers, strings), so the corner cases come out as Go's do.
#include "base/fmt.hpp"

#include <cmath>
#include <cstdint>
#include <vector>

#include "base/strconv.hpp"
#include "base/utf8.hpp"

namespace kelvra::base {

namespace {

// The seventeenth character is no digit: index 16 holds the letter of the 0x or 0X prefix, so its
// case follows the table the caller passes.
constexpr char kLowerDigits[] = "0123456789abcdefx";
constexpr char kUpperDigits[] = "0123456789ABCDEFX";

// Bounds widths, precisions and argument indexes. The limit is inclusive: 1000000 still passes.
bool too_large(int64_t x) { return x > 1000000 || x < -1000000; }

// Reads v.type unchecked, so callers must first rule out the null type that unbox gives for an
// empty Any.
bool has(Ref v) { return v.type->has(v.ptr); }
void* mut(const void* p) { return const_cast<void*>(p); }

// The value inside an Any (repeatedly); a null type for an empty Any.
Ref unbox(Ref v) {
  while (v.type && v.type->kind == Kind::Any) {
    // Callers must test the type of the result before anything else, since an empty Any at any
    // level ends here with a null one.
    if (!has(v)) return {};
    v = Ref{v.type->deref(mut(v.ptr)), v.type->dynamic_type(v.ptr)};
  }
  return v;
}

const Error& error_of(Ref v) { return *v.type->get_error(v.ptr); }

// Go's reflect.TypeOf(x).String() for a value.
std::string type_name(Ref v) {
  // A set error is named by the type it holds at run time. An empty one has no object to ask, so
  // its static name serves.
  if (v.type->kind == Kind::Error && has(v)) return std::string(error_of(v).get()->TypeName());
  return v.type->name;
}

// The test for index matters because bytes_of reads through it; a list without element access does
// not count as bytes.
bool is_bytes(const TypeDesc* t) {
  return t->kind == Kind::List && t->elem()->kind == Kind::Uint && t->elem()->bits == 8 && t->index;
}

std::string bytes_of(Ref v) {
  std::string s;
  size_t n = v.type->len(v.ptr);
  s.reserve(n);
  for (size_t i = 0; i < n; i++) s += *static_cast<const char*>(v.type->index(mut(v.ptr), i));
  return s;
}

// Reset for each verb, so nothing carries over from one verb to the next. wid and prec mean
// something only with their _present flag set.
struct Flags {
  bool plus = false, minus = false, sharp = false, space = false, zero = false;
  bool plusV = false, sharpV = false;  // %+v and %#v
  bool wid_present = false, prec_present = false;
  int wid = 0, prec = 0;
};

// Holds the state of one formatting call. DoPrintf parses a verb into f_ and hands the argument to
// PrintArg, which picks a fmt_ method by kind or goes through handle_methods and print_value. All
// of them append to buf and read f_, so a method that changes a flag for its own use must put it
// back before it returns.
class Printer {
 public:
  // wrap_errs decides whether %w is accepted; without it the verb is reported as a bad one.
  explicit Printer(bool wrap_errs) : wrap_errs_(wrap_errs) {}

  void DoPrintf(std::string_view format, std::span<const Arg> a);
  void PrintArg(Ref v, char32_t verb);

  std::string buf;
  std::vector<size_t> wrapped;  // argument indexes of %w verbs

 private:
  // format.go
  void write_padding(int n);
  void pad(std::string_view s);
  void fmt_integer(uint64_t u, int base, bool is_signed, char32_t verb, const char* digits);
  std::string_view truncate(std::string_view s) const;
  void fmt_s(std::string_view s) { pad(truncate(s)); }
  void fmt_sbx(std::string_view s, const char* digits);
  void fmt_q(std::string_view s);
  void fmt_c(uint64_t c);
  void fmt_qc(uint64_t c);
  void fmt_unicode(uint64_t u);
  void fmt_float(double v, int bits, char verb, int prec);
  void fmt_0x64(uint64_t v, bool leading0x);

  // print.go
  void bad_verb(char32_t verb, Ref v);
  void fmt_bool(bool b, char32_t verb, Ref v);
  void fmt_int(uint64_t u, bool is_signed, char32_t verb, Ref v);
  void fmt_float_verb(double f, int bits, char32_t verb, Ref v);
  void fmt_string(std::string_view s, char32_t verb, Ref v);
  void fmt_bytes(Ref v, char32_t verb);
  void fmt_pointer(Ref v, char32_t verb);
  bool handle_methods(Ref v, char32_t verb);
  void print_value(Ref v, char32_t verb, int depth, bool methods);

  bool int_from_arg(std::span<const Arg> a, size_t& arg_num, int& out);
  bool arg_number(size_t& arg_num, std::string_view format, size_t& i, size_t num_args);

  Flags f_;
  // True while bad_verb prints the offending value; it keeps handle_methods from calling that
  // value's text forms.
  bool erroring_ = false;
  bool wrap_errs_;
  // Set once the format uses an explicit index such as [2]; unused arguments are then no longer
  // reported as extra.
  bool reordered_ = false;
  // Cleared by a wrong or misplaced index and set again for each verb, so one BADINDEX does not
  // spoil the verbs after it.
  bool good_arg_num_ = true;
};

// ---- format.go -------------------------------------------------------------

void Printer::write_padding(int n) {
  // Callers pass width minus length, which is negative when the text is already wider than asked.
  if (n <= 0) return;
  // Minus beats zero, because zeros on the right would change a number's value.
  buf.append(static_cast<size_t>(n), f_.zero && !f_.minus ? '0' : ' ');
}

void Printer::pad(std::string_view s) {
  if (!f_.wid_present || f_.wid == 0) {
    buf += s;
    return;
  }
  // Width counts runes, not bytes: a two-byte é under %3s still gets two spaces.
  const int width = f_.wid - static_cast<int>(utf8::RuneCount(s));
  if (!f_.minus) {
    write_padding(width);
    buf += s;
  } else {
    buf += s;
    write_padding(width);
  }
}

// Fills b from its end towards its start: digits, zeros, base prefix, then sign. i is the index of
// the first character in use, so each step lands to the left of the one before.
void Printer::fmt_integer(uint64_t u, int base, bool is_signed, char32_t verb, const char* digits) {
  const bool negative = is_signed && static_cast<int64_t>(u) < 0;
  // Subtracting in unsigned arithmetic gives the magnitude even for INT64_MIN, which has no
  // positive int64_t.
  if (negative) u = 0 - u;
  int prec = 0;
  // An explicit precision overrides the zero flag: %06.3d of 7 gives 007 behind three spaces.
  if (f_.prec_present) {
    prec = f_.prec;
    if (prec == 0 && u == 0) {  // %.0d of 0 prints nothing but padding
      const bool old = f_.zero;
      f_.zero = false;
      write_padding(f_.wid);
      f_.zero = old;
      return;
    }
  } else if (f_.zero && !f_.minus && f_.wid_present) {  // zeros only on the left
    prec = f_.wid;
    // With %05d and -42 the precision drops from 5 to 4, the digits become 0042, and the sign
    // makes it -0042, five wide.
    if (negative || f_.plus || f_.space) prec--;  // room for the sign
  }
  // Base 2 needs the most room: 64 digits, a two-character prefix and a sign make 67. Adding width
  // and precision covers the longest run of zeros, so i does not run below 0.
  std::string b(static_cast<size_t>(68 + f_.wid + prec), '\0');
  size_t i = b.size();
  while (u >= static_cast<uint64_t>(base)) {
    b[--i] = digits[u % base];
    u /= base;
  }
  // The loop leaves the last digit to this line, which is also how 0 comes to print as one digit.
  b[--i] = digits[u];
  while (i > 0 && prec > static_cast<int>(b.size() - i)) b[--i] = '0';
  if (f_.sharp) {
    if (base == 2) {
      b[--i] = 'b';
      b[--i] = '0';
    } else if (base == 8) {
      // Zeros from the precision may already lead: %#o of 8 becomes 010, while %#.4o of 8 stays
      // 0010.
      if (b[i] != '0') b[--i] = '0';
    } else if (base == 16) {
      b[--i] = digits[16];
      b[--i] = '0';
    }
  }
  if (verb == 'O') {
    b[--i] = 'o';
    b[--i] = '0';
  }
  if (negative) {
    b[--i] = '-';
  } else if (f_.plus) {
    b[--i] = '+';
  } else if (f_.space) {
    b[--i] = ' ';
  }
  const bool old = f_.zero;  // zero padding was done as precision above
  f_.zero = false;
  pad(std::string_view(b).substr(i));
  f_.zero = old;
}

// Cuts after prec runes and not inside one: %.2s of héllo keeps hé, which is three bytes. The
// result is a view into s and must not outlive it.
std::string_view Printer::truncate(std::string_view s) const {
  if (!f_.prec_present) return s;
  int n = f_.prec;
  size_t i = 0;
  while (i < s.size()) {
    // Counts down before each rune, so a precision of 0 returns an empty view at once.
    if (--n < 0) return s.substr(0, i);
    i += utf8::DecodeRune(s.substr(i)).size;
  }
  return s;
}

// Writes straight into buf instead of going through pad, so it must work out its own output width
// before the first digit.
void Printer::fmt_sbx(std::string_view s, const char* digits) {
  size_t length = s.size();
  // Precision limits the input bytes, not the hex digits: %.2x prints up to four digits.
  if (f_.prec_present && static_cast<size_t>(f_.prec) < length) length = f_.prec;
  int width = 2 * static_cast<int>(length);
  if (width > 0) {
    if (f_.space) {
      // With both space and sharp each byte has its own prefix. For three bytes that is 6 doubled
      // to 12, plus 2 spaces, 14 in all, as in 0x61 0x62 0x63.
      if (f_.sharp) width *= 2;
      width += static_cast<int>(length) - 1;
    } else if (f_.sharp) {
      width += 2;
    }
  } else {
    // Empty input gets its padding but no 0x, even with the sharp flag.
    if (f_.wid_present) write_padding(f_.wid);
    return;
  }
  if (f_.wid_present && f_.wid > width && !f_.minus) write_padding(f_.wid - width);
  if (f_.sharp) {
    buf += '0';
    buf += digits[16];
  }
  for (size_t i = 0; i < length; i++) {
    if (f_.space && i > 0) {
      buf += ' ';
      if (f_.sharp) {
        buf += '0';
        buf += digits[16];
      }
    }
    const auto c = static_cast<unsigned char>(s[i]);
    buf += digits[c >> 4];
    buf += digits[c & 0xF];
  }
  if (f_.wid_present && f_.wid > width && f_.minus) write_padding(f_.wid - width);
}

void Printer::fmt_q(std::string_view s) {
  // Truncating before quoting keeps the closing quote and leaves escapes uncut.
  s = truncate(s);
  if (f_.sharp && CanBackquote(s)) {
    pad("`" + std::string(s) + "`");
    return;
  }
  pad(f_.plus ? QuoteToASCII(s) : Quote(s));
}

void Printer::fmt_c(uint64_t c) {
  std::string s;
  // The comparison is made in 64 bits before narrowing. 0x100000041 would otherwise turn into the
  // letter A, and a negative integer, which arrives as a huge value, must become RuneError.
  utf8::AppendRune(s, c > utf8::MaxRune ? utf8::RuneError : static_cast<char32_t>(c));
  pad(s);
}

void Printer::fmt_qc(uint64_t c) {
  const char32_t r = c > utf8::MaxRune ? utf8::RuneError : static_cast<char32_t>(c);
  pad(f_.plus ? QuoteRuneToASCII(r) : QuoteRune(r));
}

void Printer::fmt_unicode(uint64_t u) {
  int prec = 4;
  if (f_.prec_present && f_.prec > 4) prec = f_.prec;
  std::string hex;
  // The test comes after the digit is stored, so 0 still yields one digit. %U of 0x41 gives 41,
  // filled up to U+0041; with sharp the character follows in quotes.
  for (uint64_t x = u;; x >>= 4) {
    hex.insert(hex.begin(), kUpperDigits[x & 0xF]);
    if (x < 16) break;
  }
  std::string s = "U+";
  if (static_cast<int>(hex.size()) < prec) s.append(prec - hex.size(), '0');
  s += hex;
  if (f_.sharp && u <= utf8::MaxRune && IsPrint(static_cast<char32_t>(u))) {
    s += " '";
    utf8::AppendRune(s, static_cast<char32_t>(u));
    s += '\'';
  }
  const bool old = f_.zero;
  // Zero padding would land in front of the U+, so spaces are used instead.
  f_.zero = false;
  pad(s);
  f_.zero = old;
}

void Printer::fmt_float(double v, int bits, char verb, int prec) {
  if (f_.prec_present) prec = f_.prec;
  std::string num = FormatFloat(v, verb, prec, bits);
  // From here on num[0] is a sign and num[1] the first character of the number. The tests below
  // rely on that, and an unrequested plus is dropped at the end.
  if (num[0] != '-' && num[0] != '+') num.insert(num.begin(), '+');
  if (f_.space && num[0] == '+' && !f_.plus) num[0] = ' ';
  // Infinities and NaN are not padded with zeros.
  if (num[1] == 'I' || num[1] == 'N') {
    const bool old = f_.zero;
    f_.zero = false;
    // NaN loses the plus added above unless a sign or space was asked for. Infinity keeps it and
    // prints as +Inf.
    if (num[1] == 'N' && !f_.space && !f_.plus) num.erase(0, 1);
    pad(num);
    f_.zero = old;
    return;
  }
  // %#: always a decimal point, and %g keeps its trailing zeros.
  if (f_.sharp && verb != 'b') {
    // digits counts the significant digits still missing. For %#g of 1.5 it starts at 6, the 1 and
    // the 5 bring it to 4, and four zeros give 1.50000.
    int digits = 0;
    if (verb == 'v' || verb == 'g' || verb == 'G' || verb == 'x') digits = prec == -1 ? 6 : prec;
    std::string tail;
    bool has_point = false, nonzero = false;
    for (size_t i = 1; i < num.size(); i++) {
      const char c = num[i];
      if (c == '.') {
        has_point = true;
      } else if (c == 'p' || c == 'P' || ((c == 'e' || c == 'E') && verb != 'x' && verb != 'X')) {
        // The exponent is set aside so that the zeros go before it: 1e+21 becomes 1.00000e+21. In
        // hex forms e is a digit, so there only p starts an exponent.
        tail = num.substr(i);
        num.resize(i);
        break;
      } else {
        // Leading zeros are not significant; in 0.05 counting starts at the 5.
        if (c != '0') nonzero = true;
        if (nonzero) digits--;
      }
    }
    if (!has_point) {
      // A plain 0 was skipped by the loop as a leading zero, yet it counts as one digit here: %#g
      // of 0 gives 0.00000.
      if (num.size() == 2 && num[1] == '0') digits--;
      num += '.';
    }
    // digits is zero or below when the number already has enough digits.
    if (digits > 0) num.append(digits, '0');
    num += tail;
  }
  if (f_.plus || num[0] != '+') {
    // With zero padding the sign goes before the zeros.
    if (f_.zero && !f_.minus && f_.wid_present && f_.wid > static_cast<int>(num.size())) {
      // For %+08.2f of 3.14159 num is +3.14, so the plus goes out first, then three zeros, then
      // 3.14. Plain padding would put the zeros before the sign.
      buf += num[0];
      write_padding(f_.wid - static_cast<int>(num.size()));
      buf.append(num, 1);
      return;
    }
    pad(num);
    return;
  }
  pad(std::string_view(num).substr(1));
}

void Printer::fmt_0x64(uint64_t v, bool leading0x) {
  const bool sharp = f_.sharp;
  // fmt_integer writes the prefix when sharp is set, so the flag is borrowed to carry leading0x
  // and then restored.
  f_.sharp = leading0x;
  fmt_integer(v, 16, false, 'v', kLowerDigits);
  f_.sharp = sharp;
}

// ---- print.go --------------------------------------------------------------

void Printer::bad_verb(char32_t verb, Ref v) {
  // Set before the value is printed, so that its own text forms stay out of the report.
  erroring_ = true;
  buf += "%!";
  utf8::AppendRune(buf, verb);
  buf += '(';
  // PrintArg passes a null type for a nil argument, so %d of an empty Any reads %!d(<nil>).
  if (!v.type) {
    buf += "<nil>";
  } else {
    buf += type_name(v);
    buf += '=';
    print_value(v, 'v', 0, false);
  }
  buf += ')';
  erroring_ = false;
}

void Printer::fmt_bool(bool b, char32_t verb, Ref v) {
  if (verb == 't' || verb == 'v')
    pad(b ? "true" : "false");
  else
    bad_verb(verb, v);
}

// u carries the bits of either kind of integer, with is_signed telling how to read them. v serves
// only the report of a bad verb.
void Printer::fmt_int(uint64_t u, bool is_signed, char32_t verb, Ref v) {
  switch (verb) {
    case 'v':
      // Under %#v unsigned values print in hex and signed ones in decimal: 10 is 0xa or 10.
      if (f_.sharpV && !is_signed)
        fmt_0x64(u, true);
      else
        fmt_integer(u, 10, is_signed, verb, kLowerDigits);
      break;
    case 'd': fmt_integer(u, 10, is_signed, verb, kLowerDigits); break;
    case 'b': fmt_integer(u, 2, is_signed, verb, kLowerDigits); break;
    case 'o':
    case 'O': fmt_integer(u, 8, is_signed, verb, kLowerDigits); break;
    case 'x': fmt_integer(u, 16, is_signed, verb, kLowerDigits); break;
    case 'X': fmt_integer(u, 16, is_signed, verb, kUpperDigits); break;
    case 'c': fmt_c(u); break;
    case 'q': fmt_qc(u); break;
    case 'U': fmt_unicode(u); break;
    default: bad_verb(verb, v);
  }
}

void Printer::fmt_float_verb(double f, int bits, char32_t verb, Ref v) {
  switch (verb) {
    // A precision of -1 asks for the shortest form that reads back the same; one given in the
    // format replaces it in fmt_float.
    case 'v': fmt_float(f, bits, 'g', -1); break;
    case 'b':
    case 'g':
    case 'G':
    case 'x':
    case 'X': fmt_float(f, bits, static_cast<char>(verb), -1); break;
    case 'f':
    case 'F': fmt_float(f, bits, 'f', 6); break;
    case 'e':
    case 'E': fmt_float(f, bits, static_cast<char>(verb), 6); break;
    default: bad_verb(verb, v);
  }
}

void Printer::fmt_string(std::string_view s, char32_t verb, Ref v) {
  switch (verb) {
    case 'v':
      if (f_.sharpV)
        fmt_q(s);
      else
        fmt_s(s);
      break;
    case 's': fmt_s(s); break;
    case 'x': fmt_sbx(s, kLowerDigits); break;
    case 'X': fmt_sbx(s, kUpperDigits); break;
    case 'q': fmt_q(s); break;
    default: bad_verb(verb, v);
  }
}

void Printer::fmt_bytes(Ref v, char32_t verb) {
  switch (verb) {
    case 'v':
    case 'd': {
      const std::string b = bytes_of(v);
      if (f_.sharpV) {
        buf += v.type->name == "[]uint8" ? "[]byte" : v.type->name;
        buf += '{';
        for (size_t i = 0; i < b.size(); i++) {
          if (i > 0) buf += ", ";
          fmt_0x64(static_cast<unsigned char>(b[i]), true);
        }
        buf += '}';
      } else {
        buf += '[';
        for (size_t i = 0; i < b.size(); i++) {
          if (i > 0) buf += ' ';
          // Width applies to each element, not to the list: %3d of the bytes 1 and 2 gives [  1
          // 2].
          fmt_integer(static_cast<unsigned char>(b[i]), 10, false, verb, kLowerDigits);
        }
        buf += ']';
      }
      break;
    }
    case 's': fmt_s(bytes_of(v)); break;
    case 'x': fmt_sbx(bytes_of(v), kLowerDigits); break;
    case 'X': fmt_sbx(bytes_of(v), kUpperDigits); break;
    case 'q': fmt_q(bytes_of(v)); break;
    // Other verbs apply to each element. print_value sends byte lists back here just for s, q, x
    // and X, which are handled above, so the two do not call each other without end.
    default: print_value(v, verb, 0, true);
  }
}

void Printer::fmt_pointer(Ref v, char32_t verb) {
  const TypeDesc* t = v.type;
  const void* p = nullptr;
  switch (t->kind) {
    case Kind::Optional:
    case Kind::Pointer: p = has(v) ? t->deref(mut(v.ptr)) : nullptr; break;
    // A list is identified by its first element's address, so an empty one counts as nil.
    case Kind::List: p = t->len(v.ptr) > 0 && t->index ? t->index(mut(v.ptr), 0) : nullptr; break;
    case Kind::Map: p = v.ptr; break;
    case Kind::Error: p = error_of(v).get(); break;
    default: bad_verb(verb, v); return;
  }
  const auto u = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p));
  switch (verb) {
    case 'v':
      if (f_.sharpV) {
        buf += '(';
        buf += type_name(v);
        buf += ")(";
        if (u == 0)
          buf += "nil";
        else
          fmt_0x64(u, true);
        buf += ')';
      } else if (u == 0) {
        pad("<nil>");
      } else {
        // %v shows the 0x prefix by default, and the sharp flag removes it, as with %p.
        fmt_0x64(u, !f_.sharp);
      }
      break;
    case 'p': fmt_0x64(u, !f_.sharp); break;
    case 'b':
    case 'o':
    case 'd':
    case 'x':
    // These verbs are all ones fmt_int handles, so v, which is not an integer, is not reported as
    // bad there.
    case 'X': fmt_int(u, false, verb, v); break;
    default: bad_verb(verb, v);
  }
}

// Error() and String() forms, for the verbs that print text.
bool Printer::handle_methods(Ref v, char32_t verb) {
  // Returning false means the caller must print the value by its structure; true means the output
  // is done, be it text or a bad-verb report.
  if (erroring_) return false;
  const TypeDesc* t = v.type;
  if (verb == 'w') {
    // %w takes an error, and only in Errorf.
    if (t->kind != Kind::Error || !has(v) || !wrap_errs_) {
      bad_verb(verb, v);
      return true;
    }
    // From here %w behaves as %v. DoPrintf has already moved the plus and sharp flags for both
    // alike.
    verb = 'v';
  }
  if (f_.sharpV) {
    // %#v shows structure, so neither Error() nor String() is used for it, just go_string where
    // the type has one.
    if (!t->go_string) return false;
    fmt_s(t->go_string(v.ptr));
    return true;
  }
  // Numeric verbs skip the text forms: %d of an integer type with a String() form prints the
  // number.
  if (verb != 'v' && verb != 's' && verb != 'x' && verb != 'X' && verb != 'q') return false;
  if (t->kind == Kind::Error) {
    if (!has(v)) return false;
    fmt_string(error_of(v).Message(), verb, v);
    return true;
  }
  if (t->to_string) {
    fmt_string(t->to_string(v.ptr), verb, v);
    return true;
  }
  // A String() form on the target also serves a pointer or optional to it, provided there is a
  // target to call it on.
  if ((t->kind == Kind::Optional || t->kind == Kind::Pointer) && t->elem()->to_string) {
    if (!has(v))
      buf += "<nil>";  // Go's form for a method called on a nil pointer
    else
      fmt_string(t->elem()->to_string(t->deref(mut(v.ptr))), verb, v);
    return true;
  }
  return false;
}

void Printer::PrintArg(Ref v, char32_t verb) {
  v = unbox(v);
  // Folds a nil error into the same null type as an empty Any, so one test below covers both.
  if (v.type && v.type->kind == Kind::Error && !has(v)) v = {};
  if (!v.type) {  // a nil interface: an empty Any or a nil error
    if (verb == 'T' || verb == 'v')
      pad("<nil>");
    else
      bad_verb(verb, v);
    return;
  }
  // %T and %p concern the type or the address, so they are settled before any text form gets a
  // chance.
  if (verb == 'T') {
    fmt_s(type_name(v));
    return;
  }
  if (verb == 'p') {
    fmt_pointer(v, 'p');
    return;
  }
  const TypeDesc* t = v.type;
  // A type with a String() form must try it first, so the direct route by kind is kept for types
  // without one.
  if (!t->to_string) {
    switch (t->kind) {
      case Kind::Bool: fmt_bool(t->get_bool(v.ptr), verb, v); return;
      case Kind::Int: fmt_int(static_cast<uint64_t>(t->get_int(v.ptr)), true, verb, v); return;
      case Kind::Uint: fmt_int(t->get_uint(v.ptr), false, verb, v); return;
      case Kind::Float: fmt_float_verb(t->get_float(v.ptr), t->bits, verb, v); return;
      case Kind::String: fmt_string(t->get_string(v.ptr), verb, v); return;
      default:
        if (is_bytes(t)) {
          fmt_bytes(v, verb);
          return;
        }
    }
  }
  // Text forms are tried here because print_value does not try them at depth 0.
  if (!handle_methods(v, verb)) print_value(v, verb, 0, true);
}

// `methods` is false below a private member, whose values print without
// their String() and Error() forms, as Go cannot call them there.
void Printer::print_value(Ref v, char32_t verb, int depth, bool methods) {
  // At depth 0 the caller has either tried the text forms already or, as bad_verb does, wants them
  // left out.
  if (depth > 0 && methods && handle_methods(v, verb)) return;
  const TypeDesc* t = v.type;
  switch (t->kind) {
    case Kind::Bool: fmt_bool(t->get_bool(v.ptr), verb, v); return;
    case Kind::Int: fmt_int(static_cast<uint64_t>(t->get_int(v.ptr)), true, verb, v); return;
    case Kind::Uint: fmt_int(t->get_uint(v.ptr), false, verb, v); return;
    case Kind::Float: fmt_float_verb(t->get_float(v.ptr), t->bits, verb, v); return;
    case Kind::String: fmt_string(t->get_string(v.ptr), verb, v); return;
    case Kind::Map: {
      buf += f_.sharpV ? t->name + "{" : "map[";
      // The callback captures nothing, so everything it needs travels through the context pointer.
      // first puts separators between entries rather than after them.
      struct Ctx {
        Printer* p;
        const TypeDesc* kt;
        const TypeDesc* vt;
        char32_t verb;
        int depth;
        bool methods;
        bool first;
      } ctx{this, t->key(), t->elem(), verb, depth, methods, true};
      t->each(v.ptr, &ctx, [](void* c, const void* key, const void* value) {
        auto& m = *static_cast<Ctx*>(c);
        if (!m.first) m.p->buf += m.p->f_.sharpV ? ", " : " ";
        m.first = false;
        // Entries appear in the order each visits them; nothing here sorts the keys.
        m.p->print_value(Ref{key, m.kt}, m.verb, m.depth + 1, m.methods);
        m.p->buf += ':';
        m.p->print_value(Ref{value, m.vt}, m.verb, m.depth + 1, m.methods);
      });
      buf += f_.sharpV ? '}' : ']';
      return;
    }
    case Kind::Record: {
      if (f_.sharpV) buf += t->name;
      buf += '{';
      for (size_t i = 0; i < t->fields.size(); i++) {
        const FieldDesc& fd = t->fields[i];
        if (i > 0) buf += f_.sharpV ? ", " : " ";
        if (f_.plusV || f_.sharpV) {
          buf += fd.name;
          buf += ':';
        }
        // Once a private member turns methods off, they stay off for everything beneath it.
        print_value(Ref{fd.Get(v.ptr), fd.type()}, verb, depth + 1, methods && fd.Public());
      }
      buf += '}';
      return;
    }
    case Kind::Any:
      if (!has(v)) {
        buf += f_.sharpV ? t->name + "(nil)" : "<nil>";
        return;
      }
      print_value(unbox(v), verb, depth + 1, methods);
      return;
    case Kind::Error: {
      if (!has(v)) {
        buf += f_.sharpV ? "error(nil)" : "<nil>";
        return;
      }
      if (depth > 0) {  // an error inside a value is a pointer there
        fmt_pointer(v, verb);
        return;
      }
      if (f_.sharpV) {
        std::string_view name = error_of(v).get()->TypeName();
        // The star of the type name is replaced by an ampersand: *fmt.wrapError prints as
        // &fmt.wrapError{s:"text"}.
        if (name.starts_with('*')) name.remove_prefix(1);
        buf += '&';
        buf += name;
        buf += "{s:";
        fmt_q(error_of(v).Message());
        buf += '}';
        return;
      }
      buf += f_.plusV ? "&{s:" : "&{";
      const std::string msg = error_of(v).Message();
      // The message is passed as the value, so an unfit verb such as %d reports the text. Passing
      // v would print the whole error again inside the braces. msg is a named local because RefOf
      // refers to it.
      fmt_string(msg, verb, RefOf(msg));
      buf += '}';
      return;
    }
    case Kind::List: {
      if ((verb == 's' || verb == 'q' || verb == 'x' || verb == 'X') && is_bytes(t)) {
        fmt_bytes(v, verb);
        return;
      }
      if (!t->index) {  // std::vector<bool> has no element access
        bad_verb(verb, v);
        return;
      }
      const size_t n = t->len(v.ptr);
      const TypeDesc* et = t->elem();
      buf += f_.sharpV ? t->name + "{" : "[";
      for (size_t i = 0; i < n; i++) {
        if (i > 0) buf += f_.sharpV ? ", " : " ";
        print_value(Ref{t->index(mut(v.ptr), i), et}, verb, depth + 1, methods);
      }
      buf += f_.sharpV ? '}' : ']';
      return;
    }
    case Kind::Optional:
    case Kind::Pointer:
      // At the top, a reference to a record, list or map prints as &target.
      if (depth == 0 && has(v)) {
        const Kind k = t->elem()->kind;
        if (k == Kind::Record || k == Kind::List || k == Kind::Map) {
          buf += '&';
          print_value(Ref{t->deref(mut(v.ptr)), t->elem()}, verb, depth + 1, methods);
          return;
        }
      }
      // Below the top just the address prints, so records that point at each other do not recurse
      // without end.
      fmt_pointer(v, verb);
      return;
  }
}

bool Printer::int_from_arg(std::span<const Arg> a, size_t& arg_num, int& out) {
  // On failure the width or precision stays 0, with a BADWIDTH or BADPREC mark in the output.
  out = 0;
  if (arg_num >= a.size()) return false;
  Ref v = unbox(a[arg_num].ref());
  // The argument is used up even when it is no integer, so the verb takes the one after it.
  arg_num++;
  bool ok = false;
  int64_t n = 0;
  if (v.type && v.type->kind == Kind::Int) {
    n = v.type->get_int(v.ptr);
    ok = true;
  } else if (v.type && v.type->kind == Kind::Uint) {
    uint64_t u = v.type->get_uint(v.ptr);
    // A larger unsigned value would turn negative in the cast and could slip past the range check.
    ok = u <= static_cast<uint64_t>(INT64_MAX);
    n = static_cast<int64_t>(u);
  }
  if (!ok || too_large(n)) return false;
  out = static_cast<int>(n);
  return true;
}

// parsenum: digits at s[i, end); false when there are none or too many.
bool parse_num(std::string_view s, size_t& i, size_t end, int& num) {
  num = 0;
  bool isnum = false;
  if (i >= end) return false;
  for (; i < end && s[i] >= '0' && s[i] <= '9'; i++) {
    // Checked before multiplying, so num is at most 1000000 here and the result at most 10000009,
    // which fits an int. On failure i jumps to end; for a width that swallows the rest of the
    // format, and NOVERB follows.
    if (too_large(num)) {
      i = end;
      num = 0;
      return false;
    }
    num = num * 10 + (s[i] - '0');
    isnum = true;
  }
  return isnum;
}

// An explicit argument index "[n]" at format[i]; returns whether one was found.
bool Printer::arg_number(size_t& arg_num, std::string_view format, size_t& i, size_t num_args) {
  if (i >= format.size() || format[i] != '[') return false;
  // Set even for a malformed index, since the order of arguments can no longer be relied on to
  // find extra ones.
  reordered_ = true;
  std::string_view rest = format.substr(i);
  // Without a closing bracket only the opening one is skipped.
  size_t width = 1;
  bool ok = false;
  int index = 0;
  if (rest.size() >= 3) {
    for (size_t j = 1; j < rest.size(); j++) {
      if (rest[j] == ']') {
        size_t k = 1;
        // The digits must reach right up to the bracket, so [2x] is refused. Indexes count from 1
        // in the format and from 0 in the span, so [0] becomes -1 and fails the range test.
        ok = parse_num(rest, k, j, index) && k == j;
        index--;
        width = j + 1;
        break;
      }
    }
  }
  i += width;
  if (ok && index >= 0 && static_cast<size_t>(index) < num_args) {
    arg_num = index;
    return true;
  }
  good_arg_num_ = false;
  // A well-formed index that is out of range still returns true; good_arg_num_ is what makes the
  // verb print BADINDEX.
  return ok;
}

// Each round copies the text up to the next percent sign, then reads flags, index, width,
// precision and verb in that order. arg_num moves on by one for each argument used and jumps at an
// explicit index.
void Printer::DoPrintf(std::string_view format, std::span<const Arg> a) {
  const size_t end = format.size();
  size_t arg_num = 0;
  bool after_index = false;
  reordered_ = false;
  for (size_t i = 0; i < end;) {
    good_arg_num_ = true;
    const size_t lasti = i;
    while (i < end && format[i] != '%') i++;
    if (i > lasti) buf += format.substr(lasti, i - lasti);
    if (i >= end) break;
    i++;  // the '%'
    f_ = Flags{};
    // Flags may come in any order and repeat. A leading zero is taken here, so %05d has the zero
    // flag and width 5.
    for (; i < end; i++) {
      const char c = format[i];
      if (c == '#') {
        f_.sharp = true;
      } else if (c == '0') {
        f_.zero = true;
      } else if (c == '+') {
        f_.plus = true;
      } else if (c == '-') {
        f_.minus = true;
      } else if (c == ' ') {
        f_.space = true;
      } else {
        break;
      }
    }
    after_index = arg_number(arg_num, format, i, a.size());
    // Width.
    if (i < end && format[i] == '*') {
      i++;
      f_.wid_present = int_from_arg(a, arg_num, f_.wid);
      if (!f_.wid_present) buf += "%!(BADWIDTH)";
      if (f_.wid < 0) {  // a negative width pads on the right
        // int_from_arg keeps the value within a million either way, so negating it cannot
        // overflow.
        f_.wid = -f_.wid;
        f_.minus = true;
      }
      // The star has used up its index, so another may follow. %[2]*[1]d with 7 and 4 takes width
      // 4 from the second argument and prints 7 behind three spaces.
      after_index = false;
    } else {
      f_.wid_present = parse_num(format, i, end, f_.wid);
      if (after_index && f_.wid_present) good_arg_num_ = false;  // "%[3]2d"
    }
    // Precision.
    if (i + 1 < end && format[i] == '.') {
      i++;
      if (after_index) good_arg_num_ = false;  // "%[3].2d"
      after_index = arg_number(arg_num, format, i, a.size());
      if (i < end && format[i] == '*') {
        i++;
        f_.prec_present = int_from_arg(a, arg_num, f_.prec);
        // A negative precision from an argument counts as none given and is marked BADPREC.
        if (f_.prec < 0) {
          f_.prec = 0;
          f_.prec_present = false;
        }
        if (!f_.prec_present) buf += "%!(BADPREC)";
        after_index = false;
      } else {
        f_.prec_present = parse_num(format, i, end, f_.prec);
        if (!f_.prec_present) {
          // A point with no digits after it means precision 0, as in %.f.
          f_.prec = 0;
          f_.prec_present = true;
        }
      }
    }
    if (!after_index) after_index = arg_number(arg_num, format, i, a.size());
    if (i >= end) {
      buf += "%!(NOVERB)";
      break;
    }
    char32_t verb = static_cast<unsigned char>(format[i]);
    size_t size = 1;
    // A verb may be a multi-byte rune; it is decoded whole so that error marks show it intact and
    // the scan resumes after it.
    if (verb >= 0x80) {
      auto d = utf8::DecodeRune(format.substr(i));
      verb = d.rune;
      size = d.size;
    }
    i += size;
    if (verb == '%') {  // takes no argument and ignores width and precision
      buf += '%';
    } else if (!good_arg_num_) {
      buf += "%!";
      utf8::AppendRune(buf, verb);
      buf += "(BADINDEX)";
    } else if (arg_num >= a.size()) {
      buf += "%!";
      utf8::AppendRune(buf, verb);
      buf += "(MISSING)";
    } else {
      // Noted before the argument is looked at, so the list may hold repeats and arguments that
      // are not errors; Verrorf sorts them out.
      if (verb == 'w') wrapped.push_back(arg_num);
      if (verb == 'v' || verb == 'w') {
        // The flags now ask for another layout, not for signs and prefixes. Left in place, the
        // plus of %+v would print a field as X:+1 instead of X:1.
        f_.sharpV = f_.sharp;
        f_.sharp = false;
        f_.plusV = f_.plus;
        f_.plus = false;
      }
      PrintArg(a[arg_num].ref(), verb);
      arg_num++;
    }
  }
  if (!reordered_ && arg_num < a.size()) {
    // Clears the last verb's flags, so its width and precision do not shape the leftover
    // arguments.
    f_ = Flags{};
    buf += "%!(EXTRA ";
    for (size_t k = arg_num; k < a.size(); k++) {
      if (k > arg_num) buf += ", ";
      Ref v = unbox(a[k].ref());
      // type_name needs a type, so nil values are caught first.
      if (!v.type || (v.type->kind == Kind::Error && !has(v))) {
        buf += "<nil>";
      } else {
        buf += type_name(v);
        buf += '=';
        PrintArg(v, 'v');
      }
    }
    buf += ')';
  }
}

// Errorf's error: the text, the first wrapped error as its cause, and every
// wrapped error recognisable through Is.
class WrapError final : public ErrorValue {
 public:
  // errs must not be empty, because Unwrap takes its front; Verrorf checks this before it builds
  // one.
  WrapError(std::string msg, std::vector<Error> errs) : msg_(std::move(msg)), errs_(std::move(errs)) {}
  std::string Message() const override { return msg_; }
  Error Unwrap() const override { return errs_.front(); }
  bool Is(const Error& target) const override {
    // Starts at 1 because the first error is already offered through Unwrap. The call is qualified
    // with base:: since the member Is would hide the free function.
    for (size_t i = 1; i < errs_.size(); i++)
      if (base::Is(errs_[i], target)) return true;
    return false;
  }
  std::string_view TypeName() const override { return "*fmt.wrapError"; }

 private:
  std::string msg_;
  std::vector<Error> errs_;
};

}  // namespace

std::string Vsprintf(std::string_view format, std::span<const Arg> args) {
  Printer p(false);
  p.DoPrintf(format, args);
  // buf is a member, not a local, so return would copy it without the move.
  return std::move(p.buf);
}

Error Verrorf(std::string_view format, std::span<const Arg> args) {
  Printer p(true);
  p.DoPrintf(format, args);
  std::vector<Error> errs;
  // Follows the order of the verbs, not of the arguments: in %[2]w %[1]w the second argument's
  // error becomes the cause.
  for (size_t idx : p.wrapped) {
    Ref v = unbox(args[idx].ref());
    if (!v.type || v.type->kind != Kind::Error || !has(v)) continue;
    const Error& e = error_of(v);
    bool seen = false;
    // The same error wrapped twice, say through an explicit index, is kept once, at its first
    // place.
    for (auto& x : errs) seen = seen || x == e;
    if (!seen) errs.push_back(e);
  }
  // With no usable error under a %w the result is a plain error with just the text.
  if (errs.empty()) return New(std::move(p.buf));
  return MakeError<WrapError>(std::move(p.buf), std::move(errs));
}

std::string FormatValue(Ref v) {
  Printer p(false);
  // Gives what %v gives without flags, width or precision, and skips the parsing of a format.
  p.PrintArg(v, 'v');
  return std::move(p.buf);
}

size_t RuneCount(std::string_view s) { return utf8::RuneCount(s); }

}  // namespace kelvra::base
