/*
 * Keeps the list of managed WordPress sites in a JSON file and supplies the small helpers around
 * it: site ids, URLs, version detection, random tokens and account scoping. Changes go through
 * wpRegistryUpdate, which locks, loads, lets the callback edit the registry in memory and saves.
 * Calling Save outside that path breaks the assumption behind its fixed temporary name. Records
 * are keyed by site id, and the ID inside a record is filled from the key when empty.
 */
#include "wp/registry.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <cerrno>

#include "appengine/ids.hpp"
#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/json.hpp"
#include "base/json_file.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "homedoor/door.hpp"
#include "opreg/failure.hpp"
#include "state/account.hpp"
#include "state/tables.hpp"
#include "sys/seal.hpp"

namespace kelvra::wp {

namespace {

std::string registryPath() { return paths::At(std::string(state::kWPRegistry)); }

// " /blog/ " becomes "blog"; inner slashes stay. The result is a view into the caller's text and
// must not outlive it.
std::string_view trimSlashes(std::string_view s) {
  s = base::ascii::TrimSpace(s);
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

bool WPComponent::Active() const { return Status == "active" || Status == "must-use" || Status == "dropin"; }

// A pending core update counts as one, so core plus two plugins and one theme gives 4. No card
// gives 0, the same as a card without updates.
int64_t UpdateCount(const std::optional<WPCard>& card) {
  if (!card) return 0;
  int64_t n = card->CoreUpdate.empty() ? 0 : 1;
  for (const auto* list : {&card->Plugins, &card->Themes})
    n += std::count_if(list->begin(), list->end(), [](const WPComponent& c) { return !c.Update.empty(); });
  return n;
}

std::optional<WPComponent> Component(const std::optional<WPCard>& card, std::string_view kind, std::string_view slug) {
  if (!card) return std::nullopt;
  // Any kind other than "theme" searches the plugins.
  const auto& list = kind == "theme" ? card->Themes : card->Plugins;
  for (const WPComponent& c : list)
    if (c.Slug == slug) return c;
  return std::nullopt;
}

// Only the domain is lower-cased, since paths are case-sensitive: "Shop.Example" with "/Blog/"
// gives "shop.example/Blog".
std::string WPSiteID(std::string_view domain, std::string_view path) {
  std::string id = base::ascii::ToLower(base::ascii::TrimSpace(domain));
  std::string_view p = trimSlashes(path);
  if (!p.empty()) id += "/" + std::string(p);
  return id;
}

std::string WPSiteSlug(std::string_view id) { return appengine::appFileSlug(id, "site"); }

bool wpSafeID(std::string_view id) { return appengine::appSafeFileID(id); }

std::string wpSiteURL(std::string_view domain, std::string_view path) {
  std::string url = "https://" + std::string(domain);
  if (!path.empty()) url += "/" + std::string(path);
  return url;
}

void WPRegistry::Normalise() {
  for (auto& [id, rec] : Sites)
    if (rec.ID.empty()) rec.ID = id;
}

// Lookups give the one record they find its key, not every record: a scan
// attaching thousands of sites stays linear.
WPRecord* WPRegistry::Get(std::string_view id) {
  auto it = Sites.find(std::string(id));
  if (it == Sites.end()) return nullptr;
  if (it->second.ID.empty()) it->second.ID = it->first;
  return &it->second;
}

std::pair<WPRecord*, bool> WPRegistry::Attach(WPRecord rec, base::Time now) {
  // A known site keeps its label and attach time; only account and URL are refreshed, and false
  // tells the caller nothing was added.
  if (WPRecord* stored = Get(rec.ID)) {
    stored->Account = std::move(rec.Account);
    stored->URL = std::move(rec.URL);
    return {stored, false};
  }
  if (rec.AttachedAt.IsZero()) rec.AttachedAt = now;
  if (rec.Label.empty()) rec.Label = "production";
  // The key is a copy, so the stored record keeps its own ID.
  std::string id = rec.ID;
  auto [it, added] = Sites.emplace(std::move(id), std::move(rec));
  return {&it->second, added};
}

bool WPRegistry::Detach(std::string_view id) {
  return Sites.erase(std::string(id)) > 0;
}

// The pointers lead into Sites and are valid only while the registry and those records exist.
std::vector<WPRecord*> WPRegistry::List(std::string_view account) {
  Normalise();
  std::vector<WPRecord*> out;
  for (auto& [id, rec] : Sites)  // the map keeps ids in byte order
    if (account.empty() || rec.Account == account) out.push_back(&rec);
  return out;
}

// An exact id wins. Otherwise a match ignoring case counts only if it is the only one; with both
// /Blog and /blog stored, "SHOP.example/blog" gives "", as does no match.
std::string WPRegistry::Resolve(std::string_view typed) const {
  if (Sites.contains(std::string(typed))) return std::string(typed);
  std::string found;
  for (const auto& [id, rec] : Sites) {
    if (!base::ascii::EqualFold(id, typed)) continue;
    if (!found.empty()) return "";
    found = id;
  }
  return found;
}

base::Error WPRegistry::Save() {
  Normalise();
  Note = std::string(kWPRegistryNote);
  const std::string path = registryPath();
  if (base::Error err = base::MkdirAll(base::DirOf(path), 0750)) return err;
  // Writers hold the registry lock, so the one fixed temporary name is never
  // written by two at once.
  if (auto r = base::WriteJSONFile(path, base::RefOf(*this), {.indent = 2}, 0640, {.temp_name = "registry.json.tmp"});
      !r)
    return r.error();
  return {};
}

base::Result<WPRegistry> LoadWPRegistry() {
  const std::string path = registryPath();
  WPRegistry reg;
  auto found = base::ReadJSONFile(path, reg,
                                  "repair it or remove it deliberately — removing it detaches every WordPress site on "
                                  "this node");
  if (!found) return base::Fail(found.error());
  // A missing file is an empty registry, while an unreadable one is an error, so an update cannot
  // save an empty list over it.
  if (!*found) return reg;
  reg.Normalise();
  return reg;
}

base::Error wpRegistryUpdate(const std::function<base::Error(WPRegistry&)>& fn) {
  const std::string dir = base::DirOf(registryPath());
  if (base::Error err = base::MkdirAll(dir, 0750)) return err;
  auto lock = base::FileLock::Acquire(dir + "/registry.lock");
  if (!lock) return lock.error();
  // Loading happens under the lock; otherwise a change saved by another writer in between would be
  // lost.
  auto reg = LoadWPRegistry();
  if (!reg) return reg.error();
  // An error from the callback leaves the file untouched.
  if (base::Error err = fn(*reg)) return err;
  return reg->Save();
}

std::pair<std::string, bool> wpVersionAt(const std::string& dir) {
  auto text = homedoor::ReadIn(paths::At(dir), "wp-includes/version.php");
  if (!text) return {"", false};
  static const RE2 version(R"(\$wp_version\s*=\s*'([^']+)')");
  std::string v;
  // The match result is ignored on purpose: the file's presence proves the installation, and an
  // unrecognised version stays empty.
  RE2::PartialMatch(*text, version, &v);
  return {v, true};
}

base::Result<std::string> wpRandomToken(size_t n) {
  static constexpr std::string_view kChars = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  while (out.size() < n) {
    // Asks for more than needed, 72 bytes for 32 characters, so discarded bytes rarely force
    // another round. Byte 40 gives 40 % 36 = 4, the letter "e".
    auto bytes = sys::RandomBytes(2 * (n - out.size()) + 8);
    if (!bytes) return base::Fail(bytes.error());
    for (unsigned char b : *bytes)
      if (b < 252 && out.size() < n) out += kChars[b % 36];  // 252 = 7 * 36: no bias
  }
  return out;
}

// Returns the account to filter by. Actors without the "user:" prefix get what they asked for, and
// an empty request from a named user becomes that user's own account.
base::Result<std::string> wpScopeAccount(const opreg::Ctx& ctx, std::string_view account) {
  const std::string wanted(base::ascii::TrimSpace(account));
  if (!ctx.Actor.starts_with("user:") || ctx.Actor.size() == 5) return wanted;
  const std::string own = ctx.Actor.substr(5);
  if (wanted.empty() || wanted == own) return own;
  auto self = state::LoadAccount(own);
  if (!self)
    return base::Fail(opreg::Fail("forbidden", "account", base::Sprintf("%s is not a hosting account on this node", own)));
  if (self->Type == "reseller") {
    // An account that cannot be loaded and one owned by somebody else end in the same not_found,
    // so the reply does not reveal which it was.
    auto other = state::LoadAccount(wanted);
    if (other && other->Owner == own) return wanted;
  }
  return base::Fail(opreg::Fail("not_found", "account",
                                base::Sprintf("there is no WordPress site here that belongs to %s", wanted)));
}

}  // namespace kelvra::wp
