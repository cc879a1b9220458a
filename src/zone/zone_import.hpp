// Zone data held elsewhere turned into this node's rrsets: a zone transfer,
// a master file, or a scan of the zone's server where no transfer is
// allowed; and the comparison of a zone served here with another server's
// copy, before its delegation is moved.
//
// Nothing here writes state: every function returns values. The importers
// and the comparison print their progress lines on standard output (not in
// the operation's log). Everything runs on the caller's thread, one query
// after another.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "dns/model.hpp"
#include "dns/query.hpp"
#include "state/dns.hpp"
#include "state/node.hpp"

namespace kelvra::zone {

// The records as this node keeps them: SOA, the apex NS, DNSSEC records,
// owners outside the zone and records without data left out; grouped by
// lower-cased owner and type (first spelling and first TTL kept, TTL 0 read
// as 3600), sorted by name, then type.
std::vector<dns::RRSet> rrsToRRsets(std::string_view zone, const std::vector<dns::DNSRR>& rrs);

// Every record of an RFC 1035 master file in file order, relative names
// made absolute under the zone; read as BIND's loader reads it and refused
// where it refuses (zone/master_file.hpp); $INCLUDE refused.
// A parse error: "parsing <path>: <path>:<line>: <reason>", nothing returned.
// The file may be an account's: it is read as homedoor::ReadNamed reads it,
// a regular file of at most kZoneFileCap bytes, never through a link in a
// home, never a FIFO or a device.
inline constexpr int64_t kZoneFileCap = 16 << 20;
base::Result<std::vector<dns::DNSRR>> readZoneFileRRs(const std::string& path, std::string_view zone);
// The same parser over master-file text held in memory; `name` stands for
// the file in messages: "<name>:<line>: <reason>".
base::Result<std::vector<dns::DNSRR>> readZoneText(std::string_view text, std::string_view zone,
                                                   std::string_view name);
// The same, one record at a time: fn gets each in file order and returns
// false to stop; a parse error ends it after the records before it.
base::Error eachZoneTextRR(std::string_view text, std::string_view zone, std::string_view name,
                           const std::function<bool(dns::DNSRR&&)>& fn);
// One record in presentation form: absolute owner, TTL, class IN, type and
// data, separated by tabs.
std::string presentationLine(const dns::DNSRR& rr);

base::Result<std::vector<dns::RRSet>> importFromFile(const std::string& path, std::string_view zone);
base::Result<std::vector<dns::RRSet>> importViaAXFR(std::string_view server, std::string_view zone);

// The records a scan of the server finds for the zone (lower case, no final
// dot): the fixed catalogue of well-known names, the extra names inside the
// zone, in-zone targets of what was found, and the mail names below every
// found name. Each name is asked once, each record kept once; a failed query
// is passed over. Never fails.
std::vector<dns::DNSRR> scanZone(std::string_view server, std::string_view zone,
                                 const std::vector<std::string>& extra);
// The first server scanned and grouped; "no nameservers to scan" without one.
base::Result<std::vector<dns::RRSet>> importViaScan(const std::vector<std::string>& servers, std::string_view zone,
                                                    const std::vector<std::string>& extra);

// The names this node knows of, repeats kept: its host name, its
// nameservers, the secondaries, every website with its aliases, and every
// account's nameservers. A listing that fails is left out.
std::vector<std::string> knownNames(const state::NodeState& node, const state::DNSState& st);

// One name and type whose contents differ between the two copies.
struct diffEntry {
  std::string Name;  // lower case, absolute
  std::string Type;
  std::vector<std::string> Ours;    // enabled records served here
  std::vector<std::string> Theirs;  // at the other server
};
struct zoneDiffResult {
  std::vector<diffEntry> Entries;  // by name, then type
  bool Transferred = false;        // the other side came by AXFR, not by scan
};
// The zone as the backend serves it against the server's copy: by AXFR, or
// by a scan when the server refuses the transfer. Fails only when the served
// zone cannot be read.
base::Result<zoneDiffResult> zoneDiff(dns::Provider& p, std::string_view zone, std::string_view server,
                                      const std::vector<std::string>& extra);

// The same entries the same number of times, compared trimmed and without
// regard to letter case.
bool equalStringSets(const std::vector<std::string>& a, const std::vector<std::string>& b);

// The network of the importers: the transfer and the single query. Tests
// replace them; empty members mean dns::axfrFrom and dns::queryAt.
struct ImportWire {
  std::function<base::Result<std::vector<dns::DNSRR>>(std::string_view server, std::string_view zone)> axfr;
  std::function<base::Result<std::vector<dns::DNSRR>>(std::string_view server, std::string_view name,
                                                      std::string_view type)>
      query;
};
ImportWire& importWire();

}  // namespace kelvra::zone
