// Database logins and grants of one account: db.user.list, db.user.add,
// db.user.remove, db.grant.list, db.grant and db.revoke. All six are open to
// account users (role "user"); none joins a login and a database of two
// different accounts.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "db/client.hpp"
#include "db/listtype.hpp"
#include "opreg/ctx.hpp"

namespace kelvra::db {

// One login with its grants at localhost, sorted by database.
struct DBUserView {
  std::string User;
  // Taken from the login's name with accountPart in dbUserList, and from the owner's record in
  // dbUserRemove.
  std::string Account;
  // No operation here sets it: dbUserList reads only the localhost entries, so the default holds.
  std::string Host = "localhost";
  // Empty for a login without grants, and in the answer of dbUserRemove, which does not fill it.
  std::vector<DBGrant> Grants;
};
KV_RECORD(DBUserView, KV_FIELD(User, R"~(json:"user")~"), KV_FIELD(Account, R"~(json:"account")~"),
          KV_FIELD(Host, R"~(json:"host")~"), KV_FIELD(Grants, R"~(json:"grants")~"));

struct DBUserList : std::vector<DBUserView> {
  std::string Text() const;
};
// Holds the same entries as a plain vector of DBGrant, but has a table form and a list name of its
// own.
struct DBGrantList : std::vector<DBGrant> {
  std::string Text() const;
};

}  // namespace kelvra::db

// The namespace is closed around these two lines, which name their types in full and come after
// both are defined.
KV_LIST(kelvra::db::DBUserList, "DBUserList")
KV_LIST(kelvra::db::DBGrantList, "DBGrantList")

namespace kelvra::db {

struct DBUserListParams {
  // Empty lists the logins of every account.
  std::string Account;
};
KV_RECORD(DBUserListParams, KV_FIELD(Account, R"~(json:"account" arg:"1" default:"" doc:"Show only this account's users")~"));

struct DBUserAddParams {
  std::string Account;
  // Without the prefix, unlike the Name of the other operations: Account "shop" and Name "app"
  // make the login "shop_app".
  std::string Name;
  // Only a generated password comes back in the credentials; one given here does not.
  std::string Password;
};
KV_RECORD(DBUserAddParams,
          KV_FIELD(Account, R"~(json:"account" arg:"1" validate:"username" doc:"Account that owns the user")~"),
          KV_FIELD(Name, R"~(json:"name" arg:"2" validate:"dbname" doc:"User name without the <account>_ prefix")~"),
          KV_FIELD(Password, R"~(json:"password" cli:"-" secret:"true" doc:"Password; one is generated when this is left out")~"));

struct DBUserRemoveParams {
  std::string Name;
  // The account the caller claims for the login; dbUserRemove refuses when dbOwned does not
  // confirm it.
  std::string Account;
};
KV_RECORD(DBUserRemoveParams, KV_FIELD(Name, R"~(json:"name" arg:"1" doc:"Full user name (<account>_<name>)")~"),
          KV_FIELD(Account, R"~(json:"account" cli:"account" validate:"username" required:"--account is required" doc:"Account the user belongs to")~"));

// Name is a database here, while in DBUserRemoveParams it is a login.
struct DBGrantListParams {
  std::string Name;
  std::string Account;
};
KV_RECORD(DBGrantListParams, KV_FIELD(Name, R"~(json:"name" arg:"1" doc:"Full database name (<account>_<name>)")~"),
          KV_FIELD(Account, R"~(json:"account" cli:"account" validate:"username" required:"--account is required" doc:"Account the database belongs to")~"));

struct DBGrantParams {
  std::string Name;
  std::string User;
  // One field for both names, so the database and the login must belong to this same account.
  std::string Account;
  // "" means the same as "all"; the other accepted set is "readonly".
  std::string Privileges = "all";
};
KV_RECORD(DBGrantParams, KV_FIELD(Name, R"~(json:"name" arg:"1" doc:"Full database name (<account>_<name>)")~"),
          KV_FIELD(User, R"~(json:"user" arg:"2" doc:"Full user name (<account>_<name>)")~"),
          KV_FIELD(Account, R"~(json:"account" cli:"account" validate:"username" required:"--account is required" doc:"Account both belong to")~"),
          KV_FIELD(Privileges, R"~(json:"privileges" cli:"privileges" default:"all" doc:"Privilege set to grant")~"));

// Has no Privileges, as a revoke takes away all the login holds on the database; to narrow access,
// grant "readonly" instead.
struct DBRevokeParams {
  std::string Name;
  std::string User;
  std::string Account;
};
KV_RECORD(DBRevokeParams, KV_FIELD(Name, R"~(json:"name" arg:"1" doc:"Full database name (<account>_<name>)")~"),
          KV_FIELD(User, R"~(json:"user" arg:"2" doc:"Full user name (<account>_<name>)")~"),
          KV_FIELD(Account, R"~(json:"account" cli:"account" validate:"username" required:"--account is required" doc:"Account both belong to")~"));

// "ALL PRIVILEGES" for "" and "all", "SELECT, SHOW VIEW" for "readonly";
// invalid_parameter on `privileges` otherwise.
base::Result<std::string> dbPrivilegeSQL(std::string_view set);

// The Params types carry defaults and checks in their KV_FIELD tags, but the functions still
// handle an empty Account here and empty Privileges in dbGrant themselves.
base::Result<DBUserList> dbUserList(opreg::Ctx& ctx, const DBUserListParams& p);
base::Result<DBCredentials> dbUserAdd(opreg::Ctx& ctx, const DBUserAddParams& p);
base::Result<DBUserView> dbUserRemove(opreg::Ctx& ctx, const DBUserRemoveParams& p);
base::Result<DBGrantList> dbGrantList(opreg::Ctx& ctx, const DBGrantListParams& p);
base::Result<DBGrant> dbGrant(opreg::Ctx& ctx, const DBGrantParams& p);
base::Result<DBGrant> dbRevoke(opreg::Ctx& ctx, const DBRevokeParams& p);

// The six operations above, in that order.
void registerDBUsers();

}  // namespace kelvra::db
