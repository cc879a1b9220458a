/*
 * Streams tables out of the mysql client into psql, then switches the backend named in the node
 * record and reconciles the node to match. storeReadLegacy turns client output into rows,
 * storeWriteTable passes them through StoreTableSQL into a transaction, and storeCopy compares row
 * counts table by table. nodeStoreMigrate runs these after installing the store and creating each
 * schema, and saves the record only once the copying has succeeded. That record is the state the
 * operations share: its Backend and LegacyPresent decide whether migrate, rollback or
 * remove-legacy is accepted. The schema and webmail hooks in nodeStoreHooks must be filled before
 * a migration can use them.
 */
#include "dbserver/nodestore_migrate.hpp"

#include <algorithm>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "base/strconv.hpp"
#include "dbserver/nodestore.hpp"
#include "dbserver/nodestore_backup.hpp"
#include "dbserver/sqlquote.hpp"
#include "lifecycle/reconcile.hpp"
#include "opreg/failure.hpp"
#include "opreg/registry.hpp"
#include "sys/host.hpp"
#include "sys/run.hpp"
#include "textfmt/text.hpp"

namespace kelvra::dbserver {

namespace {

// The schema names are used as database names on both engines, and nodeStoreRemoveLegacy also uses
// them as the MySQL logins to drop.
constexpr const char* kMail = "kelvra_mail";
constexpr const char* kDNS = "kelvra_dns";
// This value is saved in the node record and compared on later runs, so changing it would make a
// migrated node look unmigrated.
constexpr const char* kPostgres = "postgres";
constexpr const char* kCustomer = "customer-engine";

// How much SQL gathers before it goes to psql while a table is written.
constexpr size_t kChunkBytes = 1 << 20;

bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Any name other than kelvra_mail gets the DNS tables. The callers pass names from storeSchemas,
// which yields just the two.
const std::vector<storeTableSpec>& tablesOf(const std::string& schema) {
  return schema == kMail ? mailStoreTables() : dnsStoreTables();
}

std::string removeTrailingNewlines(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

base::Result<state::NodeState> loadNode() {
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  return std::move(*node);
}

// An empty Error means the record was saved, so callers can test the result directly.
base::Error saveNode(const state::NodeState& node) {
  auto saved = node.Save();
  return saved ? base::Error{} : saved.error();
}

// rows is set only on success; on failure the caller's value stays as it was.
base::Error carryWebmail(opreg::Ctx& ctx, int64_t& rows) {
  auto& hook = nodeStoreHooks().WebmailMigrate;
  if (!hook) return base::Errorf("this build carries no webmail data into its SQLite store");
  auto r = hook(ctx);
  if (!r) return r.error();
  rows = *r;
  return {};
}

}  // namespace

// One hooks object serves the whole process, built on the first call. Reconcile starts with a
// default because migrate and rollback call it without testing it, while the other hooks start
// empty and are tested before use here.
NodeStoreSchemaHooks& nodeStoreHooks() {
  static NodeStoreSchemaHooks hooks{.Reconcile = [](opreg::Ctx& ctx, state::NodeState& node) {
    return lifecycle::reconcile(ctx, node);
  }};
  return hooks;
}

std::vector<std::string> storeSchemas(const state::NodeState& node) {
  std::vector<std::string> out;
  if (node.HasRole("mail")) out.push_back(kMail);
  if (node.HasRole("dns")) out.push_back(kDNS);
  return out;
}

// An unknown schema and a known one whose hook is unset end in the same error, so the caller stops
// before copying into tables that may not exist.
base::Error storeEnsureSchema(const opreg::Ctx& ctx, const std::string& schema) {
  const NodeStoreSchemaHooks& hooks = nodeStoreHooks();
  if (schema == kDNS && hooks.DNSEnsure) return hooks.DNSEnsure(ctx);
  if (schema == kMail && hooks.MailEnsure) return hooks.MailEnsure(ctx);
  return base::Errorf("this build cannot create %s in the node store", schema);
}

// ---- the copy ----

base::Result<int64_t> storeReadLegacy(const std::string& database, const std::string& table,
                                      const std::vector<std::string>& columns,
                                      const std::vector<std::string>& nullable, const StoreRowSink& sink) {
  // In batch form the client prints NULL as a plain word, which would look like a text with those
  // four letters, so nullable columns are read through IFNULL. Columns id and note with note
  // nullable give SELECT `id`, IFNULL(`note`, '') FROM the table. The column order here is the
  // order of the fields in each row.
  std::vector<std::string> select;
  for (const auto& c : columns)
    select.push_back(contains(nullable, c) ? "IFNULL(`" + c + "`, '')" : "`" + c + "`");
  std::string query = base::Sprintf("SELECT %s FROM `%s`;", textfmt::Join(select, ", "), table) + "\n";
  int64_t rows = 0;
  base::Error stopped;
  auto line = [&](std::string_view text) {
    // After the first error the remaining output is still received but ignored, so the first error
    // is the one reported.
    if (stopped || text.empty()) return;
    // The split must come before the unescaping. Batch form writes a tab inside a value as an
    // escape, so a raw tab is a separator; unescaping first would turn such a value into extra
    // fields.
    std::vector<std::string> row = splitFields(text);
    for (auto& field : row) field = mysqlBatchUnescape(field);
    // A row of the wrong width would put values under the wrong columns, so it ends the read
    // instead of reaching the sink.
    if (row.size() != columns.size()) {
      stopped = base::Errorf("%s.%s: a row has %d column(s) where %d were selected", database, table, row.size(),
                             columns.size());
      return;
    }
    rows++;
    stopped = sink(row);
  };
  // A line that spans two pieces of output waits here for its end.
  std::string partial;
  base::Error err = sys::RunInputTo(query, "mysql", {"--protocol=socket", database, "-N", "-B"},
                                    [&](std::string_view piece) {
                                      // Pieces can break anywhere in a line. With "1\ta\n2\t" and
                                      // then "b\n", the first piece yields the row "1\ta" and
                                      // leaves "2\t" in partial; the second completes it to
                                      // "2\tb". A line that lies whole within a piece is passed on
                                      // without being copied into partial.
                                      for (size_t nl; (nl = piece.find('\n')) != std::string_view::npos;) {
                                        if (partial.empty()) {
                                          line(piece.substr(0, nl));
                                        } else {
                                          partial.append(piece.substr(0, nl));
                                          line(partial);
                                          partial.clear();
                                        }
                                        piece.remove_prefix(nl + 1);
                                      }
                                      partial.append(piece);
                                    });
  // Handles a last line that came without a newline; with nothing left over the call does nothing.
  // If the client died in mid-row, the cut row may reach the sink, but the error checks below
  // still fail the read, so storeWriteTable sends no COMMIT.
  line(partial);
  // A bad row or a sink error is returned ahead of the client's own failure, and without the
  // "reading" prefix.
  if (stopped) return base::Fail(stopped);
  if (err) return base::Fail(base::Errorf("reading %s.%s: %w", database, table, err));
  return rows;
}

// Keeps a reference to the spec, so the spec must outlive this object. The INSERT prefix and the
// nullable flags are the same for each row and are worked out once here.
StoreTableSQL::StoreTableSQL(const storeTableSpec& t)
    : t_(t), insert_(base::Sprintf("INSERT INTO %s (%s) VALUES (", t.Table, textfmt::Join(t.Columns, ", "))) {
  for (const auto& c : t.Columns) nullable_.push_back(contains(t.Nullable, c));
}

// Emptying the table inside the transaction lets a repeated copy replace the earlier rows instead
// of adding to them, and a rollback brings the old rows back.
std::string StoreTableSQL::Head() const { return "BEGIN;\n" + base::Sprintf("DELETE FROM %s;\n", t_.Table); }

// Fields must come in the order of the spec's columns. For the row "7", "" with a nullable second
// column the values are the literal for 7 and then NULL; were that column not nullable, it would
// get an empty string literal. Numbers are quoted too, and PostgreSQL converts the literal to the
// column's type.
void StoreTableSQL::AppendRow(std::string& out, const std::vector<std::string>& row) const {
  out += insert_;
  for (size_t i = 0; i < row.size(); i++) {
    if (i) out += ",";
    out += (i < nullable_.size() && nullable_[i] && row[i].empty()) ? "NULL" : pgStr(row[i]);
  }
  out += ");\n";
}

// Rows inserted with explicit ids do not advance the sequence, so without setval the next insert
// could draw an id that is already taken. With a highest copied id of 41 the sequence is set to 41
// and the next id drawn is 42. An empty copy leaves the sequence alone.
std::string StoreTableSQL::Tail(int64_t rows) const {
  std::string sql;
  if (!t_.Serial.empty() && rows > 0)
    sql = base::Sprintf("SELECT setval(pg_get_serial_sequence('%s','%s'), (SELECT COALESCE(MAX(%s),1) FROM %s));\n",
                        t_.Table, t_.Serial, t_.Serial, t_.Table);
  return sql + "COMMIT;\n";
}

// Joins the same parts that storeWriteTable streams, but holds the rows and their SQL in memory
// together.
std::string storeWriteSQL(const std::vector<std::vector<std::string>>& rows, const storeTableSpec& t) {
  StoreTableSQL sql(t);
  std::string out = sql.Head();
  for (const auto& row : rows) sql.AppendRow(out, row);
  return out + sql.Tail(static_cast<int64_t>(rows.size()));
}

base::Result<int64_t> storeWriteTable(const std::string& database, const storeTableSpec& t,
                                      const std::function<base::Result<int64_t>(const StoreRowSink&)>& read) {
  const StoreTableSQL sql(t);
  // Kept apart from the result of psqlSuperFeed so that a failed read can be told from a failed
  // write after the feed has ended.
  base::Error readErr;
  int64_t rows = 0;
  auto done = psqlSuperFeed(database, [&](const sys::Writer& write) -> base::Error {
    if (base::Error err = write(sql.Head())) return err;
    std::string chunk;
    base::Error writeErr;
    auto got = read([&](const std::vector<std::string>& row) -> base::Error {
      sql.AppendRow(chunk, row);
      // The size is tested after a row is added, so a chunk can pass 1048576 bytes by up to one
      // INSERT, and a statement is never split between two writes.
      if (chunk.size() >= kChunkBytes) {
        writeErr = write(chunk);
        chunk.clear();
      }
      // Once a write has failed, this hands the error to the reader as the sink's error, which
      // stops further rows from being taken.
      return writeErr;
    });
    // Must be tested before got: a failed write also makes the read fail with the same error, and
    // it would then be reported as a read error.
    if (writeErr) return writeErr;
    // Without the COMMIT the transaction ends with the input, rolled back.
    if (!got) return readErr = got.error();
    rows = *got;
    // The rows still in the chunk go out together with the tail, so COMMIT is sent only after the
    // read has ended without error.
    return write(chunk + sql.Tail(rows));
  });
  // The read's error comes first because it is the cause; whatever psql reports after its input
  // was cut short is only a consequence.
  if (readErr) return base::Fail(readErr);
  if (!done) return base::Fail(base::Errorf("writing %s.%s into the node store: %w", database, t.Table, done.error()));
  return rows;
}

base::Result<std::vector<StoreTableCount>> storeCopy(opreg::Ctx& ctx, const std::string& database,
                                                     const std::vector<storeTableSpec>& tables) {
  std::vector<StoreTableCount> out;
  const int64_t n = static_cast<int64_t>(tables.size());
  for (int64_t i = 0; i < n; i++) {
    const storeTableSpec& t = tables[i];
    // Cancellation only: the node write lock stays with this operation, so
    // nothing writes into a table after it was copied.
    if (base::Error err = ctx.Err()) return base::Fail(err);
    // Reports the tables finished so far, so with four tables the values run from 0 to 3 of 4.
    ctx.Progress(i, n, database + "." + t.Table);
    auto rows = storeWriteTable(database, t, [&](const StoreRowSink& sink) {
      return storeReadLegacy(database, t.Table, t.Columns, t.Nullable, sink);
    });
    if (!rows) return base::Fail(rows.error());
    // Counts in the node store after the commit, as a check independent of the rows counted while
    // reading. If 1200 were read and 1199 are found, the copy fails. The table is already
    // committed then, but nodeStoreMigrate stops before switching the backend, and a new run
    // replaces the table.
    auto count = storeRowCount(database, t.Table);
    if (!count) return base::Fail(count.error());
    if (*count != *rows)
      return base::Fail(base::Errorf("%s.%s: %d row(s) were read and %d arrived — the copy is not complete", database,
                                     t.Table, *rows, *count));
    out.push_back({t.Table, *count});
  }
  return out;
}

std::vector<StoreTableCount> storeLegacyCounts(const std::string& database, const std::vector<storeTableSpec>& tables) {
  std::vector<StoreTableCount> out;
  for (const auto& t : tables) {
    sys::Captured c = sys::Output(
        "mysql", {"--protocol=socket", "-N", "-B", "-e", base::Sprintf("SELECT COUNT(*) FROM `%s`.`%s`;", database, t.Table)});
    if (c.err) continue;
    auto n = base::ParseInt(c.text);
    // Output that does not parse as a number is listed as 0 rows, unlike a failed query, which
    // leaves the table out.
    out.push_back({t.Table, n ? *n : 0});
  }
  return out;
}

// ---- the operations ----

base::Result<NodeStoreView> nodeStoreStatus(opreg::Ctx&, const NodeStoreStatusParams&) {
  auto node = loadNode();
  if (!node) return base::Fail(node.error());
  NodeStoreView view;
  // Any backend value other than postgres, an empty one included, is shown as the customer engine.
  const bool onStore = node->Store.Backend == kPostgres;
  view.Backend = onStore ? kPostgres : kCustomer;
  view.MigratedAt = node->Store.MigratedAt;
  view.LegacyPresent = node->Store.LegacyPresent;
  if (onStore) {
    view.Label = "node-local PostgreSQL " + pgMajor();
    // storePing gives an error when the store does not answer. On the customer engine it is not
    // called, so StoreOnline stays false there without a warning.
    view.StoreOnline = !storePing();
    if (!view.StoreOnline)
      view.Warnings.push_back("the node store is not answering — mail lookups and DNS answers come from it");
  } else {
    view.Label = "the customer database engine (not migrated)";
  }
  for (const std::string& schema : storeSchemas(*node)) {
    StoreSchemaView s{.Name = schema, .Where = view.Label};
    if (onStore) {
      // On the node store, Rows is the count of the domains table alone, not of the whole schema.
      // A failed count shows as 0.
      auto n = storeRowCount(schema, "domains");
      s.Rows = n ? *n : 0;
    } else {
      // On the customer engine, Rows is the number of tables in the schema instead, and "
      // (tables)" is added to Where to mark that. If the query or the parse fails, Rows stays 0
      // and the mark is left off.
      sys::Captured c = sys::Output(
          "mysql", {"--protocol=socket", "-N", "-B", "-e",
                    base::Sprintf("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema=%s;", sqlStr(schema))});
      auto n = c.err ? base::Result<int64_t>(base::Fail(c.err)) : base::ParseInt(c.text);
      if (n) {
        s.Rows = *n;
        s.Where += " (tables)";
      }
    }
    view.Schemas.push_back(std::move(s));
  }
  return view;
}

base::Result<NodeStoreMigrationView> nodeStoreMigrate(opreg::Ctx& ctx, const NodeStoreMigrateParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto node = loadNode();
  if (!node) return base::Fail(node.error());
  NodeStoreMigrationView view{.From = kCustomer, .To = kPostgres, .DryRun = p.DryRun, .WebmailOnly = p.WebmailOnly};

  // Handled before the already_migrated refusal so that it also works on a node that has moved. A
  // webmail failure is the result of the whole operation here, while in a full move it is only a
  // warning.
  if (p.WebmailOnly) {
    if (!node->HasRole("mail"))
      return base::Fail(opreg::Fail("nothing_to_move", "", "this node has no mail role, so it serves no webmail"));
    if (base::Error err = carryWebmail(ctx, view.Webmail)) return base::Fail(err);
    return view;
  }
  // storeCopy empties each target table first, so a second run would replace what the node has
  // written since the move with the old copy.
  if (node->Store.Backend == kPostgres)
    return base::Fail(opreg::Fail("already_migrated", "",
                                  "this node's own schemas are already in the node store (kelvctl node store status). "
                                  "To carry only the webmail's own data again, use --webmail-only"));
  const std::vector<std::string> schemas = storeSchemas(*node);
  if (schemas.empty())
    return base::Fail(opreg::Fail("nothing_to_move", "",
                                  "this node has neither the mail nor the dns role, so it has no schemas of its own"));
  auto into = [&](const std::string& schema) -> std::vector<StoreTableCount>& {
    return schema == kMail ? view.Mail : view.DNS;
  };
  // Returns before the install and the schema hooks, so only count queries are run.
  if (p.DryRun) {
    for (const auto& schema : schemas) into(schema) = storeLegacyCounts(schema, tablesOf(schema));
    return view;
  }

  if (base::Error err = storeInstall([&ctx](const std::string& line) { ctx.Logf("%s", line); })) return base::Fail(err);
  // A failure in this loop returns with the node record still naming the old backend. Tables
  // already copied stay in the node store, and the next run replaces them.
  for (const auto& schema : schemas) {
    if (base::Error err = storeEnsureSchema(ctx, schema)) return base::Fail(err);
    auto copied = storeCopy(ctx, schema, tablesOf(schema));
    if (!copied) return base::Fail(copied.error());
    into(schema) = std::move(*copied);
  }

  // Only the loaded record changes here; the switch takes effect with saveNode. LegacyPresent is
  // what later lets rollback and remove-legacy go ahead.
  node->Store = state::NodeStoreConfig{
      .Backend = kPostgres, .MigratedAt = textfmt::nowRFC3339(), .LegacyPresent = true, .Major = ""};
  if (base::Error err = saveNode(*node)) return base::Fail(err);

  if (node->HasRole("mail")) {
    int64_t rows = 0;
    // The record is already saved at this point, so a webmail failure goes into Skipped and a
    // warning instead of failing a move that has happened.
    if (base::Error err = carryWebmail(ctx, rows)) {
      view.Skipped.push_back("the webmail's own data: " + err.Message());
      ctx.Warnf("warning: the webmail's own data did not move: %v\n         Mail and DNS did. Try that half again with:\n"
                "           kelvctl node store migrate --webmail-only\n",
                err.Message());
    } else if (rows > 0) {
      view.Webmail = rows;
    }
  }
  // Comes after the save, and works on the same record. If it fails the saved backend is still
  // postgres and a new migrate would be refused, so the message points to reconcile or rollback.
  if (base::Error err = nodeStoreHooks().Reconcile(ctx, *node))
    return base::Fail(base::Errorf("the data moved and node.yaml was written, but reconcile failed — the services may "
                                   "still be reading the customer engine. Re-run `kelvctl reconcile`, or go back with "
                                   "`kelvctl node store rollback`: %w",
                                   err));
  return view;
}

base::Result<NodeStoreView> nodeStoreRollback(opreg::Ctx& ctx, const NodeStoreRollbackParams&) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto node = loadNode();
  if (!node) return base::Fail(node.error());
  if (node->Store.Backend != kPostgres)
    return base::Fail(opreg::Fail("not_migrated", "", "this node's own schemas are already in the customer engine"));
  if (!node->Store.LegacyPresent)
    return base::Fail(opreg::Fail("no_way_back", "",
                                  "the pre-migration copy was removed, so there is nothing to point back at. Restore "
                                  "this node's mail and DNS from a backup instead"));
  // Must come before the Store record is replaced below, since that drops the MigratedAt shown
  // here.
  ctx.Warnf("[kelvra] rollback: mail and DNS go back to the copy as it was at %s.\n"
            "         Anything written since then is in the node store and is not carried back.\n",
            node->Store.MigratedAt);
  // Replaces the whole Store record, so the migration time goes too. The tables in the node store
  // are not dropped; since the backend is no longer postgres, a later migrate is accepted and
  // overwrites them.
  node->Store = state::NodeStoreConfig{.Backend = kCustomer};
  if (base::Error err = saveNode(*node)) return base::Fail(err);
  if (base::Error err = nodeStoreHooks().Reconcile(ctx, *node)) return base::Fail(err);
  return nodeStoreStatus(ctx, {});
}

base::Result<NodeStoreView> nodeStoreRemoveLegacy(opreg::Ctx& ctx, const NodeStoreRemoveLegacyParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto node = loadNode();
  if (!node) return base::Fail(node.error());
  // While the customer engine is the backend, the databases dropped below are the live data.
  if (node->Store.Backend != kPostgres)
    return base::Fail(opreg::Fail("not_migrated", "",
                                  "this node serves from the customer engine, so its copy there is not a leftover"));
  if (!node->Store.LegacyPresent)
    return base::Fail(opreg::Fail("already_removed", "", "the pre-migration copy is already gone"));
  const std::vector<std::string> schemas = storeSchemas(*node);
  // Asked after the state checks, so the refusal can name what would go, for example "kelvra_mail
  // and kelvra_dns".
  if (!p.Confirm)
    return base::Fail(opreg::Fail("confirm_required", "confirm",
                                  base::Sprintf("this drops the pre-migration copy of %s from the customer engine and "
                                                "makes the move irreversible. Re-run with --confirm",
                                                textfmt::Join(schemas, " and "))));
  // A failed drop returns with LegacyPresent still true, so the command can be run again; IF
  // EXISTS lets that run pass over schemas that are already gone.
  for (const auto& schema : schemas) {
    if (base::Error err =
            sys::RunQ("mysql", {"--protocol=socket", "-e", base::Sprintf("DROP DATABASE IF EXISTS `%s`;", schema)}))
      return base::Fail(err);
    ctx.Logf("node store: dropped %s from the customer engine", schema);
  }
  // Both logins are tried whatever the node's roles, and a failure is ignored: the databases are
  // gone by now, and a leftover login does not hold up the record.
  for (const char* login : {kMail, kDNS})
    (void)sys::RunQ("mysql", {"--protocol=socket", "-e", base::Sprintf("DROP USER IF EXISTS '%s'@'localhost';", login)});
  // Saved only after the drops have succeeded. From then on nodeStoreRollback refuses with
  // no_way_back.
  node->Store.LegacyPresent = false;
  if (base::Error err = saveNode(*node)) return base::Fail(err);
  return nodeStoreStatus(ctx, {});
}

// ---- texts ----

std::string NodeStoreView::Text() const {
  std::string out = base::Sprintf("node store: %s\n", Label);
  if (!MigratedAt.empty()) out += base::Sprintf("  migrated   %s\n", MigratedAt);
  // The cluster and old copy lines make sense only after a move, so a node on the customer engine
  // shows neither.
  if (Backend == kPostgres) {
    out += base::Sprintf("  cluster    %s\n", StoreOnline ? "running" : "NOT running");
    out += base::Sprintf("  old copy   %s\n", LegacyPresent
                                                   ? "kept in the customer engine (kelvctl node store remove-legacy drops it)"
                                                   : "removed");
  }
  for (const auto& s : Schemas) out += base::Sprintf("  %-18s %s, %d row(s)\n", s.Name, s.Where, s.Rows);
  for (const auto& w : Warnings) out += base::Sprintf("\nwarning: %s\n", w);
  return removeTrailingNewlines(out);
}

std::string NodeStoreMigrationView::Text() const {
  // A webmail-only run leaves both table lists empty and moves no schema, so the summary and the
  // rollback hint below would not fit it.
  if (WebmailOnly) return base::Sprintf("[kelvra] node store: the webmail's own data, %d row(s)", Webmail);
  std::string out = base::Sprintf(DryRun ? "[kelvra] node store: %s -> %s would move\n" : "[kelvra] node store: %s -> %s\n",
                                  From, To);
  // The pairs hold pointers, so the lists are not copied. A schema without the matching role has
  // an empty list and is passed over. Two tables of 3 and 40 rows print as 2 table(s), 43 row(s).
  for (const auto& [name, list] : {std::pair{kMail, &Mail}, std::pair{kDNS, &DNS}}) {
    if (list->empty()) continue;
    int64_t rows = 0;
    for (const auto& t : *list) rows += t.Rows;
    out += base::Sprintf("  %-16s %d table(s), %d row(s)\n", name, list->size(), rows);
  }
  // Stays 0 when the webmail step failed or carried nothing; a failure shows up under skipped
  // instead.
  if (Webmail > 0) out += base::Sprintf("  %-16s %d row(s) into the file beside it\n", "webmail", Webmail);
  for (const auto& s : Skipped) out += base::Sprintf("  skipped: %s\n", s);
  if (!DryRun)
    out += "\nThe previous copy is still in the customer engine. Undo with:\n  kelvctl node store rollback\n"
           "Drop it once this node has been watched for a while with:\n  kelvctl node store remove-legacy --confirm\n";
  return removeTrailingNewlines(out);
}

// Binds each operation's parameter and result types to its handler under one name, HTTP route and
// command line form. Status is the one entry not marked Mutates; restore and remove-legacy are
// also marked Destructive. The error and help texts above spell out some of these commands, so a
// renamed CLI entry needs those texts changed too.
void registerNodeStore() {
  opreg::Register<NodeStoreStatusParams, NodeStoreView>(
      {.Name = "node.store.status", .Summary = "Show where this node keeps Kelvra's own schemas", .Method = "GET",
       .Path = "/v1/node/store", .CLI = "node store status"},
      nodeStoreStatus);
  opreg::Register<NodeStoreMigrateParams, NodeStoreMigrationView>(
      {.Name = "node.store.migrate", .Summary = "Move Kelvra's own schemas out of the customer database engine",
       .Method = "POST", .Path = "/v1/node/store/migrate", .CLI = "node store migrate", .Mutates = true,
       .AIHidden = true},
      nodeStoreMigrate);
  opreg::Register<NodeStoreRollbackParams, NodeStoreView>(
      {.Name = "node.store.rollback", .Summary = "Point mail and DNS back at the customer database engine",
       .Method = "POST", .Path = "/v1/node/store/rollback", .CLI = "node store rollback", .Mutates = true,
       .AIHidden = true},
      nodeStoreRollback);
  opreg::Register<NodeStoreRestoreParams, NodeStoreRestoreView>(
      {.Name = "node.store.restore", .Summary = "Load the node store back from a backup's dumps", .Method = "POST",
       .Path = "/v1/node/store/restore", .CLI = "node store restore", .Mutates = true, .Destructive = true,
       .AIHidden = true},
      nodeStoreRestore);
  opreg::Register<NodeStoreRemoveLegacyParams, NodeStoreView>(
      {.Name = "node.store.remove-legacy", .Summary = "Drop the pre-migration copy from the customer database engine",
       .Method = "DELETE", .Path = "/v1/node/store/legacy", .CLI = "node store remove-legacy", .Mutates = true,
       .Destructive = true, .AIHidden = true},
      nodeStoreRemoveLegacy);
}

}  // namespace kelvra::dbserver
