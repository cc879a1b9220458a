// FTP logins: virtual logins of the FTP server, each mapped onto its
// hosting account's uid and gid and confined to the account's home or to a
// directory beneath it (its scope). One YAML file per login under
// /etc/kelvra/ftp, written atomically and readable by root only.
//
// Nothing here takes a lock: files are replaced by rename, and the writers
// (the FTP operations and the reconcile) hold the node write lock.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "base/time.hpp"

namespace kelvra::state {

struct FtpAccount {
  std::string Login;
  std::string Account;
  std::string Scope;
  std::string Hash;
  base::Time CreatedAt;
  base::Time UpdatedAt;
  bool Disabled = false;

  // /home/<account>, joined with the scope when there is one.
  std::string Home() const;
  // Creates /etc/kelvra/ftp (0700), stamps the times in UTC and writes the
  // file (0600).
  base::Result<void> Save();
};
KV_RECORD(FtpAccount, KV_FIELD(Login, R"(yaml:"login")"), KV_FIELD(Account, R"(yaml:"account")"),
          KV_FIELD(Scope, R"(yaml:"scope,omitempty")"), KV_FIELD(Hash, R"(yaml:"hash")"),
          KV_FIELD(CreatedAt, R"(yaml:"created_at,omitempty")"), KV_FIELD(UpdatedAt, R"(yaml:"updated_at,omitempty")"),
          KV_FIELD(Disabled, R"(yaml:"disabled,omitempty")"));

inline constexpr std::string_view kFTPDir = "/etc/kelvra/ftp";

// Whether a login matches the login pattern (a letter or digit, up to 62 of
// letters, digits and . _ -, then optionally one @ and 1-190 of letters,
// digits, . and -).
bool ValidFTPLogin(std::string_view login);
// The hosting account name a login is tied to by its text, in lower case:
// the whole login when it has no "_" and no "@" ("carol"), the part before
// the first "_" when that comes before any "@" ("bob" of "bob_web"), else ""
// (a mail-address form such as "web@shop.test" is tied to its domain).
std::string LoginAccountName(std::string_view login);
// The domain of a mail-address form login, in lower case; "" without "@".
std::string LoginDomain(std::string_view login);
// Whether the login's name lies in the name space of `account` (lower case):
// "<account>_..." without "@", or a mail-address form tied to no account or
// to `account` ("web@shop.test", "<account>_x@shop.test"). Any other name
// would be, or begin, the name of an account not yet made. Whether the
// domain of a mail-address form is the account's is the caller's check.
bool LoginInNameSpace(std::string_view login, std::string_view account);
// The scope relative to the home ("" for the whole home), or the refusal.
base::Result<std::string> NormaliseScope(std::string_view scope);

// An invalid login or a missing file is the not-found error
// "ftp account %q does not exist".
base::Result<FtpAccount> LoadFTPAccount(std::string_view login);
// A missing file is no error.
base::Result<void> RemoveFTPAccount(std::string_view login);
// Every login, sorted by login; the first unreadable file fails the list.
base::Result<std::vector<FtpAccount>> ListFTPAccounts();
// The logins of one account, in login order.
base::Result<std::vector<FtpAccount>> FTPAccountsFor(std::string_view account);

}  // namespace kelvra::state
