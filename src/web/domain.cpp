/*
 * Carries a website through its life by filling, saving and deleting one state::Domain record and
 * having the node converge on the records that remain. When adding, the record is built up in
 * memory, and later steps read what earlier ones set: the parent decides the mail setting and
 * document root, and the zone step comes before the certificate step. Zone, certificate, mail and
 * DKIM work goes through the replaceable table behind domainCalls. Failures up to the convergence
 * end the operation, while a certificate that cannot be issued leaves a working website and a
 * warning. Both operations and the list build their answer with domainView.
 */
#include "web/domain.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "account/homefs.hpp"
#include "account/pages.hpp"
#include "account/site_work.hpp"
#include "account/staging.hpp"
#include "account/tree.hpp"
#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "base/time.hpp"
#include "lifecycle/reconcile.hpp"
#include "mail/dkim.hpp"
#include "mailbox/drop.hpp"
#include "opreg/failure.hpp"
#include "opreg/registry.hpp"
#include "ssl/ssl.hpp"
#include "ssl/store.hpp"
#include "state/certattempt.hpp"
#include "state/names.hpp"
#include "state/php.hpp"
#include "state/scope.hpp"
#include "sys/host.hpp"
#include "sys/run.hpp"
#include "web/register.hpp"
#include "web/webserver.hpp"
#include "zone/accounts.hpp"
#include "zone/zone.hpp"

namespace kelvra::web {

namespace {

// The dotted version when the key is installed in the registry, else the key.
std::string shownPHP(const std::map<std::string, state::PHPVersion>& registry, const std::string& key) {
  // A version that is no longer installed still shows as its key, so a list does not fail over one
  // website.
  auto it = registry.find(key);
  return it == registry.end() ? key : it->second.Dot;
}

// The path below the account's home that an absolute path under it names;
// empty when it is not below the home.
std::string belowHome(const std::string& home, const std::string& path) {
  // The slash test keeps neighbours out: for home /home/bob, /home/bob/site gives "site", but
  // /home/bobby/x has a "b" where the slash must be. The length test refuses /home/bob and
  // /home/bob/, which leave no name below the home.
  if (path.size() <= home.size() + 1 || path.compare(0, home.size(), home) != 0 || path[home.size()] != '/')
    return "";
  return path.substr(home.size() + 1);
}

// Writes the placeholder page as a new index.html in the directory open at
// dirFd: never through a link, never over an entry of that name.
void writePlaceholder(int dirFd, const std::string& page) {
  // O_EXCL makes the open fail when the name is taken, even by a dangling link. The failure is
  // ignored, since a website can do without the placeholder.
  int fd = ::openat(dirFd, "index.html", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string_view rest = page;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    // A write interrupted by a signal is tried again; another error, or no progress, ends the loop
    // instead of spinning.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  ::fchmod(fd, 0644);
  ::close(fd);
}

// Whether index.html is absent (and only that) in the directory open at dirFd.
bool indexMissing(int dirFd) {
  struct stat st {};
  // The link itself is examined, so a dangling index.html counts as present. So does an error
  // other than ENOENT: in doubt no page is written.
  return ::fstatat(dirFd, "index.html", &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

// Creates the document root below the home with its missing parents (0755),
// and gives it a placeholder page when it has no index.html.
base::Error makeDocroot(const state::Domain& site, const state::Account& account, const std::string& docroot) {
  const std::string home = site.Home();
  const std::string rel = belowHome(home, docroot);
  // The home itself also gives an empty rel and is refused here.
  if (rel.empty()) return base::Errorf("document root %s is not inside %s", docroot, home);
  // The descriptor is used for both the check and the placeholder, so the page lands in the
  // directory that was opened even if the path is renamed meanwhile. This function has to close
  // it.
  auto dir = account::openDirStrict(home, rel, true, 0755);
  if (!dir) return dir.error();
  if (indexMissing(*dir)) {
    account::AccountTable table;
    // Without the account list the page is made from an empty table, and without a page the
    // directory stays empty. Neither stops the website from being created.
    if (auto all = zone::accountsByName()) table = std::move(*all);
    if (auto page = account::PlaceholderFor(&account, table)) writePlaceholder(*dir, *page);
  }
  ::close(*dir);
  return nullptr;
}

// Removes a path below the account's home, reaching it only through real
// directories; errors are the caller's to ignore.
base::Error removeBelowHome(const state::Domain& site, const std::string& path) {
  const std::string rel = belowHome(site.Home(), path);
  // An empty rel must stop here: passed on, it would name the home itself as the tree to remove.
  if (rel.empty()) return base::Errorf("%s is not inside %s", path, site.Home());
  return account::removeTreeBeneath(site.Home(), rel);
}

// Takes the value as typed, before it is put in lower case, so the message shows the caller's own
// spelling.
base::Error docrootStyleErr(const std::string& style) {
  return opreg::Fail("invalid_value", "docroot_style",
                     base::Sprintf("--docroot-style takes own or da, not %q", style));
}

// The certificate step of domain.add: first rule that applies.
void issueCertificate(opreg::Ctx& ctx, state::NodeState& node, state::Domain& site, const DomainAddParams& p) {
  if (p.NoSSL) return;
  bool wildcard = false;
  if (p.Wildcard) {
    // A wildcard depends on a zone held here, not on where the name points. Without one the step
    // ends; it does not fall back to an ordinary certificate.
    if (!site.DNSLocal()) {
      ctx.Logf("wildcard SSL skipped: %s has no local zone — run later: kelvctl ssl issue %s --wildcard", site.Name,
               site.Name);
      return;
    }
    wildcard = true;
  } else if (!ResolvesHere(node, site.Name)) {
    ctx.Logf("SSL skipped: %s does not (yet) point to this server — run later: kelvctl ssl issue %s", site.Name,
             site.Name);
    return;
  }
  // Set before the call, because issuing receives the site and takes its wishes from it.
  if (wildcard) site.Wildcard = true;
  // By now the website is saved and served over http, so a failure is a warning and domain.add
  // still succeeds.
  if (base::Error err = domainCalls().sslIssueOpts(ctx, node, site, false, false))
    ctx.Warnf("[kelvra] SSL issuance failed (site is up on http): %v", err);
}

}  // namespace

DomainCalls& domainCalls() {
  // The order must follow the fields of DomainCalls. The last two have the same type, so swapping
  // them would still compile. The reference returned is to this one table, so a replacement holds
  // for later callers until it is put back.
  static DomainCalls calls{zone::autoCreateZoneFor, zone::removeLocalZone, ssl::sslIssueOpts,
                           mailbox::mailDropDomain, mail::dkimEnsure};
  return calls;
}

bool ResolvesHere(const state::NodeState& node, const std::string& host) {
  return sys::ResolvesTo(host, node.IPv4, node.IPv6);
}

std::set<std::string> certificateNameSet(const state::Domain& site) {
  std::set<std::string> out;
  auto dir = ssl::certDir(site.Name);
  if (!dir) return out;
  auto leaf = ssl::leafCertificate(*dir + "/fullchain.pem");
  if (!leaf) return out;
  ca::Names names = leaf->GetNames();
  // Lower case on this side matches the lower-cased alias in aliasViewOf; both have to stay the
  // same for the lookup to work.
  for (const std::string& n : names.dns) out.insert(base::ascii::ToLower(n));
  if (names.dns.empty() && !names.common_name.empty()) out.insert(base::ascii::ToLower(names.common_name));
  return out;
}

DomainAliasView aliasViewOf(const state::Domain& site, const state::DomainAlias& alias,
                            const std::set<std::string>& certNames) {
  DomainAliasView v;
  v.Domain = site.Name;
  v.Alias = alias.Name;
  v.Kind = alias.Redirect ? "redirect" : "alias";
  v.Mail = alias.MailEnabled();
  v.Zone = alias.Zone;
  if (!site.SSL)
    v.SSL = "off";
  else
    v.SSL = certNames.contains(base::ascii::ToLower(alias.Name)) ? "active" : "pending_dns";
  v.CreatedAt = alias.CreatedAt;
  return v;
}

DomainView domainView(const state::Domain& site, const std::string& php) {
  DomainView v;
  v.Name = site.Name;
  v.Account = site.Account;
  v.PHP = php;
  v.SSL = site.SSL ? "yes" : "-";
  v.Mail = site.Mail;
  v.DNS = site.DNS;
  v.Parent = site.Parent;
  v.DocRoot = site.Docroot();
  // The certificate is read from disk once for all the aliases, and not at all for a website
  // without any.
  if (!site.Aliases.empty()) {
    const std::set<std::string> names = certificateNameSet(site);
    for (const state::DomainAlias& a : site.Aliases) v.Aliases.push_back(aliasViewOf(site, a, names));
  }
  return v;
}

std::string DomainList::Text() const {
  if (Views.empty()) return "no domains";
  std::string out = base::Sprintf("%-32s %-16s %-6s %s\n", "DOMAIN", "ACCOUNT", "PHP", "SSL");
  for (const DomainView& v : Views) out += base::Sprintf("%-32s %-16s %-6s %s\n", v.Name, v.Account, v.PHP, v.SSL);
  // Drops the newline of the last row; the heading guarantees that there is something to drop.
  out.pop_back();
  return out;
}

// The checks on the request come before the first write, so a refused name, account, PHP version
// or style leaves nothing behind. The DKIM key, the directories and the record follow, in that
// order.
base::Result<DomainView> domainAdd(opreg::Ctx& ctx, const DomainAddParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  // The longest file name puts 8 octets before the website's name and 18 after it, which leaves
  // 229 of the 255.
  if (p.Domain.size() > kMaxSiteName)
    return base::Fail(opreg::Fail(
        "invalid_parameter", "domain",
        base::Sprintf("a website's name is at most %d octets, so that every file named after it fits the file "
                      "system's 255 (the longest is webmail.<name>.apache.access.log); %q is %d",
                      int64_t{kMaxSiteName}, p.Domain, int64_t(p.Domain.size()))));
  if (state::LoadDomain(p.Domain))
    return base::Fail(opreg::Fail("domain_exists", "domain", base::Sprintf("domain %q already exists", p.Domain)));
  auto account = state::LoadAccount(p.Account);
  if (!account) return base::Fail(account.error());
  if (base::Error err = state::RefuseForeignName(ctx, "domain", p.Domain, account->Username, p.AllowForeignParent))
    return base::Fail(err);
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());

  // A PHP version is installed per SAPI, so the lookup must use the one this node's web server
  // runs. The node's default goes through the same check as a version the caller names.
  const std::string sapi = node->Webserver == "litespeed" ? "lsphp" : "fpm";
  const auto registry = state::PHPRegistryFor(sapi);
  const std::string version = p.PHP.empty() ? node->DefaultPHP : p.PHP;
  auto installed = registry.find(version);
  if (installed == registry.end())
    return base::Fail(opreg::Fail(
        "php_not_installed", "php",
        base::Sprintf("PHP version %q is not installed for the %s SAPI (kelvctl php add %s)", version, sapi, version)));

  state::Domain site;
  site.Name = p.Domain;
  site.Account = account->Username;
  site.PHP = version;
  site.CreatedAt = base::Time::Now().RFC3339();

  if (!p.NoParent) {
    auto all = state::ListDomains();
    if (!all) return base::Fail(all.error());
    const state::Domain* parent = state::ParentOf(site.Name, *all);
    // A parent counts only within the same account. A name accepted inside another account's
    // website keeps Parent empty and is treated as a website of its own from here on.
    if (parent && parent->Account == site.Account) site.Parent = parent->Name;
  }
  const std::string style = base::ascii::ToLower(p.DocrootStyle);
  if (style == "da") {
    // The da style puts the root inside the parent's public_html, so it has no meaning without a
    // parent. "own" and an empty style both leave DocrootStyle as it is.
    if (site.Parent.empty())
      return base::Fail(opreg::Fail("invalid_value", "docroot_style",
                                    "--docroot-style da only means anything for a subdomain of a website hosted here"));
    site.DocrootStyle = "da";
  } else if (!style.empty() && style != "own") {
    return base::Fail(docrootStyleErr(p.DocrootStyle));
  }

  // Looked up once, at creation: a www name that does not yet point here is left out of the
  // record.
  if (ResolvesHere(*node, "www." + site.Name)) site.Aliases.push_back(state::DomainAlias{.Name = "www." + site.Name});

  // A subdomain of a hosted website does not get local mail, even when the caller did not ask for
  // no_mail. On a node without the mail role the field keeps its initial value.
  const bool noMail = p.NoMail || !site.Parent.empty();
  if (node->HasRole("mail")) {
    site.Mail = noMail ? "remote" : "local";
    if (site.MailLocal())
      if (base::Error err = domainCalls().dkimEnsure(site.Name)) return base::Fail(err);
  }

  const std::string docroot = site.Docroot();
  if (base::Error err = makeDocroot(site, *account, docroot)) return base::Fail(err);
  // With its own root, the whole /home/<account>/domains/<name> is handed over, including parents
  // just created as root. With da, only the root itself is, since the directories above it belong
  // to the parent website.
  const std::string owned = site.DocrootStyle == "da" ? docroot : site.Home() + "/domains/" + site.Name;
  if (base::Error err = sys::RunQ("chown", {"-R", account->Username + ":" + account->Username, owned}))
    return base::Fail(err);

  // Saved before converging, because the next call is given only the website's name and not this
  // object.
  if (auto saved = site.Save(); !saved) return base::Fail(saved.error());
  if (base::Error err = reconcileForSite(ctx, *node, site.Name)) return base::Fail(err);
  ctx.Logf("domain %s created for account %s (PHP %s)", site.Name, site.Account, installed->second.Dot);

  if (node->HasRole("dns") && !p.NoDNS) {
    auto accounts = zone::accountsByName();
    if (!accounts) return base::Fail(accounts.error());
    // Takes the site by reference and has to run before issueCertificate, whose wildcard branch
    // asks whether the zone is local.
    domainCalls().autoCreateZoneFor(ctx, *node, site, *accounts, true);
  } else if (site.MailLocal()) {
    ctx.Logf("local mail delivery enabled — DNS records: kelvctl mail records %s", site.Name);
  }
  issueCertificate(ctx, *node, site, p);
  // Built last, so the answer includes what the zone and certificate steps changed in the site.
  return domainView(site, installed->second.Dot);
}

base::Result<DomainView> domainRemove(opreg::Ctx& ctx, const std::string& name, bool purge) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto site = state::LoadDomain(name);
  if (!site) return base::Fail(site.error());
  // Removal holds the node write lock, so it never waits for her account's
  // lock or an application's: it refuses while a restore or install writes
  // into her home, or an update of an application on the site runs.
  if (base::Error err = account::refuseWhileStaging(site->Account, "remove the domain")) return base::Fail(err);
  if (base::Error err = account::refuseWhileSiteWork(site->Account, site->Name, "remove the domain"))
    return base::Fail(err);
  // Read before anything is deleted, so an unreadable node record refuses the removal with the
  // website intact.
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());

  const std::string record = paths::Etc() + "/domains/" + site->Name + ".yaml";
  // A record that is already gone counts as removed. The copy in `site` serves the steps that
  // follow.
  if (::unlink(record.c_str()) != 0 && errno != ENOENT) return base::Fail(base::PathError("remove", record, errno));

  if (auto dir = ssl::certDir(site->Name)) (void)account::removeTree(*dir);
  (void)state::ForgetCertAttempt(site->Name);

  if (node->HasRole("dns") && site->DNSLocal()) domainCalls().removeLocalZone(ctx, *node, site->Name);
  // A failure to drop the mail records does not stop the removal. The DKIM key goes with or
  // without purge; the stored mail goes only with it.
  if (node->HasRole("mail")) {
    if (base::Error err = domainCalls().mailDropDomain(site->Name))
      ctx.Warnf("[kelvra] warning: mail records not removed: %v", err);
    (void)account::removeTree(mail::dkimDir(site->Name));
    if (purge) (void)removeBelowHome(*site, site->Home() + "/imap/" + site->Name);
  }
  if (purge) {
    // A da root lies inside the parent website, so just that directory may go. Otherwise the
    // website's whole directory under domains is removed.
    const bool da = site->IsSubdomain() && site->DocrootStyle == "da";
    (void)removeBelowHome(*site, da ? site->Docroot() : site->Home() + "/domains/" + site->Name);
  }
  // Converges the whole node on the records that are left. An error here is returned although the
  // website's record is already gone.
  if (base::Error err = lifecycle::reconcile(ctx, *node)) return base::Fail(err);
  DomainView v = domainView(*site, shownPHP(state::PHPRegistryFor("fpm"), site->PHP));
  ctx.Logf("domain %s removed", site->Name);
  return v;
}

base::Result<DomainList> domainList() {
  auto all = state::ListDomains();
  if (!all) return base::Fail(all.error());
  // Read once and shared by all rows.
  const auto registry = state::PHPRegistryFor("fpm");
  DomainList out;
  for (const state::Domain& d : *all) out.Views.push_back(domainView(d, shownPHP(registry, d.PHP)));
  return out;
}

// Adding and removing are marked Mutates, listing is not. domainAdd already has the signature a
// handler needs; the lambdas adapt the other two, which take plain arguments or none.
void registerDomains() {
  opreg::Register<DomainAddParams, DomainView>(
      {.Name = "domain.add", .Summary = "Add a domain to an account", .Method = "POST", .Path = "/v1/domains",
       .CLI = "domain add", .Mutates = true, .Billable = true},
      domainAdd);
  opreg::Register<DomainRemoveParams, DomainView>(
      {.Name = "domain.remove", .Summary = "Remove a domain", .Method = "DELETE", .Path = "/v1/domains/{domain}",
       .CLI = "domain remove", .Mutates = true, .Destructive = true},
      [](opreg::Ctx& ctx, const DomainRemoveParams& p) { return domainRemove(ctx, p.Domain, p.Purge); });
  opreg::Register<DomainListParams, DomainList>(
      {.Name = "domain.list", .Summary = "List domains", .Method = "GET", .Path = "/v1/domains",
       .CLI = "domain list"},
      [](opreg::Ctx&, const DomainListParams&) { return domainList(); });
}

}  // namespace kelvra::web
