/*
 * Finds the reverse name of an address and accepts it only if the name resolves back to that
 * address. reverseName builds the PTR query name, asks the node's resolvers in turn and passes
 * each PTR answer to forwardConfirms, which queries the same server. Lookups go through the
 * replaceable recurse function, and failures show up as empty results, not errors. warnPTR then
 * words the outcome according to whether the node sends mail for the domain.
 */
#include "ip/ptr.hpp"

#include <ldns/ldns.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "dns/query.hpp"
#include "opreg/ctx.hpp"
#include "state/addresses.hpp"
#include "textfmt/text.hpp"

namespace kelvra::ip {
namespace {

// ldns allocates the string with malloc, so it is released with free; a failed conversion gives an
// empty string.
std::string rdfText(ldns_rdf* rdf) {
  std::unique_ptr<char, decltype(&std::free)> s(ldns_rdf2str(rdf), &std::free);
  return s ? std::string(s.get()) : std::string();
}

bool loopback(const std::array<uint8_t, 16>& ip) {
  static constexpr std::array<uint8_t, 16> v6loop = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const bool mapped = ip[10] == 0xff && ip[11] == 0xff && std::all_of(ip.begin(), ip.begin() + 10, [](uint8_t b) { return b == 0; });
  return ip == v6loop || (mapped && ip[12] == 127);
}

// An unreadable file gives an empty list, which lets nodeResolvers go on to its next source.
std::vector<std::string> resolversIn(const std::string& path) {
  std::vector<std::string> out;
  auto text = base::ReadFile(path);
  if (!text) return out;
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::vector<std::string> f = textfmt::fields(rest.substr(0, nl));
    // A last line without a newline is still parsed; the empty view then ends the loop.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (f.size() < 2 || f[0] != "nameserver") continue;
    auto ip = state::ParseIP(f[1]);
    if (ip && !loopback(*ip)) out.push_back(f[1]);
  }
  return out;
}

std::vector<Answer> exchange(std::string_view server, std::string_view name, std::string_view type) {
  std::string fq(name);
  if (fq.empty() || fq.back() != '.') fq += '.';
  auto reply = dns::dnsExchange(server, dns::newQuery(fq, type, true));
  // No reply and an error code such as NXDOMAIN look the same to callers: no answers.
  if (!reply || ldns_pkt_get_rcode(reply->get()) != LDNS_RCODE_NOERROR) return {};
  std::vector<Answer> out;
  ldns_rr_list* list = ldns_pkt_answer(reply->get());
  for (size_t i = 0; list && i < ldns_rr_list_rr_count(list); i++) {
    ldns_rr* rr = ldns_rr_list_rr(list, i);
    // Field 0 is read below, so a record without data must be skipped. That first field is the
    // whole value of an A, AAAA or PTR record.
    if (ldns_rr_rd_count(rr) < 1) continue;
    std::unique_ptr<char, decltype(&std::free)> t(ldns_rr_type2str(ldns_rr_get_type(rr)), &std::free);
    out.push_back({t ? t.get() : "", rdfText(ldns_rr_rdf(rr, 0))});
  }
  return out;
}

}  // namespace

std::function<std::vector<Answer>(std::string_view, std::string_view, std::string_view)> recurse = exchange;

std::string reverseLookupName(std::string_view address) {
  auto ip = state::ParseIP(address);
  if (!ip) return "";
  const auto& b = *ip;
  if (!state::IsV6(address))
    return base::Sprintf("%d.%d.%d.%d.in-addr.arpa.", int(b[15]), int(b[14]), int(b[13]), int(b[12]));
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (int i = 15; i >= 0; i--) {
    // The low half of each byte goes first because the whole name runs backwards: the byte 0xb8 is
    // written "8.b.".
    out += hex[b[i] & 0xf];
    out += '.';
    out += hex[b[i] >> 4];
    out += '.';
  }
  return out + "ip6.arpa.";
}

// The first file with a usable server wins; the lists are not merged. A file naming just a
// loopback stub counts as having none.
std::vector<std::string> nodeResolvers() {
  for (const char* file : {"/run/systemd/resolve/resolv.conf", "/etc/resolv.conf"})
    if (auto list = resolversIn(paths::At(file)); !list.empty()) return list;
  return {kFallbackResolvers.begin(), kFallbackResolvers.end()};
}

std::vector<Answer> recurseAt(std::string_view server, std::string_view name, std::string_view type) {
  return recurse(server, name, type);
}

// The address must already be in the form NormalizeIP produces, since the comparison is on text.
bool forwardConfirms(std::string_view server, std::string_view name, std::string_view address) {
  for (const char* type : {"A", "AAAA"})
    for (const Answer& a : recurseAt(server, name, type)) {
      // An answer can also carry CNAME records, whose data is a name and not an address.
      if (a.Type != "A" && a.Type != "AAAA") continue;
      if (auto n = state::NormalizeIP(a.Data); n && *n == address) return true;
    }
  return false;
}

std::string reverseName(std::string_view address) {
  const std::string rev = reverseLookupName(address);
  if (rev.empty()) return "";
  for (const std::string& server : nodeResolvers())
    for (const Answer& a : recurseAt(server, rev, "PTR")) {
      if (a.Type != "PTR") continue;
      std::string name = a.Data;
      // The dot is cut for the caller's sake; exchange puts it back when it queries.
      if (!name.empty() && name.back() == '.') name.pop_back();
      if (forwardConfirms(server, name, address)) return name;
    }
  return "";
}

void warnPTR(const opreg::Ctx* ctx, std::string_view address, std::string_view ptr, const state::Domain* domain) {
  if (!ptr.empty()) return;
  // Without a domain the node is treated like one with local mail, so the louder warning is given.
  if (!domain || domain->Mail == "local") {
    opreg::Warnf(ctx,
                 "[kelvra] warning: %s has no forward-confirmed reverse name (PTR).\n"
                 "         %s from this address will be marked as spam by most receivers.\n"
                 "         Ask the network's owner to set rDNS, then: kelvctl ip list --refresh\n",
                 address, "outgoing mail");
    return;
  }
  opreg::Logf(ctx, "%s has no forward-confirmed reverse name; harmless for a web-only site", address);
}

}  // namespace kelvra::ip
