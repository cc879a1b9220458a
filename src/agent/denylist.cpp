/*
 * Reads and replaces the list of refused certificate serials and builds the node's security
 * report. A set call passes through denylistPieces, which checks the text, and then applyDenylist,
 * which compares with the files on disk, writes if needed and reads the result back. The list and
 * its generation live in two files side by side, and the files are the only state kept between
 * calls. The core functions take their paths as arguments; the registered operations supply the
 * real ones.
 */
#include "agent/denylist.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cctype>

#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "opreg/failure.hpp"
#include "opreg/registry.hpp"
#include "base/files.hpp"
#include "base/oserror.hpp"
#include "sys/host.hpp"

namespace kelvra::agent {
namespace {

// Limits the non-blank pieces of one set call, repeated serials included.
constexpr size_t kMaxPieces = 4096;

// The casts matter because isspace is undefined for negative char values. Text of blanks only
// comes back empty.
std::string trim(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) a++;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) b--;
  return std::string(s.substr(a, b - a));
}

std::string listPath() { return paths::AgentDir() + "/revoked"; }
std::string generationPath() { return paths::AgentDir() + "/revoked.generation"; }

// The first n code points of s.
std::string firstRunes(std::string_view s, size_t n) {
  // Steps over one lead byte and then its continuation bytes (10xxxxxx), so a cut never splits a
  // UTF-8 character. Shorter text comes back whole.
  size_t i = 0;
  for (size_t k = 0; i < s.size() && k < n; k++) {
    i++;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) i++;
  }
  return std::string(s.substr(0, i));
}

// Counts the subdirectories and skips plain files. A directory that cannot be opened counts as 0
// rather than failing the report.
int64_t queuedStatDays() {
  DIR* d = ::opendir(paths::At("/var/lib/kelvra/stats").c_str());
  if (!d) return 0;
  int64_t n = 0;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode)) n++;
  }
  ::closedir(d);
  return n;
}

// Seconds are cut, not rounded: 09:05:59 prints as 09:05 UTC.
std::string reportTime(const base::Time& t) {
  base::Time u = t.UTC();
  return base::Sprintf("%04d-%02d-%02d %02d:%02d UTC", u.Year(), u.Month(), u.Day(), u.Hour(), u.Minute());
}

}  // namespace

// Only answers whether the text can be a serial; the caller keeps its own spelling. " 0X0A:BC " is
// trimmed and lowered, loses "0x" and the colon, and passes as "0abc". With nothing left after
// that, as for "0x" or ":", the answer is no.
bool isHexSerial(std::string_view s) {
  std::string t = trim(s);
  for (char& c : t) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (t.starts_with("0x")) t.erase(0, 2);
  std::string rest;
  for (char c : t)
    if (c != ':') rest += c;
  if (rest.empty()) return false;
  for (char c : rest)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// An absent list is a success with no serials, while any other read failure is an error. A list
// that cannot be read is thus never shown as refusing nothing.
base::Result<DenylistView> readDenylistAt(const std::string& list, const std::string& generation) {
  DenylistView v;
  v.Path = list;
  bool missing = false;
  auto content = base::ReadFile(list);
  missing = !content && base::Is(content.error(), base::ErrNotExist());
  // Returns before the generation is read, since a generation without its list describes nothing.
  if (missing) return v;
  if (!content) return base::Fail(base::Errorf("revocation list %s: %w", list, content.error()));
  v.Serials = state::ParseDenylist(*content);
  // A generation file that cannot be read leaves the field empty and does not fail the call.
  if (auto g = base::ReadFile(generation)) v.Generation = trim(*g);
  return v;
}

// Writes only when something changes, so repeating a call with the same list and generation leaves
// both files alone and returns Applied as false.
base::Result<DenylistView> applyDenylist(const std::string& list, const std::string& generation_path,
                                         const std::vector<std::string>& serials, const std::string& generation) {
  std::string want = state::RenderDenylist(serials);
  auto current = readDenylistAt(list, generation_path);
  if (!current) return current;
  auto have = base::ReadFile(list);
  // Compares the rendered bytes, so a file with the same serials in another layout is rewritten.
  // An absent file never matches, so even clearing a node without a list writes one.
  if (have && *have == want && generation == current->Generation) return current;
  std::string dir = list.substr(0, list.rfind('/'));
  // Unique temporaries, flushed with their directory: two set calls may run
  // at once, and a list lost to a power cut would accept revoked certificates.
  if (auto r = base::WriteFileAtomic(list, want, 0644, {.dir_mode = 0750}); !r) return base::Fail(r.error());
  // The list goes first. If this write fails, the new serials already count under the old
  // generation, and repeating the call with the new generation does not match above, so it writes
  // again.
  if (auto r = base::WriteFileAtomic(generation_path, generation + "\n", 0644, {.dir_mode = 0750}); !r) return base::Fail(r.error());
  // Reading back makes the answer show what the file now holds, in normalised form, instead of the
  // caller's input.
  auto after = readDenylistAt(list, generation_path);
  if (after) after->Applied = true;
  return after;
}

// Splits at commas, trims each piece and skips blanks: "0x0A:BC, abc, ,DEF" gives three pieces.
// They are returned as typed; normalising and merging duplicates come later, when the list is
// rendered.
base::Result<std::vector<std::string>> denylistPieces(const DenylistSetParams& p) {
  std::vector<std::string> kept;
  std::string_view rest = p.Serials;
  for (;;) {
    size_t comma = rest.find(',');
    std::string piece = trim(rest.substr(0, comma));
    if (!piece.empty()) {
      if (!isHexSerial(piece))
        return base::Fail(opreg::Fail("invalid_parameter", "serials",
                                      base::Sprintf("%q is not a certificate serial: hexadecimal digits, optionally 0x-prefixed", piece)));
      // Measured on the trimmed text as typed, so a prefix and colons count towards the 64. The
      // digit check has already passed, so the quoted start is plain hexadecimal text.
      if (piece.size() > 64)
        return base::Fail(opreg::Fail("invalid_parameter", "serials",
                                      base::Sprintf("%s\u2026 is longer than any certificate serial this fleet issues", firstRunes(piece, 20))));
      kept.push_back(piece);
    }
    // Must leave before the next line: npos + 1 wraps to 0, which would remove nothing and repeat
    // the last piece forever.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // Checked after the loop, so a malformed serial is reported ahead of an excessive count.
  if (kept.size() > kMaxPieces)
    return base::Fail(opreg::Fail(
        "invalid_parameter", "serials",
        base::Sprintf("%d serials is more than this node will accept (%d); the authority's list is bounded by certificate lifetimes",
                      kept.size(), kMaxPieces)));
  // Clear matters only when no serial is left; given along with serials, it changes nothing and
  // they are still returned.
  if (kept.empty() && !p.Clear)
    return base::Fail(opreg::Fail("parameter_required", "serials",
                                  "name the serials to refuse, or pass --clear to say the list is empty on purpose"));
  return kept;
}

// The view does not record whether the file was empty or missing, so the text names both.
std::string DenylistView::Text() const {
  std::string out;
  if (Serials.empty()) {
    out = base::Sprintf("this node refuses no certificate (%s is empty or absent)", Path);
  } else {
    out = base::Sprintf("this node refuses %d certificate serial(s), from %s:", Serials.size(), Path);
    for (auto& s : Serials) out += "\n  " + s;
  }
  if (!Generation.empty()) out += "\n" + base::Sprintf("list generation                  %s", Generation);
  return out;
}

std::string SecurityReportView::Text() const {
  std::string out;
  if (Refusals.empty()) out = "revoked certificates presented   none";
  for (size_t i = 0; i < Refusals.size(); i++) {
    const auto& r = Refusals[i];
    if (i) out += "\n";
    out += base::Sprintf("revoked certificate presented    %s (%s) x%d, last %s from %s", r.CommonName, r.Serial,
                         r.Count, reportTime(r.Last), r.RemoteAddr);
  }
  out += "\n\nwithout a panel this node:\n";
  out += base::Sprintf("  keeps serving      yes, from %s", FailStatic.ConfigSource);
  // Left out when the time of the configuration file could not be read.
  if (FailStatic.ConfigChangedAt) out += base::Sprintf(" (last changed %s)", reportTime(*FailStatic.ConfigChangedAt));
  out += base::Sprintf("\n  queues telemetry   %d bucket(s), kept %s", FailStatic.TelemetryQueued, FailStatic.TelemetryRetention);
  out += base::Sprintf("\n  self-destructs     %s", FailStatic.SelfDestruct);
  return out;
}

namespace {

struct NoParams {};
KV_RECORD(NoParams);

base::Result<DenylistView> securityDenylist(opreg::Ctx&, const NoParams&) {
  return readDenylistAt(listPath(), generationPath());
}

// Root is required before the input is looked at, so an unprivileged caller gets that error even
// for malformed serials.
base::Result<DenylistView> securityDenylistSet(opreg::Ctx&, const DenylistSetParams& p) {
  if (base::Error e = sys::RequireRoot()) return base::Fail(e);
  auto pieces = denylistPieces(p);
  if (!pieces) return base::Fail(pieces.error());
  return applyDenylist(listPath(), generationPath(), *pieces, p.Generation);
}

// Only the refusals, the change time and the telemetry count are read from the node; the other
// statements are fixed text. A ledger that fails to load fails the whole report.
base::Result<SecurityReportView> nodeSecurityReport(opreg::Ctx&, const NoParams&) {
  auto ledger = state::loadSecurityFrom(paths::At("/var/lib/kelvra/agent-security.json"));
  if (!ledger) return base::Fail(ledger.error());
  SecurityReportView v;
  v.Refusals = ledger->Refusals;
  v.FailStatic.ConfigSource = "/etc/kelvra/node.yaml";
  struct stat st {};
  // A failed stat leaves the time unset and the report still goes out.
  if (::stat(paths::At("/etc/kelvra/node.yaml").c_str(), &st) == 0)
    v.FailStatic.ConfigChangedAt = base::Time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec).UTC();
  v.FailStatic.TelemetryQueued = queuedStatDays();
  v.FailStatic.TelemetryRetention = base::Sprintf("%d days", 35);
  v.FailStatic.SelfDestruct = "never: no panel absence, certificate expiry or failed poll removes anything";
  return v;
}

}  // namespace

void registerSecurityReport() {
  opreg::Register<NoParams, SecurityReportView>(
      {.Name = "node.security.report", .Summary = "Refused certificates, and what this node does without a panel",
       .Method = "GET", .Path = "/v1/node/security/report", .CLI = "security report", .AIHidden = true},
      nodeSecurityReport);
}

void registerSecurityDenylist() {
  opreg::Register<NoParams, DenylistView>(
      {.Name = "node.security.denylist", .Summary = "The certificate serials this node refuses", .Method = "GET",
       .Path = "/v1/node/security/denylist", .CLI = "security denylist", .AIHidden = true},
      securityDenylist);
  // Shares its path with the read operation above and differs by method; this one is marked as
  // mutating.
  opreg::Register<DenylistSetParams, DenylistView>(
      {.Name = "node.security.denylist.set", .Summary = "Replace the certificate serials this node refuses",
       .Method = "POST", .Path = "/v1/node/security/denylist", .CLI = "security denylist set", .Mutates = true,
       .Unlocked = true, .AIHidden = true},
      securityDenylistSet);
}

}  // namespace kelvra::agent
