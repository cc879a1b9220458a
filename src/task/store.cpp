/*
 * Keeps task records in a map and mirrors them to JSON files, from creation through start, logging
 * and progress to an end state, and later pruning. A change is made under `mu_`, raises the
 * record's revision, and reaches disk as a snapshot through `save`, either directly for state
 * changes or by way of `dirty_` and the flusher thread for log lines and progress. `save` compares
 * revisions, so snapshots may arrive out of order without an old one replacing a newer one.
 * `NewStore` claims ownership and loads the directory before the flusher starts, and the
 * destructor stops that thread before writing what is left and releasing ownership.
 */
#include "task/store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <set>

#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/json.hpp"
#include "base/urlredact.hpp"
#include "opreg/message.hpp"
#include "opreg/missing.hpp"
#include "sys/files.hpp"
#include "base/oserror.hpp"
#include "task/diag.hpp"
#include "task/owner.hpp"

namespace kelvra::task {

namespace {

// 720 hours is 30 days. Both hour limits count back from the current time in `Prune`; the
// temporary-file age below them is in seconds, 600 in all.
constexpr int64_t kMaxAgeHours = 720;
constexpr int64_t kMinKeepHours = 24;
constexpr time_t kStrayTempAge = 10 * 60;


// Creates a task file that must not exist yet.
base::Error writeNew(const std::string& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_EXCL, 0600);
  if (fd < 0) return base::PathError("open", path, errno);
  size_t off = 0;
  // `write` may take fewer bytes than asked, so the loop goes on from `off`; an interrupted call
  // is simply repeated.
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // `close` can overwrite `errno`, so the write's own error is kept first.
      int e = errno;
      ::close(fd);
      return base::PathError("write", path, e);
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return base::PathError("close", path, errno);
  return {};
}

bool isStopState(const State& s) { return s == Interrupted || s == Cancelled; }

// Newest first; equal times by id, greater first.
bool newer(const Task& a, const Task& b) {
  // The times are compared as text. This works because the store writes them in UTC with whole
  // seconds, a form whose text order is its time order.
  if (a.CreatedAt != b.CreatedAt) return a.CreatedAt > b.CreatedAt;
  return a.ID > b.ID;
}

}  // namespace

namespace {

// A record keeps no login or key of a URL (base/urlredact.hpp): its log
// lines and its failure's texts are redacted as they are recorded.
std::string redactedText(const std::string& text) {
  // Text without "://" skips the redactor, which keeps ordinary log lines cheap.
  return text.find("://") == std::string::npos ? text : base::RedactURLs(text);
}

opreg::Failure redactedFailure(opreg::Failure f) {
  f.Message = redactedText(f.Message);
  if (f.MessageMsg) {
    // The message is held by a shared pointer, so a copy is edited; changing it in place would
    // alter the caller's failure too.
    auto m = std::make_shared<opreg::Message>(*f.MessageMsg);
    m->Text = redactedText(m->Text);
    for (auto& [k, v] : m->Args) v = redactedText(v);
    f.MessageMsg = std::move(m);
  }
  return f;
}

// A result that names a URL with a login or a query is kept as its JSON
// form, redacted; any other result is kept as it is.
base::Any redactedResult(const base::Any& result) {
  if (!result.HasValue()) return result;
  const std::string json = base::ToJSON(result, {.escape_html = false});
  if (json.find("://") == std::string::npos) return result;
  const std::string clean = base::RedactURLs(json);
  if (clean == json) return result;
  base::Any out;
  // If the redacted text no longer parses, the result is dropped and becomes empty rather than
  // being stored unredacted.
  if (!base::UnmarshalJSON(clean, out)) return base::Any();
  return out;
}

}  // namespace

bool IsAccount(const std::string& actor) { return actor.starts_with("user:"); }

bool Task::Terminal() const { return State == Done || State == Failed || State == Cancelled || State == Interrupted; }

// A `Failure` passes through unchanged. A `MissingError` keeps its code and the name of its field,
// and every other error gets the code "internal" with its message.
opreg::Failure AsFailure(const base::Error& err) {
  if (auto* f = base::As<opreg::Failure>(err)) return *f;
  opreg::Failure out;
  if (auto* m = base::As<opreg::MissingError>(err)) {
    out.Code = m->Code();
    out.Field = m->field().Name;
    out.Message = err.Message();
    return out;
  }
  out.Code = "internal";
  out.Message = err.Message();
  return out;
}

const base::Error& ErrAlreadyFinished() {
  static const base::Error e = base::New("task already finished");
  return e;
}

// One blocked `Wait` call. It is shared between the waiting thread and the record's `waits`, so
// neither side can destroy it while the other still uses it. `released` remembers a wake-up that
// comes before the thread has begun to wait.
struct Store::Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
};

Store::Store(std::string dir, StoreOptions opts) : dir_(std::move(dir)), opts_(std::move(opts)) {}

Store::~Store() {
  {
    // `closing_` is set under `mu_` so that the flusher cannot test it, miss the notification and
    // then sleep for good.
    std::lock_guard l(mu_);
    closing_ = true;
  }
  flushCv_.notify_all();
  // The thread is not joinable when `open` failed, because `NewStore` starts it only after a
  // successful open. The final flush comes after the join, when no other flush by that thread can
  // be running.
  if (flusher_.joinable()) flusher_.join();
  flushDue(true);
  Owner o{ownerFd_, ownerPath_};
  ReleaseOwner(o);
}

base::Time Store::Now() const {
  base::Time t = opts_.Now ? opts_.Now() : base::Time::Now();
  // Dropping the fraction makes a time in memory equal to the one read back from a file:
  // 12:00:00.9 becomes 12:00:00.
  return base::Time::Unix(t.Unix());
}

base::Result<std::unique_ptr<Store>> NewStore(const std::string& dir, StoreOptions opts) {
  std::unique_ptr<Store> s(new Store(dir, std::move(opts)));
  if (auto err = s->open()) return base::Fail(err);
  s->flusher_ = std::thread([p = s.get()] { p->flusher(); });
  return s;
}

base::Error Store::open() {
  if (auto err = base::MkdirAll(dir_, 0700)) return base::Errorf("task store %s: %w", dir_, err);
  auto owner = ClaimOwner(dir_);
  if (!owner) return base::Errorf("task store %s: %w", dir_, owner.error());
  // Stored before any later step can fail, so the destructor has the claim to release even when
  // opening stops halfway.
  ownerFd_ = owner->fd;
  ownerPath_ = owner->path;
  std::set<std::string> foreign = LiveForeignTasks(dir_, ownerPath_);

  DIR* d = ::opendir(dir_.c_str());
  if (!d) return base::PathError("open", dir_, errno);
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (!name.ends_with(".json")) continue;
    struct stat st {};
    if (::stat((dir_ + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    names.push_back(std::move(name));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());

  std::vector<Snapshot> changed;
  std::lock_guard l(mu_);
  for (auto& name : names) {
    auto text = base::ReadFile(dir_ + "/" + name);
    // A file that cannot be read stops the opening, while one that cannot be parsed is reported,
    // skipped and left on disk.
    if (!text) return text.error();
    Task t;
    if (auto r = base::UnmarshalJSON(*text, t); !r) {
      diag(base::Sprintf("kelvctl: ignoring unreadable task file %s: %v", name, r.error()));
      continue;
    }
    Rec& r = recs_[t.ID];
    r.task = std::move(t);
    // Numbering goes on from the loaded lines: with three in the file, the next line gets number
    // 4. A log that already ends with the account limit's warning stays closed for the same
    // reason.
    r.logSeq = static_cast<int64_t>(r.task.Log.size());
    if ((r.task.State == Pending || r.task.State == Running) && !foreign.contains(r.task.ID)) {
      r.task.State = Interrupted;
      auto msg = opreg::New("task.stop.agentRestarted", "the agent restarted while this task was running");
      auto f = std::make_shared<opreg::Failure>();
      f->Code = "interrupted";
      f->Message = msg.Text;
      f->MessageMsg = std::make_shared<opreg::Message>(msg);
      r.task.Error = std::move(f);
      r.task.FinishedAt = Now().RFC3339();
      // Snapshots are collected first and saved after the whole directory is loaded.
      changed.push_back(record(r));
    }
  }
  for (auto& s : changed)
    if (auto err = save(s)) return err;
  return {};
}

// Called for changes that are saved directly. The task is copied while `mu_` is held, so the
// snapshot matches its revision even if the record changes before it is written.
Store::Snapshot Store::record(Rec& r) {
  r.rev++;
  return Snapshot{r.task, r.rev};
}

base::Error Store::save(const Snapshot& s, bool fresh) {
  // Encoding is done before taking `saveMu_`, so a large log does not hold up other writers.
  auto bytes = base::TryMarshalJSON(base::RefOf(s.task), {.indent = 2});
  if (!bytes) return bytes.error();
  bytes->push_back('\n');
  std::lock_guard l(saveMu_);
  const std::string& id = s.task.ID;
  if (fresh) {
    // `Prune` leaves a mark of INT64_MAX for a removed id. If that id is drawn again, the mark
    // must go or every later save of the new task would be skipped.
    wrote_.erase(id);
  } else if (auto it = wrote_.find(id); it != wrote_.end() && it->second >= s.rev) {
    // A newer revision is already on disk, so this counts as success. For example, `Start` takes
    // revision 2 and saves it without `mu_`; if the flusher writes revision 3 first, revision 2 is
    // skipped here.
    return {};
  }
  std::string path = dir_ + "/" + id + ".json";
  if (fresh) {
    // A new task's file must not exist yet: another store may have drawn the
    // same id. It is written whole under a temporary name of this process and
    // then linked into place, which fails when the name exists, so a process
    // killed mid-write leaves no torn record.
    std::string tmp = base::Sprintf("%s.new-%d.tmp", path, static_cast<int64_t>(::getpid()));
    ::unlink(tmp.c_str());  // left by a killed process that had this pid
    if (auto err = writeNew(tmp, *bytes)) return err;
    int rc = ::link(tmp.c_str(), path.c_str());
    // Kept before the `unlink` below, which may change `errno`.
    int e = errno;
    ::unlink(tmp.c_str());
    if (rc != 0) return base::PathError("link", path, e);
  } else {
    // Renamed over the record without a flush; the revision names the temporary.
    auto r = base::WriteFileAtomic(path, *bytes, 0600, {.sync = false, .temp_name = base::Sprintf("%s.json.%d.tmp", id, s.rev)});
    if (!r) return r.error();
  }
  // Recorded only after the write succeeded, so a failed revision does not block another attempt
  // at it.
  wrote_[id] = s.rev;
  return {};
}

void Store::markDirty(const std::string& id) {
  // The first change sets the due time and later ones do not move it. A task that logs without
  // pause is therefore still written regularly instead of being put off forever.
  if (dirty_.contains(id)) return;
  dirty_[id] = std::chrono::steady_clock::now() + opts_.FlushDelay.Chrono();
  flushCv_.notify_one();
}

void Store::flusher() {
  std::unique_lock l(mu_);
  while (!closing_) {
    if (dirty_.empty()) {
      flushCv_.wait(l);
      continue;
    }
    // Entries are keyed by id, so the earliest due time has to be searched for. After each wait
    // the loop starts over, because the wake-up may be spurious or the entry may have been written
    // by a direct save.
    auto due = std::min_element(dirty_.begin(), dirty_.end(),
                                [](const auto& a, const auto& b) { return a.second < b.second; })->second;
    if (std::chrono::steady_clock::now() < due) {
      flushCv_.wait_until(l, due);
      continue;
    }
    // `flushDue` takes `mu_` itself, and the mutex is not recursive.
    l.unlock();
    flushDue(false);
    l.lock();
  }
}

void Store::flushDue(bool all) {
  std::vector<Snapshot> snaps;
  {
    std::lock_guard l(mu_);
    auto now = std::chrono::steady_clock::now();
    for (auto it = dirty_.begin(); it != dirty_.end();) {
      if (!all && it->second > now) {
        ++it;
        continue;
      }
      // The record is copied now, not when it was marked, so any number of log lines since then
      // become one write. An id that has no record any more is just dropped.
      if (auto r = recs_.find(it->first); r != recs_.end()) snaps.push_back(Snapshot{r->second.task, r->second.rev});
      it = dirty_.erase(it);
    }
  }
  for (auto& s : snaps) {
    if (auto err = save(s))
      diag(base::Sprintf("kelvctl: task %s: cannot persist log line: %v", s.task.ID, err));
  }
}

void Store::Flush() { flushDue(true); }

base::Result<Task> Store::CreateWithDeadline(const std::string& op, const std::string& actor, const Params& params,
                                             std::optional<base::Time> deadline) {
  Task t;
  t.Op = op;
  t.Actor = actor;
  t.Params = params;
  t.State = Pending;
  t.CreatedAt = Now().RFC3339();
  // The deadline is cut to whole seconds, like the store's other times.
  if (deadline) t.Deadline = base::Time::Unix(deadline->Unix()).RFC3339();
  Snapshot snap;
  {
    std::lock_guard l(mu_);
    int64_t unix = Now().Unix();
    for (int i = 0;; i++) {
      if (i == 8) return base::Fail(base::Errorf("task id: could not find a free id after %d attempts", 8));
      unsigned char b[3];
      if (::getrandom(b, sizeof b, 0) != sizeof b) return base::Fail(base::Errorf("task id: %w", base::Errno(errno)));
      // With the clock at 1700000000 and the bytes 10, 27 and 44 the id is t-1700000000-0a1b2c.
      // The check below sees only this store's records; an id taken by another process shows up
      // when `save` links the file.
      std::string id = base::Sprintf("t-%d-%02x%02x%02x", unix, b[0], b[1], b[2]);
      if (!recs_.contains(id)) {
        t.ID = std::move(id);
        break;
      }
    }
    Rec& r = recs_[t.ID];
    r.task = t;
    snap = record(r);
  }
  Owner o{ownerFd_, ownerPath_};
  // The id must be listed under this owner before its file appears. Otherwise a store opening in
  // between would find a pending record with no live owner and mark it interrupted.
  if (auto err = NoteTask(o, t.ID)) return base::Fail(err);
  if (auto err = save(snap, true)) return base::Fail(err);
  return t;
}

std::optional<Task> Store::Get(const std::string& id) const {
  std::lock_guard l(mu_);
  auto it = recs_.find(id);
  if (it == recs_.end()) return std::nullopt;
  return it->second.task;
}

std::vector<Task> Store::List(const State& filter, int limit) const {
  std::vector<Task> out;
  {
    std::lock_guard l(mu_);
    for (auto& [id, r] : recs_)
      if (filter.empty() || r.task.State == filter) out.push_back(r.task);
  }
  // Only the copying needs `mu_`; sorting the copies after it is released does not block other
  // threads.
  std::sort(out.begin(), out.end(), newer);
  if (limit > 0 && static_cast<size_t>(limit) < out.size()) out.resize(static_cast<size_t>(limit));
  return out;
}

std::map<State, int> Store::Counts() const {
  std::map<State, int> out;
  // States without tasks are reported as zero instead of being absent.
  for (auto& s : States) out[s] = 0;
  std::lock_guard l(mu_);
  for (auto& [id, r] : recs_) out[r.task.State]++;
  return out;
}

base::Error Store::Start(const std::string& id) {
  Snapshot snap;
  {
    std::lock_guard l(mu_);
    auto it = recs_.find(id);
    if (it == recs_.end()) return base::Errorf("task %s not found", id);
    Rec& r = it->second;
    if (r.task.Terminal()) return ErrAlreadyFinished();
    r.task.State = Running;
    r.task.StartedAt = Now().RFC3339();
    // The snapshot below holds the whole record, including log lines still waiting, so a separate
    // flush is no longer needed.
    dirty_.erase(id);
    snap = record(r);
  }
  return save(snap);
}

void Store::Append(const std::string& id, const std::string& level, const std::string& text) {
  std::lock_guard l(mu_);
  auto it = recs_.find(id);
  if (it == recs_.end()) return;
  Rec& r = it->second;
  if (r.logSeq >= opts_.AccountLogLines && IsAccount(r.task.Actor)) {
    if (r.logSeq > opts_.AccountLogLines) return;
    r.task.Log.push_back(LogLine{++r.logSeq, Now().RFC3339(), "warning",
                                 base::Sprintf("warning: the rest of this task's log was left out: an account's task keeps %d "
                                               "lines",
                                               opts_.AccountLogLines)});
  } else {
    r.task.Log.push_back(LogLine{++r.logSeq, Now().RFC3339(), level, redactedText(text)});
  }
  r.rev++;
  markDirty(id);
}

void Store::SetProgress(const std::string& id, int64_t done, int64_t total, const std::string& label) {
  if (total <= 0) return;
  std::lock_guard l(mu_);
  auto it = recs_.find(id);
  if (it == recs_.end()) return;
  Rec& r = it->second;
  // A count of 120 out of 100 is stored as 100. Progress also does not go back: after 40, a report
  // of 30 keeps 40 but still takes the new label.
  done = std::min(std::max<int64_t>(done, 0), total);
  if (r.task.Progress && r.task.Progress->Done > done) done = r.task.Progress->Done;
  r.task.Progress = std::make_shared<task::Progress>(task::Progress{done, total, label});
  r.rev++;
  markDirty(id);
}

void Store::release(Rec& r) {
  for (auto& w : r.waits) {
    // Taken while `mu_` is held. `Wait` lets go of one mutex before taking the other, so the two
    // orders cannot deadlock.
    std::lock_guard l(w->mu);
    w->released = true;
    w->cv.notify_all();
  }
  r.waits.clear();
}

base::Error Store::Finish(const std::string& id, const base::Any& result, const base::Error& err) {
  std::lock_guard l(mu_);
  auto it = recs_.find(id);
  if (it == recs_.end()) return base::Errorf("task %s not found", id);
  Rec& r = it->second;
  r.task.FinishedAt = Now().RFC3339();
  if (err) {
    r.task.State = Failed;
    r.task.Error = std::make_shared<opreg::Failure>(redactedFailure(AsFailure(err)));
  } else {
    r.task.State = Done;
    r.task.Result = redactedResult(result);
  }
  dirty_.erase(id);
  // Saved with `mu_` still held, unlike in `Start`, so nobody can read the end state before the
  // write has been tried. Slow disks therefore hold up other callers here.
  auto serr = save(record(r));
  // Waiters are released even when the save failed, since the record in memory is already terminal
  // and no later event would wake them.
  release(r);
  return serr;
}

base::Result<bool> Store::stop(const std::string& id, const State& state, const opreg::Failure& f, bool only_pending) {
  if (!isStopState(state)) return base::Fail(base::Errorf("task %s: %q is not a stop state", id, state));
  std::lock_guard l(mu_);
  auto it = recs_.find(id);
  if (it == recs_.end()) return base::Fail(base::Errorf("task %s not found", id));
  Rec& r = it->second;
  // A task that has already ended is left as it is, so the first stop keeps its state and failure.
  if (r.task.Terminal() || (only_pending && r.task.State != Pending)) return false;
  r.task.State = state;
  r.task.Error = std::make_shared<opreg::Failure>(redactedFailure(f));
  r.task.FinishedAt = Now().RFC3339();
  dirty_.erase(id);
  auto serr = save(record(r));
  release(r);
  if (serr) return base::Fail(serr);
  return true;
}

base::Error Store::Stop(const std::string& id, const State& state, const opreg::Failure& f) {
  auto r = stop(id, state, f, false);
  // The flag is dropped: stopping a task that has already ended is not an error.
  return r ? base::Error() : r.error();
}

base::Result<bool> Store::StopIfPending(const std::string& id, const State& state, const opreg::Failure& f) {
  return stop(id, state, f, true);
}

std::optional<Task> Store::Wait(const std::string& id, base::Duration longest) const {
  auto w = std::make_shared<Waiter>();
  {
    std::lock_guard l(mu_);
    auto it = recs_.find(id);
    if (it == recs_.end()) return std::nullopt;
    if (it->second.task.Terminal()) return it->second.task;
    // Registered under the same lock as the check above, so a task that ends in between still
    // wakes this waiter. The cast is needed because `Wait` is const.
    const_cast<Rec&>(it->second).waits.push_back(w);
  }
  if (longest.ns > 0) {
    std::unique_lock l(w->mu);
    w->cv.wait_for(l, longest.Chrono(), [&] { return w->released; });
  }
  // Read afresh, because the wait may have timed out; the caller must check the state. A `longest`
  // of zero or less comes straight here, and a record pruned meanwhile gives none.
  return Get(id);
}

base::Result<int> Store::Prune() {
  std::vector<std::string> removed;
  {
    std::lock_guard l(mu_);
    base::Time now = Now();
    base::Time cutoff = now.Add(base::Duration(-kMaxAgeHours * base::Duration::Hour));
    base::Time early = now.Add(base::Duration(-kMinKeepHours * base::Duration::Hour));
    // When a terminal task finished; its creation for a record without a
    // finishing time; none (recent) when neither parses.
    auto finished = [](const Task& t) -> std::optional<base::Time> {
      if (auto f = base::ParseRFC3339(t.FinishedAt)) return *f;
      if (auto c = base::ParseRFC3339(t.CreatedAt)) return *c;
      return std::nullopt;
    };
    // Pointers into `recs_`, valid because `mu_` is held and nothing is erased until the choice is
    // complete.
    std::vector<const Task*> order;
    for (auto& [id, r] : recs_) order.push_back(&r.task);
    // Ordering is needed only when the count bound can apply.
    if (order.size() > opts_.KeepNewest)
      std::sort(order.begin(), order.end(), [](const Task* a, const Task* b) { return newer(*a, *b); });
    // An account's ended records beyond its newest KeepPerAccount, whatever their age.
    std::map<std::string, std::vector<const Task*>> ofAccount;
    for (const Task* t : order)
      if (t->Terminal() && IsAccount(t->Actor)) ofAccount[t->Actor].push_back(t);
    std::set<const Task*> over;
    for (auto& [actor, ended] : ofAccount) {
      if (ended.size() <= opts_.KeepPerAccount) continue;
      std::sort(ended.begin(), ended.end(), [](const Task* a, const Task* b) { return newer(*a, *b); });
      // With 203 ended records and a limit of 200, the three oldest go into `over`.
      over.insert(ended.begin() + static_cast<std::ptrdiff_t>(opts_.KeepPerAccount), ended.end());
    }
    for (size_t i = 0; i < order.size(); i++) {
      const Task& t = *order[i];
      if (!t.Terminal()) continue;
      if (over.contains(&t)) {
        removed.push_back(t.ID);
        continue;
      }
      auto at = finished(t);
      if (!at) continue;
      // `i` is the rank among all records, unfinished ones included. With `KeepNewest` at 10000, a
      // task that finished 25 hours ago goes at index 10000 but stays at 9999. Unsorted, `i` is
      // below the bound anyway, so the second test cannot hold.
      if (at->Before(cutoff) || (i >= opts_.KeepNewest && at->Before(early))) removed.push_back(t.ID);
    }
    for (auto& id : removed) {
      recs_.erase(id);
      dirty_.erase(id);
    }
  }
  // Files are removed without `mu_`, so readers are not blocked. The first error is kept and the
  // rest of the work still goes on; a file that is already gone is no error.
  base::Error first;
  for (auto& id : removed) {
    std::string path = dir_ + "/" + id + ".json";
    if (::unlink(path.c_str()) != 0 && errno != ENOENT && !first) first = base::PathError("remove", path, errno);
    std::lock_guard l(saveMu_);
    wrote_[id] = INT64_MAX;  // a save still on its way must not bring the file back
  }
  if (DIR* d = ::opendir(dir_.c_str())) {
    std::vector<std::string> strays;
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      size_t cut = name.find(".json.");
      // Matches both names that `save` uses, <id>.json.new-<pid>.tmp and <id>.json.<rev>.tmp, but
      // not the records themselves.
      if (!name.ends_with(".tmp") || cut == std::string::npos) continue;
      struct stat st {};
      std::string path = dir_ + "/" + name;
      if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
      // Another process's save in progress looks the same: only old ones are
      // strays, whether or not their record is still here (a killed save of
      // a kept task leaves one too).
      if (std::time(nullptr) - st.st_mtime > kStrayTempAge) strays.push_back(path);
    }
    ::closedir(d);
    for (auto& p : strays) ::unlink(p.c_str());
  }
  if (opts_.PruneIdempotency)
    if (auto err = pruneIdem(); err && !first) first = err;
  if (first) return base::Fail(first);
  return static_cast<int>(removed.size());
}

}  // namespace kelvra::task
