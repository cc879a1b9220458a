/*
 * Shows and sets per-user database limits and keeps the engine's login rows in line with them. The
 * two setters check the values, save the new state, run the node-wide reconcile and answer with a
 * fresh read from dbLimitsShow. The reconcile side compares each login row with the account's
 * effective limits and alters only the rows that differ. Registration ties both halves together by
 * adding the operations and handing the database server a pass that ends in reconcileDBLimits.
 */
#include "db/limits.hpp"

#include <algorithm>

#include "base/fmt.hpp"
#include "db/client.hpp"
#include "db/detail.hpp"
#include "db/grantfix.hpp"
#include "dbserver/engine.hpp"
#include "dbserver/sqlquote.hpp"
#include "lifecycle/reconcile.hpp"
#include "opreg/failure.hpp"
#include "opreg/registry.hpp"
#include "state/db.hpp"
#include "state/errors.hpp"
#include "state/reserved.hpp"
#include "sys/host.hpp"
#include "sys/systemd.hpp"

namespace kelvra::db {

using dbserver::sqlStr;

namespace {

// Both limits must match for a row to count as enforced. applyDBLimits skips such rows and
// dbLimitsShow reports them as enforced, so sharing this test keeps the two in agreement.
bool applied(int64_t conn, int64_t qph, const state::DBLimits& want) {
  return conn == want.MaxUserConnections && qph == want.MaxQueriesPerHour;
}

// The refusals of a limits change, before anything is loaded or stored.
base::Error checkValues(int64_t conn, int64_t qph) {
  // -1 is the default of both parameters and means "not given", so only values below it are
  // refused here. The pair (-1, 0) passes and changes the query limit alone, while (-2, 5) is
  // refused.
  if (conn < -1 || qph < -1)
    return opreg::Fail("invalid_parameter", "max_conn", "a limit cannot be negative (0 means unlimited)");
  if (conn == -1 && qph == -1)
    return opreg::Fail("parameter_required", "max_conn", "give at least one of --max-conn or --max-qph");
  return {};
}

}  // namespace

// With n = 0 the result is "unlimited", with n = 25 it is "25".
std::string limitText(int64_t n) { return n == 0 ? "unlimited" : base::Sprintf("%d", n); }

// Accounts that is absent leaves just the node default line, while an account with an empty Users
// list still gets its own line. Each login's Applied flag picks the closing word.
std::string DBLimitsView::Text() const {
  std::string s = base::Sprintf("DATABASE LIMITS (%s)\nnode default   max-conn %s   max-qph %s", Engine,
                                limitText(NodeDefaults.MaxUserConnections), limitText(NodeDefaults.MaxQueriesPerHour));
  if (!Accounts) return s;
  for (const DBLimitsAccount& a : *Accounts) {
    s += base::Sprintf("\n\n%-16s max-conn %-11s max-qph %-11s (from the %s)", a.Account,
                       limitText(a.MaxUserConnections), limitText(a.MaxQueriesPerHour), a.Source);
    if (a.Users.empty()) s += "\n  (no database users)";
    for (const DBLimitsUser& u : a.Users)
      s += base::Sprintf("\n  %-24s max-conn %-11s max-qph %-11s %s", u.User, limitText(u.MaxUserConnections),
                         limitText(u.MaxQueriesPerHour), u.Applied ? "enforced" : "NOT enforced yet — kelvctl reconcile");
  }
  return s;
}

// Works from the engine's own user table, so the result is what the server holds now, not what the
// state files ask for. A login present at several hosts gives one row for each host. A reserved
// name returns an empty list without a query, which also keeps applyDBLimits from altering the
// node's logins.
base::Result<std::vector<dbLimitRow>> dbUserLimits(std::string_view account) {
  // The logins of a name the node keeps are the node's own.
  if (!state::ReservedAccountName(account).empty()) return std::vector<dbLimitRow>{};
  auto out = mysqlQuery(base::Sprintf(
      "SELECT user, host, max_user_connections, max_questions FROM mysql.user WHERE user LIKE %s ORDER BY user;",
      accountPattern(account)));
  if (!out) return base::Fail(out.error());
  std::vector<dbLimitRow> rows;
  // The query selects four columns, so a line that splits into any other number is passed over
  // before r[3] is read.
  for (const auto& r : dbserver::splitRows(*out))
    if (r.size() == 4) rows.push_back({r[0], r[1], parseInt64(r[2]), parseInt64(r[3])});
  return rows;
}

// Reading the rows first makes a repeated run cheap: when nothing drifted, no ALTER USER is sent.
// Rows altered before a failure keep their new limits, and the next run picks up the remaining
// ones.
base::Error applyDBLimits(const opreg::Ctx& ctx, const state::NodeState& node, const state::Account& account) {
  state::DBLimits want = state::EffectiveDBLimits(node, &account);
  auto rows = dbUserLimits(account.Username);
  if (!rows) return rows.error();
  for (const dbLimitRow& r : *rows) {
    if (applied(r.Conn, r.QPH, want)) continue;
    // Both limits are written even if one drifted. With 10 connections and 0 queries wanted, a row
    // at 10 and 500 is rewritten as 10 and 0. User and host are quoted as strings because they
    // come from table data.
    if (base::Error err = mysqlExec(base::Sprintf("ALTER USER %s@%s WITH MAX_USER_CONNECTIONS %d MAX_QUERIES_PER_HOUR %d;",
                                                  sqlStr(r.User), sqlStr(r.Host), want.MaxUserConnections,
                                                  want.MaxQueriesPerHour)))
      return base::Errorf("limit %s: %w", r.User, err);
    ctx.Logf("db limits on %s: max-conn %s, max-qph %s", r.User, limitText(want.MaxUserConnections),
             limitText(want.MaxQueriesPerHour));
  }
  return {};
}

base::Error reconcileDBLimits(const opreg::Ctx& ctx, const state::NodeState& node,
                              const std::vector<state::Account>& accounts) {
  // The list is const, so pointers to its elements are sorted, which also avoids copying accounts.
  // They stay valid because the caller's vector outlives this call.
  std::vector<const state::Account*> sorted;
  for (const state::Account& a : accounts) sorted.push_back(&a);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const state::Account* a, const state::Account* b) { return a->Username < b->Username; });
  for (const state::Account* a : sorted)
    if (base::Error err = applyDBLimits(ctx, node, *a)) return err;
  return {};
}

// Combines saved state with the live engine rows. An empty account name selects every account, and
// a name without a match is a not-found error. When the node lacks the db role or the service is
// not active, no query is sent and Users stays empty.
base::Result<DBLimitsView> dbLimitsShow(const opreg::Ctx&, std::string_view account) {
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  auto accounts = state::ListAccounts();
  if (!accounts) return base::Fail(accounts.error());
  DBLimitsView view{state::DBEngine(*node), node->Database.Limits, std::nullopt};
  // Systemctl yields an error when the unit is not active, so the negation reads as "is running".
  bool engineUp = node->HasRole("db") && !sys::Systemctl({"is-active", "--quiet", state::DBSpec(*node).Service});
  // The list is created only if the node has accounts, so a node without accounts yields null. The
  // push_back in the loop relies on this: the loop body runs only when the list exists.
  if (!accounts->empty()) view.Accounts.emplace();
  for (const state::Account& a : *accounts) {
    if (!account.empty() && a.Username != account) continue;
    state::DBLimits eff = state::EffectiveDBLimits(*node, &a);
    // One non-zero limit on the account is enough to name it as the source.
    bool own = a.Limits.DBMaxUserConnections != 0 || a.Limits.DBMaxQueriesPerHour != 0;
    DBLimitsAccount v{a.Username, own ? "account" : "node", eff.MaxUserConnections, eff.MaxQueriesPerHour, {}};
    if (engineUp) {
      auto rows = dbUserLimits(a.Username);
      if (!rows) return base::Fail(rows.error());
      for (const dbLimitRow& r : *rows) v.Users.push_back({r.User, r.Conn, r.QPH, applied(r.Conn, r.QPH, eff)});
    }
    view.Accounts->push_back(std::move(v));
  }
  if (!account.empty() && (!view.Accounts || view.Accounts->empty()))
    return base::Fail(state::NotFound("account %q does not exist", account));
  return view;
}

// Adapts the parameter struct to the plain string that dbLimitsShow takes, as the setters call
// that function directly.
base::Result<DBLimitsView> dbLimitsShowOp(opreg::Ctx& ctx, const DBLimitsShowParams& p) {
  return dbLimitsShow(ctx, p.Account);
}

// The order matters: values are checked before the account is touched, and the account is saved
// before reconcile, which is given the node but not the changed account. If reconcile fails, the
// error is returned with the new limits already saved.
base::Result<DBLimitsView> dbLimitsSet(opreg::Ctx& ctx, const DBLimitsSetParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto acct = state::LoadAccount(p.Account);
  if (!acct) return base::Fail(acct.error());
  if (base::Error err = checkValues(p.MaxConn, p.MaxQPH)) return base::Fail(err);
  // A value of -1 leaves the stored limit as it was, while 0 is stored like any other number.
  if (p.MaxConn >= 0) acct->Limits.DBMaxUserConnections = p.MaxConn;
  if (p.MaxQPH >= 0) acct->Limits.DBMaxQueriesPerHour = p.MaxQPH;
  if (auto saved = acct->Save(); !saved) return base::Fail(saved.error());
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  if (base::Error err = lifecycle::reconcile(ctx, *node)) return base::Fail(err);
  state::DBLimits eff = state::EffectiveDBLimits(*node, &*acct);
  ctx.Logf("%s: max-conn %s, max-qph %s", acct->Username, limitText(eff.MaxUserConnections),
           limitText(eff.MaxQueriesPerHour));
  return dbLimitsShow(ctx, acct->Username);
}

// Same sequence as dbLimitsSet, but the change goes into the node record, and the answer covers
// every account because the default can reach all of them.
base::Result<DBLimitsView> dbLimitsDefault(opreg::Ctx& ctx, const DBLimitsDefaultParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  if (base::Error err = checkValues(p.MaxConn, p.MaxQPH)) return base::Fail(err);
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  if (p.MaxConn >= 0) node->Database.Limits.MaxUserConnections = p.MaxConn;
  if (p.MaxQPH >= 0) node->Database.Limits.MaxQueriesPerHour = p.MaxQPH;
  if (auto saved = node->Save(); !saved) return base::Fail(saved.error());
  if (base::Error err = lifecycle::reconcile(ctx, *node)) return base::Fail(err);
  ctx.Logf("node default: max-conn %s, max-qph %s", limitText(node->Database.Limits.MaxUserConnections),
           limitText(node->Database.Limits.MaxQueriesPerHour));
  return dbLimitsShow(ctx, "");
}

// Show and default share one path and are told apart by the method, GET or PUT. Only the two
// setters are marked as mutating.
void registerDBLimits() {
  opreg::Register<DBLimitsShowParams, DBLimitsView>(
      {.Name = "db.limits.show", .Summary = "Show the per-user database limits", .Method = "GET",
       .Path = "/v1/database/limits", .CLI = "db limits show", .Aliases = {"db limits list"}},
      dbLimitsShowOp);
  opreg::Register<DBLimitsSetParams, DBLimitsView>(
      {.Name = "db.limits.set", .Summary = "Set an account's database connection and query limits", .Method = "PUT",
       .Path = "/v1/database/limits/{account}", .CLI = "db limits set", .Mutates = true},
      dbLimitsSet);
  opreg::Register<DBLimitsDefaultParams, DBLimitsView>(
      {.Name = "db.limits.default", .Summary = "Set the node-wide default database limits", .Method = "PUT",
       .Path = "/v1/database/limits", .CLI = "db limits default", .Mutates = true, .AIHidden = true},
      dbLimitsDefault);
  // The database server's reconcile runs the pass as its last step: grants
  // written as wildcards made exact, grants on the node's own databases held
  // by other logins revoked, then every login at its limits.
  dbserver::SetDBLimitsPass([](const opreg::Ctx& ctx, const state::NodeState& node,
                               const std::vector<state::Account>& accounts) -> base::Error {
    // The first error ends the pass, so logins are not brought to their limits when either grant
    // step fails.
    if (base::Error err = repairBareGrants(ctx, accounts)) return err;
    if (base::Error err = revokeForeignNodeGrants(ctx)) return err;
    return reconcileDBLimits(ctx, node, accounts);
  });
}

}  // namespace kelvra::db
