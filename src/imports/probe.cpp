/*
 * Writes the shell fragments that question a source, reads their answers and turns them into check
 * rows, and also gives directory sources their file check and fetch. A fragment prints a key, a
 * tab and a value; Probe::of parses the collected output into a map, and the other Probe methods
 * look values up by key. The key must therefore be the same in the script and in the reader. A
 * missing answer raises no error and reads as empty, zero or FAIL. For local files, fileRow and
 * fetchFile both go through backupSize, so they accept and refuse the same paths.
 */
#include "imports/probe.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "base/cleanpath.hpp"
#include "base/oserror.hpp"

#include "base/fmt.hpp"
#include "base/strconv.hpp"
#include "homedoor/opennamed.hpp"
#include "imports/ssh.hpp"
#include "opreg/failure.hpp"
#include "textfmt/text.hpp"

namespace kelvra::imports {

base::Error sourceFail(std::string code, std::string message) {
  return opreg::Fail(std::move(code), "source", std::move(message));
}

// Blank lines are kept, but a final newline adds none: "a\r\n\nb\n" gives "a", "" and "b".
std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.emplace_back(line);
  }
  return out;
}

// Empty fields are kept, so positions stay fixed: "zed\t\tx" gives three fields, and an empty line
// gives one empty field.
std::vector<std::string> splitTabs(const std::string& line) {
  std::vector<std::string> f;
  for (size_t start = 0;;) {
    const size_t tab = line.find('\t', start);
    f.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) break;
    start = tab + 1;
  }
  return f;
}

Probe Probe::of(std::string_view output) { return Probe{parseTabbed(output)}; }

std::string Probe::value(const std::string& key) const {
  const auto it = kv.find(key);
  return it == kv.end() ? std::string() : it->second;
}

// Missing, unreadable and negative values all become 0, which diskRow takes as "not known".
int64_t Probe::kilobytes(const std::string& key) const {
  auto n = base::ParseInt(value(key));
  return n && *n > 0 ? *n : 0;
}

ImportCheck Probe::yes(std::string resource, std::string name, const std::string& key, std::string detail) const {
  return ImportCheck{.Resource = std::move(resource), .Name = std::move(name),
                     .Status = value(key) == "yes" ? "OK" : "FAIL", .Detail = std::move(detail)};
}

// Both arguments are pasted in as they are: the key must hold no quote or percent sign, and the
// caller quotes what goes into the test. As an if condition, a failing test does not end a script
// under set -e.
std::string probeLine(std::string_view key, std::string_view test) {
  const std::string k(key);
  return "if " + std::string(test) + "; then printf '" + k + "\\tyes\\n'; else printf '" + k + "\\tno\\n'; fi\n";
}

// With -P, df keeps each file system on one line, so the second line holds the figures and its
// fourth field the free kilobytes.
std::string freeProbe(std::string_view dir) {
  return "f=$(df -Pk " + std::string(dir) + " 2>/dev/null | awk 'NR==2 {print $4}') || f=\n"
         "printf 'free\\t%s\\n' \"$f\"\n";
}

std::string usedProbe(std::string_view key, std::string_view path) {
  return "k=$(du -sk " + std::string(path) + " 2>/dev/null | awk '{print $1}') || k=\n"
         "printf '" + std::string(key) + "\\t%s\\n' \"$k\"\n";
}

// The script around it must have set u first. An unknown user leaves h blank, which skips du and
// prints an empty value.
std::string homeProbe() {
  return "h=$(getent passwd \"$u\" 2>/dev/null | cut -d: -f6) || h=\n"
         "k=; if [ -n \"$h\" ]; then k=$(du -sk \"$h\" 2>/dev/null | awk '{print $1}') || k=; fi\n"
         "printf 'home\\t%s\\n' \"$k\"\n";
}

ImportCheck diskRow(std::string name, int64_t freeKB, int64_t usedKB, std::string_view unknown,
                    std::string_view tooSmall, std::string_view enough) {
  const std::string freeText = textfmt::humanBytes(freeKB * 1024), usedText = textfmt::humanBytes(usedKB * 1024);
  ImportCheck disk{.Resource = "disk", .Name = std::move(name)};
  // Unknown free space is sorted out before the comparison, or 0 would count as a full disk. An
  // unknown used size does not block: 500 free against 800 used fails, 500 against 0 passes.
  if (freeKB == 0) {
    disk.Status = "WARN";
    disk.Detail = std::string(unknown);
  } else if (usedKB > 0 && freeKB < usedKB) {
    disk.Status = "FAIL";
    disk.Detail = base::Sprintf(tooSmall, freeText, usedText);
  } else {
    disk.Status = "OK";
    disk.Detail = base::Sprintf(enough, freeText, usedText);
  }
  return disk;
}

namespace {

// The account's backup file looked at as it will be opened (homedoor
// OpenNamed: no link of an account's, no FIFO held open); the failure as
// "stat <ref>: <cause>" or the door's refusal.
base::Result<int64_t> backupSize(const std::string& ref) {
  auto named = homedoor::OpenNamed(ref, -1, homedoor::Pipes::look);
  if (named) return static_cast<int64_t>(named->st.st_size);
  // A refusal by the door gets code 0 and keeps its own message; other errors with an errno are
  // reworded as a stat failure on the path.
  const int code = base::Is(named.error(), homedoor::ErrRefused()) ? 0 : base::ErrnoOf(named.error());
  return base::Fail(code ? base::PathError("stat", ref, code) : named.error());
}

}  // namespace

ImportCheck fileRow(std::string resource, const importSourceAccount& a) {
  auto size = backupSize(a.Ref);
  if (!size)
    return {.Resource = std::move(resource), .Name = a.User, .Status = "FAIL", .Detail = size.error().Message()};
  return {.Resource = std::move(resource), .Name = base::PathBase(a.Ref), .Status = "OK",
          .Detail = textfmt::humanBytes(*size)};
}

base::Result<importFetch> fetchFile(const importSourceAccount& a) {
  auto size = backupSize(a.Ref);
  if (!size) return base::Fail(sourceFail("not_found", size.error().Message()));
  const std::string ref = a.Ref;
  // Captures the path by value because the account may be gone when the stream is opened. The file
  // is opened anew at that point, so Bytes is the size seen earlier.
  return importFetch{.Label = base::PathBase(ref),
                     .Source = ref,
                     .Open = [ref] { return foreign::openBackupStream(ref); },
                     .Bytes = *size};
}

base::Result<std::vector<ImportCheck>> dirSource::Check(const opreg::Ctx*, const importSourceAccount& a) const {
  return std::vector<ImportCheck>{fileRow(resource_, a)};
}

base::Result<importFetch> dirSource::Fetch(const opreg::Ctx*, const importSourceAccount& a, const std::string&) const {
  return fetchFile(a);
}

}  // namespace kelvra::imports
