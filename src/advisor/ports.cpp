// The "open ports" row: what listens on the node's public addresses against
// what its firewall policy opens, and whether the program's own ruleset is
// loaded to drop the rest. Read live on every assembly: two ss runs and one
// nft listing.
#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "advisor/advisory.hpp"
#include "advisor/hooks.hpp"
#include "advisor/rows.hpp"
#include "sys/run.hpp"
#include "textfmt/text.hpp"

namespace kelvra::advisor {

namespace {

// The row names at most this many ports; portListParts turns the rest into a number.
constexpr size_t kPortListMax = 8;

// Matched by port number alone, so a listener on udp 11211 is named memcached just like one on
// tcp.
const std::pair<int, std::string_view> kDataServices[] = {
    {3306, "MySQL/MariaDB"}, {5432, "PostgreSQL"}, {6379, "Redis"},   {9200, "Elasticsearch"},
    {11211, "memcached"},    {27017, "MongoDB"},   {2375, "Docker API (unencrypted)"}, {2376, "Docker API"},
};

// The whole text has to be the number: from_chars stops at the first non-digit, so the end-pointer
// check refuses "80x", and a value too large for int comes back as an error. Empty and negative
// input give nullopt too. Nothing here limits the value to 65535.
std::optional<int> decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

// The result holds views into line and is valid only as long as the text behind it. A run of
// blanks counts as one separator, which the padded columns of ss need.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) i++;
    size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) i++;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::string trimmed(std::string_view s) { return std::string(textfmt::TrimSpace(s)); }

// Empty pieces are kept: "80,,443" gives three pieces and an empty string gives one. policyOf
// copes because decimal refuses an empty piece.
std::vector<std::string> splitAt(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (true) {
    size_t at = s.find(sep, pos);
    out.emplace_back(s.substr(pos, at == std::string_view::npos ? std::string_view::npos : at - pos));
    if (at == std::string_view::npos) return out;
    pos = at + 1;
  }
}

}  // namespace

// Only protocol and port count, not the bind address. Ranges include both ends, and one written
// backwards, such as 90-80, covers nothing.
bool portPolicy::Covers(const openPort& p) const {
  if (auto it = Single.find(p.Proto); it != Single.end() && it->second.contains(p.Port)) return true;
  if (auto it = Ranges.find(p.Proto); it != Ranges.end())
    for (auto [lo, hi] : it->second)
      if (lo <= p.Port && p.Port <= hi) return true;
  return false;
}

bool publicBind(std::string_view addr) {
  while (!addr.empty() && (addr.front() == '[' || addr.front() == ']')) addr.remove_prefix(1);
  while (!addr.empty() && (addr.back() == '[' || addr.back() == ']')) addr.remove_suffix(1);
  if (size_t pct = addr.find('%'); pct != std::string_view::npos) addr = addr.substr(0, pct);
  if (addr.empty() || addr == "*" || addr == "0.0.0.0" || addr == "::") return true;
  std::string text(addr);
  unsigned char b[16];
  if (inet_pton(AF_INET, text.c_str(), b) == 1) {
    if (b[0] == 127) return false;                  // loopback
    if (b[0] == 169 && b[1] == 254) return false;   // link-local
    if (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0) return false;
    return true;
  }
  // Text that is neither an IPv4 nor an IPv6 address counts as not public, so its listener never
  // reaches the row.
  if (inet_pton(AF_INET6, text.c_str(), b) != 1) return false;
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b, mapped, 12) == 0) {
    if (b[12] == 127 || (b[12] == 169 && b[13] == 254)) return false;
    if (b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] == 0) return false;
    return true;
  }
  bool zeroHead = std::all_of(b, b + 15, [](unsigned char c) { return c == 0; });
  if (zeroHead && (b[15] == 0 || b[15] == 1)) return false;  // :: and ::1
  // The mask keeps the top two bits of the second byte: febf:: still matches (0xbf gives 0x80),
  // fec0:: does not (0xc0 stays 0xc0).
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;    // fe80::/10
  return true;
}

// Lines that do not fit (too few fields, no colon, a port that is no number) are skipped without
// an error, so unexpected output shortens the list instead of failing.
std::vector<openPort> parseListeners(std::string_view out, std::string_view proto) {
  std::vector<openPort> ports;
  size_t pos = 0;
  while (pos <= out.size()) {
    size_t nl = out.find('\n', pos);
    std::string_view line = out.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // One past the end stops the loop after a last line without a newline; a final newline gives
    // one more, empty line, which the field count skips.
    pos = nl == std::string_view::npos ? out.size() + 1 : nl + 1;
    std::vector<std::string_view> f = fields(line);
    if (f.size() < 4) continue;
    // The local address follows the state and the two queue sizes. This index holds only while ss
    // is asked for a single protocol, since with several it puts a protocol column in front.
    std::string_view local = f[3];
    // The last colon, because IPv6 addresses contain colons themselves: "[::]:53" splits into
    // "[::]" and 53.
    size_t colon = local.rfind(':');
    if (colon == std::string_view::npos) continue;
    auto port = decimal(local.substr(colon + 1));
    if (!port) continue;
    std::string_view addr = local.substr(0, colon);
    if (!publicBind(addr)) continue;
    ports.push_back(openPort{.Proto = std::string(proto), .Port = *port, .Addr = std::string(addr)});
  }
  return ports;
}

base::Result<std::vector<openPort>> listeningPorts() {
  std::vector<openPort> all;
  // The n in the flags matters: without it ss may print service names, which decimal refuses.
  for (auto [flags, proto] : {std::pair{"-Hltn", "tcp"}, std::pair{"-Hlun", "udp"}}) {
    sys::Captured c = sys::Output("ss", {flags});
    // All or nothing: if the udp run fails, the tcp listeners already read are dropped as well.
    if (c.err) return base::Fail(c.err);
    std::vector<openPort> some = parseListeners(c.text, proto);
    all.insert(all.end(), some.begin(), some.end());
  }
  return all;
}

// An opening without a protocol means tcp. "80, 443,30000-31000" gives the single ports 80 and 443
// and one range. A piece that does not parse is left out silently, so its ports later count as
// uncovered.
portPolicy policyOf(const std::vector<std::pair<std::string, std::string>>& openings) {
  portPolicy p;
  for (const auto& [protoIn, spec] : openings) {
    const std::string proto = protoIn.empty() ? "tcp" : protoIn;
    for (const std::string& pieceRaw : splitAt(spec, ',')) {
      std::string piece = trimmed(pieceRaw);
      if (size_t dash = piece.find('-'); dash != std::string::npos) {
        auto lo = decimal(trimmed(piece.substr(0, dash)));
        auto hi = decimal(trimmed(piece.substr(dash + 1)));
        if (lo && hi) p.Ranges[proto].emplace_back(*lo, *hi);
      } else if (auto port = decimal(piece)) {
        p.Single[proto].insert(*port);
      }
    }
  }
  return p;
}

// With the hook unset the policy is empty, and every public listener then counts as uncovered.
portPolicy policyPorts(const state::NodeState& node) {
  std::vector<std::pair<std::string, std::string>> openings;
  if (auto fn = advisorHooks().firewallPorts)
    for (const policyOpening& o : fn(node)) openings.emplace_back(o.Proto, o.Spec);
  return policyOf(openings);
}

bool firewallIsFiltering(const state::NodeState& node) {
  const std::string provider = node.Firewall.Backend();
  if (provider != "nftables") return false;
  auto fn = advisorHooks().nftTableIsOurs;
  return fn && fn();
}

// Ports are made unique and sorted as text, so "10000/tcp" comes before "22/tcp". Eleven distinct
// entries give the first eight and a remainder of 3.
std::pair<std::string, int64_t> portListParts(const std::vector<openPort>& uncovered) {
  std::set<std::string> texts;
  for (const openPort& p : uncovered) texts.insert(std::to_string(p.Port) + "/" + p.Proto);
  std::vector<std::string> list(texts.begin(), texts.end());
  if (list.size() <= kPortListMax) return {textfmt::Join(list, ", "), 0};
  return {textfmt::Join(std::vector<std::string>(list.begin(), list.begin() + kPortListMax), ", "),
          static_cast<int64_t>(list.size() - kPortListMax)};
}

std::vector<opreg::Message> portsMore(int64_t more) {
  if (more <= 0) return {};
  std::string n = std::to_string(more);
  return {advMsg("adv.detail.ports.more", " and " + n + " more", {{"count", n}})};
}

std::string_view dataServicePorts(int port) {
  for (auto [p, name] : kDataServices)
    if (p == port) return name;
  return {};
}

// Two questions pick the message: whether any listener lies beyond the policy, and whether the
// ruleset is loaded. OK stays true on every path; Severity carries the verdict.
NodeCheck openPortsRow(const base::Result<std::vector<openPort>>& listeners, const portPolicy& policy, bool filtering) {
  NodeCheck row{.Name = "open ports", .OK = true};
  if (!listeners) {
    std::string err = listeners.error().Message();
    row.addDetail({advMsg("adv.detail.ports.unreadable", "the listening sockets could not be read: " + err,
                          {{"error", err}})});
    // A failed read is reported in the detail but raises no alarm.
    row.Severity = "ok";
    return row;
  }
  std::vector<openPort> uncovered;
  for (const openPort& p : *listeners)
    if (!policy.Covers(p)) uncovered.push_back(p);

  // Each data service once per port and protocol: one on both wildcards is
  // one service.
  std::vector<std::string> services;
  std::set<std::string> seen;
  for (const openPort& p : uncovered) {
    std::string_view name = dataServicePorts(p.Port);
    if (name.empty()) continue;
    std::string entry = std::to_string(p.Port) + "/" + p.Proto + " " + std::string(name);
    if (seen.insert(entry).second) services.push_back(entry);
  }
  const std::string serviceList = textfmt::Join(services, ", ");
  auto [ports, more] = portListParts(uncovered);
  auto serviceMsg = [&](const char* key, const char* head) {
    return advMsg(key, head + serviceList, {{"services", serviceList}});
  };
  auto uncoveredMsg = [&](const char* key, const std::string& head, const std::string& words) {
    // Counts sockets, while the port list is made unique: 8080/tcp on both wildcards counts as 2
    // and is listed once.
    std::string c = std::to_string(uncovered.size());
    return advMsg(key, head + c + words + ports, {{"count", c}, {"ports", ports}});
  };

  if (uncovered.empty()) {
    if (filtering) {
      row.addDetail({countMsg("adv.detail.ports.allCovered", static_cast<int64_t>(listeners->size()),
                             " public listener(s), all of them opened by the policy, ruleset loaded")});
      row.Severity = "ok";
    } else {
      row.addDetail({countMsg("adv.detail.ports.allCoveredNoRuleset", static_cast<int64_t>(listeners->size()),
                             " public listener(s), all of them opened by the policy \u2014 but no Kelvra ruleset is "
                             "loaded (kelvctl firewall apply)")});
      row.Severity = "warn";
    }
  } else if (filtering) {
    // Once a data service is among the uncovered ports, the detail names just the services and
    // leaves the other ports out.
    if (services.size() == 1) {
      row.addDetail({serviceMsg("adv.detail.ports.droppedDataOne",
                                "the ruleset drops them, but a data service is bound to every address: ")});
      row.Severity = "warn";
    } else if (services.empty()) {
      row.addDetail({uncoveredMsg("adv.detail.ports.dropped", "", " listener(s) beyond the policy, all dropped by the ruleset: ")});
      row.addDetail(portsMore(more));
      row.Severity = "ok";
    } else {
      row.addDetail({serviceMsg("adv.detail.ports.droppedDataMany",
                                "the ruleset drops them, but data services are bound to every address: ")});
      row.Severity = "warn";
    }
  } else if (services.empty()) {
    row.addDetail({uncoveredMsg("adv.detail.ports.unfiltered", "no Kelvra ruleset is loaded and ",
                                " port(s) beyond the policy listen on every address: ")});
    row.addDetail(portsMore(more));
    row.Severity = "warn";
  } else {
    row.addDetail({services.size() == 1
                       ? serviceMsg("adv.detail.ports.unfilteredDataOne",
                                    "no Kelvra ruleset is loaded and a data service is reachable from anywhere: ")
                       : serviceMsg("adv.detail.ports.unfilteredDataMany",
                                    "no Kelvra ruleset is loaded and data services are reachable from anywhere: ")});
    // The one path to "crit": a data service beyond the policy with no ruleset loaded.
    row.Severity = "crit";
  }
  return row;
}

NodeCheck checkOpenPorts(const state::NodeState& node) {
  auto listeners = listeningPorts();
  // Returns before the firewall hooks are asked; openPortsRow reads neither the policy nor the
  // flag when the listeners failed.
  if (!listeners) return openPortsRow(listeners, {}, false);
  return openPortsRow(listeners, policyPorts(node), firewallIsFiltering(node));
}

}  // namespace kelvra::advisor
