/*
 * Turns site and account records into PHP-FPM pools and writes the files each pool runs from.
 * phpPoolsFor groups the sites into pools and keeps the overrides and extensions the policy
 * allows; poolDefaults lays a pool's settings over the built-in ones; renderPHPPool writes the
 * result to the FPM configuration and the pool's ini directory, then clears that directory of
 * anything else. No service is restarted here: the changed flag tells reconcilePHP whether the
 * pool's unit needs it.
 */
#include "php/pools.hpp"

#include <algorithm>

#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/paths.hpp"
#include "profile/fpm_dropins.hpp"
#include "state/php_extensions.hpp"
#include "sys/render.hpp"

namespace kelvra::php {

namespace {

// Keys whose override replaces the entry in the Admin list. poolDefaults must set each of them: a
// key listed here but missing there would lose its override without a word.
constexpr const char* kAdminKeys[] = {"open_basedir",      "sys_temp_dir", "upload_tmp_dir",
                                      "session.save_path", "error_log",    "mail.add_x_header"};

struct fpmPoolValues {
  std::string User;
  std::string Ver;
  std::string VerDot;
  std::string Pool;
  std::string Socket;
  std::string Domain;
  int64_t MaxChildren = 0;
  std::string LogDir;
  std::vector<phpIniSetting> Admin;
  std::vector<phpIniSetting> Value;
  std::string FPMDropin;
};
KV_RECORD(fpmPoolValues, KV_FIELD(User, ""), KV_FIELD(Ver, ""), KV_FIELD(VerDot, ""), KV_FIELD(Pool, ""),
          KV_FIELD(Socket, ""), KV_FIELD(Domain, ""), KV_FIELD(MaxChildren, ""), KV_FIELD(LogDir, ""),
          KV_FIELD(Admin, ""), KV_FIELD(Value, ""), KV_FIELD(FPMDropin, ""));

struct extensionsValues {
  std::string Pool;
  std::string VerDot;
  std::vector<extensionLine> Extensions;
};
KV_RECORD(extensionsValues, KV_FIELD(Pool, ""), KV_FIELD(VerDot, ""), KV_FIELD(Extensions, ""));

struct startupValues {
  std::string Pool;
  std::string VerDot;
  std::vector<phpIniSetting> Settings;
};
KV_RECORD(startupValues, KV_FIELD(Pool, ""), KV_FIELD(VerDot, ""), KV_FIELD(Settings, ""));

// These directives go to an ini file instead of the pool configuration, because many of them take
// effect only at start-up, before FPM applies a pool's own values. opcache.memory_consumption goes
// to Startup, memory_limit to Settings.
bool startsAtInterpreterStart(const std::string& name) {
  return name.starts_with("opcache.") || name.starts_with("zend.");
}

std::vector<phpIniSetting> plainOnly(std::vector<phpIniSetting> in) {
  std::erase_if(in, [](const phpIniSetting& s) { return !iniNameIsPlain(s.Key); });
  return in;
}

}  // namespace

bool iniNameIsPlain(std::string_view name) {
  if (name.empty()) return false;
  // Spelled-out ranges keep the answer independent of the locale, which isalnum would not.
  // session.save_path passes; a name with a space or "=" does not.
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.'))
      return false;
  return true;
}

std::map<std::string, std::string> effectivePHPOverrides(const state::Domain& site, const state::PHPPolicy& policy) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : site.PHPOverrides)
    if (!policy.Check(name, value).err) out.emplace(name, value);
  return out;
}

std::vector<phpPool> phpPoolsFor(const std::vector<state::Domain>& sites, const AccountTable& accounts,
                                 const state::PHPPolicy& policy) {
  std::map<std::string, phpPool> byKey;
  for (const state::Domain& site : sites) {
    auto acct = accounts.find(site.Account);
    if (acct == accounts.end() || acct->second.State != "active") continue;
    std::string name = site.PHPPoolName();
    // The first site of a pool creates it and later ones find it, so two sites of alice on 84 that
    // share the account's pool give one entry, 84/alice. The map's key order is also the order of
    // the result.
    auto [it, created] = byKey.try_emplace(site.PHP + "/" + name);
    if (!created) continue;
    phpPool& pool = it->second;
    pool.Name = name;
    pool.Account = site.Account;
    pool.Ver = site.PHP;
    // The account's shared pool is complete here: overrides or extensions added to it would reach
    // every site in it.
    if (name == site.Account) continue;
    pool.Domain = site.Name;
    for (auto& [key, value] : effectivePHPOverrides(site, policy))
      (startsAtInterpreterStart(key) ? pool.Startup : pool.Settings)[key] = value;
    for (const std::string& ext : site.PHPExtensions)
      if (policy.AllowsExtension(ext)) pool.Extensions.push_back(base::ascii::ToLower(ext));
    // A fixed order without duplicates keeps the rendered ini text the same when a site only lists
    // its extensions differently; a changed file would restart the pool.
    std::sort(pool.Extensions.begin(), pool.Extensions.end());
    pool.Extensions.erase(std::unique(pool.Extensions.begin(), pool.Extensions.end()), pool.Extensions.end());
  }
  std::vector<phpPool> out;
  out.reserve(byKey.size());
  for (auto& [key, pool] : byKey) out.push_back(std::move(pool));
  return out;
}

poolSettings poolDefaults(const phpPool& pool) {
  const std::string home = "/home/" + pool.Account;
  poolSettings s;
  s.Admin = {{"open_basedir", home + ":/tmp"},
             {"sys_temp_dir", home + "/tmp"},
             {"upload_tmp_dir", home + "/tmp"},
             {"session.save_path", home + "/tmp"},
             {"error_log", home + "/logs/php-" + pool.Ver + ".error.log"},
             {"mail.add_x_header", "On"},
             {"sendmail_path", state::kAccountSendmailPath}};
  s.Value = {{"memory_limit", "256M"}, {"upload_max_filesize", "64M"}, {"post_max_size", "128M"},
             {"max_execution_time", "120"}};
  for (const auto& [key, value] : pool.Settings) {
    auto replace = [&](std::vector<phpIniSetting>& list) {
      for (phpIniSetting& e : list)
        if (e.Key == key) {
          e.Value = value;
          return true;
        }
      return false;
    };
    bool admin = std::find(std::begin(kAdminKeys), std::end(kAdminKeys), key) != std::end(kAdminKeys);
    // An admin key is replaced inside Admin, so scripts still cannot change it. Other keys replace
    // a default or are appended: memory_limit=512M overwrites the 256M entry, while
    // display_errors=Off adds a fifth one.
    if (admin) replace(s.Admin);
    else if (!replace(s.Value)) s.Value.push_back({key, value});
  }
  return s;
}

std::vector<extensionLine> extensionLines(const std::vector<std::string>& names) {
  std::vector<extensionLine> out;
  out.reserve(names.size());
  // PHP loads Zend extensions only through zend_extension, so the directive depends on the name;
  // redis.so would be the file for redis.
  for (const std::string& n : names)
    out.push_back({state::PHPExtensionIsZend(n) ? "zend_extension" : "extension", n + ".so"});
  return out;
}

sys::ChangeResult renderPHPPool(const state::Account& account, const phpPool& pool, const state::PHPVersion& build) {
  sys::ChangeResult out;
  auto fail = [&](base::Error err) {
    out.err = std::move(err);
    return out;
  };
  const std::string iniDir = paths::At(state::PHPPoolIniDir(pool.Ver, pool.Name));
  if (base::Error err = base::MkdirAll(iniDir, 0755)) return fail(err);
  poolSettings settings = poolDefaults(pool);
  if (sys::ChangeResult r = profile::ensureFPMDropinDirs(); r.err) return fail(r.err);

  fpmPoolValues v;
  v.User = pool.Account;
  v.Ver = pool.Ver;
  v.VerDot = build.Dot;
  v.Pool = pool.Name;
  v.Socket = state::PHPSocketFor(pool.Name, pool.Ver);
  v.Domain = pool.Domain;
  // Not checked here: reconcilePHP skips accounts with a limit of zero or less before it calls, as
  // FPM refuses to start a pool without a positive child count.
  v.MaxChildren = account.Limits.PHPWorkers;
  v.LogDir = "/var/log/kelvra";
  v.Admin = plainOnly(std::move(settings.Admin));
  v.Value = plainOnly(std::move(settings.Value));
  v.FPMDropin = profile::FPMDropinInclude(build);
  sys::ChangeResult r =
      sys::RenderToFile("php/fpm.conf.tmpl", paths::At(state::PHPPoolConfig(pool.Ver, pool.Name)), v, 0644);
  out.changed |= r.changed;
  if (r.err) return fail(r.err);

  // Only files written in this pass are kept. A pool that lost its last extension skips the block
  // below, so RemoveStale deletes its old extensions file. PHP reads the directory in alphabetical
  // order, hence 10 before 20.
  std::set<std::string> keep;
  if (!pool.Extensions.empty()) {
    extensionsValues e{pool.Name, build.Dot, extensionLines(pool.Extensions)};
    r = sys::RenderToFile("php/extensions.ini.tmpl", iniDir + "/10-kelvra-extensions.ini", e, 0644);
    out.changed |= r.changed;
    if (r.err) return fail(r.err);
    keep.insert("10-kelvra-extensions.ini");
  }
  if (!pool.Startup.empty()) {
    startupValues st{pool.Name, build.Dot, {}};
    for (const auto& [key, value] : pool.Startup) st.Settings.push_back({key, value});
    st.Settings = plainOnly(std::move(st.Settings));
    r = sys::RenderToFile("php/startup.ini.tmpl", iniDir + "/20-kelvra-startup.ini", st, 0644);
    out.changed |= r.changed;
    if (r.err) return fail(r.err);
    keep.insert("20-kelvra-startup.ini");
  }
  r = sys::RemoveStale(iniDir, keep);
  out.changed |= r.changed;
  if (r.err) return fail(r.err);
  return out;
}

}  // namespace kelvra::php
