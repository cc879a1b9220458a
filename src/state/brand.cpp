/*
 * Checks, stores and looks up brands, one YAML file for each slug. ValidBrandName guards the step
 * from a name to a path, and Brand::Validate applies the rules for the record, handing inline
 * logos to checkInlineSVG, which searches the markup both as written and as a browser would decode
 * it. Loading does not validate, so a hand-edited file comes back as it stands. The platform brand
 * is special throughout: it has built-in values when no file exists, cannot be removed and heads
 * the list.
 */
#include "state/brand.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <errno.h>
#include <unistd.h>

#include <cctype>

#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "state/errors.hpp"
#include "state/store.hpp"

namespace kelvra::state {

namespace {

const re2::RE2& namePattern() {
  // Compiled on the first call and shared by later ones. The pattern admits neither "/" nor ".",
  // which keeps a name inside the brands directory once brandPath puts it in a path.
  static const re2::RE2 re("^[a-z0-9][a-z0-9-]{0,31}$");
  return re;
}
const re2::RE2& colourPattern() {
  static const re2::RE2 re("^#[0-9a-fA-F]{6}$");
  return re;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Puts the name in the path unchecked: LoadBrand and RemoveBrand test it first, while Save relies
// on its caller having run Validate.
std::string brandPath(std::string_view name) { return paths::At(kBrandsDir) + "/" + std::string(name) + ".yaml"; }

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// A copy with character references decoded and tab, line feed and carriage
// return removed, as a browser reads an attribute value.
std::string asBrowserReads(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '&' && i + 1 < s.size() && s[i + 1] == '#') {
      size_t j = i + 2;
      bool hex = j < s.size() && (s[j] == 'x' || s[j] == 'X');
      if (hex) j++;
      size_t start = j;
      unsigned long v = 0;
      while (j < s.size() && (hex ? std::isxdigit(static_cast<unsigned char>(s[j]))
                                  : std::isdigit(static_cast<unsigned char>(s[j])))) {
        // For "&#x6A;" the digits give 6, then 6 * 16 + 10 = 106, the letter "j"; the | 0x20 lets
        // "A" and "a" count alike.
        v = v * (hex ? 16 : 10) + (std::isdigit(static_cast<unsigned char>(s[j])) ? s[j] - '0' : (s[j] | 0x20) - 'a' + 10);
        // Held just above the last code point, so a long run of digits cannot overflow and wrap
        // round to a small value.
        if (v > 0x10ffff) v = 0x10ffff + 1;
        j++;
      }
      // Zero, values from 128 up and a reference without digits stay as written; the refused
      // strings are plain ASCII, so larger values could not complete one.
      if (j > start && v < 0x80 && v > 0) {
        // An encoded line break is dropped like a literal one: "java&#10;script:" comes out as
        // "javascript:".
        if (v != '\t' && v != '\n' && v != '\r') out += char(v);
        if (j < s.size() && s[j] == ';') j++;
        // Steps back one because the loop's i++ follows; reading resumes right after the
        // reference.
        i = j - 1;
        continue;
      }
    }
    out += c;
  }
  return out;
}

// Entries must be in lower case, since they are sought in lowered text. They match anywhere in the
// markup, not only in attributes that load something.
constexpr std::string_view kRefused[] = {"<script", "javascript:", "<foreignobject", "<iframe", "<use",
                                         "<image",  "xlink:href",  "http://",        "https://"};

}  // namespace

Brand DefaultBrand() {
  return Brand{.Slug = "default", .ProductName = "Kelvra", .Accent = "#0e9174", .AccentDark = "#35d6ab",
               .Language = "nl"};
}

bool ValidBrandName(std::string_view name) { return re2::RE2::FullMatch(name, namePattern()); }

base::Error checkInlineSVG(std::string_view markup) {
  const std::string m = lower(markup);
  if (m.find("<svg") == std::string::npos) return base::New("a logo in SVG form has to be SVG markup");
  // Tested as written and as a browser would read it once references are
  // decoded and tabs and line breaks dropped ("&#106;avascript:").
  const std::string decoded = lower(asBrowserReads(m));
  // Both texts are in lower case here. The decoded one had to be lowered again after decoding,
  // because a reference can yield a capital: "&#74;" gives "J".
  for (std::string_view bad : kRefused)
    if (m.find(bad) != std::string::npos || decoded.find(bad) != std::string::npos)
      return base::Errorf("the logo markup contains %q, which a self-contained page cannot carry", std::string(bad));
  const base::Error handler =
      base::New("the logo markup contains an event handler, which a page served to visitors cannot carry");
  // Looks at the first " on" alone and accepts anything between it and an "=" among the next 20
  // characters, so plain text such as "turn on x=1" is refused as well. The loop below visits
  // every position but wants an unbroken attribute name.
  if (size_t on = m.find(" on"); on != std::string::npos) {
    size_t eq = m.find('=', on + 3);
    if (eq != std::string::npos && eq < on + 3 + 20) return handler;
  }
  // Any attribute whose name begins with "on", after white space, "/" or a
  // quote, followed by optional white space and "=".
  for (size_t i = 1; i + 2 < m.size(); i++) {
    char before = m[i - 1];
    if (!(isBlank(before) || before == '/' || before == '"' || before == '\'')) continue;
    if (m[i] != 'o' || m[i + 1] != 'n') continue;
    size_t j = i + 2;
    while (j < m.size() && (std::isalnum(static_cast<unsigned char>(m[j])) || m[j] == '-' || m[j] == '_' || m[j] == ':'))
      j++;
    while (j < m.size() && isBlank(m[j])) j++;
    // In "<svg/onload =" the slash precedes "on", the name runs through "load", the blank is
    // skipped and the "=" settles it. A word such as "one" in running text has no "=" after it and
    // passes.
    if (j < m.size() && m[j] == '=') return handler;
  }
  return nullptr;
}

base::Error Brand::Validate() const {
  if (!ValidBrandName(Slug))
    return base::Errorf("brand name %q is not valid (a-z, 0-9 and dashes, 1-32 characters)", Slug);
  std::string_view name = ProductName;
  while (!name.empty() && isBlank(name.front())) name.remove_prefix(1);
  while (!name.empty() && isBlank(name.back())) name.remove_suffix(1);
  if (name.empty()) return base::Errorf("brand %q has no product name", Slug);
  if (ProductName.size() > 60) return base::New("a product name is at most 60 characters");
  if (Tagline.size() > 80) return base::New("a tagline is at most 80 characters");
  // An empty colour passes; a short form such as "#fff" does not.
  for (const std::string* c : {&Accent, &AccentDark})
    if (!c->empty() && !re2::RE2::FullMatch(*c, colourPattern()))
      return base::Errorf("accent colour %q is not a #rrggbb hex value", *c);
  if (!Language.empty() && Language != "nl" && Language != "en")
    return base::Errorf("language %q is not nl or en", Language);
  if (!LogoSVG.empty()) {
    if (base::Error err = checkInlineSVG(LogoSVG)) return err;
  }
  if (!LogoData.empty() && !LogoData.starts_with("data:image/"))
    return base::New("a logo image must be a data: URI — a node never fetches a logo over the network");
  if (SupportEmail.find_first_of("<>") != std::string::npos)
    return base::Errorf("support address %q is not an e-mail address", SupportEmail);
  return nullptr;
}

base::Result<void> Brand::Save() const { return saveYAML(brandPath(Slug), *this); }

base::Result<Brand> LoadBrand(std::string_view name) {
  if (!ValidBrandName(name)) return base::Fail(NotFound("brand %q does not exist", std::string(name)));
  Brand b;
  if (auto r = loadYAML(brandPath(name), b); !r) {
    // Only a missing file may lead to the built-in values. A default.yaml that exists but cannot
    // be read or parsed is reported, not hidden behind them.
    if (!IsMissing(r.error())) return base::Fail(r.error());
    if (name == "default") return DefaultBrand();
    return base::Fail(NotFound("brand %q does not exist", std::string(name)));
  }
  // A file without a slug takes the name it was loaded by; one that states a slug keeps it, even
  // if the two differ.
  if (b.Slug.empty()) b.Slug = std::string(name);
  return b;
}

base::Result<void> RemoveBrand(std::string_view name) {
  // Needs its own test, because "default" is a valid name and would otherwise be unlinked like the
  // rest.
  if (name == "default") return base::Fail(base::New("the platform brand cannot be removed"));
  if (!ValidBrandName(name)) return base::Fail(NotFound("brand %q does not exist", std::string(name)));
  const std::string path = brandPath(name);
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return base::Fail(NotFound("brand %q does not exist", std::string(name)));
    return base::Fail(base::PathError("remove", path, errno));
  }
  return {};
}

base::Result<std::vector<Brand>> ListBrands() {
  auto names = ListYAMLNames(paths::At(kBrandsDir));
  if (!names) return base::Fail(names.error());
  std::vector<Brand> out;
  for (const std::string& n : *names) {
    auto b = LoadBrand(n);
    // One unreadable brand fails the whole list instead of silently going missing from it.
    if (!b) return base::Fail(b.error());
    out.push_back(std::move(*b));
  }
  if (std::none_of(out.begin(), out.end(), [](const Brand& b) { return b.Slug == "default"; }))
    out.push_back(DefaultBrand());
  std::stable_sort(out.begin(), out.end(), [](const Brand& a, const Brand& b) {
    // When exactly one side is the platform brand, it goes first. Otherwise slugs decide, and two
    // equal ones compare false both ways, as the sort requires.
    if ((a.Slug == "default") != (b.Slug == "default")) return a.Slug == "default";
    return a.Slug < b.Slug;
  });
  return out;
}

std::string BrandSlugFor(const Account* a, const AccountsByName& table) {
  if (!a) return "default";
  // Nothing here checks that the resulting slug has a file; LoadBrand reports that.
  return BrandThrough(*a, [&](std::string_view n) -> const Account* {
    auto it = table.find(n);
    return it == table.end() ? nullptr : &it->second;
  });
}

}  // namespace kelvra::state
