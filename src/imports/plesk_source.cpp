/*
 * Finds, checks and fetches Plesk subscription backups, either from a directory on this node or
 * from a Plesk server over SSH. For a directory, List turns file names and manifests into accounts
 * whose Ref is a path, and Check and Fetch open that path anew, so either can find it changed or
 * gone. For a server, the account carries just the subscription's name, and Check and Fetch each
 * build a shell script around it. The export is written on the server during Fetch. Both kinds
 * sort their accounts by name and report an empty listing as the failure empty_source.
 */
#include "imports/plesk_source.hpp"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <cerrno>
#include <set>

#include "base/ascii.hpp"
#include "base/cleanpath.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "foreign/mapping.hpp"
#include "foreign/plesk_model.hpp"
#include "foreign/plesk_read.hpp"
#include "homedoor/door.hpp"
#include "homedoor/opennamed.hpp"
#include "imports/cp_source.hpp"
#include "imports/probe.hpp"
#include "opreg/failure.hpp"
#include "textfmt/text.hpp"

namespace kelvra::imports {

namespace {

bool isManifestName(std::string_view name) { return name.starts_with("backup_info_") && name.ends_with(".xml"); }

}  // namespace

// Drops at most one known extension, then matches what is left. A name without an extension passes
// too, which lets List use this for unpacked directories. The subscription is returned as it was
// written and is not validated, so callers run validDomainName on it.
pleskExportName pleskArchiveName(std::string_view name) {
  for (std::string_view ext : {".tar.gz", ".tar.zst", ".tgz", ".tar", ".zip"}) {
    if (name.ends_with(ext)) {
      name.remove_suffix(ext.size());
      break;
    }
  }
  // The lazy group leaves an optional second stamp out of the name:
  // "backup_example.com_2405011200_2405021200" gives "example.com", where a greedy group would
  // give "example.com_2405011200".
  static const RE2 pattern(R"(^backup_(.+?)_(\d{10})(?:_\d{10})?$)");
  std::string sub;
  if (!RE2::FullMatch(name, pattern, &sub)) return {};
  return {.Subscription = sub, .OK = true};
}

std::string pleskDirSubscription(const homedoor::Door& dir, std::vector<std::string> manifests) {
  if (manifests.empty()) return "";
  // Shorter paths come first and equal lengths go by byte order, so the choice does not hang on
  // the order of the listing. For example, backup_info_1.xml goes before backup_info_22.xml.
  std::stable_sort(manifests.begin(), manifests.end(), [](const std::string& x, const std::string& y) {
    return x.size() != y.size() ? x.size() < y.size() : x < y;
  });
  // Just the first manifest is tried; when it cannot be used, the others are not a fallback. The
  // size limit and the DOCTYPE test both come before the parser sees the data.
  auto data = dir.Read(manifests.front(), foreign::kPleskManifestMax);
  if (!data || data->empty() || foreign::pleskRefuseDoctype(manifests.front(), *data)) return "";
  auto parsed = foreign::parsePleskManifest(*data);
  if (!parsed || parsed->Domains.size() != 1) return "";
  // The manifest's spelling is normalised before it is validated, so " Two.Example " becomes
  // "two.example" and passes.
  const std::string name = base::ascii::ToLower(base::ascii::TrimSpace(parsed->Domains.front().Domain->Name));
  return foreign::validDomainName(name) ? name : "";
}

// ---- the directory source ------------------------------------------------------------

namespace {

// The source's directory, opened as the administrator named it and read
// through its descriptor from here on: nothing in it is followed.
base::Result<homedoor::Door> openSourceDir(const std::string& dir) {
  // Every failure to open gets the code not_found, and the message carries the actual cause.
  auto opened = homedoor::OpenNamedDir(dir);
  if (!opened) return base::Fail(sourceFail("not_found", opened.error().Message()));
  const std::string path = opened->path;
  return homedoor::Door::Adopt(std::move(opened->fd), path, opened->owner);
}

}  // namespace

// Entries that cannot be used are skipped, with or without a warning, and do not fail the listing.
// It fails when the directory cannot be opened or read, or when nothing usable is left.
base::Result<std::vector<importSourceAccount>> pleskDirSource::List(const opreg::Ctx* ctx) const {
  auto door = openSourceDir(Dir);
  if (!door) return base::Fail(door.error());
  auto entries = door->List("");
  if (!entries) return base::Fail(sourceFail("not_found", entries.error().Message()));
  std::vector<importSourceAccount> out;
  const auto add = [&](const std::string& sub, const std::string& name) {
    out.push_back({.User = sub, .Domain = sub, .Ref = Dir + "/" + name});
  };
  for (const auto& e : *entries) {
    if (e.dir) {
      auto inside = door->List(e.name);
      std::vector<std::string> manifests;
      if (inside) {
        for (const auto& m : *inside) {
          // The door is opened on the source directory, so the paths it reads need the entry's
          // name in front. Manifests deeper than this one level are not looked for.
          if (!m.dir && isManifestName(m.name)) manifests.push_back(e.name + "/" + m.name);
        }
      }
      // Also the way out for a directory that could not be listed, which is therefore skipped
      // silently like one without a manifest.
      if (manifests.empty()) continue;
      std::string sub = pleskDirSubscription(*door, manifests);
      if (sub.empty()) {
        // The manifest has the first word, and the directory's name is used when it gives no
        // single valid domain. A manifest with two domains in backup_four.example_2405011200 is
        // thus listed as four.example.
        const pleskExportName n = pleskArchiveName(e.name);
        if (n.OK && foreign::validDomainName(n.Subscription)) sub = n.Subscription;
      }
      if (sub.empty()) {
        opreg::Warnf(ctx, "warning: %s holds a manifest but no single subscription could be read from it; it is skipped",
                     e.name);
        continue;
      }
      add(sub, e.name);
      continue;
    }
    // Has to come before the name test, because pleskArchiveName strips .zip and would accept the
    // file.
    if (e.name.ends_with(".zip")) {
      opreg::Warnf(ctx,
                   "warning: %s is a zip export, which this import does not read; unpack it into a directory and run "
                   "again",
                   e.name);
      continue;
    }
    const pleskExportName n = pleskArchiveName(e.name);
    // A name of another form, such as notes.txt, is taken as unrelated and passed over silently.
    // One of the right form with an invalid domain gets a warning, since it was probably meant to
    // be imported.
    if (!n.OK) continue;
    if (foreign::validDomainName(n.Subscription)) {
      add(n.Subscription, e.name);
    } else {
      opreg::Warnf(ctx,
                   "warning: %s is not named after a subscription (backup_<domain>_<stamp>.tar) and is skipped; the "
                   "name becomes a directory here",
                   e.name);
    }
  }
  // Several exports of one subscription all stay in the list, in the order the directory gave
  // them.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.User < b.User; });
  if (out.empty()) {
    return base::Fail(sourceFail("empty_source", base::Sprintf("%s holds no Plesk backups (expected files named "
                                                               "backup_<subscription>_<yymmddhhmm>.tar, or unpacked "
                                                               "backup directories)",
                                                               Dir)));
  }
  return out;
}

namespace {

// An account's backup as a directory, opened by the rules of a named one;
// nothing when it is no directory (a file: the file rules take it).
base::Result<std::optional<homedoor::NamedDir>> backupDir(const importSourceAccount& a) {
  auto d = homedoor::OpenNamedDir(a.Ref);
  if (d) return std::optional<homedoor::NamedDir>(std::move(*d));
  // "Not a directory" is an answer and no failure: the empty optional sends the caller on to the
  // file rules. Callers therefore test the result first and the optional inside it second.
  if (base::Is(d.error(), homedoor::ErrNotDir())) return std::optional<homedoor::NamedDir>();
  return base::Fail(d.error());
}

}  // namespace

base::Result<std::vector<ImportCheck>> pleskDirSource::Check(const opreg::Ctx*, const importSourceAccount& a) const {
  auto d = backupDir(a);
  // A refusal becomes a FAIL row, so the check still returns its table. A missing path goes on to
  // fileRow, which words that failure itself.
  if (!d && !homedoor::Missing(d.error()))
    return std::vector<ImportCheck>{
        {.Resource = "archive", .Name = a.User, .Status = "FAIL", .Detail = d.error().Message()}};
  if (d && *d) {
    return std::vector<ImportCheck>{
        {.Resource = "archive", .Name = base::PathBase(a.Ref), .Status = "OK", .Detail = "unpacked backup directory"}};
  }
  return std::vector<ImportCheck>{fileRow("archive", a)};
}

base::Result<importFetch> pleskDirSource::Fetch(const opreg::Ctx*, const importSourceAccount& a,
                                                const std::string&) const {
  auto d = backupDir(a);
  if (!d && !homedoor::Missing(d.error())) return base::Fail(sourceFail("not_found", d.error().Message()));
  if (d && *d) {
    // Taken before the NamedDir is moved away below. It is the directory's own size and not the
    // sum of the files in it.
    const int64_t bytes = (*d)->st.st_size;
    return importFetch{.Label = base::PathBase(a.Ref), .Source = a.Ref, .Bytes = bytes,
                       .Dir = std::make_shared<const homedoor::NamedDir>(std::move(**d))};
  }
  return fetchFile(a);
}

// ---- the native source ---------------------------------------------------------------

std::vector<importSourceAccount> parsePleskSubscriptionList(std::string_view text) {
  std::vector<importSourceAccount> out;
  std::set<std::string> seen;
  for (const std::string& line : splitLines(text)) {
    const std::string name = base::ascii::ToLower(base::ascii::TrimSpace(line));
    // The insert comes last, so that blank and invalid names do not reach the set. With
    // "A.EXAMPLE" followed by "a.example", the second insert fails and the line is dropped.
    if (name.empty() || !foreign::validDomainName(name) || !seen.insert(name).second) continue;
    out.push_back({.User = name, .Domain = name, .UserType = "user"});
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.User < b.User; });
  return out;
}

base::Result<std::vector<importSourceAccount>> pleskNativeSource::List(const opreg::Ctx*) const {
  const std::string tool = shellQuote(kPleskTool);
  auto listed = SSH.Output("set -e; LC_ALL=C\n[ -x " + tool + " ] || exit 9\n" + tool + " bin subscription --list\n");
  if (listed.err) {
    // Ties in with the "exit 9" in the script above, which marks a missing or non-executable tool.
    // The two must change together, or the plain explanation is lost and the raw SSH error is
    // returned.
    if (listed.err.Message().find("exit status 9") != std::string::npos) {
      return base::Fail(sourceFail(
          "not_plesk", base::Sprintf("%s has no %s: it does not look like a Plesk server (or this login cannot run it "
                                     "— native mode needs root)",
                                     SSH.Target, kPleskTool)));
    }
    return base::Fail(listed.err);
  }
  auto accounts = parsePleskSubscriptionList(listed.out);
  if (accounts.empty()) {
    return base::Fail(sourceFail(
        "empty_source",
        base::Sprintf("%s lists no subscriptions (`plesk bin subscription --list` printed none)", SSH.Target)));
  }
  return accounts;
}

// The script prints one line per key, and Check looks the same keys up again. The workdir probe
// creates the directory on the source and has to run before the free space probe, since df needs
// an existing path.
std::string pleskNativeSource::checkScript(std::string_view subscription) const {
  const std::string tool = shellQuote(kPleskTool);
  // Under set -e a failed assignment would end the script, hence the "|| v=" fallback to a blank
  // value. The grep compares whole lines as fixed text, so "a.example" is not found in
  // "b.a.example" and its dot matches nothing but a dot.
  return "set -e; LC_ALL=C\n"
         "d=" + shellQuote(subscription) + "; w=" + shellQuote(WorkDir) + "\n" +
         probeLine("plesk", "[ -x " + tool + " ]") +
         "v=$(" + tool + " version 2>/dev/null | head -1) || v=\n" +
         "printf 'version\\t%s\\n' \"$v\"\n" +
         probeLine("subscription", tool + " bin subscription --list 2>/dev/null | grep -qxF -- \"$d\"") +
         probeLine("workdir", "mkdir -p \"$w\" 2>/dev/null") + freeProbe("\"$w\"") +
         usedProbe("webspace", "/var/www/vhosts/\"$d\"");
}

base::Result<std::vector<ImportCheck>> pleskNativeSource::Check(const opreg::Ctx*,
                                                                const importSourceAccount& a) const {
  auto probed = SSH.Output(checkScript(a.User));
  // A script that could not be run fails the whole check, while a test answered "no" just gives a
  // FAIL row.
  if (probed.err) return base::Fail(probed.err);
  const Probe p = Probe::of(probed.out);
  const std::string version = p.value("version");
  return std::vector<ImportCheck>{
      p.yes("plesk", a.User, "plesk", version.empty() ? std::string(kPleskTool) : version),
      p.yes("subscription", a.User, "subscription", "listed by `plesk bin subscription --list`"),
      p.yes("work dir", a.User, "workdir", WorkDir + " is writable"),
      diskRow(WorkDir, p.kilobytes("free"), p.kilobytes("webspace"), "free space on the source could not be read",
              "%s free, the webspace alone is %s — pleskbackup cannot write the export; free space on the source or "
              "migrate this subscription from an export made elsewhere",
              "%s free, webspace %s"),
  };
}

// The old export is removed first, so the test for a non-empty file cannot be met by a leftover of
// an earlier run. The tool's own output is discarded because the script's standard output must
// hold the path alone. The file name has no stamp, so each subscription has one export in the work
// directory at a time.
std::string pleskNativeSource::fetchScript(std::string_view subscription) const {
  return "set -e; LC_ALL=C\n"
         "unset PLESK_BACKUP_PASSWORD\n"
         "d=" + shellQuote(WorkDir) + "; s=" + shellQuote(subscription) + "\n" +
         "mkdir -p \"$d\"; chmod 700 \"$d\"\n"
         "f=\"$d/backup_$s.tar\"\n"
         "rm -f \"$f\"\n"
         "if ! " + shellQuote(kPleskTool) +
         " bin pleskbackup --domains-name \"$s\" -exclude-logs -output-file \"$f\" >/dev/null 2>&1; then\n" +
         "  echo \"pleskbackup failed for $s\" >&2; exit 8\n"
         "fi\n"
         "if [ ! -s \"$f\" ]; then echo \"pleskbackup wrote no export for $s in $d\" >&2; exit 9; fi\n"
         "printf '%s\\n' \"$f\"\n";
}

base::Result<importFetch> pleskNativeSource::Fetch(const opreg::Ctx* ctx, const importSourceAccount& a,
                                                   const std::string&) const {
  // Logged before the script starts, because the next statement waits until the whole export has
  // been written.
  opreg::Logf(ctx, "%s: asking Plesk for a backup of the subscription %s", SSH.Target, a.User);
  return streamReported(ctx, SSH, SSH.Output(fetchScript(a.User)),
                        base::Sprintf("Plesk did not produce a backup of %s on %s", a.User, SSH.Target),
                        base::Sprintf("Plesk reported no backup for %s on %s", a.User, SSH.Target));
}

}  // namespace kelvra::imports
