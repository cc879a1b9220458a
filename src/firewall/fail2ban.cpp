/*
 * Turns the watch model into fail2ban configuration and reads fail2ban's traces back. RenderJails
 * points the jails at the action that RenderBanAction defines, and that action stores each ban in
 * the firewall's temporary sets with a comment of prefix plus jail name. JailOf undoes that
 * comment, so both must keep using kJailPrefix. parseFail2banLine handles the log side and relies
 * on localDateTime for the time stamp.
 */
#include "firewall/fail2ban.hpp"

#include <re2/re2.h>
#include <sys/stat.h>

#include <ctime>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "firewall/nft.hpp"

namespace kelvra::firewall {
namespace {

// Looks below the root that paths::At applies. stat follows links, so a dangling link counts as
// not installed, as does any other stat failure.
bool PanelUnitOnDisk() {
  for (const char* dir : {"/etc/systemd/system/", "/lib/systemd/system/", "/usr/lib/systemd/system/"}) {
    struct stat st{};
    if (::stat(paths::At(std::string(dir) + "kelvra-panel.service").c_str(), &st) == 0) return true;
  }
  return false;
}

}  // namespace

std::function<bool()> panelUnitInstalled = PanelUnitOnDisk;

// The " + " between terms is the journal's "or": an entry matching any one term is read. Two empty
// lists give an empty string.
std::string journalMatch(const std::vector<std::string>& units, const std::vector<std::string>& identifiers) {
  std::string out;
  auto add = [&](std::string_view key, std::string_view value, std::string_view suffix) {
    if (!out.empty()) out += " + ";
    out += key;
    out += value;
    out += suffix;
  };
  for (const auto& u : units) add("_SYSTEMD_UNIT=", u, u.find('.') == std::string::npos ? ".service" : "");
  for (const auto& id : identifiers) add("SYSLOG_IDENTIFIER=", id, "");
  return out;
}

std::string RenderJails(const Watch& w) {
  std::string out(kFail2banHeader);
  out +=
      "# Every jail bans into the node's own nftables timeout sets through the kelvra-nft action,\n"
      "# so the firewall's temporary entries and the panel's block list give one answer\n"
      "# to who is blocked here right now.\n";
  // These values hold for each jail that does not set its own further down.
  out += "\n[DEFAULT]\n";
  out += "backend = systemd\n";
  out += base::Sprintf("banaction = %s\n", kBanAction);
  out += base::Sprintf("banaction_allports = %s\n", kBanAction);
  out += base::Sprintf("bantime = %d\nfindtime = %d\nmaxretry = %d\n", w.BanTime, w.FindTime, w.MaxRetry);
  // The line is left out for an empty list, since an empty value would override what fail2ban has
  // configured elsewhere.
  if (!w.IgnoreIP.empty()) {
    std::string list;
    for (const auto& ip : w.IgnoreIP) list += (list.empty() ? "" : " ") + ip;
    out += base::Sprintf("ignoreip = %s\n", list);
  }
  for (const auto& j : w.Jails) {
    std::string_view why = base::ascii::TrimSpace(j.Why);
    out += base::Sprintf("\n# %s\n[%s]\n", why.empty() ? std::string_view("watched by Kelvra") : j.Why, j.Name);
    // A jail that is off is still written, with enabled = false, so that it also overrides an
    // enable from an earlier configuration file.
    out += base::Sprintf("enabled = %t\n", w.Enabled && !j.Off);
    if (!j.Filter.empty()) out += base::Sprintf("filter = %s\n", j.Filter);
    // A log path wins over units and identifiers. It needs its own backend line because the
    // systemd backend set in [DEFAULT] reads the journal and not files.
    if (!j.LogPath.empty())
      out += base::Sprintf("backend = auto\nlogpath = %s\n", j.LogPath);
    else if (!j.Units.empty() || !j.Identifiers.empty())
      out += base::Sprintf("journalmatch = %s\n", journalMatch(j.Units, j.Identifiers));
    if (!j.Ports.empty()) out += base::Sprintf("port = %s\n", j.Ports);
    // Zero means not set, so the jail inherits from [DEFAULT]: with 5 there and 3 here the jail
    // bans after 3.
    if (j.MaxRetry > 0) out += base::Sprintf("maxretry = %d\n", j.MaxRetry);
    if (j.FindTime > 0) out += base::Sprintf("findtime = %d\n", j.FindTime);
    if (j.BanTime > 0) out += base::Sprintf("bantime = %d\n", j.BanTime);
    // Extra options belong to the section opened above, so they must be written before the next
    // jail's header.
    for (const auto& o : j.Options) {
      out += base::ascii::TrimSpace(o);
      out += '\n';
    }
  }
  return out;
}

std::string RenderBanAction() {
  std::string out(kFail2banHeader);
  out +=
      "# Bans land in the node's own nftables timeout sets, where every other kind of\n"
      "# temporary block on this machine lives as well.\n";
  // Start and stop do nothing because the sets belong to the firewall's ruleset; the action only
  // adds and removes elements.
  out += "\n[Definition]\nactionstart =\nactionstop =\nactioncheck =\n";
  // The ban time is cut at the decimal point, so 3600.5 gives 3600s. A permanent ban (-1) or a
  // value that is no number fails the test and takes the fixed timeout instead. The quotes stay
  // escaped in the file so that the shell passes them on to nft.
  out += base::Sprintf(
      "actionban = t=$(echo '<bantime>' | cut -d. -f1); [ \"$t\" -gt 0 ] 2>/dev/null || t=%d; "
      "nft add element %s %s <nftset> { <ip> timeout ${t}s comment \\\"%s<name>\\\" }\n",
      int64_t{31536000}, kFamily, kTable, kJailPrefix);
  out += base::Sprintf("actionunban = nft delete element %s %s <nftset> { <ip> }\n", kFamily, kTable);
  out += base::Sprintf("\n[Init]\nnftset = %s\n", SetTempDeny4);
  // fail2ban applies this section to IPv6 addresses. It is needed because an nftables set holds
  // one address type.
  out += base::Sprintf("\n[Init?family=inet6]\nnftset = %s\n", SetTempDeny6);
  return out;
}

// " fail2ban: sshd " gives "sshd". A bare prefix gives an empty string, the same as a foreign
// comment.
std::string JailOf(std::string_view comment) {
  std::string_view c = base::ascii::TrimSpace(comment);
  if (!c.starts_with(kJailPrefix)) return "";
  return std::string(base::ascii::TrimSpace(c.substr(kJailPrefix.size())));
}

// The ranges are checked first, then mktime converts and the result is compared with the input:
// 2026-02-30 comes back as 2 March and is refused.
std::optional<base::Time> localDateTime(std::string_view text) {
  static const re2::RE2 re(R"(^(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2})$)");
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  if (!re2::RE2::FullMatch(text, re, &y, &mo, &d, &h, &mi, &s)) return std::nullopt;
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return std::nullopt;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // -1 lets mktime work out whether summer time applies on that date; 0 would put summer times an
  // hour off.
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  // mktime normalises a day past the month's end; such a text does not read.
  if (t == static_cast<std::time_t>(-1) || tm.tm_mday != d || tm.tm_mon != mo - 1) return std::nullopt;
  return base::Time::Unix(t).Local();
}

std::pair<logtail::LogEntry, bool> parseFail2banLine(std::string_view, std::string_view line) {
  static const re2::RE2 re(R"(^(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}),\d+\s+(\S+)\s+\[\d+\]:\s+(\w+)\s+(.*)$)");
  const std::string_view trimmed = base::ascii::TrimSpace(line);
  if (trimmed.empty()) return {{}, false};
  logtail::LogEntry e{.Level = "info", .Text = std::string(trimmed), .Fields = {{"source", "fail2ban"}}};
  std::string when, logger, level, message;
  // A line in another format, such as a traceback, is kept whole at level info and without a time.
  if (!re2::RE2::FullMatch(trimmed, re, &when, &logger, &level, &message)) return {std::move(e), true};
  if (auto t = localDateTime(when)) e.At = t->UTC();
  if (auto l = logtail::ParseLevel(level); l.Ok) e.Level = l.Level;
  e.Fields["logger"] = logger;
  e.Text = "fail2ban: " + message;
  // The leading bracket and "] " tie the word to a jail name, so a message that merely mentions a
  // ban is not raised. "] Restore Ban " needs its own test because it does not contain "] Ban ".
  const bool ban = message.starts_with('[') && (message.find("] Ban ") != std::string::npos ||
                                                message.find("] Unban ") != std::string::npos ||
                                                message.find("] Restore Ban ") != std::string::npos);
  if (ban && !logtail::AtLeast(e.Level, "warning")) e.Level = "warning";
  return {std::move(e), true};
}

}  // namespace kelvra::firewall
