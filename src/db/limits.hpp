// Per-account database limits: db.limits.show, db.limits.set and
// db.limits.default, and the reconcile pass that keeps every login row of
// every account at the account's effective limits (connections at once and
// queries an hour; 0 means unlimited).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "opreg/ctx.hpp"
#include "state/account.hpp"
#include "state/node.hpp"

namespace kelvra::db {

struct DBLimitsUser {
  std::string User;
  int64_t MaxUserConnections = 0;
  int64_t MaxQueriesPerHour = 0;
  bool Applied = false;
};
KV_RECORD(DBLimitsUser, KV_FIELD(User, R"~(json:"user")~"),
          KV_FIELD(MaxUserConnections, R"~(json:"max_user_connections")~"),
          KV_FIELD(MaxQueriesPerHour, R"~(json:"max_queries_per_hour")~"), KV_FIELD(Applied, R"~(json:"applied")~"));

struct DBLimitsAccount {
  std::string Account;
  std::string Source;  // "account" or "node"
  int64_t MaxUserConnections = 0;
  int64_t MaxQueriesPerHour = 0;
  std::vector<DBLimitsUser> Users;
};
KV_RECORD(DBLimitsAccount, KV_FIELD(Account, R"~(json:"account")~"), KV_FIELD(Source, R"~(json:"source")~"),
          KV_FIELD(MaxUserConnections, R"~(json:"max_user_connections")~"),
          KV_FIELD(MaxQueriesPerHour, R"~(json:"max_queries_per_hour")~"),
          KV_FIELD(Users, R"~(json:"users,omitempty")~"));

struct DBLimitsView {
  std::string Engine;
  state::DBLimits NodeDefaults;
  std::optional<std::vector<DBLimitsAccount>> Accounts;  // absent (null) without accounts
  std::string Text() const;
};
KV_RECORD(DBLimitsView, KV_FIELD(Engine, R"~(json:"engine")~"), KV_FIELD(NodeDefaults, R"~(json:"node_defaults")~"),
          KV_FIELD(Accounts, R"~(json:"accounts")~"));

struct DBLimitsShowParams {
  std::string Account;
};
KV_RECORD(DBLimitsShowParams,
          KV_FIELD(Account, R"~(json:"account" arg:"1" default:"" doc:"Account to show; omit for every account")~"));

struct DBLimitsSetParams {
  std::string Account;
  int64_t MaxConn = -1;
  int64_t MaxQPH = -1;
};
KV_RECORD(DBLimitsSetParams,
          KV_FIELD(Account, R"~(json:"account" arg:"1" validate:"username" doc:"Account whose database users are limited")~"),
          KV_FIELD(MaxConn, R"~(json:"max_conn" cli:"max-conn" default:"-1" doc:"MAX_USER_CONNECTIONS (0 = unlimited)")~"),
          KV_FIELD(MaxQPH, R"~(json:"max_qph" cli:"max-qph" default:"-1" doc:"MAX_QUERIES_PER_HOUR (0 = unlimited)")~"));

struct DBLimitsDefaultParams {
  int64_t MaxConn = -1;
  int64_t MaxQPH = -1;
};
KV_RECORD(DBLimitsDefaultParams,
          KV_FIELD(MaxConn, R"~(json:"max_conn" cli:"max-conn" default:"-1" doc:"Node default for MAX_USER_CONNECTIONS (0 = unlimited)")~"),
          KV_FIELD(MaxQPH, R"~(json:"max_qph" cli:"max-qph" default:"-1" doc:"Node default for MAX_QUERIES_PER_HOUR (0 = unlimited)")~"));

// One login row of an account with the limits the engine holds for it.
struct dbLimitRow {
  std::string User, Host;
  int64_t Conn = 0, QPH = 0;
};

// "unlimited" for 0, else the number.
std::string limitText(int64_t n);
// The account's login rows (every host) with their limits.
base::Result<std::vector<dbLimitRow>> dbUserLimits(std::string_view account);
// ALTER USER for every row of the account whose limits drifted, at the row's
// own host; "limit <login>: <cause>" at the first failure.
base::Error applyDBLimits(const opreg::Ctx& ctx, const state::NodeState& node, const state::Account& account);
// applyDBLimits for every account in name order; the first error ends it.
base::Error reconcileDBLimits(const opreg::Ctx& ctx, const state::NodeState& node,
                              const std::vector<state::Account>& accounts);
base::Result<DBLimitsView> dbLimitsShow(const opreg::Ctx& ctx, std::string_view account);

base::Result<DBLimitsView> dbLimitsShowOp(opreg::Ctx& ctx, const DBLimitsShowParams& p);
base::Result<DBLimitsView> dbLimitsSet(opreg::Ctx& ctx, const DBLimitsSetParams& p);
base::Result<DBLimitsView> dbLimitsDefault(opreg::Ctx& ctx, const DBLimitsDefaultParams& p);

// db.limits.show, db.limits.set, db.limits.default; and the limits pass as
// the database step of the node-wide reconcile.
void registerDBLimits();

}  // namespace kelvra::db
