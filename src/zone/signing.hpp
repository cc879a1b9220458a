// Signing a zone of the local PowerDNS with its own tool, reading the DS
// records it publishes, and the registrar block that shows them.
//
// pdnsutil changed its words in 5.0 ("zone secure" was "secure-zone", ...).
// The installed server's version is read once per process and every step
// is spoken in its form; error texts do not depend on the form that ran.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "dns/api.hpp"
#include "dns/pdns_version.hpp"
#include "opreg/ctx.hpp"

namespace kelvra::zone {

// The steps that sign, read and unsign a zone with pdnsutil.
enum class SignStep { Secure, SetNSEC3, Rectify, ExportDS, Disable };

// The NSEC3 parameters every signed zone gets: SHA-1, no opt-out, no extra
// iterations, no salt.
inline constexpr std::string_view kNSEC3Params = "1 0 0 -";

// pdnsutil's arguments for the step on `zone` in the version's form.
std::vector<std::string> pdnsutilArgs(const dns::PDNSVersion& v, SignStep step, std::string_view zone);

// The installed server's version, probed on first use; a failed probe counts
// as the current series. setPDNSVersionForTest replaces the answer.
const dns::PDNSVersion& installedPDNS();
void setPDNSVersionForTest(const dns::PDNSVersion& v);

// Signs the zone unless it already has keys: secure, NSEC3 when asked,
// rectify; stops at the first failed step and undoes nothing.
base::Error dnssecSecure(const opreg::Ctx& ctx, const dns::pdnsClient& client, std::string_view zone, bool nsec3);
// Switches signing off (the keys are removed).
base::Error dnssecDisable(std::string_view zone);
// The zone's DS texts as the tool exports them, comments cut, in its order.
base::Result<std::vector<std::string>> zoneDS(std::string_view zone);
// The DS lines of an export: lines holding " DS ", cut at ";" and trimmed.
std::vector<std::string> dsLines(std::string_view output);
// The block telling the operator what to publish at the registrar; "" for none.
std::string dsText(std::string_view zone, const std::vector<std::string>& ds);

}  // namespace kelvra::zone
