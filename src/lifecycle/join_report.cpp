/*
 * Takes each step of a join through make, which numbers the event, queues it, prints it and, when
 * a phase ends or the join stops, posts at once. Flush turns the queue into one batch and posts
 * it, on the calling thread or on the sender's every two seconds. A failed post ends in note and
 * is not reported to the caller. Close belongs after the last event, because the sender is gone
 * afterwards and only a further Flush would post what is queued.
 */
#include "lifecycle/join_report.hpp"

#include <chrono>

#include "base/json.hpp"
#include "http/client.hpp"

namespace kelvra::lifecycle::join {

namespace {

constexpr auto kFlushEvery = std::chrono::seconds(2);
// Flush also runs on the join's own thread, so this bounds how long a silent panel can hold up a
// phase that ends.
constexpr auto kPostTimeout = std::chrono::seconds(20);
constexpr size_t kAnswerLimit = 64 * 1024;

// The labels are four characters wide so that the check names line up below each other.
std::string checkLabel(std::string_view status) {
  if (status == "pass") return "ok  ";
  if (status == "warn") return "warn";
  if (status == "fail") return "FAIL";
  if (status == "skip") return "-   ";
  return "";
}

}  // namespace

std::function<base::Error(const std::string&, const std::string&, const Batch&)> Reporter::post = Reporter::postBatch;

// With "ab\ncd" written, "ab" is logged and "cd" kept; a following "e\n" then logs "cde".
size_t phaseWriter::Write(std::string_view data) {
  buf_.append(data);
  size_t nl;
  while ((nl = buf_.find('\n')) != std::string::npos) {
    // The view points into buf_, so the line is logged, and thereby copied into an event, before
    // it is erased.
    r_.Log(phase_, std::string_view(buf_).substr(0, nl));
    buf_.erase(0, nl + 1);
  }
  return data.size();
}

Reporter::Reporter(std::string panel, std::string token, std::string provision, TerminalOut out)
    : token_(std::move(token)), provision_(std::move(provision)), out_(std::move(out)) {
  // Decided before the slashes are cut: a panel of "/" counts as wanted, ends up empty, fails the
  // https test and so gets the note. An empty panel turns reporting off without a word.
  const bool wanted = !panel.empty() && !token_.empty() && !provision_.empty();
  while (!panel.empty() && panel.back() == '/') panel.pop_back();
  url_ = panel + std::string(kReportPath);
  if (wanted && !panel.starts_with("https://")) {
    note("the panel address is not https://, and the reports carry the join token");
  } else {
    enabled_ = wanted;
  }
  // Started last, since the thread reads the address, the token and enabled_ as soon as it runs.
  // It runs on a disabled reporter too, where Flush returns early.
  sender_ = std::thread([this] { sender(); });
}

Reporter::~Reporter() { Close(); }

// Only a phase that has ended is posted at once; "running" waits for the next flush.
void Reporter::Phase(std::string_view phase, std::string_view status, std::string_view message) {
  make(Event{.Phase = std::string(phase), .Kind = "phase", .Status = std::string(status),
             .Message = std::string(message)},
       status != "running");
}

void Reporter::Check(std::string_view phase, std::string_view name, std::string_view status,
                     std::string_view message, std::string_view remedy, std::string_view role) {
  Event e{.Phase = std::string(phase), .Kind = "check", .Name = std::string(name), .Status = std::string(status),
          .Message = std::string(message)};
  // The remedy and the role travel to the panel only; print does not show them.
  if (!remedy.empty()) e.Detail["remedy"] = base::Any::Of(std::string(remedy));
  if (!role.empty()) e.Detail["role"] = base::Any::Of(std::string(role));
  make(std::move(e), false);
}

void Reporter::Log(std::string_view phase, std::string_view text) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (text.empty()) return;
  make(Event{.Phase = std::string(phase), .Kind = "log", .Message = std::string(text)}, false);
}

void Reporter::Fail(std::string_view phase, const base::Error& err) {
  make(Event{.Phase = std::string(phase), .Kind = "error", .Status = "fail", .Message = err.Message()}, true);
}

void Reporter::Stopped(std::string_view phase, std::string_view message) {
  make(Event{.Phase = std::string(phase), .Kind = "done", .Status = "skip", .Message = std::string(message)}, true);
}

void Reporter::Done(std::string_view message, std::map<std::string, base::Any> detail) {
  make(Event{.Phase = "health", .Kind = "done", .Status = "pass", .Message = std::string(message),
             .Detail = std::move(detail)},
       true);
}

// Numbering and queueing share one lock, so the queue stays in sequence order. When the 501st
// event arrives the first is dropped, which the panel can see as a gap in the numbers. Printing
// comes before the flush so that a slow post does not delay the line.
void Reporter::make(Event e, bool flush) {
  {
    std::lock_guard lock(mu_);
    e.Seq = ++seq_;
    e.At = base::Time::Now().UTC();
    if (enabled_) {
      pending_.push_back(e);
      while (pending_.size() > kMaxPending) pending_.pop_front();
    }
  }
  print(e);
  if (flush) Flush();
}

void Reporter::print(const Event& e) const {
  if (!out_) return;
  std::string line;
  if (e.Kind == "phase") {
    if (e.Status == "running") line = base::Sprintf("\n[kelvra] == %s == %s\n", e.Phase, e.Message);
    else if (e.Status == "pass") line = base::Sprintf("[kelvra] %s: %s\n", e.Phase, e.Message);
  } else if (e.Kind == "check") {
    line = base::Sprintf("  %s %-28s %s\n", checkLabel(e.Status), e.Name, e.Message);
  } else if (e.Kind == "error") {
    line = base::Sprintf("\n[kelvra] failed during %s: %s\n", e.Phase, e.Message);
  } else if (e.Kind == "done") {
    line = base::Sprintf("\n[kelvra] %s\n", e.Message);
  } else if (!e.Message.empty()) {
    line = base::Sprintf("  %s\n", e.Message);
  }
  if (!line.empty()) out_(line);
}

// Only the first reason is shown; later failures stay silent.
void Reporter::note(const std::string& why) {
  {
    std::lock_guard lock(mu_);
    if (noted_) return;
    noted_ = true;
  }
  if (out_)
    out_(base::Sprintf(
        "[kelvra] note: progress is not reaching the panel (%s). The join continues; watch it here instead.\n", why));
}

// The events leave the queue before the post, so two threads never send the same one; a batch
// whose post fails is not queued again.
void Reporter::Flush() {
  Batch b{.ProvisionID = provision_};
  {
    std::lock_guard lock(mu_);
    if (!enabled_ || pending_.empty()) return;
    b.Events.assign(std::make_move_iterator(pending_.begin()), std::make_move_iterator(pending_.end()));
    pending_.clear();
  }
  if (base::Error err = post(url_, token_, b)) note(err.Message());
}

void Reporter::sender() {
  std::unique_lock lock(mu_);
  for (;;) {
    // A stop that came before the first wait still gets its last flush.
    const bool stopping = wake_.wait_for(lock, kFlushEvery, [this] { return stop_; });
    // Flush locks mu_ itself, and a std::mutex must not be locked twice by one thread.
    lock.unlock();
    Flush();
    lock.lock();
    if (stopping) return;
  }
}

void Reporter::Close() {
  std::call_once(closed_, [this] {
    {
      // Set under the lock, or the wake-up could fall between the sender's test of stop_ and its
      // sleep, and Close would wait out the interval.
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    wake_.notify_all();
    if (sender_.joinable()) sender_.join();
  });
}

base::Error Reporter::postBatch(const std::string& url, const std::string& token, const Batch& b) {
  const std::string body = base::ToJSON(b);
  // The request holds only a pointer to the body, which therefore has to live until Call returns.
  http::Outgoing req{.method = "POST",
                     .url = url,
                     .headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}},
                     .body = &body,
                     .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kPostTimeout),
                     .max_body = kAnswerLimit};
  auto answer = http::Call(req);
  if (!answer) return answer.error();
  if (answer->status < 200 || answer->status > 299) return base::Errorf("panel answered %s", answer->status_line);
  return {};
}

}  // namespace kelvra::lifecycle::join
