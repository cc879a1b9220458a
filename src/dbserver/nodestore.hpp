// The node store: the node-local PostgreSQL cluster that can hold the mail
// database. These are the pieces the mail database needs of it: which engine
// holds the mail tables, the client run as the superuser, quoting, upserts in
// both dialects, the store's own password files, and making sure the cluster,
// a role, a database and read-only rights exist.
//
// Every statement reaches psql on its standard input, never as an argument;
// the client runs as the postgres user over the local socket directory
// /var/run/postgresql and stops at the first failing statement. Error texts
// quote the SQL only up to its first single quote or line break, so no
// literal (a password above all) ever reaches an error.
//
// Threads: storeBackend's cache is guarded by its own mutex; nothing else
// keeps state.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kelvra::dbserver {

// "postgres" when node.yaml's store section names that backend, else
// "customer-engine" (also when node.yaml cannot be loaded). Kept while the
// file's modification time and size stay the same; a missing node.yaml is
// loaded anew on every call.
std::string storeBackend();

// A PostgreSQL string literal: NUL bytes dropped, single quotes doubled,
// backslashes kept, the whole between single quotes.
std::string pgStr(std::string_view s);

// One INSERT with its conflict clause in the node store's dialect (pg) or in
// MariaDB/MySQL's. `values` are already quoted.
std::string sqlUpsert(bool pg, std::string_view table, const std::vector<std::string>& columns,
                      const std::vector<std::string>& values, const std::vector<std::string>& keys,
                      const std::vector<std::string>& updates);

// psql as postgres on `database`, the SQL on standard input, with `extra`
// client arguments; its standard output. Fails with "%w\n  sql: %s".
base::Result<std::string> psqlSuperWith(std::string_view database, std::string_view sql,
                                        const std::vector<std::string>& extra = {});
// The query's rows in the mysql client's batch form (tab and newline
// separated, backslash, newline and tab escaped, NULL empty, no trailing
// newline). Fails with "%w\n  query: %s".
base::Result<std::string> psqlRead(std::string_view database, std::string_view query);

// The password kept in `path` (trimmed), or a new one from randPassword
// written there with mode 0600 in a directory of mode 0700.
base::Result<std::string> storePassword(const std::string& path);

// Requires root; installs the server of the node store's major version when
// missing, creates the cluster "main" when it has no configuration, writes
// its settings and client authentication, enables and starts it and waits
// until it answers on /var/run/postgresql (every 250 ms, at most 30 s).
base::Error storeInstall(const std::function<void(const std::string&)>& progress);
// The client-authentication file (peer for postgres, scram-sha-256 for
// kelvra_mail on its database, local socket only) and the no-network
// setting of the cluster; whether either file changed.
base::Result<bool> storeWriteHBA(std::string_view major);

// Role with LOGIN, created when missing; its password set every time.
base::Error storeEnsureRole(std::string_view role, std::string_view password);
// The database with that owner (UTF8, template0, collation C), the owner
// mended when it differs, and the citext extension inside.
base::Error storeEnsureDatabase(std::string_view database, std::string_view owner);
// In one transaction: every right of the role on schema public, its tables
// and sequences revoked; CONNECT, USAGE and SELECT (also on later tables)
// granted.
base::Error storeGrantReadOnly(std::string_view database, std::string_view role);

// 1 to 63 characters of [a-z0-9_], not starting with a digit.
bool usableIdent(std::string_view name);

// How many psql processes this program has started (tests read it).
long storeClientRuns();

}  // namespace kelvra::dbserver
