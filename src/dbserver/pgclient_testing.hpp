// Test-only: PostgreSQL's client programs as the node picks them
// (pgNewestClientVersion), for the suites' own calls into a test bed and for
// code under test that runs inside one with the paths module rooted
// elsewhere, so neither goes through Debian's Perl wrapper on every call.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/files.hpp"
#include "base/paths.hpp"
#include "dbserver/pgclient.hpp"
#include "testsupport/bed.hpp"

namespace kelvra::dbserver {

// The program a command inside `bed` names for a client: the bed's newest
// /usr/lib/postgresql/<version>/bin/<program>, else `program` (the wrapper).
inline std::string bedPgClient(testing::Bed& bed, std::string_view program) {
  std::string version = pgNewestClientVersion(bed.HostPath("/usr/lib/postgresql"), program);
  if (version.empty()) return std::string(program);
  return "/usr/lib/postgresql/" + version + "/bin/" + std::string(program);
}

// psql in `bed` as the cluster's superuser over the socket directory on
// `db`: tuples only, unaligned, stopping at the first failing statement; the
// SQL goes on standard input.
inline std::vector<std::string> bedPsqlSuper(testing::Bed& bed, const std::string& db) {
  return {"runuser", "-u", "postgres", "--", bedPgClient(bed, "psql"), "-X", "-q", "-A", "-t", "-v",
          "ON_ERROR_STOP=1", "-h", "/var/run/postgresql", "-d", db};
}
// The same as the login `role` on its own database, its password in the
// environment, running `sql`.
inline std::vector<std::string> bedPsqlAs(testing::Bed& bed, const std::string& role, const std::string& password,
                                          const std::string& sql) {
  return {"env", "PGPASSWORD=" + password, bedPgClient(bed, "psql"), "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1",
          "-h", "/var/run/postgresql", "-U", role, "-d", role, "-c", sql};
}

// Inside a bed, with the paths module rooted in a test directory: this
// machine's newest psql, pg_isready and pg_dump linked at the same places
// below the root, where pgClient looks for them, and the root made passable
// (not readable) for others, as postgres runs them.
inline void linkPgClientsBelowRoot() {
  if (paths::At("/usr") == "/usr") return;  // not rooted: the programs are where they belong
  struct stat st {};
  if (::stat(paths::Root().c_str(), &st) == 0) ::chmod(paths::Root().c_str(), (st.st_mode & 07777) | 0111);
  for (std::string_view program : {"psql", "pg_isready", "pg_dump"}) {
    std::string version = pgNewestClientVersion("/usr/lib/postgresql", program);
    if (version.empty()) continue;
    std::string real = "/usr/lib/postgresql/" + version + "/bin/" + std::string(program);
    std::string link = paths::At(real);
    (void)base::MkdirAll(link.substr(0, link.rfind('/')), 0755);
    ::unlink(link.c_str());
    (void)::symlink(real.c_str(), link.c_str());
  }
}

}  // namespace kelvra::dbserver
