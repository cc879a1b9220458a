/*
 * Brings records from a master file, a zone transfer or a scan into one flat list of dns::DNSRR,
 * then groups them through rrsToRRsets, which decides what is kept. A scan is a single-use object
 * that asks fixed names first and then widens its questions from the answers. zoneDiff reuses the
 * transfer, the scan and the grouping to set another server's copy beside the served zone. Network
 * calls go through the importWire() members when these are set. Failures come back as errors,
 * except for the single queries of a scan, which are skipped.
 */
#include "zone/zone_import.hpp"

#include <ldns/ldns.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>

#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "dns/model.hpp"
#include "homedoor/named.hpp"
#include "state/account.hpp"
#include "state/domain.hpp"
#include "zone/master_file.hpp"

namespace kelvra::zone {

namespace {

using base::ascii::ToLower;

// The types this node never imports: the SOA and the signatures and keys
// of DNSSEC (the zone gets its own). DS stays: it belongs to a delegation.
bool leftOutType(int type) {
  // A mnemonic the library does not know arrives here as 0 and falls to the default, so a record
  // of an unknown type is kept.
  switch (type) {
    case 6: case 46: case 47: case 48: case 50: case 51: case 59: case 60: return true;
    default: return false;
  }
}

// The type number of a mnemonic ("TYPE<n>" too); 0 for an unknown one.
int typeNumber(const std::string& mnemonic) { return ldns_get_rr_type_by_name(mnemonic.c_str()); }

// Adds the final dot once: "example.com" and "example.com." both give "example.com.". An empty
// name gives ".", the root.
std::string absolute(std::string_view name) {
  std::string n(name);
  if (n.empty() || n.back() != '.') n += '.';
  return n;
}

// name inside zone (both lower case, absolute or both without the dot).
bool inZone(std::string_view name, std::string_view zone) {
  // The dot in front of the suffix keeps look-alikes out: "notexample.com." ends with
  // "example.com." but has a "t" there. The size test runs first, so the index cannot wrap below
  // zero.
  return name == zone || (name.size() > zone.size() + 1 && name.ends_with(zone) &&
                          name[name.size() - zone.size() - 1] == '.');
}

// A progress line on standard output, written whole.
void say(std::string line) {
  line += '\n';
  size_t off = 0;
  while (off < line.size()) {
    // A short write goes on where it stopped and an interrupted one is repeated. After another
    // failure the rest of the line is dropped and the caller is not told.
    ssize_t n = ::write(STDOUT_FILENO, line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// ---- the master-file parser ----------------------------------------------------------

// Each record of the text, its data read by the DNS library under the origin
// in force where it stands.
base::Error eachMasterRR(std::string_view text, std::string_view zone, std::string_view name,
                         const std::function<bool(dns::DNSRR&&)>& fn) {
  // The parsed origin is kept from record to record and rebuilt when its text changes, as after an
  // $ORIGIN line.
  std::unique_ptr<ldns_rdf, decltype(&ldns_rdf_deep_free)> origin(nullptr, ldns_rdf_deep_free);
  std::string originText;
  return eachMasterRecord(text, absolute(zone), name, [&](MasterRecord&& rec) -> base::Result<bool> {
    if (!origin || rec.Origin != originText) {
      origin.reset(ldns_dname_new_frm_str(rec.Origin.c_str()));
      originText = rec.Origin;
      if (!origin) return base::Fail(base::Errorf("bad origin %q", rec.Origin));
    }
    // Owner, TTL and class are all written out, so the library needs no earlier record to fill
    // gaps. The origin passed below completes relative names in the data.
    const std::string line = rec.Owner + " " + std::to_string(rec.TTL) + " IN " + rec.Type + " " + rec.Data;
    ldns_rr* rr = nullptr;
    ldns_status s = ldns_rr_new_frm_str(&rr, line.c_str(), rec.TTL, origin.get(), nullptr);
    if (s != LDNS_STATUS_OK) {
      if (rr) ldns_rr_free(rr);
      return base::Fail(base::New(ldns_get_errorstr_by_id(s)));
    }
    // The library stops reading a long line of text without a word; a
    // character string it left out would be lost, so the file is refused.
    const size_t read = ldns_rr_rd_count(rr);
    const bool strings = rec.Type == "TXT" || rec.Type == "SPF";
    // The library holds one field per character string for these types, so the two counts must
    // agree. Data in the generic \# form is exempt: its words are a length and hex digits, not
    // strings.
    if (strings && !rec.Data.starts_with("\\#") && read != rec.Fields) {
      ldns_rr_free(rr);
      return base::Fail(base::Errorf("%s data is too long for the record library (it read %d of its %d strings)",
                                     rec.Type, int64_t(read), int64_t(rec.Fields)));
    }
    // The conversion reads the library's record, so it has to come before the free.
    dns::DNSRR got = dns::rrOf(rr);
    ldns_rr_free(rr);
    return fn(std::move(got));
  });
}

// ---- the scan catalogue ----------------------------------------------------------------

constexpr std::array<std::string_view, 116> kHostLabels = {
    "@",          "www",        "mail",     "ftp",       "webmail",    "smtp",     "imap",      "pop",
    "pop3",       "ns1",        "ns2",      "ns3",       "ns4",        "autodiscover", "autoconfig", "cpanel",
    "webdisk",    "whm",        "mx",       "mx1",       "mx2",        "remote",   "blog",      "shop",
    "api",        "dev",        "test",     "staging",   "acc",        "cdn",      "static",    "assets",
    "img",        "media",      "files",    "download",  "m",          "mobile",   "app",       "portal",
    "admin",      "secure",     "vpn",      "git",       "status",     "support",  "help",      "docs",
    "wiki",       "forum",      "news",     "intranet",  "cloud",      "office",   "exchange",  "lync",
    "sip",        "video",      "chat",     "db",        "sql",        "backup",   "old",       "new",
    "beta",       "demo",       "crm",      "erp",       "shop2",      "webshop",  "winkel",    "mailer",
    "track",      "email",      "newsletter", "list",    "smtp2",      "relay",    "gw",        "server",
    "srv",        "get",        "packages", "repo",      "apt",        "deb",      "mirror",    "build",
    "ci",         "panel",      "cp",       "control",   "my",         "client",   "billing",   "whmcs",
    "phpmyadmin", "pma",        "roundcube", "rc",       "stats",      "monitor",  "grafana",   "prometheus",
    "node1",      "node2",      "srv1",     "srv2",      "web1",       "web2",     "server1",   "server2",
    "host",       "hosting",    "shared",   "vps",
};

// The array size is written by hand. One entry too many does not compile, but one too few leaves
// an empty label at the end, which a scan would ask as a name beginning with a dot. Change number
// and list together; the scan test counts the questions.
constexpr std::array<std::string_view, 21> kUnderscoreLabels = {
    "_dmarc",          "_domainkey",        "_acme-challenge",   "_autodiscover._tcp", "_submission._tcp",
    "_submissions._tcp", "_imap._tcp",      "_imaps._tcp",       "_pop3._tcp",         "_pop3s._tcp",
    "_caldav._tcp",    "_caldavs._tcp",     "_carddav._tcp",     "_carddavs._tcp",     "_sip._tls",
    "_sipfederationtls._tcp", "_xmpp-client._tcp", "_xmpp-server._tcp", "_minecraft._tcp", "_mta-sts",
    "_smtp._tls",
};

// Selectors keep their case ("mtaX").
constexpr std::array<std::string_view, 37> kDKIMSelectors = {
    "kelvra",   "default",   "dkim",      "mail",     "k1",         "k2",       "s1",       "s2",
    "selector1", "selector2", "google",   "zoho",     "mandrill",   "sendgrid", "mailjet",  "mailgun",
    "postmark", "everlytic", "smtp",      "pm",       "protonmail", "protonmail2", "protonmail3", "fm1",
    "fm2",      "fm3",       "amazonses", "hs1",      "hs2",        "cm",       "mtaX",     "ctct1",
    "ctct2",    "sig1",      "spop",      "dkim1",    "key1",
};

using Types = std::vector<std::string_view>;
// CNAME is missing because the apex, with its SOA and NS, cannot hold one. NS is asked here and at
// no other name, so the delegation of a child zone is not looked for by a scan.
const Types kApexTypes = {"A", "AAAA", "MX", "TXT", "CAA", "NS", "SRV"};
const Types kHostTypes = {"A", "AAAA", "CNAME", "TXT"};
const Types kUnderscoreTypes = {"TXT", "SRV", "CNAME"};
// A CNAME is asked too because these names are often pointed at a record kept elsewhere.
const Types kTXTCNAME = {"TXT", "CNAME"};
const Types kTXT = {"TXT"};

// One scan of one zone. asked_ holds lower-cased names and seen_ whole records; neither is
// cleared, and run gives found_ away, so each scan needs a new object.
class Scanner {
 public:
  // The query function is copied here, so a later change of importWire() does not reach a scan
  // already built. The zone must come without a final dot, since names are compared after theirs
  // is dropped.
  Scanner(std::string_view server, std::string_view zone)
      : server_(server), zone_(ToLower(zone)), query_(importWire().query) {
    if (!query_) query_ = dns::queryAt;
  }

  // The passes build on each other: catalogue and extra names, then the targets of what these
  // found, then the mail names below each owner found so far. Asking the mail names earlier would
  // miss owners that turn up through a target.
  std::vector<dns::DNSRR> run(const std::vector<std::string>& extra) {
    for (std::string_view label : kHostLabels) {
      if (label == "@")
        ask(zone_, kApexTypes);
      else
        ask(std::string(label) + "." + zone_, kHostTypes);
    }
    for (std::string_view label : kUnderscoreLabels) ask(std::string(label) + "." + zone_, kUnderscoreTypes);
    for (std::string_view sel : kDKIMSelectors) ask(std::string(sel) + "._domainkey." + zone_, kTXTCNAME);
    for (const std::string& name : extra) askInZone(name);

    // The count is taken before the loop because askInZone appends to found_. Targets are
    // therefore followed one step: an SRV to "sipgate" gets that name asked, but a CNAME found
    // there is not followed. The loop uses an index since appending may move the elements.
    size_t found = found_.size();
    for (size_t i = 0; i < found; i++)
      if (std::string t = target(found_[i]); !t.empty()) askInZone(t);

    // Names are gathered in full before the first question, as the questions below grow found_.
    // Owners beginning with "_" are left out, so no mail names are asked below
    // "_sip._tls.example.com".
    std::set<std::string> subs;
    for (const dns::DNSRR& rr : found_) {
      std::string n = ToLower(dns::DropDot(rr.Name));
      if (n != zone_ && inZone(n, zone_) && !n.starts_with('_')) subs.insert(n);
    }
    for (const std::string& sub : subs) {
      ask("_dmarc." + sub, kTXT);
      ask("_acme-challenge." + sub, kTXTCNAME);
      for (std::string_view sel : kDKIMSelectors) ask(std::string(sel) + "._domainkey." + sub, kTXTCNAME);
    }
    return std::move(found_);
  }

 private:
  // A name given from outside: the apex types at the zone, the host types
  // at a name inside it, nothing elsewhere.
  void askInZone(std::string_view given) {
    std::string name = dns::DropDot(given);
    std::string lower = ToLower(name);
    // The comparison uses the lower-cased name, while the question keeps the spelling given. A
    // target such as "shops.cdn.other.net" matches neither branch and costs no query.
    if (lower == zone_)
      ask(name, kApexTypes);
    else if (inZone(lower, zone_))
      ask(name, kHostTypes);
  }

  void ask(const std::string& name, const Types& types) {
    // A name is marked as asked whatever the types were, so the first list of types wins. An MX
    // target "mx.example.com" is already in the catalogue and is not asked again.
    if (!asked_.insert(ToLower(name)).second) return;
    for (std::string_view type : types) {
      auto answer = query_(server_, name, type);
      // A refusal for one type says nothing about the next, so the loop goes on.
      if (!answer) continue;
      // Records are told apart by their presentation line, which includes the spelling of the
      // owner and the TTL: the same data with another TTL counts as a second record.
      for (dns::DNSRR& rr : *answer)
        if (seen_.insert(presentationLine(rr)).second) found_.push_back(std::move(rr));
    }
  }

  static std::string target(const dns::DNSRR& rr) {
    size_t at;
    // The position of the host name in the data: MX has a preference before it, SRV a priority,
    // weight and port. "10 5 5061 sipgate.example.com." gives field 3. Too few fields give an
    // empty string, which means no target.
    if (rr.Type == "NS" || rr.Type == "CNAME")
      at = 0;
    else if (rr.Type == "MX")
      at = 1;
    else if (rr.Type == "SRV")
      at = 3;
    else
      return "";
    return at < rr.Fields.size() ? dns::DropDot(rr.Fields[at]) : "";
  }

  std::string server_;
  std::string zone_;
  decltype(ImportWire::query) query_;
  std::set<std::string> asked_;
  std::set<std::string> seen_;
  std::vector<dns::DNSRR> found_;
};

using ContentMap = std::map<std::string, std::vector<std::string>>;

// The name is folded so that both copies of a zone meet under one key; zoneDiff splits the key
// again at the first bar.
std::string diffKey(std::string_view name, std::string_view type) {
  return ToLower(name) + "|" + std::string(type);
}

}  // namespace

// One instance for the whole process, built on the first call. No lock guards it, so replace its
// members while no import or scan is running.
ImportWire& importWire() {
  static ImportWire w;
  return w;
}

std::vector<dns::RRSet> rrsToRRsets(std::string_view zone, const std::vector<dns::DNSRR>& rrs) {
  std::string apex = ToLower(absolute(zone));
  std::vector<dns::RRSet> out;
  std::unordered_map<std::string, size_t> index;  // lower-cased owner "|" type
  index.reserve(rrs.size());
  for (const dns::DNSRR& rr : rrs) {
    if (leftOutType(typeNumber(rr.Type))) continue;
    std::string owner = ToLower(absolute(rr.Name));
    // An NS at the apex is dropped, but one at "child.example.com." stays because it delegates
    // that child.
    if (rr.Type == "NS" && owner == apex) continue;
    if (!inZone(owner, apex)) continue;
    std::string data = rr.Data();
    if (base::ascii::TrimSpace(data).empty()) continue;
    // The index stores positions, not pointers, since out moves its elements as it grows. A new
    // key gets out.size(), the place the next line fills.
    auto [it, fresh] = index.try_emplace(owner + "|" + rr.Type, out.size());
    // The first record settles spelling and TTL for the set: "www" with TTL 0, then "WWW" with
    // 300, gives one set "www" with 3600.
    if (fresh)
      out.push_back({.Name = absolute(rr.Name), .Type = rr.Type, .TTL = rr.TTL == 0 ? 3600 : int64_t{rr.TTL}});
    out[it->second].Records.push_back({std::move(data), false});
  }
  std::stable_sort(out.begin(), out.end(), [](const dns::RRSet& a, const dns::RRSet& b) {
    return a.Name != b.Name ? a.Name < b.Name : a.Type < b.Type;
  });
  return out;
}

// The scan also uses this line to recognise a repeated record, so a change of format changes what
// counts as a repeat.
std::string presentationLine(const dns::DNSRR& rr) {
  std::string out;
  out.reserve(rr.Name.size() + rr.Type.size() + 32);
  out += rr.Name;
  out += '\t';
  out += std::to_string(rr.TTL);
  out += "\tIN\t";
  out += rr.Type;
  out += '\t';
  for (size_t i = 0; i < rr.Fields.size(); ++i) {
    if (i) out += ' ';
    out += rr.Fields[i];
  }
  return out;
}

base::Error eachZoneTextRR(std::string_view text, std::string_view zone, std::string_view name,
                           const std::function<bool(dns::DNSRR&&)>& fn) {
  return eachMasterRR(text, zone, name, fn);
}

base::Result<std::vector<dns::DNSRR>> readZoneText(std::string_view text, std::string_view zone,
                                                   std::string_view name) {
  std::vector<dns::DNSRR> out;
  base::Error err = eachZoneTextRR(text, zone, name, [&](dns::DNSRR&& rr) {
    out.push_back(std::move(rr));
    return true;
  });
  // On an error the records read so far are thrown away; eachZoneTextRR is the way to keep them.
  if (err) return base::Fail(err);
  return out;
}

base::Result<std::vector<dns::DNSRR>> readZoneFileRRs(const std::string& path, std::string_view zone) {
  auto text = homedoor::ReadNamed(path, kZoneFileCap);
  // A file that cannot be read returns its error as it is; the "parsing" prefix is added to errors
  // in the text alone.
  if (!text) return base::Fail(text.error());
  auto rrs = readZoneText(*text, zone, path);
  if (!rrs) return base::Fail(base::Errorf("parsing %s: %w", path, rrs.error()));
  return rrs;
}

base::Result<std::vector<dns::RRSet>> importFromFile(const std::string& path, std::string_view zone) {
  auto rrs = readZoneFileRRs(path, zone);
  if (!rrs) return base::Fail(rrs.error());
  std::vector<dns::RRSet> sets = rrsToRRsets(zone, *rrs);
  // The first number counts records before the filter, SOA and apex NS included, so it can exceed
  // what the sets hold.
  say(base::Sprintf("[kelvra] %s: %d records in %d rrsets", path, static_cast<int64_t>(rrs->size()),
                    static_cast<int64_t>(sets.size())));
  return sets;
}

base::Result<std::vector<dns::RRSet>> importViaAXFR(std::string_view server, std::string_view zone) {
  // The reference avoids copying the function; an empty member falls through to the real transfer.
  auto& axfr = importWire().axfr;
  auto rrs = axfr ? axfr(server, zone) : dns::axfrFrom(server, zone);
  if (!rrs) return base::Fail(rrs.error());
  std::vector<dns::RRSet> sets = rrsToRRsets(zone, *rrs);
  say(base::Sprintf("[kelvra] AXFR from %s: %d records in %d rrsets", server, static_cast<int64_t>(rrs->size()),
                    static_cast<int64_t>(sets.size())));
  return sets;
}

std::vector<dns::DNSRR> scanZone(std::string_view server, std::string_view zone,
                                 const std::vector<std::string>& extra) {
  return Scanner(server, zone).run(extra);
}

base::Result<std::vector<dns::RRSet>> importViaScan(const std::vector<std::string>& servers, std::string_view zone,
                                                    const std::vector<std::string>& extra) {
  if (servers.empty()) return base::Fail(base::New("no nameservers to scan"));
  // The first server alone is asked, with no fallback to the next. A server that answers nothing
  // gives zero rrsets, not an error.
  std::vector<dns::RRSet> sets = rrsToRRsets(zone, scanZone(servers.front(), zone, extra));
  say(base::Sprintf("[kelvra] scan of %s via %s: %d rrsets found", zone, servers.front(),
                    static_cast<int64_t>(sets.size())));
  say("[kelvra] a scan cannot enumerate a zone — anything with an unusual name is");
  say("[kelvra] missed. Check it against the old provider before switching the");
  say(base::Sprintf("[kelvra] delegation: kelvctl dns zone diff %s", zone));
  return sets;
}

std::vector<std::string> knownNames(const state::NodeState& node, const state::DNSState& st) {
  // Repeats cost nothing in a scan, which asks a name once.
  std::vector<std::string> out{node.Hostname};
  out.insert(out.end(), st.Nameservers.begin(), st.Nameservers.end());
  for (const state::DNSSecondary& s : st.Secondaries) out.push_back(s.Host);
  if (auto domains = state::ListDomains())
    for (const state::Domain& d : *domains) {
      out.push_back(d.Name);
      for (const state::DomainAlias& a : d.Aliases) out.push_back(a.Name);
    }
  if (auto accounts = state::ListAccounts())
    for (const state::Account& a : *accounts) out.insert(out.end(), a.Nameservers.begin(), a.Nameservers.end());
  return out;
}

base::Result<zoneDiffResult> zoneDiff(dns::Provider& p, std::string_view zone, std::string_view server,
                                      const std::vector<std::string>& extra) {
  // The served zone is read first, so a backend failure ends the comparison before the other
  // server is contacted.
  auto served = p.GetZone(zone);
  if (!served) return base::Fail(served.error());
  auto& axfr = importWire().axfr;
  auto transfer = axfr ? axfr(server, zone) : dns::axfrFrom(server, zone);
  zoneDiffResult out;
  out.Transferred = static_cast<bool>(transfer);
  std::vector<dns::DNSRR> theirsRRs;
  if (transfer) {
    theirsRRs = std::move(*transfer);
  } else {
    say(base::Sprintf("[kelvra] %s does not allow AXFR — scanning it instead", server));
    std::vector<std::string> names = extra;
    // Names served here join the scan, so a name outside the catalogue, such as "rare-name", can
    // still be compared.
    for (const dns::RRSet& s : served->RRsets) names.push_back(dns::DropDot(s.Name));
    theirsRRs = scanZone(server, zone, names);
  }

  ContentMap theirs, ours;
  // Their side passes the full filter, which drops the apex NS; the served side below loses just
  // the types of leftOutType. The served apex NS therefore shows up as an entry with nothing on
  // their side.
  for (const dns::RRSet& s : rrsToRRsets(zone, theirsRRs)) {
    std::vector<std::string>& list = theirs[diffKey(s.Name, s.Type)];
    for (const dns::Record& r : s.Records) list.push_back(r.Content);
  }
  for (const dns::RRSet& s : served->RRsets) {
    if (leftOutType(typeNumber(s.Type))) continue;
    // The key is made even when every record is disabled. Its empty list equals a missing one, so
    // such a set gives no entry unless the other side has records.
    std::vector<std::string>& list = ours[diffKey(s.Name, s.Type)];
    for (const dns::Record& r : s.Records)
      if (!r.Disabled) list.push_back(r.Content);
  }

  std::set<std::string> keys;
  for (const auto& [k, _] : theirs) keys.insert(k);
  for (const auto& [k, _] : ours) keys.insert(k);
  static const std::vector<std::string> kNone;
  for (const std::string& k : keys) {
    auto o = ours.find(k);
    auto t = theirs.find(k);
    // A side without the key is compared as an empty list.
    const std::vector<std::string>& a = o == ours.end() ? kNone : o->second;
    const std::vector<std::string>& b = t == theirs.end() ? kNone : t->second;
    if (equalStringSets(a, b)) continue;
    size_t bar = k.find('|');
    out.Entries.push_back({k.substr(0, bar), k.substr(bar + 1), a, b});
  }
  // Key order is not name order: the bar sorts after letters, so "example.com.example.com." comes
  // before "example.com." among the keys and after it here.
  std::stable_sort(out.Entries.begin(), out.Entries.end(), [](const diffEntry& x, const diffEntry& y) {
    return x.Name != y.Name ? x.Name < y.Name : x.Type < y.Type;
  });
  return out;
}

// Both lists are folded and sorted as copies, so order does not matter but repeats do: x, x, y
// differs from x, y, y. The size check spares that work when the counts differ.
bool equalStringSets(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  auto folded = [](const std::vector<std::string>& v) {
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const std::string& s : v) out.push_back(ToLower(base::ascii::TrimSpace(s)));
    std::sort(out.begin(), out.end());
    return out;
  };
  return folded(a) == folded(b);
}

}  // namespace kelvra::zone
