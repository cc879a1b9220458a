// ssl.renew: one named certificate, or with --all every certificate that is
// due, renewed one after another. The run offers the node write lock after
// each website it renewed; each website is read again right before it is
// renewed, so a change made meanwhile is respected and a removed website is
// never written back.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "opreg/ctx.hpp"

namespace kelvra::ssl {

struct SSLRenewParams {
  std::string Domain;
  bool All = false;
  bool DryRun = false;
};
KV_RECORD(SSLRenewParams,
          KV_FIELD(Domain, R"(json:"domain,omitempty" arg:"1" default:"" doc:"Domain to renew; omit with --all")"),
          KV_FIELD(All, R"x(json:"all,omitempty" cli:"all" doc:"Renew every certificate the CA says is due (30 days before expiry where it does not say)")x"),
          KV_FIELD(DryRun, R"(json:"dry_run,omitempty" cli:"dry-run" doc:"Say what would be renewed and order nothing")"));

struct SSLRenewResult {
  std::vector<std::string> Renewed;
  int64_t Skipped = 0;
  std::vector<std::string> Failed;
  bool DryRun = false;
  std::string Planner;

  std::string Text() const;
};
KV_RECORD(SSLRenewResult, KV_FIELD(Renewed, R"(json:"renewed")"), KV_FIELD(Skipped, R"(json:"skipped")"),
          KV_FIELD(Failed, R"(json:"failed")"), KV_FIELD(DryRun, R"(json:"dry_run,omitempty")"),
          KV_FIELD(Planner, R"(json:"planner,omitempty")"));

base::Result<SSLRenewResult> sslRenewOp(opreg::Ctx& ctx, const SSLRenewParams& p);
void registerSSLRenew();

}  // namespace kelvra::ssl
