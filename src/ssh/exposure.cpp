/*
 * Turns sshd's journal lines into an exposure report. The operation and the advisor's probe share
 * one path: load the allow list, read the journal, then pass both to measureSSHExposure, which
 * touches neither disk nor clock and so can be run on fixture lines. They part on a journal error:
 * the operation adds a warning to its view, while the probe fails only if no line was read.
 */
#include "ssh/exposure.hpp"

#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "opreg/failure.hpp"
#include "ssh/sshd.hpp"
#include "state/addresses.hpp"

namespace kelvra::ssh {
namespace {

const RE2& acceptedPattern() {
  static const RE2 re(R"(Accepted \S+ for (\S+) from ([0-9a-fA-F:.]+) port)");
  return re;
}

// The match is unanchored and a line counts once, however many alternatives it contains.
// "Connection closed by" needs "invalid" or "authenticating" after it, so an ordinary disconnect
// is not a failure.
const RE2& failurePattern() {
  static const RE2 re(
      "Failed (password|publickey|none|keyboard-interactive)|Invalid user |Connection closed by "
      "(invalid|authenticating) user |Connection reset by (invalid|authenticating) user |maximum authentication "
      "attempts exceeded|Unable to negotiate with |banner exchange: .*invalid format");
  return re;
}

// The class also fits hex words such as "cafe", so a match is just a candidate until ParseIP
// accepts it.
const RE2& sourcePattern() {
  static const RE2 re(R"(([0-9a-fA-F:.]+) port \d+)");
  return re;
}

const base::Duration kHour(base::Duration::Hour);

state::SSHDConfig settingsOrEmpty() {
  auto loaded = state::LoadSSHAllow();
  return loaded ? loaded->Config : state::SSHDConfig{};
}

}  // namespace

journalLines sshJournalSince(base::Duration window) {
  // journalctl treats two matches on the same field as alternatives, so lines under either
  // identifier are returned.
  return sys::ReadJournal({"--no-pager", "--output=cat",
                           base::Sprintf("--since=-%ds", window.ns / base::Duration::Second), "SYSLOG_IDENTIFIER=sshd",
                           "SYSLOG_IDENTIFIER=sshd-session"});
}

std::string sshSourceOf(std::string_view line) {
  re2::StringPiece rest(line.data(), line.size());
  re2::StringPiece found;
  while (RE2::FindAndConsume(&rest, sourcePattern(), &found)) {
    if (auto ip = state::ParseIP(std::string_view(found.data(), found.size()))) return state::FormatIP(*ip);
  }
  return "";
}

NodeSSHExposureView measureSSHExposure(const std::vector<std::string>& lines, base::Duration window, int64_t top,
                                       const state::SSHDConfig& settings) {
  NodeSSHExposureView v;
  std::map<std::string, int64_t, std::less<>> perSource;
  for (const std::string& line : lines) {
    // Accepted is tested first and ends the line's turn, so no line counts both ways.
    if (RE2::PartialMatch(line, acceptedPattern())) {
      v.Accepted++;
      continue;
    }
    if (!RE2::PartialMatch(line, failurePattern())) continue;
    v.Failed++;
    // A failure without an address stays in the total alone, so the sources may add up to less
    // than Failed.
    if (std::string src = sshSourceOf(line); !src.empty()) perSource[src]++;
  }
  v.Window = window.String();
  v.WindowSeconds = window.ns / base::Duration::Second;
  // The window must not be zero. Eleven failures in 30 minutes give 11 / (1800 / 3600) = 22.
  v.PerHour = static_cast<double>(v.Failed) / (window.SecondsF() / 3600);
  v.AllowlistOpen = settings.AllowFrom.empty();
  for (const auto& [address, failed] : perSource) {
    const bool allowed = !v.AllowlistOpen && settings.SSHAllowCovers(address);
    // Summed before the list is cut to top, so it covers sources that are not shown.
    if (allowed) v.AllowlistedFailures += failed;
    v.Sources.push_back({address, failed, allowed});
  }
  std::stable_sort(v.Sources.begin(), v.Sources.end(), [](const SSHExposureSource& a, const SSHExposureSource& b) {
    return a.Failed != b.Failed ? a.Failed > b.Failed : a.Address < b.Address;
  });
  // A negative top keeps the whole list.
  if (top >= 0 && v.Sources.size() > static_cast<size_t>(top)) v.Sources.resize(static_cast<size_t>(top));
  return v;
}

std::string NodeSSHExposureView::Text() const {
  std::string out = base::Sprintf("failed logins  %d in %s (%.0f/hour)\n", Failed, Window, PerHour);
  out += base::Sprintf("accepted       %d in the same window\n", Accepted);
  if (AllowlistOpen)
    out += "allowlist      empty — port 22 is open to the internet\n";
  else
    out += base::Sprintf("allowlist      armed; %d of the failures came from allowed sources\n", AllowlistedFailures);
  for (const SSHExposureSource& s : Sources)
    out += base::Sprintf("  %-40s %5d%s\n", s.Address, s.Failed, s.Allowed ? "  (on the allowlist)" : "");
  for (const std::string& w : Warnings) out += w + "\n";
  // The command line ends the text with its own line break.
  out.pop_back();
  return out;
}

advisor::AdvisorSSH measureSSHExposureProbe() {
  advisor::AdvisorSSH rec{.Probe = {.CheckedAt = base::Time::Now().UTC()}};
  struct stat st{};
  if (::stat(paths::At(kSSHDConfig).c_str(), &st) != 0) {
    rec.Probe.Error = "sshd is not installed on this machine";
    return rec;
  }
  const state::SSHDConfig settings = settingsOrEmpty();
  journalLines read = sshJournalSince(kHour);
  if (read.err && read.lines.empty()) {
    rec.Probe.Error = read.err.Message();
    return rec;
  }
  NodeSSHExposureView v = measureSSHExposure(read.lines, kHour, 5, settings);
  rec.FailedPerHour = static_cast<int64_t>(std::floor(v.PerHour + 0.5));
  rec.Accepted = v.Accepted;
  rec.AllowlistOpen = v.AllowlistOpen;
  rec.AllowlistedFailures = v.AllowlistedFailures;
  for (const SSHExposureSource& s : v.Sources) rec.Sources.push_back({s.Address, s.Failed, s.Allowed});
  return rec;
}

base::Result<NodeSSHExposureView> nodeSSHExposure(opreg::Ctx&, const NodeSSHExposureParams& p) {
  const std::optional<base::Duration> window = sys::JournalWindow(p.Window);
  if (!window)
    return base::Fail(opreg::Fail("invalid_parameter", "window", "--window takes a positive duration such as 1h or 10m"));
  // Zero, the field's default, and negative values become 10, so a caller here cannot ask for the
  // uncut list.
  const int64_t top = p.Top < 1 ? 10 : p.Top;
  const state::SSHDConfig settings = settingsOrEmpty();
  journalLines read = sshJournalSince(*window);
  NodeSSHExposureView v = measureSSHExposure(read.lines, *window, top, settings);
  if (read.err) v.Warnings.push_back("warning: the journal could not be read in full: " + read.err.Message());
  return v;
}

}  // namespace kelvra::ssh
