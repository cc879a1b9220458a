// Access hosts of database logins: db.host.list, db.host.add and
// db.host.remove. A login exists once per host it may connect from; the row at
// localhost is its own, further rows are access hosts added here or the
// node's database peers. At most 30 hosts a login.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "dbserver/logins.hpp"
#include "opreg/ctx.hpp"

namespace kelvra::db {

// One login row with its stored authentication; read by the database peers too.
using dbserver::dbUser;
using dbserver::dbUserRow;

inline constexpr int64_t kMaxAccessHosts = 30;

struct DBAccessHostView {
  std::string User;
  std::string Account;
  std::string Host;
  bool Default = false;
  bool Wildcard = false;
  bool Peer = false;
  std::vector<std::string> Databases;
};
KV_RECORD(DBAccessHostView, KV_FIELD(User, R"~(json:"user")~"), KV_FIELD(Account, R"~(json:"account,omitempty")~"),
          KV_FIELD(Host, R"~(json:"host")~"), KV_FIELD(Default, R"~(json:"default")~"),
          KV_FIELD(Wildcard, R"~(json:"wildcard")~"), KV_FIELD(Peer, R"~(json:"peer,omitempty")~"),
          KV_FIELD(Databases, R"~(json:"databases")~"));

struct DBAccessHostList {
  std::string User;
  std::string Account;
  std::vector<DBAccessHostView> Hosts;
  int64_t Max = kMaxAccessHosts;
  std::string Text() const;
};
KV_RECORD(DBAccessHostList, KV_FIELD(User, R"~(json:"user")~"), KV_FIELD(Account, R"~(json:"account")~"),
          KV_FIELD(Hosts, R"~(json:"hosts")~"), KV_FIELD(Max, R"~(json:"max")~"));

struct DBHostListParams {
  std::string Name;
  std::string Account;
};
KV_RECORD(DBHostListParams, KV_FIELD(Name, R"~(json:"name" arg:"1" doc:"Full database user (<account>_<name>)")~"),
          KV_FIELD(Account, R"~(json:"account" cli:"account" validate:"username" required:"--account is required" doc:"Account the user belongs to")~"));

struct DBHostAddParams {
  std::string Name;
  std::string Host;
  std::string Account;
};
KV_RECORD(DBHostAddParams, KV_FIELD(Name, R"~(json:"name" arg:"1" doc:"Full database user (<account>_<name>)")~"),
          KV_FIELD(Host, R"~(json:"host" arg:"2" doc:"Address to allow: a hostname, an IP address, or a % wildcard")~"),
          KV_FIELD(Account, R"~(json:"account" cli:"account" validate:"username" required:"--account is required" doc:"Account the user belongs to")~"));

struct DBHostRemoveParams {
  std::string Name;
  std::string Host;
  std::string Account;
};
KV_RECORD(DBHostRemoveParams, KV_FIELD(Name, R"~(json:"name" arg:"1" doc:"Full database user (<account>_<name>)")~"),
          KV_FIELD(Host, R"~(json:"host" arg:"2" doc:"Address to stop allowing")~"),
          KV_FIELD(Account, R"~(json:"account" cli:"account" validate:"username" required:"--account is required" doc:"Account the user belongs to")~"));

// Trimmed and lower-cased; invalid_parameter on `field` when empty or not
// made of [A-Za-z0-9%_.:/-] (1 to 255 characters).
base::Result<std::string> normaliseAccessHost(std::string_view field, std::string_view host);
// The login's rows, localhost first, then by host.
base::Result<std::vector<DBAccessHostView>> dbAccessHosts(std::string_view login, std::string_view account);
// Host -> the databases the login holds database-level grants on there.
base::Result<std::map<std::string, std::vector<std::string>>> dbGrantsAllHostsFor(std::string_view login);

base::Result<DBAccessHostList> dbHostList(opreg::Ctx& ctx, const DBHostListParams& p);
base::Result<DBAccessHostList> dbHostAdd(opreg::Ctx& ctx, const DBHostAddParams& p);
base::Result<DBAccessHostList> dbHostRemove(opreg::Ctx& ctx, const DBHostRemoveParams& p);

// db.host.list, db.host.add, db.host.remove.
void registerDBHosts();

}  // namespace kelvra::db
