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
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"

namespace kelvra::dbserver {

// The options every run of root's client starts with: the local socket and
// the session's one character set.
std::vector<std::string> rootClientArgs();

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

}  // namespace kelvra::dbserver
