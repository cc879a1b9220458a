#include "ssh/exposure.hpp"

#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "opreg/failure.hpp"
#include "ssh/sshd.hpp"
#include "state/addresses.hpp"
#include "sys/process.hpp"

namespace kelvra::ssh {
namespace {

const RE2& acceptedPattern() {
  static const RE2 re(R"(Accepted \S+ for (\S+) from ([0-9a-fA-F:.]+) port)");
  return re;
}

const RE2& failurePattern() {
  static const RE2 re(
      "Failed (password|publickey|none|keyboard-interactive)|Invalid user |Connection closed by "
      "(invalid|authenticating) user |Connection reset by (invalid|authenticating) user |maximum authentication "
      "attempts exceeded|Unable to negotiate with |banner exchange: .*invalid format");
  return re;
}

const RE2& sourcePattern() {
  static const RE2 re(R"(([0-9a-fA-F:.]+) port \d+)");
  return re;
}

const base::Duration kHour(base::Duration::Hour);

state::SSHDConfig settingsOrEmpty() {
  auto loaded = state::LoadSSHAllow();
  return loaded ? loaded->Config : state::SSHDConfig{};
}

// Splits streamed output into lines, up to the first one that is too long.
class lineReader {
 public:
  explicit lineReader(std::vector<std::string>& lines) : lines_(lines) {}
  void Feed(std::string_view chunk) {
    if (stopped_) return;
    partial_.append(chunk);
    size_t start = 0;
    for (size_t nl; (nl = partial_.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (!take(std::string_view(partial_).substr(start, nl - start))) return;
    }
    partial_.erase(0, start);
    if (partial_.size() > kJournalLineMax) stop();
  }
  void Finish() {
    if (!stopped_ && !partial_.empty()) take(partial_);
    partial_.clear();
  }

 private:
  bool take(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kJournalLineMax) {
      stop();
      return false;
    }
    lines_.emplace_back(line);
    return true;
  }
  void stop() {
    stopped_ = true;
    partial_.clear();
    partial_.shrink_to_fit();
  }

  std::vector<std::string>& lines_;
  std::string partial_;
  bool stopped_ = false;
};

}  // namespace

journalLines sshJournalSince(base::Duration window) {
  journalLines out;
  out.lines.reserve(256);
  lineReader reader(out.lines);
  sys::Command cmd{.program = "journalctl",
                   .args = {"--no-pager", "--output=cat",
                            base::Sprintf("--since=-%ds", window.ns / base::Duration::Second),
                            "SYSLOG_IDENTIFIER=sshd", "SYSLOG_IDENTIFIER=sshd-session"}};
  cmd.out = sys::Stream::Capture;
  cmd.out_sink = [&](std::string_view chunk) { reader.Feed(chunk); };
  sys::Completed r = sys::Execute(cmd);
  reader.Finish();
  if (r.err) out.err = base::Errorf("journalctl: %v", r.err);
  return out;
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
    if (RE2::PartialMatch(line, acceptedPattern())) {
      v.Accepted++;
      continue;
    }
    if (!RE2::PartialMatch(line, failurePattern())) continue;
    v.Failed++;
    if (std::string src = sshSourceOf(line); !src.empty()) perSource[src]++;
  }
  v.Window = window.String();
  v.WindowSeconds = window.ns / base::Duration::Second;
  v.PerHour = static_cast<double>(v.Failed) / (window.SecondsF() / 3600);
  v.AllowlistOpen = settings.AllowFrom.empty();
  for (const auto& [address, failed] : perSource) {
    const bool allowed = !v.AllowlistOpen && settings.SSHAllowCovers(address);
    if (allowed) v.AllowlistedFailures += failed;
    v.Sources.push_back({address, failed, allowed});
  }
  std::stable_sort(v.Sources.begin(), v.Sources.end(), [](const SSHExposureSource& a, const SSHExposureSource& b) {
    return a.Failed != b.Failed ? a.Failed > b.Failed : a.Address < b.Address;
  });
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
  advisor::AdvisorSSH rec{.CheckedAt = base::Time::Now()};
  struct stat st{};
  if (::stat(paths::At(kSSHDConfig).c_str(), &st) != 0) {
    rec.Error = "sshd is not installed on this machine";
    return rec;
  }
  const state::SSHDConfig settings = settingsOrEmpty();
  journalLines read = sshJournalSince(kHour);
  if (read.err && read.lines.empty()) {
    rec.Error = read.err.Message();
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
  base::Duration window = kHour;
  if (std::string_view text = base::ascii::TrimSpace(p.Window); !text.empty()) {
    auto d = base::ParseDuration(text);
    if (!d || d->ns <= 0)
      return base::Fail(
          opreg::Fail("invalid_parameter", "window", "--window takes a positive duration such as 1h or 10m"));
    window = *d;
  }
  const int64_t top = p.Top < 1 ? 10 : p.Top;
  const state::SSHDConfig settings = settingsOrEmpty();
  journalLines read = sshJournalSince(window);
  NodeSSHExposureView v = measureSSHExposure(read.lines, window, top, settings);
  if (read.err) v.Warnings.push_back("warning: the journal could not be read in full: " + read.err.Message());
  return v;
}

}  // namespace kelvra::ssh
