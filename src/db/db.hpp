// Customer databases: db.list, db.add, db.remove and db.passwd.
#pragma once

#include <string>

#include "base/error.hpp"
#include "base/record.hpp"
#include "db/client.hpp"
#include "opreg/ctx.hpp"
#include "state/db.hpp"

namespace kelvra::db {

struct DBListParams {};
KV_RECORD(DBListParams);

struct DBAddParams {
  std::string Account;
  std::string Name;
  std::string User;
  std::string Password;
};
KV_RECORD(DBAddParams,
          KV_FIELD(Account, R"~(json:"account" arg:"1" validate:"username" doc:"Account that owns the database")~"),
          KV_FIELD(Name, R"~(json:"name" arg:"2" validate:"dbname" doc:"Database name without the <account>_ prefix")~"),
          KV_FIELD(User, R"~(json:"user" cli:"user" doc:"Existing login to grant instead of creating one (<account>_<name>)")~"),
          KV_FIELD(Password, R"~(json:"password" cli:"-" secret:"true" doc:"Password for the login this creates; one is generated when this is left out")~"));

struct DBRemoveParams {
  std::string Name;
};
KV_RECORD(DBRemoveParams, KV_FIELD(Name, R"~(json:"name" arg:"1" doc:"Full database name (<account>_<name>)")~"));

struct DBPasswdParams {
  std::string Name;
};
KV_RECORD(DBPasswdParams, KV_FIELD(Name, R"~(json:"name" arg:"1" doc:"Database user (<account>_<name>)")~"));

// The limits of a new login of an account's: its connections and queries
// an hour, and on MariaDB the longest a statement of hers may run, so that
// no lock one of her statements holds stays held past it.
inline constexpr int64_t kLoginStatementSeconds = 300;
std::string dbLoginLimits(const state::DBLimits& lim);

base::Result<DBList> dbListOp(opreg::Ctx& ctx, const DBListParams& p);
base::Result<DBCredentials> dbAdd(opreg::Ctx& ctx, const DBAddParams& p);
base::Result<DBView> dbRemove(opreg::Ctx& ctx, const DBRemoveParams& p);
base::Result<DBCredentials> dbPasswd(opreg::Ctx& ctx, const DBPasswdParams& p);

// db.list, db.add, db.remove, db.passwd, in that order.
void registerDB();

}  // namespace kelvra::db
