/*
 * Turns a template name and data into text in three steps: find the source text, get its parse,
 * execute it. The source is looked up again at each render, and the cached parse is used only when
 * that text matches. Two mutexes guard the shared state, one for the template sources and one for
 * the parses; they are never held together, and reading files, parsing and executing all happen
 * outside them.
 */
#include "sys/render.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <optional>

#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "sys/builtin_templates.hpp"
#include "sys/render_testing.hpp"
#include "tmpl/template.hpp"

namespace kelvra::sys {

namespace {

std::mutex mu;                          // guards override_dir and builtin
std::optional<std::string> override_dir;  // unset: the default under paths
std::span<const BuiltinFile> builtin = BuiltinTemplates();

std::string templates_dir() {
  std::lock_guard lock(mu);
  return override_dir ? *override_dir : paths::TemplatesCustom();
}

// Go's path.Clean of a slash-separated path.
std::string clean(std::string_view p) {
  // A ".." above the root is dropped, while a relative path keeps it: "/a/../../b" gives "/b", but
  // "a/../../b" gives "../b".
  bool rooted = !p.empty() && p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back(part);
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k > 0) out += '/';
    out.append(parts[k]);
  }
  return out.empty() ? "." : out;
}


const base::Error& err_not_exist() {
  static const base::Error e = base::New("file does not exist");
  return e;
}

base::Result<std::string> template_text(std::string_view name) {
  // An unreadable copy (missing, no access, a directory) falls back silently.
  if (auto copy = base::ReadFile(clean(templates_dir() + "/" + std::string(name)))) return std::move(*copy);
  std::span<const BuiltinFile> files;
  {
    std::lock_guard lock(mu);
    // Copies only the view, so the array behind it must outlive the renders that use it.
    files = builtin;
  }
  for (const BuiltinFile& f : files)
    if (f.name == name) return std::string(f.content);
  std::string path = "templates/" + std::string(name);
  return base::Fail(base::Errorf("open %s: %w", path, err_not_exist()));
}

// Parsed templates by name with the text each was parsed from: a render
// whose text is the same (the administrator's copy unchanged, or still the
// built-in one) reuses the parse; any other text is parsed anew and kept.
struct Parsed {
  std::string text;
  tmpl::Template t;
};
std::mutex cache_mu;  // guards cache
std::map<std::string, Parsed, std::less<>> cache;

base::Result<tmpl::Template> parsed(std::string_view name, std::string&& text) {
  {
    std::lock_guard lock(cache_mu);
    if (auto it = cache.find(name); it != cache.end() && it->second.text == text) return it->second.t;
  }
  // Parsed outside the lock, so two threads that miss together both parse and the later insert
  // stays. A failed parse is not kept: broken text is parsed again at each render.
  auto t = tmpl::Template::Parse(name, text);
  if (!t) return t;
  std::lock_guard lock(cache_mu);
  cache.insert_or_assign(std::string(name), Parsed{std::move(text), *t});
  return t;
}

}  // namespace

void SetTemplatesDir(std::string dir) {
  std::lock_guard lock(mu);
  override_dir = std::move(dir);
}

base::Result<std::string> RenderTemplate(std::string_view name, base::Ref data) {
  auto text = template_text(name);
  if (!text) return base::Fail(base::Errorf("template %s: %w", name, text.error()));
  auto t = parsed(name, std::move(*text));
  if (!t) return base::Fail(base::Errorf("template %s: %w", name, t.error()));
  std::string out;
  // Text already appended to out before a failure is dropped with it, so callers get a whole
  // rendering or an error.
  if (auto r = t->Execute(out, data); !r) return base::Fail(base::Errorf("template %s: %w", name, r.error()));
  return out;
}

ChangeResult RenderToFile(std::string_view name, const std::string& path, base::Ref data, unsigned mode) {
  auto text = RenderTemplate(name, data);
  if (!text) return ChangeResult{false, text.error()};
  return WriteFileIfChanged(path, *text, mode);
}

ScopedBuiltinTemplates::ScopedBuiltinTemplates(std::span<const BuiltinFile> files) {
  std::lock_guard lock(mu);
  // Nested objects must end in reverse order, since each puts back the tree it found.
  previous_ = builtin;
  builtin = files;
}

ScopedBuiltinTemplates::~ScopedBuiltinTemplates() {
  std::lock_guard lock(mu);
  builtin = previous_;
}

}  // namespace kelvra::sys
