/*
 * Turns a request about one DNS record into the change of a whole rrset and carries it out. Each
 * operation opens the zone with openZone, which picks the backend and reads the full content.
 * Previews and writes then build a plan from that content and hand the plan and the zone to the
 * impact assessment. A preview returns the result as data, while a write goes on through
 * refuseOnBlocking, reportImpacts and writeSet, in that order. The plan must be made before the
 * impact context is built, because building it moves the zone content away.
 */
#include "dnsrecord/records.hpp"

#include <algorithm>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "base/hostname.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "dns/api.hpp"
#include "dnsrecord/content.hpp"
#include "dnsrecord/text.hpp"
#include "opreg/failure.hpp"
#include "opreg/registry.hpp"
#include "sys/host.hpp"
#include "zone/provider.hpp"
#include "zone/zone_ops.hpp"

namespace kelvra::dnsrecord {

using base::Sprintf;

namespace {

// The planners compare types with literals such as "CNAME" and "SOA", so " cname " has to become
// "CNAME" before any such test.
std::string cleanType(std::string_view type) { return upper(base::ascii::TrimSpace(type)); }

base::Error unsupportedType(std::string_view type) {
  return opreg::Fail("unsupported_record_type", "type", Sprintf("unsupported record type %q", type));
}

// Rewraps a normalizer error as an invalid_parameter failure on the content field, so both
// planners report a bad value the same way.
base::Result<std::string> normalized(std::string_view type, std::string_view value) {
  auto c = normalizeContent(type, value);
  if (!c) return base::Fail(opreg::Fail("invalid_parameter", "content", c.error().Message()));
  return c;
}

// One line per record, in the order of the set. The TTL is a single argument because it belongs to
// the rrset and not to its records.
std::vector<std::string> zoneLines(std::string_view name, int64_t ttl, std::string_view type,
                                   const std::vector<dns::Record>& records) {
  std::vector<std::string> out;
  out.reserve(records.size());
  for (const auto& r : records) out.push_back(zoneLine(name, ttl, type, r.Content));
  return out;
}

// What a record operation reads before it plans: the zone's backend and the
// whole zone, with the node's state for the impact context.
struct openedZone {
  std::string name;  // lower case, no trailing dot
  zone::Surface surface;
  zone::ZoneBackend backend;
  dns::Zone content;

  // Valid once openZone has filled the backend, as it dereferences the pointer unchecked.
  dns::Provider& provider() const { return *backend.provider; }
  // Points into this object, or is null when the backend has no binding. The pointer must not
  // outlive or survive a move of the openedZone.
  state::DNSZone* binding() { return backend.binding ? &*backend.binding : nullptr; }
  // The impact context; the zone content moves into it.
  impactContext impacts() {
    // Call this once, after planning: content is moved from afterwards. The plans hold their own
    // copies of the current set, so they stay usable.
    return newImpactContext(name, std::move(content), backend.provider.get(), surface.node, surface.dns);
  }
};

// How much openZone does: list skips the node state, preview loads it, and edit also demands root
// and a node that may write the zone.
enum class use { list, preview, edit };

base::Result<openedZone> openZone(const opreg::Ctx& ctx, std::string_view domain, use how) {
  // Checked first, so an edit without root fails before node state or the provider is touched.
  if (how == use::edit)
    if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  openedZone z{.name = zone::normZone(domain)};
  // A list assesses no impact and needs no default TTL, so its surface stays default-constructed.
  if (how != use::list) {
    auto s = zone::dnsSurface();
    if (!s) return base::Fail(s.error());
    z.surface = std::move(*s);
  }
  auto b = zone::providerForZone(ctx, z.name);
  if (!b) return base::Fail(b.error());
  z.backend = std::move(*b);
  if (how == use::edit) {
    // Only edits are turned away here; a preview on a PowerDNS node in another mode still gets its
    // answer.
    if (z.provider().Name() == "powerdns" && z.surface.dns.Mode != "primary")
      return base::Fail(zone::notAPrimary(z.surface.dns));
    zone::rememberZoneID(&z.provider(), z.binding());
  } else {
    zone::rememberZoneIDRead(&z.provider(), z.binding());
  }
  // The only read of the zone content in an operation. Planning and assessment both work from this
  // snapshot, so they agree on what was there.
  auto content = z.provider().GetZone(z.name);
  if (!content) return base::Fail(content.error());
  z.content = std::move(*content);
  return z;
}

// The one rrset written, then NOTIFY when the backend supports it.
base::Result<void> writeSet(const opreg::Ctx& ctx, openedZone& z, dns::RRSet set, std::string logLine) {
  // The log line is written only after Apply succeeded. A Notify error is still returned to the
  // caller, at which point the set has already been applied and logged.
  if (auto r = z.provider().Apply(z.name, {std::move(set)}); !r) return r;
  ctx.Logf("%s", logLine);
  if (z.provider().SupportsNotify())
    if (auto r = z.provider().Notify(z.name); !r) return r;
  return {};
}

// Copies the blocking findings in their original order; shared by the refusal and by the Blocked()
// methods of both previews.
std::vector<DNSImpact> blockedOf(const std::vector<DNSImpact>& findings) {
  std::vector<DNSImpact> out;
  for (const auto& f : findings)
    if (f.Blocking()) out.push_back(f);
  return out;
}

// The level is padded to eight columns so the messages line up: "info" is followed by four padding
// blanks and the separating one.
void appendFindings(std::string& s, const std::vector<DNSImpact>& findings) {
  for (const auto& f : findings) s += Sprintf("%-8s %s\n", f.Level, f.Message);
}

void appendLines(std::string& s, std::string_view label, const std::vector<std::string>& lines) {
  for (const auto& l : lines) s += Sprintf("%s%s\n", label, l);
}

// The text builders end every line with a newline; this drops the last ones so the caller decides
// how the text ends.
void trimNewlines(std::string& s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
}

}  // namespace

// ---- planning --------------------------------------------------------------------------

base::Result<plannedRecord> planRecord(const dns::Zone& content, std::string_view zone, std::string_view name,
                                       std::string_view type, std::string_view value, int64_t ttl, int64_t nodeTTL,
                                       bool replace) {
  // The checks run from type to value to name, and the first one that fails decides the error.
  // Nothing is written here: the result is the full set as it should stand afterwards.
  std::string t = cleanType(type);
  if (!acceptedType(t)) return base::Fail(unsupportedType(t));
  auto normal = normalized(t, value);
  if (!normal) return base::Fail(normal.error());
  std::string owner = dns::recordName(zone, name);
  if (std::string why = base::hostnameProblem(owner); !why.empty())
    return base::Fail(opreg::Fail("invalid_parameter", "name", Sprintf("record name %q: %s", bare(owner), why)));
  plannedRecord p{.Name = std::move(owner), .Type = t, .Content = std::move(*normal)};
  // Points into content, so whatever the plan needs from the set is copied below.
  const dns::RRSet* current = content.Find(p.Name, t);
  // A CNAME set without records is no CNAME: the name answers nothing.
  if (current && t == "CNAME" && current->Records.empty()) current = nullptr;
  int64_t fresh = ttl != 0 ? ttl : nodeTTL != 0 ? nodeTTL : 3600;
  dns::Record added{.Content = p.Content};
  // Also true when nothing exists at this name and type, since the resulting set then holds just
  // the added record too.
  p.Replaces = replace || !current;
  if (!current) {
    p.TTL = fresh;
    p.Records = {added};
    return p;
  }
  // Filled before the replace branch so that a replacement can still show what it displaces.
  p.Current = *current;
  p.Existing = current->Records;
  if (replace) {
    // A replacement does not inherit the old TTL. With ttl 0, a node TTL of 300 and a current set
    // at 600, replacing gives 300 while adding keeps 600.
    p.TTL = fresh;
    p.Records = {added};
    return p;
  }
  std::string shown(bare(p.Name));
  // A name can hold only one CNAME, so a second value is refused even if it equals the first.
  // Reading front() is fine because an empty CNAME set was turned into null above.
  if (t == "CNAME")
    return base::Fail(opreg::Fail("record_exists", "content",
                                  Sprintf("%s already has a CNAME (%s) — use --replace", shown,
                                          current->Records.front().Content)));
  // Compared without regard to ASCII case, so NS1.example.com. counts as a duplicate of
  // ns1.example.com.
  for (const auto& r : current->Records)
    if (base::ascii::EqualFold(r.Content, p.Content))
      return base::Fail(
          opreg::Fail("record_exists", "content", Sprintf("%s %s %s already exists", shown, t, p.Content)));
  // The TTL applies to the whole set: adding a third record with ttl 300 to two records at 600
  // moves all three to 300.
  p.TTL = ttl != 0 ? ttl : current->TTL;
  p.Records = current->Records;
  p.Records.push_back(std::move(added));
  return p;
}

base::Result<plannedRemoval> planRemoval(const dns::Zone& content, std::string_view zone, std::string_view name,
                                         std::string_view type, std::string_view value) {
  // Unlike planRecord, the name is not checked as a hostname; it only has to be found in the zone.
  std::string t = cleanType(type);
  // SOA is let through here so that it gets its own refusal below instead of being called
  // unsupported.
  if (!acceptedType(t) && t != "SOA") return base::Fail(unsupportedType(t));
  std::string n = dns::recordName(zone, name);
  const dns::RRSet* current = content.Find(n, t);
  if (!current)
    return base::Fail(opreg::Fail("not_found", "type", Sprintf("%s has no %s record", bare(n), t)));
  if (t == "SOA") return base::Fail(opreg::Fail("invalid_parameter", "type", "the SOA record cannot be removed"));
  plannedRemoval p{.Name = n, .Type = t, .TTL = current->TTL, .Current = *current};
  // A blank value selects the whole set. Keep stays empty, which dnsRecordRemove turns into a
  // deletion.
  if (base::ascii::TrimSpace(value).empty()) {
    p.Removed = current->Records;
    p.Whole = true;
    return p;
  }
  auto normal = normalized(t, value);
  if (!normal) return base::Fail(normal.error());
  // Splits the set in two, keeping the order in each part. Every match goes to Removed, so
  // repeated equal records leave together.
  for (const auto& r : current->Records)
    (base::ascii::EqualFold(r.Content, *normal) ? p.Removed : p.Keep).push_back(r);
  if (p.Removed.empty())
    return base::Fail(opreg::Fail("not_found", "content", Sprintf("%s %s %s not found", bare(n), t, *normal)));
  p.Whole = p.Keep.empty();
  return p;
}

std::string zoneLine(std::string_view name, int64_t ttl, std::string_view type, std::string_view content) {
  return Sprintf("%s %d IN %s %s", bare(name), ttl, type, content);
}

std::string oneLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // A blank is only remembered here and written when a visible character follows, so "  a\t\n b "
  // becomes "a b" and trailing blanks never reach the output.
  bool gap = false;
  while (!text.empty()) {
    base::utf8::Decoded d = base::utf8::DecodeRune(text);
    // An invalid byte (U+FFFD of one byte) is kept as it is.
    bool invalid = d.size == 1 && d.rune == base::utf8::RuneError;
    bool blank = !invalid && (d.rune < 32 || d.rune == 127 || base::unicode::IsSpace(d.rune));
    if (blank) {
      // Stays false while nothing has been written, which drops leading blanks.
      gap = !out.empty();
    } else {
      if (gap) out += ' ';
      gap = false;
      // Copies the original bytes instead of re-encoding the rune, which is what keeps invalid
      // bytes unchanged.
      out.append(text.substr(0, d.size));
    }
    text.remove_prefix(d.size);
  }
  return out;
}

// When both proxied and notProxied are asked, proxied wins. With neither asked and no current set,
// the result is false.
bool proxiedFor(const dns::Provider& provider, bool proxied, bool notProxied, const dns::RRSet* current) {
  if (!provider.SupportsProxied()) return false;
  if (proxied) return true;
  return !notProxied && current && current->Proxied;
}

base::Result<std::vector<std::string>> refuseOnBlocking(const opreg::Ctx& ctx, const std::vector<DNSImpact>& findings,
                                                        bool override, std::string_view reason) {
  std::vector<DNSImpact> blocked = blockedOf(findings);
  std::vector<std::string> codes;
  // Without a blocking finding the override and its reason are ignored, and neither is logged.
  if (blocked.empty()) return codes;
  // Folded to one line because it goes into a log line, where a newline in the reason would break
  // the entry apart.
  std::string folded = oneLine(reason);
  std::string listed = impactCodes(blocked);
  // A reason made only of blanks or control characters folds to nothing and is treated as missing,
  // so the override is refused.
  if (override && !folded.empty()) {
    ctx.Logf("[kelvra] override accepted for %s — reason: %s", listed, folded);
    // Each code is returned once, in order of first appearance: findings coded X, Y, X give X, Y.
    for (const auto& f : blocked)
      if (std::find(codes.begin(), codes.end(), f.Code) == codes.end()) codes.push_back(f.Code);
    return codes;
  }
  std::vector<std::string> messages;
  for (const auto& f : blocked) messages.push_back(f.Message);
  return base::Fail(opreg::Fail(
      "impact_blocked", "",
      Sprintf("%s. Pass --override with --override-reason to save this anyway (%s)", dns::Join(messages, ". "),
              listed)));
}

// Blocking findings are left out because refuseOnBlocking has already refused or logged them; the
// "info" level is dropped as well. Call it after that check.
void reportImpacts(const opreg::Ctx& ctx, const std::vector<DNSImpact>& findings) {
  for (const auto& f : findings)
    if (!f.Blocking() && f.Level != "info") ctx.Warnf("[kelvra] %s: %s", f.Level, f.Message);
}

std::vector<dns::RRSet> rrsetsUnder(const std::vector<dns::RRSet>& rrsets, std::string_view name) {
  std::string want = base::ascii::ToLower(dns::FQDN(name));
  std::string below = "." + want;
  std::vector<dns::RRSet> out;
  for (const auto& s : rrsets) {
    std::string n = base::ascii::ToLower(dns::FQDN(s.Name));
    if (n == want || n.ends_with(below)) out.push_back(s);
  }
  return out;
}

// ---- operations ------------------------------------------------------------------------

base::Result<zone::DNSRecordList> dnsRecordList(opreg::Ctx& ctx, const DNSRecordListParams& p) {
  auto z = openZone(ctx, p.Domain, use::list);
  if (!z) return base::Fail(z.error());
  // A reference into the opened zone, so both filters below narrow the same list. With Name and
  // Under both given, a set must satisfy both.
  std::vector<dns::RRSet>& sets = z->content.RRsets;
  if (!p.Name.empty()) {
    std::string want = dns::recordName(z->name, p.Name);
    std::erase_if(sets, [&](const dns::RRSet& s) { return !base::ascii::EqualFold(s.Name, want); });
  }
  if (!p.Under.empty()) sets = rrsetsUnder(sets, dns::recordName(z->name, p.Under));
  return zone::recordViews(sets);
}

base::Result<DNSRecordPreview> dnsRecordPreview(opreg::Ctx& ctx, const DNSRecordPreviewParams& p) {
  auto z = openZone(ctx, p.Domain, use::preview);
  if (!z) return base::Fail(z.error());
  auto plan = planRecord(z->content, z->name, p.Name, p.Type, p.Content, p.TTL, z->surface.dns.TTL, p.Replace);
  if (!plan) return base::Fail(plan.error());
  // Points into the plan's own copy, so it stays valid when impacts() empties the zone content.
  const dns::RRSet* current = plan->Current ? &*plan->Current : nullptr;
  // The TTL of 0 passed for Before when there is no current set is never printed, because Existing
  // is empty then. Before shows the old TTL and After the new one, so a TTL change is visible.
  DNSRecordPreview out{.Zone = z->name,
                       .Name = std::string(bare(plan->Name)),
                       .Type = plan->Type,
                       .TTL = plan->TTL,
                       .Content = plan->Content,
                       .Line = zoneLine(plan->Name, plan->TTL, plan->Type, plan->Content),
                       .Before = zoneLines(plan->Name, current ? current->TTL : 0, plan->Type, plan->Existing),
                       .After = zoneLines(plan->Name, plan->TTL, plan->Type, plan->Records),
                       .Replaces = plan->Replaces,
                       .Proxied = proxiedFor(z->provider(), p.Proxied, false, current)};
  // Comes last because it consumes the zone content. Blocking findings are reported here, not
  // refused.
  out.Impacts = assessWrite(z->impacts(), *plan, p.Proxied);
  return out;
}

base::Result<zone::DNSRecordView> dnsRecordAdd(opreg::Ctx& ctx, const DNSRecordAddParams& p) {
  auto z = openZone(ctx, p.Domain, use::edit);
  if (!z) return base::Fail(z.error());
  auto plan = planRecord(z->content, z->name, p.Name, p.Type, p.Content, p.TTL, z->surface.dns.TTL, p.Replace);
  if (!plan) return base::Fail(plan.error());
  // Resolved against the current set, so an add that mentions neither flag leaves an already
  // proxied name proxied.
  bool proxied = proxiedFor(z->provider(), p.Proxied, p.NoProxied, plan->Current ? &*plan->Current : nullptr);
  std::vector<DNSImpact> findings = assessWrite(z->impacts(), *plan, p.Proxied);
  // Must stay ahead of writeSet: this is the step that stops a blocked change before it reaches
  // the provider.
  auto overridden = refuseOnBlocking(ctx, findings, p.Override, p.OverrideReason);
  if (!overridden) return base::Fail(overridden.error());
  reportImpacts(ctx, findings);
  // Carries the complete set, existing records included, because the write replaces the rrset as a
  // unit. Sending only the new record would lose the others.
  dns::RRSet set{.Name = plan->Name, .Type = plan->Type, .TTL = plan->TTL, .Records = plan->Records,
                 .Proxied = proxied};
  if (auto w = writeSet(ctx, *z, std::move(set), zoneLine(plan->Name, plan->TTL, plan->Type, plan->Content)); !w)
    return base::Fail(w.error());
  // Describes the one value added and not the whole set, along with the codes that were
  // overridden.
  return zone::DNSRecordView{.Name = std::string(bare(plan->Name)), .TTL = plan->TTL, .Type = plan->Type,
                             .Content = plan->Content, .Proxied = proxied, .Overridden = std::move(*overridden)};
}

base::Result<DNSRecordRemovePreview> dnsRecordRemovePreview(opreg::Ctx& ctx, const DNSRecordRemovePreviewParams& p) {
  auto z = openZone(ctx, p.Domain, use::preview);
  if (!z) return base::Fail(z.error());
  auto plan = planRemoval(z->content, z->name, p.Name, p.Type, p.Content);
  if (!plan) return base::Fail(plan.error());
  // Before, After and Removes share one TTL, since a removal leaves the TTL of the set unchanged.
  DNSRecordRemovePreview out{.Zone = z->name,
                             .Name = std::string(bare(plan->Name)),
                             .Type = plan->Type,
                             .TTL = plan->TTL,
                             .Before = zoneLines(plan->Name, plan->TTL, plan->Type, plan->Current.Records),
                             .After = zoneLines(plan->Name, plan->TTL, plan->Type, plan->Keep),
                             .Removes = zoneLines(plan->Name, plan->TTL, plan->Type, plan->Removed),
                             .Whole = plan->Whole};
  out.Impacts = assessRemoval(z->impacts(), *plan);
  return out;
}

base::Result<zone::DNSRecordView> dnsRecordRemove(opreg::Ctx& ctx, const DNSRecordRemoveParams& p) {
  auto z = openZone(ctx, p.Domain, use::edit);
  if (!z) return base::Fail(z.error());
  auto plan = planRemoval(z->content, z->name, p.Name, p.Type, p.Content);
  if (!plan) return base::Fail(plan.error());
  std::vector<DNSImpact> findings = assessRemoval(z->impacts(), *plan);
  auto overridden = refuseOnBlocking(ctx, findings, p.Override, p.OverrideReason);
  if (!overridden) return base::Fail(overridden.error());
  reportImpacts(ctx, findings);
  // With nothing kept the set is marked "DELETE"; otherwise the kept records are written back with
  // their TTL and proxied flag. Removing one of two A records thus writes a set holding the other.
  dns::RRSet set{.Name = plan->Name, .Type = plan->Type, .TTL = plan->TTL,
                 .ChangeType = plan->Keep.empty() ? "DELETE" : "", .Records = plan->Keep,
                 .Proxied = plan->Current.Proxied};
  std::string shown(bare(plan->Name));
  if (auto w = writeSet(ctx, *z, std::move(set), Sprintf("removed %s %s", shown, plan->Type)); !w)
    return base::Fail(w.error());
  // Content is returned as the caller gave it, not normalised, and is blank when the whole set was
  // removed by a blank value.
  return zone::DNSRecordView{.Name = shown, .Type = plan->Type, .Content = p.Content,
                             .Overridden = std::move(*overridden)};
}

// ---- text forms ------------------------------------------------------------------------

std::string DNSRecordPreview::Text() const {
  std::string s = Sprintf("zone     %s\n", Zone);
  // Only Before needs a placeholder: a plan to add always leaves at least the added record in
  // After.
  if (Before.empty()) s += "before   (nothing at this name and type)\n";
  appendLines(s, "before   ", Before);
  appendLines(s, "after    ", After);
  appendFindings(s, Impacts);
  trimNewlines(s);
  return s;
}

std::vector<DNSImpact> DNSRecordPreview::Blocked() const { return blockedOf(Impacts); }

std::string DNSRecordRemovePreview::Text() const {
  std::string s = Sprintf("zone     %s\n", Zone);
  appendLines(s, "removes  ", Removes);
  // Whole means that After is empty, so either this line or the listed records appear, never both.
  if (Whole) s += Sprintf("after    (nothing left at %s %s)\n", Name, Type);
  appendLines(s, "after    ", After);
  appendFindings(s, Impacts);
  trimNewlines(s);
  return s;
}

std::vector<DNSImpact> DNSRecordRemovePreview::Blocked() const { return blockedOf(Impacts); }

// ---- registration ----------------------------------------------------------------------

void registerDNSRecords() {
  // The placeholders in each path carry the JSON names of the parameter fields, so renaming a
  // field means changing its path too. Only the add and remove operations set Mutates.
  opreg::Register<DNSRecordListParams, zone::DNSRecordList>(
      {.Name = "dns.record.list", .Summary = "List the records of a zone", .Method = "GET",
       .Path = "/v1/dns/zones/{domain}/records", .CLI = "dns record list"},
      dnsRecordList);
  opreg::Register<DNSRecordPreviewParams, DNSRecordPreview>(
      {.Name = "dns.record.preview", .Summary = "Show what adding a record would produce, without adding it",
       .Method = "GET", .Path = "/v1/dns/zones/{domain}/records/preview", .CLI = "dns record preview"},
      dnsRecordPreview);
  opreg::Register<DNSRecordAddParams, zone::DNSRecordView>(
      {.Name = "dns.record.add", .Summary = "Add a record to a zone", .Method = "POST",
       .Path = "/v1/dns/zones/{domain}/records", .CLI = "dns record add", .Mutates = true},
      dnsRecordAdd);
  opreg::Register<DNSRecordRemovePreviewParams, DNSRecordRemovePreview>(
      {.Name = "dns.record.remove.preview",
       .Summary = "Show what removing a record would take out, without removing it", .Method = "GET",
       .Path = "/v1/dns/zones/{domain}/records/remove-preview", .CLI = "dns record remove-preview"},
      dnsRecordRemovePreview);
  // The value to remove is not part of the path. A request that leaves content out takes its empty
  // default and so removes the whole set.
  opreg::Register<DNSRecordRemoveParams, zone::DNSRecordView>(
      {.Name = "dns.record.remove", .Summary = "Remove a record from a zone", .Method = "DELETE",
       .Path = "/v1/dns/zones/{domain}/records/{name}/{type}", .CLI = "dns record remove",
       .Aliases = {"dns record delete"}, .Mutates = true},
      dnsRecordRemove);
}

}  // namespace kelvra::dnsrecord
