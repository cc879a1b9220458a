/*
 * Exercises the move of the mail and DNS tables from the customer engine into the node's
 * PostgreSQL with neither engine present: small shell scripts take the place of mysql and runuser,
 * swallow or log what they are sent and print canned rows. The copy tests follow a table from the
 * batch output of mysql through a row sink into one psql script, and then through the count that
 * checks its arrival. The operation tests first write a node.yaml under a scoped root, because the
 * backend and the roles in it decide whether an operation refuses. The last test builds result
 * views by hand and compares their text exactly.
 */
#include "dbserver/nodestore_migrate.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/paths.hpp"
#include "dbserver/nodestore_backup.hpp"
#include "dbserver/sinks_testing.hpp"
#include "opreg/failure.hpp"
#include "state/node.hpp"
#include "sys/standin_testing.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::dbserver {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// Gives "Code/Field", so a failure with no field ends in a bare slash, as in "already_migrated/".
// An error that is not an opreg::Failure yields its message instead, so a mismatch in a test shows
// what really went wrong.
std::string code(const base::Error& err) {
  const opreg::Failure* f = base::As<opreg::Failure>(err);
  return f ? f->Code + "/" + f->Field : err.Message();
}

// The rows storeReadLegacy hands on, gathered.
base::Result<Rows> readLegacy(const std::string& table, const std::vector<std::string>& columns,
                              const std::vector<std::string>& nullable) {
  Rows rows;
  // The sink runs once for each row and returns an empty Error to let the read go on.
  auto n = storeReadLegacy("kelvra_mail", table, columns, nullable, [&](const std::vector<std::string>& row) {
    rows.push_back(row);
    return base::Error{};
  });
  if (!n) return base::Fail(n.error());
  // The count returned must equal the number of rows the sink saw, since storeCopy compares the
  // rows read with the rows that arrived.
  EXPECT_EQ(*n, static_cast<int64_t>(rows.size()));
  return rows;
}

// The store text goes in raw beneath "store:", so it has to bring its own two-space indent and
// closing newline; an empty one leaves the whole section out. The callers set up a ScopedRoot
// first.
void writeNode(const std::string& roles, const std::string& store) {
  testing::WriteFile(paths::At("/etc/kelvra/node.yaml"),
                     "hostname: n1.example.test\nroles: [" + roles + "]\n" + (store.empty() ? "" : "store:\n" + store));
}

// The SQL of one table: a nullable empty field becomes NULL, an empty field
// elsewhere stays a literal, quotes are doubled, the sequence follows only a
// table that received rows.
TEST(NodeStoreCopy, WriteSQL) {
  // The two empty fields differ on purpose: n is listed as nullable and s is not, so the first
  // becomes NULL and the second ''.
  Rows rows = {{"1", "", "it's"}, {"7", "x", ""}};
  // The spec holds the table, its columns, the nullable ones and the serial column. The DELETE is
  // in the same transaction as the inserts, so a repeated copy replaces the rows instead of adding
  // to them. With ids 1 and 7 setval stores 7, and the next insert gets 8.
  EXPECT_EQ(storeWriteSQL(rows, {"t", {"id", "n", "s"}, {"n"}, "id"}),
            "BEGIN;\nDELETE FROM t;\n"
            "INSERT INTO t (id, n, s) VALUES ('1',NULL,'it''s');\n"
            "INSERT INTO t (id, n, s) VALUES ('7','x','');\n"
            "SELECT setval(pg_get_serial_sequence('t','id'), (SELECT COALESCE(MAX(id),1) FROM t));\n"
            "COMMIT;\n");
  // Without rows the table is still emptied, but setval is left out: COALESCE would store 1 as
  // used, and the first real insert would get 2.
  EXPECT_EQ(storeWriteSQL({}, {"t", {"id"}, {}, "id"}), "BEGIN;\nDELETE FROM t;\nCOMMIT;\n");
}

// The select list and the batch form read back: IFNULL on nullable columns,
// escapes undone, a short row named with both numbers.
TEST(NodeStoreCopy, ReadLegacy) {
  sys::StandIns bin;
  // Arguments and standard input both go to the log, so one comparison covers the command line and
  // the query. The output comes from a file beside the log, which lets the test change the rows
  // without a new script.
  bin.Add("mysql", "echo \"mysql $*\" >> \"$LOG\"; cat >> \"$LOG\"; cat \"$(dirname \"$LOG\")/rows\"");
  // A real tab splits fields, while a backslash followed by t is a tab inside a value. The doubled
  // backslash becomes one, the unknown escape \q keeps both characters, and \0 is dropped, so the
  // second row starts with a plain "z". The blank lines yield no row.
  testing::WriteFile(bin.dir() + "/rows", "a\\tb\tx\\\\y\\q\n\nz\\0\t\n\n");
  auto r = readLegacy("autoresponders", {"email", "starts"}, {"starts"});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, (Rows{{"a\tb", "x\\y\\q"}, {"z", ""}}));
  EXPECT_EQ(bin.Calls(), "mysql --protocol=socket kelvra_mail -N -B\n"
                         "SELECT `email`, IFNULL(`starts`, '') FROM `autoresponders`;\n");

  // The first row is complete; the second has one field for two selected columns, and that fails
  // the read as a whole.
  testing::WriteFile(bin.dir() + "/rows", "a\tb\nc\n");
  r = readLegacy("domains", {"domain", "account"}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "kelvra_mail.domains: a row has 1 column(s) where 2 were selected");

  bin.Add("mysql", "echo 'no such table' >&2; exit 1");
  r = readLegacy("domains", {"domain"}, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("reading kelvra_mail.domains: mysql: ")) << r.error().Message();
  EXPECT_NE(r.error().Message().find("no such table"), std::string::npos);
}

// A table goes to psql as it is read, in chunks of one script: psql's
// input is the whole table's script; a read that fails sends no COMMIT, so
// the transaction rolls back; psql's failure is named as the write's.
TEST(NodeStoreCopy, WritesAsItReads) {
  sys::StandIns bin;
  const std::string in = bin.dir() + "/in";
  // The file is overwritten by each run, so it holds the input of the latest call only.
  bin.Add("runuser", "cat > \"$(dirname \"$LOG\")/in\"");
  const storeTableSpec t{"aliases", {"id", "source"}, {}, "id"};
  Rows rows;
  // An INSERT line here is about 95 bytes, so the script comes to nearly 3 MB, far more than a
  // Linux pipe normally holds at once.
  for (int i = 0; i < 30000; i++) rows.push_back({std::to_string(i), "a" + std::string(40, 'x')});
  // Plays the reader: it hands over the rows and passes on an error from the sink, which is how a
  // failed write ends the read.
  auto all = [&](const StoreRowSink& sink) -> base::Result<int64_t> {
    for (const auto& r : rows)
      if (base::Error e = sink(r)) return base::Fail(e);
    return static_cast<int64_t>(rows.size());
  };
  auto n = storeWriteTable("kelvra_mail", t, all);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 30000);
  // The streamed script must match, byte for byte, the one built in a single go, including the
  // setval at the end.
  EXPECT_EQ(testing::ReadFile(in), storeWriteSQL(rows, t)) << "more than one chunk, one script";

  // One row is sent before the read fails. The reader's error comes back unchanged, without the
  // "writing" prefix, which is kept for failures of psql.
  n = storeWriteTable("kelvra_mail", t, [&](const StoreRowSink& sink) -> base::Result<int64_t> {
    (void)sink(rows[0]);
    return base::Fail(base::New("kelvra_mail.aliases: a row has 1 column(s) where 2 were selected"));
  });
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Message(), "kelvra_mail.aliases: a row has 1 column(s) where 2 were selected");
  EXPECT_EQ(testing::ReadFile(in).find("COMMIT"), std::string::npos);

  // This psql quits after ten bytes with most of the script still unsent. The writer has to
  // outlive the closed pipe and report the exit status and the error output, not merely that it
  // could not write.
  bin.Add("runuser", "head -c 10 > /dev/null; echo 'ERROR:  duplicate key' >&2; exit 3");
  n = storeWriteTable("kelvra_mail", t, all);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Message().starts_with(
      "writing kelvra_mail.aliases into the node store: runuser: exit status 3\nERROR:  duplicate key"))
      << n.error().Message();
}

// Between tables the copy asks only whether it was cancelled: the node write
// lock is never offered to a waiting mutation.
TEST(NodeStoreCopy, NeverOffersTheLockAndStopsWhenCancelled) {
  sys::StandIns bin;
  bin.Add("mysql", "printf 'a\\tb\\n'");
  // Answers 1 only to the count query, matching the single row mysql prints; the script that loads
  // a table gets no output.
  bin.Add("runuser", "q=$(cat); case \"$q\" in *'count(*)'*) printf 1;; esac");
  Sinks s;
  int offers = 0;
  std::vector<std::string> units;
  s.ctx.Offer = [&] {
    offers++;
    return base::Error{};
  };
  // Progress is reported before a table is copied, with the number already finished, so two tables
  // give 0/2 and 1/2 and no closing 2/2.
  s.ctx.Count = [&](int64_t done, int64_t total, const std::string& unit) {
    units.push_back(std::to_string(done) + "/" + std::to_string(total) + " " + unit);
  };
  std::vector<storeTableSpec> tables = {{"one", {"a", "b"}, {}, ""}, {"two", {"a", "b"}, {}, ""}};
  auto r = storeCopy(s.ctx, "kelvra_dns", tables);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(offers, 0);
  EXPECT_EQ(units, (std::vector<std::string>{"0/2 kelvra_dns.one", "1/2 kelvra_dns.two"}));
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[1].Table, "two");
  EXPECT_EQ((*r)[1].Rows, 1);

  // The context is cancelled before the copy starts, so the second storeCopy has to fail, again
  // without an offer of the lock.
  auto [clock, cancel] = base::WithCancel(base::Context::Background());
  s.ctx.Clock = clock;
  cancel();
  r = storeCopy(s.ctx, "kelvra_dns", tables);
  EXPECT_FALSE(r);
  EXPECT_EQ(offers, 0);
}

// A table that arrives with another number of rows stops the copy.
TEST(NodeStoreCopy, ShortArrivalStops) {
  sys::StandIns bin;
  bin.Add("mysql", "printf 'a\\nb\\nc\\n'");
  // Three rows are read but the count query answers 2, so the load itself succeeds and only the
  // comparison afterwards can notice the loss.
  bin.Add("runuser", "q=$(cat); case \"$q\" in *'count(*)'*) printf 2;; esac");
  Sinks s;
  auto r = storeCopy(s.ctx, "kelvra_mail", {{"domains", {"domain"}, {}, ""}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "kelvra_mail.domains: 3 row(s) were read and 2 arrived — the copy is not complete");
}

// Counts of the customer engine: a failing table is left out, a non-number is 0.
TEST(NodeStoreCopy, LegacyCounts) {
  sys::StandIns bin;
  // The table is recognised by its backquoted name in the arguments: records fails, comments
  // prints a non-number and the rest print 4.
  bin.Add("mysql", "case \"$*\" in *'`records`'*) exit 1;; *'`comments`'*) echo x;; *) echo 4;; esac");
  auto counts = storeLegacyCounts("kelvra_dns", {{"domains"}, {"records"}, {"comments"}});
  // Three specs give two counts, so a position in the result is not a position in the specs; the
  // table name identifies an entry.
  ASSERT_EQ(counts.size(), 2u);
  EXPECT_EQ(counts[0].Table, "domains");
  EXPECT_EQ(counts[0].Rows, 4);
  EXPECT_EQ(counts[1].Table, "comments");
  EXPECT_EQ(counts[1].Rows, 0);
}

// The refusals, each before anything runs.
TEST(NodeStoreOps, Refusals) {
  testing::ScopedRoot root;
  sys::StandIns bin;
  Sinks s;
  // The operation is held as a function because node.yaml must be written before it runs. The
  // cases turn on two settings: without the postgres backend there is nothing to roll back or
  // remove, and with it but without legacy_present the old copy is gone, giving no_way_back or
  // already_removed.
  struct Case {
    std::string roles, store;
    std::function<base::Error()> run;
    std::string want;
  } cases[] = {
      {"mail", "  backend: postgres\n", [&] { return nodeStoreMigrate(s.ctx, {}).error(); }, "already_migrated/"},
      {"web", "", [&] { return nodeStoreMigrate(s.ctx, {}).error(); }, "nothing_to_move/"},
      {"dns", "", [&] { return nodeStoreMigrate(s.ctx, {.WebmailOnly = true}).error(); }, "nothing_to_move/"},
      {"mail", "", [&] { return nodeStoreRollback(s.ctx, {}).error(); }, "not_migrated/"},
      {"mail", "  backend: postgres\n", [&] { return nodeStoreRollback(s.ctx, {}).error(); }, "no_way_back/"},
      {"mail", "", [&] { return nodeStoreRemoveLegacy(s.ctx, {.Confirm = true}).error(); }, "not_migrated/"},
      {"mail", "  backend: postgres\n", [&] { return nodeStoreRemoveLegacy(s.ctx, {.Confirm = true}).error(); },
       "already_removed/"},
      {"dns", "  backend: postgres\n  legacy_present: true\n", [&] { return nodeStoreRemoveLegacy(s.ctx, {}).error(); },
       "confirm_required/confirm"},
  };
  for (const Case& c : cases) {
    writeNode(c.roles, c.store);
    EXPECT_EQ(code(c.run()), c.want) << c.roles << " " << c.store;
  }
  // Runs on the node.yaml of the last case, a DNS-only node with the old copy present, which is
  // why the message names kelvra_dns alone. A case added after that one would change this result.
  auto r = nodeStoreRemoveLegacy(s.ctx, {});
  EXPECT_EQ(r.error().Message(),
            "this drops the pre-migration copy of kelvra_dns from the customer engine and makes the move irreversible. "
            "Re-run with --confirm");
}

// A dry run only counts; the webmail road without a carrier fails with its reason.
TEST(NodeStoreOps, DryRunAndWebmailOnly) {
  testing::ScopedRoot root;
  sys::StandIns bin;
  // Each count is answered with 3, so the seven DNS tables add up to the 21 rows in the text
  // below.
  bin.Add("mysql", "echo \"mysql $*\" >> \"$LOG\"; echo 3");
  // These tools log their name and fail, so a dry run that reached for one would leave a trace.
  for (const char* tool : {"runuser", "apt-get", "systemctl", "pg_createcluster"})
    bin.Add(tool, std::string("echo ") + tool + " >> \"$LOG\"; exit 1");
  writeNode("dns", "");
  Sinks s;
  auto r = nodeStoreMigrate(s.ctx, {.DryRun = true});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->Mail.empty());
  EXPECT_EQ(r->DNS.size(), dnsStoreTables().size());
  // Position 0 means that the count of domains is the first command run.
  EXPECT_EQ(bin.Calls().find("mysql --protocol=socket -N -B -e SELECT COUNT(*) FROM `kelvra_dns`.`domains`;"), 0u);
  EXPECT_EQ(bin.Calls().find("runuser"), std::string::npos) << "a dry run installs nothing";
  EXPECT_EQ(r->Text(), "[kelvra] node store: customer-engine -> postgres would move\n"
                       "  kelvra_dns       7 table(s), 21 row(s)");

  // The node is already on the new store, where a plain migrate refuses; the webmail's road is
  // still open.
  writeNode("mail", "  backend: postgres\n");
  auto saved = nodeStoreHooks().WebmailMigrate;
  nodeStoreHooks().WebmailMigrate = [](opreg::Ctx&) -> base::Result<int64_t> { return 12; };
  r = nodeStoreMigrate(s.ctx, {.WebmailOnly = true});
  // The hook is shared by the whole process, so it is put back before the first ASSERT, which
  // could otherwise leave the test with the fake still in place.
  nodeStoreHooks().WebmailMigrate = saved;
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Text(), "[kelvra] node store: the webmail's own data, 12 row(s)");
}

// The restore's refusals in their order: the backend, then the directory
// (even with --confirm), then the confirmation.
TEST(NodeStoreOps, RestoreRefusals) {
  testing::ScopedRoot root;
  Sinks s;
  writeNode("mail, dns", "");
  // Confirm is set, and the backend is still what gets refused.
  EXPECT_EQ(code(nodeStoreRestore(s.ctx, {.Confirm = true}).error()), "not_migrated/");
  writeNode("mail, dns", "  backend: postgres\n");
  auto r = nodeStoreRestore(s.ctx, {.From = "/nowhere", .Confirm = true});
  EXPECT_EQ(code(r.error()), "not_found/from");
  EXPECT_EQ(r.error().Message(), "no store dumps at /nowhere");
  // An existing but empty directory passes the directory check, so the call gets as far as asking
  // for confirmation.
  testing::TempDir dir;
  r = nodeStoreRestore(s.ctx, {.From = dir.path()});
  EXPECT_EQ(code(r.error()), "confirm_required/confirm");
  EXPECT_EQ(r.error().Message(), "this replaces the live mail and DNS data of this node with the dump in " + dir.path() +
                                     ". Re-run with --confirm");
  NodeStoreRestoreView v{.From = "/d", .Restored = {"kelvra_dns"}, .Skipped = {"kelvra_mail (no dump at /d/kelvra_mail.sql)"}};
  EXPECT_EQ(v.Text(), "[kelvra] node store restored from /d\n  restored   kelvra_dns\n"
                      "  skipped    kelvra_mail (no dump at /d/kelvra_mail.sql)");
}

// Optional lines appear only when their data is there, and the spacing is part of what is
// compared.
TEST(NodeStoreText, Views) {
  // Nothing here marks the cluster as running, so the view says NOT running.
  NodeStoreView onStore{.Backend = "postgres", .Label = "node-local PostgreSQL 15", .MigratedAt = "2026-01-31T12:00:00Z",
                        .LegacyPresent = true,
                        .Schemas = {{"kelvra_mail", "node-local PostgreSQL 15", 3}},
                        .Warnings = {"the node store is not answering — mail lookups and DNS answers come from it"}};
  EXPECT_EQ(onStore.Text(),
            "node store: node-local PostgreSQL 15\n"
            "  migrated   2026-01-31T12:00:00Z\n"
            "  cluster    NOT running\n"
            "  old copy   kept in the customer engine (kelvctl node store remove-legacy drops it)\n"
            "  kelvra_mail        node-local PostgreSQL 15, 3 row(s)\n"
            "\n"
            "warning: the node store is not answering — mail lookups and DNS answers come from it");
  // On the customer engine the cluster and old copy lines are left out altogether.
  NodeStoreView legacy{.Backend = "customer-engine", .Label = "the customer database engine (not migrated)",
                       .Schemas = {{"kelvra_dns", "the customer database engine (not migrated) (tables)", 7}}};
  EXPECT_EQ(legacy.Text(), "node store: the customer database engine (not migrated)\n"
                           "  kelvra_dns         the customer database engine (not migrated) (tables), 7 row(s)");

  // The view sums the rows per schema: 2 and 3 make "2 table(s), 5 row(s)" for mail. Unlike the
  // dry run's text, a finished move ends with the commands to undo it or to drop the old copy.
  NodeStoreMigrationView moved{.From = "customer-engine", .To = "postgres",
                               .Mail = {{"domains", 2}, {"mailboxes", 3}}, .DNS = {{"domains", 1}},
                               .Webmail = 4, .Skipped = {"x: y"}};
  EXPECT_EQ(moved.Text(), "[kelvra] node store: customer-engine -> postgres\n"
                          "  kelvra_mail      2 table(s), 5 row(s)\n"
                          "  kelvra_dns       1 table(s), 1 row(s)\n"
                          "  webmail          4 row(s) into the file beside it\n"
                          "  skipped: x: y\n"
                          "\n"
                          "The previous copy is still in the customer engine. Undo with:\n"
                          "  kelvctl node store rollback\n"
                          "Drop it once this node has been watched for a while with:\n"
                          "  kelvctl node store remove-legacy --confirm");
}

}  // namespace
}  // namespace kelvra::dbserver
