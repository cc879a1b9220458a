// The database pass's "ssh" transport between two linked beds: a source
// database of 500 InnoDB tables (about 1 GiB of dump by default) moved into
// the node's MariaDB by syncDatabase (dump gzip-compressed through ssh,
// inflated here, definers rewritten, loaded by the confined restore login),
// against the same move by hand on the same beds
//   ssh source "mysqldump … | gzip -c" | gunzip | mysql
// Dump megabytes per second of both and their ratio (the aim is at most
// 1.5), and the time of the row counts of all 500 tables, one query on each
// side.
//   build-bench/bench/live_db_bench [dump megabytes]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/files.hpp"
#include "livemig/conn.hpp"
#include "livemig/db.hpp"
#include "livemig/source_bed_setup.hpp"
#include "livemig/vault.hpp"
#include "sys/process.hpp"
#include "testsupport/bed.hpp"
#include "in_bed_run.hpp"

namespace {

using namespace kelvra;
using namespace kelvra::livemig;

constexpr int kTables = 500;

int inNode() {
  if (bench::sh("id web1 >/dev/null 2>&1 || useradd -m web1; systemctl start mariadb; "
                "mysql -e 'DROP DATABASE IF EXISTS web1_bench; CREATE DATABASE web1_bench; "
                "DROP DATABASE IF EXISTS web1_hand; CREATE DATABASE web1_hand'"))
    return 1;
  if (auto s = state::Account{.Username = "web1", .Type = "user", .State = "active"}.Save(); !s)
    return bench::fail("account", s.error());
  auto m = CreateLiveMigration("web1");
  if (!m) return bench::fail("migration", m.error());
  liveCredentials c;
  c.SSH = liveSSHCredential{.Host = kSourceAddr, .User = "srcpw", .Password = kSourcePassword};
  c.MySQL = liveMySQLCredential{.Host = kSourceAddr, .User = "migr", .Password = kMySQLPassword};
  auto keys = liveKeypair(*m);
  if (!keys) return bench::fail("keys", keys.error());
  if (base::Error e = installSourceKey(nullptr, *m, c, keys->publicLine)) return bench::fail("key", e);
  if (auto s = sealCredentials(m->ID, c); !s) return bench::fail("seal", s.error());

  LiveStepResult res;
  base::Error err;
  double pass = bench::ms([&] {
    auto [r, e] = runStep(nullptr, m->ID, "db", "db srcbench", "initial", "ssh",
                          [&](stepLog& log, LiveMigration& mm, const state::Account& a, liveCredentials& cc,
                              LiveStepResult& rr) {
                            return syncDatabase(log, mm, a, cc, rr,
                                                liveDBJob{.Source = "srcbench", .Dest = "web1_bench", .Pass = "initial",
                                                          .Transport = "ssh"});
                          });
    res = r;
    err = e;
  });
  if (err) return bench::fail("pass", err);
  auto opened = openCredentials(m->ID);
  double counts = bench::ms([&] { (void)sourceRowCounts(*opened, "ssh", "srcbench"); });
  double local = bench::ms([&] { (void)localRowCounts("web1_bench"); });

  // The beds' disks are small: the pass's copy goes before the copy by hand.
  if (bench::sh("mysql -e 'DROP DATABASE web1_bench'")) return 1;
  const std::string ssh = "ssh -o BatchMode=yes -o StrictHostKeyChecking=accept-new -i " + keys->privatePath +
                          " -o IdentitiesOnly=yes srcpw@" + kSourceAddr;
  const std::string hand =
      "set -o pipefail; " + ssh +
      " \"MYSQL_PWD='migr-pw-42' mysqldump -u migr --single-transaction --skip-lock-tables --quick --no-tablespaces "
      "--routines --triggers --events --default-character-set=utf8mb4 srcbench | gzip -c\" | gunzip | "
      "tee >(wc -c > /tmp/live_db_bytes) | mysql --binary-mode --max-allowed-packet=1G web1_hand";
  int status = 0;
  double byHand = bench::ms([&] { status = bench::sh("bash -c " + imports::shellQuote(hand)); });
  if (status) {
    bench::sh("df -h / /var/lib/mysql >&2; exit 1");
    return 1;
  }
  std::string bytesText = base::ReadFile("/tmp/live_db_bytes").value_or("0");
  const double mb = std::strtod(bytesText.c_str(), nullptr) / 1e6;
  std::printf("%d tables, %.0f MB of dump, %lld rows: syncDatabase %.1f s, %.1f MB/s (%s); by hand %.1f s, %.1f MB/s; "
              "ratio %.2f; row counts of all tables: source %.0f ms, here %.0f ms\n",
              static_cast<int>(res.Counts["source_tables"]), mb, static_cast<long long>(res.Counts["restored_rows"]),
              pass / 1e3, mb / (pass / 1e3), res.Items.empty() ? "?" : res.Items[0].Detail.c_str(), byHand / 1e3,
              mb / (byHand / 1e3), pass / byHand, counts, local);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("KELVRA_IN_BED")) return inNode();
  const int megabytes = argc > 1 ? std::atoi(argv[1]) : 1024;
  try {
    testing::Bed source("bookworm"), node("bookworm");
    testing::LinkBeds(source, node, "192.0.2.1/24", "192.0.2.2/24");
    setUpSource(source);
    // One table of about megabytes/500 MB, copied 499 times.
    const int rows = megabytes * 1000000 / kTables / 260;
    testing::BedResult r = source.Sh(
        "set -e; mysql -e 'DROP DATABASE IF EXISTS srcbench; CREATE DATABASE srcbench; CREATE TABLE srcbench.t0 "
        "(id INT PRIMARY KEY AUTO_INCREMENT, pad VARCHAR(255)) ENGINE=InnoDB; INSERT INTO srcbench.t0 (pad) VALUES "
        "(REPEAT(MD5(1), 7))'\n"
        "while [ \"$(mysql -N -B -e 'SELECT COUNT(*) FROM srcbench.t0')\" -lt " + std::to_string(rows) +
        " ]; do mysql -e 'INSERT INTO srcbench.t0 (pad) SELECT REPEAT(MD5(id + RAND()), 7) FROM srcbench.t0 LIMIT " +
        std::to_string(rows) + "'; done\n"
        "for i in $(seq 1 " + std::to_string(kTables - 1) + "); do echo \"CREATE TABLE srcbench.t$i LIKE srcbench.t0; "
        "INSERT INTO srcbench.t$i SELECT * FROM srcbench.t0;\"; done | mysql\n");
    if (r.status != 0) {
      std::fprintf(stderr, "making the source database: %s%s\n", r.out.c_str(), r.err.c_str());
      return 1;
    }
    node.SetTimeout(std::chrono::seconds(3600));
    char self[4096] = {};
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    testing::BedResult run = node.Exec({"env", "KELVRA_IN_BED=1", std::string(self, n > 0 ? size_t(n) : 0)});
    std::fputs(run.out.c_str(), stdout);
    std::fputs(run.err.c_str(), stderr);
    return run.status;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
