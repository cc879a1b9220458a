// The brand operations: brand.list, brand.show, brand.set, brand.remove and
// account.brand, their views and the logo arguments of brand.set.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "opreg/ctx.hpp"
#include "state/brand.hpp"

namespace kelvra::account {

struct BrandView {
  std::string Slug;
  std::string ProductName;
  std::string Tagline;
  std::string Accent;
  std::string AccentDark;
  std::string SupportEmail;
  std::string Language;
  std::string Logo;
  int64_t LogoBytes = 0;
  std::string PagesDir;
  std::optional<std::vector<std::string>> Pages;
  int64_t Accounts = 0;
  std::string Text() const;
};
KV_RECORD(BrandView, KV_FIELD(Slug, R"(json:"brand")"), KV_FIELD(ProductName, R"(json:"product_name")"),
          KV_FIELD(Tagline, R"(json:"tagline,omitempty")"), KV_FIELD(Accent, R"(json:"accent,omitempty")"),
          KV_FIELD(AccentDark, R"(json:"accent_dark,omitempty")"),
          KV_FIELD(SupportEmail, R"(json:"support_email,omitempty")"),
          KV_FIELD(Language, R"(json:"language,omitempty")"), KV_FIELD(Logo, R"(json:"logo,omitempty")"),
          KV_FIELD(LogoBytes, R"(json:"logo_bytes,omitempty")"), KV_FIELD(PagesDir, R"(json:"pages_dir")"),
          KV_FIELD(Pages, R"(json:"pages")"), KV_FIELD(Accounts, R"(json:"accounts")"));

// brand.list's result: a JSON array with a table as its text.
struct BrandList {
  std::vector<BrandView> Views;
  std::string Text() const;
};
const base::TypeDesc* kelvra_describe(const BrandList*);

// The parameter records.
struct BrandListParams {};
KV_RECORD(BrandListParams);
struct BrandNameParams {
  std::string Brand;
};
KV_RECORD(BrandNameParams, KV_FIELD(Brand, R"(json:"brand" arg:"1" doc:"Brand name")"));
struct BrandSetParams {
  std::string Brand, Name, Tagline, Accent, AccentDark, Support, Language, LogoSVG, LogoData;
  bool ClearLogo = false;
};
KV_RECORD(BrandSetParams,
          KV_FIELD(Brand, R"x(json:"brand" arg:"1" doc:"Brand name on this node (a-z, 0-9, dashes); 'default' is the platform's own")x"),
          KV_FIELD(Name, R"(json:"product_name" cli:"name" doc:"The company name the pages show")"),
          KV_FIELD(Tagline, R"(json:"tagline" cli:"tagline" doc:"One line under the name")"),
          KV_FIELD(Accent, R"(json:"accent" cli:"accent" doc:"Accent colour as #rrggbb")"),
          KV_FIELD(AccentDark,
                   R"(json:"accent_dark" cli:"accent-dark" doc:"Accent colour for dark mode; derived from --accent when absent")"),
          KV_FIELD(Support, R"(json:"support_email" cli:"support-email" doc:"Address a visitor is pointed at")"),
          KV_FIELD(Language, R"(json:"language" cli:"language" enum:"nl,en" doc:"Which language the pages lead in")"),
          KV_FIELD(LogoSVG,
                   R"x(json:"logo_svg" cli:"logo-svg" doc:"Inline SVG markup for the mark (CLI: a path to an .svg file)")x"),
          KV_FIELD(LogoData,
                   R"x(json:"logo_data" cli:"logo-data" doc:"The mark as a data: URI (CLI: a path to a PNG/JPEG/WebP file)")x"),
          KV_FIELD(ClearLogo, R"(json:"clear_logo" cli:"clear-logo" doc:"Remove the mark and go back to the monogram")"));
struct BrandAssignParams {
  std::string Account, Brand;
};
KV_RECORD(BrandAssignParams,
          KV_FIELD(Account, R"(json:"account" arg:"1" validate:"username" doc:"Account to move onto a brand")"),
          KV_FIELD(Brand, R"(json:"brand" cli:"brand" doc:"Brand name; leave empty to inherit from the owning reseller")"));

// Brand name → accounts with it in force; nullopt when the accounts cannot
// be listed (every count then reads zero).
std::optional<std::map<std::string, int64_t>> brandCounts();
BrandView brandViewOf(const state::Brand& b, const std::optional<std::map<std::string, int64_t>>& counts);

// The logo_svg and logo_data parameters as stored values. A value that is
// not markup / a data: URI is a path, read only for the command line
// (`fromCLI`); any other caller gets the failure for an unreadable file.
base::Result<std::string> readLogoArgument(const std::string& value, bool fromCLI);
base::Result<std::string> readLogoDataArgument(const std::string& value, bool fromCLI);

// Registers brand.list, brand.show, brand.set, brand.remove and
// account.brand, in that order.
void registerBrands();

}  // namespace kelvra::account
