// The addresses that receive a domain's aggregate DMARC and TLS reports,
// dmarc-reports@<domain> and tls-reports@<domain>. They are never mailboxes:
// Postfix rewrites them onto the routing domain localhost.kelvra-report and
// hands them to the pipe transport `kelvra-report`, which runs as the
// unprivileged report user and only drops the message into the spool
// /var/spool/kelvra/mailsec/incoming/<domain>.
//
// Runs under the node write lock, as a step of the mail reconcile.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "opreg/ctx.hpp"
#include "state/domain.hpp"
#include "state/node.hpp"

namespace kelvra::mailsec {

inline constexpr const char* kReportUser = "kelvra-report";
inline constexpr const char* kReportRoutingDomain = "localhost.kelvra-report";

// The local part, trimmed and lower-cased, is dmarc-reports or tls-reports.
bool reservedMailLocal(std::string_view local);
// "report-" and the domain lower-cased with every "." as "-".
std::string reportNexthop(std::string_view domain);

// The two tables' texts for the domains with reports on, in list order.
struct ReportTables {
  std::string virtualTable;
  std::string transportTable;
};
ReportTables reportTables(const std::vector<state::Domain>& domains);

// The report user (system user, home the spool, no shell) and the spool
// directories, owned by it.
base::Error mailSecEnsureUser();
// Writes /etc/postfix/kelvra_report_virtual and kelvra_report_transport,
// compiling each with postmap when its text changed; makes the report user
// and the domains' spool directories when some domain has reports on.
// Whether a table changed.
base::Result<bool> reconcileMailSec(const opreg::Ctx& ctx, const state::NodeState& node,
                                    const std::vector<state::Domain>& domains);

}  // namespace kelvra::mailsec
