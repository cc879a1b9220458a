/*
 * Hands the scheduled events of WordPress sites over to one systemd timer, and back to page loads.
 * Setting a site writes DISABLE_WP_CRON into its configuration, then its registry record, and then
 * derives the units from the whole registry, in that order. A run walks the registry records,
 * passes over sites without the takeover or not yet due, and stores the time of each successful
 * run, which the next due check reads. Status joins the registry's view with what the site itself
 * reports.
 */
#include "wp/cron.hpp"

#include <unistd.h>

#include <cerrno>
#include <map>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "opreg/failure.hpp"
#include "opreg/version.hpp"
#include "sys/files.hpp"
#include "sys/host.hpp"
#include "sys/systemd.hpp"
#include "textfmt/text.hpp"
#include "wp/runner.hpp"
#include "wp/sites.hpp"
#include "wp/toggle.hpp"

namespace kelvra::wp {

namespace {

constexpr int64_t kLongestCadence = 1440;

std::string unitPath(std::string_view unit) { return paths::At("/etc/systemd/system/" + std::string(unit)); }

bool takeover(const WPRecord& rec) { return rec.Cron && rec.Cron->System; }

}  // namespace

std::string WPCronStatus::Text() const {
  if (empty()) return "[kelvra] no managed WordPress sites";
  std::string out = "WORDPRESS CRON\n";
  for (const WPCronRow& r : *this) {
    std::string mode = "visitor";
    // Both can hold at once, as in "system/15m + visitor": System comes from the registry, Visitor
    // from the site's configuration or, when the site could not be opened, from its starting
    // value.
    if (r.System) mode = base::Sprintf("system/%dm", r.Minutes) + (r.Visitor ? " + visitor" : "");
    out += base::Sprintf("  %-38s %-14s due:%-4s %s\n", r.Site, mode, r.Due.empty() ? "?" : r.Due, r.LastRun);
    if (!r.Message.empty()) out += "      " + r.Message + "\n";
  }
  return textfmt::trimTrailingNewlines(std::move(out));
}

std::string WPCronSetResult::Text() const {
  if (System)
    return base::Sprintf(
        "[kelvra] %s: the system runs the due events every %d minutes, and WordPress no longer does it on page loads",
        Site, Minutes);
  return base::Sprintf("[kelvra] %s runs its own schedule again on page loads", Site);
}

std::string WPCronRunResult::Text() const {
  if (Sites.empty()) return "[kelvra] no site has the wp-cron takeover switched on";
  std::string out = base::Sprintf("WORDPRESS CRON RUN — %d of %d site(s)\n", Ran, Sites.size());
  for (const WPCronRunRow& r : Sites) {
    if (!r.Error.empty()) out += base::Sprintf("  %-38s failed: %s\n", r.Site, r.Error);
    else if (r.Ran) out += base::Sprintf("  %-38s ran %s\n", r.Site, r.Events);
    else out += base::Sprintf("  %-38s %s\n", r.Site, r.Skipped);
  }
  return textfmt::trimTrailingNewlines(std::move(out));
}

base::Result<int64_t> wpCronMinutes(int64_t minutes) {
  if (minutes == 0) minutes = kWPCronPeriod;
  if (minutes < kWPCronPeriod || minutes > kLongestCadence)
    return base::Fail(opreg::Fail(
        "invalid_parameter", "minutes",
        base::Sprintf("the system checks every %d minutes, so a site's cadence is between %d and %d minutes",
                      kWPCronPeriod, kWPCronPeriod, kLongestCadence)));
  return minutes;
}

bool wpCronDue(const WPCron& cron, base::Time now) {
  if (cron.LastRun.IsZero()) return true;
  // The timer is accurate to 30 s (AccuracySec=30s), so two firings can lie closer together than
  // the period. A 5-minute site waits 300 - 30 = 270 s: with a last run 280 s ago it is due now
  // instead of one firing later.
  const base::Duration wait(cron.Minutes * base::Duration::Minute - 30 * base::Duration::Second);
  return now.Sub(cron.LastRun).ns >= wait.ns;
}

bool wpCronChanged(const std::optional<WPCron>& before, const std::optional<WPCron>& after) {
  if (before.has_value() != after.has_value()) return true;
  // Here both are present or both absent. SetAt and LastRun are left out, so setting the same
  // cadence again is no change.
  return before && before->Minutes != after->Minutes;
}

std::string wpCronServiceUnit() {
  return base::Sprintf(
      "[Unit]\n"
      "Description=Kelvra WordPress scheduled tasks\n"
      "Documentation=%s\n"
      "\n"
      "[Service]\n"
      "Type=oneshot\n"
      "ExecStart=/usr/bin/kelvctl wp cron run\n"
      "# The schedule of a website must never compete with serving it.\n"
      "Nice=10\n"
      "IOSchedulingClass=idle\n",
      opreg::DocsURL());
}

// OnBootSec gives the first start after a boot; OnUnitActiveSec counts from the service's last
// activation and has nothing to count from before that.
std::string wpCronTimerUnit() {
  return base::Sprintf(
      "[Unit]\n"
      "Description=Kelvra WordPress scheduled tasks (every %d minutes)\n"
      "Documentation=%s\n"
      "\n"
      "[Timer]\n"
      "OnBootSec=2m\n"
      "OnUnitActiveSec=%dm\n"
      "AccuracySec=30s\n"
      "Unit=%s\n"
      "\n"
      "[Install]\n"
      "WantedBy=timers.target\n",
      kWPCronPeriod, opreg::DocsURL(), kWPCronPeriod, kWPCronService);
}

// Works from the whole registry instead of the site just changed, so switching one site off keeps
// the timer while another still needs it.
base::Error wpCronReconcile() {
  auto reg = LoadWPRegistry();
  if (!reg) return reg.error();
  bool wanted = false;
  for (const WPRecord* rec : reg->List("")) wanted = wanted || takeover(*rec);
  const std::string service = unitPath(kWPCronService), timer = unitPath(kWPCronTimer);
  if (wanted) return sys::InstallTimer(service, wpCronServiceUnit(), timer, wpCronTimerUnit(), std::string(kWPCronTimer));
  (void)sys::Systemctl({"disable", "--now", std::string(kWPCronTimer)});
  bool removed = false;
  // unlink stands left of || so that both files are tried; the other way round, removing the
  // service file would leave the timer file behind.
  for (const std::string& path : {service, timer}) removed = (::unlink(path.c_str()) == 0) || removed;
  if (removed) return sys::DaemonReload();
  return {};
}

base::Result<WPCronStatus> wpCronStatusOp(opreg::Ctx& ctx, const WPCronParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto sel = wpSiteRecords(ctx, p.Account, p.Site);
  if (!sel) return base::Fail(sel.error());
  WPCronStatus out;
  for (WPRecord* rec : sel->recs) {
    // Visitor starts as true, because WordPress runs its schedule on page loads unless
    // DISABLE_WP_CRON is true; a site that cannot be opened keeps this value.
    WPCronRow row{.Site = rec->ID, .Visitor = true};
    if (takeover(*rec)) {
      row.System = true;
      row.Minutes = rec->Cron->Minutes;
      if (!rec->Cron->LastRun.IsZero()) row.LastRun = textfmt::humanAge(rec->Cron->LastRun);
    }
    auto site = wpOpenSite(ctx, *rec);
    if (!site) {
      row.Message = textfmt::shortErr(site.error());
      out.push_back(std::move(row));
      continue;
    }
    row.Visitor = !wpConfigTrue(*site, "DISABLE_WP_CRON");
    auto due = site->wp({"cron", "event", "list", "--due-now", "--format=count"});
    if (!due) row.Message = "the schedule could not be read: " + textfmt::shortErr(due.error());
    else row.Due = std::string(base::ascii::TrimSpace(*due));
    site->close();
    out.push_back(std::move(row));
  }
  return out;
}

base::Result<WPCronSetResult> wpCronSetOp(opreg::Ctx& ctx, const WPCronSetParams& p) {
  WPCronSetResult out{.Site = wpSiteKey(p.Site)};
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto minutes = wpCronMinutes(p.Minutes);
  if (!minutes) return base::Fail(minutes.error());
  const bool on = p.State != "off";
  WPOpened o;
  if (base::Error err = wpOpenOne(ctx, p.Account, out.Site, o)) return base::Fail(err);
  const std::string id = o.site->rec->ID;
  // --raw writes the bare PHP word. Quoted, 'false' would be a non-empty string, which PHP takes
  // as true, and page loads would stay without the schedule. A failure here returns before the
  // registry or the units are touched.
  if (auto set = o.site->wp({"config", "set", "DISABLE_WP_CRON", on ? "true" : "false", "--raw", "--type=constant"});
      !set)
    return base::Fail(opreg::Fail("unavailable", "site",
                                  base::Sprintf("%s: DISABLE_WP_CRON could not be set (%s)", id,
                                                textfmt::shortErr(set.error()))));
  base::Error err = wpRegistryUpdate([&](WPRegistry& reg) -> base::Error {
    WPRecord* rec = reg.Get(id);
    if (!rec) return opreg::Fail("not_found", "site", base::Sprintf("%s is not a managed WordPress site", id));
    const std::optional<WPCron> before = rec->Cron;
    if (on) {
      rec->Cron = WPCron{.System = true, .Minutes = *minutes, .SetAt = base::Time::Now().UTC()};
      // The last run survives a new cadence; a zero LastRun would make the site due at the next
      // firing.
      if (before) rec->Cron->LastRun = before->LastRun;
    } else {
      rec->Cron.reset();
    }
    out.Changed = wpCronChanged(before, rec->Cron);
    return {};
  });
  if (err) return base::Fail(err);
  if (on) {
    out.System = true;
    out.Minutes = *minutes;
    out.Detail = "wp-config.php now defines DISABLE_WP_CRON as true";
  } else {
    out.Detail = "wp-config.php now defines DISABLE_WP_CRON as false";
  }
  // Needs the registry saved first, since it loads it afresh. It runs even when Changed is false,
  // so setting a site again also restores units that were lost.
  if (base::Error rec = wpCronReconcile()) return base::Fail(rec);
  ctx.Logf("wp-cron takeover %s for %s", p.State, id);
  return out;
}

// Each site is judged and stamped with the one `now`, so time spent on earlier sites does not
// shift a cadence: a run begun at 12:00 is stored as 12:00 even if it ends at 12:02.
base::Result<WPCronRunResult> wpCronRunAt(opreg::Ctx& ctx, const WPCronRunParams& p, base::Time now) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto sel = wpSiteRecords(ctx, "", p.Site);
  if (!sel) return base::Fail(sel.error());
  const bool named = !base::ascii::TrimSpace(p.Site).empty();
  WPCronRunResult out;
  std::vector<std::string> ran;
  for (WPRecord* rec : sel->recs) {
    if (!takeover(*rec)) {
      if (named) out.Sites.push_back({.Site = rec->ID, .Skipped = "the takeover is not switched on for this site"});
      continue;
    }
    WPCronRunRow row{.Site = rec->ID};
    if (!p.Force && !wpCronDue(*rec->Cron, now)) {
      row.Skipped = base::Sprintf("not due (every %d minutes)", rec->Cron->Minutes);
      out.Sites.push_back(std::move(row));
      continue;
    }
    auto site = wpOpenSite(ctx, *rec);
    if (!site) {
      row.Error = textfmt::shortErr(site.error());
      out.Sites.push_back(std::move(row));
      continue;
    }
    auto events = site->wp({"cron", "event", "run", "--due-now"});
    site->close();
    if (!events) {
      row.Error = textfmt::shortErr(events.error());
    } else {
      row.Ran = true;
      const std::string_view text = base::ascii::TrimSpace(*events);
      row.Events = text.empty() ? "no events were due" : textfmt::firstLines(text, 1);
      // A failed site is not listed here, so its LastRun stays as it was and a site that was due
      // is still due at the next firing.
      ran.push_back(rec->ID);
      out.Ran++;
    }
    out.Sites.push_back(std::move(row));
  }
  if (!ran.empty()) {
    // Only the last runs are written, into the records as they are now.
    base::Error err = wpRegistryUpdate([&](WPRegistry& reg) -> base::Error {
      // A site removed or switched off while the events ran is skipped, not brought back.
      for (const std::string& id : ran)
        if (WPRecord* rec = reg.Get(id); rec && rec->Cron) rec->Cron->LastRun = now;
      return {};
    });
    if (err) return base::Fail(err);
  }
  return out;
}

base::Result<WPCronRunResult> wpCronRunOp(opreg::Ctx& ctx, const WPCronRunParams& p) {
  return wpCronRunAt(ctx, p, base::Time::Now().UTC());
}

}  // namespace kelvra::wp
