/*
 * Carries out a migration run: pass marks it as running, hands the accounts still to do to
 * migrateAll, then stores the final state and fills the result. migrateAll starts a thread per
 * account, with slotQueue limiting how many work at once, and one turns the outcome of migrate
 * into the account's record. Fetches may overlap unless the source asks for them to be serialised
 * through source_, but each account waits for its turn on apply_ before the pipeline runs. Notes
 * and warnings from the threads are gathered under mu_.
 */
#include "imports/runner.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <filesystem>
#include <condition_variable>
#include <thread>

#include "archive/restore.hpp"
#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "imports/verify.hpp"
#include "state/account.hpp"
#include "state/node.hpp"
#include "textfmt/text.hpp"

namespace kelvra::imports {

namespace {

opreg::Message quoted(std::string_view key, const std::string& text) {
  return opreg::New(std::string(key), text).With({{"text", text}});
}

double secondsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// An account's turn (the runner's apply lock), given back when the import
// ends, before the fetch cleans up after itself, however the import ended.
class applyScope {
 public:
  applyScope(std::mutex& m, std::function<void()> cleanup) : lock_(m), cleanup_(std::move(cleanup)) {}
  ~applyScope() {
    // Unlocked by hand: as a member, lock_ would be released after this body, and the next account
    // would have to wait for the cleanup. The lock must be held on entry, which aside ensures by
    // taking it back.
    lock_.unlock();
    if (cleanup_) cleanup_();
  }

  // Runs `steps` with the turn given up, taken back after them however
  // they end.
  base::Error aside(const std::function<base::Error()>& steps) {
    lock_.unlock();
    // A destructor takes the lock back, so it happens after steps has returned or thrown, and the
    // code that follows holds the turn again.
    struct takeBack {
      std::unique_lock<std::mutex>& lock;
      ~takeBack() { lock.lock(); }
    } back{lock_};
    return steps();
  }

 private:
  std::unique_lock<std::mutex> lock_;
  std::function<void()> cleanup_;
};

// A counting semaphore that hands its slots out in the order of the
// tickets, so the accounts start in record order.
class slotQueue {
 public:
  explicit slotQueue(int64_t slots) : free_(slots) {}
  // Tickets have to run 0, 1, 2 without gaps, each used once; a missing one would block those
  // behind it for good.
  void acquire(size_t ticket) {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return next_ == ticket && free_ > 0; });
    ++next_;
    --free_;
    lock.unlock();
    // The next ticket may already be waiting for this step. With two slots, if ticket 1 arrives
    // first, it sleeps until ticket 0 has moved next_ to 1, and then finds free_ at 1.
    cv_.notify_all();
  }
  void release() {
    {
      std::lock_guard lock(m_);
      ++free_;
    }
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  size_t next_ = 0;
  int64_t free_;
};

}  // namespace

std::function<void(const std::string& user)>& accountFetchedHook() {
  // Shared by the account threads and not guarded by a lock, so it has to be set before a run
  // starts. Empty means no call.
  static std::function<void(const std::string&)> hook;
  return hook;
}

base::Error usableAccountName(std::string_view user) {
  const bool control = std::any_of(user.begin(), user.end(), [](char c) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and names with
    // UTF-8 letters would count as control characters.
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
  // As a path component a dot name would mean the directory itself or its parent, and a separator
  // would lead to another level. Dot names are compared whole, so "a..b" passes.
  if (user.empty() || user == "." || user == ".." || user.find_first_of("/\\") != std::string_view::npos || control)
    return base::New(base::Sprintf("%q is not usable as an account name on this node", user));
  return nullptr;
}

// Null stands for a pre-sync, which has no result to judge. Failure is tested first, so a failed
// import with warnings is FAIL; skipped items or a check at WARN are enough for WARN.
std::string statusOf(const ImportResult* r) {
  if (!r) return "OK";
  if (!r->OK) return "FAIL";
  if (!r->Warnings.empty() || !r->Skipped.empty()) return "WARN";
  if (std::any_of(r->Checks.begin(), r->Checks.end(), [](const ImportCheck& c) { return c.Status == "WARN"; }))
    return "WARN";
  return "OK";
}

// Collects skipped items, then warnings, then failed checks, and keeps three. Five messages give
// three texts joined by "; " and then " (and 2 more — see the report)", with four entries in the
// list. WARN checks raise the status in statusOf but add no reason here.
std::pair<std::string, std::vector<opreg::Message>> reasonsOf(const ImportResult* r) {
  if (!r) return {};
  std::vector<opreg::Message> msgs;
  for (const auto& s : r->Skipped) msgs.push_back(quoted("import.reason.quoted", s));
  for (const auto& w : r->Warnings) {
    auto own = r->warningMsgs.find(w);
    msgs.push_back(own != r->warningMsgs.end() ? own->second : quoted("import.reason.quoted", w));
  }
  for (const auto& c : r->Checks) {
    if (c.Status != "FAIL") continue;
    const std::string text = c.Resource + " " + c.Name + ": " + c.Detail;
    auto known = checkReason(c.Resource, c.Name, c.Status, c.Detail);
    // A known message is taken when its text is the same as the one built here, so the line and
    // the list can't disagree.
    msgs.push_back(known && known->Text == text ? *known : quoted("import.reason.quoted", text));
  }
  std::vector<std::string> texts;
  const size_t kept = std::min<size_t>(msgs.size(), 3);
  for (size_t i = 0; i < kept; ++i) texts.push_back(msgs[i].Text);
  std::string line = textfmt::Join(texts, "; ");
  if (msgs.size() > kept) {
    const int64_t more = static_cast<int64_t>(msgs.size() - kept);
    msgs.resize(kept);
    msgs.push_back(opreg::New("import.reason.more", base::Sprintf("(and %d more — see the report)", more))
                       .With({{"count", std::to_string(more)}}));
    line += " " + msgs.back().Text;
  }
  return {line, msgs};
}

std::vector<ImportRunAccount> summaryOf(const MigrationRun& run) {
  std::vector<ImportRunAccount> rows;
  for (const auto& a : run.Accounts)
    rows.push_back({.User = a.User, .Creator = a.Creator, .Domain = a.Domain, .State = a.State,
                    .Status = a.Status, .Reason = a.Reason, .ReasonMsgs = a.ReasonMsgs, .Counts = a.Counts,
                    .Seconds = a.Seconds, .Report = a.Report});
  std::stable_sort(rows.begin(), rows.end(),
                   [](const ImportRunAccount& x, const ImportRunAccount& y) { return x.User < y.User; });
  return rows;
}

void runner::saveLocked() {
  if (auto saved = run_.Save(); !saved)
    ctx_.Warnf("warning: the migration manifest could not be written: %v", saved.error());
}

void runner::note(const std::string& text) {
  std::lock_guard lock(mu_);
  if (std::find(notes_.begin(), notes_.end(), text) == notes_.end()) notes_.push_back(text);
}

void runner::warn(const std::string& text) { warnMsg(quoted("import.warn.quoted", text)); }

// Both lists grow under one lock, so entry i in one belongs to entry i in the other.
void runner::warnMsg(const opreg::Message& m) {
  std::lock_guard lock(mu_);
  warnings_.push_back(m.Text);
  warningMsgs_.push_back(m);
}

base::Error runner::pass(bool resumed, ImportRunResult& out) {
  const auto t0 = std::chrono::steady_clock::now();
  run_.State = "running";
  run_.StartedAt = utcNow();
  if (auto saved = run_.Save(); !saved) return saved.error();
  out.StartedAt = run_.StartedAt;
  // These point into run_.Accounts, so that vector must not grow or be reordered until migrateAll
  // is done.
  const std::vector<MigrationAccount*> todo = run_.Remaining();
  const int64_t total = static_cast<int64_t>(run_.Accounts.size());
  const int64_t left = static_cast<int64_t>(todo.size());
  if (resumed) ctx_.Logf("resuming run %s: %d of %d account(s) already done", run_.ID, total - left, total);
  ctx_.Logf("run %s: %d account(s) to do, %d in flight at a time", run_.ID, left, run_.Parallel);
  migrateAll(todo);

  // A failed account overrides the mode's state. An account that finished with status FAIL has
  // state done and doesn't make the run failed, but the tally counts it under fail and OK becomes
  // false.
  run_.State = p_.DryRun ? "planned" : p_.Presync ? "presync" : "done";
  if (std::any_of(run_.Accounts.begin(), run_.Accounts.end(),
                  [](const MigrationAccount& a) { return a.State == "failed"; }))
    run_.State = "failed";
  run_.FinishedAt = utcNow();
  if (auto saved = run_.Save(); !saved) return saved.error();

  out.State = run_.State;
  out.FinishedAt = run_.FinishedAt;
  out.Seconds = secondsSince(t0);
  auto rows = summaryOf(run_);
  if (!rows.empty()) out.Accounts = std::move(rows);
  out.Counts = run_.Tally();
  out.Notes = notes_;
  out.Warnings = warnings_;
  out.WarningMsgs = warningMsgs_;
  out.OK = !out.Counts.contains("fail") && !out.Counts.contains("pending");
  auto count = [&](const char* k) { return out.Counts.contains(k) ? out.Counts.at(k) : int64_t{0}; };
  ctx_.Logf("run %s finished: %d ok, %d warn, %d failed, %d skipped", run_.ID, count("ok"), count("warn"),
            count("fail"), count("skipped"));
  return nullptr;
}

void runner::migrateAll(const std::vector<MigrationAccount*>& todo) {
  std::vector<MigrationAccount*> work;
  for (MigrationAccount* a : todo)
    if (a->State != "skipped") work.push_back(a);
  const int64_t total = static_cast<int64_t>(work.size());
  auto progress = [&](int64_t done) {
    if (!ctx_.Count) return;
    std::lock_guard lock(progress_);
    ctx_.Count(done, total, "accounts");
  };
  progress(0);
  // A record without a parallel count (never written by this system)
  // admits one account at a time.
  slotQueue slots(std::clamp<int64_t>(run_.Parallel, 1, kMaxParallel));
  std::atomic<int64_t> finished{0};
  // Declared after slots and finished, so the threads are joined before those are destroyed if
  // this function is left early.
  std::vector<std::jthread> tasks;
  tasks.reserve(work.size());
  for (size_t i = 0; i < work.size(); ++i)
    tasks.emplace_back([&, i] {
      // The index is captured by value and serves as the ticket. A thread is started for each
      // account up front, and those without a slot wait here.
      slots.acquire(i);
      one(*work[i]);
      progress(++finished);
      slots.release();
    });
  tasks.clear();  // joins every task
}

void runner::one(MigrationAccount& a) {
  const auto t0 = std::chrono::steady_clock::now();
  mark(a, [](MigrationAccount& m) {
    m.State = "running";
    m.StartedAt = utcNow();
    ++m.Attempts;
  });
  base::Result<std::optional<ImportResult>> got = std::optional<ImportResult>{};
  std::string fault;
  // An exception leaving a thread's function would end the whole process, so it becomes a failure
  // of this account alone.
  try {
    got = migrate(a);
  } catch (const std::exception& e) {
    fault = e.what();
  } catch (...) {
    fault = "unknown exception";
  }
  const double secs = secondsSince(t0);
  if (!fault.empty()) {
    mark(a, [&](MigrationAccount& m) {
      m.State = "failed";
      m.Status = "FAIL";
      m.Reason = base::Sprintf("internal error: %v", fault);
      m.ReasonMsgs = {opreg::New("import.reason.internalError", m.Reason).With({{"error", fault}})};
      m.FinishedAt = utcNow();
      m.Seconds = secs;
    });
    return;
  }
  if (!got) {
    const std::string line = textfmt::firstLine(got.error().Message());
    ctx_.Warnf("warning: %s failed: %s", a.User, line);
    mark(a, [&](MigrationAccount& m) {
      m.State = "failed";
      m.Status = "FAIL";
      m.Reason = line;
      m.ReasonMsgs = {quoted("import.reason.quoted", line)};
      m.FinishedAt = utcNow();
      m.Seconds = secs;
    });
    return;
  }
  const ImportResult* r = got->has_value() ? &**got : nullptr;
  const std::string status = statusOf(r);
  mark(a, [&](MigrationAccount& m) {
    m.FinishedAt = utcNow();
    m.Seconds = secs;
    m.Status = status;
    if (!r) {
      m.State = "presynced";
      return;
    }
    m.State = "done";
    m.Counts = r->Counts;
    std::tie(m.Reason, m.ReasonMsgs) = reasonsOf(r);
  });
  ctx_.Logf("%s: %s in %s", a.User, base::ascii::ToLower(status), textfmt::humanDuration(secs));
}

base::Result<std::optional<ImportResult>> runner::migrate(MigrationAccount& a) {
  // The name comes from the source and becomes a path below the run.
  if (base::Error bad = usableAccountName(a.User)) return base::Fail(bad);
  const importSourceAccount sa{.User = a.User, .Creator = a.Creator, .Domain = a.Domain, .Ref = a.Ref};
  const std::string stage = MigrationPayloadDir(run_.ID, a.User);
  // Leftovers of an earlier attempt would mix with the new fetch. A stage that doesn't exist is
  // not an error for remove_all.
  if (!src_.ReusesStage()) {
    std::error_code ec;
    std::filesystem::remove_all(stage, ec);
    if (ec) return base::Fail(base::Errorf("remove %s: %s", stage, ec.message()));
  }
  if (base::Error err = base::MkdirAll(stage, 0700)) return base::Fail(err);

  // Ends before the apply turn and leaves the stage in place; the empty optional tells one that
  // nothing was imported.
  if (p_.Presync) {
    auto bytes = src_.Presync(&ctx_, sa, stage);
    if (!bytes) return base::Fail(bytes.error());
    mark(a, [&](MigrationAccount& m) { m.Bytes = *bytes; });
    ctx_.Logf("%s: pre-synced %s, no changes made to this node", a.User, textfmt::humanBytes(*bytes));
    return std::optional<ImportResult>{};
  }

  std::unique_lock fetching(source_, std::defer_lock);
  if (src_.Serialised()) fetching.lock();
  auto f = src_.Fetch(&ctx_, sa, stage);
  // Given back before waiting for the apply turn; otherwise the next fetch would wait through
  // another account's import.
  if (fetching.owns_lock()) fetching.unlock();
  if (!f) return base::Fail(f.error());
  for (size_t i = 0; i < f->Warnings.size(); ++i) {
    const std::string text = a.User + ": " + f->Warnings[i];
    if (i < f->WarningMsgs.size() && f->WarningMsgs[i].Text == text)
      warnMsg(f->WarningMsgs[i]);
    else
      warn(text);
  }
  mark(a, [&](MigrationAccount& m) { m.Bytes = f->Bytes; });
  if (accountFetchedHook()) accountFetchedHook()(a.User);

  // From here on each return gives the turn back and runs the fetch's cleanup. The node is loaded
  // after the turn is taken, so the wait for the turn doesn't make it stale.
  applyScope applying(apply_, f->Cleanup);
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  const archive::changingFn locked = archive::underNodeLock(ctx_, "import." + run_.PlatformOr() + "-server", *node);
  const importInput in{.Source = f->Source, .Label = f->Label, .Open = f->Open, .Dir = f->Dir, .Size = f->Bytes,
                       .Stage = stage, .Prepared = f->Prepared,
                       .Changing = [&](const std::function<base::Error()>& steps) {
                         // The turn is given up before locked is called and taken back after it
                         // ends, so another account may take its turn in between.
                         return applying.aside([&] { return locked(steps); });
                       }};
  auto r = pipeline_(ctx_, *node, run_.PlatformOr(), a.User, in, accountCommon(a));
  if (!r) return base::Fail(r.error());
  if (auto path = writeAccountReport(a, *r); !path)
    warnMsg(opreg::New("import.warn.reportNotWritten",
                       base::Sprintf("the report for %s could not be written: %s", a.User,
                                     textfmt::firstLine(path.error().Message())))
                .With({{"user", a.User}, {"error", textfmt::firstLine(path.error().Message())}}));
  else
    mark(a, [&](MigrationAccount& m) { m.Report = *path; });
  // A dry run keeps its stage. A failed removal is ignored, as the pipeline has already succeeded
  // for this account.
  if (!p_.DryRun) {
    std::error_code ec;
    std::filesystem::remove_all(stage, ec);
  }
  return std::optional<ImportResult>{std::move(*r)};
}

// Picks the owner in this order: the one given, the run's owner option, the creator if it exists
// on this node, then admin. It works on a copy because the account threads share p_.Common.
commonImportParams runner::accountCommon(const MigrationAccount& a) {
  commonImportParams c = p_.Common;
  c.Account.clear();
  if (c.Owner.empty()) {
    auto opt = run_.Options.find("owner");
    if (opt != run_.Options.end()) c.Owner = opt->second;
  }
  if (!c.Owner.empty()) return c;
  if (!a.Creator.empty() && state::LoadAccount(a.Creator)) {
    c.Owner = a.Creator;
    return c;
  }
  c.Owner = "admin";
  if (!a.Creator.empty() && a.Creator != "admin")
    note(base::Sprintf("%s was created by the reseller %s on the source, which does not exist here; it is owned by "
                       "admin. Create the reseller first and re-run to keep the hierarchy",
                       a.User, a.Creator));
  return c;
}

base::Result<std::string> runner::writeAccountReport(const MigrationAccount& a, const ImportResult& r) {
  const std::string dir = MigrationReportDir(run_.ID);
  if (base::Error err = base::MkdirAll(dir, 0700)) return base::Fail(err);
  // Relies on usableAccountName having passed, since the name becomes a file name: bob gives
  // reports/bob.json.
  const std::string path = dir + "/" + a.User + ".json";
  if (base::Error err = writeReport(path, r)) return base::Fail(err);
  return path;
}

}  // namespace kelvra::imports
