#include "cli/render.hpp"

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "base/json.hpp"
#include "cli/tabwriter.hpp"
#include "textfmt/text.hpp"

namespace kelvra::cli {

namespace {

bool isRef(const base::TypeDesc* t) {
  return t->kind == base::Kind::Pointer || t->kind == base::Kind::Optional || t->kind == base::Kind::Any;
}

// Follows references to their target; a null ptr for an absent one.
base::Ref follow(base::Ref r) {
  while (r.ptr && isRef(r.type)) {
    void* p = const_cast<void*>(r.ptr);
    if (r.type->kind == base::Kind::Any) {
      const base::TypeDesc* dyn = r.type->dynamic_type ? r.type->dynamic_type(p) : nullptr;
      if (!dyn || !r.type->has(p)) return {};
      r = base::Ref{r.type->deref(p), dyn};
      continue;
    }
    if (!r.type->has(p)) return {};
    r = base::Ref{r.type->deref(p), r.type->elem()};
  }
  return r;
}

// The record type a list element is or refers to, or null.
const base::TypeDesc* rowType(const base::TypeDesc* elem) {
  if (elem->IsRecord()) return elem;
  if ((elem->kind == base::Kind::Pointer || elem->kind == base::Kind::Optional) && elem->elem()->IsRecord())
    return elem->elem();
  return nullptr;
}

// A cell of a table or a value of a record, its control characters escaped.
std::string valueText(const base::FieldDesc& f, const void* record) {
  return textfmt::escapeControls(base::FormatValue(base::Ref{f.Get(record), f.type()}));
}

// Escapes the control characters of every text held in the value at p, a
// value of the caller's own: what it shares with another value (a pointer's
// or a box's target) is copied first, so the original is never changed.
void escapeTexts(void* p, const base::TypeDesc* t) {
  if (!p || !t) return;
  switch (t->kind) {
    case base::Kind::String:
      if (t->set_string) {
        const std::string_view text = t->get_string(p);
        std::string safe = textfmt::escapeControls(text);
        if (safe.size() != text.size()) t->set_string(p, std::move(safe));
      }
      return;
    case base::Kind::Record:
      for (const base::FieldDesc& f : t->fields) escapeTexts(f.Get(p), f.type());
      return;
    case base::Kind::List:
      if (t->index)
        for (size_t i = 0, n = t->len(p); i < n; i++) escapeTexts(t->index(p, i), t->elem());
      return;
    case base::Kind::Map:
      t->each(p, const_cast<base::TypeDesc*>(t->elem()), [](void* ctx, const void*, const void* value) {
        escapeTexts(const_cast<void*>(value), static_cast<const base::TypeDesc*>(ctx));
      });
      return;
    case base::Kind::Optional:
      if (t->has(p)) escapeTexts(t->deref(p), t->elem());
      return;
    case base::Kind::Pointer:
      if (t->has(p) && t->emplace) {
        const void* shared = t->deref(p);  // kept alive by the original
        void* fresh = t->emplace(p);
        t->elem()->copy(fresh, shared);
        escapeTexts(fresh, t->elem());
      }
      return;
    case base::Kind::Any: {
      auto* box = static_cast<base::Any*>(p);
      const base::TypeDesc* dyn = box->Type();
      if (!box->HasValue() || !dyn || !dyn->create || !dyn->copy) return;
      void* own = dyn->create();
      dyn->copy(own, box->Ptr());
      *box = base::Any::Adopt(own, dyn);
      escapeTexts(own, dyn);
      return;
    }
    default:
      return;
  }
}

// The Text() of the record at m, from a copy of it whose texts are escaped:
// the record's own layout (its line breaks, and colours it writes itself)
// stays, while nothing it holds reaches the terminal as a control character.
std::string safeText(base::Ref m) {
  void* own = m.type->create();
  m.type->copy(own, m.ptr);
  escapeTexts(own, m.type);
  std::string text = m.type->text(own);
  m.type->destroy(own);
  return text;
}

void renderStruct(const opreg::WriteFn& out, base::Ref rec) {
  auto [names, idx] = jsonNames(rec.type);
  TabWriter tw(out, 0, 2);
  for (size_t i = 0; i < names.size(); i++)
    tw.Write(names[i] + ":\t" + valueText(rec.type->fields[idx[i]], rec.ptr) + "\n");
  tw.Flush();
}

void renderTable(const opreg::WriteFn& out, base::Ref list, const base::TypeDesc* row) {
  auto [names, idx] = jsonNames(row);
  TabWriter tw(out, 0, 2);
  std::string header;
  for (size_t i = 0; i < names.size(); i++) header += (i ? "\t" : "") + names[i];
  tw.Write(base::ascii::ToUpper(header) + "\n");
  void* lp = const_cast<void*>(list.ptr);
  const base::TypeDesc* elem = list.type->elem();
  for (size_t i = 0, n = list.type->len(lp); i < n; i++) {
    base::Ref e = follow(base::Ref{list.type->index(lp, i), elem});
    if (!e.ptr) continue;
    std::string line;
    for (size_t c = 0; c < idx.size(); c++) line += (c ? "\t" : "") + valueText(row->fields[idx[c]], e.ptr);
    tw.Write(line + "\n");
  }
  tw.Flush();
}

// The type whose methods the result has: itself, or what it refers to.
base::Ref methodsOf(const base::Any& result) {
  base::Ref r = result.AsRef();
  if (!r.ptr || !r.type) return {};
  if (r.type->text || r.type->exit_code) return r;
  return follow(r);
}

}  // namespace

std::pair<std::vector<std::string>, std::vector<size_t>> jsonNames(const base::TypeDesc* record) {
  std::vector<std::string> names;
  std::vector<size_t> idx;
  for (size_t i = 0; i < record->fields.size(); i++) {
    const base::FieldDesc& f = record->fields[i];
    if (!f.Public()) continue;
    std::string name;
    if (auto tag = f.Tag("json")) name = std::string(tag->substr(0, tag->find(',')));
    if (name.empty() || name == "-") name = base::ascii::ToLower(f.name);
    names.push_back(std::move(name));
    idx.push_back(i);
  }
  return {names, idx};
}

bool IsTextRenderer(const base::Any& result) {
  base::Ref r = methodsOf(result);
  return r.ptr && r.type->text;
}

std::optional<int> ResultExitCode(const base::Any& result) {
  base::Ref r = methodsOf(result);
  if (!r.ptr || !r.type->exit_code) return std::nullopt;
  return r.type->exit_code(r.ptr);
}

base::Error Render(const opreg::WriteFn& out, const base::Any& result) {
  if (!result.HasValue() || !result.Type()) return {};
  if (base::Ref m = methodsOf(result); m.ptr && m.type->text) {
    out(safeText(m) + "\n");
    return {};
  }
  base::Ref v = follow(result.AsRef());
  if (!v.ptr) return {};
  if (v.type->kind == base::Kind::List) {
    void* lp = const_cast<void*>(v.ptr);
    size_t n = v.type->len(lp);
    if (n == 0) return {};
    if (const base::TypeDesc* row = rowType(v.type->elem())) {
      renderTable(out, v, row);
      return {};
    }
    std::string text;
    if (v.type->index) {
      for (size_t i = 0; i < n; i++)
        text += textfmt::escapeControls(base::FormatValue(base::Ref{v.type->index(lp, i), v.type->elem()})) + "\n";
    } else {
      // Lists of yes/no values have no element addresses; their %v is "[a b]".
      std::string all = base::FormatValue(v);
      all = all.substr(1, all.size() - 2);
      for (size_t at = 0; at <= all.size();) {
        size_t sp = all.find(' ', at);
        if (sp == std::string::npos) sp = all.size();
        text += all.substr(at, sp - at) + "\n";
        at = sp + 1;
      }
    }
    out(text);
    return {};
  }
  if (v.type->IsRecord()) {
    if (!v.type->fields.empty()) renderStruct(out, v);
    return {};
  }
  out(textfmt::escapeControls(base::FormatValue(result.AsRef())) + "\n");
  return {};
}

base::Error RenderJSON(const opreg::WriteFn& out, const base::Any& result) {
  if (!result.HasValue() || !result.Type()) {
    out("null\n");
    return {};
  }
  auto text = base::TryMarshalJSON(result.AsRef(), {.indent = 2});
  if (!text) return text.error();
  out(*text + "\n");
  return {};
}

}  // namespace kelvra::cli
