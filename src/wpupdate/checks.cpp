/*
 * Probes a WordPress site before an update, judges it again afterwards and puts it back on
 * request. The caller hands the probe's results back in, and the check run fetches the same
 * addresses again so that before and after can be compared by URL. WP-CLI and HTTP are reached
 * through a pair of callables: the functions ending in With take them directly, and their shorter
 * namesakes bind them to an opened site. Failures become statuses, details or returned text, not
 * error values.
 */
#include "wpupdate/checks.hpp"

#include <algorithm>
#include <chrono>
#include <map>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "textfmt/text.hpp"
#include "wp/pages.hpp"
#include "wpupdate/points.hpp"

namespace kelvra::wpupdate {

namespace {

using appengine::appProbeResult;

// A WP-CLI command and its time in whole milliseconds.
struct Timed {
  base::Result<std::string> out;
  int64_t millis = 0;
};
// Failed commands are timed too. The steady clock is unaffected by changes to the system time, and
// the cast drops fractions, so 1.9 ms becomes 1.
Timed timed(const WPSiteIO& io, const std::vector<std::string>& args) {
  const auto start = std::chrono::steady_clock::now();
  auto out = io.wp(args);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  return {std::move(out), static_cast<int64_t>(ms)};
}

// Only the command's success counts; its output is dropped. The prefix is joined straight to the
// shortened error, so it has to end in its own separator.
WPCheck commandCheck(const WPSiteIO& io, std::string name, const std::vector<std::string>& args,
                     std::string_view pass, std::string_view failPrefix) {
  Timed t = timed(io, args);
  if (!t.out) return {std::move(name), "fail", std::string(failPrefix) + textfmt::shortErr(t.out.error()), t.millis};
  return {std::move(name), "pass", std::string(pass), t.millis};
}

WPCheck evalCheck(const WPSiteIO& io) {
  Timed t = timed(io, {"eval", "echo " + appengine::phpStringLiteral(kWPBootMarker) + ";"});
  if (!t.out) return {"eval", "fail", "PHP died while booting WordPress: " + textfmt::shortErr(t.out.error()), t.millis};
  // The view points into t.out, so t has to stay unmoved until the detail text is built.
  const std::string_view got = base::ascii::TrimSpace(*t.out);
  // Equality, not a search: "hello\nkelvra-boot-ok" contains the marker and still fails, because
  // stray output during boot is what this looks for.
  if (got == kWPBootMarker) return {"eval", "pass", "a full WordPress boot completes", t.millis};
  return {"eval", "fail",
          base::Sprintf("a full WordPress boot printed %q instead of %q — something is writing to output",
                        textfmt::firstLines(got, 1), kWPBootMarker),
          t.millis};
}

}  // namespace

WPSiteIO wpSiteIO(const opreg::Ctx& ctx, wp::wpSite& site) {
  // Both ctx and site are captured by reference, so the returned callables must not outlive
  // either.
  return {[&ctx, &site](const std::vector<std::string>& args) { return site.r->run(ctx, args); },
          [](const std::string& url) { return appengine::appFetch(url); }};
}

std::vector<appProbeResult> wpProbeSiteWith(const opreg::Ctx& ctx, const WPSiteIO& io, std::string_view url) {
  std::string base(url);
  while (base.ends_with('/')) base.pop_back();
  std::vector<std::string> urls = {base + "/", base + "/wp-login.php", base + "/wp-sitemap.xml"};
  // A failing post list is no error here; the three fixed addresses are probed without a fourth.
  if (auto posts = io.wp({"post", "list", "--post_type=post", "--post_status=publish", "--posts_per_page=1",
                          "--field=url", "--format=csv"})) {
    std::string_view rest = *posts;
    while (!rest.empty()) {
      // On a last line without a newline nl is npos, so substr takes the whole remainder and rest
      // becomes empty, which ends the loop.
      const size_t nl = rest.find('\n');
      const std::string_view line = base::ascii::TrimSpace(rest.substr(0, nl));
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      // Passes over the "url" header that the csv format prints, and blank lines.
      if (line.starts_with("http")) {
        urls.emplace_back(line);
        break;
      }
    }
  }
  std::vector<appProbeResult> out;
  for (const std::string& u : urls) {
    // A failed fetch stays in the result with its Err, so the address still takes part in the
    // later comparison.
    out.push_back(io.fetch(u));
    if (!out.back().Err.empty()) ctx.Logf("probe %s: %s", u, out.back().Err);
  }
  return out;
}

std::vector<appProbeResult> wpProbeSite(const opreg::Ctx& ctx, wp::wpSite& site) {
  return wpProbeSiteWith(ctx, wpSiteIO(ctx, site), site.rec->URL);
}

std::vector<WPCheck> wpRunChecksWith(const opreg::Ctx& ctx, const WPSiteIO& io,
                                     const std::vector<appProbeResult>& baseline, const appengine::appLogMark& phpLog,
                                     const appengine::appLogMark& webLog, const std::vector<WPRunTarget>& targets,
                                     bool coreVerified) {
  (void)ctx;
  std::vector<WPCheck> out;
  out.push_back(commandCheck(io, "boot", {"core", "is-installed"}, "WordPress loads and reaches its database",
                             "WordPress cannot load: "));
  out.push_back(evalCheck(io));

  // Keyed by URL, so an address repeated in the baseline is fetched once. The http and dom
  // verdicts share these answers instead of loading the pages twice.
  std::map<std::string, appProbeResult> after;
  for (const appProbeResult& b : baseline)
    if (!after.contains(b.URL)) after.emplace(b.URL, io.fetch(b.URL));
  const appengine::appHTTPVerdictResult http = appengine::appHTTPVerdict(baseline, after);
  out.push_back({"http", http.Status, http.Detail, http.Slowest});

  // Judged after the boots and fetches above, so that what they add to the logs beyond the marks
  // is there to be seen.
  const appengine::appVerdict logs = appengine::appLogVerdict({phpLog, webLog});
  out.push_back({"php-error-log", logs.Status, logs.Detail, 0});

  out.push_back(commandCheck(io, "db-check", {"db", "check"}, "every table checks out",
                             "the database does not check out: "));

  // Nothing is hashed here: coreVerified carries the caller's finding, and this check ends in pass
  // or skipped, never in fail.
  const bool core = coreVerified && std::any_of(targets.begin(), targets.end(), [](const WPRunTarget& t) {
                      return t.Type == "core" && !t.Skipped;
                    });
  if (core)
    out.push_back({"checksums", "pass",
                   "the core archive matched the digest in the signed catalogue before it was unpacked", 0});
  else
    out.push_back({"checksums", "skipped", "no core update in this run", 0});

  const appengine::appVerdict dom = appengine::appDOMVerdict(baseline, after, wp::wpFailurePageMarkers());
  out.push_back({"dom", dom.Status, dom.Detail, 0});
  return out;
}

std::vector<WPCheck> wpRunChecks(const opreg::Ctx& ctx, wp::wpSite& site, const std::vector<appProbeResult>& baseline,
                                 const appengine::appLogMark& phpLog, const appengine::appLogMark& webLog,
                                 const std::vector<WPRunTarget>& targets, bool coreVerified) {
  return wpRunChecksWith(ctx, wpSiteIO(ctx, site), baseline, phpLog, webLog, targets, coreVerified);
}

bool wpRollbackRestoresDatabase(const std::vector<WPRunTarget>& targets, const std::vector<std::string>& reasons,
                                std::string_view choice) {
  // An explicit choice wins over the targets and reasons; even a core update leaves the database
  // alone under "never".
  if (choice == "never") return false;
  if (choice == "always") return true;
  // Core updates can change the database schema, so older core files may need the older tables
  // back.
  if (std::any_of(targets.begin(), targets.end(), [](const WPRunTarget& t) { return t.Type == "core"; })) return true;
  // These strings must equal the names wpRunChecksWith gives its checks; renaming one there would
  // silently drop it here.
  return std::any_of(reasons.begin(), reasons.end(),
                     [](const std::string& r) { return r == "db-check" || r == "boot"; });
}

std::string wpRollbackByVersionWith(const opreg::Ctx& ctx, const WPSiteIO& io, const WPRun& run) {
  std::vector<std::string> pinned, failed;
  for (const WPRunTarget& t : run.Targets) {
    // With no earlier version known there is nothing to pin to, and a target that did not change
    // needs no command.
    if (!t.Changed || t.From.empty() || t.Type == "core") continue;
    const std::vector<std::string> cmd = {t.Type, "update", t.Slug, "--version=" + t.From};
    ctx.Logf("wp %s", textfmt::Join(cmd, " "));
    if (auto r = io.wp(cmd))
      pinned.push_back(base::Sprintf("%s %s back to %s", t.Type, t.Slug, t.From));
    else
      failed.push_back(base::Sprintf("%s %s (%s)", t.Type, t.Slug, textfmt::shortErr(r.error())));
  }
  if (!pinned.empty() && failed.empty())
    return "pinned " + textfmt::Join(pinned, ", ") + " (no restore point was available)";
  // Reached when no target qualified, for example when core alone was changed.
  if (pinned.empty() && failed.empty()) return "nothing could be rolled back automatically — this site needs a person";
  return "pinned " + textfmt::Join(pinned, ", ") + "; could not pin " + textfmt::Join(failed, ", ");
}

std::string wpRollbackByVersion(const opreg::Ctx& ctx, wp::wpSite& site, const WPRun& run) {
  return wpRollbackByVersionWith(ctx, wpSiteIO(ctx, site), run);
}

std::string wpRollback(const opreg::Ctx& ctx, wp::wpSite& site, const WPRun& run, const WPSnapshot* snap,
                       const std::vector<std::string>& reasons, std::string_view choice) {
  const bool database = wpRollbackRestoresDatabase(run.Targets, reasons, choice);
  // Without a restore point the database decision has no effect, since pinning only reinstalls
  // plugins and themes.
  if (!snap) return wpRollbackByVersion(ctx, site, run);
  // A failed restore falls back to pinning, and the text reports both outcomes.
  if (base::Error err = wpRestoreSnapshot(ctx, site, *snap, database))
    return "restoring the restore point failed (" + textfmt::shortErr(err) + "); " +
           wpRollbackByVersion(ctx, site, run);
  return base::Sprintf("restored %s from restore point %s", database ? "files and database" : "files", snap->ID);
}

}  // namespace kelvra::wpupdate
