// The node store migration's copy of one table: 1,000,000 rows of
// kelvra_mail.mailboxes from the real MariaDB 10.11 of the daemon test bed
// into its real PostgreSQL 15, by storeCopy in this process (the clients run
// in the bed).
//   KELVRA_BUILD_DIR=build build/bench/nodestore_copy_bench [rows]
// Prints the size of the table's text (the mysql client's batch output), the
// copy's time and this process's peak resident memory before and after it,
// with the ratio of the growth to the text size. For comparison, a child
// process then holds the same table whole as a copy without chunks would
// (the client's output, its rows, the table's script) and reports its
// growth.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/paths.hpp"
#include "bed_store.hpp"
#include "dbserver/nodestore.hpp"
#include "dbserver/nodestore_migrate.hpp"
#include "dbserver/nodestore_tables.hpp"
#include "dbserver/sqlquote.hpp"
#include "sys/run.hpp"
#include "testsupport/bed.hpp"
#include "testsupport/testsupport.hpp"

namespace {

double peakMiB() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

double rssMiB() {
  auto status = kelvra::base::ReadFile("/proc/self/status");
  size_t at = status ? status->find("VmRSS:") : std::string::npos;
  return at == std::string::npos ? 0 : std::atof(status->c_str() + at + 6) / 1024.0;
}

// In a child: the table read, split into rows and turned into one script,
// all held at once; the growth of the child's peak over the RSS at the fork.
double wholeTableGrowthMiB(const kelvra::dbserver::storeTableSpec& t, const std::string& query) {
  using namespace kelvra;
  int p[2];
  if (::pipe(p) != 0) return -1;
  const double at = rssMiB();
  pid_t pid = ::fork();
  if (pid == 0) {
    auto out = sys::RunInput(query, "mysql", {"--protocol=socket", "kelvra_mail", "-N", "-B"});
    double growth = -1;
    if (out) {
      auto rows = dbserver::splitRows(*out);
      for (auto& row : rows)
        for (auto& f : row) f = dbserver::mysqlBatchUnescape(f);
      std::string sql = dbserver::storeWriteSQL(rows, t);
      if (!sql.empty()) growth = peakMiB() - at;
    }
    (void)!::write(p[1], &growth, sizeof growth);
    ::_exit(0);
  }
  double growth = -1;
  (void)!::read(p[0], &growth, sizeof growth);
  ::waitpid(pid, nullptr, 0);
  return growth;
}

constexpr const char* kTable = R"SQL(
DROP DATABASE IF EXISTS kelvra_mail; CREATE DATABASE kelvra_mail CHARACTER SET utf8mb4; USE kelvra_mail;
CREATE TABLE mailboxes (email VARCHAR(320) NOT NULL PRIMARY KEY, local_part VARCHAR(64) NOT NULL, domain VARCHAR(255) NOT NULL,
  account VARCHAR(32) NOT NULL, password VARCHAR(255) NOT NULL, home VARCHAR(512) NOT NULL, uid INT UNSIGNED NOT NULL,
  gid INT UNSIGNED NOT NULL, quota_bytes BIGINT UNSIGNED NOT NULL DEFAULT 0, active TINYINT(1) NOT NULL DEFAULT 1,
  spam_enabled TINYINT(1) NOT NULL DEFAULT 1, spam_threshold SMALLINT NOT NULL DEFAULT 5, spam_action VARCHAR(16) NOT NULL DEFAULT 'junk');
INSERT INTO mailboxes SELECT CONCAT('user', seq, '@d', seq % 5000, '.example'), CONCAT('user', seq), CONCAT('d', seq % 5000, '.example'),
  CONCAT('acct', seq % 500), CONCAT('{BLF-CRYPT}$2y$05$', SHA2(seq, 256)), CONCAT('/home/acct', seq % 500, '/mail/d', seq % 5000, '.example/user', seq),
  2000 + seq % 500, 2000 + seq % 500, 1073741824, 1, 1, 6, 'junk' FROM seq_1_to_%ROWS%;
)SQL";

}  // namespace

int main(int argc, char** argv) {
  using namespace kelvra;
  const std::string rows = argc > 1 ? argv[1] : "1000000";
  testing::Bed& bed = testing::Bed::Shared();
  testing::TempDir bin;
  const std::string enter = "nsenter -t " + std::to_string(bed.Leader()) + " -a ";
  for (const char* tool : {"runuser", "systemctl", "mysql", "pg_isready"}) {
    const std::string path = bin.path() + "/" + tool;
    testing::WriteFile(path, std::string("#!/bin/sh\nexec ") + enter + tool + " \"$@\"\n");
    ::chmod(path.c_str(), 0755);
  }
  setenv("PATH", (bin.path() + ":" + std::getenv("PATH")).c_str(), 1);

  testing::ScopedRoot root;
  if (bed.Exec({"systemctl", "start", "mariadb.service"}).status != 0 ||
      !bench::bedStoreWithMail(bed, "hostname: m.example.test\nroles: [mail]\nstore:\n  major: \"15\"\n"))
    return 1;
  std::string fill = kTable;
  fill.replace(fill.find("%ROWS%"), 6, rows);
  if (testing::BedResult r = bed.Exec({"mysql", "--protocol=socket"}, fill); r.status != 0) {
    std::fprintf(stderr, "fill: %s\n", r.err.c_str());
    return 1;
  }
  const dbserver::storeTableSpec* spec = nullptr;
  for (const auto& t : dbserver::mailStoreTables())
    if (t.Table == "mailboxes") spec = &t;
  std::string cols;
  for (const auto& c : spec->Columns) cols += (cols.empty() ? "`" : ", `") + c + "`";
  testing::BedResult size =
      bed.Sh("mysql --protocol=socket kelvra_mail -N -B -e 'SELECT " + cols + " FROM mailboxes' | wc -c");
  const double textMiB = std::atof(std::string(base::ascii::TrimSpace(size.out)).c_str()) / (1024.0 * 1024.0);

  opreg::Ctx ctx;
  const double before = peakMiB();
  auto start = std::chrono::steady_clock::now();
  auto copied = dbserver::storeCopy(ctx, "kelvra_mail", {*spec});
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  const double after = peakMiB();
  if (!copied) {
    std::fprintf(stderr, "copy: %s\n", copied.error().Message().c_str());
    return 1;
  }
  std::printf("storeCopy of kelvra_mail.mailboxes, %lld rows (MariaDB 10.11 -> PostgreSQL 15)\n",
              static_cast<long long>((*copied)[0].Rows));
  std::printf("  table text %.1f MiB, copy %.1f s\n", textMiB, took.count());
  std::printf("  peak RSS %.1f MiB before, %.1f MiB after: growth %.2f x the text\n", before, after,
              (after - before) / textMiB);
  const double whole = wholeTableGrowthMiB(*spec, "SELECT " + cols + " FROM `mailboxes`;\n");
  std::printf("  held whole instead (text, rows, script): growth %.1f MiB, %.2f x the text\n", whole, whole / textMiB);
  return 0;
}
