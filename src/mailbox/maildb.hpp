// The mail database `kelvra_mail`: the one road to it for every mail
// feature. It lives either in the node store (PostgreSQL, when
// dbserver::storeBackend answers "postgres") or in the customer engine
// (MariaDB/MySQL, reached as root over the local socket); the functions here
// hide which.
//
// Every statement reaches its client on standard input, never as an
// argument, so values (password hashes, reply texts) show neither in the
// process list nor in an error. Each customer-engine input starts by taking
// NO_BACKSLASH_ESCAPES out of the session's sql_mode, so the quoting of
// mailStr round-trips whatever mode the server runs with.
//
// Nothing here takes the node write lock or checks rights; mutations come
// from operations that already hold it. No connection is kept: every call
// starts one client process (mailClientRuns counts them).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kelvra::mailbox {

using MailRows = std::vector<std::vector<std::string>>;

// The value as a string literal of the current backend's dialect.
std::string mailStr(std::string_view value);
// The value as a MariaDB/MySQL literal, whatever the backend.
std::string sqlStr(std::string_view value);
// Whether the current backend is the node store.
bool mailOnStore();
// An upsert in the current backend's dialect (dbserver::sqlUpsert).
std::string mailUpsert(std::string_view table, const std::vector<std::string>& columns,
                       const std::vector<std::string>& values, const std::vector<std::string>& keys,
                       const std::vector<std::string>& updates);

// Runs one SQL text (one or more statements) against kelvra_mail.
base::Error mailExec(std::string_view sql);
// Runs the statements in order in one client process, stopping at the first
// failure (those before it stay applied). An empty list runs nothing.
base::Error mailExecAll(const std::vector<std::string>& statements);
// Customer engine: SQL run as root outside any database (creating
// kelvra_mail and its login).
base::Error mailEngineRoot(std::string_view sql);
// The query's raw tab-separated output (trimmed in the customer engine).
base::Result<std::string> mailQuery(std::string_view query);
// mailQuery split into rows of fields; empty lines dropped.
base::Result<MailRows> mailRows(std::string_view query);

// The read-only login's password, from /etc/kelvra/secrets/mail-db.pass,
// made and stored on first use.
base::Result<std::string> mailDBPassword();
std::string mailDBPasswordPath();

struct Address {
  std::string local;
  std::string domain;
};
// Trimmed, lower-cased and checked: "invalid e-mail address %q (expected
// user@domain)", "invalid local part %q", "invalid domain %q".
base::Result<Address> splitAddress(std::string_view address);
// Whether a domain name has the form the mail tables accept.
bool validMailDomain(std::string_view domain);

// invalid_parameter on `password` for a password holding NUL, CR or LF.
base::Error checkMailPassword(std::string_view password);
// "{SHA512-CRYPT}$6$..." with a fresh salt, hashed in this process.
base::Result<std::string> hashPassword(std::string_view password);

// How many client processes (mysql or psql) the mail database has started.
long mailClientRuns();

}  // namespace kelvra::mailbox
