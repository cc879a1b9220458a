// Benchmark helper: the node store of the daemon test bed, driven from this
// process. Paths are rooted by the caller (testing::ScopedRoot); this writes
// the node record there with the files that let storeInstall pass over its
// package and cluster steps, gives the bed's cluster its configuration and
// starts it, then ensures kelvra_mail (a few tries while the cluster comes
// up). The clients must already run in the bed (wrappers on PATH).
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/paths.hpp"
#include "dbserver/nodestore.hpp"
#include "mailbox/schema.hpp"
#include "testsupport/bed.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::bench {

inline bool bedStoreWithMail(testing::Bed& bed, const std::string& nodeYAML) {
  testing::WriteFile(paths::At("/etc/kelvra/node.yaml"), nodeYAML);
  for (const char* f : {"/usr/lib/postgresql/15/bin/postgres", "/etc/postgresql/15/main/postgresql.conf",
                        "/usr/lib/postfix/postfix-pgsql.so"})
    testing::WriteFile(paths::At(f), "");
  bed.WriteFile("/etc/postgresql/15/main/conf.d/kelvra.conf", dbserver::storeConfText("15"));
  bed.WriteFile("/etc/postgresql/15/main/kelvra-hba.conf", dbserver::storeHBAText(), 0600);
  bed.Exec({"chown", "postgres:postgres", "/etc/postgresql/15/main/kelvra-hba.conf"});
  if (bed.Exec({"systemctl", "start", "postgresql@15-main.service"}).status != 0) return false;
  base::Error err;
  for (int i = 0; i < 100 && (err = mailbox::mailStoreEnsure()); i++) ::usleep(200000);
  if (err) std::fprintf(stderr, "ensure: %s\n", err.Message().c_str());
  return !err;
}

}  // namespace kelvra::bench
