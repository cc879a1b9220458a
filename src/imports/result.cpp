/*
 * Renders an account import's outcome as command-line text, computes its verdict and writes
 * records as JSON report files. Text and Verdict only read the result, and Text prints the stored
 * OK without asking Verdict, so OK has to be set before rendering or writing. writeReport hands
 * its record to writeReportJSON, which checks the target directory, encodes, and only then writes.
 */
#include "imports/result.hpp"

#include <unistd.h>

#include <algorithm>

#include "base/cleanpath.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/json.hpp"
#include "homedoor/opennamed.hpp"
#include "textfmt/text.hpp"

namespace kelvra::imports {

namespace {

// Needed because the status column is padded to four: "OK" becomes "OK  ", and a check without
// detail would end in two blanks.
std::string trimRight(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
  return s;
}

}  // namespace

// Skipped is tested before DryRun, so a dry run that skipped a domain is still false. WARN rows do
// not count against the result, and an empty check list passes.
bool ImportResult::Verdict() const {
  if (!Skipped.empty()) return false;
  if (DryRun) return true;
  return std::none_of(Checks.begin(), Checks.end(), [](const ImportCheck& c) { return c.Status == "FAIL"; });
}

// Blocks come in a fixed order and an empty one is left out whole. Those after the counts line
// bring their own leading line feed, so a missing block leaves no doubled blank line.
std::string ImportResult::Text() const {
  std::string out = base::Sprintf("[kelvra] %s %s from %s\n", DryRun ? "would import" : "imported", Account,
                                  base::PathBase(Source));
  if (!DryRun && Existing)
    out += base::Sprintf(
        "  already present: %s was on this node before this run; it was brought up to date and nothing was "
        "duplicated\n",
        Account);
  if (!Counts.empty()) {
    std::vector<std::string> parts;
    // The map yields its keys sorted, so mailboxes 3 and domains 2 print as "domains 2, mailboxes
    // 3" whatever order they were added in.
    for (const auto& [name, n] : Counts) parts.push_back(base::Sprintf("%s %d", name, n));
    out += "  " + textfmt::Join(parts, ", ") + "\n";
  }
  if (!Items.empty()) {
    out += base::Sprintf("\n  %-10s %-44s %s\n", "KIND", "NAME", "ACTION");
    for (const auto& it : Items) {
      // The clip limit equals the column width, 44, so a longer name cannot push ACTION out of
      // line. The check rows below rely on the same pair of numbers.
      out += base::Sprintf("  %-10s %-44s %s", it.Kind, textfmt::clip(it.Name, 44), it.Action);
      if (!it.Detail.empty()) out += "  (" + it.Detail + ")";
      out += "\n";
    }
  }
  if (!Checks.empty()) {
    out += base::Sprintf("\n  verification\n  %-10s %-44s %s\n", "RESOURCE", "NAME", "RESULT");
    for (const auto& c : Checks) {
      std::string row = base::Sprintf("  %-10s %-44s %-4s", c.Resource, textfmt::clip(c.Name, 44), c.Status);
      if (!c.Detail.empty()) row += " " + c.Detail;
      out += trimRight(std::move(row)) + "\n";
    }
  }
  for (const auto& n : Notes) out += "\n  note: " + n;
  if (!Notes.empty()) out += "\n";
  for (const auto& s : Skipped) out += "\n  SKIPPED: " + s;
  if (!Skipped.empty()) out += "\n";
  for (const auto& w : Warnings) out += "\n  WARNING: " + w;
  if (!Warnings.empty()) out += "\n";
  // Tested before OK, so a dry run ends with this line even when skipped domains made its verdict
  // false.
  if (DryRun)
    out += "\n  nothing was changed — this was a dry run\n";
  else if (OK)
    out += "\n  report is green\n";
  else
    out += "\n  report has failures — see the FAIL lines above\n";
  return out;
}

base::Error writeReport(const std::string& path, const ImportResult& r) {
  return writeReportJSON(path, base::RefOf(r));
}

base::Error writeReportJSON(const std::string& path, base::Ref record) {
  if (path.empty()) return nullptr;
  // Written by root by the caller's name: only where no account can write,
  // so no link an account planted on the way leads it elsewhere.
  const size_t slash = path.rfind('/');
  // "bob.json" gives ".", "/bob.json" gives "/" and "/srv/r/bob.json" gives "/srv/r".
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  if (!dir.starts_with('/')) {
    char cwd[4096];
    dir = std::string(::getcwd(cwd, sizeof cwd) ? cwd : "") + "/" + dir;
  }
  if (auto d = homedoor::OpenNodeDir(dir); !d)
    return base::Errorf("the report is not written to %s: %v; name a place only root can write", path, d.error());
  // Encoding comes before the write, so a record that cannot be encoded leaves an earlier report
  // at this path untouched.
  auto json = base::TryMarshalJSON(record, {.indent = 2});
  if (!json) return json.error();
  if (auto w = base::WriteFileAtomic(path, *json + "\n", 0644); !w) return w.error();
  return nullptr;
}

}  // namespace kelvra::imports
