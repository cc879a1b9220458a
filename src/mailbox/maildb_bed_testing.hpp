// Test-only: the mail database's two engines in the daemon test bed, MariaDB
// 10.11 and PostgreSQL 15, started by systemd there once per executable. The
// code under test runs in the test process; its `mysql`, `runuser` (which
// runs psql as postgres), `systemctl` and `pg_isready` are bridges on the
// front of PATH that run the bed's own programs inside the bed (all its
// namespaces), with the same arguments and standard input, so the socket
// paths, root over the local socket and peer authentication are the
// product's own.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "base/paths.hpp"
#include "dbserver/nodestore.hpp"
#include "dbserver/pgclient_testing.hpp"
#include "testsupport/bed.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::mailbox {

inline void markPresent(const std::string& path) { testing::WriteFile(paths::At(path), ""); }

// The node's files that say the node store is installed, and its rendered
// settings as the bed's cluster already runs them.
inline void nodeStoreFiles() {
  markPresent("/usr/lib/postgresql/15/bin/postgres");
  markPresent("/etc/postgresql/15/main/postgresql.conf");
  markPresent("/usr/lib/postfix/postfix-pgsql.so");
  ASSERT_TRUE(dbserver::storeWriteHBA());
  testing::WriteFile(paths::At("/etc/postgresql/15/main/conf.d/kelvra.conf"), dbserver::storeConfText("15"));
}

class MailEngines {
 public:
  static MailEngines* Shared() {
    static std::unique_ptr<MailEngines> s = Start();
    return s.get();
  }
  static std::string& Why() {
    static std::string why;
    return why;
  }
  testing::Bed& bed() { return testing::Bed::Shared(); }

  // As a login of the engine, its password in the environment.
  testing::BedResult AsMail(bool pg, const std::string& password, const std::string& sql) {
    if (pg)
      return bed().Exec(dbserver::bedPsqlAs(bed(), "kelvra_mail", password, sql));
    return bed().Exec(
        {"env", "MYSQL_PWD=" + password, "mysql", "--protocol=socket", "-u", "kelvra_mail", "kelvra_mail", "-N", "-B", "-e", sql});
  }
  testing::BedResult Root(bool pg, const std::string& sql, const std::string& db = "kelvra_mail") {
    if (pg)
      return bed().Exec(dbserver::bedPsqlSuper(bed(), db), sql);
    return bed().Exec({"mysql", "--protocol=socket", "-N", "-B"}, sql);
  }

 private:
  static std::unique_ptr<MailEngines> Start() {
    auto s = std::unique_ptr<MailEngines>(new MailEngines());
    testing::Bed& bed = s->bed();
    for (const char* tool : {"/usr/bin/mysql", "/usr/sbin/runuser", "/usr/bin/systemctl", "/usr/bin/pg_isready"}) {
      std::string bridge = s->bin_.path() + std::string(tool).substr(std::string(tool).rfind('/'));
      testing::WriteFile(bridge, "#!/bin/sh\nexec nsenter -t " + std::to_string(bed.Leader()) + " -a " + tool +
                                     " \"$@\"\n");
      ::chmod(bridge.c_str(), 0755);
    }
    const char* path = std::getenv("PATH");
    setenv("PATH", (s->bin_.path() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    // The cluster runs with the node store's own settings and client
    // authentication.
    bed.WriteFile("/etc/postgresql/15/main/conf.d/kelvra.conf", dbserver::storeConfText("15"));
    bed.WriteFile("/etc/postgresql/15/main/kelvra-hba.conf", dbserver::storeHBAText(), 0600);
    bed.Exec({"chown", "postgres:postgres", "/etc/postgresql/15/main/kelvra-hba.conf"});
    for (const char* unit : {"mariadb.service", "postgresql@15-main.service"}) {
      testing::BedResult up = bed.Exec({"systemctl", "start", unit});
      if (up.status != 0) {
        Why() = std::string(unit) + " did not start in the test bed: " + up.err + bed.Diagnose(unit);
        return nullptr;
      }
    }
    for (int i = 0; i < 300; i++) {  // at most 30 s
      if (s->Root(false, "SELECT 1;", "").status == 0 && s->Root(true, "SELECT 1;", "postgres").status == 0) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    Why() = "the engines do not answer in the test bed: " + bed.Diagnose("mariadb.service") +
            bed.Diagnose("postgresql@15-main.service");
    return nullptr;
  }

  testing::TempDir bin_;
};

}  // namespace kelvra::mailbox
