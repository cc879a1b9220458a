// The branded system pages: five self-contained HTML pages per brand that
// the web server shows instead of a site's content (suspended, suspended
// for billing, parked, not found, failure), and the node side that writes
// them under /var/lib/kelvra/pages and tells the web server which to serve.
//
// The texts and the page layout are fixed and built once on first use;
// Render, markup, lighten and NoRemoteReferences keep no other state and may
// run on several threads. reconcilePages and PlaceholderFor run under the
// node write lock.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "opreg/ctx.hpp"
#include "state/account.hpp"
#include "state/brand.hpp"

namespace kelvra::account {

// ---- the renderer --------------------------------------------------------------

// The page set, in its fixed order.
const std::array<std::string, 5>& Files();
// "billing" → "suspended-billing.html", anything else → "suspended.html".
std::string SuspendedFile(std::string_view variant);
// "payment" → "billing", any other reason → "neutral".
std::string PublicSuspendVariant(std::string_view reason);

// Every page of the brand (DefaultBrand when absent), validated first; no
// page at all when one fails.
base::Result<std::map<std::string, std::string>> Render(const state::Brand* brand);
// The first remote reference the page holds, or empty.
std::string NoRemoteReferences(std::string_view page);
// The brand's mark: its SVG, its image, or a monogram in the accent.
base::Result<std::string> markup(const state::Brand& b, std::string_view accent);
std::string monogram(std::string_view name, std::string_view accent);
// Each channel moved toward 255 by the fraction.
std::string lighten(std::string_view colour, double fraction);

// ---- the node side -----------------------------------------------------------

inline constexpr std::string_view kPagesDir = "/var/lib/kelvra/pages";
inline constexpr std::string_view kBrandPagesRoot = "/var/lib/kelvra/pages/brands";

// /var/lib/kelvra/pages/brands/<name>; no file-system access.
std::string BrandPagesDir(std::string_view name);
// The product name, or the slug when that is empty.
std::string fallbackBrandName(const state::Brand& b);
// Writes every brand's pages and removes those of brands that are gone.
base::Error reconcilePages(opreg::Ctx& ctx);
// The pages directory of the account's brand in force (the platform brand's
// when its file is gone) and its suspension page for the current reason.
std::pair<std::string, std::string> pagesFor(const state::Account& a, const state::AccountsByName& table);
// The parking page of the account's brand in force (built-in platform brand
// when that cannot be loaded).
base::Result<std::string> PlaceholderFor(const state::Account* a, const state::AccountsByName& table);
// Whether a site's index.html is a placeholder this system wrote.
bool isOurPlaceholderContent(std::string_view content);
// The SHA-256 of the built-in platform brand's parking page as first built:
// placeholders written then stay recognised after the layout changes.
inline constexpr std::string_view kPlaceholderDigest =
    "9730bcc4410235324e5f360184b2348a7af9eeb99f4ea6c4a3394bf5344eb6eb";
// The lowercase hexadecimal SHA-256 of a page.
std::string placeholderDigestOf(std::string_view content);

}  // namespace kelvra::account
