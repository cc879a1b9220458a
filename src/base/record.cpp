/*
 * Parses struct tags, fills record descriptors from field specs and supplies the descriptors of
 * the types that need no template. Each Get builds its descriptor once in a function-local static
 * and returns its address, which is what lets types be compared by pointer. MakeRecord runs while
 * a record's own static is still being built, so it stores each type_fn without calling it; a
 * record that refers to itself would otherwise re-enter that initialisation.
 */
#include "base/record.hpp"

#include <algorithm>

#include "base/strconv.hpp"

namespace kelvra::base {

// The first pair wins when a key is repeated. The view points into pairs, so it lasts only as long
// as this tag is neither changed nor destroyed.
std::optional<std::string_view> StructTag::Lookup(std::string_view key) const {
  for (auto& [k, v] : pairs)
    if (k == key) return std::string_view(v);
  return std::nullopt;
}

// The scan of Go's reflect.StructTag.Lookup; where Go silently stops at a
// malformed pair, this reports it.
Result<StructTag> ParseStructTag(std::string_view tag) {
  StructTag out;
  const std::string_view whole = tag;
  while (!tag.empty()) {
    size_t i = 0;
    while (i < tag.size() && tag[i] == ' ') i++;
    tag = tag.substr(i);
    if (tag.empty()) break;
    i = 0;
    // The unsigned cast lets bytes from 0x80 up count as key characters; as negative chars they
    // would end the key.
    while (i < tag.size() && static_cast<unsigned char>(tag[i]) > ' ' && tag[i] != ':' && tag[i] != '"' &&
           tag[i] != 0x7f)
      i++;
    // The size test comes first so that tag[i + 1] exists. An empty key, a bare `json` and `json:`
    // all fail here.
    if (i == 0 || i + 1 >= tag.size() || tag[i] != ':' || tag[i + 1] != '"')
      return Fail(New("malformed struct tag " + Quote(whole)));
    std::string name(tag.substr(0, i));
    tag = tag.substr(i + 1);
    i = 1;
    while (i < tag.size() && tag[i] != '"') {
      // Steps over the escaped byte, so \" does not close the value. A trailing backslash pushes i
      // past the end, which the >= test below catches.
      if (tag[i] == '\\') i++;
      i++;
    }
    if (i >= tag.size()) return Fail(New("malformed struct tag " + Quote(whole)));
    // Both quotes stay in, since Unquote takes a whole literal. For `json:"a" cli:"b"` this is
    // `"a"`, and the next round starts at the blank before cli.
    std::string_view quoted = tag.substr(0, i + 1);
    tag = tag.substr(i + 1);
    // Plain printable ASCII reads as it stands; anything else goes through
    // the whole unquoting.
    if (std::all_of(quoted.begin() + 1, quoted.end() - 1,
                    [](char c) { return c >= ' ' && c < 0x7f && c != '\\'; })) {
      out.pairs.emplace_back(std::move(name), std::string(quoted.substr(1, quoted.size() - 2)));
      continue;
    }
    auto value = Unquote(quoted);
    if (!value) return Fail(New("malformed struct tag " + Quote(whole)));
    out.pairs.emplace_back(std::move(name), std::move(*value));
  }
  return out;
}

namespace detail {
// Without a second slash rfind gives npos, and npos + 1 wraps to 0, so "web/domain.hpp" still
// yields "web".
std::string ModuleOf(std::string_view file) {
  const size_t slash = file.rfind('/');
  if (slash == std::string_view::npos) return "";
  file = file.substr(0, slash);
  return std::string(file.substr(file.rfind('/') + 1));
}

void MakeRecord(TypeDesc& d, std::string_view name, std::initializer_list<FieldSpec> fields, const char* file) {
  d.kind = Kind::Record;
  d.name = std::string(name);
  d.module = ModuleOf(file);
  d.fields.reserve(fields.size());
  for (const FieldSpec& s : fields) {
    FieldDesc& f = d.fields.emplace_back();
    // Name and tag are views, not copies: the text behind the spec must outlive the descriptor, as
    // the literals from KV_FIELD do.
    f.name = s.name;
    f.raw_tag = s.tag;
    f.type_fn = s.type_fn;
    f.ptr = s.ptr;
    f.embedded = s.embedded;
    if (f.raw_tag.empty()) continue;
    auto parsed = ParseStructTag(f.raw_tag);
    // A bad tag does not stop the build. The field keeps no pairs at all, even those read before
    // the fault, and carries the error instead.
    if (parsed)
      f.tag = std::move(*parsed);
    else
      f.tag_error = parsed.error();
  }
}
}  // namespace detail

const TypeDesc* Describe<bool>::Get() {
  static const TypeDesc d = [] {
    TypeDesc t;
    t.kind = Kind::Bool;
    t.name = "bool";
    t.get_bool = [](const void* p) { return *static_cast<const bool*>(p); };
    t.set_bool = [](void* p, bool v) { *static_cast<bool*>(p) = v; };
    detail::FillLifecycle<bool>(t);
    return t;
  }();
  return &d;
}

const TypeDesc* Describe<char>::Get() {
  static const TypeDesc d = [] {
    TypeDesc t;
    t.kind = Kind::Uint;
    t.bits = 8;
    t.name = "uint8";
    // Going through unsigned char makes byte 0xFF read as 255; a signed char would widen to a huge
    // number.
    t.get_uint = [](const void* p) { return static_cast<uint64_t>(static_cast<unsigned char>(*static_cast<const char*>(p))); };
    t.set_uint = [](void* p, uint64_t v) { *static_cast<char*>(p) = static_cast<char>(v); };
    detail::FillLifecycle<char>(t);
    return t;
  }();
  return &d;
}

template <class F>
static TypeDesc FloatType(const char* name) {
  TypeDesc t;
  t.kind = Kind::Float;
  t.bits = sizeof(F) * 8;
  t.name = name;
  t.get_float = [](const void* p) { return static_cast<double>(*static_cast<const F*>(p)); };
  t.set_float = [](void* p, double v) { *static_cast<F*>(p) = static_cast<F>(v); };
  detail::FillLifecycle<F>(t);
  return t;
}

const TypeDesc* Describe<float>::Get() {
  static const TypeDesc d = FloatType<float>("float32");
  return &d;
}

const TypeDesc* Describe<double>::Get() {
  static const TypeDesc d = FloatType<double>("float64");
  return &d;
}

const TypeDesc* Describe<std::string>::Get() {
  static const TypeDesc d = [] {
    TypeDesc t;
    t.kind = Kind::String;
    t.name = "string";
    t.get_string = [](const void* p) { return std::string_view(*static_cast<const std::string*>(p)); };
    t.set_string = [](void* p, std::string v) { *static_cast<std::string*>(p) = std::move(v); };
    detail::FillLifecycle<std::string>(t);
    return t;
  }();
  return &d;
}

const TypeDesc* Describe<std::string_view>::Get() {
  static const TypeDesc d = [] {
    TypeDesc t;
    t.kind = Kind::String;
    t.name = "string";
    // With set_string left null the type is read-only, and the view returned borrows text that the
    // described value does not own.
    t.get_string = [](const void* p) { return *static_cast<const std::string_view*>(p); };
    detail::FillLifecycle<std::string_view>(t);
    return t;
  }();
  return &d;
}

const TypeDesc* Describe<base::Error>::Get() {
  static const TypeDesc d = [] {
    TypeDesc t;
    t.kind = Kind::Error;
    t.name = "error";
    // Hands out the address of the stored handle, so the result is valid only while the value at p
    // lives.
    t.get_error = [](const void* p) { return static_cast<const base::Error*>(p); };
    t.has = [](const void* p) { return static_cast<bool>(*static_cast<const base::Error*>(p)); };
    detail::FillLifecycle<base::Error>(t);
    return t;
  }();
  return &d;
}

const TypeDesc* Describe<Any>::Get() {
  static const TypeDesc d = [] {
    TypeDesc t;
    t.kind = Kind::Any;
    t.name = "interface {}";
    t.has = [](const void* p) { return static_cast<const Any*>(p)->HasValue(); };
    // Copies of an Any share one box, so a write through this pointer shows in all of them. An
    // empty Any gives null.
    t.deref = [](void* p) { return static_cast<Any*>(p)->Ptr(); };
    t.dynamic_type = [](const void* p) { return static_cast<const Any*>(p)->Type(); };
    // Drops only this handle's share of the box; other copies keep the value.
    t.reset = [](void* p) { *static_cast<Any*>(p) = Any(); };
    detail::FillLifecycle<Any>(t);
    return t;
  }();
  return &d;
}

}  // namespace kelvra::base
