/*
 * Decides which operations a node refuses because it lacks a role, and reports the outcome. A
 * fixed list of gated names is matched once against ordered prefix rules, giving a shared map from
 * operation to rule that the per-request check and the sorted listing both read. The capabilities
 * operation runs that same check over the listing for the node's current roles, so the report and
 * the gate cannot disagree. Its last result is kept and reused until the node text or the number
 * of registered operations changes.
 */
#include "api/roles.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "base/fmt.hpp"
#include "opreg/registry.hpp"
#include "state/node.hpp"
#include "state/node_text.hpp"

namespace kelvra::api {

namespace {

struct Rule {
  std::string_view role;
  // Each prefix ends in a dot so that it matches a whole name part: "php." does not catch
  // "phpmyadmin.signon", which belongs to db, and "mail." does not catch "mailbox.add".
  std::vector<std::string_view> prefixes;
  std::string_view why;
};

// Order matters because the first matching rule wins. The narrow "mail.relayhost." stands before
// the mail rule, so mail.relayhost.set needs the web role; behind it, "mail." would claim the
// name. mail.relay.add does not carry the longer prefix and stays with mail. Other code keeps
// pointers to these elements, so the vector must not change after it is built.
const std::vector<Rule>& rules() {
  static const std::vector<Rule> r = {
      {"dns", {"dns."}, "zones, records, DNSSEC and replication belong to a DNS node; a node without the role has no PowerDNS to change"},
      {"web", {"mail.relayhost."}, "a relay through a mail server belongs to a web server without the mail role"},
      {"mail", {"mailbox.", "alias.", "autoresponder.", "mail.", "webmail.", "rspamd."},
       "mailboxes, aliases, autoresponders, mail routing and the spam filter belong to a mail node"},
      {"db", {"db.", "phpmyadmin."}, "databases, database users and phpMyAdmin belong to a database node"},
      {"web", {"domain.", "ssl.", "php.", "webapps.", "wp."},
       "websites, certificates, PHP and web applications belong to a web node"},
      {"ftp", {"ftp."}, "FTP accounts exist only where the FTP server does"},
  };
  return r;
}

// The gated operations; each one's role is that of the first rule whose
// prefix it carries.
constexpr std::string_view kGated[] = {
    // db
    "db.add", "db.check", "db.engine.set", "db.export", "db.grant", "db.host.add", "db.host.remove", "db.import",
    "db.limits.default", "db.limits.set", "db.optimize", "db.peer.add", "db.peer.remove", "db.series.set",
    "db.passwd", "db.remove", "db.repair", "db.tuner.apply", "db.tuner.rollback", "db.revoke", "db.user.add",
    "db.user.remove", "phpmyadmin.signon", "phpmyadmin.grant",
    // dns
    "dns.credential.remove", "dns.credential.set", "dns.dnssec.default", "dns.dnssec.disable", "dns.dnssec.enable",
    "dns.nameserver.clear", "dns.nameserver.create", "dns.nameserver.delete", "dns.nameserver.set", "dns.notify",
    "dns.primary.add", "dns.primary.remove", "dns.provider.default", "dns.provider.set", "dns.provider.unset",
    "dns.record.add", "dns.record.remove", "dns.secondary.add", "dns.secondary.remove", "dns.sync", "dns.tsig.remove",
    "dns.tsig.set", "dns.zone.add", "dns.zone.remove",
    // ftp
    "ftp.add", "ftp.password", "ftp.remove",
    // mail
    "alias.add", "alias.remove", "autoresponder.clear", "autoresponder.set", "mail.disable", "mail.enable",
    "mail.gateway.clear", "mail.gateway.plan", "mail.gateway.set", "mail.smarthost.clear", "mail.smarthost.set",
    "mail.relay.add", "mail.relay.remove", "mailbox.add", "mailbox.password", "mailbox.quota", "mailbox.remove",
    "webmail.domain.set", "webmail.sso", "mail.limits.set", "mailbox.senders.add", "mailbox.senders.remove",
    "mailbox.spam.set", "rspamd.learn", "mail.mtasts.set", "mail.reports.set", "mail.security.collect",
    "mail.hostname.set", "mail.queue.bounce", "mail.queue.deliver", "mail.queue.delete", "mail.queue.hold",
    "mail.queue.release",
    // web
    "mail.relayhost.set", "mail.relayhost.clear", "domain.add", "domain.alias.add", "domain.alias.remove",
    "domain.alias.update", "domain.docroot.revert", "domain.docroot.set", "domain.protect.add",
    "domain.protect.remove", "domain.protect.user.remove", "domain.protect.user.set", "domain.remove", "php.add",
    "php.ext.disable", "php.ext.enable", "php.override.set", "php.override.unset", "php.policy.ext.allow",
    "php.policy.ext.deny", "php.policy.set", "php.policy.unset", "php.remove", "php.set", "ssl.install", "ssl.issue",
    "ssl.renew", "ssl.ca.set", "ssl.testca.sync", "ssl.testca.fleet", "webapps.set", "wp.install", "wp.attach",
    "wp.detach", "wp.inspect", "wp.plugin.activate", "wp.plugin.deactivate", "wp.scan", "wp.screenshot",
    "wp.update", "wp.vuln.sync", "wp.debug", "wp.harden.apply", "wp.harden.revert", "wp.indexing", "wp.maintenance",
    "wp.policy.apply", "wp.policy.set", "wp.protect", "wp.safe-update", "wp.snapshot.create", "wp.snapshot.remove",
    "wp.snapshot.restore", "wp.clone", "wp.clone.forget", "wp.push", "wp.login", "wp.cron.set", "wp.cron.run",
    "wp.bulk", "webapps.pma.remote",
};

// Null means that no rule has a prefix of this name. Surface reads the rule without testing for
// null, so a name added to the gated list needs a matching prefix above.
const Rule* ruleOf(std::string_view name) {
  for (auto& r : rules())
    for (auto p : r.prefixes)
      if (name.starts_with(p)) return &r;
  return nullptr;
}

// Operation name to its rule.
const std::map<std::string, const Rule*, std::less<>>& ruleTable() {
  static const auto* t = [] {
    auto* m = new std::map<std::string, const Rule*, std::less<>>;
    for (auto n : kGated) m->emplace(std::string(n), ruleOf(n));
    return m;
  }();
  return *t;
}

// The separator depends on whether anything has been written yet: "web" and "db" give "web, db",
// and an empty list gives an empty text.
std::string join(const std::vector<std::string>& v) {
  std::string out;
  for (auto& s : v) out += (out.empty() ? "" : ", ") + s;
  return out;
}

}  // namespace

// An empty result means that no role is needed. An operation that does not mutate is never gated,
// even if its name is in the list.
std::string RoleFor(const opreg::Op& op) {
  if (!op.Mutates) return "";
  auto it = ruleTable().find(op.Name);
  return it == ruleTable().end() || !it->second ? "" : std::string(it->second->role);
}

std::string Why(const std::string& role) {
  for (auto& r : rules())
    if (r.role == role) return std::string(r.why);
  return "";
}

// Nothing is refused when the operation needs no role or when the node lists no roles at all. With
// roles {"web"}, a mutating db.add is refused for lack of db, while ssl.issue passes.
std::optional<Refusal> Check(const opreg::Op& op, const std::vector<std::string>& node_roles) {
  std::string role = RoleFor(op);
  if (role.empty() || node_roles.empty()) return std::nullopt;
  if (std::find(node_roles.begin(), node_roles.end(), role) != node_roles.end()) return std::nullopt;
  // The lookup can be dereferenced because a non-empty role proves that the entry and its rule
  // exist. The reason is read from the operation's own rule and not through Why, which knows only
  // the role: web has two rules with different reasons.
  return Refusal{op.Name, role, std::string(ruleTable().find(op.Name)->second->why), node_roles};
}

const std::vector<SurfaceEntry>& Surface() {
  // The table is fixed: sorted once, on first use.
  static const std::vector<SurfaceEntry>* surface = [] {
    auto* out = new std::vector<SurfaceEntry>;
    for (auto& [name, rule] : ruleTable()) out->push_back({name, std::string(rule->role), std::string(rule->why)});
    // The map yields names in order across all roles; this groups them by role and keeps names
    // ascending within each.
    std::stable_sort(out->begin(), out->end(),
                     [](auto& a, auto& b) { return a.Role != b.Role ? a.Role < b.Role : a.Op < b.Op; });
    return out;
  }();
  return *surface;
}

// Builds the text form from the two lists alone. With 90 allowed and 3 refused operations the
// second line reads "93, of which 3 refused". Every later part starts with its own line feeds, so
// the text ends without one.
std::string CapabilityView::Text() const {
  std::string t = base::Sprintf("roles      %s\n", join(Roles));
  t += base::Sprintf("gated ops  %d, of which %d refused on this node", Allowed.size() + Refused.size(), Refused.size());
  // The set reduces the refusals to one section per role, in alphabetical order.
  std::set<std::string> roles;
  for (auto& r : Refused) roles.insert(r.Role);
  for (auto& role : roles) {
    t += base::Sprintf("\n\nrefused: %s role not installed", role);
    // A role with two rules shows the reason of each rule that refused something.
    std::vector<std::string> whys;
    // Keeps each reason once, in the order the refusals first bring it up.
    for (auto& r : Refused)
      if (r.Role == role && std::find(whys.begin(), whys.end(), r.Why) == whys.end()) whys.push_back(r.Why);
    for (auto& w : whys) t += "\n  " + w;
    for (auto& r : Refused)
      if (r.Role == role) t += "\n    " + r.Op;
  }
  if (Refused.empty()) t += "\n\nthis node holds every role its gated operations need";
  return t;
}

namespace {

struct NoParams {};
KV_RECORD(NoParams);

// The view is a function of node.yaml's text and the registry, so the last
// one is answered again while both are unchanged. The file is still read on
// every request, so a change shows at once; the lock guards only the pointer,
// and each request copies the view outside it.
struct KeptCapabilities {
  // The whole text is compared, so even an edit that leaves the roles alone causes a rebuild.
  std::string text;
  // The count can stand for the registry's content because operations are only added, never taken
  // out.
  size_t ops = 0;
  CapabilityView view;
};

// A failed read or decode returns its error and leaves the kept view as it was; an old view is not
// served in place of an unreadable node text.
base::Result<CapabilityView> nodeCapabilities(opreg::Ctx&, const NoParams&) {
  // Never destroyed: a connection still being served at exit may ask.
  static auto& mu = *new std::mutex;
  static auto& last = *new std::shared_ptr<const KeptCapabilities>;
  auto text = state::ReadNodeText();
  if (!text) return base::Fail(text.error());
  // Counted before the lookups below: if an operation is registered in between, the next request
  // sees a higher count and builds the view again.
  const size_t ops = opreg::Registered().size();  // the registry only grows
  std::shared_ptr<const KeptCapabilities> kept;
  {
    std::lock_guard lock(mu);
    // The copied pointer shares ownership, so the view stays alive for this request even if
    // another one replaces it meanwhile.
    kept = last;
  }
  // The pointer is null until the first view has been built.
  if (kept && kept->ops == ops && kept->text == *text) return kept->view;
  auto node = state::DecodeNode(*text);
  if (!node) return base::Fail(node.error());
  CapabilityView v;
  v.Roles = node->Roles;
  for (auto& e : Surface()) {
    const opreg::Op* op = opreg::Lookup(e.Op);
    // A gated name that is not registered goes into neither list, so the totals cover only
    // operations this process really offers.
    if (!op) continue;
    // Uses the registered operation, since Check also depends on its Mutates flag; one that does
    // not mutate counts as allowed.
    if (auto r = Check(*op, node->Roles)) v.Refused.push_back({r->Op, r->Role, r->Why});
    else v.Allowed.push_back(e.Op);
  }
  // The text may be moved out here because the decoding and comparison that needed it are done;
  // the view is copied, as it is also returned.
  kept = std::make_shared<const KeptCapabilities>(KeptCapabilities{std::move(*text), ops, v});
  // The lock was not held while building, so two requests may build at once and the later one
  // stays. If that one came from older text, the comparison on the next request notices and
  // rebuilds.
  std::lock_guard lock(mu);
  last = std::move(kept);
  return v;
}

}  // namespace

// The operation is absent from the gated list, so a node can be asked for its capabilities
// whatever roles it has.
void registerCapabilities() {
  opreg::Register<NoParams, CapabilityView>({.Name = "node.capabilities",
                                             .Summary = "Which operations this node refuses for lack of a role",
                                             .Method = "GET",
                                             .Path = "/v1/node/capabilities",
                                             .CLI = "capabilities",
                                             .AIHidden = true},
                                            nodeCapabilities);
}

}  // namespace kelvra::api
