/*
 * Carries a node's sites from one address to another through separate commands that share nothing
 * but the saved migration record. Start writes the plan; preflight, ttl and overlap then each fill
 * a section of that record, and the later steps refuse to run until the section they depend on is
 * there. Overlap rewrites bindings, reconciles the node and repoints DNS, after which measure
 * samples the access logs and release gives up the old address. Stop undoes the move at any point
 * before the end. Each step works on freshly loaded copies and saves the migration near its end,
 * so an early failure leaves its section unrecorded.
 */
#include "ip/migrate.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>

#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/json.hpp"
#include "base/paths.hpp"
#include "base/time.hpp"
#include "ip/addresses.hpp"
#include "ip/dns_follow.hpp"
#include "ip/netplan.hpp"
#include "lifecycle/reconcile.hpp"
#include "opreg/ctx.hpp"
#include "opreg/failure.hpp"
#include "state/addresses.hpp"
#include "stats/accesslog.hpp"
#include "sys/host.hpp"
#include "sys/run.hpp"

namespace kelvra::ip {
namespace {

// In seconds. It is the ceiling the ttl step lowers records to and also the floor of the recorded
// previous TTL, so the wait after that step is at least 300 seconds.
constexpr int64_t kLowTTL = 300;

std::string now() { return migrationStamp(base::Time::Now()); }

base::Error outOfOrder(std::string message) { return opreg::Fail("out_of_order", "id", std::move(message)); }

// A migration that is done or stopped moves nothing any more: a stop after
// a release would point sites back at an address that may have left the node.
base::Error refuseEnded(const IPMigration& m) {
  const std::string phase = m.Phase();
  if (phase != "done" && phase != "stopped") return {};
  return outOfOrder(base::Sprintf("migration %s is %s \xE2\x80\x94 it has ended and its steps cannot run again; plan a "
                                  "new one with: kelvctl ip migrate start",
                                  m.ID, phase == "done" ? "done (the old address was released)" : "stopped"));
}

// Private copies of both records: a change made to them is lost unless the step saves it.
struct Loaded {
  IPMigration m;
  state::NodeState node;
};

// Status comes through here as well, so neither root nor a running migration is demanded; openStep
// adds both.
base::Result<Loaded> loadMigration(std::string_view id) {
  auto m = LoadIPMigration(id);
  if (!m) return base::Fail(m.error());
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  node->EnsurePrimaryIPs();
  return Loaded{std::move(*m), std::move(*node)};
}

// Root, the migration and the node, and no ended migration.
base::Result<Loaded> openStep(std::string_view id) {
  if (base::Error e = sys::RequireRoot()) return base::Fail(e);
  auto l = loadMigration(id);
  if (!l) return base::Fail(l.error());
  if (base::Error e = refuseEnded(l->m)) return base::Fail(e);
  return l;
}

// The verdict depends on the time passed in, so the stored Ready and Reason are a snapshot.
// Without a drain section there is nowhere to keep them and nothing changes.
void storeVerdict(IPMigration& m, base::Time t) {
  auto [ready, reason] = DrainVerdict(m.Drain, t);
  if (!m.Drain) return;
  m.Drain->Ready = ready;
  m.Drain->Reason = reason;
}

// Works in memory only; the caller saves the node. Clearing by old address before a new entry is
// pushed is what keeps a repeated overlap step from piling up entries.
void dropOverlaps(state::NodeState& node, std::string_view from) {
  std::erase_if(node.IPOverlaps, [&](const state::IPOverlap& o) { return o.From == from; });
}

opreg::Message detailMsg(std::string key, std::string text, std::map<std::string, std::string> args = {}) {
  return opreg::Message{std::move(key), std::move(args), std::move(text)};
}

// An existing name is returned bare, with no message. The absent case gives the same sentence
// twice, once as plain text and once as a keyed message with the address as its argument.
std::pair<std::string, std::optional<opreg::Message>> ptrDetail(const std::string& ptr, const std::string& address) {
  if (!ptr.empty()) return {ptr, std::nullopt};
  std::string text = base::Sprintf("%s has no forward-confirmed reverse name yet \xE2\x80\x94 harmless for websites, "
                                   "filtered for outgoing mail",
                                   address);
  return {text, detailMsg("ipmig.check.noPtr", text, {{"address", address}})};
}

// The returned bool covers two things, the management address and the agent; a missing reverse
// name or default route does not turn it false. The blocking flag is separate: the preflight step
// fails on a failed blocking check and warns about the others.
std::pair<bool, std::vector<IPMigCheck>> preflightChecks(const state::NodeState& node, const IPMigration& m,
                                                         const IPView& added) {
  std::vector<IPMigCheck> checks;
  auto check = [&](std::string name, bool ok, std::string detail, std::optional<opreg::Message> msg, bool blocking) {
    checks.push_back({std::move(name), ok, std::move(detail), std::move(msg), blocking});
  };
  std::string detail = base::Sprintf("%s on %s", m.To, added.Iface);
  // Either answer is enough: the add step reported the address live, or it is found on an
  // interface now.
  check("new address configured", added.Live || state::InterfaceOf(m.To).Found, detail,
        detailMsg("ipmig.check.configuredDetail", detail, {{"address", m.To}, {"iface", added.Iface}}), true);
  // An empty field means the node has no management address in that family and is passed over.
  // Each one that is set must be found on an interface.
  bool intact = true;
  for (const std::string* a : {&node.IPv4, &node.IPv6})
    if (!a->empty() && !state::InterfaceOf(*a).Found) intact = false;
  // The text names the IPv4 address alone, so a node without one shows "-" even though its IPv6
  // address was checked too.
  const std::string reached = node.IPv4.empty() ? "-" : node.IPv4;
  detail = base::Sprintf("the node is still reached on %s", reached);
  check("management address intact", intact, detail,
        detailMsg("ipmig.check.managementDetail", detail, {{"address", reached}}), true);
  // systemctl is-active exits non-zero unless the unit is active, so a result that tests false
  // means the agent runs.
  const bool agent = !sys::RunQ("systemctl", {"is-active", "--quiet", "kelvra-agent.service"});
  detail = "kelvra-agent.service is running";
  check("agent answering", agent, detail, detailMsg("ipmig.check.agentDetail", detail), false);
  auto [ptrText, ptrMsg] = ptrDetail(added.PTR, m.To);
  check("reverse name (PTR)", !added.PTR.empty(), ptrText, ptrMsg, false);
  // Checked for an IPv4 target only, so an IPv6 migration yields four checks instead of five.
  if (!state::IsV6(m.To)) {
    detail = "the node still has an IPv4 default route";
    check("default route", defaultRoutes().v4, detail, detailMsg("ipmig.check.routeDetail", detail), true);
  }
  return {intact && agent, checks};
}

// An empty name means that no backend holds a zone for the domain; the provider is then null and
// must not be used.
struct ZoneOf {
  std::string name;
  std::unique_ptr<dns::Provider> provider;
  dns::Zone zone;
};

// Has three outcomes: an error when the backend or the zone cannot be read, an empty ZoneOf when
// nobody holds the zone, and a filled one otherwise. The caller has to test the name before
// touching the provider.
base::Result<ZoneOf> zoneOf(opreg::Ctx& ctx, const state::Domain& d) {
  // Brought to the form used for the lookup: "Example.Test." becomes "example.test".
  std::string name = base::ascii::ToLower(d.Name);
  while (!name.empty() && name.back() == '.') name.pop_back();
  HoldingBackend b = holdingBackend(&ctx, name);
  if (b.error) return base::Fail(b.error);
  ZoneOf out;
  if (!b.provider) return out;
  // The zone is read while b.zone still holds its name; the lines after it move that name and the
  // provider out of b.
  auto z = b.provider->GetZone(b.zone);
  if (!z) return base::Fail(z.error());
  out.name = std::move(b.zone);
  out.provider = std::move(b.provider);
  out.zone = std::move(*z);
  return out;
}

void sortNames(std::vector<std::string>& v) { std::sort(v.begin(), v.end()); }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string ifacePlanFile(std::string_view id) { return IPMigrationDir(id) + "/iface-plan.json"; }

std::optional<double> parseShare(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) i++;
  const size_t start = i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) i++;
  size_t digits = 0;
  while (i < text.size() && isDigit(text[i])) i++, digits++;
  if (i < text.size() && text[i] == '.') {
    i++;
    while (i < text.size() && isDigit(text[i])) i++, digits++;
  }
  if (digits == 0) return std::nullopt;
  // An exponent counts only when a digit follows it. For "2e1" the scan takes all three characters
  // and gives 20; for "1e+" it stays before the "e" and gives 1.
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    size_t j = i + 1;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) j++;
    if (j < text.size() && isDigit(text[j])) {
      while (j < text.size() && isDigit(text[j])) j++;
      i = j;
    }
  }
  // strtod needs a terminated string, which a string_view does not promise, hence the copy of just
  // the scanned part.
  const std::string number(text.substr(start, i - start));
  const double v = std::strtod(number.c_str(), nullptr);
  if (v < 0) return std::nullopt;
  return v;
}

// Picks the A and AAAA sets whose every record is the address. A set that also names another host
// is left out as a whole, because callers change a set's TTL as one. The address must already be
// in normalized form, since only the record contents are normalized here.
std::vector<dns::RRSet> recordsPointingAt(const dns::Zone& zone, std::string_view address) {
  std::vector<dns::RRSet> out;
  for (const auto& set : zone.RRsets) {
    // An empty set has to be skipped explicitly: the loop below would find no mismatch in it and
    // take it for a match.
    if ((set.Type != "A" && set.Type != "AAAA") || set.Records.empty()) continue;
    bool all = true;
    for (const auto& r : set.Records) {
      // Comparing normalized text lets different spellings of one IPv6 address match. Content that
      // does not parse as an address counts as a mismatch.
      auto a = state::NormalizeIP(r.Content);
      if (!a || *a != address) all = false;
    }
    if (all) out.push_back(set);
  }
  return out;
}

// Adds to the sample's counters instead of setting them, so one sample can collect several logs;
// closing the log is left to the caller. The unread bytes are buf[start, len): whole lines are
// consumed from the front, and more is read only when no newline is left in that range.
void scanAccessLog(std::FILE* log, int64_t earliest, std::string_view from, std::string_view to, IPMigSample& sample) {
  // The buffer doubles from 64 KiB to 512 KiB and then grows by one last byte, which leaves room
  // for a line of exactly 512 KiB together with its newline.
  constexpr size_t kStart = 64 << 10, kMax = (512 << 10) + 1;
  std::vector<char> buf(kStart);
  size_t start = 0, len = 0;
  bool eof = false;
  stats::AccessLine e;
  auto count = [&](std::string_view line) {
    // Lines that do not parse, carry no server address or are older than the window are left out
    // of both counts. An old line does not end the scan; the lines after it are still looked at.
    if (!stats::ParseLogLine(line, e) || e.ServerAddr.empty() || e.Unix < earliest) return;
    if (e.ServerAddr == from)
      sample.Old++;
    else if (e.ServerAddr == to)
      sample.New++;
  };
  for (;;) {
    const char* base = buf.data();
    const char* nl = static_cast<const char*>(std::memchr(base + start, '\n', len - start));
    if (nl) {
      // The view points into buf, so the line has to be dealt with here, before the buffer is
      // shifted or resized.
      count(std::string_view(base + start, nl - (base + start)));
      start = nl - base + 1;
      continue;
    }
    // What remains at the end of the file is a last line without a newline, and it is counted too.
    if (eof) {
      if (len > start) count(std::string_view(base + start, len - start));
      return;
    }
    // Moving the partial line to the front comes before the size test. A buffer that is still full
    // afterwards holds one unfinished line, and only then does it have to grow. The two ranges can
    // overlap, which memmove allows and memcpy does not.
    if (start > 0) {
      std::memmove(buf.data(), buf.data() + start, len - start);
      len -= start;
      start = 0;
    }
    if (len == buf.size()) {
      if (buf.size() >= kMax) return;  // a line over 512 KiB ends this log
      buf.resize(std::min(buf.size() * 2, kMax));
    }
    // There is room for at least one byte here, because a full buffer was enlarged just above. A
    // request for zero bytes would return 0 and be mistaken for the end. A read error also returns
    // 0 and ends the log in the same way.
    const size_t n = std::fread(buf.data() + len, 1, buf.size() - len, log);
    if (n == 0) eof = true;
    len += n;
  }
}

// Reads the logs of the sites recorded by the overlap step, not of the sites the node has today.
// Without an overlap section no log is read and the sample comes back unmeasured.
IPMigSample measureAddressTraffic(const state::NodeState& node, const IPMigration& m, int64_t windowHours) {
  const base::Time t = base::Time::Now();
  IPMigSample s{.At = migrationStamp(t), .WindowHours = windowHours};
  // A window of 24 hours puts the limit 86400 seconds before now.
  const int64_t earliest = t.Unix() - windowHours * 3600;
  const std::string dir = paths::At("/var/log/kelvra");
  if (m.Overlap)
    for (const auto& site : m.Overlap->Sites) {
      std::FILE* f = std::fopen(stats::LogPath(dir, site, node.Webserver).c_str(), "rbe");
      // A site whose log cannot be opened adds nothing to either count and does not fail the
      // measurement.
      if (!f) continue;
      scanAccessLog(f, earliest, m.From, m.To, s);
      std::fclose(f);
    }
  // With no matching request the share is unknown, which must stay distinct from a measured 0 %;
  // the test also avoids a division by zero. Three requests on the old address and 97 on the new
  // one give 3.
  if (s.Old + s.New > 0) {
    s.Measured = true;
    s.SharePct = double(s.Old) * 100 / double(s.Old + s.New);
  }
  return s;
}

// Writes the plan only: neither the node's addresses nor its sites or DNS change here. All
// refusals come before the first write, so a rejected call leaves no migration behind.
base::Result<IPMigrationView> ipMigrateStart(opreg::Ctx& ctx, const IPMigrateStartParams& p) {
  if (base::Error e = sys::RequireRoot()) return base::Fail(e);
  // Both addresses are normalized first because the comparisons, the lookups and the saved record
  // all work on that form.
  auto from = state::NormalizeIP(p.From);
  if (!from) return base::Fail(opreg::Fail("invalid_parameter", "from", from.error().Message()));
  auto to = state::NormalizeIP(p.To);
  if (!to) return base::Fail(opreg::Fail("invalid_parameter", "to", to.error().Message()));
  if (*from == *to)
    return base::Fail(opreg::Fail("invalid_parameter", "to", base::Sprintf("%s is already the address in use", *from)));
  if (state::IsV6(*from) != state::IsV6(*to))
    return base::Fail(opreg::Fail(
        "invalid_parameter", "to",
        base::Sprintf("%s and %s are different address families \xE2\x80\x94 a site's A and its AAAA are two independent "
                      "statements about where it lives, so migrate them one at a time",
                      *from, *to)));
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  node->EnsurePrimaryIPs();
  // Points into the loaded node record, which therefore has to stay alive and unchanged until the
  // type is read from it further down.
  const state::NodeIP* old = node->FindIP(*from);
  if (!old) return base::Fail(opreg::Fail("not_found", "from", base::Sprintf("%s is not one of this node's addresses", *from)));
  if (old->Primary && ctx.Actor != "cli")
    return base::Fail(opreg::Fail(
        "cli_only", "from",
        base::Sprintf("%s is this node's management address. Swapping it takes the agent, the node certificate and "
                      "every unbound site with it, so it is done on the machine itself: ssh to the node and run "
                      "`kelvctl ip migrate start %s --to %s`. The panel shows the plan, it does not run this step",
                      *from, *from, *to)));
  auto holding = ActiveIPMigrationFor(*from);
  if (!holding) return base::Fail(holding.error());
  if (*holding)
    return base::Fail(opreg::Fail("in_use", "from",
                                  base::Sprintf("%s is already being migrated to %s (%s)", *from, (*holding)->To,
                                                (*holding)->ID)));
  // The target is checked as well as the source: an address that an active migration already uses
  // is refused.
  auto holdingTo = ActiveIPMigrationFor(*to);
  if (!holdingTo) return base::Fail(holdingTo.error());
  if (*holdingTo)
    return base::Fail(
        opreg::Fail("in_use", "to", base::Sprintf("%s is already part of migration %s", *to, (*holdingTo)->ID)));
  // In percent, not as a fraction: 1 means one request in a hundred. It applies when the caller
  // gives no limit; an explicit "0" is accepted and kept as 0.
  double share = 1;
  if (!p.MaxPercent.empty()) {
    auto v = parseShare(p.MaxPercent);
    if (!v) return base::Fail(opreg::Fail("invalid_parameter", "max_percent", base::Sprintf("%q is not a percentage", p.MaxPercent)));
    share = *v;
  }
  auto id = NewIPMigrationID();
  if (!id) return base::Fail(id.error());
  // The new address inherits the type of the old one, and the preflight adds it to the node under
  // that type.
  IPMigration m{.ID = *id,
                .From = *from,
                .To = *to,
                .Family = state::IsV6(*from) ? "v6" : "v4",
                .Type = old->Type,
                .Note = p.Note,
                .CreatedAt = now()};
  // Zero and negative hours both become 72, while 48 stays 48. The limits are fixed at planning
  // time, but the period itself starts with the overlap step, which sets Since and Deadline.
  m.Drain = IPMigDrainResult{.MinHours = p.DrainHours < 1 ? 72 : p.DrainHours, .MaxPercent = share};
  if (auto r = m.Save(); !r) return base::Fail(r.error());
  ctx.Logf("migration %s planned: %s \xE2\x86\x92 %s (%s, %s)", m.ID, m.From, m.To, m.Family, m.Type);
  ctx.Logf("phase-out period %dh, or until under %.2f%% of requests still arrive on the old address", m.Drain->MinHours,
           m.Drain->MaxPercent);
  ctx.Logf("next: kelvctl ip migrate preflight %s", m.ID);
  // The preflight is another process on the command line: the plan is kept
  // beside the record rather than in this process's memory.
  if (!p.Iface.empty() || p.Prefix > 0) {
    // Zero means that no prefix was given, so a call naming only an interface stores that
    // interface with 0.
    ifacePlan plan{p.Iface, p.Prefix > 0 ? p.Prefix : 0};
    if (auto r = base::WriteFileAtomic(ifacePlanFile(m.ID), base::ToJSON(plan) + "\n", 0600); !r)
      return base::Fail(r.error());
  }
  return ipMigrationView(*node, m);
}

// Puts the new address on the node and then checks the result. It may be repeated. When a check
// blocks, the address just added stays where it is, but no preflight section is saved from that
// run.
base::Result<IPMigrationView> ipMigratePreflight(opreg::Ctx& ctx, const IPMigrateStepParams& p) {
  auto l = openStep(p.ID);
  if (!l) return base::Fail(l.error());
  IPMigration& m = l->m;
  if (m.Preflight) ctx.Logf("%s is already on this node; re-checking", m.To);
  ifacePlan plan;
  // The file exists only if start was given an interface or a prefix. Without it the plan keeps
  // its defaults.
  if (auto text = base::ReadFile(ifacePlanFile(m.ID))) (void)base::UnmarshalJSON(*text, plan);
  auto added = ipAdd(ctx, IPAddParams{.Address = m.To, .Type = m.Type, .Iface = plan.Iface, .Prefix = plan.Prefix});
  if (!added) return base::Fail(added.error());
  // Loaded again because ipAdd ran in between; the copy in l is from before the address was added.
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  node->EnsurePrimaryIPs();
  auto [reachable, checks] = preflightChecks(*node, m, *added);
  IPMigPreflightResult section{.At = now(),
                               .Iface = added->Iface,
                               .Prefix = added->Prefix,
                               .PTR = added->PTR,
                               .Checks = checks,
                               .AgentReachable = reachable};
  // Warnings for non-blocking checks appear up to the first blocking failure, which ends the step.
  // A stopped agent alone does not block: the section is saved with AgentReachable false.
  for (const auto& c : checks) {
    if (c.OK) continue;
    if (c.Blocking) return base::Fail(opreg::Fail("preflight_failed", "id", base::Sprintf("%s: %s", c.Name, c.Detail)));
    ctx.Warnf("[kelvra] warning: %s: %s", c.Name, c.Detail);
  }
  m.Preflight = section;
  if (auto r = m.Save(); !r) return base::Fail(r.error());
  ctx.Logf("%s is live on %s and the node is still reachable on its management address", m.To, added->Iface);
  ctx.Logf("next: kelvctl ip migrate ttl %s", m.ID);
  return ipMigrationView(*node, m);
}

// Shortens how long resolvers may keep the old answer before anything is repointed. Trouble with a
// single zone is a warning and the rest go on, so one unreachable provider does not hold up the
// step.
base::Result<IPMigrationView> ipMigrateTTL(opreg::Ctx& ctx, const IPMigrateStepParams& p) {
  auto l = openStep(p.ID);
  if (!l) return base::Fail(l.error());
  IPMigration& m = l->m;
  if (!m.Preflight)
    return base::Fail(outOfOrder(base::Sprintf(
        "the new address is not on this node yet \xE2\x80\x94 run: kelvctl ip migrate preflight %s", m.ID)));
  IPMigTTLResult t{.At = now(), .TTL = kLowTTL, .PreviousTTL = kLowTTL, .Records = 0};
  std::set<std::string> seen;
  auto rec = loadRecords();
  if (!rec) return base::Fail(rec.error());
  // Holds plain pointers into l and rec, so both must outlive the loop.
  const state::IPLadder ladder{&l->node, &rec->accounts};
  for (const auto& d : rec->domains) {
    if (!movesWith(ladder, d, m.From)) continue;
    // DNS for these domains is served elsewhere, so they are only listed, for the warning at the
    // end.
    if (d.DNS != "local") {
      t.External.push_back(d.Name);
      continue;
    }
    auto z = zoneOf(ctx, d);
    if (!z) {
      ctx.Warnf("[kelvra] warning: the TTL of %s was not lowered: %v", d.Name, z.error());
      continue;
    }
    // Several domains can lie in one zone. It is marked as seen before the change is applied, so a
    // zone whose update fails is not tried again for the next domain.
    if (z->name.empty() || seen.contains(z->name)) continue;
    seen.insert(z->name);
    std::vector<dns::RRSet> queued;
    for (auto set : recordsPointingAt(z->zone, m.From)) {
      // The longest TTL found decides the wait. With sets at 3600 and 120, the first is lowered to
      // 300, the second is left alone rather than raised, and the previous TTL becomes 3600.
      t.PreviousTTL = std::max(t.PreviousTTL, set.TTL);
      if (set.TTL > kLowTTL) {
        set.TTL = kLowTTL;
        set.ChangeType.clear();
        queued.push_back(std::move(set));
      }
    }
    // A zone with nothing to lower is still listed as handled, while one that could not be read or
    // changed is missing from the list.
    if (queued.empty()) {
      t.Zones.push_back(z->name);
      continue;
    }
    if (auto r = z->provider->Apply(z->name, queued); !r) {
      ctx.Warnf("[kelvra] warning: the TTL of %s was not lowered: %v", z->name, r.error());
      continue;
    }
    // The change is already in place by now, so a failed notify is ignored.
    if (z->provider->SupportsNotify()) (void)z->provider->Notify(z->name);
    t.Records += int64_t(queued.size());
    t.Zones.push_back(z->name);
    ctx.Logf("%s: %d record(s) at %ds", z->name, queued.size(), kLowTTL);
  }
  sortNames(t.Zones);
  sortNames(t.External);
  // Counted from now rather than from the start of the step: a resolver could have fetched the old
  // answer with its full TTL until the last zone was changed.
  t.WaitUntil = migrationStamp(base::Time::Now().Add(base::Duration(t.PreviousTTL * base::Duration::Second)));
  m.TTL = t;
  if (auto r = m.Save(); !r) return base::Fail(r.error());
  ctx.Logf("%d record(s) in %d zone(s) now expire in %ds", t.Records, t.Zones.size(), kLowTTL);
  ctx.Logf("resolvers may hold the old answer until %s \xE2\x80\x94 repoint after that", t.WaitUntil);
  for (const auto& d : t.External)
    ctx.Warnf("[kelvra] warning: %s is served by a nameserver we do not run; lower its TTL there before repointing", d);
  ctx.Logf("next: kelvctl ip migrate overlap %s", m.ID);
  return ipMigrationView(l->node, m);
}

// The order carries the step: save the overlap entry, rewrite the bindings, reconcile, and only
// then change DNS. Repointing earlier would send visitors to an address the sites are not yet set
// up to answer on.
base::Result<IPMigrationView> ipMigrateOverlap(opreg::Ctx& ctx, const IPMigrateOverlapParams& p) {
  auto l = openStep(p.ID);
  if (!l) return base::Fail(l.error());
  IPMigration& m = l->m;
  state::NodeState& node = l->node;
  if (!m.TTL)
    return base::Fail(
        outOfOrder(base::Sprintf("the TTL has not been lowered yet \xE2\x80\x94 run: kelvctl ip migrate ttl %s", m.ID)));
  // If the TTL step recorded a wait until 11:00, a run at 10:20 is refused with forty minutes
  // left; force skips the comparison.
  if (!p.Force)
    if (auto until = base::ParseRFC3339(m.TTL->WaitUntil)) {
      const base::Time t = base::Time::Now();
      if (until->After(t))
        return base::Fail(opreg::Fail(
            "too_early", "id",
            base::Sprintf("resolvers may still hold the old answer for %s (until %s). Waiting it out is what makes the "
                          "overlap short; --force repoints now",
                          roundedLeft(until->Sub(t)), m.TTL->WaitUntil)));
    }
  // The moving set is worked out on the node as it stands before the overlap
  // entry, as in the TTL step: sites that follow the node default move too.
  const state::NodeState before = node;
  dropOverlaps(node, m.From);
  node.IPOverlaps.push_back({.From = m.From, .To = m.To, .Migration = m.ID, .Since = now()});
  if (auto r = node.Save(); !r) return base::Fail(r.error());
  auto rec = loadRecords();
  if (!rec) return base::Fail(rec.error());
  IPMigOverlapResult o{.At = now()};
  const state::IPLadder ladderBefore{&before, &rec->accounts};
  std::set<std::string> moving;
  for (auto& d : rec->domains) {
    // Also catches sites that get the old address from their account or the node default. They
    // count as moving although their own record has nothing to rewrite.
    if (!movesWith(ladderBefore, d, m.From)) continue;
    moving.insert(d.Name);
    o.Sites.push_back(d.Name);
    if (d.Mail == "local") o.Mail = true;
    bool changed = false;
    for (std::string* a : {&d.IPv4, &d.IPv6})
      if (*a == m.From) *a = m.To, changed = true;
    if (changed)
      if (auto r = d.Save(); !r) return base::Fail(r.error());
  }
  // Accounts are rewritten after the domain loop because ladderBefore points at these same
  // objects. Changed earlier, they would already resolve to the new address, and the sites that
  // inherit from them would not be seen as moving.
  for (auto& [name, a] : rec->accounts) {
    bool changed = false;
    for (std::string* f : {&a.IPv4, &a.IPv6})
      if (*f == m.From) *f = m.To, changed = true;
    if (!changed) continue;
    if (auto r = a.Save(); !r) return base::Fail(r.error());
    o.Accounts.push_back(name);
  }
  if (base::Error e = lifecycle::reconcile(ctx, node)) return base::Fail(e);
  // Built from the records just saved, so the DNS sync works with the new bindings.
  const Ladder after = ladderOf(node);
  auto domains = state::ListDomains();
  if (!domains) return base::Fail(domains.error());
  std::vector<std::string> notRepointed;
  for (const auto& d : *domains) {
    // Chosen by the names collected earlier, since the bindings no longer show which sites used
    // the old address.
    if (!moving.contains(d.Name)) continue;
    // A site whose DNS could not be repointed does not fail the step; it is named in a warning,
    // because releasing the old address would cut it off.
    if (syncDomainDNSIPs(&ctx, node, after.accounts(), d)) {
      o.DNS.push_back(d.Name);
      if (d.Mail == "local") o.SPF.push_back(d.Name);
    } else {
      notRepointed.push_back(d.Name);
    }
  }
  for (const auto& n : notRepointed)
    ctx.Warnf("[kelvra] warning: %s still points at %s in DNS \xE2\x80\x94 repoint it before releasing the old address",
              n, m.From);
  sortNames(o.Sites);
  sortNames(o.Accounts);
  // The same defaults as in start, for a record that has no drain section.
  if (!m.Drain) m.Drain = IPMigDrainResult{.MinHours = 72, .MaxPercent = 1};
  const base::Time t = base::Time::Now();
  // Set before the verdict, which is worked out from this section. With 72 hours the deadline
  // falls three days from now, and running the step again starts the period anew.
  m.Drain->Since = o.At;
  m.Drain->Deadline = migrationStamp(t.Add(base::Duration(m.Drain->MinHours * base::Duration::Hour)));
  storeVerdict(m, t);
  m.Overlap = o;
  if (auto r = m.Save(); !r) return base::Fail(r.error());
  ctx.Logf("%d site(s) now answer on both %s and %s", o.Sites.size(), m.From, m.To);
  if (!notRepointed.empty())
    ctx.Logf("DNS and SPF point at %s for %d of %d site(s); the old address keeps serving until you release it", m.To,
             o.DNS.size(), o.Sites.size());
  else
    ctx.Logf("DNS and SPF point at %s; the old address keeps serving until you release it", m.To);
  if (o.Mail) ctx.Logf("outgoing mail for those domains leaves from %s and their SPF says so", m.To);
  ctx.Logf("the phase-out period ends %s \xE2\x80\x94 measure it with: kelvctl ip migrate measure %s", m.Drain->Deadline,
           m.ID);
  IPMigrationView v = ipMigrationView(node, m);
  for (const auto& c : v.Checklist) ctx.Logf("checklist: %s", c.Text);
  return v;
}

// Adds one traffic sample and renews the verdict; no address, binding or DNS record changes. It
// can run as often as wanted during the overlap.
base::Result<IPMigrationView> ipMigrateMeasure(opreg::Ctx& ctx, const IPMigrateMeasureParams& p) {
  auto l = openStep(p.ID);
  if (!l) return base::Fail(l.error());
  IPMigration& m = l->m;
  if (!m.Overlap)
    return base::Fail(
        outOfOrder(base::Sprintf("nothing has moved yet \xE2\x80\x94 run: kelvctl ip migrate overlap %s", m.ID)));
  // In hours; zero or less means one day.
  const int64_t window = p.Window < 1 ? 24 : p.Window;
  IPMigSample s = measureAddressTraffic(l->node, m, window);
  if (!m.Drain) m.Drain = IPMigDrainResult{.MinHours = 72, .MaxPercent = 1};
  m.Drain->Samples.push_back(s);
  // Drops from the front, so the newest samples stay. One sample over the limit removes exactly
  // the oldest.
  if (m.Drain->Samples.size() > kMaxDrainSamples)
    m.Drain->Samples.erase(m.Drain->Samples.begin(), m.Drain->Samples.end() - kMaxDrainSamples);
  storeVerdict(m, base::Time::Now());
  if (auto r = m.Save(); !r) return base::Fail(r.error());
  // An unmeasured sample is stored as well; here it only changes what is logged.
  if (s.Measured) {
    ctx.Logf("last %dh: %d request(s) on %s, %d on %s \xE2\x80\x94 %.2f%% still on the old address", window, s.Old, m.From,
             s.New, m.To, s.SharePct);
  } else {
    ctx.Logf("last %dh: no access-log line carried a local address, so the share is unknown", window);
    ctx.Logf("the phase-out period is then the only signal; nginx writes the field after a reconcile");
  }
  ctx.Logf("%s", m.Drain->Reason);
  if (m.Drain->Ready) ctx.Logf("next: kelvctl ip migrate release %s", m.ID);
  return ipMigrationView(l->node, m);
}

// Takes the old address out of service first and off the node second. With keep set it stops after
// the first part and the address stays configured.
base::Result<IPMigrationView> ipMigrateRelease(opreg::Ctx& ctx, const IPMigrateReleaseParams& p) {
  auto l = openStep(p.ID);
  if (!l) return base::Fail(l.error());
  IPMigration& m = l->m;
  state::NodeState& node = l->node;
  if (!m.Overlap)
    return base::Fail(
        outOfOrder(base::Sprintf("nothing has moved yet \xE2\x80\x94 run: kelvctl ip migrate overlap %s", m.ID)));
  // Without the overlap entry the node default falls back to the old
  // management address while DNS names the new one: every unbound site
  // would go dark.
  if (const state::NodeIP* e = node.FindIP(m.From); e && e->Primary)
    return base::Fail(outOfOrder(base::Sprintf(
        "%s is still this node's management address \xE2\x80\x94 releasing it now would put every site without an "
        "address of its own back on it while DNS names %s. Move the management address to %s in the installer's "
        "netplan configuration and the node record first, or end the migration with: kelvctl ip migrate stop %s",
        m.From, m.To, m.To, m.ID)));
  // Worked out again instead of trusting the stored Ready, because time has passed since the last
  // measurement.
  auto [ready, reason] = DrainVerdict(m.Drain, base::Time::Now());
  if (!ready && !p.Force)
    return base::Fail(opreg::Fail("too_early", "id",
                                  base::Sprintf("%s \xE2\x80\x94 visitors still reaching %s would get a connection refused. "
                                                "--force releases it anyway",
                                                reason, m.From)));
  // The overlap entry has to be gone and the node reconciled before the address is removed;
  // otherwise the configuration would still refer to an address the node no longer has.
  dropOverlaps(node, m.From);
  if (auto r = node.Save(); !r) return base::Fail(r.error());
  if (base::Error e = lifecycle::reconcile(ctx, node)) return base::Fail(e);
  bool removed = false;
  if (!p.Keep) {
    auto fresh = state::LoadNode();
    if (!fresh) return base::Fail(fresh.error());
    fresh->EnsurePrimaryIPs();
    // Looked up in the record as it stands after the reconcile. An address that is no longer
    // listed is not an error; there is just nothing to remove.
    if (const state::NodeIP* e = fresh->FindIP(m.From); e && !e->Primary) {
      if (auto r = ipRemove(ctx, IPRemoveParams{m.From}); !r) return base::Fail(r.error());
      removed = true;
    }
  }
  // Read once more so that the returned view shows the node after the removal.
  auto fresh = state::LoadNode();
  if (!fresh) return base::Fail(fresh.error());
  fresh->EnsurePrimaryIPs();
  // Forced says that the period was not over, not that the flag was given: force on a finished
  // period is recorded as false.
  m.Released = IPMigReleaseResult{.At = now(), .Removed = removed, .Forced = !ready};
  // Saved last, so a failure further up leaves the migration unreleased and the step can be run
  // again.
  if (auto r = m.Save(); !r) return base::Fail(r.error());
  if (removed)
    ctx.Logf("%s is off this node; %s serves alone", m.From, m.To);
  else
    ctx.Logf("%s stays on this node, serving nothing; remove it with: kelvctl ip remove %s", m.From, m.From);
  if (!ready) ctx.Warnf("[kelvra] warning: released before the phase-out period was over (%s)", reason);
  return ipMigrationView(*fresh, m);
}

// Mirrors the overlap step: bindings go back first, then the overlap entry goes, the node is
// reconciled, and DNS follows. Before the overlap no binding has moved, so that part is skipped
// and the stop is mainly a note in the record.
base::Result<IPMigrationView> ipMigrateStop(opreg::Ctx& ctx, const IPMigrateStopParams& p) {
  auto l = openStep(p.ID);
  if (!l) return base::Fail(l.error());
  IPMigration& m = l->m;
  state::NodeState& node = l->node;
  if (m.Overlap) {
    auto rec = loadRecords();
    if (!rec) return base::Fail(rec.error());
    // Only fields holding the new address are changed. Sites that follow the node default have no
    // such field; they return when the overlap entry is dropped.
    for (auto& d : rec->domains) {
      bool changed = false;
      for (std::string* a : {&d.IPv4, &d.IPv6})
        if (*a == m.To) *a = m.From, changed = true;
      if (changed)
        if (auto r = d.Save(); !r) return base::Fail(r.error());
    }
    for (auto& [name, a] : rec->accounts) {
      bool changed = false;
      for (std::string* f : {&a.IPv4, &a.IPv6})
        if (*f == m.To) *f = m.From, changed = true;
      if (changed)
        if (auto r = a.Save(); !r) return base::Fail(r.error());
    }
  }
  dropOverlaps(node, m.From);
  if (auto r = node.Save(); !r) return base::Fail(r.error());
  if (base::Error e = lifecycle::reconcile(ctx, node)) return base::Fail(e);
  if (m.Overlap) {
    const Ladder ladder = ladderOf(node);
    auto domains = state::ListDomains();
    if (!domains) return base::Fail(domains.error());
    // Limits the DNS sync to the sites the overlap moved. A domain deleted since then is not in
    // the listing and is passed over, and a failed sync does not stop the step.
    const std::set<std::string> sites(m.Overlap->Sites.begin(), m.Overlap->Sites.end());
    for (const auto& d : *domains)
      if (sites.contains(d.Name)) (void)syncDomainDNSIPs(&ctx, node, ladder.accounts(), d);
  }
  m.StoppedAt = now();
  m.StopReason = p.Reason.empty() ? "abandoned by the operator" : p.Reason;
  if (auto r = m.Save(); !r) return base::Fail(r.error());
  ctx.Logf("migration %s stopped; the sites are back on %s", m.ID, m.From);
  ctx.Logf("%s is still on this node \xE2\x80\x94 remove it with: kelvctl ip remove %s", m.To, m.To);
  return ipMigrationView(node, m);
}

namespace {

// Status and list work the verdict out in memory and never write.
void freshVerdict(IPMigration& m) {
  // Before the overlap there is no period to judge, and after a release the stored verdict is kept
  // as it was.
  if (m.Drain && m.Overlap && !m.Released) storeVerdict(m, base::Time::Now());
}

}  // namespace

// Needs no root and accepts ended migrations, unlike the steps.
base::Result<IPMigrationView> ipMigrateStatus(opreg::Ctx&, const IPMigrateStatusParams& p) {
  auto l = loadMigration(p.ID);
  if (!l) return base::Fail(l.error());
  freshVerdict(l->m);
  return ipMigrationView(l->node, l->m);
}

base::Result<IPMigrationList> ipMigrateList(opreg::Ctx&, const IPMigrateListParams&) {
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  node->EnsurePrimaryIPs();
  auto all = ListIPMigrations();
  if (!all) return base::Fail(all.error());
  IPMigrationList out;
  for (auto& m : *all) {
    // Refreshed before the view is built, so a period that ran out since the last measurement
    // already shows as over.
    freshVerdict(m);
    out.Views.push_back(ipMigrationView(*node, m));
  }
  return out;
}

}  // namespace kelvra::ip
