/*
 * Answers the node.versions operation by joining what dpkg has installed with what could be
 * installed for a release channel. nodeVersions drives it: installedVersions asks dpkg-query, and
 * availableVersions reads apt's downloaded lists, falling back to the published index over HTTP
 * when those give nothing. The download flows through gunzipStream into packagesIndexParser piece
 * by piece, so neither the compressed nor the inflated index is held whole. Both parsing routes
 * end in a table of versions sorted newest first, and later steps rely on that order.
 * VersionsView::Text turns the finished view into the terminal listing.
 */
#include "update/versions.hpp"

#include <fcntl.h>
#include <glob.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "base/time.hpp"
#include "opreg/ctx.hpp"
#include "opreg/failure.hpp"
#include "opreg/registry.hpp"
#include "opreg/version.hpp"
#include "state/db.hpp"
#include "state/dbseries.hpp"
#include "state/node.hpp"
#include "state/phpseries.hpp"
#include "state/tables.hpp"
#include "sys/run.hpp"
#include "textfmt/text.hpp"
#include "update/lines.hpp"
#include "update/packages.hpp"
#include "update/repo.hpp"

namespace kelvra::update {
namespace {

// Counted in bytes without the newline: a line of exactly this length still passes, one byte more
// fails the parse.
constexpr size_t kMaxLine = 4194304;
// With 12 versions known, the view carries the newest 10 and a count of 12, while the text prints
// 5 and "(+7 older)".
constexpr size_t kShownAvailable = 10, kShownInText = 5;

struct kindRow {
  std::string_view kind, title;
  int rank;
};
// The row order is the order of the sections in Text, and rank orders the packages in the view, so
// the two should agree. The kind strings must match what catalogueKind returns: a package whose
// kind has no row here would be in the view but not in the text.
constexpr kindRow kKinds[] = {
    {"agent", "agent", 0},
    {"php", "php (fpm)", 1},
    {"lsphp", "php (litespeed)", 2},
    {"database", "database", 3},
    {"component", "components (installed; watched by the build server)", 4},
};

int rankOf(std::string_view kind) {
  for (const kindRow& r : kKinds)
    if (r.kind == kind) return r.rank;
  // A kind without a row sorts after the known ones.
  return 99;
}

// Callers take front() as the newest version, so lists must pass through here before they are cut
// or compared. The sort is not stable: different spellings that compare as equal may come out in
// either order.
void sortNewestFirst(std::vector<std::string>& v) {
  std::sort(v.begin(), v.end(), [](const std::string& a, const std::string& b) { return CompareVersions(a, b) > 0; });
}

}  // namespace

std::function<base::Result<http::Answer>(const http::Outgoing&)> indexCall = http::Call;

// An empty answer means the package is not part of the listing; nodeVersions uses that to drop
// other names found in dpkg or the index.
std::string catalogueKind(std::string_view name) {
  if (name == "kelvra-agent") return "agent";
  if (name.starts_with("kelvra-lsphp")) return "lsphp";
  if (name.starts_with("kelvra-php")) return "php";
  for (const std::string& db : state::DBServerPackageNames())
    if (db == name) return "database";
  if (state::IsComponentPackage(name)) return "component";
  return {};
}

// PHP packages carry the series in their name, others in their version. The result is what the
// view shows, and for PHP it is also the key to the support dates.
std::string seriesOf(std::string_view name, std::string_view installed, const std::vector<std::string>& available) {
  for (std::string_view prefix : {"kelvra-lsphp", "kelvra-php"}) {
    // At least two characters must follow the prefix: "kelvra-php83" leaves "83" and gives "8.3",
    // while "kelvra-php8" falls through to the version below.
    if (name.starts_with(prefix) && name.size() > prefix.size() + 1) {
      std::string_view rest = name.substr(prefix.size());
      return std::string(rest.substr(0, 1)) + "." + std::string(rest.substr(1));
    }
  }
  std::string version(installed);
  // The installed version decides the series; a package that is not installed takes it from the
  // first available one, which is the newest when the list is sorted.
  if (version.empty() && !available.empty()) version = available.front();
  if (version.empty()) return {};
  std::string upstream = splitVersion(version).upstream;
  size_t first = upstream.find('.');
  if (first == std::string::npos) return upstream;
  size_t second = upstream.find('.', first + 1);
  // Keeps the first two components: upstream "10.11.6" becomes "10.11". With a single dot, second
  // is npos and substr returns the whole string, so "16.2" stays as it is.
  return upstream.substr(0, second);
}

std::map<std::string, std::string> installedVersions() {
  std::vector<std::string> args = {"-W", "-f", "${Package}\t${Version}\t${Status}\n", "kelvra-*"};
  for (const std::string& db : state::DBServerPackageNames()) args.push_back(db);
  std::vector<std::string> components = state::ComponentPackages();
  // Sorting gives the command the same argument order on each run, whatever order the component
  // list comes in.
  std::sort(components.begin(), components.end());
  args.insert(args.end(), components.begin(), components.end());
  // A pattern that matches nothing fails the run; what it printed still counts.
  sys::Captured out = sys::Output("dpkg-query", args);
  std::map<std::string, std::string> installed;
  for (std::string_view l : trimmedLines(out.text)) {
    std::vector<std::string_view> f = splitAt(l, "\t");
    // dpkg-query also lists packages it merely remembers, such as removed ones with configuration
    // left behind, so the status field decides. A line without exactly three tab-separated fields
    // is ignored.
    if (f.size() == 3 && statusIsInstalled(f[2])) installed[std::string(f[0])] = std::string(f[1]);
  }
  return installed;
}

std::vector<std::string> aptVersions(const std::string& name) {
  sys::Captured out = sys::Output("apt-cache", {"madison", name});
  std::vector<std::string> versions;
  // A failed run gives an empty list, which the caller cannot tell from a package without
  // versions.
  if (out.err) return versions;
  std::set<std::string> seen;
  for (std::string_view l : trimmedLines(out.text)) {
    std::vector<std::string_view> f = splitAt(l, "|");
    // madison prints "name | version | source" with padding around the fields, hence the trimming
    // before the name is compared.
    if (f.size() < 3 || base::ascii::TrimSpace(f[0]) != name) continue;
    std::string v(base::ascii::TrimSpace(f[1]));
    // The same version is printed once for each source that offers it; only the first is kept.
    if (!v.empty() && seen.insert(v).second) versions.push_back(v);
  }
  sortNewestFirst(versions);
  return versions;
}

// ---- the Packages index ----

// The published index is read without a signature: a name or version
// outside Debian's syntax is never taken (nor ever printed to a terminal).
bool isLower(char c) { return c >= 'a' && c <= 'z'; }

// Needs at least two characters and a lower-case letter or digit in front, so the empty string
// fails too; endStanza relies on that.
bool debianName(std::string_view s) {
  if (s.size() < 2 || !(isLower(s[0]) || isDigit(s[0]))) return false;
  for (char c : s)
    if (!(isLower(c) || isDigit(c) || c == '+' || c == '-' || c == '.')) return false;
  return true;
}

// The leading digit is required: "1:2.3-1~deb12" passes and "v2.3" does not.
bool debianVersion(std::string_view s) {
  if (s.empty() || !isDigit(s[0])) return false;
  for (char c : s)
    if (!(isLower(c) || isDigit(c) || (c >= 'A' && c <= 'Z') || c == '.' || c == '+' || c == '~' || c == '-' ||
          c == ':'))
      return false;
  return true;
}

// Stores the pair only when both fields are valid, then clears them so that nothing leaks into the
// next stanza. Calling it with no stanza open is harmless, since the empty name is refused;
// repeated blank lines and the extra call in Finish depend on this.
void packagesIndexParser::endStanza() {
  if (debianName(package_) && debianVersion(version_)) table_[package_].push_back(version_);
  package_.clear();
  version_.clear();
}

void packagesIndexParser::line(std::string_view l) {
  // Done before the empty check so that a blank line ending in CRLF still closes its stanza.
  if (l.ends_with('\r')) l.remove_suffix(1);
  if (l.empty()) return endStanza();
  if (l.front() == ' ' || l.front() == '\t') return;
  // Both prefixes are nine characters long including the space, which is where the 9 comes from.
  // The values are copied because the line is a view into a buffer that will be reused.
  if (l.starts_with("Package: "))
    package_ = std::string(base::ascii::TrimSpace(l.substr(9)));
  else if (l.starts_with("Version: "))
    version_ = std::string(base::ascii::TrimSpace(l.substr(9)));
}

// Pieces may break anywhere: "Pack" is kept in pending_ until a later "age: x" and its newline
// complete the line. After a line that is too long the parser stays failed, and each further call
// returns the same error.
base::Error packagesIndexParser::Feed(std::string_view piece) {
  if (failed_) return base::New("bufio.Scanner: token too long");
  while (!piece.empty()) {
    size_t nl = piece.find('\n');
    if (nl == std::string_view::npos) {
      pending_.append(piece);
      // Checked even without a newline, so that an endless line is refused early instead of
      // growing pending_ until the input ends.
      if (pending_.size() > kMaxLine) {
        failed_ = true;
        return base::New("bufio.Scanner: token too long");
      }
      return nullptr;
    }
    // A line lying wholly inside the piece is parsed in place; only lines split across pieces are
    // copied.
    if (pending_.empty()) {
      if (nl > kMaxLine) {
        failed_ = true;
        return base::New("bufio.Scanner: token too long");
      }
      line(piece.substr(0, nl));
    } else {
      pending_.append(piece.substr(0, nl));
      if (pending_.size() > kMaxLine) {
        failed_ = true;
        return base::New("bufio.Scanner: token too long");
      }
      line(pending_);
      pending_.clear();
    }
    piece.remove_prefix(nl + 1);
  }
  return nullptr;
}

base::Error packagesIndexParser::Finish() {
  if (failed_) return base::New("bufio.Scanner: token too long");
  // The input may end without a newline or a closing blank line. The leftover line is parsed
  // first, then the open stanza is closed; in the other order, a Version on the last line would be
  // lost.
  if (!pending_.empty()) line(pending_);
  pending_.clear();
  endStanza();
  return nullptr;
}

// A read of 0 bytes finishes the parser. On failure, partial, if given, receives the stanzas
// completed before the error; on success it is left untouched.
base::Result<versionTable> parsePackagesIndex(const std::function<base::Result<size_t>(char*, size_t)>& read,
                                              versionTable* partial) {
  packagesIndexParser parser;
  std::string buf(64 << 10, '\0');
  for (;;) {
    auto n = read(buf.data(), buf.size());
    base::Error err = n ? parser.Feed(std::string_view(buf.data(), *n)) : n.error();
    if (!err && n && *n == 0) err = parser.Finish();
    if (err) {
      if (partial) *partial = std::move(parser.table());
      return base::Fail(err);
    }
    if (*n == 0) return std::move(parser.table());
  }
}

versionTable sortedVersions(versionTable t) {
  for (auto& [name, versions] : t) {
    std::vector<std::string> unique;
    std::set<std::string> seen;
    // The set takes a copy of each string before the original is moved into unique, so the two
    // steps must stay in this order.
    for (std::string& v : versions)
      if (seen.insert(v).second) unique.push_back(std::move(v));
    sortNewestFirst(unique);
    versions = std::move(unique);
  }
  return t;
}

gunzipStream::gunzipStream(std::function<base::Error(std::string_view)> sink) : sink_(std::move(sink)) {}

gunzipStream::~gunzipStream() = default;

base::Error gunzipStream::Feed(std::string_view piece) {
  z_.SetInput(piece);
  char out[64 << 10];
  while (!z_.Pending().empty()) {
    // The end of a member is acted on only when more input is there. A stream that stops exactly
    // at a member's end therefore keeps ended_ set, and Finish accepts it.
    if (ended_) {
      // Another member follows the one that ended.
      z_.NextMember();
      ended_ = false;
      memberOut_ = 0;
    }
    any_ = true;
    const base::Inflater::Step step = z_.Inflate(out, sizeof out);
    memberOut_ += step.produced;
    // Failing before the current member has produced output is reported as a bad header, later as
    // corrupt data. The count restarts with each member.
    if (step.err) return base::New(memberOut_ == 0 ? "gzip: invalid header" : "flate: corrupt input");
    if (step.produced)
      if (base::Error err = sink_(std::string_view(out, step.produced))) return err;
    if (step.ended) ended_ = true;
    else if (step.Stalled()) break;
    // With output space left and no end, the input is used up.
    if (!ended_ && step.produced < sizeof out && z_.Pending().empty()) break;
  }
  return nullptr;
}

base::Error gunzipStream::Finish() {
  // No input at all is told apart from a stream cut off inside a member, which is the case below.
  if (!any_) return base::New("EOF");
  if (!ended_) return base::New("unexpected EOF");
  return nullptr;
}

base::Result<versionTable> fetchPackagesIndex(const std::string& channel) {
  auto repo = repoURL();
  if (!repo) return base::Fail(repo.error());
  const std::string url = base::Sprintf("%s/dists/%s/main/binary-amd64/Packages.gz", *repo, channel);
  packagesIndexParser parser;
  gunzipStream gz([&](std::string_view text) { return parser.Feed(text); });
  base::Error streamErr;
  http::Outgoing req{.url = url, .timeout = std::chrono::milliseconds(30000)};
  req.on_body = [&](const http::Answer& head, std::string_view piece) {
    // The body of an error answer is not gzip data, so it is kept away from the inflater.
    if (head.status != 200) return false;
    streamErr = gz.Feed(piece);
    return !streamErr;
  };
  auto answer = indexCall(req);
  if (!answer) return base::Fail(base::Errorf("could not read the %s catalogue: %v", channel, answer.error()));
  // Comes before the stream checks: with another status nothing was inflated, and gz.Finish would
  // report a bare "EOF" instead of the HTTP status.
  if (answer->status != 200)
    return base::Fail(base::Errorf("could not read the %s catalogue: %s returned HTTP %d", channel, url,
                                   static_cast<int64_t>(answer->status)));
  if (streamErr) return base::Fail(streamErr);
  // The gzip end is checked before the parser is finished, so a truncated download is an error and
  // never a shorter catalogue.
  if (base::Error err = gz.Finish()) return base::Fail(err);
  if (base::Error err = parser.Finish()) return base::Fail(err);
  return std::move(parser.table());
}

std::vector<std::string> aptListFiles(const std::string& channel) {
  auto repo = repoURL();
  // No error is reported here; availableVersions then turns to fetchPackagesIndex, which asks for
  // the same URL and returns the failure.
  if (!repo) return {};
  // apt names its list files after the source with slashes turned into underscores. The star spans
  // the component and architecture, as in "_dists_stable_main_binary-amd64_Packages".
  const std::string pattern =
      paths::At("/var/lib/apt/lists/") + repoHost(*repo) + "_dists_" + channel + "_*_Packages";
  glob_t g{};
  std::vector<std::string> files;
  if (::glob(pattern.c_str(), 0, nullptr, &g) == 0)
    for (size_t i = 0; i < g.gl_pathc; i++) files.emplace_back(g.gl_pathv[i]);
  ::globfree(&g);
  return files;
}

availableAnswer availableVersions(const std::string& channel) {
  versionTable merged;
  for (const std::string& file : aptListFiles(channel)) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    // A list that cannot be opened is skipped, but a read error further down fails the whole call.
    // If no list yields a package, the published index is used.
    if (fd < 0) continue;
    auto table = parsePackagesIndex([fd, &file](char* buf, size_t n) -> base::Result<size_t> {
      for (;;) {
        ssize_t got = ::read(fd, buf, n);
        if (got >= 0) return static_cast<size_t>(got);
        // A read interrupted by a signal is repeated; other errors become the parser's error, with
        // errno turned into text before close can change it.
        if (errno != EINTR) return base::Fail(base::Errorf("read %s: %s", file, std::string(strerror(errno))));
      }
    });
    ::close(fd);
    if (!table) return {.err = table.error()};
    for (auto& [name, versions] : *table) {
      auto& into = merged[name];
      into.insert(into.end(), versions.begin(), versions.end());
    }
  }
  // Several lists can name the same package, so the joined versions may repeat and be out of order
  // until sortedVersions has run.
  if (!merged.empty()) return {.versions = sortedVersions(std::move(merged)), .source = "apt"};
  auto index = fetchPackagesIndex(channel);
  if (!index) return {.err = index.error()};
  return {.versions = sortedVersions(std::move(*index)), .source = "index"};
}

// ---- the operation ----

base::Result<VersionsView> nodeVersions(opreg::Ctx&, const NodeVersionsParams& p) {
  // Taken once, so all support states in one answer are judged at the same moment.
  const base::Time now = base::Time::Now();
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  std::string channel = node->Updates.ChannelName();
  if (!p.Channel.empty()) {
    // The channel ends up in a file pattern and in a URL path, so a name IsChannel does not accept
    // is refused here. An empty parameter keeps the node's own channel.
    if (!state::UpdatesConfig::IsChannel(p.Channel)) {
      std::vector<std::string> names(std::begin(state::UpdatesConfig::kChannels),
                                     std::end(state::UpdatesConfig::kChannels));
      return base::Fail(opreg::Fail("invalid_parameter", "channel",
                                    base::Sprintf("unknown channel %q (valid: %s)", p.Channel, textfmt::Join(names, ", "))));
    }
    channel = p.Channel;
  }
  VersionsView v{.Node = node->Hostname, .Channel = channel, .Kelvctl = std::string(opreg::Version()),
                 .Protocol = std::string(opreg::Protocol), .Webserver = node->Webserver};
  if (node->HasRole("db")) {
    v.Engine = state::DBSpec(*node).Label;
    // For mysql only the engine label is filled in; the series fields stay empty and are left out
    // of the text.
    if (state::DBEngine(*node) != "mysql") {
      state::DBSeriesSpec s = state::DBSeriesSpecOf(*node);
      v.Series = s.ID;
      v.SeriesEOL = s.EOL;
      v.SeriesSupport = state::DBSeriesSupport(now, s);
    }
  }
  const std::map<std::string, std::string> installed = installedVersions();
  versionTable available;
  if (p.Available) {
    availableAnswer a = availableVersions(channel);
    // An unreadable catalogue does not fail the operation: the installed versions are still shown,
    // with the error as a note and no source.
    if (a.err)
      v.Notes.push_back(a.err.Message());
    else {
      available = std::move(a.versions);
      v.Source = a.source;
    }
  }
  // The union of both sides, each name once: a package appears if it is installed, available or
  // both. The set also yields names in alphabetical order, which the stable sort below keeps for
  // ties.
  std::set<std::string> names;
  for (const auto& [name, _] : installed)
    if (!catalogueKind(name).empty()) names.insert(name);
  for (const auto& [name, _] : available)
    if (!catalogueKind(name).empty()) names.insert(name);
  for (const std::string& name : names) {
    PackageVersions pv{.Name = name, .Kind = catalogueKind(name)};
    if (auto it = installed.find(name); it != installed.end()) pv.Installed = it->second;
    if (auto it = available.find(name); it != available.end()) pv.Available = it->second;
    // Database servers are asked of apt by name, and the answer replaces whatever the table held
    // for them.
    if (p.Available && pv.Kind == "database") pv.Available = aptVersions(name);
    // Components are shown only as installed; with the list emptied they can never be marked
    // upgradable.
    if (pv.Kind == "component") pv.Available.clear();
    // The full number is recorded before the list is cut, because Text computes the "older" count
    // from it.
    pv.AvailableCount = static_cast<int64_t>(pv.Available.size());
    if (pv.Available.size() > kShownAvailable) pv.Available.resize(kShownAvailable);
    pv.Series = seriesOf(name, pv.Installed, pv.Available);
    if (pv.Kind == "php" || pv.Kind == "lsphp") {
      state::PHPSeriesSpec s = state::PHPSeriesSpecOf(pv.Series);
      pv.SeriesSupport = state::PHPSeriesSupport(now, s);
      pv.SeriesEOL = s.SecurityUntil;
      pv.SeriesNote = state::PHPSeriesNote(now, s);
    }
    // Cutting the list kept its front, so this compares the newest version with the installed one:
    // 1.4.0 against 1.3.2 is an upgrade, while equal versions or a package not installed are not.
    pv.Upgradable = !pv.Available.empty() && !pv.Installed.empty() && CompareVersions(pv.Available.front(), pv.Installed) > 0;
    v.Packages.push_back(std::move(pv));
  }
  // Groups by kind, then puts the higher series first, so PHP 8.4 stands above 8.3.
  std::stable_sort(v.Packages.begin(), v.Packages.end(), [](const PackageVersions& a, const PackageVersions& b) {
    int ra = rankOf(a.Kind), rb = rankOf(b.Kind);
    if (ra != rb) return ra < rb;
    return CompareVersions(a.Series, b.Series) > 0;
  });
  return v;
}

std::string VersionsView::Text() const {
  std::vector<std::string> lines = {"node          " + Node, "channel       " + Channel, "kelvctl       " + Kelvctl};
  if (!Protocol.empty()) lines.push_back(base::Sprintf("protocol      %s (the /v1 contract revision this agent speaks)", Protocol));
  if (!Webserver.empty()) lines.push_back("webserver     " + Webserver);
  if (!Engine.empty()) lines.push_back("db engine     " + Engine);
  if (!Series.empty()) lines.push_back(base::Sprintf("db series     %s (%s, end of life %s)", Series, SeriesSupport, SeriesEOL));
  if (!Source.empty())
    lines.push_back(base::Sprintf("available     read from %s",
                                  Source == "apt" ? "this node's apt lists"
                                                  : "the published index over HTTPS (not verified against this node's keyring)"));
  for (const kindRow& k : kKinds) {
    bool any = false;
    for (const PackageVersions& p : Packages) {
      if (p.Kind != k.kind) continue;
      // The heading waits for the first package of its kind, so empty sections print nothing.
      if (!any) {
        lines.push_back("");
        lines.push_back(std::string(k.title));
        any = true;
      }
      std::vector<std::string> shown(p.Available.begin(),
                                     p.Available.begin() + static_cast<ptrdiff_t>(std::min(p.Available.size(), kShownInText)));
      // Based on AvailableCount, not on the list's size, since the list itself was already
      // shortened.
      std::string older = p.AvailableCount > static_cast<int64_t>(shown.size())
                              ? base::Sprintf(" (+%d older)", p.AvailableCount - static_cast<int64_t>(shown.size()))
                              : "";
      lines.push_back(base::Sprintf("  %-6s %-22s %-20s %s%s%s%s", p.Series.empty() ? "-" : p.Series, p.Name,
                                    p.Installed.empty() ? "-" : p.Installed, textfmt::joinOr(shown, "-"), older,
                                    p.Upgradable ? "  (upgrade available)" : "",
                                    p.SeriesSupport.empty() ? "" : "  [" + p.SeriesSupport + "]"));
    }
  }
  for (const std::string& n : Notes) {
    lines.push_back("");
    lines.push_back("note: " + n);
  }
  return textfmt::Join(lines, "\n");
}

void registerVersions() {
  opreg::Register<NodeVersionsParams, VersionsView>(
      {.Name = "node.versions", .Summary = "Show installed and installable package versions", .Method = "GET",
       .Path = "/v1/versions", .CLI = "versions"},
      nodeVersions);
}

}  // namespace kelvra::update
