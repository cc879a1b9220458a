// What a new zone holds (SOA, NS, the site's addresses) and every record a
// mail domain delivered here needs, built from the state records alone; and
// the merge of imported records over a template.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "account/account.hpp"
#include "dns/model.hpp"
#include "state/dns.hpp"
#include "state/domain.hpp"
#include "state/node.hpp"

namespace kelvra::zone {

// The SOA RNAME of a contact: a name made absolute, or "a.b@c" as "a\.b.c.".
std::string soaContact(std::string_view contact);
// Today in UTC as YYYYMMDD01. The clock is replaceable by tests.
uint32_t initialSerial();
std::function<base::Time()>& serialClock();

// The TTL of everything written here: the state's, or 3600 when 0.
int64_t zoneTTL(const state::DNSState& st);

std::vector<dns::RRSet> zoneTemplate(const state::NodeState& node, const account::AccountTable& accounts,
                                     const state::DNSState& st, const state::Domain& d,
                                     const std::vector<std::string>& nameservers, uint32_t serial);
// The domain's mail records (none unless its mail is delivered here).
std::vector<dns::RRSet> mailRRsets(const state::NodeState& node, const account::AccountTable& accounts,
                                   const state::DNSState& st, const state::Domain& d);
// DELETE sets of every mail name except the apex TXT and the web mail name.
std::vector<dns::RRSet> mailRRsetNames(const state::Domain& d);
// DELETE sets of what the zone holds at "mail." that the mail host must not keep.
std::vector<dns::RRSet> mailHostDeletes(const dns::Zone& z, const state::Domain& d);
bool isMTASTSSet(const dns::RRSet& s);
bool isSPF(std::string_view content);
// The new SPF record first, then every non-SPF record of the existing set.
std::vector<dns::Record> mergeAPEXTXT(const dns::RRSet* existing, std::string_view spf);
// Imported sets laid over the template (its SOA and apex NS kept).
std::vector<dns::RRSet> mergeRRsets(const std::vector<dns::RRSet>& tmpl, const std::vector<dns::RRSet>& imported);

// The SPF text of a domain; filled by the address subsystem at start-up.
using SPFFn = std::function<std::string(const state::NodeState&, const account::AccountTable&, const state::Domain&)>;
SPFFn& spfSource();
// The site's effective address of the family, through the address ladder.
std::string effectiveIP(const state::NodeState& node, const account::AccountTable& accounts, const state::Domain& d,
                        bool v6);

}  // namespace kelvra::zone
