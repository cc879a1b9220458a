// PHP-FPM pools: which pools exist, the php.ini settings of each, and the
// files that configure them under /etc/kelvra/php/<key>/.
//
// All the sites of an account on one series share the pool named after the
// account; a site that sets php.ini directives or asks for extensions gets
// a pool of its own (account.site), because PHP reads those once, when the
// interpreter starts. Pool names and sockets are those of
// state::Domain::PHPPoolName and state::PHPSocketFor.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/record.hpp"
#include "state/account.hpp"
#include "state/domain.hpp"
#include "state/php.hpp"
#include "state/php_policy.hpp"
#include "sys/files.hpp"
#include "webapps/served.hpp"

namespace kelvra::php {

using webapps::phpPool;
using AccountTable = std::map<std::string, state::Account>;

// One php.ini line.
struct phpIniSetting {
  std::string Key;
  std::string Value;
};
KV_RECORD(phpIniSetting, KV_FIELD(Key, ""), KV_FIELD(Value, ""));

// One extension load line.
struct extensionLine {
  std::string Directive;  // "extension" or "zend_extension"
  std::string File;       // <name>.so
};
KV_RECORD(extensionLine, KV_FIELD(Directive, ""), KV_FIELD(File, ""));

// The pools of the sites of active accounts, sorted by "<key>/<name>".
std::vector<phpPool> phpPoolsFor(const std::vector<state::Domain>& sites, const AccountTable& accounts,
                                 const state::PHPPolicy& policy);
// The site's overrides that the policy allows.
std::map<std::string, std::string> effectivePHPOverrides(const state::Domain& site, const state::PHPPolicy& policy);

// A pool's settings: the seven admin values scripts cannot change, and the
// values they can.
struct poolSettings {
  std::vector<phpIniSetting> Admin;
  std::vector<phpIniSetting> Value;
};
poolSettings poolDefaults(const phpPool& pool);

// One line per extension, in order.
std::vector<extensionLine> extensionLines(const std::vector<std::string>& names);

// Writes the pool's configuration, its extensions and startup ini files,
// and clears the rest of its ini directory. The first error ends it; files
// written before stay.
sys::ChangeResult renderPHPPool(const state::Account& account, const phpPool& pool, const state::PHPVersion& build);

// Whether a php.ini directive name can go into a pool file as written:
// letters, digits, "_" and "." only.
bool iniNameIsPlain(std::string_view name);

}  // namespace kelvra::php
