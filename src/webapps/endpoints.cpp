#include "webapps/endpoints.hpp"

#include <unistd.h>

#include <map>
#include <string>

#include "base/files.hpp"
#include "base/paths.hpp"
#include "sys/render.hpp"
#include "sys/run.hpp"
#include "webapps/converge.hpp"
#include "webapps/settings.hpp"
#include "webapps/signon.hpp"

namespace kelvra::webapps {

namespace {

using Values = std::map<std::string, std::string>;

base::Error render(std::string_view tmpl, std::string_view path, const Values& v) {
  return sys::RenderToFile(tmpl, paths::At(path), v, 0644).err;
}

std::string endpoint(std::string_view name) { return std::string(kEndpointsDir) + "/" + std::string(name); }

}  // namespace

base::Error renderSignonEndpoints(opreg::Ctx&, const state::NodeState& node) {
  const std::string lib = phpQuote(kSignonLib);
  if (base::Error e = render("webapps/signon-lib.php.tmpl", kSignonLib,
                             {{"IPModePHP", phpQuote(webappsIPCheck(node))},
                              {"AuditLogPHP", phpQuote(kSSOAuditLog)},
                              {"RateDirPHP", phpQuote(kSignonRateDir)}}))
    return e;

  if (!node.Webapps.Webmail.empty()) {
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
    if (base::Error e = base::MkdirAll(paths::At(kPMASessions), 0700)) return e;
    if (base::Error e = sys::RunQ("chown", {std::string(kWebappsUser) + ":" + std::string(kWebappsUser),
                                            paths::At(kPMASessions)}))
      return e;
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
