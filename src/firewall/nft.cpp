/*
 * Turns a firewall model into nft text and reads nft's JSON listing back into entries. RenderNFT
 * gathers the model and the rule text of meterRules in one nftData record and runs the built-in
 * template over it once. ElementsNFT, RestoreNFT and CountryNFT write element lines for sets that
 * a ruleset must already have declared, so their text has to be loaded after it. ParseTempDump
 * goes the other way, and its entries have the form RestoreNFT takes, so a listing can be put back
 * after a reload.
 */
#include "firewall/nft.hpp"

#include <algorithm>
#include <optional>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "base/json.hpp"
#include "base/strconv.hpp"
#include "base/utf8.hpp"
#include "firewall/meters.hpp"
#include "sys/builtin_templates.hpp"
#include "tmpl/template.hpp"

namespace kelvra::firewall {
namespace {

constexpr std::string_view kTemplateName = "nftables.conf.tmpl";

// ParseTempDump takes an entry's Deny from this table, as the listing itself has only set names.
// The table must agree with tempSetFor: a set that is written to but has no row here would be
// skipped on every read.
const TempSet kTempSets[] = {
    {SetTempAllow4, false},
    {SetTempAllow6, false},
    {SetTempDeny4, true},
    {SetTempDeny6, true},
};

// The parameter is unsigned because a plain char may be signed: byte 0xE2 of a UTF-8 dash would
// then be negative and pass for a control character. Bytes from 0x80 up are let through, so UTF-8
// text stays whole.
bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// A comment line's text: a line break or other control character would end
// the comment and turn the rest into rules, so each becomes a blank.
std::string CommentLine(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (IsControl(static_cast<unsigned char>(c))) c = ' ';
  return out;
}

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); i++) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

// One port rule as the template gets it, with the sources already joined by ", ". Open cannot be
// told from an empty V4 or V6, since a port listed for IPv4 sources alone has an empty V6 as well.
struct nftPort {
  std::string Comment;
  std::string Proto;
  std::string Spec;
  std::string V4;
  std::string V6;
  bool Open = false;
};
// The field list is kept by hand beside the struct, so a field added to nftPort does not appear
// here by itself.
KV_RECORD(nftPort, KV_FIELD(Comment, ""), KV_FIELD(Proto, ""), KV_FIELD(Spec, ""), KV_FIELD(V4, ""), KV_FIELD(V6, ""),
          KV_FIELD(Open, ""));

struct nftDoor {
  std::string Address;
  std::string Comment;
  std::string UIDSet;
};
KV_RECORD(nftDoor, KV_FIELD(Address, ""), KV_FIELD(Comment, ""), KV_FIELD(UIDSet, ""));

// Everything the ruleset template is given. The set names start out as the constants of nft.hpp,
// so RenderNFT sets only what depends on the model. The members hide the constants of the same
// name, hence the firewall:: in their initialisers.
struct nftData {
  std::string SetAllow4{firewall::SetAllow4}, SetAllow6{firewall::SetAllow6};
  std::string SetDeny4{firewall::SetDeny4}, SetDeny6{firewall::SetDeny6};
  std::string SetTempAllow4{firewall::SetTempAllow4}, SetTempAllow6{firewall::SetTempAllow6};
  std::string SetTempDeny4{firewall::SetTempDeny4}, SetTempDeny6{firewall::SetTempDeny6};
  std::string SetCountry4{firewall::SetCountry4}, SetCountry6{firewall::SetCountry6};
  std::string SetScan4{firewall::SetScan4}, SetScan6{firewall::SetScan6};
  std::string SetPeers4{firewall::SetPeers4}, SetPeers6{firewall::SetPeers6};
  std::string Peers4;  // the peers' elements joined by ", "
  std::string Peers6;
  std::string MeterSets, MeterChain, MeterJump, MeterMark, MeterFeed;
  std::string RolesJoined;
  std::vector<nftPort> Listed;  // ports open to listed sources only: ahead of the strangers' ports
  std::vector<nftPort> Ports;   // ports open to everyone
  std::vector<Country> Countries;
  std::vector<nftDoor> LocalDoors;
  bool PortScan = false;
  int64_t PortScanRate = 0;
  int64_t PortScanBan = 0;
  std::string PortScanBanText;
  std::string RangeSource{kRangeSource};
};
KV_RECORD(nftData, KV_FIELD(SetAllow4, ""), KV_FIELD(SetAllow6, ""), KV_FIELD(SetDeny4, ""), KV_FIELD(SetDeny6, ""),
          KV_FIELD(SetTempAllow4, ""), KV_FIELD(SetTempAllow6, ""), KV_FIELD(SetTempDeny4, ""),
          KV_FIELD(SetTempDeny6, ""), KV_FIELD(SetCountry4, ""), KV_FIELD(SetCountry6, ""),
          KV_FIELD(SetScan4, ""), KV_FIELD(SetScan6, ""), KV_FIELD(SetPeers4, ""), KV_FIELD(SetPeers6, ""),
          KV_FIELD(Peers4, ""), KV_FIELD(Peers6, ""), KV_FIELD(MeterSets, ""), KV_FIELD(MeterChain, ""),
          KV_FIELD(MeterJump, ""), KV_FIELD(MeterMark, ""), KV_FIELD(MeterFeed, ""), KV_FIELD(RolesJoined, ""),
          KV_FIELD(Listed, ""), KV_FIELD(Ports, ""), KV_FIELD(Countries, ""), KV_FIELD(LocalDoors, ""),
          KV_FIELD(PortScan, ""),
          KV_FIELD(PortScanRate, ""), KV_FIELD(PortScanBan, ""), KV_FIELD(PortScanBanText, ""),
          KV_FIELD(RangeSource, ""));

// The built-in ruleset template, parsed once: the built-in tree cannot change
// while the program runs.
const base::Result<tmpl::Template>& RulesetTemplate() {
  // A local static is initialised once even if several threads arrive together. A failure is kept
  // too: after one, each later render returns the same error without parsing again.
  static const base::Result<tmpl::Template> parsed = []() -> base::Result<tmpl::Template> {
    for (const auto& f : sys::BuiltinTemplates())
      if (f.name == kTemplateName) return tmpl::Template::Parse(kTemplateName, f.content);
    return base::Fail(base::Errorf("template %s: not in the built-in template tree", kTemplateName));
  }();
  return parsed;
}

// One "add element" line per list of the family, when it has entries.
void AddElements(std::string& out, std::string_view set, const std::vector<std::string>& items) {
  // nft does not parse an element list with nothing between the braces, so an empty list must give
  // no line at all.
  if (items.empty()) return;
  out += base::Sprintf("add element %s %s %s { %s }\n", kFamily, kTable, set, Join(items, ", "));
}

// An nft address set holds one family, so each list is split in two. Sorting first makes the text
// independent of the list's order, and a reordered list does not count as a changed boot file.
void PermanentLines(std::string& out, const std::vector<Entry>& list, std::string_view set4, std::string_view set6) {
  std::vector<std::string> v4, v6;
  for (const auto& e : SortEntries(list)) {
    auto a = ParseAddress(e.Address);
    if (!a) continue;
    (a->V6 ? v6 : v4).push_back(e.Address);
  }
  AddElements(out, set4, v4);
  AddElements(out, set6, v6);
}

// Accepts a null node, so the result of Find can be passed in unchecked; a missing field and one
// that is not a number both give nullopt.
std::optional<int64_t> Integer(const base::Node* n) {
  if (!n || n->kind != base::Node::Kind::Number) return std::nullopt;
  auto v = base::ParseInt(n->text);
  // The whole-number reading comes first so that large values do not lose digits in a double.
  if (v) return *v;
  // nft writes whole numbers; a fraction or exponent is cut to its whole part.
  auto f = base::ParseFloat(n->text);
  if (!f) return std::nullopt;
  // The cast cuts towards zero: 59.9 becomes 59, and 0.5 becomes 0, which ParseTempDump then drops
  // as expired.
  return static_cast<int64_t>(*f);
}

}  // namespace

std::span<const TempSet> tempSets() { return kTempSets; }

std::string_view tempSetFor(bool deny, bool v6) {
  if (deny) return v6 ? SetTempDeny6 : SetTempDeny4;
  return v6 ? SetTempAllow6 : SetTempAllow4;
}

// "80,443" becomes "{ 80,443 }", while a single port, a range such as 8000-8100 and a text that
// already starts with a brace are only trimmed. Without the brace test a ready-made list would be
// wrapped twice.
std::string nftSpec(std::string_view spec) {
  std::string_view s = base::ascii::TrimSpace(spec);
  if (s.find(',') != std::string_view::npos && !s.starts_with("{")) return base::Sprintf("{ %s }", s);
  return std::string(s);
}

std::string nftComment(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // A double quote left in place would end the quoted string early, and nft would read the rest
    // of the comment as syntax.
    if (c == '"') {
      out += '\'';
    } else if (c != '\\' && !IsControl(static_cast<unsigned char>(c))) {
      out += c;
    }
  }
  constexpr size_t kMax = 128;
  if (out.size() > kMax) {
    // out[cut] is the first byte to be dropped, and it exists because the text is longer than
    // kMax. If a three-byte dash fills bytes 126 to 128, bytes 128 and 127 are continuation bytes,
    // so cut stops at 126 and the whole dash goes.
    size_t cut = kMax;
    // Step back over continuation bytes so no character is split.
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) cut--;
    out.resize(cut);
  }
  return out;
}

// The template writes into a local string that is returned only if Execute succeeds, so a caller
// never gets half a ruleset.
base::Result<std::string> RenderNFT(const Desired& want) {
  const auto& t = RulesetTemplate();
  if (!t) return base::Fail(t.error());
  nftData data;
  data.RolesJoined = CommentLine(Join(want.Roles, ","));
  MeterPlan meters;
  for (const auto& p : want.Ports) {
    // An empty From and one where nothing parses both leave the two families empty; only p.From
    // itself tells "everyone" from "nobody usable".
    auto fam = Split(p.From);
    // A port whose sources all fail to parse stays closed rather than opening to everyone.
    if (!p.From.empty() && fam.V4.empty() && fam.V6.empty()) continue;
    // A port open to listed sources (the panel's and the CA's addresses to
    // the agent's, among them) keeps a meter of its own: no flood of anyone
    // else's, and no limit meant for strangers, cuts a listed source off. A
    // listed address is trusted for room, not without bound: whoever else
    // sends from it (a shared machine, a NAT) meets that meter, ten times a
    // stranger's.
    nftPort port{.Comment = CommentLine(p.Comment),
                 .Proto = p.Proto,
                 .Spec = nftSpec(p.Spec),
                 .V4 = Join(fam.V4, ", "),
                 .V6 = Join(fam.V6, ", "),
                 .Open = p.From.empty()};
    // This copies the port's texts and so has to stand before the port is moved into its list
    // below.
    if (!port.Open) meters.Listed.push_back({port.Proto, port.Spec, port.V4, port.V6});
    // The first TCP port whose comment starts with "SSH" supplies the spec, and later ones find it
    // already set. The comment's wording therefore matters here: changing it changes what the
    // meters are given.
    if (meters.SSHSpec.empty() && p.Comment.starts_with("SSH") && p.Proto == "tcp") meters.SSHSpec = port.Spec;
    (port.Open ? data.Ports : data.Listed).push_back(std::move(port));
  }
  data.Countries = want.Countries;
  for (const auto& d : want.LocalDoors)
    data.LocalDoors.push_back(nftDoor{d.Address, CommentLine(d.Comment), d.UIDSet()});
  const Protections& pr = want.Protections;
  meters.Rate = pr.SynFloodRate;
  meters.Burst = pr.SynFloodBurst;
  meters.ConnLimit = pr.ConnLimit;
  meters.PickUp = want.TCPLoose;
  // The floor wins for small settings: a stranger's rate of 25 gives max(600, 250) = 600, while
  // 100 gives 1,000. Likewise a burst of 100 gives 1,200 and one of 200 gives 2,000.
  meters.ListedRate = std::max(kListedRateFloor, kListedFactor * pr.SynFloodRate);
  meters.ListedBurst = std::max(kListedBurstFloor, kListedFactor * pr.SynFloodBurst);
  MeterRules rules = meterRules(meters);
  // The blocks stand between the template's own lines, which end them.
  auto block = [](std::string& text) {
    // Only one newline is dropped. The text is moved out of the argument, so each member of rules
    // can be used just once this way.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return std::move(text);
  };
  data.MeterSets = block(rules.Sets);
  // The extra newline sets Count and Raw apart from what stands before them. An empty one is left
  // out whole, so it leaves no gap.
  std::string chains = rules.Confirmed;
  for (const std::string* more : {&rules.Count, &rules.Raw})
    if (!more->empty()) chains += "\n" + *more;
  data.MeterChain = block(chains);
  data.MeterJump = std::move(rules.Jump);
  data.MeterMark = std::move(rules.Mark);
  data.MeterFeed = block(rules.Feed);
  // Both numbers must be above zero: a rate of 10 with a ban of 0 turns detection off instead of
  // asking for a ban without length.
  data.PortScan = pr.PortScanRate > 0 && pr.PortScanBan > 0;
  data.PortScanRate = pr.PortScanRate;
  data.PortScanBan = pr.PortScanBan;
  data.PortScanBanText = Duration(pr.PortScanBan);
  auto peers = Split(want.Peers);
  data.Peers4 = Join(peers.V4, ", ");
  data.Peers6 = Join(peers.V6, ", ");
  std::string out;
  // An estimate that saves reallocations, not a limit: ten open ports reserve 4,096 + 1,600 =
  // 5,696 bytes, and longer text still fits.
  out.reserve(4096 + 160 * data.Ports.size());
  if (auto r = t->Execute(out, data); !r) return base::Fail(r.error());
  return out;
}

std::string ElementsNFT(const Desired& want) {
  std::string out;
  PermanentLines(out, want.Allow, SetAllow4, SetAllow6);
  PermanentLines(out, want.Deny, SetDeny4, SetDeny6);
  return out;
}

std::string RestoreNFT(const std::vector<Temp>& entries) {
  std::string out;
  for (const auto& t : SortTemp(entries)) {
    if (t.Seconds <= 0 || t.Address.find('/') != std::string::npos) continue;
    auto a = ParseAddress(t.Address);
    if (!a) continue;
    // The leading space belongs to the optional part, so an entry without a comment gets no double
    // gap. With 90 seconds and the comment office, the element ends in: timeout 90s comment
    // "office" }
    std::string comment = t.Comment.empty() ? "" : base::Sprintf(" comment \"%s\"", nftComment(t.Comment));
    out += base::Sprintf("add element %s %s %s { %s timeout %ds%s }\n", kFamily, kTable, tempSetFor(t.Deny, a->V6),
                         t.Address, t.Seconds, comment);
  }
  return out;
}

// All ranges go into the one set named, so the caller must pass ranges of that set's family.
std::string CountryNFT(std::string_view code, std::string_view set, const std::vector<std::string>& ranges) {
  std::string out = base::Sprintf("# Kelvra \xE2\x80\x94 country %s, %d ranges from %s.\n", code,
                                  static_cast<int64_t>(ranges.size()), kRangeSource);
  out += "# Written by `kelvctl firewall geoip sync`; edits are overwritten.\n";
  constexpr size_t kGroup = 500;
  // 1,200 ranges give lines of 500, 500 and 200; std::min keeps the last group inside the vector.
  // An empty list leaves just the two comment lines.
  for (size_t i = 0; i < ranges.size(); i += kGroup) {
    std::vector<std::string> group(ranges.begin() + i, ranges.begin() + std::min(ranges.size(), i + kGroup));
    AddElements(out, set, group);
  }
  return out;
}

// Walks from the "nftables" list to each set and on to its elements. A wrong shape at the top is
// an error, but further down anything unexpected is skipped, because the same list also carries
// tables, chains and rules.
base::Result<std::vector<Temp>> ParseTempDump(std::string_view json) {
  std::vector<Temp> out;
  if (base::ascii::TrimSpace(json).empty()) return out;
  auto wrap = [](base::Error e) { return base::Fail(base::Errorf("reading the firewall's live sets: %w", e)); };
  auto doc = base::ParseJSON(json);
  if (!doc) return wrap(doc.error());
  using K = base::Node::Kind;
  if (doc->kind != K::Map) return wrap(base::New("the listing is not a JSON object"));
  const base::Node* list = doc->Find("nftables");
  if (list && !list->IsNull() && list->kind != K::List) return wrap(base::New("\"nftables\" is not a list"));
  if (!list || list->IsNull()) return out;
  for (const auto& obj : list->items) {
    const base::Node* set = obj.kind == K::Map ? obj.Find("set") : nullptr;
    if (!set || set->kind != K::Map) continue;
    const base::Node* name = set->Find("name");
    if (!name || name->kind != K::String) continue;
    // Matching by name keeps the permanent, country and peer sets out of the result.
    const TempSet* row = nullptr;
    for (const auto& r : kTempSets)
      if (r.Name == name->text) row = &r;
    if (!row) continue;
    const base::Node* elems = set->Find("elem");
    if (!elems || elems->kind != K::List) continue;
    for (const auto& item : elems->items) {
      // nft writes an element that has attributes, such as a timeout, as an object under "elem",
      // and a bare one as a plain value. A bare element has no lifetime and is passed over.
      const base::Node* e = item.kind == K::Map ? item.Find("elem") : nullptr;
      if (!e || e->kind != K::Map) continue;
      // A single address is a string here; nft writes a prefix or a range as an object, so those
      // are skipped, as RestoreNFT skips them too.
      const base::Node* val = e->Find("val");
      if (!val || val->kind != K::String) continue;
      // "expires" is the time left, not the timeout first given: an entry made for 3,600 seconds
      // with 1,200 to go comes back as 1,200, so putting it back does not prolong it.
      auto expires = Integer(e->Find("expires"));
      if (!expires || *expires <= 0) continue;
      const base::Node* comment = e->Find("comment");
      out.push_back(Temp{.Address = val->text,
                         .Deny = row->Deny,
                         .Seconds = *expires,
                         .Comment = comment && comment->kind == K::String ? comment->text : ""});
    }
  }
  return SortTemp(out);
}

}  // namespace kelvra::firewall
