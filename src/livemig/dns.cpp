#include "livemig/dns.hpp"

#include <algorithm>
#include <optional>
#include <set>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "opreg/failure.hpp"
#include "state/names.hpp"
#include "textfmt/text.hpp"
#include "zone/provider.hpp"
#include "zone/zone_import.hpp"

namespace kelvra::livemig {

namespace {

std::string lowerNoDot(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  return base::ascii::ToLower(name);
}

base::Result<std::vector<dns::DNSRR>> transfer(std::string_view server, std::string_view zone) {
  auto& axfr = zone::importWire().axfr;
  return axfr ? axfr(server, zone) : dns::axfrFrom(server, zone);
}

std::string firstLineOf(const base::Error& e) { return textfmt::firstLine(base::ascii::TrimSpace(e.Message())); }

}  // namespace

std::vector<std::string> dkimSelectorsIn(const std::vector<dns::DNSRR>& rrs, std::string_view zone) {
  const std::string z = base::ascii::ToLower(zone);
  std::set<std::string> seen;
  for (const dns::DNSRR& rr : rrs) {
    const std::string owner = lowerNoDot(rr.Name);
    const bool dkim = owner.find("._domainkey.") != std::string::npos || owner.ends_with("._domainkey");
    if (dkim && owner.ends_with(z)) seen.insert(owner);
  }
  std::vector<std::string> out(seen.begin(), seen.end());
  std::stable_sort(out.begin(), out.end(),
                   [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
  return out;
}

std::vector<std::string> truncateList(const std::vector<std::string>& list, size_t limit) {
  if (limit >= list.size()) return list;
  std::vector<std::string> out(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(limit));
  out.push_back(base::Sprintf("and %d more", static_cast<int64_t>(list.size() - limit)));
  return out;
}

namespace {

// The account other than `account` that governs `name`, if any.
std::optional<std::string> otherHolder(std::string_view name, std::string_view account,
                                       const std::vector<state::NameHolder>& holders) {
  for (const state::NameHolder* h : state::GoverningHolders(name, holders))
    if (h->Account != account) return h->Account;
  return std::nullopt;
}

}  // namespace

base::Error zoneOfMigration(std::string_view zone, std::string_view account, bool held) {
  const std::string z = lowerNoDot(base::ascii::TrimSpace(zone));
  auto holders = state::ListNameHolders();
  if (!holders)
    return opreg::Fail("conflict", "zone",
                       base::Sprintf("who holds %s cannot be told (%v); nothing of it is migrated", z, holders.error()));
  if (auto other = otherHolder(z, account, *holders))
    return opreg::Fail("conflict", "zone", base::Sprintf("%s belongs to %s, not to %s", z, *other, account));
  if (held && !state::HeldBy(z, account, *holders))
    return opreg::Fail("conflict", "zone", base::Sprintf("%s is no domain of %s on this node", z, account));
  return nullptr;
}

base::Result<liveZonePull> pullSourceZone(const opreg::Ctx& ctx, const liveDNSJob& job) {
  const std::string zone = lowerNoDot(job.Zone);
  if (zone.empty()) return base::Fail(opreg::Fail("invalid_parameter", "zone", "name the zone to read"));
  std::vector<std::string> servers;
  if (!job.Server.empty()) {
    servers.push_back(job.Server);
  } else {
    auto ns = dns::authoritativeServers(zone);
    if (!ns)
      return base::Fail(opreg::Fail(
          "not_found", "zone",
          base::Sprintf("nothing is delegated for %s, so there is no source nameserver to read it from: %v", zone,
                        ns.error())));
    ctx.Logf("%s is delegated to %s", zone, textfmt::Join(ns->names, ", "));
    servers = ns->addresses;
  }
  if (servers.empty())
    return base::Fail(opreg::Fail("not_found", "zone", base::Sprintf("no nameserver address for %s", zone)));

  liveZonePull pull{.Zone = zone};
  if (!job.NoAXFR) {
    for (const std::string& server : servers) {
      auto rrs = transfer(server, zone);
      if (!rrs) {
        ctx.Logf("%s does not allow a zone transfer to this node (%s)", server, firstLineOf(rrs.error()));
        continue;
      }
      pull.Server = server;
      pull.Method = "axfr";
      pull.Complete = true;
      pull.RRsets = zone::rrsToRRsets(zone, *rrs);
      pull.DKIM = dkimSelectorsIn(*rrs, zone);
      ctx.Logf("AXFR from %s: %d rrset(s)", server, static_cast<int64_t>(pull.RRsets.size()));
      return pull;
    }
  }
  std::vector<std::string> extra;
  if (auto s = zone::dnsSurface()) extra = zone::knownNames(s->node, s->dns);
  const std::vector<dns::DNSRR> rrs = zone::scanZone(servers.front(), zone, extra);
  pull.Server = servers.front();
  pull.Method = "scan";
  pull.Complete = false;
  pull.RRsets = zone::rrsToRRsets(zone, rrs);
  pull.DKIM = dkimSelectorsIn(rrs, zone);
  ctx.Logf("scan of %s via %s: %d rrset(s), %d DKIM selector(s)", zone, pull.Server,
           static_cast<int64_t>(pull.RRsets.size()), static_cast<int64_t>(pull.DKIM.size()));
  return pull;
}

base::Result<int64_t> applyPulledZone(const opreg::Ctx& ctx, const state::Account& account, const liveZonePull& pull) {
  auto b = zone::providerForZone(ctx, pull.Zone);
  if (!b) return base::Fail(b.error());
  zone::rememberZoneIDRead(b->provider.get(), b->binding ? &*b->binding : nullptr);
  dns::Provider& p = *b->provider;
  auto exists = p.ZoneExists(pull.Zone);
  if (!exists) return base::Fail(exists.error());
  if (!*exists)
    return base::Fail(opreg::Fail(
        "not_found", "zone",
        base::Sprintf("zone %s does not exist on this node yet; create it first with `kelvctl dns zone add %s "
                      "--account %s`, then run this step to fill it from the source",
                      pull.Zone, pull.Zone, account.Username)));
  // Written only into a zone of hers, whatever the source or the operator
  // named.
  if (base::Error e = zoneOfMigration(pull.Zone, account.Username, true)) return base::Fail(e);
  auto holders = state::ListNameHolders();
  if (!holders) return base::Fail(holders.error());
  std::vector<dns::RRSet> kept;
  for (const dns::RRSet& s : pull.RRsets) {
    const bool apex = lowerNoDot(s.Name) == pull.Zone;
    const std::string type = base::ascii::ToUpper(s.Type);
    if (apex && (type == "NS" || type == "SOA")) continue;
    // A name inside her zone that another account holds (an administrator
    // placed its site there) keeps its own records.
    if (auto other = otherHolder(lowerNoDot(s.Name), account.Username, *holders)) {
      ctx.Warnf("warning: the %s records of %s are left as they are: %s belongs to %s, not to %s", type,
                lowerNoDot(s.Name), lowerNoDot(s.Name), *other, account.Username);
      continue;
    }
    dns::RRSet w = s;
    w.ChangeType = "REPLACE";
    kept.push_back(std::move(w));
  }
  if (auto r = p.Apply(pull.Zone, kept); !r) return base::Fail(r.error());
  if (p.SupportsNotify())
    if (auto r = p.Notify(pull.Zone); !r)
      ctx.Warnf("warning: notifying the secondaries of %s failed: %v", pull.Zone, r.error());
  ctx.Logf("wrote %d rrset(s) into %s here", static_cast<int64_t>(kept.size()), pull.Zone);
  return static_cast<int64_t>(kept.size());
}

base::Error syncDNS(stepLog& log, LiveMigration& m, const state::Account& account, liveCredentials& creds,
                    LiveStepResult& result, const liveDNSJob& job) {
  (void)m;
  (void)creds;
  // Another account's zone is never read for her (and none is written
  // until it is hers here: applyPulledZone).
  if (base::Error e = zoneOfMigration(job.Zone, account.Username, false)) return e;
  auto pull = pullSourceZone(log.ctx, job);
  if (!pull) return pull.error();
  const auto sets = static_cast<int64_t>(pull->RRsets.size());
  const auto dkim = static_cast<int64_t>(pull->DKIM.size());
  result.Tool = pull->Method;
  result.Counts["rrsets"] += sets;
  result.Counts["dkim_selectors"] += dkim;
  for (const std::string& d : pull->DKIM) log.ctx.Logf("DKIM selector found: %s", d);
  if (!pull->Complete)
    result.Warnings.push_back(base::Sprintf(
        "%s did not allow a zone transfer, so the zone was enumerated: a scan cannot list a zone, and anything with "
        "an unusual name is missed. Check it with `kelvctl dns zone diff %s` before the delegation moves",
        pull->Server, pull->Zone));
  if (sets == 0)
    return opreg::Fail("empty_zone", "zone",
                       base::Sprintf("%s answered nothing at all for %s. That is a failed read, not an empty zone — "
                                     "check the nameserver and try `--server`",
                                     pull->Server, pull->Zone));
  LiveItem item{.Name = pull->Zone, .Status = "OK", .Counts = {{"rrsets", sets}, {"dkim", dkim}}};
  if (job.DryRun || !job.Apply) {
    item.Detail = base::Sprintf("%s from %s: %d rrset(s), %d DKIM selector(s) — not applied", pull->Method,
                                pull->Server, sets, dkim);
  } else {
    auto written = applyPulledZone(log.ctx, account, *pull);
    if (!written) return written.error();
    result.Counts["applied"] += *written;
    item.Detail = base::Sprintf("%s from %s: %d rrset(s) written here", pull->Method, pull->Server, *written);
  }
  result.Items.push_back(std::move(item));
  return nullptr;
}

std::vector<imports::ImportCheck> verifyZoneCompleteness(const opreg::Ctx& ctx, std::string_view zone,
                                                         std::string_view resolver, const liveZonePull* pull) {
  const std::string name(zone);
  if (!pull || pull->RRsets.empty())
    return {{"zone", name, "FAIL", "nothing was read from the source, so there is nothing to compare against"}};
  auto b = zone::providerForZone(ctx, zone);
  if (!b) return {{"zone", name, "FAIL", firstLineOf(b.error())}};
  zone::rememberZoneIDRead(b->provider.get(), b->binding ? &*b->binding : nullptr);
  auto local = b->provider->GetZone(zone::normZone(zone));
  if (!local) return {{"zone", name, "FAIL", firstLineOf(local.error())}};
  std::set<std::string> served;
  for (const dns::RRSet& s : local->RRsets) served.insert(lowerNoDot(s.Name) + "|" + s.Type);

  std::vector<imports::ImportCheck> rows;
  std::vector<std::string> missing;
  const std::string apex = lowerNoDot(zone);
  for (const dns::RRSet& s : pull->RRsets) {
    if (s.Type == "NS" && lowerNoDot(s.Name) == apex) continue;
    const std::string key = lowerNoDot(s.Name) + "|" + s.Type;
    if (!served.contains(key)) missing.push_back(key);
  }
  std::sort(missing.begin(), missing.end());
  if (!missing.empty())
    rows.push_back({"zone", name, "FAIL",
                    base::Sprintf("%d rrset(s) read from the source are not served here: %s",
                                  static_cast<int64_t>(missing.size()), textfmt::Join(truncateList(missing, 8), ", "))});
  else
    rows.push_back({"zone", name, "OK",
                    base::Sprintf("all %d rrset(s) read from the source are served here",
                                  static_cast<int64_t>(pull->RRsets.size()))});
  for (const std::string& d : pull->DKIM) {
    if (served.contains(d + "|TXT") || served.contains(d + "|CNAME"))
      rows.push_back({"dkim", d, "OK", "carried over"});
    else
      rows.push_back({"dkim", d, "FAIL",
                      "found on the source and not served here — outgoing mail signed with this selector will fail "
                      "to verify"});
  }
  if (!resolver.empty()) {
    const std::string r(resolver);
    auto soa = dns::soaAt(resolver, zone);
    if (!soa)
      rows.push_back({"resolver", r, "WARN", firstLineOf(soa.error())});
    else if (*soa)
      rows.push_back({"resolver", r, "OK",
                      base::Sprintf("the public resolver reaches serial %d", static_cast<int64_t>((*soa)->Serial))});
    else
      rows.push_back({"resolver", r, "WARN",
                      "the public resolver does not see this node as authoritative yet — expected until the "
                      "delegation moves"});
  }
  return rows;
}

}  // namespace kelvra::livemig
