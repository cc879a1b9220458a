/*
 * Builds the answer to an address-migration command from a record and the node's state, and turns
 * it into text. ipMigrationView copies the record, derives its phase, lists the domains on the old
 * and the new address, attaches the checklist and lets the phase pick the next step and its
 * blockers. The Text methods only format what a view already holds. Nothing here changes or saves
 * the record.
 */
#include "ip/migrate_view.hpp"

#include "base/fmt.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "textfmt/text.hpp"

namespace kelvra::ip {
namespace {

// The parameters run key, text, args, while opreg::Message is filled as key, args, text. The args
// repeat the address already formatted into the text.
opreg::Message msg(std::string key, std::string text, std::map<std::string, std::string> args) {
  return opreg::Message{std::move(key), std::move(args), std::move(text)};
}

}  // namespace

// The flag of Effective picks the address family. A match in either one is enough, so a domain
// with just one of its two addresses here still counts.
bool movesWith(const state::IPLadder& ladder, const state::Domain& d, std::string_view address) {
  return ladder.Effective(d, false) == address || ladder.Effective(d, true) == address;
}

// The PTR and third-party items do not depend on the node, so the result is never empty. The mail
// and glue items need the matching role.
std::vector<opreg::Message> ipMigrateChecklist(const state::NodeState& node, const IPMigration& m) {
  std::vector<opreg::Message> out;
  out.push_back(msg("ipmig.owner.ptr",
                    base::Sprintf("reverse DNS (PTR) for %s: ask the network's owner to point it at a name that "
                                  "resolves back to it, then run `kelvctl ip list --refresh`",
                                  m.To),
                    {{"to", m.To}}));
  // If the node does not list the new address, its PTR is unknown rather than missing, and the
  // mail warning is left out.
  const state::NodeIP* to = node.FindIP(m.To);
  if (to && to->PTR.empty() && node.HasRole("mail"))
    out.push_back(msg("ipmig.owner.mail",
                      base::Sprintf("until that PTR exists, mail sent from %s will be filtered by most receivers", m.To),
                      {{"to", m.To}}));
  if (node.HasRole("dns"))
    out.push_back(msg("ipmig.owner.glue",
                      base::Sprintf("glue records: any nameserver name pointing at %s has to be re-registered at the "
                                    "registry of its parent domain \xE2\x80\x94 check with `kelvctl dns nameserver glue "
                                    "<name>`",
                                    m.From),
                      {{"from", m.From}}));
  out.push_back(msg("ipmig.owner.thirdParty",
                    base::Sprintf("firewalls and allow-lists at third parties that name %s", m.From), {{"from", m.From}}));
  return out;
}

IPMigrationView ipMigrationView(const state::NodeState& node, const IPMigration& m) {
  IPMigrationView v;
  v.Migration = m;
  v.Phase = m.Phase();
  // A failed listing is not reported: both serving lists stay empty and the rest of the view is
  // still built.
  if (auto domains = state::ListDomains()) {
    const Ladder ladder = ladderOf(node);
    v.ServingOld = ladder->DomainsOn(*domains, m.From);
    v.ServingNew = ladder->DomainsOn(*domains, m.To);
  }
  v.Checklist = ipMigrateChecklist(node, m);
  // "done" and "stopped" match no branch, so Next stays empty, Text prints no next line and the
  // JSON drops the field.
  if (v.Phase == "preflight") {
    v.Next = "preflight";
  } else if (v.Phase == "ttl") {
    v.Next = "ttl";
  } else if (v.Phase == "overlap") {
    v.Next = "overlap";
    // This phase implies a TTL section, so m.TTL can be dereferenced. A WaitUntil that does not
    // parse adds no blocker. With a wait until 13:10:00, a call at 12:10:00 reports 1h0m0s left,
    // and at 13:10:00 exactly nothing blocks.
    if (auto until = base::ParseRFC3339(m.TTL->WaitUntil)) {
      const base::Time now = base::Time::Now();
      if (until->After(now))
        v.Blocked.push_back(base::Sprintf("resolvers may still hold the old answer until %s (%s left) \xE2\x80\x94 "
                                          "--force repoints anyway",
                                          m.TTL->WaitUntil, roundedLeft(until->Sub(now))));
    }
  } else if (v.Phase == "drain") {
    v.Next = "measure";
    // The overlap section alone brings on this phase, so the drain section may be absent and needs
    // its own check.
    if (m.Drain) v.Blocked.push_back(m.Drain->Reason);
  } else if (v.Phase == "release") {
    v.Next = "release";
  }
  return v;
}

// Sections print in the order of the steps, each only if present. Trailing newlines are trimmed at
// the end, so the caller adds its own.
std::string IPMigrationView::Text() const {
  const IPMigration& m = Migration;
  std::string out = base::Sprintf("%s  %s \xE2\x86\x92 %s  (%s, %s)\n", m.ID, m.From, m.To, m.Family, m.Type);
  out += base::Sprintf("  phase      %s\n", Phase);
  if (!m.Note.empty()) out += base::Sprintf("  note       %s\n", m.Note);
  if (m.Preflight) {
    out += base::Sprintf("  preflight  %s on %s, agent reachable: %v\n", m.To, m.Preflight->Iface,
                         m.Preflight->AgentReachable);
    for (const auto& c : m.Preflight->Checks)
      out += base::Sprintf("             %s %s \xE2\x80\x94 %s\n", c.OK ? "ok" : "!!", c.Name, c.Detail);
  }
  if (m.TTL) {
    out += base::Sprintf("  ttl        %d records in %d zone(s) at %ds (was %ds); safe to repoint after %s\n",
                         m.TTL->Records, m.TTL->Zones.size(), m.TTL->TTL, m.TTL->PreviousTTL, m.TTL->WaitUntil);
    if (!m.TTL->External.empty())
      out += base::Sprintf("             zones we do not serve: %s\n", textfmt::Join(m.TTL->External, ", "));
  }
  if (m.Overlap) {
    out += base::Sprintf("  overlap    since %s; %d site(s) answer on both addresses\n", m.Overlap->At,
                         m.Overlap->Sites.size());
    if (!m.Overlap->DNS.empty()) out += base::Sprintf("             DNS: %s\n", textfmt::Join(m.Overlap->DNS, ", "));
    if (!m.Overlap->SPF.empty()) out += base::Sprintf("             SPF: %s\n", textfmt::Join(m.Overlap->SPF, ", "));
  }
  if (m.Drain) {
    out += base::Sprintf("  drain      %s\n", m.Drain->Reason);
    // Only the newest sample, the last in the vector, is shown; back() needs the vector to be
    // non-empty.
    if (!m.Drain->Samples.empty()) {
      const IPMigSample& s = m.Drain->Samples.back();
      if (s.Measured)
        out += base::Sprintf("             last %dh: %d request(s) on %s, %d on %s (%.2f%%)\n", s.WindowHours, s.Old,
                             m.From, s.New, m.To, s.SharePct);
      else
        out += base::Sprintf("             last %dh: no log line carried a local address\n", s.WindowHours);
    }
  }
  if (m.Released) out += base::Sprintf("  released   %s, old address removed: %v\n", m.Released->At, m.Released->Removed);
  if (!m.StoppedAt.empty()) out += base::Sprintf("  stopped    %s \xE2\x80\x94 %s\n", m.StoppedAt, m.StopReason);
  for (const auto& b : Blocked) out += base::Sprintf("  blocked    %s\n", b);
  if (!Next.empty()) out += base::Sprintf("  next       kelvctl ip migrate %s %s\n", Next, m.ID);
  if (!Checklist.empty()) {
    out += "\nOnly the network's owner can do these \xE2\x80\x94 Kelvra cannot, and does not pretend to:\n";
    for (const auto& c : Checklist) out += base::Sprintf("  - %s\n", c.Text);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string IPMigrationList::Text() const {
  if (Views.empty()) return "no address migrations on this node";
  std::string out = base::Sprintf("%-26s %-20s %-20s %s\n", "ID", "FROM", "TO", "PHASE");
  for (const auto& v : Views)
    out += base::Sprintf("%-26s %-20s %-20s %s\n", v.Migration.ID, v.Migration.From, v.Migration.To, v.Phase);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Encodes the list as its Views alone, so the JSON is a bare array and not an object with a
// "views" key; decode mirrors this. The descriptor is built on the first call and its address
// stays valid afterwards.
const base::TypeDesc* kelvra_describe(const IPMigrationList*) {
  using kv_self = IPMigrationList;
  static const base::TypeDesc desc = [] {
    auto t = base::RecordType<IPMigrationList>("IPMigrationList", {KV_FIELD(Views, R"(json:"views")")});
    t.encode = [](const void* p, base::Format) {
      return base::EncodeJSON(base::RefOf(static_cast<const IPMigrationList*>(p)->Views));
    };
    t.decode = [](void* p, const base::Node& n, base::Format) {
      return base::DecodeJSON(n, &static_cast<IPMigrationList*>(p)->Views, base::TypeOf<std::vector<IPMigrationView>>());
    };
    return t;
  }();
  return &desc;
}

}  // namespace kelvra::ip
