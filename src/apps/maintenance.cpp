/*
 * Switches an installation's maintenance mode through its recipe and reports what the application
 * itself says about it. Both operations require root, settle the caller's account scope, find the
 * records in it and reach the switch through maintainerOf and an opened instance. appMaintenanceOp
 * reads the state, sets it and reads it again, and succeeds only when the second reading matches
 * the request. appMaintenanceListOp only reads, and turns trouble with one installation into that
 * row's error. The Text methods render the results for a terminal.
 */
#include "apps/maintenance.hpp"

#include <algorithm>

#include "apps/recipe.hpp"
#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "opreg/failure.hpp"
#include "sys/host.hpp"
#include "textfmt/text.hpp"
#include "wp/registry.hpp"

namespace kelvra::apps {

namespace {

// Ids are compared in this form, so " Forum:App.Test " finds forum:app.test.
std::string lowerTrimmed(std::string_view s) { return base::ascii::ToLower(base::ascii::TrimSpace(s)); }

// The recipe's switch, when it has one it declares it can drive.
const appMaintainer* maintainerOf(const appRecipe& recipe, const AppRecipeMeta& meta) {
  // Both conditions count: the recipe's class must implement the switch and its description must
  // declare it supported. The pointer refers to the recipe itself and is valid only as long as
  // that is.
  const auto* m = dynamic_cast<const appMaintainer*>(&recipe);
  return m && meta.Maintenance.Supported ? m : nullptr;
}

const char* onOff(bool on) { return on ? "on" : "off"; }

}  // namespace

std::string appMaintenanceHow(std::string_view how) {
  if (!base::ascii::TrimSpace(how).empty()) return std::string(how);
  return "this recipe has not said whether the application has a maintenance switch";
}

base::Result<AppRecord> appFindRecord(const opreg::Ctx& ctx, std::string_view id, std::string_view account) {
  const std::string want = lowerTrimmed(id);
  if (want.empty()) return base::Fail(opreg::Fail("invalid_parameter", "instance", "name the installation"));
  // The scope is settled before any record is read, so an installation outside it is reported as
  // not found, the same as one that does not exist.
  auto scope = wp::wpScopeAccount(ctx, account);
  if (!scope) return base::Fail(scope.error());
  auto all = appEveryInstallation(*scope);
  if (!all) return base::Fail(all.error());
  for (AppRecord& rec : *all)
    if (base::ascii::ToLower(rec.ID) == want) return std::move(rec);
  // A blank scope stands for the whole node, and the message names the account only when there is
  // one.
  if (!base::ascii::TrimSpace(*scope).empty())
    return base::Fail(
        opreg::Fail("not_found", "instance", base::Sprintf("%s is not a managed application of %s", want, *scope)));
  return base::Fail(opreg::Fail("not_found", "instance", base::Sprintf("%s is not a managed application on this node", want)));
}

base::Result<AppMaintenanceResult> appMaintenanceOp(opreg::Ctx& ctx, const AppMaintenanceParams& p) {
  AppMaintenanceResult out{.Instance = lowerTrimmed(p.Instance)};
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto rec = appFindRecord(ctx, out.Instance, p.Account);
  if (!rec) return base::Fail(rec.error());
  auto found = appRecipeFor(rec->App);
  if (!found) return base::Fail(found.error());
  const appRecipe& recipe = **found;
  const AppRecipeMeta meta = recipe.meta();
  out.How = meta.Maintenance.How;
  const appMaintainer* sw = maintainerOf(recipe, meta);
  if (!sw)
    return base::Fail(opreg::Fail("not_supported", "instance",
                                  base::Sprintf("%s cannot be taken out of service from here: %s", rec->ID,
                                                appMaintenanceHow(meta.Maintenance.How))));
  auto inst = appOpenInstance(ctx, *rec);
  if (!inst) return base::Fail(inst.error());
  out.URL = appURLFor(rec->Domain, rec->Path);

  // Anything other than "off" counts as on; the parameter's declaration limits the values to these
  // two.
  const bool wanted = p.State != "off";
  // This reading is the baseline for Changed. If the application cannot answer, the operation
  // stops here, before anything has been altered.
  auto before = sw->readMaintenance(ctx, *inst);
  if (!before)
    return base::Fail(opreg::Fail(
        "application_unreachable", "instance",
        base::Sprintf("%s could not be asked whether it is in maintenance mode, so it was left alone: %s", rec->ID,
                      textfmt::shortErr(before.error()))));
  appMaintenanceNote note{std::string(base::ascii::TrimSpace(p.Title)), std::string(base::ascii::TrimSpace(p.Message))};
  if (wanted) {
    // Text the application cannot show does not fail the request. It is taken out of the note and
    // listed in Ignored, so the caller learns that visitors will not see it.
    if (!note.Title.empty() && !meta.Maintenance.Title) {
      note.Title.clear();
      out.Ignored.push_back("a heading — " + meta.Name + " has no place to show one");
    }
    if (!note.Message.empty() && !meta.Maintenance.Message) {
      note.Message.clear();
      out.Ignored.push_back("the message — " + meta.Name + " shows its own text and not ours");
    }
  }
  // The switch is set even when the state already matches, so a new message can reach an
  // application that is already out of service; Changed is then false.
  if (base::Error err = sw->setMaintenance(ctx, *inst, wanted, note)) return base::Fail(err);
  auto after = sw->readMaintenance(ctx, *inst);
  if (!after)
    return base::Fail(opreg::Fail("application_unreachable", "instance",
                                  base::Sprintf("%s was asked to go %s but would not say what it now is: %s", rec->ID,
                                                p.State, textfmt::shortErr(after.error()))));
  // A call that returned without error is not taken as proof; only the state read back decides.
  if (*after != wanted)
    return base::Fail(opreg::Fail(
        "maintenance_not_applied", "instance",
        base::Sprintf("%s still reads as %s after being asked to go %s", rec->ID, onOff(*after), p.State)));
  out.State = onOff(*after);
  out.Changed = *after != *before;
  ctx.Logf("maintenance mode %s for %s (%s)", out.State, rec->ID, out.How);
  return out;
}

base::Result<AppMaintenanceView> appMaintenanceListOp(opreg::Ctx& ctx, const AppMaintenanceReadParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto scope = wp::wpScopeAccount(ctx, p.Account);
  if (!scope) return base::Fail(scope.error());
  std::vector<AppRecord> records;
  // With an id the view has that one row, and an id not found in the scope is an error rather than
  // an empty list.
  if (const std::string id = lowerTrimmed(p.Instance); !id.empty()) {
    auto rec = appFindRecord(ctx, id, *scope);
    if (!rec) return base::Fail(rec.error());
    records.push_back(std::move(*rec));
  } else {
    auto all = appEveryInstallation(*scope);
    if (!all) return base::Fail(all.error());
    records = std::move(*all);
  }
  AppMaintenanceView out;
  for (AppRecord& rec : records) {
    // The state starts as unsupported, becomes unknown once a usable switch is found, and on or
    // off only after a successful reading.
    AppMaintenanceRow row{.Instance = rec.ID, .App = rec.App, .State = "unsupported"};
    auto found = appRecipeFor(rec.App);
    // A record can outlast its recipe. The row is kept with an explanation, so the installation
    // does not vanish from the list.
    if (!found) {
      row.Error = "this node has no recipe for " + rec.App + " any more";
      out.Rows.push_back(std::move(row));
      continue;
    }
    const AppRecipeMeta meta = (*found)->meta();
    row.How = meta.Maintenance.How;
    row.Supported = meta.Maintenance.Supported;
    row.Title = meta.Maintenance.Title;
    row.Message = meta.Maintenance.Message;
    if (const appMaintainer* sw = maintainerOf(**found, meta)) {
      row.State = "unknown";
      // inst is declared in the condition and stays in scope for the else branches, so the switch
      // is read only on an instance that opened.
      if (auto inst = appOpenInstance(ctx, rec); !inst) {
        row.Error = textfmt::shortErr(inst.error());
      } else if (auto on = sw->readMaintenance(ctx, *inst); !on) {
        row.Error = textfmt::shortErr(on.error());
      } else {
        row.State = onOff(*on);
      }
    }
    out.Rows.push_back(std::move(row));
  }
  // Sorted by id, so the order does not depend on how the records were gathered.
  std::sort(out.Rows.begin(), out.Rows.end(),
            [](const AppMaintenanceRow& a, const AppMaintenanceRow& b) { return a.Instance < b.Instance; });
  return out;
}

std::string AppMaintenanceResult::Text() const {
  // With State on and Changed false this reads "is out of service: maintenance mode was already
  // on".
  std::string out = base::Sprintf("[kelvra] %s %s out of service: maintenance mode %s %s", Instance,
                                  State == "on" ? "is" : "is not", Changed ? "is now" : "was already", State);
  if (!How.empty()) out += "\n  through " + How;
  for (const std::string& n : Ignored) out += "\n  not carried: " + n;
  return out;
}

std::string AppMaintenanceView::Text() const {
  std::string out = "MAINTENANCE MODE\n";
  if (Rows.empty()) out += "  no managed installations\n";
  for (const AppMaintenanceRow& r : Rows) {
    out += base::Sprintf("  %-12s %-38s %s\n", r.State, r.Instance, r.How);
    // The indent of 15 is the two leading spaces, the state column of 12 and one space, which puts
    // the error under the installation id.
    if (!r.Error.empty()) out += std::string(15, ' ') + r.Error + "\n";
  }
  return textfmt::trimTrailingNewlines(std::move(out));
}

}  // namespace kelvra::apps
