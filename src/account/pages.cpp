#include "account/pages.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <mutex>
#include <set>

#include "account/encoding.hpp"
#include "account/tree.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "sys/files.hpp"

namespace kelvra::account {

namespace {

struct Text {
  std::string_view Title, Heading, Lead, Contact, Alt;
};

// Keyed by file name, in the order of Files().
const std::map<std::string_view, Text>& textsNL() {
  static const std::map<std::string_view, Text> t{
      {"suspended.html",
       {"Website tijdelijk niet beschikbaar", "Deze website is tijdelijk niet beschikbaar",
        "De website is op dit moment offline. Ben je de eigenaar? Neem dan contact op, dan kijken we er samen naar.",
        "Vragen over deze website?", "This website is temporarily unavailable."}},
      {"suspended-billing.html",
       {"Website tijdelijk niet beschikbaar", "Deze website is tijdelijk niet beschikbaar",
        "De website staat offline in verband met de facturatie. Ben je de eigenaar? Neem contact op met de "
        "facturatieafdeling, dan zetten we hem weer aan.",
        "Neem contact op met facturatie:", "This website is temporarily unavailable; please contact billing."}},
      {"parking.html",
       {"Website in aanbouw", "Hier komt binnenkort een website",
        "Deze domeinnaam is geregistreerd en de hosting staat klaar. Er is nog geen website geplaatst.",
        "Ben je de eigenaar en heb je hulp nodig?", "A website is on its way to this address."}},
      {"404.html",
       {"Pagina niet gevonden", "Deze pagina bestaat niet",
        "Het adres klopt niet meer, of de pagina is verplaatst. Ga terug naar de startpagina van deze website.",
        "Denk je dat dit een fout is?", "This page could not be found."}},
      {"50x.html",
       {"Er ging iets mis", "Er ging iets mis op deze website",
        "De website kon niet worden geladen. Probeer het over een paar minuten opnieuw.", "Blijft het misgaan?",
        "Something went wrong loading this website."}},
  };
  return t;
}

const std::map<std::string_view, Text>& textsEN() {
  static const std::map<std::string_view, Text> t{
      {"suspended.html",
       {"Website temporarily unavailable", "This website is temporarily unavailable",
        "The website is offline at the moment. Are you the owner? Get in touch and we will look at it with you.",
        "Questions about this website?", "Deze website is tijdelijk niet beschikbaar."}},
      {"suspended-billing.html",
       {"Website temporarily unavailable", "This website is temporarily unavailable",
        "The website is offline for a billing matter. Are you the owner? Contact billing and we will put it back "
        "online.",
        "Please contact billing:", "Deze website staat offline in verband met de facturatie."}},
      {"parking.html",
       {"Website coming soon", "A website is on its way",
        "This domain name is registered and the hosting is ready. No website has been placed here yet.",
        "Are you the owner and would you like a hand?", "Hier komt binnenkort een website."}},
      {"404.html",
       {"Page not found", "This page does not exist",
        "The address is no longer right, or the page has moved. Go back to the home page of this website.",
        "Think this is a mistake?", "Deze pagina bestaat niet."}},
      {"50x.html",
       {"Something went wrong", "Something went wrong on this website",
        "The website could not be loaded. Please try again in a few minutes.", "Does it keep happening?",
        "Er ging iets mis op deze website."}},
  };
  return t;
}

// What one page is laid out from. Accent, AccentDim and Mark are trusted
// and inserted as they are; everything else is escaped where it stands.
struct PageData {
  std::string Lang, AltLang, Title, Heading, Lead, Contact, Alt, Brand, Tagline, Support;
  std::string Accent, AccentDim, Mark;
  bool NoIndex = false;
};

std::string escapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '\0': out += "\xef\xbf\xbd"; break;
      default: out += c;
    }
  }
  return out;
}

// Percent-encodes every byte that may not stand in a URL (a '%' is kept).
std::string escapeURL(std::string_view s) {
  static constexpr std::string_view keep = "-._~!#$&*+,/:;=?@[]%";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || keep.find(char(c)) != std::string_view::npos) {
      out += char(c);
    } else {
      out += base::Sprintf("%%%02X", int64_t(c));
    }
  }
  return out;
}

// The layout around the values: the style sheet (with the two accents put
// in per page) split once into its fixed parts.
struct Layout {
  std::string styleHead, styleMid, styleTail;
};

const Layout& layout() {
  static std::once_flag once;
  static Layout l;
  std::call_once(once, [] {
    const std::string css =
        ":root{--accent:@ACCENT@;--bg:#f7f8fa;--surface:#ffffff;--ink:#10151c;--muted:#5b6675;--line:#e3e7ec;"
        "--shadow:0 1px 2px rgba(16,21,28,.04),0 8px 24px rgba(16,21,28,.05)}"
        "@media (prefers-color-scheme:dark){:root{--accent:@ACCENTDIM@;--bg:#0b0e13;--surface:#131820;"
        "--ink:#e8ecf1;--muted:#97a2b0;--line:#232c38;--shadow:none}}"
        "*,*::before,*::after{box-sizing:border-box}"
        "html,body{height:100%}"
        "body{margin:0;padding:24px;min-height:100%;display:grid;place-items:center;background:var(--bg);"
        "color:var(--ink);font:15px/1.55 -apple-system,BlinkMacSystemFont,\"Segoe UI\",Roboto,\"Helvetica Neue\","
        "Arial,\"Noto Sans\",sans-serif;-webkit-font-smoothing:antialiased;-moz-osx-font-smoothing:grayscale}"
        "main{width:100%;max-width:34rem;background:var(--surface);border:1px solid var(--line);"
        "border-radius:14px;box-shadow:var(--shadow);overflow:hidden}"
        ".rule{height:3px;background:var(--accent)}"
        ".body{padding:40px 40px 32px}"
        ".mark-svg,.mark-img{display:block;width:56px;height:56px;border-radius:14px}"
        "h1{margin:24px 0 10px;font-size:22px;line-height:1.25;font-weight:650;letter-spacing:-0.01em}"
        "p{margin:0 0 14px;color:var(--muted)}"
        "p.lead{color:var(--ink)}"
        "p.alt{font-size:13px}"
        "p.contact{margin-top:22px;font-size:14px}"
        "p.contact a{color:var(--accent);font-weight:550;text-decoration:none;word-break:break-all}"
        "p.contact a:hover{text-decoration:underline}"
        "p.contact a:focus-visible{outline:2px solid var(--accent);outline-offset:3px;border-radius:3px}"
        "footer{padding:16px 40px;border-top:1px solid var(--line);font-size:13px;color:var(--muted);"
        "display:flex;flex-wrap:wrap;gap:4px 10px}"
        "footer .name{color:var(--ink);font-weight:550}"
        "@media (max-width:480px){body{padding:16px}.body{padding:28px 24px 24px}footer{padding:14px 24px}"
        "h1{font-size:20px}}";
    size_t a = css.find("@ACCENT@"), d = css.find("@ACCENTDIM@");
    l.styleHead = css.substr(0, a);
    l.styleMid = css.substr(a + 8, d - a - 8);
    l.styleTail = css.substr(d + 11);
  });
  return l;
}

std::string layOut(const PageData& d) {
  const Layout& l = layout();
  std::string out = "<!doctype html>\n<html lang=\"" + escapeHTML(d.Lang) + "\">\n<head>\n<meta charset=\"utf-8\">\n";
  out += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  if (d.NoIndex) out += "<meta name=\"robots\" content=\"noindex\">\n";
  out += "<title>" + escapeHTML(d.Title);
  if (!d.Brand.empty()) out += " — " + escapeHTML(d.Brand);
  out += "</title>\n<style>" + l.styleHead + d.Accent + l.styleMid + d.AccentDim + l.styleTail + "</style>\n";
  out += "</head>\n<body>\n<main>\n<div class=\"rule\"></div>\n<div class=\"body\">\n" + d.Mark + "\n";
  out += "<h1>" + escapeHTML(d.Heading) + "</h1>\n";
  out += "<p class=\"lead\">" + escapeHTML(d.Lead) + "</p>\n";
  out += "<p class=\"alt\" lang=\"" + escapeHTML(d.AltLang) + "\">" + escapeHTML(d.Alt) + "</p>\n";
  if (!d.Contact.empty())
    out += "<p class=\"contact\">" + escapeHTML(d.Contact) + " <a href=\"" + escapeHTML("mailto:" + escapeURL(d.Support)) +
           "\">" + escapeHTML(d.Support) + "</a></p>\n";
  out += "</div>\n";
  if (!d.Brand.empty()) {
    out += "<footer><span class=\"name\">" + escapeHTML(d.Brand) + "</span>";
    if (!d.Tagline.empty()) out += "<span>" + escapeHTML(d.Tagline) + "</span>";
    out += "</footer>\n";
  }
  out += "</main>\n</body>\n</html>\n";
  return out;
}

std::string sha256Hex(std::string_view data) { return hexLower(sha256(data)); }

}  // namespace

const std::array<std::string, 5>& Files() {
  static const std::array<std::string, 5> files{"suspended.html", "suspended-billing.html", "parking.html",
                                                "404.html", "50x.html"};
  return files;
}

std::string SuspendedFile(std::string_view variant) {
  return variant == "billing" ? "suspended-billing.html" : "suspended.html";
}

std::string PublicSuspendVariant(std::string_view reason) { return reason == "payment" ? "billing" : "neutral"; }

std::string lighten(std::string_view colour, double fraction) {
  if (colour.size() != 7 || colour[0] != '#') return std::string(colour);
  std::string out = "#";
  for (int i = 0; i < 3; i++) {
    int n = 0;
    for (char c : colour.substr(1 + 2 * i, 2)) {
      if (!std::isxdigit(static_cast<unsigned char>(c))) return std::string(colour);
      n = n * 16 + (std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    int v = int(std::trunc(n + (255 - n) * fraction));
    out += base::Sprintf("%02x", int64_t(std::min(v, 255)));
  }
  return out;
}

std::string monogram(std::string_view name, std::string_view accent) {
  std::string letter = "\xe2\x80\xa2";
  for (char c : name) {
    if (std::isalnum(static_cast<unsigned char>(c)) && static_cast<unsigned char>(c) < 0x80) {
      letter = std::string(1, char(std::toupper(static_cast<unsigned char>(c))));
      break;
    }
  }
  return "<svg class=\"mark-svg\" viewBox=\"0 0 56 56\" role=\"img\" aria-hidden=\"true\"><rect width=\"56\" "
         "height=\"56\" rx=\"14\" fill=\"" +
         escapeHTML(accent) +
         "\"></rect><text x=\"28\" y=\"37\" text-anchor=\"middle\" font-family=\"inherit\" font-size=\"26\" "
         "font-weight=\"600\" fill=\"#ffffff\">" +
         escapeHTML(letter) + "</text></svg>";
}

base::Result<std::string> markup(const state::Brand& b, std::string_view accent) {
  if (!b.LogoSVG.empty()) {
    if (base::Error err = b.Validate()) return base::Fail(err);
    return b.LogoSVG;
  }
  if (!b.LogoData.empty()) {
    if (b.LogoData.find_first_of("\"<>") != std::string::npos)
      return base::Fail(base::New("the logo data URI contains a character that cannot go in an attribute"));
    return "<img class=\"mark-img\" src=\"" + b.LogoData + "\" alt=\"\" width=\"56\" height=\"56\">";
  }
  return monogram(b.ProductName, accent);
}

std::string NoRemoteReferences(std::string_view page) {
  std::string low(page);
  for (char& c : low) c = char(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view bad : {"http://", "https://", "//fonts.", "@import", "<script", "srcset="})
    if (low.find(bad) != std::string::npos) return std::string(bad);
  return "";
}

base::Result<std::map<std::string, std::string>> Render(const state::Brand* brand) {
  const state::Brand b = brand ? *brand : state::DefaultBrand();
  if (base::Error err = b.Validate()) return base::Fail(err);
  const std::string lang = b.Language.empty() ? "nl" : b.Language;
  const auto& table = lang == "en" ? textsEN() : textsNL();
  const std::string accent = b.Accent.empty() ? state::DefaultBrand().Accent : b.Accent;
  const std::string dim = b.AccentDark.empty() ? lighten(accent, 0.35) : b.AccentDark;
  auto mark = markup(b, accent);
  if (!mark) return base::Fail(mark.error());
  std::map<std::string, std::string> out;
  for (const std::string& file : Files()) {
    const Text& t = table.at(file);
    PageData d{.Lang = lang,
               .AltLang = lang == "en" ? "nl" : "en",
               .Title = std::string(t.Title),
               .Heading = std::string(t.Heading),
               .Lead = std::string(t.Lead),
               .Contact = b.SupportEmail.empty() ? "" : std::string(t.Contact),
               .Alt = std::string(t.Alt),
               .Brand = b.ProductName,
               .Tagline = b.Tagline,
               .Support = b.SupportEmail,
               .Accent = accent,
               .AccentDim = dim,
               .Mark = *mark,
               .NoIndex = file == "parking.html"};
    std::string page = layOut(d);
    if (std::string bad = NoRemoteReferences(page); !bad.empty())
      return base::Fail(base::Errorf("the rendered %s for brand %q contains %q, and these pages carry no remote references",
                                     file, b.Slug, bad));
    out.emplace(file, std::move(page));
  }
  return out;
}

// ---- the node side -----------------------------------------------------------

std::string BrandPagesDir(std::string_view name) { return paths::At(kBrandPagesRoot) + "/" + std::string(name); }

std::string fallbackBrandName(const state::Brand& b) { return b.ProductName.empty() ? b.Slug : b.ProductName; }

namespace {
base::Error writePage(const std::string& path, const std::string& content) {
  return sys::WriteFileIfChanged(path, content, 0644).err;
}
}  // namespace

base::Error reconcilePages(opreg::Ctx& ctx) {
  auto brands = state::ListBrands();
  if (!brands) return brands.error();
  const std::string root = paths::At(kBrandPagesRoot);
  if (base::Error err = base::MkdirAll(root, 0755)) return err;
  std::set<std::string> rendered;
  for (const state::Brand& b : *brands) {
    auto pages = Render(&b);
    if (!pages) {
      ctx.Warnf("[kelvra] warning: the brand %q could not be rendered as given (%v).\n         Its pages are written "
                "from its name alone. Fix it with: kelvctl brand set %s …\n",
                b.Slug, pages.error(), b.Slug);
      state::Brand fallback{.Slug = b.Slug, .ProductName = fallbackBrandName(b), .Language = b.Language};
      pages = Render(&fallback);
      if (!pages) return pages.error();
    }
    const std::string dir = BrandPagesDir(b.Slug);
    if (base::Error err = base::MkdirAll(dir, 0755)) return err;
    for (const std::string& f : Files()) {
      if (base::Error err = writePage(dir + "/" + f, pages->at(f))) return err;
    }
    rendered.insert(b.Slug);
    if (b.Slug == "default") {
      const std::string top = paths::At(kPagesDir);
      for (auto [name, from] : {std::pair<const char*, const char*>{"suspended.html", "suspended.html"},
                                {"default-index.html", "parking.html"},
                                {"404.html", "404.html"},
                                {"50x.html", "50x.html"}}) {
        if (base::Error err = writePage(top + "/" + name, pages->at(from))) return err;
      }
    }
  }
  DIR* d = ::opendir(root.c_str());
  if (!d) return base::PathError("open", root, errno);
  std::vector<std::string> stale;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == ".." || rendered.count(n)) continue;
    struct stat st{};
    if (::fstatat(::dirfd(d), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) stale.push_back(n);
  }
  ::closedir(d);
  std::sort(stale.begin(), stale.end());
  for (const std::string& n : stale) {
    if (base::Error err = removeTree(root + "/" + n)) return err;
    ctx.Logf("removed the pages of brand %s, which no longer exists", n);
  }
  return nullptr;
}

std::pair<std::string, std::string> pagesFor(const state::Account& a, const state::AccountsByName& table) {
  const std::string slug = state::BrandSlugFor(&a, table);
  std::string dir = state::LoadBrand(slug) ? BrandPagesDir(slug) : BrandPagesDir("default");
  return {dir, SuspendedFile(PublicSuspendVariant(a.SuspendReason()))};
}

base::Result<std::string> PlaceholderFor(const state::Account* a, const state::AccountsByName& table) {
  auto b = state::LoadBrand(state::BrandSlugFor(a, table));
  const state::Brand brand = b ? *b : state::DefaultBrand();
  auto pages = Render(&brand);
  if (!pages) return base::Fail(pages.error());
  return pages->at("parking.html");
}

bool isOurPlaceholderContent(std::string_view content) {
  if (sha256Hex(content) == kPlaceholderDigest) return true;
  auto brands = state::ListBrands();
  if (!brands) return false;
  for (const state::Brand& b : *brands) {
    auto pages = Render(&b);
    if (pages && pages->at("parking.html") == content) return true;
  }
  return false;
}

std::string placeholderDigestOf(std::string_view content) { return sha256Hex(content); }

}  // namespace kelvra::account
