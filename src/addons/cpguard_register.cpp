/*
 * Binds the cPGuard scan, detection and log monitor handlers to HTTP routes and CLI commands, and
 * lends the monitor's status to the firewall code. Each registration pairs a parameter type and a
 * result type with one handler, which does the work when the operation is called. The firewall
 * side gets its status through a callable assigned at run time, so that hook is empty of this code
 * until registerCPGuardHooks has run.
 */
#include "addons/cpguard_act.hpp"
#include "addons/cpguard_lfd.hpp"
#include "addons/cpguard_views.hpp"
#include "addons/register.hpp"
#include "firewall/watch.hpp"
#include "opreg/registry.hpp"

namespace kelvra::addons {

void registerCPGuard() {
  opreg::Register<CPGuardScanListParams, CPGuardScanList>({.Name = "cpguard.scan.list",
                                                           .Summary = "List the malware scans this node has run",
                                                           .Method = "GET",
                                                           .Path = "/v1/cpguard/scans",
                                                           .CLI = "cpguard scans",
                                                           .Roles = {"user"}},
                                                          cpguardScanListOp);
  // Shares its result type with cpguard.detections, so a change to CPGuardDetectionList alters the
  // output of both operations.
  opreg::Register<CPGuardScanShowParams, CPGuardDetectionList>({.Name = "cpguard.scan.show",
                                                                .Summary = "Show one scan and what it found",
                                                                .Method = "GET",
                                                                .Path = "/v1/cpguard/scans/{scan}",
                                                                .CLI = "cpguard scan",
                                                                .Roles = {"user"}},
                                                               cpguardScanShow);
  // Uses the same path as cpguard.scan.list and differs by method: GET lists, POST starts. It also
  // answers with the list type, not with a single scan.
  opreg::Register<CPGuardScanStartParams, CPGuardScanList>({.Name = "cpguard.scan.start",
                                                            .Summary = "Start a malware scan",
                                                            .Method = "POST",
                                                            .Path = "/v1/cpguard/scans",
                                                            .CLI = "cpguard scan start",
                                                            .Mutates = true,
                                                            .Roles = {"user"}},
                                                           cpguardScanStart);
  opreg::Register<CPGuardDetectionListParams, CPGuardDetectionList>(
      {.Name = "cpguard.detections",
       .Summary = "List infected and suspicious files the scanner logged",
       .Method = "GET",
       .Path = "/v1/cpguard/detections",
       .CLI = "cpguard detections",
       .Roles = {"user"}},
      cpguardDetectionList);
  // One operation covers all four actions, so the choice between them travels in CPGuardActParams
  // and not in the path.
  opreg::Register<CPGuardActParams, CPGuardActionResult>(
      {.Name = "cpguard.act",
       .Summary = "Quarantine, restore, disable or delete an infected file",
       .Method = "POST",
       .Path = "/v1/cpguard/detections/act",
       .CLI = "cpguard act",
       .Mutates = true,
       .Roles = {"user"}},
      cpguardAct);
  // The lambda adapts the signature: cpguardLFDStatus takes a context pointer and returns a plain
  // CPGuardLFD, while the handler receives a reference and returns a Result. Unlike the scan and
  // detection operations, the two lfd ones name no Roles.
  opreg::Register<CPGuardLFDStatusParams, CPGuardLFD>(
      {.Name = "cpguard.lfd.status",
       .Summary = "Report the cPGuard log monitor (brute force) and its jails",
       .Method = "GET",
       .Path = "/v1/cpguard/lfd",
       .CLI = "cpguard lfd status"},
      [](opreg::Ctx& ctx, const CPGuardLFDStatusParams&) -> base::Result<CPGuardLFD> { return cpguardLFDStatus(&ctx); });
  opreg::Register<CPGuardLFDSetParams, CPGuardLFD>({.Name = "cpguard.lfd.set",
                                                    .Summary = "Turn the cPGuard log monitor on or off",
                                                    .Method = "PUT",
                                                    .Path = "/v1/cpguard/lfd",
                                                    .CLI = "cpguard lfd set",
                                                    .Mutates = true},
                                                   cpguardLFDSet);
}

// Assigns a single slot, so calling it again just replaces the callable with an equivalent one.
void registerCPGuardHooks() {
  firewall::cpguardLFDStatus = []() -> base::Result<firewall::cpguardWatcher> {
    // There is no operation context here, hence the null pointer; cpguardLFDStatus has to keep
    // accepting it. The local stays non-const so that the jails and log path can be moved out
    // below.
    CPGuardLFD lfd = cpguardLFDStatus(nullptr);
    return firewall::cpguardWatcher{
        .Enabled = lfd.Enabled, .Running = lfd.Running, .Jails = std::move(lfd.Jails), .LogPath = std::move(lfd.LogPath)};
  };
}

}  // namespace kelvra::addons
