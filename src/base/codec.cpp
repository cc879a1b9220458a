/*
 * Turns documents into C++ values by way of their type descriptions. CodecFields flattens a record
 * into its JSON or YAML member list and caches it; a Decoder then walks a Node tree, or checked
 * JSON text through a JsonReader, matches keys against that list and writes through the functions
 * of each TypeDesc. Wrong values are noted while decoding goes on, a failing decode hook or an
 * unsupported type ends it, and Finish turns either into the result. A failed decode can therefore
 * leave the target partly changed. The Base64 functions at the end are independent of this, except
 * that Base64Decode also fills byte lists from JSON strings.
 */
#include "base/ascii.hpp"
#include "base/codec.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <mutex>

#include "base/duration.hpp"
#include "base/json.hpp"
#include "base/json_reader.hpp"
#include "base/strconv.hpp"

namespace kelvra::base {

// ---- member lists -----------------------------------------------------------

namespace {

// Compares whole options between commas: "omitempty,string" holds "string", but "strings" would
// not match it. On the last option find gives npos, and substr then takes the rest.
bool has_option(std::string_view opts, std::string_view want) {
  while (!opts.empty()) {
    size_t c = opts.find(',');
    if (opts.substr(0, c) == want) return true;
    if (c == std::string_view::npos) break;
    opts.remove_prefix(c + 1);
  }
  return false;
}

// The kinds on which a `string` tag option has an effect; compute_fields ignores the option on
// others.
bool is_scalar(Kind k) {
  return k == Kind::Bool || k == Kind::Int || k == Kind::Uint || k == Kind::Float || k == Kind::String;
}

// Looks through one level only: for an optional of an optional the result is the inner optional,
// which does not count as a record.
const TypeDesc* through_indirection(const TypeDesc* t) {
  return t->kind == Kind::Optional || t->kind == Kind::Pointer ? t->elem() : t;
}

// A member found by the walk, before name clashes are settled. The length of `index` is its
// embedding depth and its contents give the declaration order, so both sorts below work from it.
struct Candidate {
  CodecField field;
  std::vector<size_t> index;  // field positions from the outer record down
  bool tagged = false;
};

// encoding/json's typeFields: a breadth-first walk through embedded records,
// then the dominant field per name.
std::vector<CodecField> compute_fields(const TypeDesc* record, Format fmt) {
  const std::string_view key = fmt == Format::JSON ? "json" : "yaml";
  struct Pending {
    const TypeDesc* type;
    std::vector<const FieldDesc*> path;
    std::vector<size_t> index;
  };
  // Each round handles one depth of embedding: records met in `current` queue theirs in `next`, so
  // shallower members are found first.
  std::vector<Pending> current, next{{record, {}, {}}};
  std::vector<const TypeDesc*> visited;
  std::vector<Candidate> found;
  while (!next.empty()) {
    current.swap(next);
    next.clear();
    for (const Pending& pend : current) {
      // A record type is expanded once, at the first and so shallowest place the walk meets it.
      // Without this a record that embeds itself through a pointer would keep the walk going for
      // ever.
      if (std::find(visited.begin(), visited.end(), pend.type) != visited.end()) continue;
      visited.push_back(pend.type);
      for (size_t i = 0; i < pend.type->fields.size(); i++) {
        const FieldDesc& fd = pend.type->fields[i];
        std::string_view tag = fd.Tag(key).value_or("");
        // Only the bare tag "-" drops a field. The tag "-," has the name "-" before its comma and
        // gives a member of that name.
        if (tag == "-") continue;
        size_t comma = tag.find(',');
        std::string_view name = tag.substr(0, comma);
        std::string_view opts = comma == std::string_view::npos ? "" : tag.substr(comma + 1);
        const TypeDesc* ft = fd.type();
        const TypeDesc* target = through_indirection(ft);
        // YAML's `inline` option makes an ordinary field count as embedded; JSON goes by the
        // declaration alone.
        bool embedded = fd.embedded || (fmt == Format::YAML && has_option(opts, "inline"));
        auto path = pend.path;
        path.push_back(&fd);
        auto index = pend.index;
        index.push_back(i);
        // A name in the tag turns an embedded record into an ordinary member holding an object;
        // without one its members move up into the outer record.
        if (embedded && name.empty() && target->kind == Kind::Record) {
          next.push_back({target, std::move(path), std::move(index)});
          continue;
        }
        // Checked after the embedding step, so an embedded record that is not public itself still
        // hands up its public members.
        if (!fd.Public()) continue;
        Candidate c;
        CodecField& f = c.field;
        if (!name.empty()) {
          f.name = name;
        } else if (fmt == Format::JSON) {
          f.name = fd.name;
        } else {
          // Without a name in the tag YAML uses the field name in lower case, "NodeAt" as
          // "nodeat", where JSON keeps it as declared.
          for (char ch : fd.name) f.name += (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
        }
        f.path = std::move(path);
        f.type = ft;
        f.omitempty = has_option(opts, "omitempty");
        if (fmt == Format::JSON) {
          f.as_string = has_option(opts, "string") && is_scalar(target->kind);
          // The quoted name with its colon is built once here, as the list is cached and used
          // again.
          f.json_key = QuoteJSON(f.name) + ":";
        } else {
          f.flow = has_option(opts, "flow");
        }
        c.index = std::move(index);
        c.tagged = !name.empty();
        found.push_back(std::move(c));
      }
    }
  }
  // Groups equal names and puts the strongest candidate of each group first: the shallowest, then
  // one named by its tag, then the one declared first.
  std::stable_sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) {
    if (a.field.name != b.field.name) return a.field.name < b.field.name;
    if (a.index.size() != b.index.size()) return a.index.size() < b.index.size();
    if (a.tagged != b.tagged) return a.tagged;
    return a.index < b.index;
  });
  std::vector<Candidate> kept;
  for (size_t i = 0; i < found.size();) {
    size_t j = i + 1;
    while (j < found.size() && found[j].field.name == found[i].field.name) j++;
    // The two strongest tie when depth and tagging are the same, and then the name is dropped
    // altogether, as in Go. Two untagged "ID" at depth 2 cancel each other; if one is tagged, or
    // sits at depth 1, that one wins.
    bool ambiguous = j - i > 1 && found[i].index.size() == found[i + 1].index.size() &&
                     found[i].tagged == found[i + 1].tagged;
    if (!ambiguous) kept.push_back(std::move(found[i]));
    i = j;
  }
  // Comparing positions element by element restores declaration order, with embedded members
  // standing where their record stands: {0}, {1,0}, {1,1}, {2}.
  std::sort(kept.begin(), kept.end(), [](const Candidate& a, const Candidate& b) { return a.index < b.index; });
  std::vector<CodecField> out;
  out.reserve(kept.size());
  for (auto& c : kept) out.push_back(std::move(c.field));
  return out;
}

}  // namespace

const std::vector<CodecField>& CodecFields(const TypeDesc* record, Format f) {
  // Lists, once made, live as long as the process: each thread keeps the
  // ones it used last in a small table of its own, so a document of many
  // records takes the lock once per record type, not once per record.
  struct Seen {
    const TypeDesc* record = nullptr;
    Format format = Format::JSON;
    const std::vector<CodecField>* fields = nullptr;
  };
  static constexpr size_t kSeen = 64;
  thread_local std::array<Seen, kSeen> seen;
  // The address is divided by the alignment because its low bits are the same for every
  // descriptor; adding the format puts the two lists of one record into neighbouring slots. A
  // collision merely overwrites the slot, since the next line compares the full key.
  Seen& hint = seen[(reinterpret_cast<uintptr_t>(record) / alignof(TypeDesc) + static_cast<size_t>(f)) % kSeen];
  if (hint.record == record && hint.format == f) return *hint.fields;

  static std::mutex mu;
  // Each list sits behind a unique_ptr and no entry is erased, so the returned references and the
  // pointers in the per-thread tables stay valid while the map grows.
  static std::map<std::pair<const TypeDesc*, Format>, std::unique_ptr<const std::vector<CodecField>>> cache;
  // Held while the list is computed too, so two threads asking for the same new record do not both
  // build it.
  std::lock_guard lock(mu);
  auto& slot = cache[{record, f}];
  if (!slot) slot = std::make_unique<const std::vector<CodecField>>(compute_fields(record, f));
  hint = {record, f, slot.get()};
  return *slot;
}

// Follows a member's path through embedded records for reading. An empty optional or pointer on
// the way gives null, as the member then has no place in memory.
const void* FieldPtr(const CodecField& field, const void* record) {
  const void* p = record;
  for (size_t k = 0; k < field.path.size(); k++) {
    p = field.path[k]->Get(p);
    // The last step is not dereferenced: for an optional member the caller gets the optional
    // itself and can tell whether it is set.
    if (k + 1 == field.path.size()) break;
    const TypeDesc* t = field.path[k]->type();
    if (t->kind == Kind::Optional || t->kind == Kind::Pointer) {
      if (!t->has(p)) return nullptr;
      p = t->deref(const_cast<void*>(p));
    }
  }
  return p;
}

// The writing counterpart of FieldPtr: empty optionals and pointers on the way are created. They
// stay created even if the member's value then turns out to be null or of the wrong type. Null
// comes back only where the type has no way to create a value.
void* FieldPtrMake(const CodecField& field, void* record) {
  void* p = record;
  for (size_t k = 0; k < field.path.size(); k++) {
    p = field.path[k]->ptr(p);
    if (k + 1 == field.path.size()) break;
    const TypeDesc* t = field.path[k]->type();
    if (t->kind == Kind::Optional || t->kind == Kind::Pointer) {
      if (t->has(p))
        p = t->deref(p);
      else if (t->emplace)
        p = t->emplace(p);
      else
        return nullptr;
    }
  }
  return p;
}

// Decides what counts as empty, with the type's own is_empty asked first. An optional or pointer
// that is set is not empty even when it holds zero, and a record without its own test is never
// empty.
bool IsEmptyValue(const void* v, const TypeDesc* t) {
  if (t->is_empty) return t->is_empty(v);
  switch (t->kind) {
    case Kind::Bool: return !t->get_bool(v);
    case Kind::Int: return t->get_int(v) == 0;
    case Kind::Uint: return t->get_uint(v) == 0;
    case Kind::Float: return t->get_float(v) == 0;
    case Kind::String: return t->get_string(v).empty();
    case Kind::List:
    case Kind::Map: return t->len(v) == 0;
    case Kind::Optional:
    case Kind::Pointer:
    case Kind::Error:
    case Kind::Any: return !t->has(v);
    case Kind::Record: return false;
  }
  return false;
}

// ---- decoding ---------------------------------------------------------------

namespace {

// For 8 bits lim is 128, so -128 to 127 fit. 64 bits must return early, since the limit 2^63 does
// not exist in int64_t.
bool fits_int(int64_t v, int bits) {
  if (bits >= 64) return true;
  int64_t lim = int64_t{1} << (bits - 1);
  return v >= -lim && v < lim;
}
// For 8 bits v must be below 256. The test for 64 comes first because shifting a 64-bit value by
// 64 is undefined.
bool fits_uint(uint64_t v, int bits) { return bits >= 64 || v < (uint64_t{1} << bits); }

// Succeeds only if the whole text is one number in range: "12a", "1.0" and "1e3" all stop early
// and fail. from_chars takes no leading plus and, for unsigned types, no minus.
template <class I>
bool parse_whole(std::string_view s, I& out, int base = 10) {
  if (s.empty()) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out, base);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// strconv.ParseFloat(s, bits) for the decimal forms: overflow is an error,
// underflow rounds to zero.
bool parse_float(std::string_view s, int bits, double& out) {
  // from_chars does not accept a leading plus, so it is taken off first.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  std::string text(s);  // NUL-terminated for the strto* fallback
  if (bits == 32) {
    // Parsed as a float directly: going through double would round twice and could end on a
    // neighbouring value.
    float f = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), f);
    if (r.ptr != text.data() + text.size()) return false;
    // from_chars reports too large and too small alike and leaves f alone. strtof tells them
    // apart: "1e50" gives infinity and is refused below, "1e-60" gives 0 and is kept.
    if (r.ec == std::errc::result_out_of_range) f = std::strtof(text.c_str(), nullptr);
    if (std::isinf(f)) return false;
    out = f;
    return true;
  }
  double d = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), d);
  if (r.ptr != text.data() + text.size()) return false;
  if (r.ec == std::errc::result_out_of_range) d = std::strtod(text.c_str(), nullptr);
  if (std::isinf(d)) return false;
  out = d;
  return true;
}

// A plain YAML scalar resolved as yaml.v3 does.
struct Resolved {
  // The default is Str, so an empty Resolved{} stands for a quoted scalar, which is text whatever
  // it looks like.
  enum Tag { Null, Bool, Int, Uint, Float, Str } tag = Str;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;  // Uint: above int64's range
  double f = 0;
  std::string_view ShortTag() const {
    switch (tag) {
      case Null: return "!!null";
      case Bool: return "!!bool";
      case Int:
      case Uint: return "!!int";
      case Float: return "!!float";
      case Str: return "!!str";
    }
    return "!!str";
  }
};

bool yaml_null(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

// Go's ParseInt/ParseUint with base 0 (0x, 0o, 0b, leading-zero octal) on
// text with underscores removed.
bool yaml_int(std::string_view s, Resolved& r) {
  // Underscores are dropped wherever they stand, so "1_000" reads as 1000.
  std::string plain;
  for (char c : s)
    if (c != '_') plain += c;
  std::string_view p = plain;
  bool neg = false;
  if (!p.empty() && (p[0] == '+' || p[0] == '-')) {
    neg = p[0] == '-';
    p.remove_prefix(1);
  }
  int base = 10;
  // A prefix counts only with at least one digit after it. A bare "0x" reaches the octal case
  // below and fails there on the "x".
  if (p.size() > 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    base = 16;
    p.remove_prefix(2);
  } else if (p.size() > 2 && p[0] == '0' && (p[1] == 'o' || p[1] == 'O')) {
    base = 8;
    p.remove_prefix(2);
  } else if (p.size() > 2 && p[0] == '0' && (p[1] == 'b' || p[1] == 'B')) {
    base = 2;
    p.remove_prefix(2);
  } else if (p.size() > 1 && p[0] == '0') {
    // "010" is octal and gives 8. "08" has no octal reading, so this function fails; resolve_plain
    // then takes it as the float 8, which an integer target still accepts.
    base = 8;
    p.remove_prefix(1);
  }
  uint64_t mag = 0;
  if (!parse_whole(p, mag, base)) return false;
  if (neg) {
    // 2^63 is allowed here because -2^63 is the lowest int64. The subtraction is done unsigned,
    // since negating that magnitude as a signed value would overflow.
    if (mag > uint64_t{1} << 63) return false;
    r.tag = Resolved::Int;
    r.i = static_cast<int64_t>(0 - mag);
  } else if (mag <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    r.tag = Resolved::Int;
    r.i = static_cast<int64_t>(mag);
  } else {
    // Only values above int64's range get this tag, so code that reads a Resolved has to handle
    // both Int and Uint.
    r.tag = Resolved::Uint;
    r.u = mag;
  }
  return true;
}

// yaml.v3's float syntax: [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool yaml_float_syntax(std::string_view s) {
  // Works as a cursor over the text: "1.", ".5" and "1.e5" pass, while "." and "e5" fail for lack
  // of digits.
  size_t i = 0;
  auto digits = [&] {
    size_t st = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') i++;
    return i > st;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
  if (i < s.size() && s[i] == '.') {
    i++;
    if (!digits()) return false;
  } else {
    if (!digits()) return false;
    if (i < s.size() && s[i] == '.') {
      i++;
      // The result is ignored on purpose: digits after the point are optional once there are some
      // before it.
      digits();
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
    if (!digits()) return false;
  }
  return i == s.size();
}

// The order of the tests matters: the empty text is null, and integers are tried before floats
// because "12" fits both forms. yaml_int fills `r` itself, hence its empty branch. Text that
// matches nothing keeps the tag Str, among it "yes" and "no".
Resolved resolve_plain(std::string_view s) {
  Resolved r;
  if (yaml_null(s)) {
    r.tag = Resolved::Null;
  } else if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE") {
    r.tag = Resolved::Bool;
    r.b = s[0] == 't' || s[0] == 'T';
  } else if (yaml_int(s, r)) {
  } else if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf" || s == "+.Inf" || s == "+.INF") {
    r.tag = Resolved::Float;
    r.f = std::numeric_limits<double>::infinity();
  } else if (s == "-.inf" || s == "-.Inf" || s == "-.INF") {
    r.tag = Resolved::Float;
    r.f = -std::numeric_limits<double>::infinity();
  } else if (s == ".nan" || s == ".NaN" || s == ".NAN") {
    r.tag = Resolved::Float;
    r.f = std::numeric_limits<double>::quiet_NaN();
  } else {
    std::string plain;
    for (char c : s)
      if (c != '_') plain += c;
    // A number too large for a double, such as "1e999", fits the syntax but fails to parse, and so
    // stays a string.
    if (yaml_float_syntax(plain) && parse_float(plain, 64, r.f)) r.tag = Resolved::Float;
  }
  return r;
}

// yaml.v3 reads YAML 1.1 booleans into a bool target.
bool yaml11_bool(std::string_view s, bool& out) {
  // The result says whether the word is a boolean at all, and its value goes to `out`. "true" and
  // "false" are not listed, because resolve_plain has already recognised them.
  for (auto w : {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON"})
    if (s == w) return out = true, true;
  for (auto w : {"n", "N", "no", "No", "NO", "off", "Off", "OFF"})
    if (s == w) return !(out = false);
  return false;
}

// Empties a value by copying a newly created one over it. A type that cannot be created or copied
// is left as it was.
void clear_value(void* dst, const TypeDesc* t) {
  if (!t->create || !t->copy) return;
  std::unique_ptr<void, void (*)(void*)> fresh(t->create(), t->destroy);
  t->copy(dst, fresh.get());
}

// Decodes one document into one target. Functions that read a value come in two overloads, for a
// Node and for a JsonReader, and share the scalar and error code; a change to one walk usually
// needs the same change in the other.
class Decoder {
 public:
  explicit Decoder(Format f) : fmt_(f) {}

  Result<void> Finish() {
    // A fatal error hides the gathered ones, as it is the reason why decoding stopped.
    if (fatal_) return Fail(fatal_);
    if (errors_.empty()) return Ok();
    // JSON reports the first error only, YAML all of them, one to a line under a common heading.
    if (fmt_ == Format::JSON) return Fail(New(errors_.front()));
    std::string msg = "yaml: unmarshal errors:";
    for (auto& e : errors_) msg += "\n  " + e;
    return Fail(New(std::move(msg)));
  }

  void Value(const Node& n, void* dst, const TypeDesc* t, bool as_string) {
    if (fatal_) return;
    // Tested before the decode hook, so a type's own hook is not called for a null.
    if (IsNull(n)) return Null(dst, t);
    if (t->decode) {
      auto r = t->decode(dst, n, fmt_);
      if (!r) fatal_ = r.error();
      return;
    }
    switch (t->kind) {
      case Kind::Optional:
      case Kind::Pointer: {
        // A value already present is decoded into, not replaced: members of an optional record
        // that the document leaves out keep their values.
        void* inner = t->has(dst) ? t->deref(dst) : t->emplace ? t->emplace(dst) : nullptr;
        if (!inner) return Unsupported(t);
        return Value(n, inner, t->elem(), as_string);
      }
      case Kind::Any: return AnyValue(n, *static_cast<Any*>(dst));
      case Kind::List: return ListValue(n, dst, t);
      case Kind::Map: return MapValue(n, dst, t);
      case Kind::Record: return RecordValue(n, dst, t);
      case Kind::Error:  // read back from the message text
        if (n.kind != Node::Kind::String) return Mismatch(n, t);
        *static_cast<Error*>(dst) = New(n.text);
        return;
      default:
        if (fmt_ == Format::YAML) return YamlScalar(n, dst, t);
        return JsonScalar(n.kind, n.text, dst, t, as_string);
    }
  }

 private:
  Format fmt_;
  Error fatal_;
  std::vector<std::string> errors_;
  // JSON error context: the record being decoded and the names from the top.
  const TypeDesc* struct_ = nullptr;
  // Views of the names in the cached member lists, which outlive the decoder.
  std::vector<std::string_view> stack_;

  bool IsScalar(const Node& n) const { return n.kind != Node::Kind::List && n.kind != Node::Kind::Map; }
  // In YAML a plain ~, null or empty text is null for every target, strings included; the quoted
  // word "null" remains text.
  bool IsNull(const Node& n) const {
    if (n.kind == Node::Kind::Null) return true;
    return fmt_ == Format::YAML && n.kind == Node::Kind::String && !n.quoted && yaml_null(n.text);
  }

  void Null(void* dst, const TypeDesc* t) {
    switch (t->kind) {
      case Kind::Optional:
      case Kind::Pointer:
      case Kind::Any: t->reset(dst); return;
      case Kind::List:
      case Kind::Map:
      case Kind::Error: clear_value(dst, t); return;
      default: return;  // null leaves every other value as it is
    }
  }

  void Unsupported(const TypeDesc* t) {
    // The first fatal error is kept.
    if (!fatal_) fatal_ = New((fmt_ == Format::JSON ? "json: cannot decode into " : "yaml: cannot decode into ") + t->name);
  }

  // ---- errors, one place per format ----

  // json.UnmarshalTypeError with its context.
  void JsonTypeError(std::string_view value, const TypeDesc* t) {
    // With a record open the text runs like "json: cannot unmarshal string into Go struct field
    // Inner.outer.port of type int": the innermost record's name, then the whole path of members
    // from the top.
    std::string msg = "json: cannot unmarshal " + std::string(value) + " into Go ";
    if (struct_ || !stack_.empty()) {
      msg += "struct field " + (struct_ ? struct_->name : std::string()) + ".";
      for (size_t i = 0; i < stack_.size(); i++) {
        if (i) msg += '.';
        msg += stack_[i];
      }
      msg += " of type " + t->name;
    } else {
      msg += "value of type " + t->name;
    }
    errors_.push_back(std::move(msg));
  }

  // yaml.v3's terror.
  void YamlTypeError(const Node& n, std::string_view tag, const TypeDesc* t) {
    // The offending text is quoted, cut to 7 bytes and "..." when longer than 10: "hello world"
    // shows as `hello w...`. Lists and maps have no text to show.
    std::string value;
    if (tag != "!!seq" && tag != "!!map")
      value = n.text.size() > 10 ? " `" + n.text.substr(0, 7) + "...`" : " `" + n.text + "`";
    errors_.push_back("line " + std::to_string(n.line) + ": cannot unmarshal " + std::string(tag) + value +
                      " into " + t->name);
  }

  // A node of the wrong shape for the target.
  void Mismatch(const Node& n, const TypeDesc* t) {
    if (fmt_ == Format::YAML) {
      std::string_view tag = n.kind == Node::Kind::List  ? "!!seq"
                             : n.kind == Node::Kind::Map ? "!!map"
                             : n.quoted                  ? "!!str"
                                                         : resolve_plain(n.text).ShortTag();
      return YamlTypeError(n, tag, t);
    }
    JsonMismatch(n.kind, t);
  }

  // A JSON value of the wrong kind for the target.
  void JsonMismatch(Node::Kind kind, const TypeDesc* t) {
    switch (kind) {
      case Node::Kind::Null: return JsonTypeError("null", t);
      case Node::Kind::Bool: return JsonTypeError("bool", t);
      case Node::Kind::Number: return JsonTypeError("number", t);
      case Node::Kind::String: return JsonTypeError("string", t);
      case Node::Kind::List: return JsonTypeError("array", t);
      case Node::Kind::Map: return JsonTypeError("object", t);
    }
  }

  // ---- scalars ----

  void JsonScalar(Node::Kind kind, std::string_view text, void* dst, const TypeDesc* t, bool as_string) {
    // With the `string` option the value must be a JSON string whose content is then read as a
    // literal, so "5" is accepted and a bare 5 refused.
    if (as_string) {
      if (kind != Node::Kind::String) {
        errors_.push_back("json: invalid use of ,string struct tag, trying to unmarshal unquoted value into " +
                          t->name);
        return;
      }
      return JsonQuoted(text, dst, t);
    }
    switch (t->kind) {
      case Kind::Bool:
        if (kind != Node::Kind::Bool) return JsonMismatch(kind, t);
        t->set_bool(dst, text == "true");
        return;
      case Kind::String:
        if (kind != Node::Kind::String) return JsonMismatch(kind, t);
        if (!t->set_string) return Unsupported(t);
        t->set_string(dst, std::string(text));
        return;
      case Kind::Int: {
        if (kind != Node::Kind::Number) return JsonMismatch(kind, t);
        int64_t v = 0;
        // Covers range as well as form: 300 for an 8-bit target is refused, and so are 1.0 and 1e3
        // for any integer target.
        if (!parse_whole(text, v) || !fits_int(v, t->bits)) return JsonTypeError("number " + std::string(text), t);
        t->set_int(dst, v);
        return;
      }
      case Kind::Uint: {
        if (kind != Node::Kind::Number) return JsonMismatch(kind, t);
        uint64_t v = 0;
        if (!parse_whole(text, v) || !fits_uint(v, t->bits)) return JsonTypeError("number " + std::string(text), t);
        t->set_uint(dst, v);
        return;
      }
      case Kind::Float: {
        if (kind != Node::Kind::Number) return JsonMismatch(kind, t);
        double v = 0;
        if (!parse_float(text, t->bits, v)) return JsonTypeError("number " + std::string(text), t);
        t->set_float(dst, v);
        return;
      }
      default: return Unsupported(t);
    }
  }

  // The text inside a `,string` value, read as encoding/json's literalStore
  // reads it: exactly one literal, no blanks around it.
  void JsonQuoted(std::string_view item, void* dst, const TypeDesc* t) {
    auto invalid = [&] {
      errors_.push_back("json: invalid use of ,string struct tag, trying to unmarshal " + Quote(item) + " into " +
                        t->name);
    };
    if (item.empty()) return invalid();
    const char c = item[0];
    // A quoted null leaves the target as it was, like a bare one does for scalars.
    if (c == 'n') {
      if (item != "null") invalid();
      return;
    }
    if (c == 't' || c == 'f') {
      if ((item != "true" && item != "false") || t->kind != Kind::Bool) return invalid();
      t->set_bool(dst, c == 't');
      return;
    }
    if (c == '"') {
      // The last character is checked before parsing so that nothing may follow the closing quote;
      // the length test keeps a single quote character from serving as both ends.
      auto inner = item.size() >= 2 && item.back() == '"' ? ParseJSON(item) : Result<Node>(Fail(ErrSyntax()));
      if (!inner || inner->kind != Node::Kind::String) return invalid();
      if (t->kind != Kind::String) return JsonTypeError("string", t);
      if (!t->set_string) return Unsupported(t);
      t->set_string(dst, inner->text);
      return;
    }
    if (c != '-' && (c < '0' || c > '9')) return invalid();
    switch (t->kind) {
      case Kind::Int: {
        auto v = ParseInt(item);
        if (!v || !fits_int(*v, t->bits)) return JsonTypeError("number " + std::string(item), t);
        t->set_int(dst, *v);
        return;
      }
      case Kind::Uint: {
        auto v = ParseUint(item);
        if (!v || !fits_uint(*v, t->bits)) return JsonTypeError("number " + std::string(item), t);
        t->set_uint(dst, *v);
        return;
      }
      case Kind::Float: {
        auto v = ParseFloat(item);
        // The text is read as a double, so the range of a 32-bit target has to be checked apart:
        // 1e39 is refused.
        if (!v || (t->bits == 32 && std::fabs(*v) > std::numeric_limits<float>::max()))
          return JsonTypeError("number " + std::string(item), t);
        t->set_float(dst, *v);
        return;
      }
      default: return invalid();
    }
  }

  void YamlScalar(const Node& n, void* dst, const TypeDesc* t) {
    if (!IsScalar(n)) return Mismatch(n, t);
    // Comes before any resolving, so a string target takes the text as written: 010 stays "010"
    // and yes stays "yes".
    if (t->kind == Kind::String) {
      if (!t->set_string) return Unsupported(t);
      t->set_string(dst, n.text);
      return;
    }
    Resolved r = n.quoted ? Resolved{} : resolve_plain(n.text);
    // Tested before the integer case, which would take a bare 30 as nanoseconds. Here 30 resolves
    // to an integer and is refused, while 30s is text and goes to ParseDuration.
    if (t == TypeOf<Duration>()) {  // yaml.v3 reads a Duration from its text only: "30s"
      auto d = r.tag == Resolved::Str ? ParseDuration(n.text) : Fail(Error());
      if (!d) return YamlTypeError(n, r.ShortTag(), t);
      t->set_int(dst, d->ns);
      return;
    }
    // Placed after strings and durations, which may be quoted. For the remaining kinds a quoted
    // "5" is text and no number.
    if (n.quoted) return YamlTypeError(n, "!!str", t);
    auto bad = [&] { YamlTypeError(n, r.ShortTag(), t); };
    switch (t->kind) {
      case Kind::Bool: {
        bool b = r.b;
        if (r.tag != Resolved::Bool && !yaml11_bool(n.text, b)) return bad();
        t->set_bool(dst, b);
        return;
      }
      case Kind::Int: {
        int64_t v = 0;
        if (r.tag == Resolved::Int)
          v = r.i;
        else if (r.tag == Resolved::Float && r.f >= -0x1p63 && r.f < 0x1p63)
          v = static_cast<int64_t>(r.f);
        else
          return bad();
        if (!fits_int(v, t->bits)) return bad();
        t->set_int(dst, v);
        return;
      }
      case Kind::Uint: {
        // Negative numbers are refused here, not wrapped round; otherwise the rules are those of
        // the signed case, with 2^64 as the upper bound.
        uint64_t v = 0;
        if (r.tag == Resolved::Int && r.i >= 0)
          v = static_cast<uint64_t>(r.i);
        else if (r.tag == Resolved::Uint)
          v = r.u;
        else if (r.tag == Resolved::Float && r.f >= 0 && r.f < 0x1p64)
          v = static_cast<uint64_t>(r.f);
        else
          return bad();
        if (!fits_uint(v, t->bits)) return bad();
        t->set_uint(dst, v);
        return;
      }
      case Kind::Float: {
        double v = r.tag == Resolved::Int    ? static_cast<double>(r.i)
                   : r.tag == Resolved::Uint ? static_cast<double>(r.u)
                   : r.tag == Resolved::Float ? r.f
                                              : NAN;
        if (r.tag != Resolved::Int && r.tag != Resolved::Uint && r.tag != Resolved::Float) return bad();
        // Infinity from .inf passes, while a finite number too large for a float is refused before
        // it could turn into infinity.
        if (t->bits == 32 && std::isfinite(v) && std::fabs(v) > std::numeric_limits<float>::max()) return bad();
        t->set_float(dst, v);
        return;
      }
      default: return Unsupported(t);
    }
  }

  // ---- generic values ----

  void AnyValue(const Node& n, Any& out) {
    switch (n.kind) {
      case Node::Kind::Null: out = Any(); return;
      case Node::Kind::List: {
        // Sized before decoding, so the address of each element stays valid while it is filled.
        std::vector<Any> items(n.items.size());
        for (size_t i = 0; i < items.size(); i++) Value(n.items[i], &items[i], TypeOf<Any>(), false);
        out = Any::Of(std::move(items));
        return;
      }
      case Node::Kind::Map: {
        std::map<std::string, Any> m;
        for (auto& [k, v] : n.members) {
          Any a;
          Value(v, &a, TypeOf<Any>(), false);
          // Of two equal keys the later value wins, and as each is decoded into a new Any, nothing
          // of the earlier one remains.
          m[k] = std::move(a);
        }
        out = Any::Of(std::move(m));
        return;
      }
      default: break;
    }
    if (fmt_ == Format::JSON) {
      if (n.kind == Node::Kind::Bool) {
        out = Any::Of(n.text == "true");
      } else if (n.kind == Node::Kind::Number) {
        // Every JSON number becomes a double here, so integers beyond 2^53 lose digits:
        // 9007199254740993 ends up as 9007199254740992.
        double d = 0;
        if (!parse_float(n.text, 64, d)) return JsonTypeError("number " + n.text, TypeOf<double>());
        out = Any::Of(d);
      } else {
        out = Any::Of(n.text);
      }
      return;
    }
    if (n.quoted || n.kind == Node::Kind::String) {
      // YAML keeps the resolved type: 12 becomes an int64_t, a value above that range a uint64_t,
      // and quoted text remains a string.
      Resolved r = n.quoted ? Resolved{} : resolve_plain(n.text);
      switch (r.tag) {
        case Resolved::Bool: out = Any::Of(r.b); return;
        case Resolved::Int: out = Any::Of(r.i); return;
        case Resolved::Uint: out = Any::Of(r.u); return;
        case Resolved::Float: out = Any::Of(r.f); return;
        default: out = Any::Of(n.text); return;
      }
    }
    out = Any::Of(n.text);
  }

  // ---- containers ----

  // []byte, which JSON holds as base64 text, as encoding/json.
  static bool JsonBytes(const TypeDesc* t) {
    return t->index && t->elem()->kind == Kind::Uint && t->elem()->bits == 8;
  }
  void Bytes(std::string_view text, void* dst, const TypeDesc* t) {
    auto bytes = Base64Decode(text);
    // Bad base64 is noted like a wrong type: the list keeps its old contents and decoding goes on.
    if (!bytes) {
      errors_.push_back(bytes.error().Message());
      return;
    }
    t->resize(dst, bytes->size());
    for (size_t i = 0; i < bytes->size(); i++) *static_cast<char*>(t->index(dst, i)) = (*bytes)[i];
  }

  void ListValue(const Node& n, void* dst, const TypeDesc* t) {
    if (fmt_ == Format::JSON && n.kind == Node::Kind::String && JsonBytes(t)) return Bytes(n.text, dst, t);
    if (n.kind != Node::Kind::List) return Mismatch(n, t);
    if (!t->index) return Unsupported(t);
    // Emptied first so that each element starts afresh. Growing or shrinking in place would keep
    // old elements, and a null or a partial record would then let their values show through.
    t->resize(dst, 0);
    t->resize(dst, n.items.size());
    for (size_t i = 0; i < n.items.size(); i++) Value(n.items[i], t->index(dst, i), t->elem(), false);
  }

  // The map kinds a document can key.
  static bool Keyable(const TypeDesc* kt) {
    return kt->create && (kt->kind == Kind::String || kt->kind == Kind::Int || kt->kind == Kind::Uint);
  }
  using Owned = std::unique_ptr<void, void (*)(void*)>;
  // The value each map entry starts from (each entry decodes afresh).
  static Owned Zero(const TypeDesc* et) { return Owned(et->create && et->copy ? et->create() : nullptr, et->destroy); }

  // Adds to the map it is given: entries whose keys the document does not name stay.
  void MapValue(const Node& n, void* dst, const TypeDesc* t) {
    if (n.kind != Node::Kind::Map) return Mismatch(n, t);
    const TypeDesc* kt = t->key();
    const TypeDesc* et = t->elem();
    if (!Keyable(kt)) return Unsupported(t);
    Owned key(kt->create(), kt->destroy);
    Owned zero = Zero(et);
    for (auto& [k, v] : n.members) {
      // A key that cannot be read is already noted as an error; its value is passed over and the
      // other entries are still decoded.
      if (!SetKey(k, v.line, key.get(), kt)) continue;
      void* slot = t->insert(dst, key.get());
      // An entry under this key may exist already, from the target or from a repeated key. It is
      // reset so that the new value does not mix with the old one.
      if (zero) et->copy(slot, zero.get());
      Value(v, slot, et, false);
    }
  }

  // A map key into `key`; `line` is the value's (YAML errors name it).
  bool SetKey(std::string_view k, int line, void* key, const TypeDesc* kt) {
    if (kt->kind == Kind::String) {
      kt->set_string(key, std::string(k));
      return true;
    }
    bool ok = false;
    if (fmt_ == Format::JSON) {
      if (kt->kind == Kind::Int) {
        int64_t v = 0;
        ok = parse_whole(k, v) && fits_int(v, kt->bits);
        if (ok) kt->set_int(key, v);
      } else {
        uint64_t v = 0;
        ok = parse_whole(k, v) && fits_uint(v, kt->bits);
        if (ok) kt->set_uint(key, v);
      }
      if (!ok) JsonTypeError("number " + std::string(k), kt);
      return ok;
    }
    Node scalar = Node::String(std::string(k));
    scalar.line = line;
    // YamlScalar returns nothing, so a grown error list is the sign that the key did not fit.
    size_t before = errors_.size();
    YamlScalar(scalar, key, kt);
    return errors_.size() == before;
  }

  // The member a key names: an exact match, else (JSON, as encoding/json) a
  // case-insensitive one. Names are unique, so the exact search may start
  // anywhere: it starts at `next`, the member after the one a key named last,
  // as a document mostly holds a record's members in their order.
  const CodecField* Field(const std::vector<CodecField>& fields, std::string_view k, size_t& next) const {
    const size_t n = fields.size();
    // Goes once round the list from `next`. With members a, b, c read in order every key is found
    // at the first step, and after c the start wraps to 0.
    for (size_t j = 0, i = next; j < n; j++, i = i + 1 == n ? 0 : i + 1) {
      if (fields[i].name != k) continue;
      next = i + 1 == n ? 0 : i + 1;
      return &fields[i];
    }
    // Runs only after the whole exact search has failed, so a key "id" goes to a member "id" even
    // if "ID" is declared before it.
    if (fmt_ == Format::JSON)
      for (auto& cf : fields)
        if (ascii::EqualFold(cf.name, k)) return &cf;
    return nullptr;
  }

  // Decodes a member's value with the member named in errors; `decode`
  // reads the value into the member's place.
  template <class F>
  void Member(const TypeDesc* record, const CodecField& f, F&& decode) {
    // Saved and put back because records nest: after an inner record, later errors must name the
    // outer one again.
    const TypeDesc* saved = struct_;
    struct_ = record;
    stack_.push_back(f.name);
    decode();
    stack_.pop_back();
    struct_ = saved;
  }

  // Members the document does not name keep their values, and unknown keys are passed over without
  // an error.
  void RecordValue(const Node& n, void* dst, const TypeDesc* t) {
    if (n.kind != Node::Kind::Map) return Mismatch(n, t);
    const auto& fields = CodecFields(t, fmt_);
    size_t next = 0;
    for (auto& [k, v] : n.members) {
      const CodecField* f = Field(fields, k, next);
      void* fp = f ? FieldPtrMake(*f, dst) : nullptr;
      if (!fp) continue;
      Member(t, *f, [&] { Value(v, fp, f->type, f->as_string); });
    }
  }

 public:
  // ---- JSON text, decoded as it is read ----
  //
  // The same decoding over a JsonReader walking a checked text: each step
  // reads one value where the tree walk above visits one node, in the same
  // order, with the same errors and the same changes to the target. Values
  // this walk does not read itself (a type's own decode hook, Any) are read
  // into a Node and decoded by the tree walk.

  void Value(JsonReader& r, void* dst, const TypeDesc* t, bool as_string) {
    if (fatal_) {
      // Unlike the tree walk, which can simply return, this one must still move past the value, or
      // the loops of the enclosing lists and maps would lose their place.
      r.Skip();
      return;
    }
    const char c = r.Peek();
    // The text was checked beforehand, so an "n" at the start of a value can only be null.
    if (c == 'n') {
      r.Skip();
      return Null(dst, t);
    }
    if (t->decode) return Hooked(r, dst, t);
    switch (t->kind) {
      case Kind::Optional:
      case Kind::Pointer: {
        void* inner = t->has(dst) ? t->deref(dst) : t->emplace ? t->emplace(dst) : nullptr;
        if (!inner) return Unread(r, [&] { Unsupported(t); });
        return Value(r, inner, t->elem(), as_string);
      }
      case Kind::Any: {
        Node n;
        r.Value(n);
        return AnyValue(n, *static_cast<Any*>(dst));
      }
      case Kind::List: return ListValue(r, dst, t);
      case Kind::Map: return MapValue(r, dst, t);
      case Kind::Record: return RecordValue(r, dst, t);
      case Kind::Error: {
        if (c != '"') return Mismatch(r, t);
        std::string text;
        r.String(text);
        *static_cast<Error*>(dst) = New(text);
        return;
      }
      default: return ScalarValue(r, dst, t, as_string);
    }
  }

 private:
  // Scratch texts of the text walk: a key, read and used before the next
  // value is read; a string value on its way into a scalar or a hook.
  std::string key_;
  // The scratch node is reused for string after string to spare allocations; what it holds is
  // valid until the next one is read.
  Node scratch_;
  const TypeDesc* const string_ = TypeOf<std::string>();

  // The kind of the value at the cursor.
  static Node::Kind KindAt(char c) {
    // In checked text the first character settles the kind; what is left over, a minus or a digit,
    // starts a number.
    switch (c) {
      case '{': return Node::Kind::Map;
      case '[': return Node::Kind::List;
      case '"': return Node::Kind::String;
      case 't':
      case 'f': return Node::Kind::Bool;
      case 'n': return Node::Kind::Null;
      default: return Node::Kind::Number;
    }
  }

  // Notes an error about the value at the cursor, which is then passed over.
  template <class F>
  void Unread(JsonReader& r, F&& note) {
    // The note comes before the skip because Mismatch looks at the value under the cursor to name
    // its kind.
    note();
    r.Skip();
  }
  void Mismatch(JsonReader& r, const TypeDesc* t) {
    Unread(r, [&] { JsonMismatch(KindAt(r.Peek()), t); });
  }

  // A string value at the cursor into the scratch node.
  const Node& ScratchString(JsonReader& r) {
    scratch_.kind = Node::Kind::String;
    scratch_.line = r.Line();
    scratch_.text.clear();
    r.String(scratch_.text);
    return scratch_;
  }

  void Hooked(JsonReader& r, void* dst, const TypeDesc* t) {
    Result<void> done = Ok();
    if (r.Peek() == '"') {
      done = t->decode(dst, ScratchString(r), fmt_);
    } else {
      Node n;
      r.Value(n);
      done = t->decode(dst, n, fmt_);
    }
    if (!done) fatal_ = done.error();
  }

  void ScalarValue(JsonReader& r, void* dst, const TypeDesc* t, bool as_string) {
    const char c = r.Peek();
    if (c == '"') {
      // Compares descriptors, not kinds: other types of kind String go through their set_string,
      // and a `string` option has to unwrap the text first.
      if (!as_string && t == string_) {  // the common case: straight into place
        auto& s = *static_cast<std::string*>(dst);
        s.clear();
        r.String(s);
        return;
      }
      return JsonScalar(Node::Kind::String, ScratchString(r).text, dst, t, as_string);
    }
    // The empty text is enough: no scalar target takes an object or array, so JsonScalar only
    // reports the kind and does not look at the text.
    if (c == '{' || c == '[') return Unread(r, [&] { JsonScalar(KindAt(c), "", dst, t, as_string); });
    std::string_view text;
    r.Scalar(text);
    JsonScalar(KindAt(c), text, dst, t, as_string);
  }

  void ListValue(JsonReader& r, void* dst, const TypeDesc* t) {
    if (r.Peek() == '"' && JsonBytes(t)) return Bytes(ScratchString(r).text, dst, t);
    if (r.Peek() != '[') return Mismatch(r, t);
    if (!t->index) return Unread(r, [&] { Unsupported(t); });
    // Sized once, as the tree walk does, from the count the check took.
    t->resize(dst, 0);
    // Used as a hint the loop can correct: beyond this count the list grows one by one, and after
    // the loop any surplus is cut off. Each element's address is fetched after the resize, since
    // growing may move the elements.
    const size_t known = r.Items();
    if (known) t->resize(dst, known);
    size_t n = 0;
    for (bool more = r.FirstItem(); more; more = r.NextItem()) {
      if (n >= known) t->resize(dst, n + 1);
      Value(r, t->index(dst, n++), t->elem(), false);
    }
    if (n < known) t->resize(dst, n);
  }

  void MapValue(JsonReader& r, void* dst, const TypeDesc* t) {
    if (r.Peek() != '{') return Mismatch(r, t);
    const TypeDesc* kt = t->key();
    const TypeDesc* et = t->elem();
    if (!Keyable(kt)) return Unread(r, [&] { Unsupported(t); });
    Owned key(kt->create(), kt->destroy);
    Owned zero = Zero(et);
    for (bool more = r.FirstMember(key_); more; more = r.NextMember(key_)) {
      if (!SetKey(key_, r.Line(), key.get(), kt)) {
        // The reader stands before the value of the refused key, so the value must be skipped
        // before the next member can be read.
        r.Skip();
        continue;
      }
      void* slot = t->insert(dst, key.get());
      if (zero) et->copy(slot, zero.get());
      Value(r, slot, et, false);
    }
  }

  void RecordValue(JsonReader& r, void* dst, const TypeDesc* t) {
    if (r.Peek() != '{') return Mismatch(r, t);
    const auto& fields = CodecFields(t, fmt_);
    size_t next = 0;
    for (bool more = r.FirstMember(key_); more; more = r.NextMember(key_)) {
      // The result points into the cached list and not at key_, which nested records overwrite
      // while this member's value is being decoded.
      const CodecField* f = Field(fields, key_, next);
      void* fp = f ? FieldPtrMake(*f, dst) : nullptr;
      if (!fp) {
        r.Skip();
        continue;
      }
      Member(t, *f, [&] { Value(r, fp, f->type, f->as_string); });
    }
  }
};

}  // namespace

Result<void> Decode(const Node& node, void* dst, const TypeDesc* type, Format f) {
  Decoder d(f);
  d.Value(node, dst, type, false);
  return d.Finish();
}

// Reads the text twice: once to check it whole, which leaves the target untouched if it is
// malformed, and again to decode. A value of the wrong type shows up only in the second pass, when
// earlier members are already written.
Result<void> DecodeJSONText(std::string_view text, void* dst, const TypeDesc* type) {
  JsonReader r(text);
  if (!r.Check()) return Fail(New(std::move(r.err)));  // as Go: nothing is decoded from a malformed text
  r.Rewind();
  Decoder d(Format::JSON);
  d.Value(r, dst, type, false);
  if (!r.err.empty()) return Fail(New(std::move(r.err)));  // the text was checked: not seen
  return d.Finish();
}

std::string Base64(std::string_view in) {
  static const char tbl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // Three bytes make 24 bits, read off as four groups of six: "Man" becomes "TWFu". The top
    // group needs no mask, as nothing lies above it.
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += tbl[v >> 18];
    out += tbl[(v >> 12) & 63];
    out += tbl[(v >> 6) & 63];
    out += tbl[v & 63];
  }
  // One or two bytes are left and the absent bits are zero: "M" becomes "TQ==" and "Ma" becomes
  // "TWE=".
  if (i < in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += tbl[v >> 18];
    out += tbl[(v >> 12) & 63];
    out += i + 1 < in.size() ? tbl[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

namespace {
constexpr char kURLAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
}  // namespace

std::string Base64URL(std::string_view in) {
  std::string out;
  // Rounded up to whole groups of four, so up to two characters more than the unpadded result
  // needs.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  auto b = [&](size_t k) { return static_cast<unsigned char>(in[k]); };
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out += kURLAlphabet[(v >> 18) & 63];
    out += kURLAlphabet[(v >> 12) & 63];
    out += kURLAlphabet[(v >> 6) & 63];
    out += kURLAlphabet[v & 63];
  }
  // A rest of one byte gives two characters and a rest of two gives three, without padding: "M"
  // becomes "TQ".
  if (i + 1 == in.size()) {
    uint32_t v = b(i) << 16;
    out += kURLAlphabet[(v >> 18) & 63];
    out += kURLAlphabet[(v >> 12) & 63];
  } else if (i + 2 == in.size()) {
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8);
    out += kURLAlphabet[(v >> 18) & 63];
    out += kURLAlphabet[(v >> 12) & 63];
    out += kURLAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::optional<std::string> DecodeBase64URL(std::string_view text) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '-') v = 62;
    else if (c == '_') v = 63;
    else return std::nullopt;
    // Old bits run off the top of the unsigned accumulator, which does no harm: at most 12 of them
    // are still pending at any time.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Two or three characters in the last group leave 4 or 2 spare bits. Six are left only after a
  // single one, which cannot make up a byte, so such a length is refused; "=" was already refused
  // in the loop as outside the alphabet.
  if (bits >= 6) return std::nullopt;
  return out;
}

// Go's base64.StdEncoding.DecodeString, quantum by quantum as its
// decodeQuantum: padded, line breaks skipped, and its error offsets
// ("illegal base64 data at input byte N").
Result<std::string> Base64Decode(std::string_view src) {
  auto value = [](unsigned char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  auto corrupt = [](size_t at) { return Fail(New("illegal base64 data at input byte " + std::to_string(at))); };
  auto is_nl = [&](size_t i) { return src[i] == '\n' || src[i] == '\r'; };
  std::string out;
  size_t si = 0;
  while (si < src.size()) {
    unsigned dbuf[4] = {0, 0, 0, 0};
    int dlen = 4;
    bool trailing_error = false;
    size_t trailing_at = 0;
    for (int j = 0; j < 4; j++) {
      if (si == src.size()) {
        if (j == 0) return out;
        // The text ends inside a group, and the offset points back by the digits read: "TWF" fails
        // at byte 0.
        return corrupt(si - static_cast<size_t>(j));
      }
      const unsigned char in = static_cast<unsigned char>(src[si++]);
      if (int v = value(in); v >= 0) {
        dbuf[j] = static_cast<unsigned>(v);
        continue;
      }
      if (in == '\n' || in == '\r') {
        // A line break uses up no place in the group; the loop's increment brings j back to where
        // it was.
        j--;
        continue;
      }
      // Padding may stand only in the third or fourth place, as one digit alone holds less than a
      // byte.
      if (in != '=' || j < 2) return corrupt(si - 1);
      // With two digits read a second "=" must follow, possibly after line breaks. "TQ=" fails at
      // byte 3, the end of the text.
      if (j == 2) {
        while (si < src.size() && is_nl(si)) si++;
        if (si == src.size()) return corrupt(src.size());
        if (src[si] != '=') return corrupt(si - 1);
        si++;
      }
      while (si < src.size() && is_nl(si)) si++;
      // Padding ends the text, line breaks aside. The group is still unpacked before the error is
      // returned: "TQ==TQ==" fails at byte 4.
      if (si < src.size()) {
        trailing_error = true;
        trailing_at = si;
      }
      // The number of digits read decides the bytes written below: two give one byte, three give
      // two.
      dlen = j;
      break;
    }
    const unsigned val = dbuf[0] << 18 | dbuf[1] << 12 | dbuf[2] << 6 | dbuf[3];
    out += static_cast<char>(val >> 16);
    if (dlen >= 3) out += static_cast<char>(val >> 8);
    if (dlen == 4) out += static_cast<char>(val);
    if (trailing_error) return corrupt(trailing_at);
  }
  return out;
}

}  // namespace kelvra::base
