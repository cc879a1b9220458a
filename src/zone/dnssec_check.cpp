/*
 * Compares the DS records served by the parent zone's nameservers with those of the zone's own
 * keys, and turns the outcome into a status, warnings and registrar instructions. The local side
 * comes from the zone's provider, the other side from direct queries to the parent's servers. Both
 * pass through normaliseDS first, so that they can be compared as text. A parent that cannot be
 * asked gives a result with a warning, not an error. Text then renders a filled result without
 * asking anyone again.
 */
#include "zone/dnssec_check.hpp"

#include <algorithm>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "base/strconv.hpp"
#include "dns/model.hpp"
#include "dns/query.hpp"
#include "opreg/failure.hpp"
#include "opreg/registry.hpp"
#include "zone/provider.hpp"
#include "zone/signing.hpp"

namespace kelvra::zone {

namespace {

// The empty string is refused explicitly, since all_of accepts an empty range.
bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool inFold(const std::vector<std::string>& list, std::string_view s) {
  return std::any_of(list.begin(), list.end(), [&](const std::string& x) { return base::ascii::EqualFold(x, s); });
}

std::string parentZone(std::string_view name) {
  std::string n = base::ascii::ToLower(name);
  size_t b = n.find_first_not_of('.');
  if (b == std::string::npos) return "";
  size_t e = n.find_last_not_of('.');
  // For "..a.b.." the first and last other characters are at 2 and 4, so three characters, "a.b",
  // remain and the parent is "b". Without the trim, the leading dot would be taken for the end of
  // the first label.
  n = n.substr(b, e - b + 1);
  size_t dot = n.find('.');
  if (dot == std::string::npos) return "";
  return n.substr(dot + 1);
}

std::string normaliseDS(std::string_view text) {
  std::vector<std::string> f = dns::Fields(dns::DSRData(text));
  if (f.size() < 4 || !allDigits(f[0])) return "";
  std::string digest;
  // A digest may be written in groups, so all fields from the fourth on are joined: "1C1D2B0E
  // 2c8e2d4f" becomes "1C1D2B0E2C8E2D4F". Upper case gives equal digests one spelling, which the
  // exact duplicate search in dnssecCheck relies on.
  for (size_t i = 3; i < f.size(); i++) digest += base::ascii::ToUpper(f[i]);
  return base::Sprintf("%s %s %s %s", f[0], f[1], f[2], digest);
}

base::Result<std::vector<std::string>> dsServersFor(std::string_view parent) {
  auto ns = dns::authoritativeServers(parent);
  if (!ns) return base::Fail(ns.error());
  std::vector<std::string> out = ns->addresses;
  // The size is tested first because resize would fill a shorter list up with empty addresses.
  if (out.size() > 3) out.resize(3);
  return out;
}

base::Result<DNSSECCheck> dnssecCheck(const opreg::Ctx& ctx, std::string_view zone) {
  DNSSECCheck c;
  c.Zone = normZone(zone);
  c.Parent = parentZone(c.Zone);
  c.Status = "ok";
  // A single-label zone such as "com" ends here, before any provider or nameserver is asked.
  if (c.Parent.empty())
    return base::Fail(
        opreg::Fail("invalid_parameter", "domain", base::Sprintf("%s has no parent zone to hold a DS record", c.Zone)));
  auto b = providerForZone(ctx, c.Zone);
  if (!b) return base::Fail(b.error());
  rememberZoneIDRead(b->provider.get(), b->binding ? &*b->binding : nullptr);

  dns::DNSSECState st;
  if (auto s = b->provider->DNSSEC(c.Zone))
    st = std::move(*s);
  else
    ctx.Warnf("[kelvra] warning: %v", s.error());
  c.Signed = st.Signed;
  for (const std::string& d : st.DS)
    if (std::string n = normaliseDS(d); !n.empty()) c.Ours.push_back(n);
  // Both lists are sorted so that the result does not depend on the order in which records arrive.
  std::sort(c.Ours.begin(), c.Ours.end());

  auto servers = dsServersFor(c.Parent);
  if (!servers) {
    c.Status = "warning";
    c.Warnings.push_back(base::Sprintf(
        "The nameservers of %s could not be asked (%v), so this check has no answer.\nIt is not evidence that the "
        "DS is missing.",
        c.Parent, servers.error()));
    return c;
  }
  c.ParentServers = *servers;
  // Set by any successful query, even one without records. This keeps "the parent has no DS" apart
  // from "nobody answered", which lead to different results.
  bool answered = false;
  base::Error last;
  // All the servers are asked, even after one has answered, and their records are merged. A DS
  // that only one of them still serves is therefore seen, and a failing server only leaves its
  // error behind for the message.
  for (const std::string& server : c.ParentServers) {
    auto rrs = dns::queryAt(server, c.Zone, "DS");
    if (!rrs) {
      last = rrs.error();
      continue;
    }
    answered = true;
    for (const dns::DNSRR& rr : *rrs) {
      if (rr.Type != "DS") continue;
      // The "DS " prefix is needed because normaliseDS finds the data by its DS field and gives ""
      // for bare data. The search below then lists a record once, though several servers return
      // it.
      std::string n = normaliseDS("DS " + rr.Data());
      if (!n.empty() && std::find(c.AtParent.begin(), c.AtParent.end(), n) == c.AtParent.end())
        c.AtParent.push_back(n);
    }
  }
  std::sort(c.AtParent.begin(), c.AtParent.end());
  if (!answered) {
    c.Status = "warning";
    c.Warnings.push_back(base::Sprintf("None of the nameservers of %s answered (%v), so this check has no answer.",
                                       c.Parent, last));
    return c;
  }
  // With A in Ours and A and B at the parent, Matched becomes true and Stale holds B. One match is
  // enough for the chain, so stale records are judged separately below.
  for (const std::string& d : c.AtParent) {
    if (inFold(c.Ours, d))
      c.Matched = true;
    else
      c.Stale.push_back(d);
  }

  // The order of the branches matters: each later one relies on the earlier ones having failed.
  // Reaching the Matched test means the zone is signed and the parent has at least one DS, so no
  // match means that all of them are foreign. The "ok" set at the start remains for a signed zone
  // with only matching records, and for an unsigned zone without a DS at the parent.
  if (!c.Signed) {
    if (!c.AtParent.empty()) {
      c.Status = "error";
      c.Warnings.push_back(base::Sprintf(
          "%s is NOT signed here, but %s still publishes a DS for it.\nEvery validating resolver refuses this domain "
          "until that DS is removed\nat the registrar. This is not a warning: the domain is down for a large\nshare "
          "of the internet right now.",
          c.Zone, c.Parent));
    }
  } else if (c.AtParent.empty()) {
    c.Status = "warning";
    c.Warnings.push_back(base::Sprintf(
        "%s is signed here but %s carries no DS, so nothing validates yet.\nPublish the DS below at the registrar of "
        "%s; a registry usually takes\nminutes to hours. Nothing is broken in the meantime — the zone simply\nreads "
        "as unsigned to the outside world.",
        c.Zone, c.Parent, c.Zone));
    c.Instructions = dsText(c.Zone, st.DS);
  } else if (!c.Matched) {
    c.Status = "warning";
    c.Warnings.push_back(base::Sprintf(
        "%s publishes a DS for %s, but it belongs to no key that signs this zone.\nThat usually means the keys were "
        "rolled or the zone was re-signed after the\nDS was published. Replace it at the registrar with the record "
        "below.",
        c.Parent, c.Zone));
    c.Instructions = dsText(c.Zone, st.DS);
  } else if (!c.Stale.empty()) {
    c.Status = "warning";
    c.Warnings.push_back(base::Sprintf(
        "The chain validates, but %s also carries %d DS record(s) that match no key here.\nThey are harmless while a "
        "matching one is beside them and become an outage the\nmoment it is removed — clean them up at the "
        "registrar.",
        c.Parent, static_cast<int64_t>(c.Stale.size())));
  }
  return c;
}

// Blocks are appended with their own line breaks, and the trailing ones are removed at the end, so
// the text can finish after whichever block comes last.
std::string DNSSECCheck::Text() const {
  std::string s = base::Sprintf("DNSSEC delegation of %s (parent %s)\n\n", Zone, Parent);
  if (!Signed)
    s += "status   not signed";
  else if (Matched && Stale.empty())
    s += "status   ok — the parent carries a DS for a key that signs this zone";
  else if (Matched)
    s += "status   ok, with a stale DS beside it";
  else if (!AtParent.empty())
    s += "status   warning — the parent's DS does not match any key here";
  else
    s += "status   warning — the parent carries no DS, so nothing validates yet";
  s += "\n";
  if (!AtParent.empty()) {
    s += "\nat the parent:\n";
    // A leading "!" marks a DS that matches no key here; matching ones are indented by the same
    // width to keep the column.
    for (const std::string& d : AtParent) s += (inFold(Ours, d) ? "  " : "! ") + d + "\n";
  }
  for (const std::string& w : Warnings) s += "\n" + w + "\n";
  if (!Instructions.empty()) s += "\n" + Instructions;
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

namespace {

// Adapts the check to the handler form with a parameter record; other callers use dnssecCheck with
// a plain zone name.
base::Result<DNSSECCheck> dnssecCheckOp(opreg::Ctx& ctx, const DNSSECCheckParams& p) {
  return dnssecCheck(ctx, p.Domain);
}

}  // namespace

void registerDNSSECCheck() {
  opreg::Register<DNSSECCheckParams, DNSSECCheck>(
      {.Name = "dns.dnssec.check", .Summary = "Check whether the parent zone carries this zone's DS", .Method = "GET",
       .Path = "/v1/dns/zones/{domain}/dnssec/check", .CLI = "dns dnssec check"},
      dnssecCheckOp);
}

}  // namespace kelvra::zone
