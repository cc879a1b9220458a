// The site card: what one measurement of a managed WordPress site found
// (version and core update, plugins and themes, PHP, certificate, the
// integrity of the core files, and the problems met). Measuring changes
// nothing on the site or in the registry; the caller stores the card.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/node.hpp"
#include "opreg/ctx.hpp"
#include "wp/registry.hpp"
#include "wp/runner.hpp"

namespace kelvra::wp {

// A text field WP-CLI writes as a string, a boolean or null depending on its
// version and the item: a string gives its text, every other value "".
struct wpLooseField {
  std::string text;
  static wpLooseField From(const base::Node* n);
  bool Is(std::initializer_list<std::string_view> any) const;
};

using wpNote = std::function<void(const std::string&)>;

// A new card of the site; never fails: each problem is a line of Errors.
WPCard wpMeasure(const opreg::Ctx& ctx, const WPRecord& rec);
// The site's plugins ("plugin") or themes ("theme") sorted by slug; empty
// after one note on any problem.
std::vector<WPComponent> wpComponents(const opreg::Ctx& ctx, WPRunner& r, std::string_view type, const wpNote& note);
// The components of a WP-CLI `<type> list --format=json` answer, or the
// parse error.
base::Result<std::vector<WPComponent>> wpParseComponents(std::string_view json);

struct WPChecksumResult {
  std::string status;  // "ok", "modified", "fileset" or "unknown"
  std::vector<std::string> files;
  std::string message;  // why the status is "unknown"
};
WPChecksumResult wpChecksums(const opreg::Ctx& ctx, WPRunner& r);
// The verdict on what `core verify-checksums` printed (err + "\n" + out)
// when it failed with `err_msg`.
WPChecksumResult wpChecksumVerdict(std::string_view output, const base::Error& error);
// The finding one output line carries (without a "Warning:"/"Error:"
// prefix), or "".
std::string wpChecksumFinding(std::string_view line);

// /var/lib/kelvra/wp/screenshots/<id with "/" and ".." as "_">.jpg
std::string wpScreenshotPath(std::string_view id);
// A PHP series as the card shows it: "83" gives "8.3".
std::string wpDottedPHP(std::string_view series);

// Stores a freshly measured card in a record, keeping the screenshot the
// stored card had (the picture is still on disk; measuring never takes one).
void wpStoreCard(WPRecord& rec, WPCard card);

}  // namespace kelvra::wp
