// The engine's own client run as root over the local socket: the one way
// the node talks to the customer database engine. Every call starts
// `mysql --protocol=socket` with no user, password or host option; root
// authenticates by the socket plugin. Statements that carry a password hash
// or a password go on standard input (engineExecInput), never into an
// argument list or an error text.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"

namespace kelvra::dbserver {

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

}  // namespace kelvra::dbserver
