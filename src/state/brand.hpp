// Brands: the look of the system pages that visitors of an account's
// websites see (suspended, parked, missing page, failure). One YAML file per
// brand under /etc/kelvra/brands; the platform brand "default" always
// exists, with built-in values until a file is saved for it.
//
// None of these functions takes a lock: brand files are replaced by rename,
// and their writers run under the node write lock.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "state/account.hpp"

namespace kelvra::state {

struct Brand {
  std::string Slug;
  std::string ProductName;
  std::string Tagline;
  std::string Accent;
  std::string AccentDark;
  std::string LogoSVG;
  std::string LogoData;
  std::string SupportEmail;
  std::string Language;

  // The first rule the record breaks, or nil.
  base::Error Validate() const;
  // Writes /etc/kelvra/brands/<Slug>.yaml atomically; the caller validates.
  base::Result<void> Save() const;
  bool operator==(const Brand&) const = default;
};
KV_RECORD(Brand, KV_FIELD(Slug, R"(yaml:"slug")"), KV_FIELD(ProductName, R"(yaml:"product_name")"),
          KV_FIELD(Tagline, R"(yaml:"tagline,omitempty")"), KV_FIELD(Accent, R"(yaml:"accent,omitempty")"),
          KV_FIELD(AccentDark, R"(yaml:"accent_dark,omitempty")"), KV_FIELD(LogoSVG, R"(yaml:"logo_svg,omitempty")"),
          KV_FIELD(LogoData, R"(yaml:"logo_data,omitempty")"),
          KV_FIELD(SupportEmail, R"(yaml:"support_email,omitempty")"),
          KV_FIELD(Language, R"(yaml:"language,omitempty")"));

inline constexpr std::string_view kBrandsDir = "/etc/kelvra/brands";

// The platform brand's built-in values.
Brand DefaultBrand();
// Whether a name matches ^[a-z0-9][a-z0-9-]{0,31}$.
bool ValidBrandName(std::string_view name);
// The refusals for an inline SVG mark.
base::Error checkInlineSVG(std::string_view markup);

// An invalid name reads no file and is not found; a missing default.yaml
// gives DefaultBrand. The record is not validated.
base::Result<Brand> LoadBrand(std::string_view name);
// Refuses "default"; an invalid or unknown name is not found.
base::Result<void> RemoveBrand(std::string_view name);
// Every brand, the platform brand first, then by slug.
base::Result<std::vector<Brand>> ListBrands();

// The walk up the owner chain: the account's own brand, else the nearest
// owner's, else "default" (also for a loop or a missing owner). `find` maps
// a user name to its account or null.
template <class Find>
std::string BrandThrough(const Account& a, Find find) {
  if (!a.Brand.empty()) return a.Brand;
  std::set<std::string, std::less<>> seen{a.Username};
  std::string_view owner = a.Owner;
  while (!owner.empty() && !seen.contains(owner)) {
    const Account* o = find(owner);
    if (!o) break;
    seen.emplace(owner);
    if (!o->Brand.empty()) return o->Brand;
    owner = o->Owner;
  }
  return "default";
}

using AccountsByName = std::map<std::string, Account, std::less<>>;
// The brand in force for an account ("default" for none).
std::string BrandSlugFor(const Account* a, const AccountsByName& table);

}  // namespace kelvra::state
