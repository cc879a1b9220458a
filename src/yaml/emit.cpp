// Descriptor-driven YAML encoding and the block emitter.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

#include "base/codec.hpp"
#include "base/duration.hpp"
#include "base/strconv.hpp"
#include "base/utf8.hpp"
#include "yaml/yaml.hpp"

namespace kelvra::yaml {
namespace {

using base::Kind;
using base::Node;
using base::Ref;
using base::Result;
using base::TypeDesc;

// Columns added per level under a mapping key; the content of a list item is placed by its own
// step of 2 in Child.
constexpr int kIndent = 4;

// ---- encoding -----------------------------------------------------------------------

// yaml.v3's floatv: strconv's shortest 'g' form at the value's own width.
std::string FormatFloat(double v, int bits) {
  // These three spellings are the YAML forms of the special values. ResolvesToNonString lists them
  // too, so a string ".nan" is quoted while this float stands bare.
  if (std::isnan(v)) return ".nan";
  if (std::isinf(v)) return v > 0 ? ".inf" : "-.inf";
  // The width matters for short output: a 32-bit 0.1 widened to double would print as
  // 0.10000000149011612 at 64 bits, but as 0.1 at 32.
  return base::FormatFloat(v, 'g', -1, bits);
}

// Turns a map key into text, because a Node member's name is a string whatever the key's type was.
// EncodeValue records through the node's plain flag that a number or boolean must not be quoted.
// Key kinds without a case here, such as floats and records, make the whole encoding fail.
Result<std::string> KeyText(const TypeDesc* t, const void* p) {
  switch (t->kind) {
    case Kind::String: return std::string(t->get_string(p));
    case Kind::Int: return std::to_string(t->get_int(p));
    case Kind::Uint: return std::to_string(t->get_uint(p));
    case Kind::Bool: return std::string(t->get_bool(p) ? "true" : "false");
    default: return base::Fail(base::New("yaml: cannot use " + t->name + " as a map key"));
  }
}

// Declared ahead because records and values recurse into each other: EncodeValue calls this for a
// nested record, and this calls EncodeValue for each field it keeps.
Result<void> EncodeRecord(const TypeDesc* t, const void* p, Node& out);

// KeyLess steps back and forth over digit runs by index, which needs one element per code point
// and not per UTF-8 byte.
std::u32string Runes(std::string_view s) {
  std::u32string r;
  while (!s.empty()) {
    auto d = base::utf8::DecodeRune(s);
    r += d.rune;
    s.remove_prefix(d.size);
  }
  return r;
}

// yaml.v3's order of text keys (its keyList.Less): letters by code point and
// before other runes, except after a digit; runs of digits by their value.
bool KeyLess(std::string_view as, std::string_view bs) {
  // Only the first differing position decides, apart from the digit runs that start there. For
  // "a2" and "a10" that is index 1, where the runs read 2 and 10, so "a2" sorts first although '2'
  // is above '1'. If one key is a prefix of the other, the shorter one is less.
  const std::u32string a = Runes(as), b = Runes(bs);
  bool digits = false;
  for (size_t i = 0; i < a.size() && i < b.size(); i++) {
    if (a[i] == b[i]) {
      // Remembers whether the last common rune was a digit; the mixed letter case below depends on
      // it.
      digits = base::IsDigit(a[i]);
      continue;
    }
    const bool al = base::IsLetter(a[i]), bl = base::IsLetter(b[i]);
    if (al && bl) return a[i] < b[i];
    // With one letter and one non-letter, the letter comes first after a digit ("1a" before "1-"),
    // and the non-letter comes first otherwise ("a-" before "ab").
    if (al || bl) return digits ? al : bl;
    uint64_t an = 0, bn = 0;  // Go's int64 arithmetic, wrapping alike
    // A zero at the difference may stand inside a longer number, so the shared digits before it
    // are searched for a non-zero one. For "100" and "12" the shared "1" seeds both values with 1,
    // giving 100 and 12. Without the seed the runs would read 0 and 2, and "100" would wrongly
    // sort first.
    if (a[i] == '0' || b[i] == '0') {
      for (size_t j = i; j-- > 0 && base::IsDigit(a[j]);) {
        if (a[j] != '0') {
          an = bn = 1;
          break;
        }
      }
    }
    size_t ai = i, bi = i;
    for (; ai < a.size() && base::IsDigit(a[ai]); ai++) an = an * 10 + static_cast<uint64_t>(int64_t{a[ai]} - '0');
    for (; bi < b.size() && base::IsDigit(b[bi]); bi++) bn = bn * 10 + static_cast<uint64_t>(int64_t{b[bi]} - '0');
    if (an != bn) return static_cast<int64_t>(an) < static_cast<int64_t>(bn);
    // Equal values with different run lengths differ in leading zeros: "a1" goes before "a01". If
    // neither side has a digit here, both runs are empty and the code points decide on the next
    // line.
    if (ai != bi) return ai < bi;
    return a[i] < b[i];
  }
  return a.size() < b.size();
}

// Builds the node tree for one value by walking its type descriptor. A type's own encode hook
// takes precedence over its kind, so it must be tested first; the duration test likewise has to
// come before the switch, which would go by the kind alone. The first failure in a nested value is
// passed up and no partial tree is returned.
Result<Node> EncodeValue(const TypeDesc* t, const void* p) {
  if (t->encode) return t->encode(p, base::Format::YAML);
  // yaml.v3 writes a duration as its text ("1m30s").
  if (t == base::TypeOf<base::Duration>()) return Node::String(static_cast<const base::Duration*>(p)->String());
  switch (t->kind) {
    case Kind::Bool: return Node::Bool(t->get_bool(p));
    case Kind::Int: return Node::Number(std::to_string(t->get_int(p)));
    case Kind::Uint: return Node::Number(std::to_string(t->get_uint(p)));
    case Kind::Float: return Node::Number(FormatFloat(t->get_float(p), t->bits));
    case Kind::String: return Node::String(std::string(t->get_string(p)));
    case Kind::List: {
      Node n = Node::List();
      const TypeDesc* e = t->elem();
      size_t len = t->len(p);
      // A list type without indexed access is refused even when the list is empty.
      if (!t->index) return base::Fail(base::New("yaml: cannot encode " + t->name));
      n.items.reserve(len);
      for (size_t i = 0; i < len; i++) {
        // The descriptor's index takes a mutable pointer; the element is only read here.
        auto item = EncodeValue(e, t->index(const_cast<void*>(p), i));
        if (!item) return item;
        n.items.push_back(std::move(*item));
      }
      return n;
    }
    case Kind::Map: {
      // The callback is a captureless lambda, so the type, the growing node and the first error
      // travel through this struct by pointer.
      struct Ctx {
        const TypeDesc* t;
        Node n = Node::Map();
        base::Error err;
      } ctx{t};
      t->each(p, &ctx, [](void* c, const void* k, const void* v) {
        auto& x = *static_cast<Ctx*>(c);
        // The callback returns nothing and so cannot stop the walk; after an error the remaining
        // entries are passed over, which keeps the first error.
        if (x.err) return;
        auto key = KeyText(x.t->key(), k);
        if (!key) {
          x.err = key.error();
          return;
        }
        auto value = EncodeValue(x.t->elem(), v);
        if (!value) {
          x.err = value.error();
          return;
        }
        x.n.Add(std::move(*key), std::move(*value));
      });
      if (ctx.err) return base::Fail(ctx.err);
      // An integer key 8080 is thus written as 8080: while a string key with the same text becomes
      // "8080": and reads back as a string. Only string keys are sorted below; others keep the
      // order in which the map was walked.
      ctx.n.plain = t->key()->kind != Kind::String;  // numbers and booleans as keys stand as they are
      if (t->key()->kind == Kind::String)
        std::stable_sort(ctx.n.members.begin(), ctx.n.members.end(),
                         [](const auto& x, const auto& y) { return KeyLess(x.first, y.first); });
      // The node is a member of ctx, not a local variable of its own, so it would be copied
      // without the explicit move.
      return std::move(ctx.n);
    }
    case Kind::Record: {
      Node n = Node::Map();
      if (auto r = EncodeRecord(t, p, n); !r) return base::Fail(r.error());
      return n;
    }
    case Kind::Optional:
    case Kind::Pointer:
      // An absent value becomes null here; leaving the field out altogether is decided earlier, by
      // omitempty in EncodeRecord.
      if (!t->has(p)) return Node::Null();
      return EncodeValue(t->elem(), t->deref(const_cast<void*>(p)));
    case Kind::Any: {
      auto& a = *static_cast<const base::Any*>(p);
      if (!a.HasValue()) return Node::Null();
      // The held value is encoded by its own runtime type, so the result is the same as if it had
      // been passed directly.
      return EncodeValue(a.Type(), a.Ptr());
    }
    case Kind::Error: {
      const base::Error* e = t->get_error(p);
      if (!e || !*e) return Node::Null();
      return Node::String(e->Message());
    }
  }
  return base::Fail(base::New("yaml: cannot encode " + t->name));
}

// Appends the fields to `out` in the order CodecFields gives them; unlike string map keys they are
// not sorted.
Result<void> EncodeRecord(const TypeDesc* t, const void* p, Node& out) {
  for (auto& f : base::CodecFields(t, base::Format::YAML)) {
    const void* fp = base::FieldPtr(f, p);
    if (!fp) continue;  // inside an absent embedded optional
    // Tested before encoding, so an omitted field cannot make the record fail through a value that
    // has no YAML form.
    if (f.omitempty && IsEmpty(Ref{fp, f.type})) continue;
    auto v = EncodeValue(f.type, fp);
    if (!v) return base::Fail(v.error());
    out.Add(f.name, std::move(*v));
  }
  return base::Ok();
}

// ---- scalar analysis ------------------------------------------------------------------

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool AnyOf(std::string_view s, std::initializer_list<std::string_view> set) {
  for (auto w : set)
    if (s == w) return true;
  return false;
}

// yaml.v3's float syntax: [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool IsDecimal(std::string_view s) {
  // Digits on both sides of the point share one count, so "5." and ".5" pass while "." and "+" do
  // not.
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) i++;
  size_t digits = 0;
  while (i < s.size() && IsDigit(s[i])) digits++, i++;
  if (i < s.size() && s[i] == '.') {
    i++;
    while (i < s.size() && IsDigit(s[i])) digits++, i++;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) i++;
    size_t exp = 0;
    while (i < s.size() && IsDigit(s[i])) i++, exp++;
    // An exponent mark needs digits: "1e5" is a number, "1e" and "1e+" are text.
    if (exp == 0) return false;
  }
  // The whole text must be used up; "1.2.3" stops at its second point and is no number.
  return i == s.size();
}

// 0x.., 0o.., 0b.. with an optional sign.
bool IsPrefixedInt(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  // Prefix and at least one digit take three characters; this also makes the reads of s[0] and
  // s[1] valid.
  if (s.size() < 3 || s[0] != '0') return false;
  char b = s[1];
  if (std::string_view("xXoObB").find(b) == std::string_view::npos) return false;
  auto ok = [&](char c) {
    if (c == '_') return true;
    if (b == 'x' || b == 'X') return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (b == 'o' || b == 'O') return c >= '0' && c <= '7';
    if (b == 'b' || b == 'B') return c == '0' || c == '1';
    return false;
  };
  size_t digits = 0;
  for (char c : s.substr(2)) {
    if (!ok(c)) return false;
    // Underscores are allowed but do not count as digits, so "0x_" is not an integer.
    digits += c != '_';
  }
  return digits > 0;
}

// YAML 1.1 sexagesimal numbers such as 1:20 or 190:20:30.15.
bool IsBase60(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) i++;
  // At least one digit must come before the first colon, so ":30" is not taken as a number.
  if (i >= s.size() || !IsDigit(s[i])) return false;
  while (i < s.size() && (IsDigit(s[i]) || s[i] == '_')) i++;
  int groups = 0;
  while (i < s.size() && s[i] == ':') {
    i++;
    size_t start = i;
    while (i < s.size() && IsDigit(s[i])) i++;
    // Each group after a colon has one or two digits and stays below 60: "1:5" and "1:59" pass,
    // "1:75" and "1:200" do not.
    if (i == start || i - start > 2 || (i - start == 2 && s[start] > '5')) return false;  // [0-5]?[0-9]
    groups++;
  }
  // Without a colon group this is no sexagesimal number; plain integers are recognised by
  // IsDecimal instead.
  if (groups == 0) return false;
  if (i < s.size() && s[i] == '.') {
    i++;
    while (i < s.size() && (IsDigit(s[i]) || s[i] == '_')) i++;
  }
  return i == s.size();
}

// A date, or a date and time: YYYY-M-D at the start.
bool IsTimestampLike(std::string_view s) {
  // The shortest match, "2001-1-1", has eight characters, so the fixed reads up to index 6 stay in
  // range.
  if (s.size() < 8) return false;
  for (int i = 0; i < 4; i++)
    if (!IsDigit(s[i])) return false;
  if (s[4] != '-' || !IsDigit(s[5])) return false;
  size_t i = 6;
  if (IsDigit(s[i])) i++;
  if (i >= s.size() || s[i] != '-') return false;
  // Only the start is checked, and the rest of the text may be anything: "2024-01-02-backup"
  // counts as well and gets quoted, which costs two characters and never changes the value.
  return i + 1 < s.size() && IsDigit(s[i + 1]);
}

// libyaml's character classes on valid UTF-8 (yaml.v3's yamlprivateh.go).
size_t Width(unsigned char c) { return c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2; }
// Reads past the end give 0, so the tests below can look two bytes ahead without checking bounds.
// A real NUL byte gives 0 too.
unsigned char At(std::string_view s, size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0; }
// Line feed counts as printable, tab and carriage return do not. Also excluded are the C1
// controls, surrogates, the byte order mark, U+FFFE and U+FFFF, and every four-byte character, as
// no branch accepts a lead byte of 0xF0 or above. An emoji therefore forces double quotes and is
// written as an escape.
bool IsPrintableAt(std::string_view s, size_t i) {
  const unsigned char b = At(s, i), b1 = At(s, i + 1), b2 = At(s, i + 2);
  return b == 0x0A || (b >= 0x20 && b <= 0x7E) || (b == 0xC2 && b1 >= 0xA0) || (b > 0xC2 && b < 0xED) ||
         (b == 0xED && b1 < 0xA0) || b == 0xEE ||
         (b == 0xEF && !(b1 == 0xBB && b2 == 0xBF) && !(b1 == 0xBF && (b2 == 0xBE || b2 == 0xBF)));
}
// Recognises CR, LF, U+0085, U+2028 and U+2029. The last three take two or three bytes, so callers
// must advance by Width and not by one.
bool IsBreakAt(std::string_view s, size_t i) {
  const unsigned char b = At(s, i), b1 = At(s, i + 1), b2 = At(s, i + 2);
  return b == '\r' || b == '\n' || (b == 0xC2 && b1 == 0x85) || (b == 0xE2 && b1 == 0x80 && (b2 == 0xA8 || b2 == 0xA9));
}
bool IsBlankAt(std::string_view s, size_t i) { return At(s, i) == ' ' || At(s, i) == '\t'; }
bool IsBlankzAt(std::string_view s, size_t i) { return i >= s.size() || IsBlankAt(s, i) || IsBreakAt(s, i) || At(s, i) == 0; }

// What libyaml's yaml_emitter_analyze_scalar decides about a text.
struct Analysis {
  bool multiline = false;
  bool block_plain = true;
  bool single_quoted = true;
  bool block = true;
};

Analysis Analyze(std::string_view s) {
  Analysis a;
  if (s.empty()) {
    // An empty text cannot be a literal block. Text ends up writing it as "", since a bare empty
    // value would read as null.
    a.block = false;
    return a;
  }
  // These are document markers at the start of a line, so a text beginning with them cannot stand
  // bare.
  bool block_indicators = s.starts_with("---") || s.starts_with("...");
  bool line_breaks = false, special = false, tabs = false, leading_space = false, leading_break = false,
       trailing_space = false, trailing_break = false, break_space = false, space_break = false;
  bool preceded_by_ws = true, previous_space = false, previous_break = false;
  for (size_t i = 0, w = 0; i < s.size(); i += w) {
    w = Width(At(s, i));
    // A line break after the character is not counted here. For a text like "a:\nb" that makes no
    // difference, because the break itself already rules out the plain style.
    const bool followed_by_ws = i + w >= s.size() || IsBlankAt(s, i + w);
    const char c = s[i];
    if (i == 0) {
      // These characters have a meaning of their own in YAML only where a value starts; later in
      // the text they are ordinary.
      if (std::string_view("#,[]{}&*!|>'\"%@`").find(c) != std::string_view::npos) block_indicators = true;
      if ((c == '?' || c == ':' || c == '-') && followed_by_ws) block_indicators = true;
    } else {
      // A colon or hash inside the text matters only next to blanks: "a:b" and "a#b" may stay
      // plain, "a: b" and "a #b" may not.
      if (c == ':' && followed_by_ws) block_indicators = true;
      if (c == '#' && preceded_by_ws) block_indicators = true;
    }
    // Tabs are kept apart from other unprintable characters because they rule out plain and single
    // quotes but not a literal block. "a\tb" on one line is thus double-quoted, while a multi-line
    // text with tabs can remain a literal.
    if (c == '\t') tabs = true;
    else if (!IsPrintableAt(s, i)) special = true;
    if (c == ' ') {
      if (i == 0) leading_space = true;
      if (i + w == s.size()) trailing_space = true;
      if (previous_break) break_space = true;
      previous_space = true;
      previous_break = false;
    } else if (IsBreakAt(s, i)) {
      line_breaks = true;
      if (i == 0) leading_break = true;
      if (i + w == s.size()) trailing_break = true;
      if (previous_space) space_break = true;
      previous_space = false;
      previous_break = true;
    } else {
      previous_space = previous_break = false;
    }
    // Updated last, so that in the next round it describes the character before the current one.
    preceded_by_ws = IsBlankzAt(s, i);
  }
  a.multiline = line_breaks;
  if (leading_space || leading_break || trailing_space || trailing_break || break_space || space_break || tabs ||
      special || line_breaks || block_indicators)
    a.block_plain = false;
  // A literal block would lose or blur blanks at the end of a line and cannot hold escapes, so
  // these cases leave only double quotes for a text with line feeds.
  if (trailing_space || space_break || special) a.block = false;
  if (break_space || space_break || tabs || special) a.single_quoted = false;
  return a;
}

const char kHex[] = "0123456789ABCDEF";

// libyaml's double-quoted writer (yaml.v3 never folds: its width is unlimited).
// As there, a text that starts with a byte order mark is escaped whole.
std::string DoubleQuoted(std::string_view s) {
  const bool bom = s.starts_with("\xEF\xBB\xBF");
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const size_t w = Width(At(s, i));
    const unsigned char c = At(s, i);
    // Whole characters are copied as they are unless they break the line, are unprintable, or
    // would end or escape the quoted text.
    if (IsPrintableAt(s, i) && !bom && !IsBreakAt(s, i) && c != '"' && c != '\\') {
      out.append(s.substr(i, w));
      i += w;
      continue;
    }
    // Decodes the code point: the mask keeps the payload bits of the lead byte, 0x1F, 0x0F or 0x07
    // for two, three or four bytes, and each further byte adds six. The bytes C2 85 give 2, then
    // (2 << 6) | 5 = 0x85, which is written as \N.
    uint32_t v = w == 1 ? c : c & (0x3F >> (w - 1));
    for (size_t k = 1; k < w; k++) v = (v << 6) | (At(s, i + k) & 0x3F);
    i += w;
    out += '\\';
    // In the named cases `continue` belongs to the outer loop: the escape is complete and the
    // hexadecimal form below must be skipped.
    switch (v) {
      case 0x00: out += '0'; continue;
      case 0x07: out += 'a'; continue;
      case 0x08: out += 'b'; continue;
      case 0x09: out += 't'; continue;
      case 0x0A: out += 'n'; continue;
      case 0x0B: out += 'v'; continue;
      case 0x0C: out += 'f'; continue;
      case 0x0D: out += 'r'; continue;
      case 0x1B: out += 'e'; continue;
      case 0x22: out += '"'; continue;
      case 0x5C: out += '\\'; continue;
      case 0x85: out += 'N'; continue;
      case 0xA0: out += '_'; continue;
      case 0x2028: out += 'L'; continue;
      case 0x2029: out += 'P'; continue;
      default: break;
    }
    int digits = v <= 0xFF ? 2 : v <= 0xFFFF ? 4 : 8;
    out += digits == 2 ? 'x' : digits == 4 ? 'u' : 'U';
    for (int sh = (digits - 1) * 4; sh >= 0; sh -= 4) out += kHex[(v >> sh) & 15];
  }
  out += '"';
  return out;
}

// ---- the emitter ------------------------------------------------------------------------

class Emitter {
 public:
  std::string out;

  void Document(const Node& n) {
    // Empty collections take the scalar path, as they are written in place as [] or {}; Block
    // expects at least one entry.
    if (IsCollection(n) && !Empty(n)) {
      Block(n, 0, false);
    } else {
      Scalar(n, kIndent, false);
      out += '\n';
    }
  }

 private:
  static bool IsCollection(const Node& n) { return n.kind == Node::Kind::List || n.kind == Node::Kind::Map; }
  static bool Empty(const Node& n) { return n.items.empty() && n.members.empty(); }

  void Pad(int n) { out.append(static_cast<size_t>(n), ' '); }

  // Set when the last scalar ended on a fresh line (a literal ending in a
  // break), where libyaml writes no further line break before the next item.
  bool fresh_ = false;

  // Every Scalar call in Child and ComplexKey is followed by this, which keeps fresh_ from leaking
  // into a later item. Simple keys never set it, because Text does not give them the literal
  // style.
  void EndLine() {
    if (!fresh_) out += '\n';
    fresh_ = false;
  }

  // A non-empty map or list whose first line starts at `indent`; with
  // `inline_first` the caller has already written the first line's prefix.
  void Block(const Node& n, int indent, bool inline_first) {
    bool first = true;
    if (n.kind == Node::Kind::Map) {
      for (auto& [k, v] : n.members) {
        if (!(first && inline_first)) Pad(indent);
        first = false;
        // Keys that came from numbers and booleans skip the analysis; through Text, a key 1 would
        // be quoted and turn into a string.
        if (n.plain) {
          out += k;
          out += ':';
          Child(v, indent, false);
          continue;
        }
        Analysis a = Analyze(k);
        // libyaml reads a simple key only on one line and within a length limit, so longer or
        // multi-line keys need the explicit "? " form. The size is in bytes, not characters.
        if (a.multiline || k.size() > 128) {
          ComplexKey(k, a, v, indent);
          continue;
        }
        Text(k, a, indent, true);
        out += ':';
        Child(v, indent, false);
      }
    } else {
      for (auto& item : n.items) {
        if (!(first && inline_first)) Pad(indent);
        first = false;
        out += '-';
        Child(item, indent, true);
      }
    }
  }

  // A key libyaml cannot write as a simple key: "? key" and ": value".
  void ComplexKey(const std::string& k, const Analysis& a, const Node& v, int indent) {
    // The next multiple of 4 strictly above `indent`: 0 gives 4, 2 gives 4, 4 and 6 give 8.
    const int inner = kIndent * ((indent + kIndent) / kIndent);
    out += "? ";
    Text(k, a, inner, false);
    EndLine();
    Pad(indent);
    out += ':';
    if (IsCollection(v) && !Empty(v)) {
      // The colon already fills one column, so this padding makes the first nested entry start
      // exactly at `inner`: three blanks for indent 0, one for indent 2. Block then adds padding
      // only from its second entry on.
      Pad(inner - indent - 1);
      Block(v, inner, true);
      return;
    }
    out += ' ';
    Scalar(v, inner, false);
    EndLine();
  }

  // The value after "key:" or "-"; `indent` is the column of the key or dash.
  // As yaml.v3 lays it out: the content of a list item starts past "- ";
  // anything nested under a key aligns to the next multiple of the indent.
  void Child(const Node& v, int indent, bool in_list) {
    // For a key at column 0 holding a list of maps, the dashes stand at 4 and the map keys at 6; a
    // collection under such a key then starts at 8.
    int inner = in_list ? indent + 2 : kIndent * ((indent + kIndent) / kIndent);
    if (IsCollection(v) && !Empty(v)) {
      if (in_list) {
        // The first entry shares the line with the dash, giving "- a: 1" for a map and "- - x" for
        // a nested list.
        out += ' ';
        Block(v, inner, true);
      } else {
        out += '\n';
        Block(v, inner, false);
      }
      return;
    }
    out += ' ';
    Scalar(v, inner, false);
    EndLine();
  }

  void Scalar(const Node& n, int indent, bool key) {
    switch (n.kind) {
      case Node::Kind::Null: out += "null"; return;
      case Node::Kind::Bool:
      case Node::Kind::Number: out += n.text; return;
      // Only empty collections arrive here, since the callers hand the others to Block.
      case Node::Kind::List: out += "[]"; return;
      case Node::Kind::Map: out += "{}"; return;
      case Node::Kind::String:
        // A string node marked plain is written unchecked, so whoever sets the flag answers for
        // the text being valid YAML as it stands.
        if (n.plain) out += n.text;
        else Text(n.text, Analyze(n.text), indent, key);
        return;
    }
  }

  // A text in the style yaml.v3 picks (its stringv, then libyaml's
  // select_scalar_style); `indent` is the column continuation lines are
  // written at, `simple_key` the context of a simple mapping key.
  void Text(std::string_view s, const Analysis& a, int indent, bool simple_key) {
    // This must come before any style is chosen: the quoting writers and the analysis rely on
    // valid UTF-8. Parse turns the !!binary text back into the same bytes.
    if (!base::utf8::Valid(s)) {
      out += "!!binary ";
      out += base::Base64(s);
      return;
    }
    // The first choice depends on content alone, and the tests below only ever move towards
    // Double, which can express everything. "a: b" goes from Plain to Single; "a\tb" goes on from
    // Single to Double. The order matters, since a later test must see the style an earlier one
    // fell back to.
    enum { Plain, Single, Double, Literal } style = s.find('\n') != std::string_view::npos ? Literal
                                                    : !ResolvesToNonString(s)                ? Plain
                                                                                             : Double;
    if (simple_key && a.multiline) style = Double;
    if (style == Plain && (!a.block_plain || (s.empty() && simple_key))) style = Single;
    if (style == Single && !a.single_quoted) style = Double;
    if (style == Literal && (!a.block || simple_key)) style = Double;
    // yaml.v3 writes a literal that starts with a blank or a break with an
    // indentation indicator of 4 wherever its content stands, and drops a
    // leading break: such a text would not read back. It is double-quoted.
    if (style == Literal && (s[0] == ' ' || IsBreakAt(s, 0))) style = Double;
    switch (style) {
      case Plain: out += s; return;
      case Single: SingleQuoted(s, indent); return;
      case Double: out += DoubleQuoted(s); return;
      case Literal: LiteralText(s, indent); return;
    }
  }

  // libyaml's writers for the styles that may break lines: a break is
  // written as it is, and the next text starts at `indent`.
  void SingleQuoted(std::string_view s, int indent) {
    out += '\'';
    bool breaks = false, fresh = false;
    for (size_t i = 0; i < s.size();) {
      const size_t w = Width(At(s, i));
      if (IsBreakAt(s, i)) {
        if (!breaks && s[i] == '\n') out += '\n';
        out.append(s.substr(i, w));
        breaks = fresh = true;
      } else {
        if (breaks) Indent(indent, fresh);
        // Inside single quotes a quote is escaped by doubling it: the text 'a is written as '''a'.
        if (s[i] == '\'') out += '\'';
        out.append(s.substr(i, w));
        breaks = fresh = false;
      }
      i += w;
    }
    out += '\'';
  }

  void LiteralText(std::string_view s, int indent) {
    out += '|';
    // Chomping: strip without a final break, keep with two or a lone one.
    size_t last = s.size() - 1;
    while (last > 0 && (At(s, last) & 0xC0) == 0x80) last--;
    // `last` was moved back to the lead byte of the final character, because a break such as
    // U+2028 takes three bytes. The result is "|-" for "a\nb", "|" for "a\n" and "|+" for "a\n\n";
    // reading back would otherwise gain or lose line breaks at the end.
    if (!IsBreakAt(s, last)) {
      out += '-';
    } else if (last == 0) {
      out += '+';
    } else {
      size_t prev = last - 1;
      while (prev > 0 && (At(s, prev) & 0xC0) == 0x80) prev--;
      if (IsBreakAt(s, prev)) out += '+';
    }
    // Starting with `breaks` set makes the first character go through Indent, which ends the
    // header line after "|". Breaks are copied without padding, so blank lines within the text
    // stay empty.
    bool breaks = true, fresh = false;
    for (size_t i = 0; i < s.size();) {
      const size_t w = Width(At(s, i));
      if (IsBreakAt(s, i)) {
        out.append(s.substr(i, w));
        breaks = fresh = true;
      } else {
        if (breaks) Indent(indent, fresh);
        out.append(s.substr(i, w));
        breaks = fresh = false;
      }
      i += w;
    }
    // Tells EndLine that the text's own final break has already ended the line.
    fresh_ = fresh;
  }

  // libyaml's write_indent: a line break unless at the start of a line, then
  // the indentation.
  void Indent(int indent, bool fresh) {
    if (!fresh) out += '\n';
    Pad(indent);
  }
};

}  // namespace

// Says whether a reader would take the bare text for something other than a string; Text then
// quotes it. It errs on the side of quoting, since that keeps the value whichever YAML version the
// reader follows.
bool ResolvesToNonString(std::string_view s) {
  if (AnyOf(s, {"", "~", "null", "Null", "NULL", "<<"})) return true;
  // YAML 1.1 readers take these words as booleans: a bare no would come back as false.
  if (AnyOf(s, {"true", "True", "TRUE", "false", "False", "FALSE", "y", "Y", "yes", "Yes", "YES", "n", "N", "no",
                "No", "NO", "on", "On", "ON", "off", "Off", "OFF"}))
    return true;
  if (AnyOf(s, {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF", "-.inf", "-.Inf", "-.INF", ".nan", ".NaN",
                ".NAN"}))
    return true;
  // As yaml.v3's resolve: from a sign or a digit, the text without its
  // underscores as an integer (any base prefix) or a float; from a point,
  // strconv's float syntax; YAML 1.1's sexagesimal numbers and timestamps.
  const char c = s.empty() ? '\0' : s[0];
  if (c == '+' || c == '-' || IsDigit(c)) {
    // Underscores are dropped first because they may separate digits: "1_000" is tested as "1000"
    // and quoted.
    std::string plain;
    for (char ch : s)
      if (ch != '_') plain += ch;
    if (IsPrefixedInt(plain) || (IsDecimal(plain) && base::ParseFloat(plain))) return true;
  } else if (c == '.' && base::ParseFloat(s)) {
    return true;
  }
  // The original text is passed, not the copy without underscores. A YAML 1.1 reader would take a
  // bare 1:20 as 80.
  return IsBase60(s) || IsTimestampLike(s);
}

// Decides what omitempty leaves out. A type's own is_empty goes before the rule for its kind. For
// optionals, pointers and Any only absence counts, so a pointer to 0 is still written.
bool IsEmpty(Ref v) {
  const TypeDesc* t = v.type;
  const void* p = v.ptr;
  if (t->is_empty) return t->is_empty(p);
  switch (t->kind) {
    case Kind::Bool: return !t->get_bool(p);
    case Kind::Int: return t->get_int(p) == 0;
    case Kind::Uint: return t->get_uint(p) == 0;
    case Kind::Float: return t->get_float(p) == 0;
    case Kind::String: return t->get_string(p).empty();
    case Kind::List:
    case Kind::Map: return t->len(p) == 0;
    case Kind::Optional:
    case Kind::Pointer: return !t->has(p);
    case Kind::Any: return !static_cast<const base::Any*>(p)->HasValue();
    case Kind::Error: {
      const base::Error* e = t->get_error(p);
      return !e || !*e;
    }
    case Kind::Record:
      // A record is empty when every field that is present is empty, checked recursively; one with
      // no fields is empty too.
      for (auto& f : base::CodecFields(t, base::Format::YAML)) {
        const void* fp = base::FieldPtr(f, p);
        if (fp && !IsEmpty(Ref{fp, f.type})) return false;
      }
      return true;
  }
  return true;
}

Result<Node> Encode(Ref value) { return EncodeValue(value.type, value.ptr); }

// Works on any node tree, not only on one made by Encode, and has no error to report; in Marshal
// only the encoding step can fail.
std::string Emit(const Node& node) {
  Emitter e;
  e.Document(node);
  return std::move(e.out);
}

Result<std::string> Marshal(Ref value) {
  auto n = Encode(value);
  if (!n) return base::Fail(n.error());
  return Emit(*n);
}

}  // namespace kelvra::yaml
