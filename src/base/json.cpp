/*
 * Turns described values and Node trees into JSON text, and JSON text back into Nodes. A Writer
 * carries the text so far, the first error and the nesting depth: Value walks a value by its
 * TypeDesc and calls itself for what it holds, while Tree walks a Node, given by the caller or
 * made by a type's encode hook. An unsupported value does not stop the walk; it sets err, which
 * TryMarshalJSON and WriteJSONFile test afterwards and MarshalJSON leaves alone. EncodeJSON joins
 * both directions by parsing the text just written.
 */
#include "base/json.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <utility>

#include "base/codec.hpp"
#include "base/json_file.hpp"
#include "base/json_reader.hpp"
#include "base/time.hpp"
#include "base/time_append.hpp"
#include "base/strconv.hpp"
#include "base/utf8.hpp"

namespace kelvra::base {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// The bytes written as they stand (ASCII but the controls, '"' and '\\';
// without '<', '>' and '&' when escaping HTML), for each of the two.
struct PlainBytes {
  std::array<bool, 256> html{}, text{};
  constexpr PlainBytes() {
    // Bytes from 0x80 up stay false in both tables, so append_quoted stops at them and decodes the
    // UTF-8.
    for (int c = 0x20; c < 0x80; c++) {
      text[c] = c != '"' && c != '\\';
      html[c] = text[c] && c != '<' && c != '>' && c != '&';
    }
  }
};
constexpr PlainBytes kPlainBytes;

// encoding/json's appendString.
void append_quoted(std::string& out, std::string_view s, bool html) {
  const auto& plain = html ? kPlainBytes.html : kPlainBytes.text;
  size_t i = 0;
  while (i < s.size() && plain[static_cast<unsigned char>(s[i])]) i++;
  if (i == s.size()) {  // the usual text, with nothing to escape: one write, quotes and all
    // (The size given to the writing step is not used: g++ 12's library
    // hands it the capacity it grew to instead.)
    const size_t at = out.size(), end = at + s.size() + 2;
    // The bytes before `at` are kept, and the returned `end` becomes the length. Growing may move
    // the buffer, so `s` must not be a view into `out`.
    out.resize_and_overwrite(end, [&](char* p, size_t) {
      p[at] = '"';
      // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
      if (!s.empty()) std::memcpy(p + at + 1, s.data(), s.size());
      p[end - 1] = '"';
      return end;
    });
    return;
  }
  out += '"';
  size_t start = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (plain[b]) {
      i++;
      continue;
    }
    if (b < 0x80) {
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
        // The remaining control bytes, and '<', '>' and '&' when escaping HTML: 0x3c gives the
        // digits 3 and c.
        default:
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
      }
      start = ++i;
      continue;
    }
    auto [r, n] = utf8::DecodeRune(s.substr(i));
    // The length tells a bad byte from a genuine U+FFFD, which takes three bytes and is copied as
    // it stands.
    if (r == 0xFFFD && n == 1) {
      out.append(s.substr(start, i - start));
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // Legal in JSON but line ends in older JavaScript; the low four bits, 8 or 9, finish the
    // escape.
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
  // The longest 64-bit values, signed or unsigned, take 20 characters.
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
      // Compared as float because 1e-6f is slightly below the double 1e-6: a float holding 1e-6
      // would otherwise take the exponent form.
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
  // to_chars writes at least two exponent digits: 1e-07 has its last digit moved over the zero and
  // becomes 1e-7, while 1e-10 has no zero there and stays.
  if (exp && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];
    n--;
  }
  out.append(buf, n);
  return true;
}

// Only for values append_float refused: a finite one would be named as an infinity.
std::string go_float_name(double f) { return std::isnan(f) ? "NaN" : f > 0 ? "+Inf" : "-Inf"; }

class Writer {
 public:
  // The options are held by reference and must outlive the Writer.
  explicit Writer(const JsonOptions& o) : o_(o) {}
  std::string out;
  Error err;

  // `quoted` is the `string` option of a record field. It reaches scalars directly or through an
  // optional or pointer; list items, map values and boxed values start again without it.
  void Value(const void* p, const TypeDesc* t, bool quoted) {
    if (t == time_) {  // its encode hook's text, without building the node (no byte of it needs escaping)
      out += '"';
      AppendRFC3339Nano(out, *static_cast<const Time*>(p));
      out += '"';
      return;
    }
    // Tested before the kind, so a hook replaces the default form of any kind, and `quoted` has no
    // effect on it.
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
      case Kind::String: {
        const std::string_view s = t == string_ ? *static_cast<const std::string*>(p) : t->get_string(p);
        // Quoted twice: the text hi becomes "hi", then "\"hi\"".
        if (quoted) {
          std::string inner;
          append_quoted(inner, s, o_.escape_html);
          append_quoted(out, inner, false);  // already escaped once
        } else {
          append_quoted(out, s, o_.escape_html);
        }
        return;
      }
      case Kind::List: {
        size_t n = t->len(p);
        // A list without an index accessor fails only when it has items to fetch.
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
        // `quoted` goes along, so an optional integer keeps its quotes, while the null above has
        // none.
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

  // Bool and Number texts go out unchecked, so whoever builds the Node must put valid JSON in
  // them.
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
  const TypeDesc* const time_ = TypeOf<Time>();
  const TypeDesc* const string_ = TypeOf<std::string>();
  int depth_ = 0;

  void Scalar(std::string_view text, bool quoted) {
    if (quoted) out += '"';
    out += text;
    if (quoted) out += '"';
  }
  // Later failures still write null but leave the first message in place.
  void Unsupported(std::string msg) {
    if (!err) err = New(std::move(msg));
    out += "null";
  }
  // A line break and the indent, after a comma when `comma`: one append
  // for the usual depths.
  void Newline(bool comma = false) {
    static constexpr std::string_view kBreak =
        ",\n                                                                                ";
    // At depth 2 with indent 2, n is 4: with a comma the piece is the first 6 characters of
    // kBreak, without one it is 5 characters from the line break on. Deeper levels are put
    // together below.
    const size_t n = static_cast<size_t>(depth_) * o_.indent;
    if (n + 2 <= kBreak.size()) {
      out.append(kBreak.substr(comma ? 0 : 1, n + 1 + comma));
      return;
    }
    if (comma) out += ',';
    out += '\n';
    out.append(n, ' ');
  }
  // Open, then Item before each element, then Close: the depth raised here is what Newline indents
  // by, and Close lowers it again.
  void Open(char c) {
    out += c;
    depth_++;
  }
  void Item(bool first) {
    if (o_.indent > 0) return Newline(!first);
    if (!first) out += ',';
  }
  void Close(char c, bool empty) {
    // Lowered before the line break, so the closing bracket lines up with the line that opened it.
    // An empty list or map stays on one line as [] or {}.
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
      // Cleared only once a member is written, so skipped leading fields leave no stray comma.
      first = false;
      if (o_.escape_html) {
        // Stands in for Key, so json_key must already hold the quoted, HTML-escaped name and its
        // colon; only the space is left to add.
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
    // The key type is judged before any entry is seen, so an empty map with unsupported keys fails
    // too.
    if (kt->kind != Kind::String && kt->kind != Kind::Int && kt->kind != Kind::Uint)
      return Unsupported("json: unsupported type: " + t->name);
    if (kt->kind == Kind::String) return StringMap(p, t);
    struct Entry {
      std::string key;
      // Kept after the callback returns: the addresses `each` hands out must stay good until the
      // values are written below.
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
      if (x.kt->kind == Kind::Int)
        append_int(key, x.kt->get_int(k));
      else
        append_int(key, x.kt->get_uint(k));
      x.entries.push_back({std::move(key), v});
    });
    // Integer keys sort by their text.
    std::sort(ctx.entries.begin(), ctx.entries.end(), [](auto& a, auto& b) { return a.key < b.key; });
    Open('{');
    for (size_t i = 0; i < ctx.entries.size(); i++) {
      Item(i == 0);
      Key(ctx.entries[i].key);
      Value(ctx.entries[i].value, t->elem(), false);
    }
    Close('}', ctx.entries.empty());
  }

  // A map with string keys, which std::map already orders bytewise as Go
  // sorts them: written as it is walked.
  void StringMap(const void* p, const TypeDesc* t) {
    // The callback captures nothing, so the Writer travels through the context; n places the
    // commas and tells Close whether the map was empty.
    struct Ctx {
      Writer* w;
      const TypeDesc* kt;
      const TypeDesc* et;
      size_t n;
    } ctx{this, t->key(), t->elem(), 0};
    Open('{');
    t->each(p, &ctx, [](void* c, const void* k, const void* v) {
      auto& x = *static_cast<Ctx*>(c);
      x.w->Item(x.n++ == 0);
      x.w->Key(x.kt->get_string(k));
      x.w->Value(v, x.et, false);
    });
    Close('}', ctx.n == 0);
  }
};

}  // namespace

Result<std::string> TryMarshalJSON(Ref value, const JsonOptions& opts) {
  Writer w(opts);
  w.Value(value.ptr, value.type, false);
  // The whole value has been walked by now; the text, with null where a value failed, is dropped.
  if (w.err) return Fail(w.err);
  return std::move(w.out);
}

Result<void> WriteJSONFile(const std::string& path, Ref value, const JsonOptions& opts, mode_t mode,
                           const AtomicWrite& how) {
  Writer w(opts);
  // Room for the text the file held and some growth: the buffer is not
  // copied again as it fills.
  struct stat st;
  // Only a size hint: when stat fails, or there is no regular file with content, the buffer simply
  // grows. A 16000-byte file reserves 16000 + 1000 + 4096 bytes.
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    const auto size = static_cast<size_t>(st.st_size);
    w.out.reserve(size + size / 16 + 4096);
  }
  w.Value(value.ptr, value.type, false);
  // Tested before the file is touched, so a value that fails leaves the old file as it was.
  if (w.err) return Fail(w.err);
  w.out += '\n';
  return WriteFileAtomic(path, w.out, mode, how);
}

std::string MarshalJSON(Ref value, const JsonOptions& opts) {
  Writer w(opts);
  w.Value(value.ptr, value.type, false);
  // A member of a local is not moved on return by itself; without std::move the text would be
  // copied.
  return std::move(w.out);
}

// Tree never sets err, so there is no failure to pass on.
std::string WriteJSON(const Node& node, const JsonOptions& opts) {
  Writer w(opts);
  w.Tree(node);
  return std::move(w.out);
}

std::string QuoteJSON(std::string_view s, bool escape_html) {
  std::string out;
  // Exact when nothing needs escaping; escapes make it grow.
  out.reserve(s.size() + 2);
  append_quoted(out, s, escape_html);
  return out;
}

Result<Node> ParseJSON(std::string_view text) {
  JsonReader r(text);
  Node n;
  // The tree is filled as the text is read, so after a failure it may be half built and is not
  // returned.
  if (!r.Document(n)) return Fail(New(std::move(r.err)));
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
