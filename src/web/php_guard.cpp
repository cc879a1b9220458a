/*
 * Builds the Lua script that tells Apache which PHP handlers each document root may use, and
 * writes it for the web server's group to read. Sites are grouped by document root, every string
 * is turned into a Lua literal before it reaches the template, and the file is replaced only when
 * its text differs.
 */
#include "web/php_guard.hpp"

#include <map>
#include <set>
#include <vector>

#include "account/homes.hpp"
#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "base/record.hpp"
#include "sys/account.hpp"
#include "sys/render.hpp"

namespace kelvra::web {

namespace {

// The template receives these strings with their quotes already on, so a raw path must never be
// stored here.
struct guardRoot {
  std::string Docroot;                // a Lua literal
  std::string Home;                   // the account's home, a Lua literal
  std::vector<std::string> Handlers;  // Lua literals
};
KV_RECORD(guardRoot, KV_FIELD(Docroot, ""), KV_FIELD(Home, ""), KV_FIELD(Handlers, ""));

struct guardValues {
  std::vector<guardRoot> Roots;
};
KV_RECORD(guardValues, KV_FIELD(Roots, ""));

bool plainByte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
         c == '_' || c == '-' || c == ':' || c == '|' || c == '@' || c == '+' || c == '~' || c == ',' || c == '=';
}

}  // namespace

std::string phpHandlerOf(const state::Domain& site) { return "proxy:unix:" + site.PHPSocket() + "|fcgi://localhost"; }

std::string luaQuoted(std::string_view s) {
  std::string out = "\"";
  // The loop variable is unsigned so that byte 255 prints as \255 and not as a negative number.
  for (unsigned char c : s) {
    if (plainByte(c))
      out += static_cast<char>(c);
    else
      out += base::Sprintf("\\%03d", static_cast<int>(c));
  }
  return out + "\"";
}

base::Result<std::string> phpGuardText(const Sites& servable, const AccountTable& table) {
  // Sorted containers make the text independent of the order of the sites, so a mere reordering
  // does not rewrite the file. Sites that share a root and a pool give one handler.
  std::map<std::string, std::set<std::string>> roots;
  std::map<std::string, std::string> homes;
  for (const state::Domain& site : servable) {
    // A site whose account is not in the table adds no root and no handler.
    if (!table.count(site.Account)) continue;
    roots[site.Docroot()].insert(phpHandlerOf(site));
    homes[site.Docroot()] = site.Home();
  }
  guardValues v;
  for (const auto& [docroot, handlers] : roots) {
    guardRoot r{luaQuoted(docroot), luaQuoted(homes[docroot]), {}};
    for (const std::string& h : handlers) r.Handlers.push_back(luaQuoted(h));
    v.Roots.push_back(std::move(r));
  }
  return sys::RenderTemplate("apache/php-guard.lua.tmpl", v);
}

sys::ChangeResult renderPHPGuard(const state::NodeState& node, const Sites& servable, const AccountTable& table) {
  auto text = phpGuardText(servable, table);
  if (!text) return sys::ChangeResult{false, text.error()};
  auto gid = sys::groupID(account::webServerGroupFor(node.Webserver));
  if (!gid) return sys::ChangeResult{false, gid.error()};
  return sys::WriteOwnedFileIfChanged(paths::At(kPHPGuardPath), *text, 0640, sys::UnixIDs{0, *gid});
}

}  // namespace kelvra::web
