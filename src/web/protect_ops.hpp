// Password-protected folders as account users manage them: list, add and
// remove folders, grant and revoke logins (role "user", so they are offered
// on the account socket). An account user reaches its own websites, a
// reseller also those of the accounts it owns. A generated password is
// shown once, in the result; records hold logins only, hashes live in the
// folders' password files. The four changes run under the node write lock.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/list_record.hpp"
#include "base/record.hpp"
#include "opreg/ctx.hpp"
#include "state/domain.hpp"

namespace kelvra::web {

struct ProtectedView {
  std::string Domain;
  std::string Path;
  std::string Realm;
  std::vector<std::string> Users;
  bool Exists = false;
  std::vector<std::string> Missing;
  std::string CreatedAt;
};
KV_RECORD(ProtectedView, KV_FIELD(Domain, R"(json:"domain")"), KV_FIELD(Path, R"(json:"path")"),
          KV_FIELD(Realm, R"(json:"realm")"), KV_FIELD(Users, R"(json:"users")"), KV_FIELD(Exists, R"(json:"exists")"),
          KV_FIELD(Missing, R"(json:"missing,omitempty")"), KV_FIELD(CreatedAt, R"(json:"created_at,omitempty")"));

struct ProtectedList {
  std::vector<ProtectedView> Folders;
  std::string Text() const;
};
KV_LIST_RECORD(ProtectedList, Folders)

struct ProtectedSecret {
  ProtectedView Folder;
  std::string User;
  std::string Password;
  std::string Message;
  std::string Text() const;
};
KV_RECORD(ProtectedSecret, KV_FIELD(Folder, R"(json:"folder")"), KV_FIELD(User, R"(json:"user")"),
          KV_FIELD(Password, R"(json:"password,omitempty")"), KV_FIELD(Message, R"(json:"message")"));

struct ProtectListParams {
  std::string Domain, Account;
};
KV_RECORD(ProtectListParams,
          KV_FIELD(Domain, R"(json:"domain" arg:"1" default:"" doc:"Only this website's protected folders; omit for all")"),
          KV_FIELD(Account, R"(json:"account" cli:"account" default:"" doc:"Only the websites of this account")"));

struct ProtectAddParams {
  std::string Domain, Path, Account, Realm, User, Password;
};
KV_RECORD(ProtectAddParams,
          KV_FIELD(Domain, R"(json:"domain" arg:"1" validate:"domain" doc:"The website the folder belongs to")"),
          KV_FIELD(Path, R"t(json:"path" arg:"2" doc:"The folder, relative to the document root (/ is the whole site)")t"),
          KV_FIELD(Account,
                   R"(json:"account" cli:"account" default:"" doc:"Refuse unless the website belongs to this account")"),
          KV_FIELD(Realm, R"(json:"realm" cli:"realm" default:"" doc:"What the browser shows in its password prompt")"),
          KV_FIELD(User, R"(json:"user" cli:"user" default:"" doc:"Add this login straight away")"),
          KV_FIELD(Password, R"(json:"password" cli:"password" default:"" secret:"true" doc:"The login's password; generated when left out")"));

struct ProtectRemoveParams {
  std::string Domain, Path, Account;
};
KV_RECORD(ProtectRemoveParams,
          KV_FIELD(Domain, R"(json:"domain" arg:"1" validate:"domain" doc:"The website the folder belongs to")"),
          KV_FIELD(Path, R"(json:"path" arg:"2" doc:"The folder to open up again")"),
          KV_FIELD(Account,
                   R"(json:"account" cli:"account" default:"" doc:"Refuse unless the website belongs to this account")"));

struct ProtectUserSetParams {
  std::string Domain, Path, User, Account, Password;
};
KV_RECORD(ProtectUserSetParams,
          KV_FIELD(Domain, R"(json:"domain" arg:"1" validate:"domain" doc:"The website the folder belongs to")"),
          KV_FIELD(Path, R"(json:"path" arg:"2" doc:"The protected folder")"),
          KV_FIELD(User, R"(json:"user" arg:"3" doc:"The login")"),
          KV_FIELD(Account,
                   R"(json:"account" cli:"account" default:"" doc:"Refuse unless the website belongs to this account")"),
          KV_FIELD(Password, R"(json:"password" cli:"password" default:"" secret:"true" doc:"The password; generated when left out")"));

struct ProtectUserRemoveParams {
  std::string Domain, Path, User, Account;
};
KV_RECORD(ProtectUserRemoveParams,
          KV_FIELD(Domain, R"(json:"domain" arg:"1" validate:"domain" doc:"The website the folder belongs to")"),
          KV_FIELD(Path, R"(json:"path" arg:"2" doc:"The protected folder")"),
          KV_FIELD(User, R"(json:"user" arg:"3" doc:"The login to take away")"),
          KV_FIELD(Account,
                   R"(json:"account" cli:"account" default:"" doc:"Refuse unless the website belongs to this account")"));

// The website by name within the caller's account scope.
base::Result<state::Domain> protectDomain(opreg::Ctx& ctx, const std::string& domain, const std::string& account);
ProtectedView protectedViewOf(const state::Domain& site, const state::ProtectedFolder& folder);
// Sets a login's password (generated when blank) on the folder at the
// normalised path, saves the website and writes the password file; the
// password in plain text. A login differing only in case from one on the
// folder is that login: its stored form is kept and gets the new hash.
base::Result<std::string> protectSetPassword(state::Domain& site, const std::string& path, std::string& login,
                                             const std::string& password);

base::Result<ProtectedList> protectList(opreg::Ctx& ctx, const ProtectListParams& p);
base::Result<ProtectedSecret> protectAdd(opreg::Ctx& ctx, const ProtectAddParams& p);
base::Result<ProtectedView> protectRemove(opreg::Ctx& ctx, const ProtectRemoveParams& p);
base::Result<ProtectedSecret> protectUserSet(opreg::Ctx& ctx, const ProtectUserSetParams& p);
base::Result<ProtectedView> protectUserRemove(opreg::Ctx& ctx, const ProtectUserRemoveParams& p);

}  // namespace kelvra::web
