// Starting cPGuard scans and acting on what they found, through the
// product's tool /usr/bin/cpgcli. Both operations mutate and run under the
// node write lock; the scan start holds it only until the tool has queued
// the scan, an action for the tool's run and the check on disk after it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "addons/cpguard_views.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/record.hpp"
#include "opreg/ctx.hpp"

namespace kelvra::addons {

struct CPGuardScanStartParams {
  std::string Account;
  std::string Domain;
  bool All = false;
};
KV_RECORD(CPGuardScanStartParams,
          KV_FIELD(Account, R"~(json:"account" cli:"account" validate:"username" doc:"Scan this hosting account's home")~"),
          KV_FIELD(Domain, R"~(json:"domain" cli:"domain" validate:"domain" doc:"Scan one website's document root")~"),
          KV_FIELD(All, R"~(json:"all" cli:"all" doc:"Scan every directory on the watch list")~"));

struct CPGuardActParams {
  std::string Action;
  std::string IDs;
  std::string Account;
};
KV_RECORD(CPGuardActParams,
          KV_FIELD(Action, R"~(json:"action" arg:"1" enum:"quarantine,restore,delete,disable" doc:"What to do with the file")~"),
          KV_FIELD(IDs, R"~(json:"ids" cli:"id" doc:"Detection ids, comma-separated")~"),
          KV_FIELD(Account, R"~(json:"account" cli:"account" validate:"username" doc:"Refuse an id that is not this account's")~"));

struct CPGuardActionResult {
  std::string Action;
  std::vector<int64_t> Applied;
  std::string Account;
  std::string Output;
  std::string At;
  // The detections whose file or directory was not the one checked once
  // the tool had run: it acted on whatever stood at their paths then.
  std::vector<std::string> Changed;

  std::string Text() const;
};
KV_RECORD(CPGuardActionResult, KV_FIELD(Action, R"(json:"action")"), KV_FIELD(Applied, R"(json:"applied")"),
          KV_FIELD(Account, R"(json:"account,omitempty")"), KV_FIELD(Output, R"(json:"output,omitempty")"),
          KV_FIELD(At, R"(json:"at")"), KV_FIELD(Changed, R"(json:"changed,omitempty")"));

// How long an action has to show on disk, and how often it is looked at.
inline constexpr base::Duration kCPGuardVerifyWait = base::Duration::Seconds(20);
inline constexpr base::Duration kCPGuardVerifyStep = base::Duration::Seconds(0.5);

// Comma-separated detection ids: blanks trimmed, empty items dropped, each
// a decimal integer of at least 1 (invalid_parameter on "id" otherwise).
base::Result<std::vector<int64_t>> parseIntList(std::string_view text);
// Empty when the detected files are as the action leaves them (gone after
// quarantine and delete, present after restore; disable is not looked at),
// else what is wrong; waits up to `wait` for them to get there.
std::string cpguardVerifyAct(std::string_view action, const std::vector<CPGuardDetection>& detections,
                             base::Duration wait = kCPGuardVerifyWait, base::Duration step = kCPGuardVerifyStep);

// What a detected file is when it is checked, as the action will meet it:
// the file itself (the directory it goes back to, for a restore) and the
// directory holding it, reached from its home through the home's door
// without a link. The tool acts by path, so the marks are taken right before
// the tool runs and compared again after it: two marks of one file differ
// when it or its directory was swapped in between.
struct cpguardMark {
  int64_t id = 0;
  std::string path;
  uint64_t dev = 0, ino = 0;        // the file (the directory, for a restore)
  uint64_t dirDev = 0, dirIno = 0;  // the directory holding it
  int64_t uid = -1;
  bool operator==(const cpguardMark&) const = default;
};
// The marks of the detections for `action`; a file in a home that is not
// the home owner's file there (a link, missing when it should be there,
// another user's, a directory where a file was found) is refused, naming
// the detection. Files outside every home are marked by path alone.
base::Result<std::vector<cpguardMark>> cpguardMarkFiles(std::string_view action,
                                                        const std::vector<CPGuardDetection>& detections);
// The marks that no longer hold once the tool ran `action`, each with why:
// a disabled file that is not the one marked, a restore's directory that is
// not the one marked, the directory a quarantined or deleted file was taken
// from that is not the one marked; each reached again through the home's
// door without a link. Marks by path alone always hold.
struct cpguardChange {
  int64_t id = 0;
  std::string text;  // "detection <id> (<path>) <why>"
};
std::vector<cpguardChange> cpguardChangedMarks(std::string_view action, const std::vector<cpguardMark>& marks);

base::Result<CPGuardScanList> cpguardScanStart(opreg::Ctx& ctx, const CPGuardScanStartParams& p);
base::Result<CPGuardActionResult> cpguardAct(opreg::Ctx& ctx, const CPGuardActParams& p);

}  // namespace kelvra::addons
