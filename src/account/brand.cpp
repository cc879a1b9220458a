/*
 * Implements the brand operations: listing, showing, setting and removing brands, and putting an
 * account on one. The handlers that change something require root, load the node first, check
 * their input, save state and only then call lifecycle::reconcile, so an error from reconcile
 * leaves the saved change in place. Replies go through brandViewOf, which joins a stored brand
 * with the account totals from brandCounts. registerBrands ties the handlers to their command-line
 * and HTTP forms.
 */
#include "account/brand.hpp"

#include <cctype>

#include "account/account.hpp"
#include "account/encoding.hpp"
#include "account/pages.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/json.hpp"
#include "base/paths.hpp"
#include "homedoor/named.hpp"
#include "lifecycle/reconcile.hpp"
#include "opreg/failure.hpp"
#include "opreg/registry.hpp"
#include "state/node.hpp"
#include "sys/host.hpp"

namespace kelvra::account {

namespace {

// Keeps a column filled when a value is empty, so the text tables stay aligned.
std::string orDash(const std::string& s) { return s.empty() ? "-" : s; }

std::string trimTrailingNewlines(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// Only s is lowered, so suffix must already be lower case. "Logo.PNG" against ".png" compares from
// index 8 - 4 = 4 and matches; a string shorter than the suffix is refused before that subtraction
// could wrap.
bool endsWithFold(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  // The cast matters because std::tolower is undefined for negative values, which a plain char can
  // hold for non-ASCII bytes.
  for (size_t i = 0; i < suffix.size(); i++)
    if (std::tolower(static_cast<unsigned char>(s[s.size() - suffix.size() + i])) != suffix[i]) return false;
  return true;
}

// Other callers must send the logo itself: a path would name a file on the node, opened with this
// process's rights, and brandSet runs as root. ReadNamed gets kReadCap as its limit.
base::Result<std::string> readPath(const std::string& value, bool fromCLI) {
  if (!fromCLI) return base::Fail(base::New("paths are read for the command line only"));
  return homedoor::ReadNamed(value, homedoor::kReadCap);
}

base::Result<BrandList> brandList(opreg::Ctx&, const BrandListParams&) {
  auto brands = state::ListBrands();
  if (!brands) return base::Fail(brands.error());
  // Counted once and shared by all the views, since each call lists every account again. When
  // counting fails the brands are still listed, with Accounts left at its default.
  auto counts = brandCounts();
  BrandList out;
  for (const state::Brand& b : *brands) out.Views.push_back(brandViewOf(b, counts));
  return out;
}

base::Result<BrandView> brandShow(opreg::Ctx&, const BrandNameParams& p) {
  auto b = state::LoadBrand(p.Brand);
  if (!b) return base::Fail(b.error());
  return brandViewOf(*b, brandCounts());
}

// Creates or updates: a brand that does not load starts out with nothing but its slug. All changes
// are made to the copy b, so a bad logo, a failed Validate or a failed Render returns before
// anything is written.
base::Result<BrandView> brandSet(opreg::Ctx& ctx, const BrandSetParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  auto loaded = state::LoadBrand(p.Brand);
  state::Brand b = loaded ? *loaded : state::Brand{.Slug = p.Brand};
  // Kept to tell at the end whether anything really changed.
  const state::Brand before = b;
  // An empty parameter means "leave as it is", so this loop can't blank a field. The first pair is
  // spelled out because the bare braces after it take their type from it.
  for (auto [value, field] : {std::pair{&p.Name, &b.ProductName}, {&p.Tagline, &b.Tagline}, {&p.Accent, &b.Accent},
                              {&p.AccentDark, &b.AccentDark}, {&p.Support, &b.SupportEmail},
                              {&p.Language, &b.Language}})
    if (!value->empty()) *field = *value;
  // Runs before the new logos are read, so clearing and setting in one call ends with the new
  // logo.
  if (p.ClearLogo) b.LogoSVG.clear(), b.LogoData.clear();
  const bool fromCLI = ctx.Actor == "cli";
  // A brand holds one kind of logo, so setting either clears the other. If both are passed, the
  // image wins because its block runs second.
  if (!p.LogoSVG.empty()) {
    auto svg = readLogoArgument(p.LogoSVG, fromCLI);
    if (!svg) return base::Fail(svg.error());
    b.LogoSVG = *svg;
    b.LogoData.clear();
  }
  if (!p.LogoData.empty()) {
    auto data = readLogoDataArgument(p.LogoData, fromCLI);
    if (!data) return base::Fail(data.error());
    b.LogoData = *data;
    b.LogoSVG.clear();
  }
  // Only the slug "default" gets a fallback name; any other brand goes on to Validate with its
  // name still empty.
  if (b.ProductName.empty() && b.Slug == "default") b.ProductName = state::DefaultBrand().ProductName;
  if (base::Error err = b.Validate()) return base::Fail(opreg::Fail("invalid_parameter", "brand", err.Message()));
  // A trial run whose pages are dropped: it turns a brand that can't be rendered into a parameter
  // error while the stored one is still untouched.
  if (auto pages = Render(&b); !pages)
    return base::Fail(opreg::Fail("invalid_parameter", "brand", pages.error().Message()));
  // An unchanged brand is neither saved nor logged, but reconcile below still runs, so repeating
  // the same call can finish work that failed there the first time.
  if (!(b == before)) {
    if (base::Error err = base::MkdirAll(paths::At(state::kBrandsDir), 0755)) return base::Fail(err);
    if (auto r = b.Save(); !r) return base::Fail(r.error());
    ctx.Logf("brand %s set to %q", b.Slug, b.ProductName);
  }
  if (base::Error err = lifecycle::reconcile(ctx, *node)) return base::Fail(err);
  return brandViewOf(b, brandCounts());
}

// The brand is loaded before removal because the reply describes it after its state is gone.
base::Result<BrandView> brandRemove(opreg::Ctx& ctx, const BrandNameParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  auto b = state::LoadBrand(p.Brand);
  if (!b) return base::Fail(b.error());
  // The totals include accounts that only inherit this brand, so those block removal too, not just
  // the ones that name it.
  auto counts = brandCounts();
  if (counts) {
    auto it = counts->find(p.Brand);
    if (it != counts->end() && it->second >= 1)
      return base::Fail(opreg::Fail(
          "brand_in_use", "brand",
          base::Sprintf("%d account(s) are on brand %q — move them off it first (kelvctl account brand <account> "
                        "--brand <other>)",
                        it->second, p.Brand)));
  }
  if (auto r = state::RemoveBrand(p.Brand); !r)
    return base::Fail(opreg::Fail("invalid_parameter", "brand", r.error().Message()));
  if (base::Error err = lifecycle::reconcile(ctx, *node)) return base::Fail(err);
  ctx.Logf("brand %s removed", p.Brand);
  // No totals are passed, so Accounts keeps its default, and the page list is dropped because the
  // brand no longer has pages to show.
  BrandView v = brandViewOf(*b, std::nullopt);
  v.Pages.reset();
  return v;
}

// An empty Brand is valid and means the account inherits again; a named one must load first, so an
// account is never pointed at a brand that can't be read.
base::Result<AccountView> accountBrand(opreg::Ctx& ctx, const BrandAssignParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto a = state::LoadAccount(p.Account);
  if (!a) return base::Fail(a.error());
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  if (!p.Brand.empty()) {
    if (auto b = state::LoadBrand(p.Brand); !b) return base::Fail(b.error());
  }
  // Saves only on a real change, while reconcile runs either way.
  if (a->Brand != p.Brand) {
    a->Brand = p.Brand;
    if (auto r = a->Save(); !r) return base::Fail(r.error());
  }
  if (base::Error err = lifecycle::reconcile(ctx, *node)) return base::Fail(err);
  if (!p.Brand.empty())
    ctx.Logf("account %s is on brand %s", a->Username, p.Brand);
  else
    ctx.Logf("account %s inherits its brand again (now %s)", a->Username, brandInForce(*a));
  return viewOf(*a);
}

}  // namespace

// Counts accounts by the brand in force, not by the Brand field. Three accounts that resolve to
// acme, acme and default give {acme: 2, default: 1}. A brand without accounts has no entry, so
// callers must use find and treat a miss as none. nullopt means the accounts could not be listed,
// which differs from an empty map.
std::optional<std::map<std::string, int64_t>> brandCounts() {
  auto accounts = state::ListAccounts();
  if (!accounts) return std::nullopt;
  // The full table is built before counting because BrandSlugFor is given it to resolve an
  // account's brand, and may need accounts that come later in the list.
  state::AccountsByName table;
  for (const state::Account& a : *accounts) table.emplace(a.Username, a);
  std::map<std::string, int64_t> counts;
  for (const state::Account& a : *accounts) counts[state::BrandSlugFor(&a, table)]++;
  return counts;
}

BrandView brandViewOf(const state::Brand& b, const std::optional<std::map<std::string, int64_t>>& counts) {
  BrandView v{.Slug = b.Slug,
              .ProductName = b.ProductName,
              .Tagline = b.Tagline,
              .Accent = b.Accent,
              .AccentDark = b.AccentDark,
              .SupportEmail = b.SupportEmail,
              .Language = b.Language,
              .PagesDir = BrandPagesDir(b.Slug)};
  // LogoBytes is the length of the stored text. For an image that is the whole data URI: a
  // 300-byte PNG becomes 400 base64 characters plus the 22 of "data:image/png;base64,", so 422.
  if (!b.LogoSVG.empty()) {
    v.Logo = "svg";
    v.LogoBytes = int64_t(b.LogoSVG.size());
  } else if (!b.LogoData.empty()) {
    v.Logo = "image";
    v.LogoBytes = int64_t(b.LogoData.size());
  }
  v.Pages = std::vector<std::string>(Files().begin(), Files().end());
  if (counts) {
    auto it = counts->find(b.Slug);
    if (it != counts->end()) v.Accounts = it->second;
  }
  return v;
}

// A '<' anywhere makes the value markup, returned as it stands; a path containing that character
// is therefore never opened.
base::Result<std::string> readLogoArgument(const std::string& value, bool fromCLI) {
  if (value.find('<') != std::string::npos) return value;
  auto text = readPath(value, fromCLI);
  if (!text)
    return base::Fail(
        opreg::Fail("invalid_parameter", "logo_svg", base::Sprintf("%s is neither SVG markup nor a readable file", value)));
  return *text;
}

// Returns a data: URI in every successful case, either the caller's own or one built from a file.
// Web addresses are refused before readPath so they get their own message instead of the one for
// an unreadable file.
base::Result<std::string> readLogoDataArgument(const std::string& value, bool fromCLI) {
  if (value.starts_with("data:")) return value;
  if (value.starts_with("http://") || value.starts_with("https://"))
    return base::Fail(opreg::Fail("invalid_parameter", "logo_data",
                                  "a node never fetches a logo over the network — pass the file, or a data: URI"));
  auto bytes = readPath(value, fromCLI);
  if (!bytes)
    return base::Fail(opreg::Fail("invalid_parameter", "logo_data",
                                  base::Sprintf("%s is neither a data: URI nor a readable file", value)));
  // The type comes from the file name alone, not from the bytes, so a file without one of these
  // endings is refused whatever it holds.
  std::string type;
  if (endsWithFold(value, ".png"))
    type = "image/png";
  else if (endsWithFold(value, ".jpg") || endsWithFold(value, ".jpeg"))
    type = "image/jpeg";
  else if (endsWithFold(value, ".webp"))
    type = "image/webp";
  else
    return base::Fail(opreg::Fail("invalid_parameter", "logo_data",
                                  base::Sprintf("%s is not a PNG, JPEG or WebP — an SVG mark goes in --logo-svg", value)));
  return "data:" + type + ";base64," + base64Encode(*bytes);
}

std::string BrandView::Text() const {
  std::string out;
  out += base::Sprintf("brand         %s\n", Slug);
  out += base::Sprintf("name          %s\n", ProductName);
  out += base::Sprintf("tagline       %s\n", orDash(Tagline));
  out += base::Sprintf("accent        %s (dark %s)\n", orDash(Accent), orDash(AccentDark));
  out += base::Sprintf("support       %s\n", orDash(SupportEmail));
  out += base::Sprintf("language      %s\n", orDash(Language));
  out += base::Sprintf("logo          %s\n", orDash(Logo));
  out += base::Sprintf("accounts      %d\n", Accounts);
  out += base::Sprintf("pages         %s\n", PagesDir);
  // Unset after brandRemove, so the text then ends at the pages directory.
  if (Pages)
    for (const std::string& f : *Pages) out += base::Sprintf("              %s\n", f);
  return trimTrailingNewlines(out);
}

std::string BrandList::Text() const {
  if (Views.empty()) return "no brands";
  std::string out = base::Sprintf("%-16s %-24s %-9s %-8s %s\n", "BRAND", "NAME", "ACCENT", "LANG", "ACCOUNTS");
  for (const BrandView& v : Views)
    out += base::Sprintf("%-16s %-24s %-9s %-8s %d\n", v.Slug, v.ProductName, orDash(v.Accent), orDash(v.Language),
                         v.Accounts);
  return trimTrailingNewlines(out);
}

// Makes a BrandList travel as the bare array of its views instead of an object with a "views" key.
// Encode and decode are both replaced and must stay a pair, or output could not be read back in.
const base::TypeDesc* kelvra_describe(const BrandList*) {
  using kv_self = BrandList;
  // Built on the first call and kept for the life of the program, so the returned pointer stays
  // valid.
  static const base::TypeDesc desc = [] {
    auto t = base::RecordType<BrandList>("BrandList", {KV_FIELD(Views, R"(json:"views")")});
    t.encode = [](const void* p, base::Format) {
      return base::EncodeJSON(base::RefOf(static_cast<const BrandList*>(p)->Views));
    };
    t.decode = [](void* p, const base::Node& n, base::Format) {
      return base::DecodeJSON(n, &static_cast<BrandList*>(p)->Views, base::TypeOf<std::vector<BrandView>>());
    };
    return t;
  }();
  return &desc;
}

// Show, set and remove share one path and differ only by HTTP method. The two reads leave Mutates
// unset, and brand.remove alone is marked Destructive.
void registerBrands() {
  opreg::Register<BrandListParams, BrandList>({.Name = "brand.list",
                                               .Summary = "List the brands this node renders pages for",
                                               .Method = "GET",
                                               .Path = "/v1/brands",
                                               .CLI = "brand list",
                                               .AIHidden = true},
                                              brandList);
  opreg::Register<BrandNameParams, BrandView>({.Name = "brand.show",
                                               .Summary = "Show one brand and the pages it renders",
                                               .Method = "GET",
                                               .Path = "/v1/brands/{brand}",
                                               .CLI = "brand show",
                                               .AIHidden = true},
                                              brandShow);
  opreg::Register<BrandSetParams, BrandView>({.Name = "brand.set",
                                              .Summary = "Create or update a brand's tokens",
                                              .Method = "PUT",
                                              .Path = "/v1/brands/{brand}",
                                              .CLI = "brand set",
                                              .Mutates = true,
                                              .AIHidden = true},
                                             brandSet);
  opreg::Register<BrandNameParams, BrandView>({.Name = "brand.remove",
                                               .Summary = "Remove a brand and its rendered pages",
                                               .Method = "DELETE",
                                               .Path = "/v1/brands/{brand}",
                                               .CLI = "brand remove",
                                               .Mutates = true,
                                               .Destructive = true},
                                              brandRemove);
  opreg::Register<BrandAssignParams, AccountView>({.Name = "account.brand",
                                                   .Summary = "Put an account on a brand",
                                                   .Method = "POST",
                                                   .Path = "/v1/accounts/{account}/brand",
                                                   .CLI = "account brand",
                                                   .Mutates = true},
                                                  accountBrand);
}

}  // namespace kelvra::account
