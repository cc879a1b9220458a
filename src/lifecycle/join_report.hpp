// The join's progress reporter: every step of a join becomes an event,
// printed on the terminal at once and sent to the panel's provisioning view
// in batches by a background sender. Reporting to the panel is best effort:
// when the panel cannot be reached the join goes on and the terminal stays
// the record.
//
// Reports are sent only to an https:// panel: every post carries the join
// token, which is still unspent while the first phases run. For any other
// address the reporter stays disabled (events are numbered and printed as
// when reports are off) and says once why nothing reaches the panel.
//
// Locking: `mu_` guards the sequence number, the pending events, the note
// flag and the stop flag; it is held only to number and queue an event or to
// take the pending list. Posts and terminal lines happen outside it, so the
// background sender never blocks the making of events (two batches may be in
// flight at once; the sequence numbers give the true order).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/fmt.hpp"
#include "base/record.hpp"
#include "base/time.hpp"

namespace kelvra::lifecycle::join {

struct Event {
  int64_t Seq = 0;
  base::Time At;
  std::string Phase;  // preflight, hardening, enrolment, roles, services, health
  std::string Kind;   // phase, check, log, error, done
  std::string Name;
  std::string Status;  // running, pass, warn, fail, skip
  std::string Message;
  std::map<std::string, base::Any> Detail;
};
KV_RECORD(Event, KV_FIELD(Seq, R"(json:"seq")"), KV_FIELD(At, R"(json:"at")"), KV_FIELD(Phase, R"(json:"phase")"),
          KV_FIELD(Kind, R"(json:"kind")"), KV_FIELD(Name, R"(json:"name,omitempty")"),
          KV_FIELD(Status, R"(json:"status,omitempty")"), KV_FIELD(Message, R"(json:"message,omitempty")"),
          KV_FIELD(Detail, R"(json:"detail,omitempty")"));

struct Batch {
  std::string ProvisionID;
  std::vector<Event> Events;
};
KV_RECORD(Batch, KV_FIELD(ProvisionID, R"(json:"provision_id")"), KV_FIELD(Events, R"(json:"events")"));

// Where terminal lines go; empty: nowhere.
using TerminalOut = std::function<void(std::string_view)>;

// The most events that wait for the next post; older ones are dropped.
inline constexpr size_t kMaxPending = 500;
// The path below the panel's URL that receives the batches.
inline constexpr std::string_view kReportPath = "/api/v1/nodes/provision/report";

class Reporter;

// A byte sink bound to a reporter and a phase: every complete line written
// becomes a log event of the phase; the text after the last line feed waits
// for a later write.
class phaseWriter {
 public:
  phaseWriter(Reporter& r, std::string phase) : r_(r), phase_(std::move(phase)) {}
  // Always takes the whole input.
  size_t Write(std::string_view data);

 private:
  Reporter& r_;
  std::string phase_;
  std::string buf_;
};

class Reporter {
 public:
  // Starts the background sender. Enabled only when the panel URL (as
  // given), the token and the provisioning id are all non-empty and the
  // panel speaks https; `--no-report` passes an empty panel.
  Reporter(std::string panel, std::string token, std::string provision, TerminalOut out);
  ~Reporter();
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  bool Enabled() const { return enabled_; }

  void Phase(std::string_view phase, std::string_view status, std::string_view message);
  void Check(std::string_view phase, std::string_view name, std::string_view status, std::string_view message,
             std::string_view remedy, std::string_view role);
  void Log(std::string_view phase, std::string_view text);
  template <class... A>
  void Logf(std::string_view phase, std::string_view format, const A&... args) {
    Log(phase, base::Sprintf(format, args...));
  }
  void Fail(std::string_view phase, const base::Error& err);
  void Stopped(std::string_view phase, std::string_view message);
  void Done(std::string_view message, std::map<std::string, base::Any> detail);
  phaseWriter Writer(std::string_view phase) { return phaseWriter(*this, std::string(phase)); }

  // Posts what is pending now (the operations that flush call it).
  void Flush();
  // A last flush, then the background sender stops; returns once every
  // event made before it was posted or its post failed. A second call
  // returns at once.
  void Close();

  // The post of one batch to `url` with the token: any 2xx answer is
  // success, any other status the error "panel answered <status line>".
  static base::Error postBatch(const std::string& url, const std::string& token, const Batch& b);
  // What Flush posts with; postBatch unless a test sets another (only while
  // no reporter runs).
  static std::function<base::Error(const std::string&, const std::string&, const Batch&)> post;

 private:
  void make(Event e, bool flush);
  void print(const Event& e) const;
  void note(const std::string& why);
  void sender();

  std::string url_;  // the panel's URL without trailing slashes, and the report path
  std::string token_, provision_;
  TerminalOut out_;
  bool enabled_ = false;

  std::mutex mu_;
  std::condition_variable wake_;
  int64_t seq_ = 0;
  std::deque<Event> pending_;
  bool noted_ = false;
  bool stop_ = false;

  std::once_flag closed_;
  std::thread sender_;
};

}  // namespace kelvra::lifecycle::join
