/*
 * Renders a restore result as plain text: headline, dry-run and existing-account notes, padded
 * item rows, a space line and warnings. It only reads the result, and a part that is absent or
 * empty adds no line.
 */
#include "archive/restore_result.hpp"

#include "base/fmt.hpp"
#include "textfmt/text.hpp"

namespace kelvra::archive {

std::string AccountRestoreResult::Text() const {
  std::string s = base::Sprintf("restore %s from %s", Account, Source);
  if (DryRun) s += " (dry run — nothing was written)";
  s += "\n";
  if (Existing) s += base::Sprintf("account %s already exists — the items marked overwritten replace live data\n", Account);
  for (const RestoreItem& it : Items)
    s += base::Sprintf("  %-9s %-34s %-12s %s\n", it.Kind, it.Name, it.Action, it.Detail);
  if (Space) {
    // With "unknown" headroom only the free figure is printed, so RequiredBytes at 0 never reads
    // as a need.
    if (Space->Headroom == "unknown")
      s += base::Sprintf("space   not measured — %s free on %s\n", textfmt::humanBytes(Space->FreeBytes),
                         Space->Filesystem);
    else
      s += base::Sprintf("space   %s needed, %s free on %s (%s)\n", textfmt::humanBytes(Space->RequiredBytes),
                         textfmt::humanBytes(Space->FreeBytes), Space->Filesystem, Space->Headroom);
  }
  for (const std::string& w : Warnings) s += "warning: " + w + "\n";
  while (s.ends_with('\n')) s.pop_back();
  return s;
}

}  // namespace kelvra::archive
