#include "wp/register.hpp"

#include "advisor/hooks.hpp"
#include "opreg/registry.hpp"
#include "wp/ops.hpp"
#include "wp/vuln.hpp"

namespace kelvra::wp {

void registerWordPress() {
  opreg::Register<WPListParams, WPList>({.Name = "wp.list",
                                         .Summary = "List WordPress installations",
                                         .Method = "GET",
                                         .Path = "/v1/wordpress",
                                         .CLI = "wp list"},
                                        wpList);
}

void registerAdvisorHooks() {
  advisor::advisorHooks().vulnList = [](opreg::Ctx& ctx) -> base::Result<advisor::vulnReport> {
    auto report = wpVulnList(ctx, "", "", "", false);
    if (!report) return base::Fail(report.error());
    advisor::vulnReport out{.Unmeasured = report->Unmeasured, .FeedGeneratedAt = report->FeedGeneratedAt};
    for (const WPFinding& f : report->Findings) out.Findings.push_back({f.Site, f.Account, f.Severity});
    return out;
  };
}

void registerWPInstall() {
  opreg::Register<WPInstallParams, WPInstallResult>({.Name = "wp.install",
                                                     .Summary = "Install and provision WordPress on a domain",
                                                     .Method = "POST",
                                                     .Path = "/v1/wordpress",
                                                     .CLI = "wp install",
                                                     .Mutates = true,
                                                     .Billable = true,
                                                     .ReturnsSecret = true},
                                                    wpInstall);
}

}  // namespace kelvra::wp
