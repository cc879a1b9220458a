// Table maintenance of one customer database: db.check, db.optimize and
// db.repair run CHECK, OPTIMIZE or REPAIR TABLE one table after the other in
// name order, reporting each as it finishes, and leave the database's cached
// detail fresh. They run beside the node write lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "db/detail.hpp"
#include "opreg/ctx.hpp"

namespace kelvra::db {

struct DBMaintParams {
  std::string Name;
  std::string Account;
  std::string Tables;
};
KV_RECORD(DBMaintParams, KV_FIELD(Name, R"~(json:"name" arg:"1" doc:"Full database name (<account>_<name>)")~"),
          KV_FIELD(Account, R"~(json:"account" cli:"account" validate:"username" required:"--account is required" doc:"Account the database belongs to")~"),
          KV_FIELD(Tables, R"~(json:"tables" cli:"tables" doc:"Only these tables, comma separated (default: the whole database)")~"));

struct DBMaintTableResult {
  std::string Table;
  std::string Op;
  std::string Status;  // "status", "error", "note" or "skipped"
  std::string Message;
  std::string Engine;
  bool OK = false;
};
KV_RECORD(DBMaintTableResult, KV_FIELD(Table, R"~(json:"table")~"), KV_FIELD(Op, R"~(json:"op")~"),
          KV_FIELD(Status, R"~(json:"status")~"), KV_FIELD(Message, R"~(json:"message,omitempty")~"),
          KV_FIELD(Engine, R"~(json:"engine,omitempty")~"), KV_FIELD(OK, R"~(json:"ok")~"));

struct DBMaintView {
  std::string Database;
  std::string Account;
  std::string Operation;
  std::vector<DBMaintTableResult> Tables;
  int64_t Ran = 0, Failed = 0, Skipped = 0;
  bool OK = false;
  std::vector<std::string> Selected;
  int64_t FreedBytes = 0;
  double Duration = 0;
  std::string Text() const;
};
KV_RECORD(DBMaintView, KV_FIELD(Database, R"~(json:"database")~"), KV_FIELD(Account, R"~(json:"account,omitempty")~"),
          KV_FIELD(Operation, R"~(json:"operation")~"), KV_FIELD(Tables, R"~(json:"tables")~"),
          KV_FIELD(Ran, R"~(json:"ran")~"), KV_FIELD(Failed, R"~(json:"failed")~"), KV_FIELD(Skipped, R"~(json:"skipped")~"),
          KV_FIELD(OK, R"~(json:"ok")~"), KV_FIELD(Selected, R"~(json:"selected,omitempty")~"),
          KV_FIELD(FreedBytes, R"~(json:"freed_bytes")~"), KV_FIELD(Duration, R"~(json:"duration_seconds")~"));

struct MaintSelection {
  std::vector<DBTableView> tables;  // in table-list order
  std::vector<std::string> names;   // the caller's names, in the caller's order; empty for the whole database
};
base::Result<MaintSelection> dbMaintSelect(const std::vector<DBTableView>& list, std::string_view tables,
                                           std::string_view database);
// The skip reason of a table for the verb, or empty when the statement runs.
std::string dbMaintSkipReason(std::string_view verb, const DBTableView& table);
// Whether every chosen table would be skipped, and then "<table>: <reason>"
// of the first ("the selection is empty" for none).
std::pair<bool, std::string> dbMaintAllSkipped(std::string_view verb, const std::vector<DBTableView>& chosen);
DBMaintTableResult runDBMaintTable(std::string_view database, std::string_view verb, const DBTableView& table);
// The outcome of one statement's result rows (table, op, type, text).
DBMaintTableResult foldMaintRows(const std::vector<std::vector<std::string>>& rows);
// Bytes reclaimed over the tables that finished OK; never below 0.
int64_t dbMaintFreed(const std::vector<std::string>& ok, const DBDetailView& before, const DBDetailView& after);
base::Result<DBMaintView> runDBMaint(opreg::Ctx& ctx, std::string_view database, std::string_view account,
                                     std::string_view tables, std::string_view verb);

base::Result<DBMaintView> dbCheck(opreg::Ctx& ctx, const DBMaintParams& p);
base::Result<DBMaintView> dbOptimize(opreg::Ctx& ctx, const DBMaintParams& p);
base::Result<DBMaintView> dbRepair(opreg::Ctx& ctx, const DBMaintParams& p);

// db.check, db.optimize, db.repair.
void registerDBMaint();

}  // namespace kelvra::db
