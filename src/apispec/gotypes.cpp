/*
 * Produces Go type text from the node's type descriptions and from operation fields. typeName
 * spells a type and, on meeting a record, registers it; renderCollected later writes the
 * registered structs, so it has to run after the types of interest were named. Names, their owners
 * and the needed imports are kept in the generator between calls.
 */
#include "apispec/gotypes.hpp"

#include "apispec/goident.hpp"
#include "apispec/spec.hpp"
#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "base/time.hpp"

namespace kelvra::apispec {

namespace {

// ASCII only, and no leading digit.
bool identifier(std::string_view s) {
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  for (char c : s)
    if (!(c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  return true;
}

// The node-side name of a record: "web.DomainView".
std::string described(const base::TypeDesc* t) {
  return t->module.empty() ? t->name : std::string(t->module) + "." + t->name;
}

}  // namespace

// Every kind other than Bool and Int is passed as text.
std::string goScalar(const opreg::Field& f) {
  return f.Kind == base::Kind::Bool ? "bool" : f.Kind == base::Kind::Int ? "int" : "string";
}

// Joins the parts with "; ", for example "// Mode; one of: a, b; default a". An empty result tells
// paramsStruct to write no comment line.
std::string fieldDoc(const opreg::Field& f) {
  std::vector<std::string> parts;
  if (!f.Doc.empty()) parts.push_back(f.Doc);
  if (!f.Enum.empty()) {
    std::string values;
    for (const auto& v : f.Enum) values += (values.empty() ? "" : ", ") + v;
    parts.push_back("one of: " + values);
  }
  if (f.HasDefault && !f.Default.empty()) parts.push_back("default " + f.Default);
  if (f.Secret) parts.push_back("SECRET: never log this value");
  if (parts.empty()) return "";
  std::string out = "// ";
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "; " : "") + parts[i];
  return out;
}

// hint names records that have no name of their own. It grows on the way down: an unnamed record
// in a list hinted "SiteDisks" becomes SiteDisksItem.
std::string goGen::typeName(const base::TypeDesc* t, const std::string& hint) {
  switch (t->kind) {
    case base::Kind::Bool: return "bool";
    case base::Kind::Int: return "int" + std::to_string(t->bits);
    case base::Kind::Uint: return "uint" + std::to_string(t->bits);
    case base::Kind::Float: return "float" + std::to_string(t->bits);
    case base::Kind::String: return "string";
    case base::Kind::List: {
      const base::TypeDesc* e = t->elem();
      if (e->kind == base::Kind::Uint && e->bits == 8) return "[]byte";
      return "[]" + typeName(e, hint + "Item");
    }
    case base::Kind::Map: return "map[" + typeName(t->key(), hint + "Key") + "]" + typeName(t->elem(), hint + "Value");
    case base::Kind::Optional:
    case base::Kind::Pointer: return "*" + typeName(t->elem(), hint);
    case base::Kind::Record:
      // Such a record is spelled as its list and gets no struct, so this test comes before
      // registration.
      if (const base::TypeDesc* list = listRecordMember(t)) return typeName(list, hint);
      if (t == base::TypeOf<base::Time>()) {
        // The generated text now mentions time.Time, so its file needs the import.
        imports.insert("time");
        return "time.Time";
      }
      return registerStruct(t, hint);
    default: return "any";  // errors and boxed values of any type
  }
}

// The first call fixes a type's name; later hints are ignored.
std::string goGen::registerStruct(const base::TypeDesc* t, const std::string& hint) {
  if (auto it = names_.find(t); it != names_.end()) return it->second;
  std::string name = t->name.empty() ? hint : identifier(t->name) ? t->name : goIdent(t->name);
  auto taken = [&](const std::string& n) {
    auto o = owners_.find(n);
    return o != owners_.end() && o->second != t;
  };
  // The last part of the module tells namesakes apart: a second DomainView from "api/web" becomes
  // WebDomainView.
  if (taken(name)) {
    std::string_view module = t->module;
    if (size_t slash = module.rfind('/'); slash != std::string_view::npos) module.remove_prefix(slash + 1);
    name = (t->name.empty() ? std::string("X") : goIdent(module)) + name;
    for (int n = 2; taken(name); ++n) name += std::to_string(n);
  }
  // Recorded before the fields are looked at, so a record that refers to itself finds its name.
  names_[t] = name;
  owners_[name] = t;
  collected_.push_back(t);
  return name;
}

std::string goGen::renderCollected() {
  std::string out;
  // Indexed on purpose: typeName below can append newly met records to collected_, which would
  // invalidate iterators, and the loop must reach those too.
  for (size_t i = 0; i < collected_.size(); ++i) {
    const base::TypeDesc* t = collected_[i];
    const std::string name = names_.at(t);
    out += base::Sprintf("// %s mirrors %s on the node.\ntype %s struct {\n", name, described(t), name);
    for (const auto& f : t->fields) {
      if (!f.Public()) continue;
      const std::string tag = std::string(f.Tag("json").value_or(""));
      // "name,omitempty" gives "name"; the full tag is kept for the output.
      std::string json = tag.substr(0, tag.find(','));
      if (json == "-") continue;
      std::string tag_text = tag;
      if (json.empty()) {
        json = base::ascii::ToLower(f.name);
        tag_text = json;
      }
      const std::string type = typeName(f.type(), name + goIdent(json));
      // An untagged embedded record is embedded in Go too, which keeps its fields at the outer
      // JSON level.
      if (f.embedded && tag.empty())
        out += "\t" + type + "\n";
      else
        out += base::Sprintf("\t%s %s `json:%q`\n", goIdent(json), type, tag_text);
    }
    out += "}\n\n";
  }
  return out;
}

// Returns the struct's name and stores its text in params; without fields it does neither.
std::string goGen::paramsStruct(const std::string& method, const std::vector<opreg::Field>& fields) {
  if (fields.empty()) return "";
  const std::string name = method + "Params";
  std::string out = base::Sprintf("// %s are the parameters of the %s operation.\ntype %s struct {\n", name, method, name);
  for (const auto& f : fields) {
    const bool required = f.IsRequired();
    // Optional fields are pointers with omitempty, so nil is left out while an explicit false or 0
    // is still sent.
    const std::string type = (required ? "" : "*") + goScalar(f);
    const std::string tag = required ? f.Name : f.Name + ",omitempty";
    if (std::string doc = fieldDoc(f); !doc.empty()) out += "\t" + doc + "\n";
    out += base::Sprintf("\t%s %s `json:%q`\n", goIdent(f.Name), type, tag);
  }
  out += "}\n\n";
  params[method] = out;
  return name;
}

}  // namespace kelvra::apispec
