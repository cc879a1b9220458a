// The calls of the web role's reconcile into work that other parts of the
// program do: branded pages and PHP units of accounts, the PHP pools and
// policy, the per-site virtual hosts, protected folders and the LiteSpeed
// side. Each is a slot that its owner fills at start-up; an empty slot does
// nothing (an empty answer, no change, no error).
//
// Threads: the slots are written during start-up, before any operation
// runs, and only read afterwards.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "opreg/ctx.hpp"
#include "state/account.hpp"
#include "state/domain.hpp"
#include "state/node.hpp"
#include "state/php_policy.hpp"
#include "sys/files.hpp"
#include "sys/write_batch.hpp"
#include "web/listen.hpp"
#include "webapps/served.hpp"

namespace kelvra::web {

// Where every rendered server finds the ACME challenge files, and writes its logs.
inline constexpr std::string_view kACMEWebroot = "/var/lib/kelvra/acme";
inline constexpr std::string_view kLogDir = "/var/log/kelvra";

// The lsphp services planned for a LiteSpeed node with isolation; defined
// by the per-account lsphp services.
struct lsphpPlan;

// Which servers a provider uses.
struct Sides {
  bool nginx = false;      // nginx or nginx_apache
  bool apache = false;     // apache or nginx_apache
  bool hybrid = false;     // nginx_apache: nginx in front of Apache (web/backend.hpp)
  bool litespeed = false;  // litespeed
};
Sides sidesOf(std::string_view provider);

// What rendering one site's virtual hosts changed.
struct VhostChanges {
  bool nginx = false;
  bool apache = false;
  base::Error err;
};

using Sites = std::vector<state::Domain>;

// One password-protected folder as the virtual hosts render it.
struct protectedBlock {
  std::string URI;    // the folder as a URL prefix
  std::string Dir;    // the folder on disk
  std::string Realm;
  std::string File;   // its password file
  std::string Context;
  bool Empty = false;
};
KV_RECORD(protectedBlock, KV_FIELD(URI, ""), KV_FIELD(Dir, ""), KV_FIELD(Realm, ""), KV_FIELD(File, ""),
          KV_FIELD(Context, ""), KV_FIELD(Empty, ""));

// A site's protected folders: the whole-site block (folder "/") when there
// is one, the other blocks in stored order, and all of them with the
// whole-site block last.
struct protectedRender {
  std::optional<protectedBlock> Root;
  std::vector<protectedBlock> Others;
  std::vector<protectedBlock> All;
};

// The brand's system pages of an account: their directory and the file
// name of its suspension page.
struct sitePages {
  std::string Dir;
  std::string SuspendedPage;
};

struct Seams {
  // Branded system pages of every brand.
  base::Error (*reconcilePages)(opreg::Ctx& ctx) = nullptr;
  // The account's PHP-FPM and lsphp units, sorted base names.
  std::vector<std::string> (*fpmUnitsFor)(const std::string& user) = nullptr;
  std::vector<std::string> (*lsphpUnitsFor)(const std::string& user) = nullptr;
  // The uid of an account's unix user, or -1; empty: the user database.
  int (*accountUID)(const std::string& user) = nullptr;
  // The pages of the account's brand; empty: the default brand's, with
  // suspended.html.
  sitePages (*pagesFor)(const state::Account& account, const AccountTable& table) = nullptr;

  // Writes the built-in PHP policy when /etc/kelvra/php-policy.yaml is absent.
  base::Error (*writeDefaultPHPPolicy)(opreg::Ctx& ctx) = nullptr;
  // The per-account PHP services of the servable sites.
  base::Error (*reconcilePHP)(opreg::Ctx& ctx, const state::NodeState& node,
                              const std::vector<state::Account>& accounts, const Sites& servable,
                              const AccountTable& table) = nullptr;

  // One servable site's nginx and Apache files, on the sides given, as
  // /etc/kelvra/rendered/{nginx,apache}/<domain>.conf, written through
  // `files` (in place once the run finishes it). `bindings` are those of the
  // servable list, shared by every site of the run; `http2Directive` is the
  // installed nginx's HTTP/2 form ("http2 on;" rather than the listen flag),
  // probed once per run.
  VhostChanges (*renderSiteVhosts)(opreg::Ctx& ctx, const state::NodeState& node, const state::Domain& site,
                                   const Sites& servable, const AccountTable& table, const Sides& sides,
                                   const Bindings& bindings, bool http2Directive, sys::WriteBatch& files) = nullptr;

  // A site's protected folders as the virtual hosts render them; empty: none.
  protectedRender (*protectedRenderFor)(const state::Domain& site, bool suspended) = nullptr;

  // Protected folders: their password files, and the signature of those
  // LiteSpeed reads (recorded after a restart took them in).
  base::Error (*reconcileProtected)(opreg::Ctx& ctx, const state::NodeState& node, const Sites& servable,
                                    const AccountTable& table) = nullptr;
  std::string (*protectedFilesSignature)(const state::NodeState& node, const Sites& servable) = nullptr;
  bool (*realmsNeedRestart)(const std::string& signature) = nullptr;
  base::Error (*recordRealmSig)(const std::string& signature) = nullptr;

  // LiteSpeed: its apt source (with whether LiteSpeed is the provider), its
  // directories, rendering, pruning of its rendered directory and its test.
  base::Error (*ensureLiteSpeedRepo)(opreg::Ctx& ctx, const state::NodeState& node, bool used) = nullptr;
  base::Error (*ensureLiteSpeedDirs)() = nullptr;
  sys::ChangeResult (*reconcileLiteSpeed)(opreg::Ctx& ctx, const state::NodeState& node, const Sites& records,
                                          const Sites& servable, const AccountTable& table,
                                          const lsphpPlan* plan) = nullptr;
  base::Error (*pruneLiteSpeedRenderDir)(const std::set<std::string>& keep) = nullptr;
  base::Error (*litespeedConfigTest)() = nullptr;

  // The PHP pools of the sites, grouped as the PHP-FPM pools are: one per
  // account and series, one for a site with its own php.ini settings.
  std::vector<webapps::phpPool> (*phpPoolsFor)(const Sites& sites, const AccountTable& table,
                                               const state::PHPPolicy& policy) = nullptr;

  // Per-account lsphp services.
  base::Result<std::shared_ptr<const lsphpPlan>> (*reconcileLSPHPServices)(opreg::Ctx& ctx,
                                                                           const state::NodeState& node,
                                                                           const Sites& servable,
                                                                           const AccountTable& table) = nullptr;
  base::Error (*pruneLSPHPServices)(opreg::Ctx& ctx, const lsphpPlan* plan) = nullptr;
  void (*endStrayLSPHP)(opreg::Ctx& ctx, const std::vector<const state::Account*>& accounts) = nullptr;
};

// The slots.
Seams& Hooks();

}  // namespace kelvra::web
