/*
 * Reads and changes the node's webapps settings and registers the operations around them. A set
 * loads the node record, applies the parameters to that copy in memory, checks the result as a
 * whole, saves it, reconciles the node and then builds the view afresh from disk. A refusal
 * returns before the save, so the stored record keeps its old values even when some parameters
 * were already applied to the copy. Status and set share webappsViewOf, which joins the node
 * record with the site records, and WebappsView::Text turns that view into the command line's
 * output.
 */
#include "webapps/webapps.hpp"

#include "base/fmt.hpp"
#include "lifecycle/reconcile.hpp"
#include "opreg/failure.hpp"
#include "opreg/registry.hpp"
#include "state/account.hpp"
#include "state/domain.hpp"
#include "state/php.hpp"
#include "sys/host.hpp"
#include "webapps/served.hpp"
#include "webapps/pma.hpp"
#include "webapps/settings.hpp"
#include "webapps/sso.hpp"
#include "webapps/webmail.hpp"

namespace kelvra::webapps {

namespace {

// An application with no recorded version gives an empty text, which the view's Text leaves out
// and its JSON omits.
std::string versionOf(const state::NodeState& node, const std::string& app) {
  auto it = node.Webapps.Versions.find(app);
  return it == node.Webapps.Versions.end() ? "" : it->second;
}

// The mail domain a "webmail." host serves, or the host itself.
std::string certificateName(const std::string& host) {
  // The prefix "webmail." is 8 characters long: webmail.example.com gives example.com, while
  // node1.example.com stays whole.
  return host.starts_with("webmail.") ? host.substr(8) : host;
}

// Zero hours means not given. A negative number does count as a parameter, so such a call goes on
// to the role check and the save, although the stored hours stay as they are.
bool noParameters(const WebappsSetParams& p) {
  return p.Webmail.empty() && p.PHPMyAdmin.empty() && p.PHP.empty() && p.SessionHours == 0 && p.SSOIPCheck.empty();
}

base::Result<WebappsView> loadView() {
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  return webappsViewOf(*node);
}

}  // namespace

// Five settings lines come first in a fixed order, then the hosts, the certificate hints and the
// notes, each present only when there is something to list. The label column is padded by hand, so
// a new label must keep the same width.
std::string WebappsView::Text() const {
  std::string webmail = Webmail.empty() ? "off" : Webmail + (WebmailVersion.empty() ? "" : " " + WebmailVersion);
  std::string pma = PHPMyAdmin ? "on" + (PHPMyAdminVersion.empty() ? "" : " " + PHPMyAdminVersion) : "off";
  std::string s = base::Sprintf(
      "webmail      %s\nphpmyadmin   %s\nphp          %s\nsso window   %dh\nsso ip check %s\n", webmail, pma, PHP,
      SessionHours, SSOIPCheck);
  if (!Hosts.empty()) {
    std::string joined;
    // The separator goes before each host but the first, so two hosts read "a, b" with no trailing
    // comma.
    for (const std::string& h : Hosts) joined += (joined.empty() ? "" : ", ") + h;
    s += "hosts        " + joined + "\n";
  }
  for (const std::string& h : HostsWithoutCertificate)
    s += base::Sprintf("  ! %s has no certificate yet — kelvctl ssl issue %s\n", h, certificateName(h));
  for (const std::string& n : Notes) s += "  " + n + "\n";
  // Each line above ends in a newline; the last one is dropped, so the text ends without one.
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// Works from the record it is given, so webappsSet can answer from the copy it has loaded, but the
// domains and accounts are read here on every call. If they cannot be read there is no partial
// view.
base::Result<WebappsView> webappsViewOf(const state::NodeState& node) {
  auto records = loadSiteRecords();
  if (!records) return base::Fail(records.error());

  WebappsView v;
  v.Webmail = node.Webapps.Webmail;
  // With webmail off the version is blank, even if Versions still holds one for an application
  // that was on before.
  v.WebmailVersion = v.Webmail.empty() ? "" : versionOf(node, v.Webmail);
  v.PHPMyAdmin = node.Webapps.PHPMyAdmin;
  v.PHPMyAdminVersion = versionOf(node, "phpmyadmin");
  // The next three values come from helpers rather than from the raw fields, so an unset field
  // shows the value in effect: stored hours of 0 appear as 12.
  v.PHP = webappsSeries(node);
  v.SessionHours = webappsSessionHours(node);
  v.SSOIPCheck = webappsIPCheck(node);
  v.Served = webappsServed(node);
  for (const webappSite& site : webappsSites(node, records->Domains, records->Accounts)) {
    v.Hosts.push_back(site.Host);
    // A host without a certificate is in both lists, so HostsWithoutCertificate is a subset of
    // Hosts in the same order.
    if (!site.SSL) v.HostsWithoutCertificate.push_back(site.Host);
  }
  // This assigns the whole list, so it has to stay ahead of the notes appended below.
  v.Notes = webappsUnservedReasons(node);
  // webappsSet asks for the mail role only when webmail is being chosen, so a record can reach
  // this state, for instance when the role is gone afterwards.
  if (!node.Webapps.Webmail.empty() && !node.HasRole("mail"))
    v.Notes.push_back("webmail is on but this node has no mail role");
  if (node.Webapps.PHPMyAdmin && !node.HasRole("db"))
    v.Notes.push_back(
        "phpMyAdmin is on without a local db role: it serves the databases of this server's accounts on their "
        "database servers (pma_remote)");
  return v;
}

base::Result<WebappsView> webappsStatus(opreg::Ctx&, const WebappsStatusParams&) { return loadView(); }

// Parameters are checked in the order webmail, phpMyAdmin, PHP, address check, and the first bad
// one is the one reported. An empty parameter leaves its setting alone.
base::Result<WebappsView> webappsSet(opreg::Ctx& ctx, const WebappsSetParams& p) {
  if (base::Error e = sys::RequireRoot()) return base::Fail(e);
  auto loaded = state::LoadNode();
  if (!loaded) return base::Fail(loaded.error());
  state::NodeState& node = *loaded;
  // Comes before the role check, so a call without parameters answers with the status on a node
  // without the web role too, and neither saves nor reconciles.
  if (noParameters(p)) return webappsViewOf(node);
  if (!node.HasRole("web"))
    return base::Fail(
        opreg::Fail("role_required", "", "the webapps are served by the web role (kelvctl role add web)"));

  if (p.Webmail == "off") {
    // An empty name is how the record says webmail is off; the word "off" itself is not stored.
    node.Webapps.Webmail.clear();
  } else if (p.Webmail == "roundcube" || p.Webmail == "snappymail") {
    if (!node.HasRole("mail"))
      return base::Fail(opreg::Fail("role_required", "webmail",
                                    "webmail needs the mail role on this node (kelvctl role add mail)"));
    node.Webapps.Webmail = p.Webmail;
  } else if (!p.Webmail.empty()) {
    return base::Fail(opreg::Fail("invalid_parameter", "webmail", "webmail is snappymail, roundcube or off"));
  }

  if (p.PHPMyAdmin == "on") {
    node.Webapps.PHPMyAdmin = true;
  } else if (p.PHPMyAdmin == "off") {
    node.Webapps.PHPMyAdmin = false;
  } else if (!p.PHPMyAdmin.empty()) {
    return base::Fail(opreg::Fail("invalid_parameter", "phpmyadmin", "phpmyadmin is on or off"));
  }

  if (!p.PHP.empty()) {
    // The forms php8.3, 8.3 and 83 all become 83, the form the registry is keyed by. The refusal
    // below quotes the text as it was typed.
    std::string series = state::normalizePHPVer(p.PHP);
    if (!webappsRegistry(node).contains(series))
      return base::Fail(opreg::Fail(
          "invalid_parameter", "php",
          base::Sprintf("PHP %s is not a series this node has for the %s provider; install %s first", p.PHP,
                        node.Webserver, webappsPackage(node, series))));
    node.Webapps.PHP = series;
  }

  // Zero and negative hours keep the stored number; there is no way to clear it here.
  if (p.SessionHours > 0) node.Webapps.SessionHours = p.SessionHours;

  if (p.SSOIPCheck == "strict" || p.SSOIPCheck == "loose" || p.SSOIPCheck == "off") {
    node.Webapps.SSOIPCheck = p.SSOIPCheck;
  } else if (!p.SSOIPCheck.empty()) {
    return base::Fail(opreg::Fail("invalid_parameter", "sso_ip_check", "sso-ip-check is strict, loose, off"));
  }

  // The checks inside look at the combined result of old and new settings. They are skipped while
  // the webapps are off, so they cannot keep anyone from turning them off on a webserver that does
  // not render them.
  if (node.WebappsEnabled()) {
    // The default is stored, not worked out on each read, so a series installed later does not
    // move the applications by itself.
    if (node.Webapps.PHP.empty()) node.Webapps.PHP = webappsDefaultPHP(node);
    if (!webappsWebserverRenders(node.Webserver))
      return base::Fail(opreg::Fail(
          "provider_unsupported", "",
          base::Sprintf("the %s provider has no rendered webapps vhost yet; switch the webserver provider or "
                        "leave webmail and phpMyAdmin off",
                        node.Webserver)));
    // The registry check above sees only a series given in this call. This one also catches a
    // stored series, such as 83 kept from nginx when the node now runs litespeed with 84 alone.
    if (!webappsServed(node)) {
      std::string series = webappsSeries(node);
      return base::Fail(opreg::Fail(
          "php_missing", "php",
          base::Sprintf("the webapps are set to PHP %s, which is not installed for the SAPI the %s provider "
                        "drives; install %s or pick another series (kelvctl webapps set --php <XY>)",
                        series, node.Webserver, webappsPackage(node, series))));
    }
  }

  // Saved before the reconcile, and only after every check has passed.
  if (auto saved = node.Save(); !saved) return base::Fail(saved.error());
  // The settings stay saved when the reconcile fails; the next one picks them up.
  if (base::Error e = lifecycle::reconcile(ctx, node)) return base::Fail(e);
  // Loads the record again, so the answer shows what is on disk after the reconcile.
  return loadView();
}

void registerWebapps() {
  opreg::Register<WebappsStatusParams, WebappsView>(
      {.Name = "webapps.status", .Summary = "Show whether webmail and phpMyAdmin are served", .Method = "GET",
       .Path = "/v1/webapps", .CLI = "webapps status", .Aliases = {"webapps show"}},
      webappsStatus);
  // Shares its path with webapps.status; the method, PUT against GET, tells the two apart.
  opreg::Register<WebappsSetParams, WebappsView>(
      {.Name = "webapps.set", .Summary = "Turn webmail and phpMyAdmin on or off", .Method = "PUT",
       .Path = "/v1/webapps", .CLI = "webapps set", .Mutates = true, .AIHidden = true},
      webappsSet);
  opreg::Register<WebmailDomainsParams, WebmailDomainList>(
      {.Name = "webmail.domains", .Summary = "Show which webmail each mail domain is served", .Method = "GET",
       .Path = "/v1/webapps/webmail/domains", .CLI = "webmail domains"},
      webmailDomains);
  opreg::Register<WebmailDomainParams, WebmailDomainView>(
      {.Name = "webmail.domain.set", .Summary = "Choose the webmail one domain is served", .Method = "PUT",
       .Path = "/v1/webapps/webmail/domains/{domain}", .CLI = "webmail domain set", .Mutates = true},
      webmailDomainSet);
  // The two sign-ons: account users reach them through the account socket,
  // for their own account only.
  auto signon = [](std::string name, std::string summary, std::string path, std::string cli) {
    // Both sign-ons get the same limits from here: open to the "user" role, at most 30 seconds,
    // hidden from the AI, and marked as returning a secret because the answer holds a ticket. A
    // change here affects both.
    return opreg::Op{.Name = std::move(name), .Summary = std::move(summary), .Method = "POST", .Path = std::move(path),
                     .CLI = std::move(cli), .Mutates = true, .Roles = {"user"},
                     .MaxRuntime = base::Duration(base::Duration::Second * 30), .AIHidden = true,
                     .ReturnsSecret = true};
  };
  opreg::Register<WebmailSSOParams, SignonTicket>(
      signon("webmail.sso", "Issue a one-time webmail sign-on for a mailbox", "/v1/webapps/webmail/sso", "webmail sso"),
      webmailSSO);
  opreg::Register<PMASignonParams, SignonTicket>(
      signon("phpmyadmin.signon", "Issue a one-time phpMyAdmin sign-on for an account", "/v1/webapps/phpmyadmin/signon",
             "phpmyadmin signon"),
      pmaSignon);
}

}  // namespace kelvra::webapps
