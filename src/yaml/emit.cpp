// Descriptor-driven YAML encoding and the block emitter.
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

constexpr int kIndent = 4;

// ---- encoding -----------------------------------------------------------------------

// yaml.v3's floatv: strconv's shortest 'g' form at the value's own width.
std::string FormatFloat(double v, int bits) {
  if (std::isnan(v)) return ".nan";
  if (std::isinf(v)) return v > 0 ? ".inf" : "-.inf";
  return base::FormatFloat(v, 'g', -1, bits);
}

Result<std::string> KeyText(const TypeDesc* t, const void* p) {
  switch (t->kind) {
    case Kind::String: return std::string(t->get_string(p));
    case Kind::Int: return std::to_string(t->get_int(p));
    case Kind::Uint: return std::to_string(t->get_uint(p));
    case Kind::Bool: return std::string(t->get_bool(p) ? "true" : "false");
    default: return base::Fail(base::New("yaml: cannot use " + t->name + " as a map key"));
  }
}

Result<void> EncodeRecord(const TypeDesc* t, const void* p, Node& out);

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
      if (!t->index) return base::Fail(base::New("yaml: cannot encode " + t->name));
      n.items.reserve(len);
      for (size_t i = 0; i < len; i++) {
        auto item = EncodeValue(e, t->index(const_cast<void*>(p), i));
        if (!item) return item;
        n.items.push_back(std::move(*item));
      }
      return n;
    }
    case Kind::Map: {
      struct Ctx {
        const TypeDesc* t;
        Node n = Node::Map();
        base::Error err;
      } ctx{t};
      t->each(p, &ctx, [](void* c, const void* k, const void* v) {
        auto& x = *static_cast<Ctx*>(c);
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
      return std::move(ctx.n);
    }
    case Kind::Record: {
      Node n = Node::Map();
      if (auto r = EncodeRecord(t, p, n); !r) return base::Fail(r.error());
      return n;
    }
    case Kind::Optional:
    case Kind::Pointer:
      if (!t->has(p)) return Node::Null();
      return EncodeValue(t->elem(), t->deref(const_cast<void*>(p)));
    case Kind::Any: {
      auto& a = *static_cast<const base::Any*>(p);
      if (!a.HasValue()) return Node::Null();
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

Result<void> EncodeRecord(const TypeDesc* t, const void* p, Node& out) {
  for (auto& f : base::CodecFields(t, base::Format::YAML)) {
    const void* fp = base::FieldPtr(f, p);
    if (!fp) continue;  // inside an absent embedded optional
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

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)? with "_" allowed in digits.
bool IsDecimal(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) i++;
  size_t digits = 0;
  while (i < s.size() && (IsDigit(s[i]) || s[i] == '_')) digits += IsDigit(s[i++]);
  if (i < s.size() && s[i] == '.') {
    i++;
    while (i < s.size() && (IsDigit(s[i]) || s[i] == '_')) digits += IsDigit(s[i++]);
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) i++;
    size_t exp = 0;
    while (i < s.size() && IsDigit(s[i])) i++, exp++;
    if (exp == 0) return false;
  }
  return i == s.size();
}

// 0x.., 0o.., 0b.. with an optional sign.
bool IsPrefixedInt(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  if (s.size() < 3 || s[0] != '0') return false;
  char b = s[1];
  auto ok = [&](char c) {
    if (c == '_') return true;
    if (b == 'x' || b == 'X') return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (b == 'o' || b == 'O') return c >= '0' && c <= '7';
    if (b == 'b' || b == 'B') return c == '0' || c == '1';
    return false;
  };
  for (char c : s.substr(2))
    if (!ok(c)) return false;
  return true;
}

// YAML 1.1 sexagesimal numbers such as 1:20 or 190:20:30.15.
bool IsBase60(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) i++;
  if (i >= s.size() || !IsDigit(s[i])) return false;
  while (i < s.size() && (IsDigit(s[i]) || s[i] == '_')) i++;
  int groups = 0;
  while (i < s.size() && s[i] == ':') {
    i++;
    size_t start = i;
    while (i < s.size() && IsDigit(s[i])) i++;
    if (i == start || i - start > 2) return false;
    groups++;
  }
  if (groups == 0) return false;
  if (i < s.size() && s[i] == '.') {
    i++;
    while (i < s.size() && (IsDigit(s[i]) || s[i] == '_')) i++;
  }
  return i == s.size();
}

// A date, or a date and time: YYYY-M-D at the start.
bool IsTimestampLike(std::string_view s) {
  if (s.size() < 8) return false;
  for (int i = 0; i < 4; i++)
    if (!IsDigit(s[i])) return false;
  if (s[4] != '-' || !IsDigit(s[5])) return false;
  size_t i = 6;
  if (IsDigit(s[i])) i++;
  if (i >= s.size() || s[i] != '-') return false;
  return i + 1 < s.size() && IsDigit(s[i + 1]);
}

bool IsPrintable(unsigned char c) { return c == '\n' || (c >= 0x20 && c != 0x7f); }

// Valid UTF-8 without C1 controls or BOM, and no control bytes but the line feed.
bool AllPrintable(std::string_view s) {
  while (!s.empty()) {
    auto d = base::utf8::DecodeRune(s);
    if (d.rune == base::utf8::RuneError && d.size == 1) return false;  // invalid byte
    char32_t r = d.rune;
    if (r < 0x80 ? !IsPrintable(static_cast<unsigned char>(r))
                 : (r < 0xa0 || r == 0xfeff || r == 0xfffe || r == 0xffff))
      return false;
    s.remove_prefix(d.size);
  }
  return true;
}

// Whether a one-line printable text may stand plain in block context.
bool PlainAllowed(std::string_view s) {
  if (s.empty()) return false;
  char first = s[0], last = s.back();
  if (first == ' ' || last == ' ') return false;
  if (std::string_view("#,[]{}&*!|>'\"%@`").find(first) != std::string_view::npos) return false;
  if ((first == '-' || first == '?' || first == ':') && (s.size() == 1 || s[1] == ' ')) return false;
  if (s.starts_with("---") || s.starts_with("...")) return false;
  if (last == ':') return false;
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos) return false;
  return true;
}

const char kHex[] = "0123456789ABCDEF";

std::string DoubleQuoted(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    switch (c) {
      case '"': out += "\\\""; i++; continue;
      case '\\': out += "\\\\"; i++; continue;
      case '\0': out += "\\0"; i++; continue;
      case '\a': out += "\\a"; i++; continue;
      case '\b': out += "\\b"; i++; continue;
      case '\t': out += "\\t"; i++; continue;
      case '\n': out += "\\n"; i++; continue;
      case '\v': out += "\\v"; i++; continue;
      case '\f': out += "\\f"; i++; continue;
      case '\r': out += "\\r"; i++; continue;
      case 0x1b: out += "\\e"; i++; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      i++;
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      i++;
      continue;
    }
    // Valid UTF-8 here (callers checked); escape C1 controls, BOM and non-characters.
    size_t n = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : 2;
    uint32_t cp = c & (0x3f >> (n - 1));
    for (size_t k = 1; k < n; k++) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
    if ((cp >= 0x80 && cp < 0xa0) || cp == 0xfeff || cp == 0xfffe || cp == 0xffff) {
      out += "\\u";
      for (int sh = 12; sh >= 0; sh -= 4) out += kHex[(cp >> sh) & 15];
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string SingleQuoted(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}


// ---- the emitter ------------------------------------------------------------------------

class Emitter {
 public:
  std::string out;

  void Document(const Node& n) {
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

  // A non-empty map or list whose first line starts at `indent`; with
  // `inline_first` the caller has already written the first line's prefix.
  void Block(const Node& n, int indent, bool inline_first) {
    bool first = true;
    if (n.kind == Node::Kind::Map) {
      for (auto& [k, v] : n.members) {
        if (!(first && inline_first)) Pad(indent);
        first = false;
        Text(k, indent, true);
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

  // The value after "key:" or "-"; `indent` is the column of the key or dash.
  // As yaml.v3 lays it out: the content of a list item starts past "- ";
  // anything nested under a key aligns to the next multiple of the indent.
  void Child(const Node& v, int indent, bool in_list) {
    int inner = in_list ? indent + 2 : kIndent * ((indent + kIndent) / kIndent);
    if (IsCollection(v) && !Empty(v)) {
      if (in_list) {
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
    out += '\n';
  }

  void Scalar(const Node& n, int indent, bool key) {
    switch (n.kind) {
      case Node::Kind::Null: out += "null"; return;
      case Node::Kind::Bool:
      case Node::Kind::Number: out += n.text; return;
      case Node::Kind::List: out += "[]"; return;
      case Node::Kind::Map: out += "{}"; return;
      case Node::Kind::String:
        if (n.plain) out += n.text;
        else Text(n.text, indent, key);
        return;
    }
  }

  // A text value; `indent` is the column literal lines are written at.
  void Text(std::string_view s, int indent, bool key) {
    if (!base::utf8::Valid(s)) {
      out += "!!binary ";
      out += base::Base64(s);
      return;
    }
    bool printable = AllPrintable(s);
    bool multiline = s.find('\n') != std::string_view::npos;
    if (multiline) {
      if (!key && printable && LiteralAllowed(s)) {
        Literal(s, indent);
      } else {
        out += DoubleQuoted(s);
      }
      return;
    }
    if (!printable || ResolvesToNonString(s)) {
      out += DoubleQuoted(s);
    } else if (PlainAllowed(s)) {
      out += s;
    } else {
      out += SingleQuoted(s);
    }
  }

  static bool LiteralAllowed(std::string_view s) {
    if (s.front() == ' ' || s.front() == '\n') return false;  // would need an indentation indicator
    for (size_t i = 0; i + 1 < s.size(); i++)
      if (s[i] == ' ' && s[i + 1] == '\n') return false;  // trailing blanks on a line
    return s.back() != ' ';
  }

  void Literal(std::string_view s, int indent) {
    size_t trailing = 0;
    while (trailing < s.size() && s[s.size() - 1 - trailing] == '\n') trailing++;
    out += trailing == 0 ? "|-" : trailing == 1 ? "|" : "|+";
    std::string_view body = trailing == 1 ? s.substr(0, s.size() - 1) : s;
    if (trailing > 1) body = s.substr(0, s.size() - 1);
    size_t start = 0;
    for (;;) {
      size_t nl = body.find('\n', start);
      std::string_view line = body.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
      out += '\n';
      if (!line.empty()) {
        Pad(indent);
        out += line;
      }
      if (nl == std::string_view::npos) break;
      start = nl + 1;
    }
    // The caller writes the final line feed.
  }
};

}  // namespace

bool ResolvesToNonString(std::string_view s) {
  if (AnyOf(s, {"", "~", "null", "Null", "NULL", "<<"})) return true;
  if (AnyOf(s, {"true", "True", "TRUE", "false", "False", "FALSE", "y", "Y", "yes", "Yes", "YES", "n", "N", "no",
                "No", "NO", "on", "On", "ON", "off", "Off", "OFF"}))
    return true;
  if (AnyOf(s, {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF", "-.inf", "-.Inf", "-.INF", ".nan", ".NaN",
                ".NAN"}))
    return true;
  return IsDecimal(s) || IsPrefixedInt(s) || IsBase60(s) || IsTimestampLike(s);
}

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
      for (auto& f : base::CodecFields(t, base::Format::YAML)) {
        const void* fp = base::FieldPtr(f, p);
        if (fp && !IsEmpty(Ref{fp, f.type})) return false;
      }
      return true;
  }
  return true;
}

Result<Node> Encode(Ref value) { return EncodeValue(value.type, value.ptr); }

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
