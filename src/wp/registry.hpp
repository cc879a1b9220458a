// The WordPress site registry, /var/lib/kelvra/wp/registry.json: one record
// per WordPress installation the node manages, keyed by its site id. It is a
// ledger about installations, never part of one: attaching, detaching or
// removing the file leaves every installation untouched.
//
// Nobody keeps a registry between operations; every operation loads the file
// afresh. Changes go through wpRegistryUpdate, which holds the registry lock
// (/var/lib/kelvra/wp/registry.lock) across reload, change and save, so
// writers running beside each other (also outside the node write lock) never
// lose each other's records. Long work measures outside the lock and applies
// only the fields it owns inside it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "base/time.hpp"
#include "opreg/ctx.hpp"

namespace kelvra::wp {

inline constexpr std::string_view kWPRegistryNote =
    "kelvctl keeps this file. It is a ledger *about* WordPress installations, never part of one; see "
    "docs/wordpress.md.";

// One plugin or theme of a site.
struct WPComponent {
  std::string Slug, Name, Status, Version, Update;
  bool AutoUpdate = false;
  // "active", "must-use" and "dropin" run; every other status does not.
  bool Active() const;
};
KV_RECORD(WPComponent, KV_FIELD(Slug, R"(json:"slug")"), KV_FIELD(Name, R"(json:"name,omitempty")"),
          KV_FIELD(Status, R"(json:"status")"), KV_FIELD(Version, R"(json:"version,omitempty")"),
          KV_FIELD(Update, R"(json:"update,omitempty")"), KV_FIELD(AutoUpdate, R"(json:"auto_update,omitempty")"));

// The last measured state of a site.
struct WPCard {
  base::Time CheckedAt;
  std::string CoreVersion, CoreUpdate, CoreUpdateType;
  std::vector<WPComponent> Plugins, Themes;
  std::string PHP;
  bool SSL = false;
  int64_t SSLDays = 0;
  std::string Integrity;
  std::vector<std::string> IntegrityFiles;
  std::string Screenshot;
  base::Time ScreenshotAt;
  std::vector<std::string> Errors;
};
KV_RECORD(WPCard, KV_FIELD(CheckedAt, R"(json:"checked_at")"), KV_FIELD(CoreVersion, R"(json:"core_version,omitempty")"),
          KV_FIELD(CoreUpdate, R"(json:"core_update,omitempty")"),
          KV_FIELD(CoreUpdateType, R"(json:"core_update_type,omitempty")"),
          KV_FIELD(Plugins, R"(json:"plugins,omitempty")"), KV_FIELD(Themes, R"(json:"themes,omitempty")"),
          KV_FIELD(PHP, R"(json:"php,omitempty")"), KV_FIELD(SSL, R"(json:"ssl")"),
          KV_FIELD(SSLDays, R"(json:"ssl_days,omitempty")"), KV_FIELD(Integrity, R"(json:"integrity,omitempty")"),
          KV_FIELD(IntegrityFiles, R"(json:"integrity_files,omitempty")"),
          KV_FIELD(Screenshot, R"(json:"screenshot,omitempty")"), KV_FIELD(ScreenshotAt, R"(json:"screenshot_at")"),
          KV_FIELD(Errors, R"(json:"errors,omitempty")"));

// The site's own auto-update policy.
struct WPPolicy {
  std::string Core, Plugins, Themes;
  std::map<std::string, std::string> PerPlugin;
  bool Unsafe = false;
  base::Time UpdatedAt;
  std::string UpdatedBy;
};
KV_RECORD(WPPolicy, KV_FIELD(Core, R"(json:"core")"), KV_FIELD(Plugins, R"(json:"plugins")"),
          KV_FIELD(Themes, R"(json:"themes")"), KV_FIELD(PerPlugin, R"(json:"per_plugin,omitempty")"),
          KV_FIELD(Unsafe, R"(json:"unsafe,omitempty")"), KV_FIELD(UpdatedAt, R"(json:"updated_at")"),
          KV_FIELD(UpdatedBy, R"(json:"updated_by,omitempty")"));

// The system-cron takeover of a site.
struct WPCron {
  bool System = false;
  int64_t Minutes = 0;
  base::Time SetAt, LastRun;
};
KV_RECORD(WPCron, KV_FIELD(System, R"(json:"system")"), KV_FIELD(Minutes, R"(json:"minutes")"),
          KV_FIELD(SetAt, R"(json:"set_at")"), KV_FIELD(LastRun, R"(json:"last_run")"));

struct WPRecord {
  std::string ID;
  std::string Domain;
  std::string Account;
  std::string Path;  // relative to the website's document root; empty for the root itself
  std::string URL;
  std::string Source;  // "scan", "install" or "clone"
  std::string Label;   // "production", "staging" or "testing"
  base::Time AttachedAt;
  std::optional<WPPolicy> Policy;
  std::map<std::string, base::Time> Hardening;
  std::optional<WPCron> Cron;
  std::optional<WPCard> Card;
};
KV_RECORD(WPRecord, KV_FIELD(ID, R"(json:"id")"), KV_FIELD(Domain, R"(json:"domain")"),
          KV_FIELD(Account, R"(json:"account")"), KV_FIELD(Path, R"(json:"path,omitempty")"),
          KV_FIELD(URL, R"(json:"url")"), KV_FIELD(Source, R"(json:"source")"),
          KV_FIELD(Label, R"(json:"label,omitempty")"), KV_FIELD(AttachedAt, R"(json:"attached_at")"),
          KV_FIELD(Policy, R"(json:"policy,omitempty")"), KV_FIELD(Hardening, R"(json:"hardening,omitempty")"),
          KV_FIELD(Cron, R"(json:"cron,omitempty")"), KV_FIELD(Card, R"(json:"card,omitempty")"));

// 0 for no card; else one for a core update and one per plugin and theme
// with an update on offer.
int64_t UpdateCount(const std::optional<WPCard>& card);
// The first theme (kind "theme") or plugin (any other kind) with exactly
// this slug.
std::optional<WPComponent> Component(const std::optional<WPCard>& card, std::string_view kind, std::string_view slug);

struct WPRegistry {
  std::string Note;
  std::map<std::string, WPRecord> Sites;

  // Gives every record without an id its key.
  void Normalise();
  // The stored record of exactly this id; nullptr when none. The pointer is
  // the stored record itself: change it and Save stores the change.
  WPRecord* Get(std::string_view id);
  // Stores a new record (attach time `now` when it has none, label
  // "production" when it has none) and gives it with true; for an id already
  // stored, only the account and URL are refreshed and the stored record is
  // given with false.
  std::pair<WPRecord*, bool> Attach(WPRecord rec, base::Time now);
  bool Detach(std::string_view id);
  // Every record, or those of exactly this account, sorted by id; pointers
  // to the stored records.
  std::vector<WPRecord*> List(std::string_view account);
  // The stored id a caller typed: the exact one, else the single record
  // whose id equals it ignoring letter case; empty when none or ambiguous.
  std::string Resolve(std::string_view typed) const;
  // Writes the file (directory 0750, file 0640) with the note set.
  base::Error Save();
};
KV_RECORD(WPRegistry, KV_FIELD(Note, R"(json:"_note")"), KV_FIELD(Sites, R"(json:"sites,omitempty")"));

// The id of a site: the domain trimmed and lower-cased, followed by "/" and
// the path (blanks and "/" trimmed, letter case kept) when there is one.
std::string WPSiteID(std::string_view domain, std::string_view path);
// A site id as a file-name part: lower-case letters, digits, "." and "-"
// kept, capitals lowered, every other character "_"; ".", "_" and "-"
// trimmed at both ends; "site" when nothing is left; at most 64 bytes.
std::string WPSiteSlug(std::string_view id);
// A restore point or run id safe as a file name: 1 to 128 bytes of ASCII
// letters, digits, ".", "_" and "-", not beginning with "." nor holding "..".
bool wpSafeID(std::string_view id);
// "https://" and the domain, with "/" and the path when there is one.
std::string wpSiteURL(std::string_view domain, std::string_view path);

// The registry; a missing file is an empty one. A file that does not decode
// is an error and stays as it is.
base::Result<WPRegistry> LoadWPRegistry();

// Under the registry lock: loads the registry, hands it to `fn` and saves it
// when `fn` gives no error. An error of `fn` is returned and nothing is saved.
base::Error wpRegistryUpdate(const std::function<base::Error(WPRegistry&)>& fn);

// The WordPress version in <dir>/wp-includes/version.php, and whether that
// file could be read at all (true also when it names no version).
std::pair<std::string, bool> wpVersionAt(const std::string& dir);

// n characters drawn uniformly from a-z and 0-9 with the cryptographic
// random source, or its error.
base::Result<std::string> wpRandomToken(size_t n);

// The account a caller may act for (trimmed). An account user ("user:<name>")
// acts for its own account, or for one it owns as a reseller; another is
// not_found, an own account that does not load is forbidden. Every other
// caller gets the account as given; empty means no limit.
base::Result<std::string> wpScopeAccount(const opreg::Ctx& ctx, std::string_view account);

}  // namespace kelvra::wp
