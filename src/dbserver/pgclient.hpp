// Which program runs a PostgreSQL client (psql, pg_isready, pg_dump, ...).
//
// Debian's /usr/bin/psql and its neighbours are postgresql-common's
// pg_wrapper, a Perl script that loads its modules and reads the cluster
// configuration before it execs /usr/lib/postgresql/<version>/bin/<program>:
// some 45 ms of CPU on every run, most of what a short client run costs.
// The node always names the socket directory (-h) and never a cluster, and
// for such a call pg_wrapper selects no cluster and runs the program of the
// newest installed version that has it; the only variable it sets then is
// PGSYSCONFDIR, to /etc/postgresql-common, which is libpq's built-in value
// on Debian. So the node runs that program itself, and the wrapper's name
// (through PATH) only where no versioned program is found.
//
// Threads: pgClient keeps the programs it found, per name, while
// /usr/lib/postgresql keeps its modification time (a version installed or
// removed changes it) and the program stays executable, and looks again
// where it found none, all under one mutex of its own; a long-running agent
// so follows an upgrade or a removal without a restart.
#pragma once

#include <string>
#include <string_view>

namespace kelvra::dbserver {

// The newest version directory below `libDir` ("15", "9.6": digits, at most
// one dot, at least two digits, compared as numbers as pg_wrapper does) whose
// bin/<program> is executable; empty when there is none.
std::string pgNewestClientVersion(const std::string& libDir, std::string_view program);

// <libDir>/<newest>/bin/<program> for the paths module's /usr/lib/postgresql,
// else `program` itself.
std::string pgClient(std::string_view program);

}  // namespace kelvra::dbserver
