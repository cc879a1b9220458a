/*
 * Writes the PHP side of the sign-on from templates: a shared library, then one endpoint for
 * webmail and one for phpMyAdmin. The library comes first because both endpoints are given its
 * path. Each endpoint follows its node setting, being rendered when the application is on and
 * unlinked when it is off, so repeated runs settle on the same files. Converging the applications
 * runs it through a hook after the user and directories are made, which the phpMyAdmin part needs
 * for its ids.
 */
#include "webapps/endpoints.hpp"

#include <unistd.h>

#include <map>
#include <string>

#include "base/files.hpp"
#include "base/paths.hpp"
#include "sys/render.hpp"
#include "webapps/converge.hpp"
#include "webapps/settings.hpp"
#include "webapps/signon.hpp"
#include "webapps/tree.hpp"

namespace kelvra::webapps {

namespace {

using Values = std::map<std::string, std::string>;

// Applies paths::At itself, so callers pass the plain path. The files are 0644, readable by the
// PHP that serves them.
base::Error render(std::string_view tmpl, std::string_view path, const Values& v) {
  return sys::RenderToFile(tmpl, paths::At(path), v, 0644).err;
}

// Gives the plain path; render maps it to the machine path, while the unlink calls have to do so
// themselves.
std::string endpoint(std::string_view name) { return std::string(kEndpointsDir) + "/" + std::string(name); }

}  // namespace

base::Error renderSignonEndpoints(opreg::Ctx& ctx, const state::NodeState& node) {
  // The quoted plain path goes into the PHP text, whereas libPath below is where this process
  // writes the file.
  const std::string lib = phpQuote(kSignonLib);
  // The library lies in the applications' own directory: written there by
  // descriptor, never through what the user put at its name.
  const std::string libPath = paths::At(kSignonLib);
  if (base::Error e = passRefused(&ctx, renderInto("webapps/signon-lib.php.tmpl", base::DirOf(libPath),
                                                   libPath.substr(libPath.rfind('/') + 1),
                                                   {{"IPModePHP", phpQuote(webappsIPCheck(node))},
                                                    {"AuditLogPHP", phpQuote(kSSOAuditLog)},
                                                    {"RateDirPHP", phpQuote(kSignonRateDir)}},
                                                   0644)
                                            .err))
    return e;

  if (!node.Webapps.Webmail.empty()) {
    // A PHP array literal that maps each provider to its release directory. Both are listed,
    // whichever are installed.
    std::string providers = "['snappymail' => " + phpQuote(webmailDir("snappymail")) +
                            ", 'roundcube' => " + phpQuote(webmailDir("roundcube")) + "]";
    if (base::Error e = render("webapps/sso.php.tmpl", endpoint("sso.php"),
                               {{"LibPHP", lib},
                                {"TicketDirPHP", phpQuote(kWebmailTickets)},
                                {"HandoffDirPHP", phpQuote(kRoundcubeHandoffs)},
                                {"DefaultPHP", phpQuote(node.Webapps.Webmail)},
                                {"ProviderDirPHP", providers}}))
      return e;
  } else {
    ::unlink(paths::At(endpoint("sso.php")).c_str());
  }

  if (node.Webapps.PHPMyAdmin) {
    auto ids = webappsIDs();
    if (!ids) return ids.error();
    // Prepared before the endpoint that is told to keep its sessions there.
    auto sessions = webappsDir(paths::At(kPMASessions), 0700, false, &*ids);
    if (base::Error e = passRefused(&ctx, sessions ? base::Error() : sessions.error())) return e;
    if (base::Error e = render("webapps/pma-signon.php.tmpl", endpoint("pma-signon.php"),
                               {{"LibPHP", lib},
                                {"TicketDirPHP", phpQuote(kPMATickets)},
                                {"SessionNamePHP", phpQuote(kPMASessionName)},
                                {"SessionPathPHP", phpQuote(kPMASessions)},
                                {"PMAPathPHP", phpQuote("/phpmyadmin")}}))
      return e;
  } else {
    ::unlink(paths::At(endpoint("pma-signon.php")).c_str());
  }
  return nullptr;
}

}  // namespace kelvra::webapps
