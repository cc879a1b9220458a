#include "base/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

#include "base/codec.hpp"
#include "base/strconv.hpp"
#include "base/utf8.hpp"

// The reader is a small scanner shaped like Go's encoding/json scanner rather
// than a wrapper over a generic parser: it keeps the exact text of every number
// (including "-0" and integers of any size), records lines, and reports
// syntax errors with Go's texts for the state it is in.

namespace kelvra::base {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// encoding/json's appendString.
void append_quoted(std::string& out, std::string_view s, bool html) {
  out += '"';
  size_t start = 0;
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b >= 0x20 && b != '"' && b != '\\' && !(html && (b == '<' || b == '>' || b == '&'))) {
        i++;
        continue;
      }
      out.append(s.substr(start, i - start));
      switch (b) {
        case '\\':
        case '"':
          out += '\\';
          out += static_cast<char>(b);
          break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
      }
      start = ++i;
      continue;
    }
    auto [r, n] = utf8::DecodeRune(s.substr(i));
    if (r == 0xFFFD && n == 1) {
      out.append(s.substr(start, i - start));
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      out.append(s.substr(start, i - start));
      out += "\\u202";
      out += kHex[r & 0xF];
      start = i += n;
      continue;
    }
    i += n;
  }
  out.append(s.substr(start));
  out += '"';
}

template <class I>
void append_int(std::string& out, I v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// encoding/json's floatEncoder: shortest text, exponent form outside
// [1e-6, 1e21), "e-07" cleaned to "e-7". False for NaN and infinities.
bool append_float(std::string& out, double f, int bits) {
  if (!std::isfinite(f)) return false;
  double a = std::fabs(f);
  bool exp = false;
  if (a != 0) {
    if (bits == 32) {
      auto af = static_cast<float>(a);
      exp = af < 1e-6f || af >= 1e21f;
    } else {
      exp = a < 1e-6 || a >= 1e21;
    }
  }
  // Beyond 2^53 (2^24) the shortest digits are padded with zeros, as Go's
  // 'f' format does, where to_chars would write every binary digit.
  if (!exp && a >= (bits == 32 ? 16777216.0 : 9007199254740992.0)) {
    out += FormatFloat(f, 'f', -1, bits);
    return true;
  }
  char buf[400];
  auto form = exp ? std::chars_format::scientific : std::chars_format::fixed;
  auto r = bits == 32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(f), form)
                      : std::to_chars(buf, buf + sizeof buf, f, form);
  size_t n = r.ptr - buf;
  if (exp && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];
    n--;
  }
  out.append(buf, n);
  return true;
}

std::string go_float_name(double f) { return std::isnan(f) ? "NaN" : f > 0 ? "+Inf" : "-Inf"; }

class Writer {
 public:
  explicit Writer(const JsonOptions& o) : o_(o) {}
  std::string out;
  Error err;

  void Value(const void* p, const TypeDesc* t, bool quoted) {
    if (t->encode) return Tree(t->encode(p, Format::JSON));
    switch (t->kind) {
      case Kind::Bool:
        Scalar(t->get_bool(p) ? "true" : "false", quoted);
        return;
      case Kind::Int:
      case Kind::Uint: {
        if (quoted) out += '"';
        if (t->kind == Kind::Int)
          append_int(out, t->get_int(p));
        else
          append_int(out, t->get_uint(p));
        if (quoted) out += '"';
        return;
      }
      case Kind::Float: {
        double f = t->get_float(p);
        if (quoted) out += '"';
        if (!append_float(out, f, t->bits)) return Unsupported("json: unsupported value: " + go_float_name(f));
        if (quoted) out += '"';
        return;
      }
      case Kind::String:
        if (quoted) {
          std::string inner;
          append_quoted(inner, t->get_string(p), o_.escape_html);
          append_quoted(out, inner, false);  // already escaped once
        } else {
          append_quoted(out, t->get_string(p), o_.escape_html);
        }
        return;
      case Kind::List: {
        size_t n = t->len(p);
        if (n > 0 && !t->index) return Unsupported("json: unsupported type: " + t->name);
        if (t->elem()->kind == Kind::Uint && t->elem()->bits == 8) {  // []byte: base64 text
          std::string bytes(static_cast<size_t>(n), '\0');
          for (size_t i = 0; i < n; i++) bytes[i] = *static_cast<const char*>(t->index(const_cast<void*>(p), i));
          out += '"';
          out += Base64(bytes);
          out += '"';
          return;
        }
        Open('[');
        for (size_t i = 0; i < n; i++) {
          Item(i == 0);
          Value(t->index(const_cast<void*>(p), i), t->elem(), false);
        }
        Close(']', n == 0);
        return;
      }
      case Kind::Map:
        return Map(p, t);
      case Kind::Record:
        return Record(p, t);
      case Kind::Optional:
      case Kind::Pointer:
        if (!t->has(p)) {
          out += "null";
          return;
        }
        return Value(t->deref(const_cast<void*>(p)), t->elem(), quoted);
      case Kind::Any:
        if (!t->has(p)) {
          out += "null";
          return;
        }
        return Value(t->deref(const_cast<void*>(p)), t->dynamic_type(p), false);
      case Kind::Error: {
        const Error* e = t->get_error(p);
        if (!*e) {
          out += "null";
          return;
        }
        append_quoted(out, e->Message(), o_.escape_html);
        return;
      }
    }
  }

  void Tree(const Node& n) {
    switch (n.kind) {
      case Node::Kind::Null: out += "null"; return;
      case Node::Kind::Bool:
      case Node::Kind::Number: out += n.text; return;
      case Node::Kind::String: append_quoted(out, n.text, o_.escape_html); return;
      case Node::Kind::List:
        Open('[');
        for (size_t i = 0; i < n.items.size(); i++) {
          Item(i == 0);
          Tree(n.items[i]);
        }
        Close(']', n.items.empty());
        return;
      case Node::Kind::Map:
        Open('{');
        for (size_t i = 0; i < n.members.size(); i++) {
          Item(i == 0);
          Key(n.members[i].first);
          Tree(n.members[i].second);
        }
        Close('}', n.members.empty());
        return;
    }
  }

 private:
  const JsonOptions& o_;
  int depth_ = 0;

  void Scalar(std::string_view text, bool quoted) {
    if (quoted) out += '"';
    out += text;
    if (quoted) out += '"';
  }
  void Unsupported(std::string msg) {
    if (!err) err = New(std::move(msg));
    out += "null";
  }
  void Newline() {
    out += '\n';
    out.append(static_cast<size_t>(depth_) * o_.indent, ' ');
  }
  void Open(char c) {
    out += c;
    depth_++;
  }
  void Item(bool first) {
    if (!first) out += ',';
    if (o_.indent > 0) Newline();
  }
  void Close(char c, bool empty) {
    depth_--;
    if (!empty && o_.indent > 0) Newline();
    out += c;
  }
  void Key(std::string_view k) {
    append_quoted(out, k, o_.escape_html);
    out += o_.indent > 0 ? ": " : ":";
  }

  void Record(const void* p, const TypeDesc* t) {
    Open('{');
    bool first = true;
    for (const CodecField& f : CodecFields(t, Format::JSON)) {
      const void* fp = FieldPtr(f, p);
      if (!fp || (f.omitempty && IsEmptyValue(fp, f.type))) continue;
      Item(first);
      first = false;
      if (o_.escape_html) {
        out += f.json_key;
        if (o_.indent > 0) out += ' ';
      } else {
        Key(f.name);
      }
      Value(fp, f.type, f.as_string);
    }
    Close('}', first);
  }

  void Map(const void* p, const TypeDesc* t) {
    const TypeDesc* kt = t->key();
    if (kt->kind != Kind::String && kt->kind != Kind::Int && kt->kind != Kind::Uint)
      return Unsupported("json: unsupported type: " + t->name);
    struct Entry {
      std::string key;
      const void* value;
    };
    struct Ctx {
      const TypeDesc* kt;
      std::vector<Entry> entries;
    } ctx{kt, {}};
    ctx.entries.reserve(t->len(p));
    t->each(p, &ctx, [](void* c, const void* k, const void* v) {
      auto& x = *static_cast<Ctx*>(c);
      std::string key;
      if (x.kt->kind == Kind::String)
        key = x.kt->get_string(k);
      else if (x.kt->kind == Kind::Int)
        append_int(key, x.kt->get_int(k));
      else
        append_int(key, x.kt->get_uint(k));
      x.entries.push_back({std::move(key), v});
    });
    // std::map already orders string keys bytewise; integer keys sort by text.
    if (kt->kind != Kind::String)
      std::sort(ctx.entries.begin(), ctx.entries.end(), [](auto& a, auto& b) { return a.key < b.key; });
    Open('{');
    for (size_t i = 0; i < ctx.entries.size(); i++) {
      Item(i == 0);
      Key(ctx.entries[i].key);
      Value(ctx.entries[i].value, t->elem(), false);
    }
    Close('}', ctx.entries.empty());
  }
};

// ---- reading ----------------------------------------------------------------

// Go's quoteChar for syntax errors.
std::string quote_char(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string s = "'";
  switch (c) {
    case '\a': s += "\\a"; break;
    case '\b': s += "\\b"; break;
    case '\f': s += "\\f"; break;
    case '\n': s += "\\n"; break;
    case '\r': s += "\\r"; break;
    case '\t': s += "\\t"; break;
    case '\v': s += "\\v"; break;
    case '\\': s += "\\\\"; break;
    default:
      if (c < 0x20 || c == 0x7F) {
        s += "\\x";
        s += kHex[c >> 4];
        s += kHex[c & 0xF];
      } else if ((c >= 0x80 && c <= 0xA0) || c == 0xAD) {
        s += "\\u00";
        s += kHex[c >> 4];
        s += kHex[c & 0xF];
      } else {
        utf8::AppendRune(s, c);  // Go quotes the byte as the rune of that value
      }
  }
  return s + "'";
}

constexpr int kMaxDepth = 10000;

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}
  std::string err;

  bool Document(Node& out) {
    Space();
    if (!Value(out)) return false;
    Space();
    if (i_ < s_.size()) return Bad("after top-level value");
    return true;
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
  int line_ = 1;
  int depth_ = 0;

  // At the end of the input Go's scanner steps once more with a space: inside
  // a literal, a number or an escape that space is the invalid character.
  bool Bad(std::string_view context) {
    if (i_ >= s_.size() && !context.starts_with("in ") && !context.starts_with("after decimal"))
      err = "unexpected end of JSON input";
    else if (i_ >= s_.size())
      err = "invalid character ' ' " + std::string(context);
    else
      err = "invalid character " + quote_char(static_cast<unsigned char>(s_[i_])) + " " + std::string(context);
    return false;
  }
  bool At(char c) const { return i_ < s_.size() && s_[i_] == c; }
  bool Digit() const { return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; }
  void Space() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == '\n')
        line_++;
      else if (c != ' ' && c != '\t' && c != '\r')
        break;
      i_++;
    }
  }

  bool Value(Node& out) {
    out.line = line_;
    if (i_ >= s_.size()) return Bad("");
    char c = s_[i_];
    switch (c) {
      case '{': return Object(out);
      case '[': return Array(out);
      case '"':
        out.kind = Node::Kind::String;
        return String(out.text);
      case 't': return Literal(out, "true", Node::Kind::Bool);
      case 'f': return Literal(out, "false", Node::Kind::Bool);
      case 'n': return Literal(out, "null", Node::Kind::Null);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return Number(out);
        return Bad("looking for beginning of value");
    }
  }

  bool Literal(Node& out, std::string_view word, Node::Kind kind) {
    for (size_t k = 0; k < word.size(); k++, i_++) {
      if (!At(word[k]))
        return Bad(std::string("in literal ") + std::string(word) + " (expecting " +
                   quote_char(static_cast<unsigned char>(word[k])) + ")");
    }
    out.kind = kind;
    if (kind == Node::Kind::Bool) out.text = word;
    return true;
  }

  bool Number(Node& out) {
    size_t start = i_;
    if (At('-')) {
      i_++;
      if (!Digit()) return Bad("in numeric literal");
    }
    if (At('0')) {
      i_++;
    } else {
      while (Digit()) i_++;
    }
    if (At('.')) {
      i_++;
      if (!Digit()) return Bad("after decimal point in numeric literal");
      while (Digit()) i_++;
    }
    if (At('e') || At('E')) {
      i_++;
      if (At('+') || At('-')) i_++;
      if (!Digit()) return Bad("in exponent of numeric literal");
      while (Digit()) i_++;
    }
    out.kind = Node::Kind::Number;
    out.text = s_.substr(start, i_ - start);
    return true;
  }

  int Hex4() {
    if (i_ + 4 > s_.size()) return -1;
    int v = 0;
    for (int k = 0; k < 4; k++) {
      char c = s_[i_ + k];
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    return v;
  }

  // A string literal at '"'; invalid UTF-8 and lone surrogates become U+FFFD,
  // as encoding/json unquotes.
  bool String(std::string& out) {
    i_++;
    for (;;) {
      size_t run = i_;
      while (i_ < s_.size()) {
        auto c = static_cast<unsigned char>(s_[i_]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        i_++;
      }
      out.append(s_.substr(run, i_ - run));
      if (i_ >= s_.size()) return Bad("");
      auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        i_++;
        return true;
      }
      if (c < 0x20) return Bad("in string literal");
      if (c >= 0x80) {
        auto [r, n] = utf8::DecodeRune(s_.substr(i_));
        if (r == 0xFFFD && n == 1)
          utf8::AppendRune(out, 0xFFFD);
        else
          out.append(s_.substr(i_, n));
        i_ += n;
        continue;
      }
      i_++;  // backslash
      if (i_ >= s_.size()) return Bad("in string escape code");
      char e = s_[i_];
      switch (e) {
        case '"': case '\\': case '/': out += e; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          i_++;
          if (!HexOk()) return false;
          int r = Hex4();
          i_ += 4;
          if (r >= 0xD800 && r < 0xDC00 && i_ + 6 <= s_.size() && s_[i_] == '\\' && s_[i_ + 1] == 'u') {
            size_t save = i_;
            i_ += 2;
            if (!HexOk()) return false;
            int r2 = Hex4();
            if (r2 >= 0xDC00 && r2 < 0xE000) {
              utf8::AppendRune(out, 0x10000 + ((r - 0xD800) << 10) + (r2 - 0xDC00));
              i_ += 4;
              continue;
            }
            i_ = save;
          }
          utf8::AppendRune(out, r >= 0xD800 && r < 0xE000 ? 0xFFFD : static_cast<char32_t>(r));
          continue;
        }
        default:
          return Bad("in string escape code");
      }
      i_++;
    }
  }

  // Checks four hex digits at i_, failing at the first bad one as Go's scanner.
  bool HexOk() {
    for (size_t k = 0; k < 4; k++) {
      if (i_ + k >= s_.size()) {
        i_ += k;
        return Bad("in \\u hexadecimal character escape");
      }
      char c = s_[i_ + k];
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
        i_ += k;
        return Bad("in \\u hexadecimal character escape");
      }
    }
    return true;
  }

  bool Enter() {
    if (++depth_ > kMaxDepth) return Bad("exceeded max depth");
    i_++;
    Space();
    return true;
  }

  bool Array(Node& out) {
    out.kind = Node::Kind::List;
    if (!Enter()) return false;
    if (At(']')) {
      i_++;
      depth_--;
      return true;
    }
    for (;;) {
      out.items.emplace_back();
      if (!Value(out.items.back())) return false;
      Space();
      if (At(',')) {
        i_++;
        Space();
        continue;
      }
      if (At(']')) break;
      return Bad("after array element");
    }
    i_++;
    depth_--;
    return true;
  }

  bool Object(Node& out) {
    out.kind = Node::Kind::Map;
    if (!Enter()) return false;
    if (At('}')) {
      i_++;
      depth_--;
      return true;
    }
    for (;;) {
      if (!At('"')) return Bad("looking for beginning of object key string");
      std::string key;
      if (!String(key)) return false;
      Space();
      if (!At(':')) return Bad("after object key");
      i_++;
      Space();
      Node& v = out.Add(std::move(key), Node());
      if (!Value(v)) return false;
      Space();
      if (At(',')) {
        i_++;
        Space();
        continue;
      }
      if (At('}')) break;
      return Bad("after object key:value pair");
    }
    i_++;
    depth_--;
    return true;
  }
};

}  // namespace

Result<std::string> TryMarshalJSON(Ref value, const JsonOptions& opts) {
  Writer w(opts);
  w.Value(value.ptr, value.type, false);
  if (w.err) return Fail(w.err);
  return std::move(w.out);
}

std::string MarshalJSON(Ref value, const JsonOptions& opts) {
  Writer w(opts);
  w.Value(value.ptr, value.type, false);
  return std::move(w.out);
}

std::string WriteJSON(const Node& node, const JsonOptions& opts) {
  Writer w(opts);
  w.Tree(node);
  return std::move(w.out);
}

std::string QuoteJSON(std::string_view s, bool escape_html) {
  std::string out;
  out.reserve(s.size() + 2);
  append_quoted(out, s, escape_html);
  return out;
}

Result<Node> ParseJSON(std::string_view text) {
  Parser p(text);
  Node n;
  if (!p.Document(n)) return Fail(New(std::move(p.err)));
  return n;
}

Result<void> DecodeJSON(const Node& node, void* dst, const TypeDesc* type) {
  return Decode(node, dst, type, Format::JSON);
}

Node EncodeJSON(Ref value) {
  // The writer's text read back: one walk decides names, omission and number
  // forms for both.
  auto node = ParseJSON(MarshalJSON(value));
  return node ? std::move(*node) : Node();
}

}  // namespace kelvra::base
