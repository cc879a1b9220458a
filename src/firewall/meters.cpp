#include "firewall/meters.hpp"

#include <algorithm>
#include <optional>
#include <span>

#include "base/fmt.hpp"
#include "base/json.hpp"
#include "base/strconv.hpp"
#include "firewall/nft.hpp"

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
  std::span<const Level> Levels;
};

// The last level of each family holds every prefix of its length, so no
// source is ever past them all.
constexpr Level kLevels4[] = {{"", "ip saddr", "source", 65535},
                              {"_24", "ip saddr & 255.255.255.0", "/24", 65535},
                              {"_16", "ip saddr & 255.255.0.0", "/16", 65536}};
constexpr Level kLevels6[] = {{"", "ip6 saddr & ffff:ffff:ffff:ffff::", "/64", 65535},
                              {"_48", "ip6 saddr & ffff:ffff:ffff::", "/48", 65535},
                              {"_32", "ip6 saddr & ffff:ffff::", "/32", 65535},
                              {"_16", "ip6 saddr & ffff::", "/16", 65536}};
constexpr Family kFamilies[] = {
    {"4", "ipv4", "ipv4_addr", "ip saddr", kLevels4},
    {"6", "ipv6", "ipv6_addr", "ip6 saddr", kLevels6},
};

constexpr std::string_view kRate = "syn", kConn = "conn", kSeen = "seen", kListed = "listed";

// The handshakes the node answered, by source, ports and the high half of
// the SYN-ACK's sequence number (the final ACK acknowledges it plus one, which
// moves the high half only once in 65,536 handshakes: such a one is reset,
// and its client dials again). A handshake is kept for kAnsweredSeconds past
// each SYN-ACK the node sends for it, its resends too: a client's final ACK
// follows a SYN-ACK by one round trip, so a SYN forged from an address that
// answers nothing holds its entry seconds, and a full set takes some
// fifty thousand forged SYNs a second, not a few hundred. A SYN-ACK a full set
// cannot keep is dropped: its final ACK could prove nothing, so nothing is
// charged to the address on it, and the client's resent SYN (or the node's
// resent SYN-ACK) comes back once there is room. The SYN-ACKs to one
// network (an IPv4 /16, an IPv6 /32) are kept at most kAnsweringRate a
// second (burst twice that), so one forger's addresses hold a tenth of the
// set at most, not all of it; past the rate the SYN-ACK is dropped alike.
constexpr std::string_view kAnswered = "kelvra_answered", kSequenceHigh = "0xffff0000";
constexpr std::string_view kAnswering = "kelvra_answering";
constexpr int64_t kAnsweredSeconds = 5, kAnsweredSize = 262144, kAnsweringRate = 4096;

std::string_view Daddr(const Family& f) { return f.Digit == "4" ? "ip daddr" : "ip6 daddr"; }
// The network of a destination whose SYN-ACKs share kAnsweringRate.
std::string_view AnsweringKey(const Family& f) {
  return f.Digit == "4" ? "ip daddr & 255.255.0.0" : "ip6 daddr & ffff:ffff::";
}

// The budget of a prefix past a full set, in sources' budgets: each level
// wider holds kPrefixShare times the one before, so the visitors who share a
// prefix with a flood are not squeezed into one source's room.
constexpr int64_t kPrefixShare = 16;

int64_t Share(size_t level) {
  int64_t f = 1;
  for (size_t i = 0; i < level; i++) f *= kPrefixShare;
  return f;
}

std::string SetName(std::string_view meter, const Family& f, const Level& l) {
  return base::Sprintf("kelvra_%s%s%s", meter, f.Digit, l.Suffix);
}

// The conditions that a key is in none of the narrower sets of a meter.
std::string PastNarrower(std::string_view meter, const Family& f, size_t i) {
  std::string out;
  for (size_t j = 0; j < i; j++)
    out += base::Sprintf("%s != @%s ", f.Levels[j].Key, SetName(meter, f, f.Levels[j]));
  return out;
}

// The rule of level i of a meter: the family, then each narrower key the
// source is not in, then the statement on this level's set.
std::string LevelRule(std::string_view head, std::string_view meter, const Family& f, size_t i, std::string_view stmt,
                      std::string_view expr) {
  std::string out = base::Sprintf("meta nfproto %s %s", f.NfProto, head) + PastNarrower(meter, f, i);
  std::string key(f.Levels[i].Key);
  if (!expr.empty()) key += " " + std::string(expr);
  return out + base::Sprintf("%s @%s { %s }", stmt, SetName(meter, f, f.Levels[i]), key);
}

void Line(std::string& out, std::string_view indent, std::string_view text) {
  out.append(indent).append(text).append("\n");
}

}  // namespace

MeterRules meterRules(const MeterPlan& plan) {
  MeterRules r;
  const bool rate = plan.Rate > 0, conn = plan.ConnLimit != 0;
  if (!rate && !conn) return r;
  const std::string judged = base::Sprintf("ct label set %d", kJudgedLabel);
  // A source's bucket refills in burst/rate seconds; one idle that long is a
  // full bucket, the same as none, so its element may go. The sets hold the
  // sources of the last few seconds only, and a flood must keep them all busy
  // to keep one full.
  const int64_t idle = rate ? (std::max<int64_t>(plan.Burst, 1) + plan.Rate - 1) / plan.Rate + 1 : 0;
  auto limit = [&](size_t i) {
    return base::Sprintf("limit rate over %d/second burst %d packets", plan.Rate * Share(i), plan.Burst * Share(i));
  };
  auto count = [&](size_t i) { return base::Sprintf("ct count over %d", plan.ConnLimit * Share(i)); };
  constexpr std::string_view kSet = "  ", kRule = "    ";

  std::vector<ListedPort> listed;
  for (const auto& p : plan.Listed)
    if (p.Proto == "tcp") listed.push_back(p);

  for (const Family& f : kFamilies) {
    for (const Level& l : f.Levels) {
      if (rate)
        Line(r.Sets, kSet,
             base::Sprintf("set %s { type %s; size %d; flags dynamic,timeout; timeout %ds; comment \"Kelvra: new "
                           "connections per %s\"; }",
                           SetName(kRate, f, l), f.Type, l.Size, idle, l.What));
    }
    for (const Level& l : f.Levels) {
      if (conn)
        Line(r.Sets, kSet,
             base::Sprintf("set %s { type %s; size %d; flags dynamic; comment \"Kelvra: connections per %s\"; }",
                           SetName(kConn, f, l), f.Type, l.Size, l.What));
    }
    for (const Level& l : f.Levels) {
      if (conn && !plan.PickUp)
        Line(r.Sets, kSet,
             base::Sprintf("set %s { type %s; size %d; flags dynamic,timeout; timeout 1m; comment \"Kelvra: %ss "
                           "that completed a handshake\"; }",
                           SetName(kSeen, f, l), f.Type, l.Size, l.What));
    }
    if (rate && !listed.empty())
      Line(r.Sets, kSet,
           base::Sprintf("set kelvra_listed%s { type %s; size 65535; flags dynamic,timeout; timeout 1m; comment "
                         "\"Kelvra: new connections per listed source\"; }",
                         f.Digit, f.Type));
  }

  if (plan.PickUp) {
    // A SYN from outside to the node makes no conntrack entry, and neither
    // does the node's SYN-ACK: the entry is made at the final ACK, which the
    // kernel takes up mid-stream, so it joins a count (the kernel adds a
    // connection to one only while its entry is new) once the source
    // answered, and a handshake left half open holds nothing but the listen
    // queue, whose overflow SYN cookies answer. The node's SYN-ACK leaves the
    // handshake in kelvra_answered4/6 under its sequence number; only a final
    // ACK that acknowledges it is judged, once. An ACK forged without it (an
    // off-path forger cannot read the number) is reset by the node's stack
    // and counted by no meter: its entry, taken up, goes with that reset, but
    // a count forgets the connections it holds only a few at a time, so one
    // that took every forged ACK in would stay full under a flood of them.
    // The final ACK is judged where the SYN was labelled otherwise: past the
    // lists and the bans. The node's own connections out, and loopback, are
    // tracked from their SYN as ever.
    //
    // Every other new ACK is reset: no handshake of the node's asked for it
    // (a forged ACK, or a connection the node's stack no longer knows), so
    // nothing is taken that no meter judged. A SYN-ACK the set cannot keep
    // never leaves: nothing unproved is ever judged in anyone's name.
    //
    // A listed source's connections to its ports are not tracked at all, both
    // ways: they reach the node whatever the kernel's connection table holds.
    // Their final ACK is judged by the listed meter all the same, by the
    // handshake it answers; every other packet of theirs passes the ports'
    // rules as it is. Their SYN-ACKs keep no pace of their network's: SYNs
    // forged in a listed name never hold its handshakes back.
    std::string& w = r.Raw;
    auto listedMatch = [&](const Family& f, const ListedPort& p, std::string_view peer, std::string_view port) {
      const std::string& sources = f.Digit == "4" ? p.V4 : p.V6;
      return sources.empty() ? std::string() : base::Sprintf("%s { %s } tcp %s %s", peer, sources, port, p.Spec);
    };
    w += "  chain kelvra_untracked_in {\n    type filter hook prerouting priority raw; policy accept;\n";
    Line(w, kRule, "iif != lo tcp flags & (fin | syn | rst | ack) == syn fib daddr type local notrack");
    for (const auto& p : listed)
      for (const Family& f : kFamilies)
        if (std::string m = listedMatch(f, p, f.Saddr, "dport"); !m.empty()) Line(w, kRule, m + " notrack");
    w += "  }\n  chain kelvra_untracked_out {\n    type filter hook output priority raw; policy accept;\n";
    const std::string synAckFlags = "tcp flags & (fin | syn | rst | ack) == syn | ack";
    auto keep = [&](const Family& f) {
      return base::Sprintf("update @%s%s { %s . tcp dport . tcp sport . tcp sequence & %s } notrack accept", kAnswered,
                           f.Digit, Daddr(f), kSequenceHigh);
    };
    for (const auto& p : listed)
      for (const Family& f : kFamilies)
        if (std::string m = listedMatch(f, p, Daddr(f), "sport"); !m.empty()) {
          Line(w, kRule, base::Sprintf("%s %s %s", m, synAckFlags, keep(f)));
          Line(w, kRule, m + " notrack");
        }
    for (const Family& f : kFamilies) {
      const std::string synAck = base::Sprintf("oif != lo meta nfproto %s %s", f.NfProto, synAckFlags);
      Line(w, kRule,
           base::Sprintf("%s update @%s%s { %s limit rate over %d/second burst %d packets } drop", synAck, kAnswering,
                         f.Digit, AnsweringKey(f), kAnsweringRate, 2 * kAnsweringRate));
      Line(w, kRule, synAck + " " + keep(f));
    }
    Line(w, kRule, "oif != lo " + synAckFlags + " drop");
    w += "  }\n";
    for (const Family& f : kFamilies) {
      Line(r.Sets, kSet,
           base::Sprintf("set %s%s { typeof %s . tcp sport . tcp dport . tcp sequence; size %d; flags dynamic,timeout; "
                         "timeout %ds; comment \"Kelvra: handshakes the node answered\"; }",
                         kAnswered, f.Digit, f.Saddr, kAnsweredSize, kAnsweredSeconds));
      Line(r.Sets, kSet,
           base::Sprintf("set %s%s { type %s; size %d; flags dynamic,timeout; timeout 3s; comment \"Kelvra: SYN-ACKs "
                         "per %s\"; }",
                         kAnswering, f.Digit, f.Type, f.Digit == "4" ? 65536 : 65535, f.Digit == "4" ? "/16" : "/32"));
    }
    const std::string ackFlags = "tcp flags & (fin | syn | rst | ack) == ack", newAck = "ct state new " + ackFlags;
    for (const Family& f : kFamilies) {
      const std::string key = base::Sprintf("%s . tcp sport . tcp dport . tcp ackseq & %s", f.Saddr, kSequenceHigh);
      if (!r.Mark.empty()) r.Mark += "\n    ";
      r.Mark += base::Sprintf("meta nfproto %s ct state { new, untracked } %s %s @%s%s delete @%s%s { %s } jump "
                              "kelvra_confirmed",
                              f.NfProto, ackFlags, key, kAnswered, f.Digit, kAnswered, f.Digit, key);
    }
    r.Mark += base::Sprintf("\n    meta l4proto tcp %s jump kelvra_unanswered", newAck);
  } else {
    // Without the kernel taking a connection up mid-stream
    // (net.netfilter.nf_conntrack_tcp_loose = 0), the SYN makes the entry.
    // Judged is then the final ACK of the handshake, from the source itself:
    // the connection is established (the node's SYN-ACK went out) and the
    // packet carries an ACK and no SYN, RST or FIN. A spoofed SYN draws a
    // SYN-ACK to the real host, whose answer is a reset, and a reset is never
    // judged. The later ACKs of a judged connection return at the chain's
    // first rule (nft cannot test a label for absence in one rule). A
    // handshake left half open keeps the kernel's own timeout, which outlasts
    // the SYN-ACKs the node resends: a final ACK that answers a late one must
    // find its entry, or it is dropped as invalid.
    r.Jump = base::Sprintf(
        "ct state established tcp flags & (fin | syn | rst | ack) == ack ct label %d jump kelvra_confirmed",
        kPendingLabel);
    r.Mark = base::Sprintf("meta l4proto tcp ct state new ct label set %d", kPendingLabel);
  }

  std::string& c = r.Confirmed;
  c += "  chain kelvra_confirmed {\n";
  Line(c, kRule, "# A TCP connection whose handshake has just completed, judged once; over a meter it is reset.");
  Line(c, kRule, base::Sprintf("ct label %d return", kJudgedLabel));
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
        Line(c, kRule, match + " " + judged + " return");
      }
    }
  }
  if (rate) {
    c += "\n";
    Line(c, kRule,
         base::Sprintf("# New connections: a source (an IPv6 source by its /64) completing more than %d a second "
                       "(burst %d) has the rest reset; past a full set, its prefix holds %d sources' budget a level.",
                       plan.Rate, plan.Burst, kPrefixShare));
    for (const Family& f : kFamilies)
      for (size_t i = 0; i < f.Levels.size(); i++)
        Line(c, kRule, LevelRule("", kRate, f, i, "update", limit(i)) + " reject with tcp reset");
  }
  if (conn) {
    c += "\n";
    Line(c, kRule,
         base::Sprintf("# Connections held: a source holding more than %d has the next one reset; past a full set, "
                       "its prefix holds %d sources' budget a level.",
                       plan.ConnLimit, kPrefixShare));
    for (const Family& f : kFamilies)
      for (size_t i = 0; i < f.Levels.size(); i++)
        Line(c, kRule, LevelRule("", kConn, f, i, "add", count(i)) + " reject with tcp reset");
  }
  if (conn && !plan.PickUp) {
    for (const Family& f : kFamilies)
      for (size_t i = 0; i < f.Levels.size(); i++) Line(c, kRule, LevelRule("", kSeen, f, i, "update", ""));
    // The connections of a source seen completing a handshake are counted
    // from their SYN on: the kernel counts a connection only while it is new.
    r.Count += "  chain kelvra_count {\n";
    for (const Family& f : kFamilies)
      for (size_t i = 0; i < f.Levels.size(); i++) Line(r.Count, kRule, LevelRule("", kConn, f, i, "add", count(i)));
    r.Count += "  }\n";
    for (const Family& f : kFamilies)
      for (size_t i = 0; i < f.Levels.size(); i++)
        Line(r.Feed, kRule,
             base::Sprintf("meta nfproto %s meta l4proto tcp ct state new %s%s @%s jump kelvra_count", f.NfProto,
                           PastNarrower(kSeen, f, i), f.Levels[i].Key, SetName(kSeen, f, f.Levels[i])));
  }
  c += "\n";
  Line(c, kRule, judged);
  c += "  }\n";
  if (plan.PickUp) {
    // Past the rules that judge: a new ACK they judged goes on to the
    // ports' rules, any other is reset.
    c += "  chain kelvra_unanswered {\n";
    Line(c, kRule, "# A new ACK that answers no handshake the node keeps: reset, so nothing is taken unjudged.");
    Line(c, kRule, base::Sprintf("ct label %d return", kJudgedLabel));
    if (!plan.SSHSpec.empty()) {
      Line(c, kRule, "# An administrator's SSH session older than the tracking, taken up mid-stream, is not cut.");
      Line(c, kRule, base::Sprintf("tcp dport %s return", plan.SSHSpec));
    }
    Line(c, kRule, "reject with tcp reset");
    c += "  }\n";
  }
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
  std::string Holds = "sources";
  std::string Wider;  // what a set of prefixes holding any says of them
};

std::optional<SetMeaning> MeaningOf(std::string_view name) {
  for (const Family& f : kFamilies) {
    for (std::string_view meter : {kRate, kConn, kSeen}) {
      for (size_t i = 0; i < f.Levels.size(); i++) {
        if (SetName(meter, f, f.Levels[i]) != name) continue;
        const bool last = i + 1 == f.Levels.size();
        std::string past = last ? std::string("no source is past it")
                           : meter == kSeen
                               ? base::Sprintf("the connections of sources past it are counted by their %s",
                                               f.Levels[i + 1].What)
                               : base::Sprintf("sources past it are metered by their %s", f.Levels[i + 1].What);
        SetMeaning m{past, i == 0 ? std::string_view{} : f.Levels[i].What};
        if (i > 0) {
          m.Holds = std::string(f.Levels[i].What) + "s";
          m.Wider = meter == kSeen ? std::string("the connections of their sources are counted together")
                                   : base::Sprintf("the sources of each share a budget of %d sources", Share(i));
        }
        return m;
      }
    }
    if (name == base::Sprintf("%s%s", kAnswered, f.Digit))
      return SetMeaning{"the node's SYN-ACKs past it are dropped, and new connections wait for their clients to "
                        "dial again once there is room",
                        {},
                        "handshakes"};
    if (name == base::Sprintf("%s%s", kAnswering, f.Digit))
      return SetMeaning{std::string("SYN-ACKs to networks past it are kept without a pace of their own"), {},
                        f.Digit == "4" ? "/16s" : "/32s"};
    if (name == base::Sprintf("kelvra_%s%s", kListed, f.Digit))
      return SetMeaning{"listed sources past it are not metered", {}};
    if (name == base::Sprintf("kelvra_scan%s", f.Digit))
      return SetMeaning{"probes of closed ports from sources past it are not logged", {}};
    if (name == (f.Digit == "4" ? SetTempDeny4 : SetTempDeny6))
      return SetMeaning{"a ban with a lifetime past it fails", {}, "bans"};
  }
  return std::nullopt;
}

// The objects of one kind ("set", "rule") in the JSON of an `nft -j`
// listing, in order; none when it is no such listing.
std::vector<const base::Node*> ListedObjects(const base::Result<base::Node>& doc, std::string_view kind) {
  using K = base::Node::Kind;
  std::vector<const base::Node*> out;
  const base::Node* list = doc && doc->kind == K::Map ? doc->Find("nftables") : nullptr;
  if (!list || list->kind != K::List) return out;
  for (const auto& obj : list->items)
    if (const base::Node* o = obj.kind == K::Map ? obj.Find(kind) : nullptr; o && o->kind == K::Map) out.push_back(o);
  return out;
}

// Whether an expression of a rule, at any depth, may write one of the meters'
// labels: a ct label statement whose value is one of them or not a plain
// number, or iptables' connlabel match, whose arguments the listing hides.
bool WritesMeterLabel(const base::Node& n) {
  using K = base::Node::Kind;
  if (n.kind == K::List) {
    for (const auto& item : n.items)
      if (WritesMeterLabel(item)) return true;
    return false;
  }
  if (n.kind != K::Map) return false;
  if (const base::Node* m = n.Find("mangle"); m && m->kind == K::Map) {
    const base::Node* key = m->Find("key");
    const base::Node* ct = key && key->kind == K::Map ? key->Find("ct") : nullptr;
    const base::Node* what = ct && ct->kind == K::Map ? ct->Find("key") : nullptr;
    if (what && what->kind == K::String && what->text == "label") {
      auto bit = Whole(m->Find("value"));
      if (!bit || *bit == kPendingLabel || *bit == kJudgedLabel) return true;
    }
  }
  if (const base::Node* xt = n.Find("xt"); xt && xt->kind == K::Map)
    if (const base::Node* name = xt->Find("name"); name && name->kind == K::String && name->text == "connlabel")
      return true;
  for (const auto& [k, v] : n.members)
    if (WritesMeterLabel(v)) return true;
  return false;
}

}  // namespace

std::vector<std::string> labelWriters(std::string_view json) {
  std::vector<std::string> out;
  using K = base::Node::Kind;
  // nft prints the listing on one line and what it could not decode (a map
  // of labels, for one) as messages beside it.
  if (size_t at = json.find("{\"nftables\""); at != std::string_view::npos) {
    json.remove_prefix(at);
    json = json.substr(0, json.find('\n'));
  }
  const auto doc = base::ParseJSON(json);
  for (const base::Node* rule : ListedObjects(doc, "rule")) {
    auto text = [&](const char* key) {
      const base::Node* v = rule->Find(key);
      return v && v->kind == K::String ? v->text : std::string();
    };
    if (text("family") == kFamily && text("table") == kTable) continue;
    const base::Node* expr = rule->Find("expr");
    if (!expr || !WritesMeterLabel(*expr)) continue;
    std::string where = base::Sprintf("table %s %s, chain %s", text("family"), text("table"), text("chain"));
    if (std::find(out.begin(), out.end(), where) == out.end()) out.push_back(std::move(where));
  }
  return out;
}

std::vector<std::string> meterPressure(std::string_view json) {
  std::vector<std::string> out;
  using K = base::Node::Kind;
  const auto doc = base::ParseJSON(json);
  for (const base::Node* set : ListedObjects(doc, "set")) {
    const base::Node* name = set->Find("name");
    if (!name || name->kind != K::String) continue;
    auto meaning = MeaningOf(name->text);
    if (!meaning) continue;
    auto size = Whole(set->Find("size"));
    const base::Node* elems = set->Find("elem");
    const int64_t held = elems && elems->kind == K::List ? static_cast<int64_t>(elems->items.size()) : 0;
    if (size && *size > 0 && held >= *size) {
      out.push_back(base::Sprintf("%s holds %d %s, all it can: %s", name->text, held, meaning->Holds, meaning->Past));
    } else if (size && *size > 0 && held * 10 >= *size * 9) {
      out.push_back(base::Sprintf("%s holds %d %s of %d, nearly all it can: %s", name->text, held, meaning->Holds,
                                  *size, meaning->Past));
    } else if (!meaning->Prefix.empty() && held > 0) {
      out.push_back(base::Sprintf("%s holds %d %s: %s", name->text, held, meaning->Holds, meaning->Wider));
    }
  }
  return out;
}

}  // namespace kelvra::firewall
