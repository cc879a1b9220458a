#include "firewall/meters.hpp"

#include <array>
#include <optional>

#include "base/fmt.hpp"
#include "base/json.hpp"
#include "base/strconv.hpp"

namespace kelvra::firewall {
namespace {

// One key a meter holds sources by.
struct Level {
  std::string_view Suffix;  // of the set name
  std::string_view Key;     // the nft expression of the key
  std::string_view What;    // what one element stands for
  int64_t Size;
};

struct Family {
  std::string_view Digit;
  std::string_view NfProto;
  std::string_view Type;
  std::string_view Saddr;  // the source address, unmasked
  std::array<Level, 3> Levels;
};

// Every IPv4 /16 fits in the last set, so no IPv4 source is ever past them all.
constexpr Family kFamilies[] = {
    {"4", "ipv4", "ipv4_addr", "ip saddr",
     {{{"", "ip saddr", "source", 65535},
       {"_24", "ip saddr & 255.255.255.0", "/24", 65535},
       {"_16", "ip saddr & 255.255.0.0", "/16", 65536}}}},
    {"6", "ipv6", "ipv6_addr", "ip6 saddr",
     {{{"", "ip6 saddr & ffff:ffff:ffff:ffff::", "/64", 65535},
       {"_48", "ip6 saddr & ffff:ffff:ffff::", "/48", 65535},
       {"_32", "ip6 saddr & ffff:ffff::", "/32", 65535}}}},
};

constexpr std::string_view kRate = "syn", kConn = "conn", kSeen = "seen", kListed = "listed";

std::string SetName(std::string_view meter, const Family& f, const Level& l) {
  return base::Sprintf("kelvra_%s%s%s", meter, f.Digit, l.Suffix);
}

std::string MarkHex(uint32_t v) { return base::Sprintf("0x%08x", static_cast<int64_t>(v)); }

// The rule of level i of a meter: the family, then each narrower key the
// source is not in, then the statement on this level's set.
std::string LevelRule(std::string_view head, std::string_view meter, const Family& f, size_t i, std::string_view stmt,
                      std::string_view expr) {
  std::string out = base::Sprintf("meta nfproto %s %s", f.NfProto, head);
  for (size_t j = 0; j < i; j++)
    out += base::Sprintf("%s != @%s ", f.Levels[j].Key, SetName(meter, f, f.Levels[j]));
  return out + base::Sprintf("%s @%s { %s %s }", stmt, SetName(meter, f, f.Levels[i]), f.Levels[i].Key, expr);
}

void Line(std::string& out, std::string_view indent, std::string_view text) {
  out.append(indent).append(text).append("\n");
}

}  // namespace

MeterRules meterRules(const MeterPlan& plan) {
  MeterRules r;
  const bool rate = plan.Rate > 0, conn = plan.ConnLimit != 0;
  if (!rate && !conn) return r;
  const std::string clear = "ct mark set ct mark & " + MarkHex(~kPendingMark);
  const std::string limit = base::Sprintf("limit rate over %d/second burst %d packets", plan.Rate, plan.Burst);
  const std::string count = base::Sprintf("ct count over %d", plan.ConnLimit);
  constexpr std::string_view kSet = "  ", kRule = "    ";

  std::vector<ListedPort> listed;
  for (const auto& p : plan.Listed)
    if (p.Proto == "tcp") listed.push_back(p);

  for (const Family& f : kFamilies) {
    for (const Level& l : f.Levels) {
      if (rate)
        Line(r.Sets, kSet,
             base::Sprintf("set %s { type %s; size %d; flags dynamic,timeout; timeout 1m; comment \"Kelvra: new "
                           "connections per %s\"; }",
                           SetName(kRate, f, l), f.Type, l.Size, l.What));
    }
    for (const Level& l : f.Levels) {
      if (conn)
        Line(r.Sets, kSet,
             base::Sprintf("set %s { type %s; size %d; flags dynamic; comment \"Kelvra: connections per %s\"; }",
                           SetName(kConn, f, l), f.Type, l.Size, l.What));
    }
    if (conn)
      Line(r.Sets, kSet,
           base::Sprintf("set kelvra_seen%s { type %s; size 65535; flags dynamic,timeout; timeout 1m; comment "
                         "\"Kelvra: sources that completed a handshake\"; }",
                         f.Digit, f.Type));
    if (rate && !listed.empty())
      Line(r.Sets, kSet,
           base::Sprintf("set kelvra_listed%s { type %s; size 65535; flags dynamic,timeout; timeout 1m; comment "
                         "\"Kelvra: new connections per listed source\"; }",
                         f.Digit, f.Type));
  }

  r.Jump = base::Sprintf("ct state established ct mark & %s == %s jump kelvra_confirmed", MarkHex(kPendingMark),
                         MarkHex(kPendingMark));
  r.Mark = "meta l4proto tcp ct state new ct mark set ct mark | " + MarkHex(kPendingMark);

  std::string& c = r.Confirmed;
  c += "  chain kelvra_confirmed {\n";
  Line(c, kRule, "# A TCP connection whose handshake has just completed, judged once; over a meter it is reset.");
  if (!listed.empty()) {
    c += "\n";
    Line(c, kRule,
         rate ? base::Sprintf("# A listed source completing more than %d connections a second (burst %d) to its ports "
                              "has the rest reset, whoever else sends from its address; no other meter judges it.",
                              plan.ListedRate, plan.ListedBurst)
              : std::string("# A listed source's connections to its ports are judged by no meter."));
    for (const auto& p : listed) {
      for (const Family& f : kFamilies) {
        const std::string& sources = f.Digit == "4" ? p.V4 : p.V6;
        if (sources.empty()) continue;
        std::string match = base::Sprintf("%s { %s } tcp dport %s", f.Saddr, sources, p.Spec);
        if (rate)
          Line(c, kRule,
               base::Sprintf("%s update @kelvra_listed%s { %s limit rate over %d/second burst %d packets } reject with "
                             "tcp reset",
                             match, f.Digit, f.Saddr, plan.ListedRate, plan.ListedBurst));
        Line(c, kRule, match + " " + clear + " return");
      }
    }
  }
  if (rate) {
    c += "\n";
    Line(c, kRule,
         base::Sprintf("# New connections: a source (an IPv6 source by its /64) completing more than %d a second "
                       "(burst %d) has the rest reset; past a full set, by its /24 or /16 (/48 or /32).",
                       plan.Rate, plan.Burst));
    for (const Family& f : kFamilies)
      for (size_t i = 0; i < f.Levels.size(); i++)
        Line(c, kRule, LevelRule("", kRate, f, i, "update", limit) + " reject with tcp reset");
  }
  if (conn) {
    c += "\n";
    Line(c, kRule,
         base::Sprintf("# Connections held: a source holding more than %d has the next one reset; past a full set, "
                       "by its /24 or /16 (/48 or /32).",
                       plan.ConnLimit));
    for (const Family& f : kFamilies)
      for (size_t i = 0; i < f.Levels.size(); i++)
        Line(c, kRule, LevelRule("", kConn, f, i, "add", count) + " reject with tcp reset");
    for (const Family& f : kFamilies)
      Line(c, kRule,
           base::Sprintf("meta nfproto %s update @kelvra_seen%s { %s }", f.NfProto, f.Digit, f.Levels[0].Key));
    for (const Family& f : kFamilies)
      for (size_t i = 0; i < f.Levels.size(); i++)
        Line(r.Feed, kRule,
             LevelRule(base::Sprintf("meta l4proto tcp ct state new %s @kelvra_seen%s ", f.Levels[0].Key, f.Digit),
                       kConn, f, i, "add", count));
  }
  c += "\n";
  Line(c, kRule, clear);
  c += "  }\n";
  return r;
}

namespace {

std::optional<int64_t> Whole(const base::Node* n) {
  if (!n || n->kind != base::Node::Kind::Number) return std::nullopt;
  if (auto v = base::ParseInt(n->text)) return *v;
  return std::nullopt;
}

// What a full set means for the sources past it, and what one element of a
// wider set stands for ("" for a set of single sources).
struct SetMeaning {
  std::string Past;
  std::string_view Prefix;
};

std::optional<SetMeaning> MeaningOf(std::string_view name) {
  for (const Family& f : kFamilies) {
    for (std::string_view meter : {kRate, kConn}) {
      for (size_t i = 0; i < f.Levels.size(); i++) {
        if (SetName(meter, f, f.Levels[i]) != name) continue;
        std::string past = i + 1 < f.Levels.size()
                               ? base::Sprintf("sources past it are metered by their %s", f.Levels[i + 1].What)
                               : std::string("sources past it are not metered");
        return SetMeaning{past, i == 0 ? std::string_view{} : f.Levels[i].What};
      }
    }
    if (name == base::Sprintf("kelvra_%s%s", kSeen, f.Digit))
      return SetMeaning{"the connections of sources past it are not counted", {}};
    if (name == base::Sprintf("kelvra_%s%s", kListed, f.Digit))
      return SetMeaning{"listed sources past it are not metered", {}};
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> meterPressure(std::string_view json) {
  std::vector<std::string> out;
  auto doc = base::ParseJSON(json);
  using K = base::Node::Kind;
  const base::Node* list = doc && doc->kind == K::Map ? doc->Find("nftables") : nullptr;
  if (!list || list->kind != K::List) return out;
  for (const auto& obj : list->items) {
    const base::Node* set = obj.kind == K::Map ? obj.Find("set") : nullptr;
    const base::Node* name = set && set->kind == K::Map ? set->Find("name") : nullptr;
    if (!name || name->kind != K::String) continue;
    auto meaning = MeaningOf(name->text);
    if (!meaning) continue;
    auto size = Whole(set->Find("size"));
    const base::Node* elems = set->Find("elem");
    const int64_t held = elems && elems->kind == K::List ? static_cast<int64_t>(elems->items.size()) : 0;
    if (size && *size > 0 && held >= *size) {
      out.push_back(base::Sprintf("%s holds %d %s, all it can: %s", name->text, held,
                                  meaning->Prefix.empty() ? std::string("sources") : std::string(meaning->Prefix) + "s",
                                  meaning->Past));
    } else if (!meaning->Prefix.empty() && held > 0) {
      out.push_back(base::Sprintf("%s meters %d %ss: the sources of each share its budget", name->text, held,
                                  meaning->Prefix));
    }
  }
  return out;
}

}  // namespace kelvra::firewall
