/*
 * Rewrites the wp-config.php of an account's WordPress sites so that their object cache uses the
 * account's own socket. moveSiteCaches walks the registered sites, reads each configuration and
 * hands the text to siteCacheOnSocket, which decides by text search alone and returns the new text
 * or nothing. Only a returned text is written back, so a second run changes nothing.
 */
#include "profile/site_caches.hpp"

#include <sys/stat.h>

#include "account/homefs.hpp"
#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "homedoor/door.hpp"
#include "profile/cache_access.hpp"
#include "resp/users.hpp"
#include "state/domain.hpp"
#include "textfmt/text.hpp"
#include "wp/registry.hpp"
#include "wp/runner.hpp"

namespace kelvra::profile {

namespace {

constexpr const char* kConfig = "wp-config.php";

}  // namespace

std::optional<std::string> siteCacheOnSocket(std::string_view config, std::string_view account) {
  // Searches the whole text, comments included. This is also what stops a second run, as the lines
  // inserted below contain both names.
  if (config.find("WP_REDIS_SCHEME") != std::string_view::npos ||
      config.find("WP_REDIS_PATH") != std::string_view::npos)
    return std::nullopt;
  // The path as the site's PHP sees it, hence without paths::At; for ali it is
  // /home/ali/.config/kelvra/object-cache.ini.
  const std::string loginFile = base::Sprintf("/home/%s/%s", account, resp::kAccountLoginFile);
  for (size_t at = 0; at < config.size();) {
    size_t end = config.find('\n', at);
    end = end == std::string_view::npos ? config.size() : end + 1;
    const std::string_view line = config.substr(at, end - at);
    // All three must be on the same line, which tells the login the node set from a password of
    // the site's own or another account's file.
    if (line.find("define(") != std::string_view::npos && line.find("'WP_REDIS_PASSWORD'") != std::string_view::npos &&
        line.find(loginFile) != std::string_view::npos) {
      std::string out(config.substr(0, end));
      // A login that ends the file without a newline gets one, or the first define would be glued
      // to it.
      if (!out.ends_with('\n')) out += '\n';
      out += "define( 'WP_REDIS_SCHEME', 'unix' );\n";
      out += base::Sprintf("define( 'WP_REDIS_PATH', '%s' );\n", resp::accountCacheSocket(account));
      out += config.substr(end);
      return out;
    }
    at = end;
  }
  return std::nullopt;
}

void moveSiteCaches(opreg::Ctx& ctx, const std::string& account) {
  auto reg = wp::LoadWPRegistry();
  if (!reg) {
    cacheWarn(ctx, "the WordPress sites of %s keep their object cache settings: %v", account, reg.error());
    return;
  }
  const std::string home = paths::At("/home/" + account);
  for (const wp::WPRecord* rec : reg->List(account)) {
    auto dom = state::LoadDomain(rec->Domain);
    // A registry record whose domain is gone or belongs to another account is passed over without
    // a warning.
    if (!dom || dom->Account != account) continue;
    const std::string dir = paths::At(wp::wpSiteDir(*dom, *rec));
    auto failed = [&](const base::Error& err) {
      cacheWarn(ctx, "%s still points its object cache at the shared store: %v", rec->ID,
                textfmt::firstLine(err.Message()));
    };
    auto st = homedoor::LstatIn(dir, kConfig);
    if (!st) {
      // A site without the file has nothing to move; other errors are warned about, and the loop
      // goes on to the next site.
      if (!homedoor::Missing(st.error())) failed(st.error());
      continue;
    }
    auto text = homedoor::ReadIn(dir, kConfig);
    if (!text) {
      failed(text.error());
      continue;
    }
    auto moved = siteCacheOnSocket(*text, account);
    if (!moved) continue;
    const std::string rel = account::mustRel(home, dir);
    // The write is made relative to the home, so a site directory outside it is skipped.
    if (rel == ".." || rel.starts_with("../")) continue;
    // A rel of "." means the site lies in the home itself. The mode, owner and group read above
    // are kept.
    auto wrote = account::writeFileBeneath(home, rel == "." ? kConfig : rel + "/" + kConfig, *moved,
                                           st->st_mode & 0777, static_cast<int>(st->st_uid),
                                           static_cast<int>(st->st_gid));
    if (!wrote) {
      failed(wrote.error());
      continue;
    }
    ctx.Logf("%s: the object cache now uses %s's own server (%s)", rec->ID, account,
             resp::accountCacheSocket(account));
  }
}

}  // namespace kelvra::profile
