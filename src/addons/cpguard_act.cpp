/*
 * Starts scans and applies actions to detections by running the vendor's tool, and does not take a
 * zero exit status as proof that an action worked. An action passes through a fixed order: resolve
 * the scope, look the ids up within it, record which files and directories stand at the paths, run
 * the tool, compare again, then check that files are present or gone. The marks taken before the
 * run carry device and inode numbers across it, so a path that now leads elsewhere is noticed. A
 * refusal before the run leaves every file as it was.
 */
#include "addons/cpguard_act.hpp"

#include <sys/stat.h>

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "addons/cpgcli.hpp"
#include "base/ascii.hpp"
#include "base/cleanpath.hpp"
#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "base/strconv.hpp"
#include "base/time.hpp"
#include "homedoor/door.hpp"
#include "opreg/failure.hpp"
#include "state/domain.hpp"
#include "sys/vendor.hpp"
#include "textfmt/text.hpp"

namespace kelvra::addons {

namespace {

using base::Sprintf;

// Time limits for one run of the tool: 30 minutes to start a scan, 5 minutes for an action.
constexpr base::Duration kScanStartLimit = base::Duration::Seconds(1800);
constexpr base::Duration kActLimit = base::Duration::Seconds(300);

// The tool's output as shown: colour sequences removed, blanks trimmed.
std::string shown(const std::string& out) { return std::string(base::ascii::TrimSpace(textfmt::stripANSI(out))); }

std::string actionLabel(std::string_view action) {
  if (action == "restore") return "restore from quarantine";
  if (action == "disable") return "disable (chmod 000)";
  return std::string(action);
}

}  // namespace

// One bad item fails the whole list, so no caller acts on a part of it. A text without items gives
// an empty list and no error; cpguardAct refuses that case itself.
base::Result<std::vector<int64_t>> parseIntList(std::string_view text) {
  std::vector<int64_t> ids;
  for (const std::string& item : textfmt::splitList(text)) {
    auto n = base::ParseInt(item);
    // The digits test stands beside the parse so that a signed form such as "+7" is refused
    // whatever ParseInt makes of it; zero and below are refused too.
    if (!n || *n < 1 || item.find_first_not_of("0123456789") != std::string::npos)
      return base::Fail(opreg::Fail("invalid_parameter", "id", Sprintf("%q is not a detection id", item)));
    ids.push_back(*n);
  }
  return ids;
}

// Polls until each non-empty path is there (restore) or gone (quarantine, delete), and returns an
// empty string once that holds, otherwise the first path that is still wrong. The look comes
// before the deadline test, so even a wait of zero gets one look. With a wait of 5 s and a step of
// 1 s it looks at about 0, 1, 2, 3, 4 and 5 s, then complains.
std::string cpguardVerifyAct(std::string_view action, const std::vector<CPGuardDetection>& detections,
                             base::Duration wait, base::Duration step) {
  const bool wantPresent = action == "restore";
  // A disabled file stays where it is, so its presence says nothing; the empty string here means
  // "nothing to check", not "confirmed".
  if (action != "quarantine" && action != "delete" && !wantPresent) return "";
  // The steady clock keeps the wait its proper length when the system time is changed meanwhile.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(wait.ns);
  for (;;) {
    const CPGuardDetection* wrong = nullptr;
    for (const CPGuardDetection& d : detections)
      if (!d.Path.empty() && cpguardPresent(paths::At(d.Path)) != wantPresent) {
        wrong = &d;
        break;
      }
    if (!wrong) return "";
    if (std::chrono::steady_clock::now() >= deadline)
      return Sprintf(wantPresent ? "%s is still not there after %s" : "%s is still there after %s", wrong->Path,
                     wait.String());
    std::this_thread::sleep_for(std::chrono::nanoseconds(step.ns));
  }
}

// The narrowest target wins: a domain, then the scope's account, and the whole watch list only
// when neither is given. With the scope "bob" and All set, only /home/bob is scanned. An empty
// account means the scope is not limited to one, which is why the ownership test on a domain is
// skipped for it.
base::Result<CPGuardScanList> cpguardScanStart(opreg::Ctx& ctx, const CPGuardScanStartParams& p) {
  auto scope = cpguardScope(ctx, p.Account);
  if (!scope) return base::Fail(scope.error());
  const std::string& account = *scope;
  if (!cpguardScannerInstalled())
    return base::Fail(opreg::Fail("addon_unavailable", "cpguard",
                                  "cPGuard is not installed on this node \xE2\x80\x94 kelvctl addon install cpguard"));
  sys::Args args{"scan", "--no-wait"};
  if (!p.Domain.empty()) {
    auto site = state::LoadDomain(p.Domain);
    if (!site) return base::Fail(opreg::Fail("not_found", "domain", Sprintf("no website %q on this node", p.Domain)));
    if (!account.empty() && site->Account != account)
      return base::Fail(opreg::Fail("forbidden", "domain", Sprintf("%s does not belong to %s", p.Domain, account)));
    const std::string root = site->Docroot();
    args.insert(args.end(), {"--path", root});
    ctx.Logf("scanning %s (%s)", p.Domain, root);
  } else if (!account.empty()) {
    args.insert(args.end(), {"--path", "/home/" + account});
    ctx.Logf("scanning everything under /home/%s", account);
  } else if (p.All) {
    args.push_back("--all");
    ctx.Logf("scanning every directory on the watch list");
  } else {
    return base::Fail(
        opreg::Fail("parameter_required", "account", "name what to scan: --account, --domain, or --all"));
  }
  sys::Captured r = sys::runVendorInput(kScanStartLimit, "", {}, paths::At(kCPGCLI), args);
  if (r.err)
    return base::Fail(opreg::Fail("addon_command_failed", "cpguard",
                                  Sprintf("cpgcli refused to start the scan: %v\n%s", r.err,
                                          textfmt::lastLines(textfmt::stripANSI(r.text), 15))));
  ctx.Logf("%s", shown(textfmt::lastLines(r.text, 5)));
  // The answer is the scan list of the same scope, read after the start; the tool's own words go
  // only to the log.
  return cpguardScanList(ctx, account, 10);
}

namespace {

// Where a detection's file lies: its home's owner and path, and the file's
// and its directory's names below the home ("" for the home itself).
struct markPlace {
  std::string owner, home, file, dir;
};

// Splits a cleaned path at its home. With the home /home/bob, /home/bob/www/a.php gives file
// "www/a.php" and dir "www", while /home/bob/a.php gives dir "", the home itself. A path that
// belongs to no known home gives nullopt.
std::optional<markPlace> placeOf(std::string_view clean, const std::map<std::string, std::string>& homes) {
  markPlace at{.owner = cpguardOwner(clean, homes)};
  if (at.owner.empty()) return std::nullopt;
  // The owner must be a key of homes, as at() throws on one that is not.
  at.home = homes.at(at.owner);
  // The extra 1 skips the slash after the home. The size test matters when the path is the home
  // itself, where substr would start past the end and throw.
  at.file = clean.size() > at.home.size() ? std::string(clean.substr(at.home.size() + 1)) : "";
  at.dir = at.file.find('/') == std::string::npos ? "" : at.file.substr(0, at.file.rfind('/'));
  return at;
}

// The directory `rel` of the home as the door reaches it, or why not.
base::Result<struct stat> dirOf(const homedoor::Door& door, const std::string& rel) {
  auto st = door.Lstat(rel);
  if (!st) return base::Fail(st.error());
  // Lstat describes a link rather than its target, so a link that points to a directory fails this
  // test as well.
  if (!S_ISDIR(st->st_mode)) return base::Fail(base::New("not a directory"));
  return *st;
}

}  // namespace

// Checks each file before the tool runs and records its identity for cpguardChangedMarks. The
// first refusal fails the whole call, so one bad detection stops the action for all of them. A
// detection outside the known homes gets a mark with only its id and path, and the later
// comparison passes over it.
base::Result<std::vector<cpguardMark>> cpguardMarkFiles(std::string_view action,
                                                        const std::vector<CPGuardDetection>& detections) {
  auto who = cpguardAttribute();
  if (!who) return base::Fail(who.error());
  const bool restore = action == "restore";
  std::vector<cpguardMark> out;
  for (const CPGuardDetection& d : detections) {
    const std::string clean = base::CleanPath(d.Path);
    cpguardMark mark{.id = d.ID, .path = clean};
    const auto at = placeOf(clean, who->homes);
    if (!at) {
      out.push_back(std::move(mark));
      continue;
    }
    auto refused = [&](std::string_view why) {
      return base::Fail(opreg::Fail("forbidden", "id",
                                    Sprintf("detection %d (%s) %s; nothing was done", d.ID, clean, why)));
    };
    // A restore writes the file back: what must stay is the directory.
    const std::string& rel = restore ? at->dir : at->file;
    auto door = homedoor::Door::Open(paths::At(at->home));
    if (!door) return refused("lies in a home that cannot be opened");
    auto st = door->Lstat(rel);
    if (!st) return refused(restore ? "goes back into a directory that is not there without a link"
                                    : "is not there without a link");
    if (S_ISLNK(st->st_mode)) return refused(restore ? "goes back into a link" : "is a link");
    const bool kindOK = restore ? S_ISDIR(st->st_mode) : S_ISREG(st->st_mode);
    // Root may own the entry as well as the home's owner, but a regular file of root's must have a
    // link count of 1: a count of 2 means the same file has another name somewhere. Directories
    // are exempt because their count is commonly above 1 without any such second name.
    const bool ownerOK = st->st_uid == static_cast<uid_t>(door->owner()) ||
                         (st->st_uid == 0 && (S_ISDIR(st->st_mode) || st->st_nlink == 1));
    if (!kindOK || !ownerOK) return refused(Sprintf("is not a %s of %s's", restore ? "directory" : "file", at->owner));
    // For a restore st already describes the directory, so the mark's file numbers and directory
    // numbers are the same.
    auto dir = restore ? base::Result<struct stat>(*st) : dirOf(*door, at->dir);
    if (!dir) return refused("is not there without a link");
    mark.dev = st->st_dev;
    mark.ino = st->st_ino;
    mark.uid = st->st_uid;
    mark.dirDev = dir->st_dev;
    mark.dirIno = dir->st_ino;
    out.push_back(std::move(mark));
  }
  return out;
}

// Looks at each marked place afresh and returns the detections that can no longer be vouched for.
// Doubt counts as change: when the homes cannot be read or a home cannot be opened, the detection
// is reported rather than passed.
std::vector<cpguardChange> cpguardChangedMarks(std::string_view action, const std::vector<cpguardMark>& marks) {
  std::vector<cpguardChange> out;
  auto who = cpguardAttribute();
  for (const cpguardMark& m : marks) {
    auto changed = [&](std::string_view why) {
      out.push_back({.id = m.id, .text = Sprintf("detection %d (%s) %s", m.id, m.path, why)});
    };
    if (!who) {
      changed("could not be looked at again after cpgcli ran");
      continue;
    }
    const auto at = placeOf(m.path, who->homes);
    if (!at) continue;
    auto door = homedoor::Door::Open(paths::At(at->home));
    if (!door) {
      changed("lies in a home that could not be opened again after cpgcli ran");
      continue;
    }
    // Whatever stands at the name after a quarantine or a delete is the
    // verification's; the directory must be the one the file was taken
    // from (or, for a restore, went back into), and a disabled file the
    // one checked.
    auto dir = dirOf(*door, at->dir);
    // Device and inode are compared together, since an inode number is unique only within one
    // filesystem.
    if (!dir || dir->st_dev != m.dirDev || dir->st_ino != m.dirIno) {
      changed("was swapped while cpgcli ran: its directory is not the one checked");
      continue;
    }
    if (action != "disable") continue;
    // Changing a file's mode keeps its inode, so after a disable the same numbers must still stand
    // at the name.
    auto st = door->Lstat(at->file);
    if (!st || S_ISLNK(st->st_mode) || st->st_dev != m.dev || st->st_ino != m.ino)
      changed("was swapped while cpgcli ran: the file there is not the one checked");
  }
  return out;
}

base::Result<CPGuardActionResult> cpguardAct(opreg::Ctx& ctx, const CPGuardActParams& p) {
  auto scope = cpguardScope(ctx, p.Account);
  if (!scope) return base::Fail(scope.error());
  const std::string& account = *scope;
  if (!cpguardScannerInstalled())
    return base::Fail(opreg::Fail("addon_unavailable", "cpguard", "cPGuard is not installed on this node"));
  auto ids = parseIntList(p.IDs);
  if (!ids) return base::Fail(ids.error());
  if (ids->empty())
    return base::Fail(opreg::Fail("parameter_required", "id", "name at least one detection: --id 1234"));

  // Every id must be a detection of the scope before the tool sees any.
  auto found = cpguardDetections(0, account, "", std::nullopt, int64_t(ids->size()), *ids);
  if (!found) return base::Fail(found.error());
  // An absent list counts as an empty one, which makes every requested id missing below.
  std::vector<CPGuardDetection> detections = found->Detections.value_or(std::vector<CPGuardDetection>{});
  std::set<int64_t> known;
  for (const CPGuardDetection& d : detections) known.insert(d.ID);
  std::vector<std::string> missing;
  for (int64_t id : *ids)
    if (!known.contains(id)) missing.push_back(std::to_string(id));
  // One unknown id refuses the whole request: for ids 4 and 7 in bob's scope, with only 4 found,
  // the error reads "detection 7 is not bob's" and the tool is not run.
  if (!missing.empty())
    return base::Fail(opreg::Fail("not_found", "id",
                                  Sprintf("detection %s is not %s's", textfmt::Join(missing, ", "),
                                          account.empty() ? "node" : account)));
  // The tool takes paths: whatever stands at them when it runs is what it
  // acts on, so each is checked last, through its home's door, and again
  // once it has run.
  auto marked = cpguardMarkFiles(p.Action, detections);
  if (!marked) return base::Fail(marked.error());

  sys::Captured r = sys::runVendorInput(kActLimit, "y\n", {}, paths::At(kCPGCLI),
                                        {"log-action", "--" + p.Action, "--log-id", joinInts(*ids)});
  if (r.err)
    return base::Fail(opreg::Fail("addon_command_failed", "cpguard",
                                  Sprintf("cpgcli refused the %s: %v\n%s", p.Action, r.err,
                                          textfmt::lastLines(textfmt::stripANSI(r.text), 15))));
  const std::string out = shown(r.text);
  // A run can exit with zero and still have done nothing, so the text is searched too. It is
  // searched after the colour sequences are gone, as one inside the phrase would hide it.
  if (out.find("Action aborted") != std::string::npos)
    return base::Fail(opreg::Fail("addon_command_failed", "cpguard",
                                  Sprintf("cpgcli aborted the %s without doing it:\n%s", p.Action,
                                          textfmt::lastLines(out, 10))));
  // A file or directory swapped while the tool ran was not what it acted
  // on: those detections are said, and neither verified nor applied.
  std::vector<std::string> changed;
  std::set<int64_t> swapped;
  // This has to come before the verification, which looks only at whether something stands at a
  // path and not at which file it is. The text is logged first because the move into changed
  // empties it.
  for (cpguardChange& c : cpguardChangedMarks(p.Action, *marked)) {
    ctx.Warnf("warning: %s", c.text);
    swapped.insert(c.id);
    changed.push_back(std::move(c.text));
  }
  // Both lists are trimmed: detections feeds the verification, ids becomes Applied. If every
  // detection was swapped, the verification has nothing to check and the call succeeds with an
  // empty Applied and the reasons in Changed.
  std::erase_if(detections, [&](const CPGuardDetection& d) { return swapped.contains(d.ID); });
  std::erase_if(*ids, [&](int64_t id) { return swapped.contains(id); });
  if (std::string complaint = cpguardVerifyAct(p.Action, detections); !complaint.empty())
    return base::Fail(opreg::Fail("addon_command_did_nothing", "cpguard",
                                  Sprintf("cpgcli reported the %s but %s\n%s", p.Action, complaint,
                                          textfmt::lastLines(out, 10))));
  // Logged before the result is built, because ids is moved from there.
  ctx.Logf("cPGuard %s: %d file(s)\n%s", p.Action, int64_t(ids->size()), textfmt::lastLines(out, 10));
  return CPGuardActionResult{.Action = p.Action,
                             .Applied = std::move(*ids),
                             .Account = account,
                             .Output = textfmt::lastLines(out, 20),
                             .At = textfmt::nowRFC3339(),
                             .Changed = std::move(changed)};
}

// Counts only what was applied and gives each changed detection its own line after the output, so
// a partly applied action reads as "applied to 1 detection(s)" followed by a "not applied:" line
// with the reason.
std::string CPGuardActionResult::Text() const {
  std::string s = Sprintf("%s applied to %d detection(s)\n%s", actionLabel(Action), int64_t(Applied.size()), Output);
  for (const std::string& c : Changed) s += Sprintf("\nnot applied: %s", c);
  return s;
}

}  // namespace kelvra::addons
