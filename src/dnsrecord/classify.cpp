// The verdict, reason and findings of one preflight measurement, and the
// text of a list of answers.
#include <algorithm>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "dnsrecord/preflight.hpp"
#include "dnsrecord/text.hpp"
#include "textfmt/text.hpp"

namespace kelvra::dnsrecord {

using base::Sprintf;

// Tells whether the delegation is the expected one (match) and whether at least part of it is
// (partial). Names are compared first, without regard to case. If one is not expected, the
// addresses get a say, so a nameserver under another name still matches when every delegated
// address is an expected one.
nsComparison compareNS(const std::vector<std::string>& delegated, const std::vector<std::string>& delegatedAddrs,
                       const std::vector<std::string>& expected, const std::vector<std::string>& expectedAddrs) {
  if (expected.empty()) return {};
  std::set<std::string> want;
  for (const auto& e : expected) want.insert(base::ascii::ToLower(e));
  // An empty delegation would leave this true and count as a match, so callers have to rule that
  // out first, as classifyPreflight does.
  bool all = true, some = false;
  for (const auto& d : delegated) {
    bool in = want.contains(base::ascii::ToLower(d));
    some = some || in;
    all = all && in;
  }
  if (all) return {true, true};
  // Both lists are needed: with no delegated address the loop would not run, and allAddrs would
  // stay true without evidence. Addresses are compared as text, so both sides have to spell them
  // alike.
  if (!delegatedAddrs.empty() && !expectedAddrs.empty()) {
    bool allAddrs = true;
    for (const auto& a : delegatedAddrs) {
      bool in = std::find(expectedAddrs.begin(), expectedAddrs.end(), a) != expectedAddrs.end();
      some = some || in;
      allAddrs = allAddrs && in;
    }
    if (allAddrs) return {true, true};
  }
  // A hit in either pass makes it partial. With ns1 expected and ns1 and ns9 delegated, the result
  // is {false, true} unless the addresses settle it.
  return {false, some};
}

// Tests the cases in order and the first that fits decides: provider, parent zone served here,
// then the reasons for having no measurement. Only after those are delegation and address judged,
// and both have to be right for "here".
DNSPreflight classifyPreflight(const preflightMeasurement& m) {
  DNSPreflight r{.Name = m.name, .Zone = m.zone, .Parent = m.parent, .DNSHere = m.dnsHere, .Hosted = m.hosted,
                 .Expected = m.expected, .Delegated = m.delegated, .ExpectedAddresses = m.expectedAddrs,
                 .Addresses = m.addresses};
  const std::string belong = textfmt::joinOr(m.expected, "the nameservers of this platform");
  auto add = [&](std::string_view level, std::string_view code, const std::string& subject, std::string message) {
    r.Impacts.push_back(finding(level, code, subject, std::move(message)));
  };
  // Ends the classification with a verdict that claims nothing about the domain. It returns a copy
  // of r, so findings added earlier stay in the result.
  auto unmeasured = [&](std::string reason, std::string message) {
    r.Verdict = "unmeasured";
    r.Reason = std::move(reason);
    add("info", "preflight_not_measured", m.zone, std::move(message));
    return r;
  };
  if (!m.provider.empty()) {
    r.Verdict = "provider";
    add("info", "delegation_at_provider", m.zone,
        Sprintf("%s is served by %s. Its nameservers are assigned there, and an address it proxies is the provider's "
                "by design, so there is nothing here to compare it with.",
                m.zone, m.provider));
    return r;
  }
  // Needs no measurement: the delegation does not have to exist yet, since adding the zone writes
  // it into the parent served here.
  if (m.parentHere) {
    r.Verdict = "here";
    add("info", "delegation_published_on_add", m.zone,
        Sprintf("%s is served on this platform, so adding %s writes its delegation there: it will be served by %s and "
                "answer with this server's address (%s).",
                m.parent, m.zone, belong, textfmt::joinOr(m.expectedAddrs, "its address")));
    return r;
  }
  // This reason and no_parent are tested before parentAsked, which would otherwise report a
  // measurement that never asked as parent_unreachable.
  if (m.reason == "busy")
    return unmeasured("busy", Sprintf("this server was already running as many preflights as it takes at once, so %s "
                                      "was not measured. Nothing is concluded from that; ask again in a moment.",
                                      m.name));
  if (m.reason == "no_parent")
    return unmeasured("no_parent", Sprintf("%s has no parent zone to ask for its delegation.", m.zone));
  if (!m.parentAsked)
    return unmeasured("parent_unreachable",
                      Sprintf("the nameservers of %s could not be found, so the delegation of %s was not measured. "
                              "Nothing is concluded from that; ask again later.",
                              m.parent, m.zone));
  if (m.answered == 0)
    return unmeasured("parent_unreachable",
                      Sprintf("none of the nameservers of %s answered, so the delegation of %s was not measured. "
                              "Nothing is concluded from that; ask again later.",
                              m.parent, m.zone));
  // A "does not exist" answer counts only when no delegation was found at all, so one such answer
  // does not outweigh a nameserver that gave one.
  if (m.delegated.empty() && m.nxdomain > 0)
    return unmeasured("not_registered",
                      Sprintf("the nameservers of %s answer that %s does not exist: it is not registered, or the "
                              "registration has not reached them yet. Nothing is concluded from that; ask again once "
                              "the domain is registered.",
                              m.parent, m.zone));
  if (m.delegated.empty())
    return unmeasured("nameservers_silent",
                      Sprintf("the nameservers of %s gave no delegation for %s, so it was not measured.", m.parent,
                              m.zone));

  const std::string delegated = dns::Join(m.delegated, ", ");
  // Stays true when DNS is not served here, so that the verdict then rests on the address alone.
  bool ours = true;
  if (m.dnsHere) {
    // Uses the addresses of the nameservers, not expectedAddrs, which are what the name itself
    // should answer.
    nsComparison c = compareNS(m.delegated, m.delegatedAddrs, m.expected, m.expectedNSAddrs);
    ours = c.match;
    if (!c.match && c.partial)
      add("warning", "delegation_mixed", m.zone,
          Sprintf("%s is delegated to %s, and only some of those serve it here. A resolver that picks one of the "
                  "others gets a different answer. The nameservers that belong here: %s.",
                  m.zone, delegated, belong));
    else if (!c.match)
      add("warning", "delegation_elsewhere", m.zone,
          Sprintf("%s is delegated to %s, not to this platform, so the records edited here are not what the internet "
                  "reads. At the registrar of %s, set the nameservers to: %s.",
                  m.zone, delegated, m.zone, belong));
  } else {
    add("info", "dns_served_elsewhere", m.zone,
        Sprintf("this platform does not serve DNS for %s; it is delegated to %s. Only the address is checked, and "
                "that is set where the zone lives.",
                m.zone, delegated));
  }
  bool pointsHere = std::any_of(m.addresses.begin(), m.addresses.end(),
                                [&](const std::string& a) { return m.nodeIPs.contains(a); });
  const std::string addresses = dns::Join(m.addresses, ", ");
  const std::string shouldAnswer = textfmt::joinOr(m.expectedAddrs, "this server's address");
  bool reaches = false;
  // The website is not added yet, so whatever the name answers now is not held against it; the
  // right delegation is enough for "here".
  if (m.dnsHere && ours && !m.hosted) {
    reaches = true;
    add("info", "name_points_here", m.name,
        Sprintf("%s is delegated to %s, which serve it here: once the website is added they answer with this "
                "server's address (%s).",
                m.zone, delegated, textfmt::joinOr(m.expectedAddrs, "its address")));
  } else if (m.addrAnswered > 0 && !m.addresses.empty()) {
    // The address can be right while the delegation is not. That case gets an info finding beside
    // the delegation warning, and the verdict is still "elsewhere".
    reaches = pointsHere;
    if (pointsHere && ours)
      add("info", "name_points_here", m.name,
          Sprintf("the nameservers %s answer %s for %s: this server.", delegated, addresses, m.name));
    else if (pointsHere)
      add("info", "address_points_here", m.name,
          Sprintf("visitors still reach this server: the other nameservers answer %s for %s.", addresses, m.name));
    else
      add("warning", "address_elsewhere", m.name,
          Sprintf("the nameservers %s answer %s for %s, which is not this server. It should answer %s.", delegated,
                  addresses, m.name, shouldAnswer));
  } else if (m.addrAnswered > 0) {
    add("warning", "no_address", m.name,
        Sprintf("the nameservers %s answer no address for %s, so no visitor reaches this platform through it. It "
                "should answer %s.",
                delegated, m.name, shouldAnswer));
  } else if (ours) {
    // Without an answer a right delegation proves nothing about the address. When the delegation
    // is wrong, this branch is skipped and the verdict is "elsewhere" on that ground alone.
    return unmeasured("nameservers_silent", Sprintf("the nameservers %s did not answer for %s, so its address was "
                                                    "not measured.",
                                                    delegated, m.name));
  }
  r.Verdict = ours && reaches ? "here" : "elsewhere";
  // The early returns skip the sort; none of them adds anything but info findings.
  r.Impacts = sortImpacts(std::move(r.Impacts));
  return r;
}

// Each entry ends in a newline, so the extra one before the next entry makes a blank line between
// them. Lists that are empty get no line, and the newlines at the very end are cut off.
std::string DNSPreflightList::Text() const {
  std::string s;
  for (size_t i = 0; i < Items.size(); i++) {
    const DNSPreflight& p = Items[i];
    if (i > 0) s += "\n";
    s += Sprintf("%-10s %s\n", p.Verdict, p.Name);
    if (!p.Expected.empty()) s += "  belongs    " + dns::Join(p.Expected, ", ") + "\n";
    if (!p.Delegated.empty()) s += "  delegated  " + dns::Join(p.Delegated, ", ") + "\n";
    if (!p.Addresses.empty()) s += "  answers    " + dns::Join(p.Addresses, ", ") + "\n";
    for (const DNSImpact& f : p.Impacts) s += Sprintf("  %-9s %s\n", f.Level, f.Message);
  }
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

}  // namespace kelvra::dnsrecord
