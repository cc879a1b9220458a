/*
 * Runs cPGuard's tool and reads its plain-text answers to report and switch the login-failure
 * monitor, and turns lines of the monitor's log into log viewer entries. A status is put together
 * from two tool answers, a check for the log file and a row count, each of which may fail without
 * spoiling the others. The switch ends by reading that status again, so it answers what the tool
 * reports afterwards and not what was asked for. The line parser stands apart and works on its
 * argument alone.
 */
#include "addons/cpguard_lfd.hpp"

#include <array>

#include "addons/cpgcli.hpp"
#include "addons/cpguard_views.hpp"
#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "firewall/fail2ban.hpp"
#include "opreg/failure.hpp"
#include "sys/vendor.hpp"
#include "textfmt/text.hpp"

namespace kelvra::addons {

namespace {

using base::Sprintf;

// Bounds the run that switches the monitor; the two status commands are started without this
// limit.
constexpr base::Duration kSwitchLimit = base::Duration::Seconds(300);

// "2006/01/02 15:04:05" in the node's zone.
std::optional<base::Time> slashDateTime(std::string_view text) {
  // Only the length and the two slashes are checked here; digits and ranges are left to
  // localDateTime, whose empty answer is passed on.
  if (text.size() != 19 || text[4] != '/' || text[7] != '/') return std::nullopt;
  std::string dashed(text);
  dashed[4] = dashed[7] = '-';
  return firewall::localDateTime(dashed);
}

bool has(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

}  // namespace

std::pair<logtail::LogEntry, bool> parseCPGuardLFDLine(std::string_view, std::string_view line) {
  std::string_view rest = base::ascii::TrimSpace(line);
  if (rest.empty()) return {{}, false};
  logtail::LogEntry e{.Level = "info", .Fields = {{"source", "cpguard-lfd"}}};
  // A date that does not parse stays in the message and leaves At unset. With one, the level
  // prefix is looked for in what follows it.
  if (rest.size() >= 19)
    if (auto t = slashDateTime(rest.substr(0, 19))) {
      e.At = t->UTC();
      rest = base::ascii::TrimSpace(rest.substr(19));
    }
  if (rest.starts_with("DEBUG:")) {
    e.Level = "debug";
    rest = base::ascii::TrimSpace(rest.substr(6));
  } else if (rest.starts_with("WARN:") || rest.starts_with("WARNING:")) {
    e.Level = "warning";
  } else if (rest.starts_with("ERROR:")) {
    e.Level = "error";
  }
  // The lower-case copy is for matching only, the entry keeps its own case. Words match inside
  // longer ones: "Blocked" counts as a block, and "jail sshd triggered" has both jail and trigger
  // where "jail sshd loaded" has one.
  const std::string lower = base::ascii::ToLower(rest);
  const bool alarm = has(lower, "ban") || has(lower, "block") || (has(lower, "jail") && has(lower, "trigger"));
  if (alarm && (e.Level == "info" || e.Level == "debug")) e.Level = "warning";
  e.Text = "cpguard-lfd: " + std::string(rest);
  return {std::move(e), true};
}

std::vector<std::string> cpguardJails(std::string_view listing) {
  std::vector<std::string> jails;
  // The lines below are views into this string, so it has to outlive the loop.
  const std::string text = textfmt::stripANSI(listing);
  std::string_view all = text;
  while (!all.empty()) {
    size_t nl = all.find('\n');
    std::string_view line = base::ascii::TrimSpace(all.substr(0, nl));
    all = nl == std::string_view::npos ? std::string_view() : all.substr(nl + 1);
    if (line.starts_with('-')) line = base::ascii::TrimSpace(line.substr(1));
    // Tested after the dash is cut, so a lone "-" is dropped as well.
    if (line.empty() || line.ends_with(':')) continue;
    if (line.ends_with(".yaml")) line.remove_suffix(5);
    jails.emplace_back(line);
  }
  return jails;
}

int64_t cpguardBruteforceCount() {
  auto rows = cpguardQuery(std::string(kCPGuardBruteforceDB), "SELECT COUNT(*) AS n FROM bruteforce_logs");
  // COUNT(*) gives a row even for an empty table; the fallback covers a query that failed.
  return rows && !rows->empty() ? jsonInt(rows->front(), "n") : 0;
}

CPGuardLFD cpguardLFDStatus(const opreg::Ctx*) {
  CPGuardLFD v{.At = textfmt::nowRFC3339()};
  if (!cpgcliPresent()) return v;
  v.Installed = true;
  const std::string tool = paths::At(kCPGCLI);
  if (sys::Captured status = sys::vendorOutput(tool, {"lfd", "--status"}); !status.err) {
    // Line breaks and runs of blanks become single spaces, so Detail is one line.
    v.Detail = textfmt::Join(textfmt::fields(textfmt::stripANSI(status.text)), " ");
    const std::string lower = base::ascii::ToLower(v.Detail);
    v.Running = has(lower, "running");
    // A status that says only "running" still counts as enabled.
    v.Enabled = v.Running || has(lower, "enabled");
  }
  if (sys::Captured jails = sys::vendorOutput(tool, {"lfd", "--list-jails"}); !jails.err)
    v.Jails = cpguardJails(jails.text);
  // Looked up under the root in use, but reported as the plain node path.
  if (cpguardPresent(paths::At(kCPGuardLFDLog))) v.LogPath = std::string(kCPGuardLFDLog);
  v.Events = cpguardBruteforceCount();
  return v;
}

base::Result<CPGuardLFD> cpguardLFDSet(opreg::Ctx& ctx, const CPGuardLFDSetParams& p) {
  if (!cpgcliPresent())
    return base::Fail(opreg::Fail("addon_unavailable", "cpguard",
                                  "cPGuard is not installed on this node \xE2\x80\x94 kelvctl addon install cpguard"));
  const std::string flag = p.State == "off" ? "--disable" : "--enable";
  sys::Captured r = sys::runVendorInput(kSwitchLimit, "", {}, paths::At(kCPGCLI), {"lfd", flag});
  if (r.err)
    return base::Fail(opreg::Fail("addon_command_failed", "cpguard",
                                  Sprintf("cpgcli refused to turn the log monitor %s: %v\n%s", p.State, r.err,
                                          textfmt::lastLines(textfmt::stripANSI(r.text), 15))));
  ctx.Logf("cPGuard log monitor %s; its events appear in `kelvctl logs tail security`", p.State);
  return cpguardLFDStatus(&ctx);
}

std::string CPGuardLFD::Text() const {
  if (!Installed) return "cPGuard is not installed on this node";
  std::string out = Sprintf("lfd        %s\n", Running ? "running" : "stopped");
  out += Sprintf("enabled    %s\n", Enabled ? "yes" : "no");
  out += Sprintf("events     %d\n", Events);
  if (!LogPath.empty()) out += Sprintf("log        %s (also in `kelvctl logs tail security`)\n", LogPath);
  if (!Jails.empty()) out += Sprintf("jails      %s\n", textfmt::Join(Jails, ", "));
  if (!Detail.empty()) out += Sprintf("\n%s\n", Detail);
  return textfmt::trimTrailingNewlines(std::move(out));
}

}  // namespace kelvra::addons
