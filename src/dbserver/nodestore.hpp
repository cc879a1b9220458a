// The node store: the node-local PostgreSQL cluster that holds the panel's
// own schemas (kelvra_mail, kelvra_dns) and nothing else. This is its
// toolbox: the major in use, installation, configuration, start and
// readiness, the superuser's client runs, roles, databases, grants and their
// password files, quoting, row counts, and the SQL whose form differs
// between the node store and the customer engine (MariaDB/MySQL).
//
// Every statement reaches psql on its standard input, never as an argument;
// the client runs as the postgres user over the local socket directory
// /var/run/postgresql (no port) and stops at the first failing statement.
// Error texts show the SQL only up to its first single quote or line break
// (sqlShape), so no literal (a password above all) ever reaches an error.
// The cluster listens on no network address.
//
// Threads: storeBackend's cache (modification time, size and answer of
// node.yaml, together) is guarded by one mutex of its own, taken only when
// node.yaml exists; the load on a cache miss happens under it. Nothing else
// keeps state: every call starts its own psql or tool process.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "sys/run.hpp"

namespace kelvra::dbserver {

// ---- which store serves, and the two dialects ----

// "postgres" when node.yaml's store.backend is exactly that, else
// "customer-engine" (also when node.yaml is missing or does not load). The
// answer is kept while the file's modification time and size stay the same;
// a failed load is kept like any other answer; without a node.yaml nothing
// is kept and no lock is taken.
std::string storeBackend();

// One INSERT, ended by ";", resolving a key conflict in the node store's
// dialect (pg) or MariaDB/MySQL's. `values` are already quoted; names are
// fixed names of a schema, never input; `keys` holds at least one column.
std::string sqlUpsert(bool pg, std::string_view table, const std::vector<std::string>& columns,
                      const std::vector<std::string>& values, const std::vector<std::string>& keys,
                      const std::vector<std::string>& updates);
// "now plus n units" in the dialect; `unit` as MySQL writes it ("MINUTE").
std::string sqlAfter(bool pg, int64_t n, std::string_view unit);

// ---- the cluster ----

// The major in use: the node record's store.major when it is one to three
// digits not starting with "0", else "18". Read again at every call.
std::string pgMajor();

// Requires root; installs the server of the major in use when its program is
// missing, creates the cluster "main" when it has no postgresql.conf, writes
// its configuration (storeWriteConf), enables the postgresql unit, starts the
// cluster's unit and waits until it answers (30 s). Each step is skipped by
// its mark, so a second call installs, creates and rewrites nothing.
// `progress` (may be empty) receives the information lines.
base::Error storeInstall(const std::function<void(const std::string&)>& progress);
// conf.d (root:postgres 0750), the client-authentication file and the drop-in
// kelvra.conf; a running cluster is restarted (and awaited) when either file
// changed, a stopped one stays stopped.
base::Error storeWriteConf();
// kelvra-hba.conf of the major in use, created postgres:postgres 0600 (owner
// and mode put right every time); whether its content changed.
base::Result<bool> storeWriteHBA();
// The two files' texts for a major.
std::string storeConfText(std::string_view major);
std::string storeHBAText();
// pg_isready -q -h /var/run/postgresql (the client pgClient names); fails as
// sys::RunQ does under the wrapper's name: "pg_isready -q -h ...: %v\n<output>".
base::Error storePing();
// Polls pg_isready every 250 ms until it answers; after `timeout` fails with
// "the node store did not become ready within %s: %w" (the last error).
base::Error storeWait(base::Duration timeout);
// How long storeWait sleeps between polls (tests shorten it).
void setStoreWaitPollForTesting(base::Duration poll);

// ---- the superuser's client ----

// psql as postgres on `database`, the SQL on standard input unchanged, with
// `extra` client arguments; its standard output. Fails with "%w\n  sql: %s".
base::Result<std::string> psqlSuperWith(std::string_view database, std::string_view sql,
                                        const std::vector<std::string>& extra = {});
// psql as postgres on `database`, its input written by `feed` as it goes
// (sys::RunFed), so a large input is never held whole.
base::Result<std::string> psqlSuperFeed(std::string_view database,
                                        const std::function<base::Error(const sys::Writer&)>& feed);
// The query's rows in the mysql client's batch form (see pgRowsToBatch).
// Fails with "%w\n  query: %s".
base::Result<std::string> psqlRead(std::string_view database, std::string_view query);
// psql's tuples-only output with fields ended by 0x1F and records by 0x1E
// into batch text: fields tab separated, records line separated, inside a
// field backslash, line feed and tab escaped as \\, \n and \t, NULL empty,
// no line feed after the last record.
std::string pgRowsToBatch(std::string_view raw);
// An SQL text as messages show it: trimmed, cut before its first single
// quote or line feed (then " …"), at most 160 bytes (159 and "…").
std::string sqlShape(std::string_view sql);
// One field of the mysql client's batch output back into its value: \\, \n
// and \t undone, \0 dropped (PostgreSQL text holds no NUL), any other escape
// and a final backslash kept.
std::string mysqlBatchUnescape(std::string_view field);

// How many psql processes this program has started (tests read it).
long storeClientRuns();

// ---- roles, databases, grants ----

// The role with LOGIN, created when missing; its password set every time.
base::Error storeEnsureRole(std::string_view role, std::string_view password);
// The database (UTF8, template0, collation and ctype C) with that owner,
// the owner mended when it differs, and the citext extension inside.
base::Error storeEnsureDatabase(std::string_view database, std::string_view owner);
// In one transaction: every right of the role on schema public, its tables
// and sequences revoked, then CONNECT, USAGE and SELECT (also on later
// tables) granted. Then storeRevokeForeign, its lines to `progress`.
base::Error storeGrantReadOnly(std::string_view database, std::string_view role,
                               const std::function<void(const std::string&)>& progress = {});
// The same with SELECT, INSERT, UPDATE, DELETE on tables and USAGE, SELECT,
// UPDATE on sequences (also on later ones).
base::Error storeGrantWrite(std::string_view database, std::string_view role,
                            const std::function<void(const std::string&)>& progress = {});
// A node database is for its own role and the superuser alone: every right
// on it that another role holds is taken away, with whatever was passed on
// from it (CASCADE), one line to `progress` (may be empty) for each:
// privileges on the database, its schemas, tables, sequences, columns and
// routines; default privileges on what is made later; ownership of a
// schema, table or routine (given to postgres); and membership in a role
// that reaches the data (`role`, postgres, pg_read_all_data,
// pg_write_all_data, pg_read_server_files, pg_write_server_files,
// pg_execute_server_program). PUBLIC keeps what PostgreSQL gives it by
// default (CONNECT and TEMPORARY on the database, USAGE on a schema, EXECUTE
// on routines) and loses anything else. Repeats while a pass finds more
// (a new owner inherits the old one's grants), at most three passes.
base::Error storeRevokeForeign(std::string_view database, std::string_view role,
                               const std::function<void(const std::string&)>& progress = {});
// The query storeRevokeForeign runs in the database: one row per right to
// take away (its order, the holder, what it holds, the statement).
std::string storeForeignRightsQuery(std::string_view role);

// The password kept in `path` (trimmed); when the file is missing or empty,
// a new one (randPassword) written there with mode 0600 in a directory of
// mode 0700. A file that exists but cannot be read is an error.
base::Result<std::string> storePassword(const std::string& path);
// SELECT count(*) of a table.
base::Result<int64_t> storeRowCount(std::string_view database, std::string_view table);

// A PostgreSQL string literal: NUL bytes dropped, single quotes doubled,
// backslashes kept, the whole between single quotes.
std::string pgStr(std::string_view s);
// The name between double quotes when it is 1 to 63 bytes of [a-z0-9_] not
// starting with a digit; else "not a usable SQL identifier: %q".
base::Result<std::string> pgIdent(std::string_view name);

}  // namespace kelvra::dbserver
