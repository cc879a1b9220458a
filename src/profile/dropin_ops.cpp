/*
 * Serves the drop-in operations of the command line and the HTTP API, and hooks drop-ins into the
 * node's reconcile. Reading handlers load the stored text and history and turn them into views,
 * whose Text methods produce the terminal output. Changing handlers require root, save the wanted
 * text first and then call applyDropin to bring files and service in line with it. A rollback is a
 * set with an old text, so it passes the same checks. State lives in the drop-in store on disk,
 * not in this code.
 */
#include "profile/dropin_ops.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "lifecycle/reconcile.hpp"
#include "opreg/failure.hpp"
#include "opreg/input_text.hpp"
#include "opreg/registry.hpp"
#include "profile/dropin_apply.hpp"
#include "profile/dropin_store.hpp"
#include "state/node.hpp"
#include "state/php.hpp"
#include "sys/host.hpp"
#include "sys/systemd.hpp"
#include "textfmt/text.hpp"

namespace kelvra::profile {

namespace {

bool blank(std::string_view s) { return textfmt::TrimSpace(s).empty(); }

// Trailing line ends are dropped before counting, so "a\nb\n" and "a\nb" both give 2. The empty
// text gives 1, which is why targetView asks only when something is stored.
int64_t lineCount(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return static_cast<int64_t>(std::count(text.begin(), text.end(), '\n')) + 1;
}

std::vector<DropinRuleView> ruleViews() {
  std::vector<DropinRuleView> out;
  for (const auto& r : dropinRules()) out.push_back({r.Class, r.Why});
  return out;
}

// Targets that do not match one fixed unit are decided first: fpm and php by the installed
// interpreters, sysctl by being part of the kernel, mariadb by either of its two unit names. The
// rest fall through to their service's unit.
bool dropinServicePresent(const DropinTarget& t) {
  if (t.Name == "fpm") return !FPMDropinDirs().empty();
  if (t.Name == "php") return !state::PHPRegistryFor("fpm").empty();
  if (t.Name == "sysctl") return true;
  if (t.Name == "mariadb") return sys::UnitExists("mariadb.service") || sys::UnitExists("mysql.service");
  return sys::UnitExists(t.Service + ".service");
}

DropinTargetView targetView(const std::string& stored, const DropinTarget& t) {
  DropinTargetView v{.Name = t.Name, .Summary = t.Summary, .Service = t.Service, .Reload = t.Reload,
                     .ConfigTest = t.ConfigTest, .HealthCheck = t.HealthCheck, .Comment = t.Comment, .Note = t.Note,
                     .SummaryMsg = t.SummaryMsg, .HealthCheckMsg = t.HealthCheckMsg};
  v.Paths = DropinRenderPaths(t);
  // Keeps the path list from being empty in the output when a PHP target has nowhere to render to.
  if (v.Paths.empty()) v.Paths = {"(no interpreter installed)"};
  v.Versions = static_cast<int64_t>(DropinHistory(t).size());
  v.Present = dropinServicePresent(t);
  // A text of nothing but whitespace counts as no drop-in, so Set, Bytes and Lines keep their
  // defaults.
  if (!blank(stored)) {
    v.Set = true;
    v.Bytes = static_cast<int64_t>(stored.size());
    v.Lines = lineCount(stored);
  }
  return v;
}

// Turns the store's lookup error into a not_found failure on the target field and keeps its
// message, which lists the accepted names.
base::Result<DropinTarget> lookup(std::string_view name) {
  auto t = LookupDropinTarget(name);
  if (!t) return base::Fail(opreg::Fail("not_found", "target", t.error().Message()));
  return t;
}

// Reads the text back from the store, so a set or remove answers with what was really saved. The
// rules are checked again here and violations are reported in the view instead of failing the
// call, so a stored text that breaks them can still be looked at.
base::Result<DropinView> showTarget(const DropinTarget& t) {
  auto stored = LoadDropin(t);
  if (!stored) return base::Fail(stored.error());
  return DropinView{.View = targetView(*stored, t), .Content = *stored, .Violations = CheckDropin(*stored, t),
                    .Forbidden = ruleViews()};
}

}  // namespace

// ---- texts ----

std::string DropinList::Text() const {
  std::string out = "Config drop-ins:\n";
  // Only the first path is shown for each target; DropinView prints them all.
  for (const auto& t : Targets)
    out += base::Sprintf("  %-9s %-10s %-42s %s%s\n", t.Name, t.Set ? base::Sprintf("%d lines", t.Lines) : "—",
                         t.Paths.empty() ? "" : t.Paths.front(),
                         t.ConfigTest.empty() ? "health check + rollback" : "config test",
                         t.Present ? "" : "  (not installed on this node)");
  std::string classes;
  for (const auto& r : Forbidden) classes += (classes.empty() ? "" : ", ") + r.Class;
  out += "\nA drop-in may not set: " + classes + " — `kelvctl dropin targets` explains why.\n";
  out += "Accounts have no drop-ins: PHP goes through the policy, the database through its per-user limits.";
  return out;
}

std::string DropinView::Text() const {
  std::string paths;
  // Further paths are indented by eleven spaces, the width of "renders to ", to line up under the
  // first.
  for (const auto& p : View.Paths) paths += (paths.empty() ? "" : "\n           ") + p;
  std::string out = base::Sprintf("drop-in    %s (%s)\n", View.Name, View.Service);
  out += "renders to " + paths + "\n";
  out += "tested by  " +
         (View.ConfigTest.empty() ? std::string("none — the health check and the automatic rollback are the whole net")
                                  : View.ConfigTest) +
         "\n";
  out += base::Sprintf("kept       %d previous version(s)\n", View.Versions);
  if (View.Set) {
    // Works on a copy, so that the trimming for display leaves Content byte for byte as stored.
    std::string text = Content;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    out += "\n" + text;
    for (const auto& v : Violations) out += "\nREFUSED: " + v.Error();
  } else {
    out += "\n(no drop-in set)";
  }
  return out;
}

std::string DropinHistoryView::Text() const {
  std::string out = base::Sprintf("Kept versions of the %s drop-in (newest first):\n", Target);
  // Returns before the restore hint, which would make no sense without a version to name.
  if (Versions.empty()) return out + "  (none — this drop-in has never been replaced)";
  for (const auto& v : Versions)
    out += base::Sprintf("  %d  %3d lines  %5d bytes  %s\n", v.Version, v.Lines, v.Bytes, v.First);
  out += base::Sprintf("\nRestore one with: kelvctl dropin rollback %s --version <n>", Target);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// ---- handlers ----

base::Result<DropinList> dropinList(opreg::Ctx&, const DropinListParams&) {
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  DropinList out{.Node = node->Hostname, .Forbidden = ruleViews()};
  for (const auto& name : DropinTargetNames()) {
    // The result is dereferenced unchecked, which relies on every name from DropinTargetNames
    // being one the lookup accepts.
    const DropinTarget t = *LookupDropinTarget(name);
    auto stored = LoadDropin(t);
    // One unreadable stored text fails the whole list; it is not shown as a target without a
    // drop-in.
    if (!stored) return base::Fail(stored.error());
    out.Targets.push_back(targetView(*stored, t));
  }
  return out;
}

base::Result<DropinList> dropinTargets(opreg::Ctx& ctx, const DropinTargetsParams&) { return dropinList(ctx, {}); }

base::Result<DropinView> dropinShow(opreg::Ctx&, const DropinShowParams& p) {
  auto t = lookup(p.Target);
  if (!t) return base::Fail(t.error());
  return showTarget(*t);
}

base::Result<DropinView> dropinSet(opreg::Ctx& ctx, const DropinSetParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  // A path would mean a file on the caller's machine, so the handler never opens it. kelvctl reads
  // the file itself and clears this field before sending.
  if (!blank(p.File))
    return base::Fail(opreg::Fail("malformed_request", "content_file",
                                  "send the drop-in as `content`; a path is only read by your own kelvctl"));
  auto t = lookup(p.Target);
  if (!t) return base::Fail(t.error());
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  std::string text = p.Content;
  if (!p.Note.empty()) {
    std::string note = p.Note;
    // The note must stay on one line, because only that line gets the comment sign:
    // "bigger\nuploads" is stored as "# bigger uploads".
    std::replace(note.begin(), note.end(), '\n', ' ');
    text = t->Comment + " " + note + "\n" + p.Content;
  }
  // Checked with the note included and before the first save, so a forbidden text reaches neither
  // the store nor the history.
  if (auto v = CheckDropin(text, *t); !v.empty()) return base::Fail(dropinRefusal(v, *t));
  // Has to be read before the save below overwrites it; it is the only copy used to undo a failed
  // apply.
  auto previous = LoadDropin(*t);
  if (!previous) return base::Fail(previous.error());
  if (auto saved = SaveDropin(text, *t); !saved) return base::Fail(saved.error());
  if (base::Error err = applyDropin(ctx, *node, text, *t)) {
    // applyDropin looks after the placed files, but the stored text is this handler's to restore.
    // Left in place, the refused text would be applied again by the next reconcile. Since this is
    // a save too, the refused text stays available in the history.
    if (auto back = SaveDropin(*previous, *t); !back)
      return base::Fail(base::Errorf("%v — and the previous desired state could not be restored: %w", err, back.error()));
    return base::Fail(err);
  }
  return showTarget(*t);
}

base::Result<DropinView> dropinRemove(opreg::Ctx& ctx, const DropinRemoveParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto t = lookup(p.Target);
  if (!t) return base::Fail(t.error());
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  // The empty text is the stored form of "no drop-in", and a reconcile running later reads the
  // same wish from the store.
  if (auto saved = SaveDropin("", *t); !saved) return base::Fail(saved.error());
  if (base::Error err = applyDropin(ctx, *node, "", *t)) return base::Fail(err);
  ctx.Logf("the %s drop-in is gone; %s runs on Kelvra's own configuration again", t->Name, t->Service);
  return showTarget(*t);
}

base::Result<DropinHistoryView> dropinHistory(opreg::Ctx&, const DropinHistoryParams& p) {
  auto t = lookup(p.Target);
  if (!t) return base::Fail(t.error());
  DropinHistoryView out{.Target = t->Name};
  // An unreadable current text leaves Current empty and does not hide the kept versions.
  if (auto stored = LoadDropin(*t)) out.Current = *stored;
  int64_t n = 0;
  // The store returns the newest text first, so counting from 1 gives the same numbers that
  // dropinRollback takes.
  for (const auto& text : DropinHistory(*t)) {
    DropinVersionView v{.Version = ++n, .Lines = lineCount(text), .Bytes = static_cast<int64_t>(text.size())};
    size_t start = 0;
    // Looks for the first line that says something, passing over blanks, comments and section
    // headers such as [mysqld]. For "# bigger uploads\nclient_max_body_size 64m;\n" the first line
    // ends at 16 and is skipped, the second runs from 17 to 42 and is taken. If no line qualifies,
    // First stays empty.
    while (start <= text.size()) {
      size_t nl = text.find('\n', start);
      if (nl == std::string::npos) nl = text.size();
      std::string_view line = textfmt::TrimSpace(std::string_view(text).substr(start, nl - start));
      start = nl + 1;
      if (!line.empty() && !line.starts_with(t->Comment) && !line.starts_with("[")) {
        // Copied because `line` only points into `text`, which does not outlive the loop.
        v.First = std::string(line);
        break;
      }
      if (nl == text.size()) break;
    }
    out.Versions.push_back(v);
  }
  return out;
}

base::Result<DropinView> dropinRollback(opreg::Ctx& ctx, const DropinRollbackParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto t = lookup(p.Target);
  if (!t) return base::Fail(t.error());
  auto history = DropinHistory(*t);
  // Zero is what an omitted version looks like and means the newest one.
  const int64_t version = p.Version == 0 ? 1 : p.Version;
  // Also turns away negative numbers, and guards the index below: with four versions, 1 to 4 pass
  // and become 0 to 3.
  if (version < 1 || version > static_cast<int64_t>(history.size()))
    return base::Fail(opreg::Fail("not_found", "version",
                                  base::Sprintf("the %s drop-in has %d kept version(s); there is no version %d",
                                                t->Name, history.size(), version)));
  // Going through dropinSet means a kept text is checked against today's rules and tested like a
  // new one. No note is passed, as the kept text already carries its own comment line.
  return dropinSet(ctx, {.Target = t->Name, .Content = history[static_cast<size_t>(version - 1)]});
}

// Runs before the request is sent and turns --file or stdin into content, so the handler receives
// text only.
base::Result<base::Any> dropinCLIInput(const base::Any& params) {
  const auto* in = params.Get<DropinSetParams>();
  // The pointer is null when the parameters have another type, and Type() may itself be null when
  // they hold nothing.
  if (!in)
    return base::Fail(base::Errorf("dropin set: unexpected parameters %s", params.Type() ? params.Type()->name : "nil"));
  DropinSetParams p = *in;
  if (!p.Content.empty()) return base::Any::Of(p);
  auto read = opreg::ReadInputText(
      p.File, {.what = "drop-in", .field = "content", .fileField = "content_file",
               .usage = "give the drop-in on stdin or with --file: kelvctl dropin set mariadb --file tuning.cnf"});
  if (!read) return base::Fail(read.error());
  p.Content = std::move(*read);
  // Must be cleared, or dropinSet would refuse the request for carrying a path.
  p.File.clear();
  return base::Any::Of(p);
}

namespace {
base::Error dropinsStep(lifecycle::ReconcileInput& in) { return reconcileDropins(in.ctx, in.node); }
}  // namespace

// Reconcile reaches the drop-ins only through this step, so it must be set before the first
// reconcile runs.
void registerDropinSteps() { lifecycle::SetStep(lifecycle::Step::Dropins, dropinsStep); }

// The three operations that change something are marked Mutates and AIHidden, matching the
// handlers that require root. Only dropin.set has a CLIInput, since a rollback takes its text from
// the history.
void registerDropins() {
  opreg::Register<DropinListParams, DropinList>(
      {.Name = "dropin.list", .Summary = "List the config drop-ins on this node", .Method = "GET",
       .Path = "/v1/dropins", .CLI = "dropin list"},
      dropinList);
  opreg::Register<DropinTargetsParams, DropinList>(
      {.Name = "dropin.targets", .Summary = "List the services that accept a drop-in", .Method = "GET",
       .Path = "/v1/dropins/targets", .CLI = "dropin targets"},
      dropinTargets);
  opreg::Register<DropinShowParams, DropinView>(
      {.Name = "dropin.show", .Summary = "Show one service's drop-in", .Method = "GET",
       .Path = "/v1/dropins/{target}", .CLI = "dropin show"},
      dropinShow);
  opreg::Register<DropinSetParams, DropinView>(
      {.Name = "dropin.set", .Summary = "Write a service's drop-in, validate it and apply it", .Method = "PUT",
       .Path = "/v1/dropins/{target}", .CLI = "dropin set", .Mutates = true, .AIHidden = true,
       .CLIInput = dropinCLIInput},
      dropinSet);
  opreg::Register<DropinRemoveParams, DropinView>(
      {.Name = "dropin.remove", .Summary = "Remove a service's drop-in", .Method = "DELETE",
       .Path = "/v1/dropins/{target}", .CLI = "dropin remove", .Mutates = true, .AIHidden = true},
      dropinRemove);
  opreg::Register<DropinHistoryParams, DropinHistoryView>(
      {.Name = "dropin.history", .Summary = "List the kept previous versions of a drop-in", .Method = "GET",
       .Path = "/v1/dropins/{target}/history", .CLI = "dropin history"},
      dropinHistory);
  opreg::Register<DropinRollbackParams, DropinView>(
      {.Name = "dropin.rollback", .Summary = "Put a kept version of a drop-in back", .Method = "POST",
       .Path = "/v1/dropins/{target}/rollback", .CLI = "dropin rollback", .Mutates = true, .AIHidden = true},
      dropinRollback);
}

}  // namespace kelvra::profile
