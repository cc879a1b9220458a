/*
 * Turns a record type's member tags into the list of parameter fields, or into the first refusal
 * it meets. Fields walks the members in declaration order, refuses malformed tags, checks and
 * skips private members, and has derive build a Field from each public one. derive tests the
 * attributes in a fixed order, and that order decides which message a member with several faults
 * gets. No state is kept between calls.
 */
#include "opreg/field.hpp"

#include "base/fmt.hpp"
#include "base/strconv.hpp"

namespace kelvra::opreg {

using base::Errorf;
using base::Kind;

std::string KindName(const base::TypeDesc* t) {
  switch (t->kind) {
    case Kind::Bool: return "bool";
    case Kind::Int: return t->bits == 64 ? "int64" : "int" + std::to_string(t->bits);
    case Kind::Uint: return t->bits == 64 ? "uint64" : "uint" + std::to_string(t->bits);
    case Kind::Float: return t->bits == 32 ? "float32" : "float64";
    case Kind::String: return "string";
    case Kind::List: return "slice";
    case Kind::Map: return "map";
    case Kind::Record: return "struct";
    case Kind::Optional:
    case Kind::Pointer: return "ptr";
    case Kind::Error:
    case Kind::Any: return "interface";
  }
  return "invalid";
}

namespace {

// An integer must be signed and 64 bits wide: int32_t and uint64_t are both refused.
bool supported(const base::TypeDesc* t) {
  return t->kind == Kind::Bool || t->kind == Kind::String || (t->kind == Kind::Int && t->bits == 64);
}

// Attributes a private member must not carry with a value, in testing order.
constexpr std::string_view kPrivateRefused[] = {"json", "cli",      "arg",      "enum",   "default",
                                                "doc",  "validate", "required", "secret", "stdin"};

// An attribute that must be exactly `want` when present.
base::Error exact(const base::FieldDesc& fd, std::string_view key, std::string_view want, bool& flag) {
  // An absent tag is fine and leaves flag as it was; a present but empty one differs from want and
  // is refused.
  auto v = fd.Tag(key);
  if (!v) return {};
  if (*v != want) return Errorf("field %s: %s tag must be exactly %q, got %q", fd.name, key, want, *v);
  flag = true;
  return {};
}

base::Error textOnly(const base::FieldDesc& fd, std::string_view what, bool present) {
  if (present && fd.type()->kind != Kind::String)
    return Errorf("field %s: %s is only supported on string fields, got %s", fd.name, what, fd.type()->name);
  return {};
}

std::vector<std::string> splitCommas(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t comma = s.find(',', start);
    // Pieces are kept as written, blanks and empty ones too: "a, b," gives "a", " b" and "".
    out.emplace_back(s.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

base::Result<Field> derive(const base::FieldDesc& fd, int index) {
  const base::TypeDesc* type = fd.type();
  auto json = fd.Tag("json");
  // Only the part before the first comma is the name, so ",omitempty" yields an empty one and is
  // refused below.
  std::string_view name = json ? json->substr(0, json->find(',')) : std::string_view();
  if (name.empty() || name == "-") return base::Fail(Errorf("field %s needs a json tag", fd.name));
  if (!supported(type)) return base::Fail(Errorf("field %s: unsupported type %s", fd.name, type->name));

  Field f;
  f.Index = index;
  f.Name = std::string(name);
  f.Kind = type->kind;
  if (auto v = fd.Tag("default")) {
    f.Default = std::string(*v);
    // Kept apart from Default, since default:"" counts as a default and makes a positional field
    // optional.
    f.HasDefault = true;
  }
  if (auto v = fd.Tag("cli")) {
    if (*v == "-")
      f.NoCLI = true;
    else
      f.CLIFlag = std::string(*v);
  }
  if (auto v = fd.Tag("doc")) f.Doc = std::string(*v);
  if (auto v = fd.Tag("validate")) f.Validate = std::string(*v);

  if (auto v = fd.Tag("required")) {
    f.Required = true;
    // An empty value or "true" only marks the field; other text, such as "give the password", also
    // becomes its message.
    if (!v->empty() && *v != "true") f.RequiredMsg = std::string(*v);
  }
  if (auto err = exact(fd, "repeat", "true", f.Repeat)) return base::Fail(err);
  if (auto err = textOnly(fd, "repeat", f.Repeat)) return base::Fail(err);
  if (auto err = exact(fd, "rest", "true", f.Rest)) return base::Fail(err);
  if (auto err = textOnly(fd, "rest", f.Rest)) return base::Fail(err);
  if (auto err = exact(fd, "ai", "-", f.AIWithheld)) return base::Fail(err);
  if (auto err = exact(fd, "secret", "true", f.Secret)) return base::Fail(err);
  if (auto v = fd.Tag("stdin")) {
    if (v->empty()) return base::Fail(Errorf("field %s: stdin tag must name the secret field it reads", fd.name));
    f.StdinFor = std::string(*v);
  }
  if (auto v = fd.Tag("enum"); v && !v->empty()) {
    if (auto err = textOnly(fd, "enum", true)) return base::Fail(err);
    f.Enum = splitCommas(*v);
  }
  if (auto v = fd.Tag("arg"); v && !v->empty()) {
    auto pos = base::ParseInt(*v, 64);
    // The upper bound is the largest 32-bit int, so the cast below keeps the value.
    if (!pos || *pos < 1 || *pos > 0x7fffffff)
      return base::Fail(Errorf("field %s: arg tag %q must be a positive number", fd.name, *v));
    f.ArgPos = static_cast<int>(*pos);
  }

  // An empty default isn't parsed, so default:"" passes on a bool or an int field too.
  if (!f.Default.empty()) {
    if (f.Kind == Kind::Bool && !base::ParseBool(f.Default))
      return base::Fail(Errorf("field %s: default %q is not a valid bool", fd.name, f.Default));
    if (f.Kind == Kind::Int && !base::ParseInt(f.Default, 64))
      return base::Fail(Errorf("field %s: default %q is not a valid int", fd.name, f.Default));
  }
  return f;
}

}  // namespace

base::Result<std::vector<Field>> Fields(const base::TypeDesc* type) {
  if (!type->IsRecord()) return base::Fail(Errorf("parameters must be a struct, got %s", KindName(type)));
  std::vector<Field> out;
  int index = 0;
  for (const base::FieldDesc& fd : type->fields) {
    // Counted before private members are skipped, so Index stays a position in type->fields: a
    // private second member gives the third one Index 2.
    const int i = index++;
    // A tag that can't be parsed ends the walk, even on a private member.
    if (fd.tag_error) return base::Fail(Errorf("field %s: %v", fd.name, fd.tag_error));
    if (!fd.Public()) {
      for (std::string_view key : kPrivateRefused) {
        // An empty value passes, and ai, repeat and rest aren't in the list, so a private member
        // may carry them.
        if (auto v = fd.Tag(key); v && !v->empty())
          return base::Fail(Errorf(
              "field %s is unexported but has a %q tag; unexported fields must carry no opreg tags", fd.name, key));
      }
      continue;
    }
    auto f = derive(fd, i);
    if (!f) return base::Fail(f.error());
    out.push_back(std::move(*f));
  }
  return out;
}

}  // namespace kelvra::opreg
