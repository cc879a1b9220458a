// The FTP login operations: ftp.status, ftp.list, ftp.add, ftp.password and
// ftp.remove, their views, and the password and hash of a login.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "base/time.hpp"
#include "state/account.hpp"
#include "state/ftp.hpp"

namespace kelvra::account {

// Declares the parameters and results of the FTP login operations and the helpers behind them.
// Each KV_RECORD ties a struct's fields to their JSON names and, for parameters, to command-line
// arguments, validation and help text, so a field added to a struct needs an entry there as well.
// Results also offer Text() as a readable form of the same data.
struct FTPAccountView {
  std::string Login, Account, Scope, Home;
  bool Disabled = false;
  base::Time CreatedAt, UpdatedAt;
};
KV_RECORD(FTPAccountView, KV_FIELD(Login, R"(json:"login")"), KV_FIELD(Account, R"(json:"account")"),
          KV_FIELD(Scope, R"(json:"scope")"), KV_FIELD(Home, R"(json:"home")"),
          KV_FIELD(Disabled, R"(json:"disabled,omitempty")"), KV_FIELD(CreatedAt, R"(json:"created_at")"),
          KV_FIELD(UpdatedAt, R"(json:"updated_at")"));

struct FTPAccountList {
  std::vector<FTPAccountView> Accounts;
  std::string Text() const;
};
KV_RECORD(FTPAccountList, KV_FIELD(Accounts, R"(json:"accounts")"));

// Reply of the two operations that set a password. Password is plain text, either the caller's
// after trimming or a generated one.
struct FTPSecret {
  FTPAccountView Account;
  std::string Password;
  std::string Message;
  std::string Text() const;
};
KV_RECORD(FTPSecret, KV_FIELD(Account, R"(json:"account")"), KV_FIELD(Password, R"(json:"password")"),
          KV_FIELD(Message, R"(json:"message")"));

struct FTPView {
  // While this is false, ftpStatus leaves the remaining fields at their defaults.
  bool Enabled = false;
  bool Running = false;
  std::string Host;
  int64_t Port = 0;
  // Name of the certificate; empty means there is none.
  std::string TLS;
  // Unset without a certificate, and also when the certificate has a zero expiry.
  std::optional<base::Time> TLSExpiresAt;
  int64_t PassiveLow = 0, PassiveHigh = 0;
  std::vector<FTPAccountView> Accounts;
  std::vector<std::string> Warnings;
  std::string Text() const;
};
// enabled and running lack omitempty, so a client sees them even when they are false; the other
// fields drop out when empty.
KV_RECORD(FTPView, KV_FIELD(Enabled, R"(json:"enabled")"), KV_FIELD(Running, R"(json:"running")"),
          KV_FIELD(Host, R"(json:"host,omitempty")"), KV_FIELD(Port, R"(json:"port,omitempty")"),
          KV_FIELD(TLS, R"(json:"tls,omitempty")"), KV_FIELD(TLSExpiresAt, R"(json:"tls_expires_at,omitempty")"),
          KV_FIELD(PassiveLow, R"(json:"passive_low,omitempty")"),
          KV_FIELD(PassiveHigh, R"(json:"passive_high,omitempty")"),
          KV_FIELD(Accounts, R"(json:"accounts,omitempty")"), KV_FIELD(Warnings, R"(json:"warnings,omitempty")"));

struct FTPStatusParams {};
KV_RECORD(FTPStatusParams);

struct FTPListParams {
  // May be empty; the handler then decides by the kind of caller between one account and the whole
  // node.
  std::string Account;
};
KV_RECORD(FTPListParams,
          KV_FIELD(Account, R"~(json:"account" cli:"account" validate:"username" doc:"Only this account's logins (default: the calling account, or all for an administrator)")~"));

struct FTPAddParams {
  std::string Account, Login, Password, Scope;
  // The default stands here and again in the record below as default:"true"; change both together.
  bool Create = true;
};
// The account is the first argument here and the login the second, whereas the password and remove
// operations take the login first and the account as an option.
KV_RECORD(FTPAddParams,
          KV_FIELD(Account, R"~(json:"account" arg:"1" validate:"username" doc:"Hosting account the login belongs to")~"),
          KV_FIELD(Login, R"~(json:"login" arg:"2" doc:"The FTP login, e.g. shop@example.com")~"),
          KV_FIELD(Password, R"~(json:"password" cli:"-" secret:"true" doc:"Password; one is generated when this is left out")~"),
          KV_FIELD(Scope, R"~(json:"scope" cli:"scope" doc:"Directory the login is confined to, relative to the account's home (default: the whole home)")~"),
          KV_FIELD(Create, R"~(json:"create_dir" cli:"create-dir" default:"true" doc:"Create the directory when it does not exist")~"));

struct FTPPasswordParams {
  std::string Account, Login, Password;
};
KV_RECORD(FTPPasswordParams,
          KV_FIELD(Account, R"~(json:"account" cli:"account" validate:"username" doc:"Hosting account the login belongs to")~"),
          KV_FIELD(Login, R"~(json:"login" arg:"1" doc:"The FTP login")~"),
          KV_FIELD(Password, R"~(json:"password" cli:"-" secret:"true" doc:"New password; one is generated when this is left out")~"));

struct FTPRemoveParams {
  std::string Account, Login;
};
KV_RECORD(FTPRemoveParams,
          KV_FIELD(Account, R"~(json:"account" cli:"account" validate:"username" doc:"Hosting account the login belongs to")~"),
          KV_FIELD(Login, R"~(json:"login" arg:"1" doc:"The FTP login")~"));

// The two halves part ways: the hash goes into the stored record, the password into the reply.
struct ftpPassword {
  std::string password, hash;
};
// The given password (trimmed) or a generated one, and its SHA-512 crypt
// hash from openssl.
base::Result<ftpPassword> ftpPasswordAndHash(std::string_view given);
// Hashes what it is given without checking length or control characters; ftpPasswordAndHash does
// that before calling it.
base::Result<std::string> ftpHash(const std::string& password);
FTPAccountView ftpViewOf(const state::FtpAccount& a);
// Returns null at once when the scope is the whole home, and fails for a scope that lies outside
// it.
base::Error ensureFTPHome(const state::FtpAccount& rec, const state::Account& account);

void registerFTP();

}  // namespace kelvra::account
