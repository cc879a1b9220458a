// The steps of an address migration: start, preflight, ttl, overlap,
// measure, release and stop, which run under the node write lock, and the
// reads status and list. Each step answers the migration's view.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "dns/model.hpp"
#include "ip/migrate_view.hpp"
#include "ip/migration.hpp"
#include "state/node.hpp"

namespace kelvra::opreg {
struct Ctx;
}

namespace kelvra::ip {

struct IPMigrateStartParams {
  std::string From;
  std::string To;
  std::string Iface;
  int64_t Prefix = 0;
  int64_t DrainHours = 72;
  std::string MaxPercent = "1";
  std::string Note;
};
KV_RECORD(IPMigrateStartParams, KV_FIELD(From, R"t(json:"from" arg:"1" doc:"The address being replaced")t"),
          KV_FIELD(To, R"t(json:"to" cli:"to" required:"name the new address: kelvctl ip migrate start <old> --to <new>" doc:"The address that replaces it")t"),
          KV_FIELD(Iface, R"t(json:"iface" cli:"iface" doc:"Network interface for the new address (default: the one the node's own address is on)")t"),
          KV_FIELD(Prefix, R"t(json:"prefix" cli:"prefix" doc:"Prefix length (default: the same as the node's own address of that family)")t"),
          KV_FIELD(DrainHours, R"t(json:"drain_hours" cli:"drain-hours" default:"72" doc:"How long the old address stays in service before it may be released")t"),
          KV_FIELD(MaxPercent, R"t(json:"max_percent" cli:"max-percent" default:"1" doc:"Share of requests still on the old address that counts as drained")t"),
          KV_FIELD(Note, R"t(json:"note" cli:"note" doc:"Why this migration is happening; shown in the plan")t"));

struct IPMigrateStepParams {
  std::string ID;
};
KV_RECORD(IPMigrateStepParams, KV_FIELD(ID, R"t(json:"id" arg:"1" doc:"Migration id")t"));

struct IPMigrateOverlapParams {
  std::string ID;
  bool Force = false;
};
KV_RECORD(IPMigrateOverlapParams, KV_FIELD(ID, R"t(json:"id" arg:"1" doc:"Migration id")t"),
          KV_FIELD(Force, R"t(json:"force" cli:"force" doc:"Repoint before the old TTL has expired everywhere")t"));

struct IPMigrateMeasureParams {
  std::string ID;
  int64_t Window = 24;
};
KV_RECORD(IPMigrateMeasureParams, KV_FIELD(ID, R"t(json:"id" arg:"1" doc:"Migration id")t"),
          KV_FIELD(Window, R"t(json:"window" cli:"window" default:"24" doc:"How many hours of access log to count")t"));

struct IPMigrateReleaseParams {
  std::string ID;
  bool Force = false;
  bool Keep = false;
};
KV_RECORD(IPMigrateReleaseParams, KV_FIELD(ID, R"t(json:"id" arg:"1" doc:"Migration id")t"),
          KV_FIELD(Force, R"t(json:"force" cli:"force" doc:"Release before the phase-out period is over")t"),
          KV_FIELD(Keep, R"t(json:"keep" cli:"keep" doc:"End the migration but leave the old address on the node, serving nothing")t"));

struct IPMigrateStopParams {
  std::string ID;
  std::string Reason;
};
KV_RECORD(IPMigrateStopParams, KV_FIELD(ID, R"t(json:"id" arg:"1" doc:"Migration id")t"),
          KV_FIELD(Reason, R"t(json:"reason" cli:"reason" doc:"Why the migration was abandoned")t"));

struct IPMigrateStatusParams {
  std::string ID;
};
KV_RECORD(IPMigrateStatusParams, KV_FIELD(ID, R"t(json:"id" arg:"1" doc:"Migration id")t"));

struct IPMigrateListParams {};
KV_RECORD(IPMigrateListParams);

base::Result<IPMigrationView> ipMigrateStart(opreg::Ctx& ctx, const IPMigrateStartParams& p);
base::Result<IPMigrationView> ipMigratePreflight(opreg::Ctx& ctx, const IPMigrateStepParams& p);
base::Result<IPMigrationView> ipMigrateTTL(opreg::Ctx& ctx, const IPMigrateStepParams& p);
base::Result<IPMigrationView> ipMigrateOverlap(opreg::Ctx& ctx, const IPMigrateOverlapParams& p);
base::Result<IPMigrationView> ipMigrateMeasure(opreg::Ctx& ctx, const IPMigrateMeasureParams& p);
base::Result<IPMigrationView> ipMigrateRelease(opreg::Ctx& ctx, const IPMigrateReleaseParams& p);
base::Result<IPMigrationView> ipMigrateStop(opreg::Ctx& ctx, const IPMigrateStopParams& p);
base::Result<IPMigrationView> ipMigrateStatus(opreg::Ctx& ctx, const IPMigrateStatusParams& p);
base::Result<IPMigrationList> ipMigrateList(opreg::Ctx& ctx, const IPMigrateListParams& p);

// The share of the start: a leading decimal (blanks before it skipped, an
// exponent allowed, the rest ignored); nothing for no number or a negative one.
std::optional<double> parseShare(std::string_view text);

// The record sets of type A or AAAA with at least one record, every one of
// which is the address.
std::vector<dns::RRSet> recordsPointingAt(const dns::Zone& zone, std::string_view address);

// The requests of one access log (streamed: lines up to 512 KiB, reading
// ends at a longer one) since `earliest`, counted on the old and the new
// address.
void scanAccessLog(std::FILE* log, int64_t earliest, std::string_view from, std::string_view to, IPMigSample& sample);
// A sample of the last `windowHours` hours over the overlap's sites' logs.
IPMigSample measureAddressTraffic(const state::NodeState& node, const IPMigration& m, int64_t windowHours);

// The interface and prefix the start asked for, kept beside run.json until
// the preflight reads them.
struct ifacePlan {
  std::string Iface;
  int64_t Prefix = 0;
};
KV_RECORD(ifacePlan, KV_FIELD(Iface, R"(json:"iface,omitempty")"), KV_FIELD(Prefix, R"(json:"prefix,omitempty")"));
std::string ifacePlanFile(std::string_view id);

}  // namespace kelvra::ip
