// The advisory rows and what they share. A cache-reading row starts from
// its catalogue name with OK true and severity "ok", writes its finding as
// translatable messages ("adv.detail." keys) and ends with when its section
// was measured. It asks for attention only through its severity; the rows
// come back not yet enriched (the caller applies enrich). Values only; the
// runtime row also reads the snooze file.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "advisor/check.hpp"
#include "advisor/records.hpp"
#include "base/duration.hpp"
#include "base/time.hpp"
#include "opreg/message.hpp"
#include "state/node.hpp"

namespace kelvra::advisor {

// After these a row calls its section stale; the refresh measures it again.
inline constexpr base::Duration kRBLWindow{6 * base::Duration::Hour};
inline constexpr base::Duration kEOLWindow{24 * base::Duration::Hour};
inline constexpr base::Duration kOpcacheWindow{1 * base::Duration::Hour};
inline constexpr base::Duration kSSHWindow{15 * base::Duration::Minute};
inline constexpr base::Duration kMailWindow{15 * base::Duration::Minute};

// The blocklist asked, and its return codes' table.
inline constexpr std::string_view kBlocklistZone = "zen.spamhaus.org";
// The section's error when the blocklist refuses this node's resolver.
std::string blocklistRefusal(std::string_view zone);
// The message of a return code the blocklist is known to give; nullptr for
// any other answer.
const opreg::Message* blocklistCode(std::string_view code);

// A message with its text, and its arguments when it has any.
opreg::Message advMsg(std::string key, std::string text, std::map<std::string, std::string> args = {});
// The row every cache-reading check starts from.
NodeCheck advisoryRow(std::string name);
// "adv.detail.notMeasuredYet".
opreg::Message notMeasuredYet();
// "adv.detail.sep.semicolon" and "adv.detail.sep.comma".
opreg::Message sepSemicolon();
opreg::Message sepComma();
// "adv.detail.checkFailed": "could not be checked: " and the error.
opreg::Message checkFailed(std::string_view error);
// "adv.detail.measureFailed": "could not be measured: " and the error.
opreg::Message measureFailed(std::string_view error);
// A message of a number followed by words, the number as arg "count".
opreg::Message countMsg(std::string key, int64_t n, std::string_view words);
// The row's detail becomes these messages alone.
void setDetail(NodeCheck& row, const std::vector<opreg::Message>& msgs);

// How long ago the section was measured, rounded to the minute (half up):
// " — measured 2m ago", in the stale wording when more than window ago;
// nothing when it was never measured.
std::vector<opreg::Message> measuredAgo(const AdvisorProbe& probe, base::Duration window,
                                        base::Time now = base::Time::Now());
// " — worst source 192.0.2.7 with 40".
std::vector<opreg::Message> worstSource(std::string_view address, int64_t count);

// "ip reputation": critical while an address is listed.
NodeCheck checkBlocklist(const AdvisorRBL& section, base::Time now = base::Time::Now());
// The pieces that tell one listing, its reasons rebuilt from the codes when
// they still read as stored.
std::vector<opreg::Message> listingMsgs(std::string_view address, std::string_view zone,
                                        const std::vector<std::string>& codes, std::string_view reason);
// "runtime support": runtimes past or near their end of life, honouring the
// snoozes of row "node.software.eol-runtime".
NodeCheck checkRuntimeEOL(const AdvisorEOL& section, base::Time now = base::Time::Now());
// "database series": where the db node's MariaDB series stands in its life.
NodeCheck checkDBSeries(const state::NodeState& node, base::Time now = base::Time::Now());

}  // namespace kelvra::advisor
