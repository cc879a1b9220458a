// The engine's own client run as root over the local socket: the one way
// the node talks to the customer database engine. Every call starts
// `mysql --protocol=socket --default-character-set=utf8mb4` with no user,
// password or host option; root authenticates by the socket plugin.
// Statements that carry a password hash or a password go on standard input
// (engineExecInput), never into an argument list or an error text.
//
// Root's session reads one character set, utf8mb4, whatever the node's
// locale (the client's own default follows it) or an object's own: in it no
// byte of a character can be read as a quote or a backslash, so a name
// reaches a statement as a string value (sqlStr) or an identifier
// (sqlIdent) that ends exactly where its quote does. A statement that
// carries a name or a text an account or an archive chose goes through
// engineGuardedRows or engineGuardedExec, which also turn the client's own
// commands off.
//
// Every guarded run is bounded, whatever an account holds: its session waits
// at most seconds for a lock (lock_wait_timeout), each statement runs for a
// bounded time (MariaDB's max_statement_time), and the client itself is
// ended at a deadline (engineBound). A session of hers that holds a lock
// costs root's question about her database those seconds, never the run.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.hpp"
#include "base/error.hpp"

namespace kelvra::dbserver {

// The options every run of root's client starts with: the local socket and
// the session's one character set.
std::vector<std::string> rootClientArgs();
// Those of the plain runs below (engineRows … engineExecInput): the same,
// and the session's lock wait (the default bound's) set as it begins, so no
// plain run of root's waits on a session of an account's past seconds.
std::vector<std::string> plainClientArgs();

// What a client's --help offers against its own commands (\!, system,
// source, tee), probed once per client program.
struct clientGuards {
  bool sandbox = false;   // MariaDB's --sandbox
  bool commands = false;  // MySQL's --commands (8.0.40 and later)
};
clientGuards probeClientGuards(const std::string& client);
// The options that turn `client`'s own commands off where it has a switch
// for them (--sandbox, else --commands=OFF), and LOAD DATA LOCAL always.
std::vector<std::string> clientGuardArgs(const std::string& client);
// The same for a text the node must not trust: an error for a client that
// has neither switch.
base::Result<std::vector<std::string>> strictClientGuardArgs(const std::string& client);

// Rows of a query (`-N -B -e <sql>`, splitRows of the output); the run error
// with the client's standard error on failure.
base::Result<std::vector<std::vector<std::string>>> engineRows(const std::string& sql);
// A single value: the output trimmed of white space, or the bare run error.
base::Result<std::string> engineQuery(const std::string& sql);
// A statement without secret (`-e <sql>`); its error names the SQL and the
// client's output.
base::Error engineExec(const std::string& sql);
// Statements on standard input, with one newline after them; the error
// holds the client's standard error, never the SQL.
base::Error engineExecInput(const std::string& sql);

// Statements that carry a name or a text of an account's or an archive's,
// on standard input (any length, and never in an argument list), run by
// root's client with --sandbox (or MySQL's --commands=OFF) where the
// installed client has it: rows of the output (-N -B), or the run error
// with the client's standard error.
base::Result<std::vector<std::vector<std::string>>> engineGuardedRows(const std::string& sql);
base::Error engineGuardedExec(const std::string& sql);

// The bound of one guarded run: how long its session waits for a lock, how
// long one statement may run (MariaDB only; MySQL's client deadline bounds
// it), how long the client may run at most, an earlier end the caller sets
// (the deadline of a whole database's dump), how many bytes of output it may
// give, and the cgroups (cgroup.procs files) the client runs in.
struct engineBound {
  base::Duration lockWait{10LL * 1000000000};
  base::Duration statement{300LL * 1000000000};
  base::Duration run{30LL * 60 * 1000000000};
  std::optional<std::chrono::steady_clock::time_point> deadline;
  int64_t output = int64_t{1} << 30;
  std::vector<std::string> cgroups;
};
// The bound guarded runs take when none is given.
engineBound defaultEngineBound();
// Tests only: the bound of the guarded runs that start while set.
void SetEngineBoundForTesting(const engineBound& bound);
// Tests only: how many guarded runs have started so far.
int64_t GuardedRunsForTesting();
// The line of a client's error text that says what the server refused
// (ERROR …: the client may first echo the statement between rulers), else
// its first line. A guarded run's error begins with it.
std::string clientErrorLine(std::string_view message);

base::Result<std::vector<std::vector<std::string>>> engineGuardedRows(const std::string& sql, const engineBound& bound);
base::Error engineGuardedExec(const std::string& sql, const engineBound& bound);

// A guarded run that goes on past a failing statement (--force): the rows
// of every statement that answered, and what ended or failed the run (the
// client's exit with its standard error, or its bound), so that one object
// gone or refused costs that object only.
struct guardedBatch {
  std::vector<std::vector<std::string>> rows;
  base::Error err;
  bool ended = false;  // its bound (deadline or output) ended the run
};
guardedBatch engineGuardedBatch(const std::string& sql, const engineBound& bound);

// Ends every session but root's whose database is `database` (a loading
// login's among them, so a statement of a load that runs past its bound is
// ended with it).
void endSessionsIn(const std::string& database);
// Drops `database` as a guarded run: its sessions ended first, then at most
// the guarded lock wait for a lock a session elsewhere holds on its tables,
// so a statement of its account's holds no removal (and the node write lock
// it runs under) past seconds; past them the error names the database.
base::Error dropDatabase(const std::string& database);

}  // namespace kelvra::dbserver
