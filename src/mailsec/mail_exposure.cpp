/*
 * Counts failed and accepted Dovecot logins in a window of the journal and ranks the addresses
 * behind the failures. The node.mail.exposure operation and the advisor probe both read lines
 * through journalUnitSince, a variable that can be replaced, and hand them to measureMailExposure,
 * which does no reading itself. They differ in how they treat a journal error: the operation adds
 * a warning to its result, while the probe records it only when no line was read.
 */
#include "mailsec/mail_exposure.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "base/fmt.hpp"
#include "opreg/failure.hpp"
#include "opreg/registry.hpp"
#include "state/addresses.hpp"

namespace kelvra::mailsec {
namespace {

constexpr std::string_view kUnit = "dovecot";
const base::Duration kHour(base::Duration::Hour);

const RE2& failedPattern() {
  static const RE2 re(R"(\(auth_failed\))");
  return re;
}

// The word boundary stops a longer key that ends in "rip" from matching. The character class also
// lets through text that is no address, so mailSourceOf still parses what it finds.
const RE2& sourcePattern() {
  static const RE2 re(R"(\brip=([0-9a-fA-F:.]+))");
  return re;
}

}  // namespace

// The window is cut to whole seconds: 10m becomes --since=-600s.
std::function<sys::JournalLines(std::string_view unit, base::Duration window)> journalUnitSince =
    [](std::string_view unit, base::Duration window) {
      return sys::ReadJournal({"--no-pager", "--output=cat", "-u", std::string(unit),
                               base::Sprintf("--since=-%ds", window.ns / base::Duration::Second)});
    };

// Returns the address formatted anew from its parsed form, so different spellings of one address
// share one entry in the counts. Empty means no address was found or it did not parse.
std::string mailSourceOf(std::string_view line) {
  std::string found;
  if (!RE2::PartialMatch(line, sourcePattern(), &found)) return "";
  auto ip = state::ParseIP(found);
  return ip ? state::FormatIP(*ip) : "";
}

bool isOwnAddress(std::string_view address) {
  auto ip = state::ParseIP(address);
  if (!ip) return false;
  const auto& b = *ip;
  const bool mapped = std::all_of(b.begin(), b.begin() + 10, [](uint8_t x) { return x == 0; }) && b[10] == 0xff &&
                      b[11] == 0xff;
  if (mapped) return b[12] == 127 || std::all_of(b.begin() + 12, b.end(), [](uint8_t x) { return x == 0; });
  const bool zeroHead = std::all_of(b.begin(), b.begin() + 15, [](uint8_t x) { return x == 0; });
  return zeroHead && (b[15] == 0 || b[15] == 1);
}

NodeMailExposureView measureMailExposure(const std::vector<std::string>& lines, base::Duration window, int64_t top) {
  NodeMailExposureView v{.Window = window.String(), .Seconds = window.ns / base::Duration::Second};
  std::map<std::string, int64_t, std::less<>> perSource;
  for (const std::string& line : lines) {
    if (RE2::PartialMatch(line, failedPattern())) {
      // Counted before the source is known, so Failed can exceed the sum of the sources and
      // Unattributable.
      v.Failed++;
      const std::string src = mailSourceOf(line);
      if (src.empty()) continue;
      if (isOwnAddress(src))
        v.Unattributable++;
      else
        perSource[src]++;
    } else if (line.find("Login: user=<") != std::string::npos) {
      v.Accepted++;
    }
  }
  // 5 failures in 10m give 5 / (600 / 3600) = 30 an hour. A zero window skips the division.
  if (window.ns > 0) v.PerHour = static_cast<double>(v.Failed) / (window.SecondsF() / 3600);
  for (const auto& [address, failed] : perSource) v.Sources.push_back({address, failed});
  std::stable_sort(v.Sources.begin(), v.Sources.end(), [](const MailExposureSource& a, const MailExposureSource& b) {
    return a.Failed != b.Failed ? a.Failed > b.Failed : a.Address < b.Address;
  });
  // Cutting has to follow the sort, or busy sources could be lost. A negative top keeps the whole
  // list and 0 empties it.
  if (top >= 0 && v.Sources.size() > static_cast<size_t>(top)) v.Sources.resize(static_cast<size_t>(top));
  return v;
}

std::string NodeMailExposureView::Text() const {
  std::string out = base::Sprintf("failed logins  %d in %s (%.0f/hour)\n", Failed, Window, PerHour);
  out += base::Sprintf("accepted       %d in the same window\n", Accepted);
  if (Unattributable > 0)
    out += base::Sprintf("unbannable     %d came from this machine itself and can never be banned\n", Unattributable);
  for (const MailExposureSource& s : Sources) out += base::Sprintf("  %-40s %5d\n", s.Address, s.Failed);
  for (const std::string& w : Warnings) out += w + "\n";
  // The command line ends the text with its own line break.
  out.pop_back();
  return out;
}

advisor::AdvisorMail measureMailExposureProbe() {
  advisor::AdvisorMail rec{.Probe = {.CheckedAt = base::Time::Now().UTC()}};
  sys::JournalLines read = journalUnitSince(kUnit, kHour);
  // Lines that arrived together with an error are still counted.
  if (read.err && read.lines.empty()) {
    rec.Probe.Error = read.err.Message();
    return rec;
  }
  const NodeMailExposureView v = measureMailExposure(read.lines, kHour, 5);
  // Rounds halves up. Over the fixed one-hour window the rate equals the number of failures.
  rec.FailedPerHour = static_cast<int64_t>(std::floor(v.PerHour + 0.5));
  rec.Accepted = v.Accepted;
  rec.Unattributable = v.Unattributable;
  for (const MailExposureSource& s : v.Sources) rec.Sources.push_back({s.Address, s.Failed});
  return rec;
}

base::Result<NodeMailExposureView> nodeMailExposure(opreg::Ctx&, const NodeMailExposureParams& p) {
  const std::optional<base::Duration> window = sys::JournalWindow(p.Window);
  if (!window)
    return base::Fail(opreg::Fail("invalid_parameter", "window", "--window takes a positive duration such as 1h or 10m"));
  sys::JournalLines read = journalUnitSince(kUnit, *window);
  // A Top below 1 means 10 here, so a caller of the operation cannot ask for the unlimited list.
  NodeMailExposureView v = measureMailExposure(read.lines, *window, p.Top < 1 ? 10 : p.Top);
  if (read.err) v.Warnings.push_back("warning: the journal could not be read in full: " + read.err.Message());
  return v;
}

void registerMailExposure() {
  opreg::Register<NodeMailExposureParams, NodeMailExposureView>(
      {.Name = "node.mail.exposure", .Summary = "Count the failed mailbox logins this machine is seeing",
       .Method = "GET", .Path = "/v1/node/mail/exposure", .CLI = "mail exposure"},
      nodeMailExposure);
}

}  // namespace kelvra::mailsec
