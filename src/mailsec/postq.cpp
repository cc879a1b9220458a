#include "mailsec/postq.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <re2/re2.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <nlohmann/json.hpp>

#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "sys/process.hpp"

namespace kelvra::postq {

namespace {

using json = nlohmann::json;

constexpr base::Duration kListDeadline(30 * base::Duration::Second);
constexpr int64_t kAgeScanLimit = 20000;

// A child named by a pidfd, which keeps naming that one process after it
// has been reaped (the close-on-exec flag comes with it).
class ChildHandle {
 public:
  ~ChildHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  void Open(pid_t pid) {
    std::lock_guard lock(mu_);
    fd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  }
  void Kill() {
    std::lock_guard lock(mu_);
    if (fd_ >= 0) ::syscall(SYS_pidfd_send_signal, fd_, SIGKILL, nullptr, 0);
  }

 private:
  std::mutex mu_;  // guards fd_: the context's callback may run on the timer thread
  int fd_ = -1;
};

// A run of `cmd` that ends when the context does: its deadline becomes the
// child's, and a cancellation kills the child.
sys::Completed executeBound(const base::Context& ctx, sys::Command cmd, ChildHandle& child) {
  if (base::Error err = ctx.Err()) return sys::Completed{.err = err};
  if (auto d = ctx.Deadline()) cmd.deadline = *d;
  cmd.started = [&child](pid_t pid) { child.Open(pid); };
  uint64_t watch = ctx.OnDone([&child] { child.Kill(); });
  sys::Completed r = sys::Execute(cmd);
  ctx.Unregister(watch);
  return r;
}

base::Result<std::string> runPostqueueReal(const base::Context& ctx, const std::vector<std::string>& args) {
  sys::Command cmd{.program = "postqueue", .args = args};
  cmd.out = sys::Stream::Capture;
  ChildHandle child;
  sys::Completed r = executeBound(ctx, std::move(cmd), child);
  if (r.err) return base::Fail(r.err);
  return std::move(r.out);
}

base::Error streamPostqueueReal(const base::Context& ctx, const LineFn& callback,
                                const std::vector<std::string>& args) {
  LineSplitter lines;
  bool stopped = false;
  ChildHandle child;
  auto take = [&](std::string_view line) {
    if (!callback(line)) stopped = true;
    return !stopped;
  };
  sys::Command cmd{.program = "postqueue", .args = args};
  cmd.out = sys::Stream::Capture;
  // Memory stays bounded: the splitter keeps at most one partial line.
  cmd.out_sink = [&](std::string_view chunk) {
    if (stopped || lines.Err()) return;
    if (!lines.Feed(chunk, take)) child.Kill();
  };
  sys::Completed r = executeBound(ctx, std::move(cmd), child);
  if (stopped) return nullptr;
  if (lines.Err()) return lines.Err();
  if (r.err) return r.err;
  lines.Finish(take);
  if (stopped) return nullptr;
  return lines.Err();
}

// Decodes one listing record as events, keeping only the keys the reader
// takes: no tree is built. A known key holding a value of another type
// makes the record unusable, as a typed decoder would refuse it; null
// leaves a field as it was; unknown keys are passed over at any depth.
class RecordReader : public nlohmann::json_sax<json> {
 public:
  // With arrivalOnly, every key but queue_id and arrival_time is unknown.
  RecordReader(Message& m, bool arrivalOnly) : m_(m), arrivalOnly_(arrivalOnly) {}
  int64_t arrival = 0;

  bool null() override {
    if (depth_ == 2 && inRecipients_) m_.Recipients.push_back({});
    return true;
  }
  bool boolean(bool v) override {
    if (depth_ == 1 && field_ == Expire) return m_.Expired = v, true;
    return scalarElsewhere();
  }
  bool number_integer(number_integer_t v) override { return integer(v); }
  bool number_unsigned(number_unsigned_t v) override {
    if (v > static_cast<number_unsigned_t>(INT64_MAX)) return !numericField();
    return integer(static_cast<int64_t>(v));
  }
  bool number_float(number_float_t, const string_t&) override { return !numericField() && scalarElsewhere(); }
  bool string(string_t& v) override {
    if (depth_ == 1) {
      switch (field_) {
        case QueueName: return m_.Queue = std::move(v), true;
        case QueueID: return m_.ID = std::move(v), true;
        case Sender: return m_.From = std::move(v), true;
        case Unknown: return true;
        default: return false;
      }
    }
    if (depth_ == 3 && inRecipients_) {
      switch (rfield_) {
        case Address: return address_ = std::move(v), true;
        case Delay: return delay_ = std::move(v), true;
        case Bounce: return bounce_ = std::move(v), true;
        default: return true;
      }
    }
    return scalarElsewhere();
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    if (depth_ == 1 && field_ != Unknown) return false;
    if (depth_ == 2 && inRecipients_) {
      address_.clear(), delay_.clear(), bounce_.clear();
      rfield_ = Unknown;
    }
    if (depth_ == 3 && inRecipients_ && rfield_ != Unknown) return false;
    depth_++;
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ == 1) {
      field_ = fieldOf(k);
      if (arrivalOnly_ && field_ != QueueID && field_ != Arrival) field_ = Unknown;
    }
    if (depth_ == 3 && inRecipients_) rfield_ = recipientFieldOf(k);
    return true;
  }
  bool end_object() override {
    depth_--;
    if (depth_ == 2 && inRecipients_)
      m_.Recipients.push_back({std::move(address_), delay_.empty() ? std::move(bounce_) : std::move(delay_)});
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0) return false;
    if (depth_ == 1) {
      if (field_ == Recipients) {
        inRecipients_ = true;
        m_.Recipients.clear();
      } else if (field_ != Unknown) {
        return false;
      }
    }
    if (depth_ == 2 && inRecipients_) return false;
    if (depth_ == 3 && inRecipients_ && rfield_ != Unknown) return false;
    depth_++;
    return true;
  }
  bool end_array() override {
    depth_--;
    if (depth_ == 1) inRecipients_ = false;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  enum Field { Unknown, QueueName, QueueID, Arrival, Size, Expire, Sender, Recipients, Address, Delay, Bounce };

  static Field fieldOf(const std::string& k) {
    if (k == "queue_name") return QueueName;
    if (k == "queue_id") return QueueID;
    if (k == "arrival_time") return Arrival;
    if (k == "message_size") return Size;
    if (k == "forced_expire") return Expire;
    if (k == "sender") return Sender;
    if (k == "recipients") return Recipients;
    return Unknown;
  }
  static Field recipientFieldOf(const std::string& k) {
    if (k == "address") return Address;
    if (k == "delay_reason") return Delay;
    if (k == "bounce_reason") return Bounce;
    return Unknown;
  }
  bool numericField() const { return depth_ == 1 && (field_ == Arrival || field_ == Size); }
  bool integer(int64_t v) {
    if (depth_ == 1 && field_ == Arrival) return arrival = v, true;
    if (depth_ == 1 && field_ == Size) return m_.Size = v, true;
    return scalarElsewhere();
  }
  // A scalar in a place that is not one of the numeric fields: fine under
  // an unknown key or deeper down, refused where a known key wants another
  // type or a recipient should stand.
  bool scalarElsewhere() const {
    if (depth_ == 1) return field_ == Unknown;
    if (depth_ == 2 && inRecipients_) return false;
    if (depth_ == 3 && inRecipients_) return rfield_ == Unknown;
    return true;
  }

  Message& m_;
  bool arrivalOnly_;
  int depth_ = 0;  // open containers; 1 inside the record itself
  Field field_ = Unknown;
  Field rfield_ = Unknown;
  bool inRecipients_ = false;
  std::string address_, delay_, bounce_;
};

// A listing line as a message; false for a line that is skipped.
bool decodeRecord(std::string_view raw, Message& m, int64_t& arrival, bool arrivalOnly) {
  std::string_view line = base::ascii::TrimSpace(raw);
  if (line.empty() || line.front() != '{') return false;
  RecordReader reader(m, arrivalOnly);
  if (!json::sax_parse(line.begin(), line.end(), &reader)) return false;
  arrival = reader.arrival;
  return !m.ID.empty();
}

bool decodeLine(std::string_view raw, Message& m) {
  int64_t arrival = 0;
  if (!decodeRecord(raw, m, arrival, false)) return false;
  m.At = base::Time::Unix(arrival);
  m.Held = m.Queue == "hold";
  for (const Recipient& r : m.Recipients)
    if (!r.Reason.empty()) {
      m.Reason = r.Reason;
      break;
    }
  return true;
}

// Only queue_id and arrival_time count for the age scan.
bool decodeArrival(std::string_view raw, int64_t& arrival) {
  Message m;
  return decodeRecord(raw, m, arrival, true) && arrival > 0;
}

int64_t countAt(int dirfd) {
  DIR* d = ::fdopendir(dirfd);
  if (!d) {
    ::close(dirfd);
    return 0;
  }
  int64_t n = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      dir = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (!dir) {
      n++;
      continue;
    }
    int sub = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub >= 0) n += countAt(sub);
  }
  ::closedir(d);
  return n;
}

// Postfix's record types the origin is read from.
constexpr char kRecSize = 'C', kRecAttr = 'A', kRecOriginal = 'O', kRecRcpt = 'R', kRecDone = 'D', kRecMesg = 'M',
               kRecNorm = 'N', kRecCont = 'L', kRecEnd = 'E', kRecXtra = 'X', kRecPointer = 'p';

// The most pointer records one reading follows: an edited header costs
// one, and the milter edits a few.
constexpr size_t kMaxPointers = 1024;
// What one read of a queue file asks for at least.
constexpr size_t kReadPiece = 16384;

// A queue file's bytes, read at offsets: up to `n` bytes from `offset`,
// fewer at the end of the file or of what the reading may cost. The view
// holds until the next call.
class queueBytes {
 public:
  virtual ~queueBytes() = default;
  virtual std::string_view at(uint64_t offset, size_t n) = 0;
};

// Bytes already in memory.
class heldBytes : public queueBytes {
 public:
  explicit heldBytes(std::string_view bytes) : bytes_(bytes) {}
  std::string_view at(uint64_t offset, size_t n) override {
    return offset > bytes_.size() ? std::string_view() : bytes_.substr(size_t(offset), n);
  }

 private:
  std::string_view bytes_;
};

// A queue file read through its descriptor, a piece at a time where its
// records lead, at most kMaxOriginRead bytes in all: a large message's body
// is never read.
class fileBytes : public queueBytes {
 public:
  fileBytes(int fd, std::string& buf) : fd_(fd), buf_(buf) { buf_.clear(); }
  std::string_view at(uint64_t offset, size_t n) override {
    const bool inside = offset >= start_ && offset - start_ <= buf_.size();
    if (inside && (offset - start_ + n <= buf_.size() || ended_)) return std::string_view(buf_).substr(size_t(offset - start_), n);
    const size_t want = std::min(std::max(n, kReadPiece), left_);
    buf_.resize(want);
    size_t got = 0;
    while (got < want) {
      const ssize_t r = ::pread(fd_, buf_.data() + got, want - got, off_t(offset + got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += size_t(r);
    }
    buf_.resize(got);
    left_ -= got;
    start_ = offset;
    ended_ = got < want;
    return std::string_view(buf_).substr(0, n);
  }

 private:
  int fd_;
  std::string& buf_;
  uint64_t start_ = 0;
  bool ended_ = false;  // the file ends where buf_ does
  size_t left_ = kMaxOriginRead;
};

// A queue file's records in the order Postfix reads them: a type byte, the
// data's length in 7-bit groups (low group first, the top bit set on all
// but the last), the data; a pointer record (an offset in decimal, 0 for
// none) carries the reading on elsewhere in the file. Where cleanup or a
// milter inserted or changed a header, the header's old record starts with
// a pointer to its new place, and the records there end with one back past
// the old record. Each byte is read once: a pointer into what was read
// already is a loop, and ends the reading.
class queueRecords {
 public:
  explicit queueRecords(queueBytes& bytes) : bytes_(bytes) {}
  // The next record that is no pointer; false at the end of the bytes, and
  // for a record that runs past them, a pointer that is none or one too many.
  bool next(char& type, std::string_view& data) {
    for (;;) {
      const std::string_view head = bytes_.at(pos_, 6);
      if (head.empty()) return false;
      type = head[0];
      size_t len = 0, i = 1;
      for (int shift = 0;; shift += 7) {
        if (i >= head.size() || shift > 28) return false;
        const unsigned char c = static_cast<unsigned char>(head[i++]);
        len |= size_t(c & 0x7f) << shift;
        if (!(c & 0x80)) break;
      }
      const std::string_view record = bytes_.at(pos_, i + len);
      if (record.size() < i + len) return false;
      data = record.substr(i);
      pos_ += i + len;
      any_ = true;
      if (type != kRecPointer) return true;
      std::string_view target = base::ascii::TrimSpace(data);
      uint64_t offset = 0;
      if (target.empty() || target.size() > 18) return false;
      for (char c : target) {
        if (c < '0' || c > '9') return false;
        offset = offset * 10 + uint64_t(c - '0');
      }
      if (offset == 0) continue;
      read_.emplace_back(from_, pos_);
      if (read_.size() > kMaxPointers) return false;
      for (const auto& [start, end] : read_)
        if (offset >= start && offset < end) return false;
      from_ = pos_ = offset;
    }
  }
  // Whether any record was read.
  bool any() const { return any_; }

 private:
  queueBytes& bytes_;
  uint64_t pos_ = 0;
  uint64_t from_ = 0;  // where the reading last began or jumped to
  std::vector<std::pair<uint64_t, uint64_t>> read_;  // the stretches read before each jump
  bool any_ = false;
};

enum class parseEnd { Whole, Short, None };

// Reads the origin out of a queue file: Whole once the envelope and the
// header's first Received line (or its end) were read, Short when the bytes
// ended before that, None for bytes that are no queue file at all.
parseEnd parseOrigin(queueBytes& bytes, Origin& out) {
  static const RE2 pickupLine(R"(Received: by [^ ]+ \(Postfix, from userid ([0-9]+)\))");
  queueRecords records(bytes);
  char type = 0;
  std::string_view data;
  bool content = false, continued = false;
  std::optional<std::string> original;
  while (records.next(type, data)) {
    if (!content) {
      switch (type) {
        case kRecSize: {
          const std::string_view first = base::ascii::TrimSpace(data).substr(0, base::ascii::TrimSpace(data).find(' '));
          int64_t n = 0;
          for (char c : first) {
            if (c < '0' || c > '9' || n > (INT64_MAX - 9) / 10) break;
            n = n * 10 + (c - '0');
          }
          out.Size = n;
          break;
        }
        case kRecAttr:
          if (data.starts_with("sasl_username=")) out.Login = std::string(data.substr(14));
          break;
        case kRecOriginal:
          original = std::string(data);
          break;
        case kRecRcpt:
          out.Recipients.push_back(original ? std::move(*original) : std::string(data));
          original.reset();
          break;
        case kRecDone:  // delivered already: it waits for nothing
          original.reset();
          break;
        case kRecMesg:
          content = true;
          break;
        case kRecEnd:
          return parseEnd::Whole;
        default:
          break;
      }
      continue;
    }
    // The header's lines, in the order Postfix reads them: pickup's
    // Received line is the first of them that is a Received line, before
    // anything of the poster's; what cleanup and the milter put above it
    // (the queuing uid's line, a signature) is no Received line.
    if (type == kRecXtra || type == kRecEnd) return parseEnd::Whole;
    if (type != kRecNorm && type != kRecCont) continue;
    if (!continued) {
      if (data.empty()) return parseEnd::Whole;
      if (data.starts_with("Received:")) {
        int64_t uid = -1;
        if (RE2::PartialMatch(re2::StringPiece(data.data(), data.size()), pickupLine, &uid) && uid >= 0) out.UID = uid;
        return parseEnd::Whole;
      }
    }
    continued = type == kRecCont;
  }
  if (!records.any()) return parseEnd::None;
  return parseEnd::Short;
}

int64_t nanosOf(const struct timespec& t) { return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

// File times move in ticks of the kernel's coarse clock: a write within one
// tick of a file's last change time may leave it as it was.
constexpr int64_t kFileTickNS = 50'000'000;

// Whether cleanup or postdrop finished the file: each sets its owner's
// execute bit once the last record is written.
bool finished(const struct stat& st) { return (st.st_mode & S_IXUSR) != 0; }

// What a walk of the queues carries along: the origins found, a buffer for
// reading, the queue ids met (a file is named by its message's queue id,
// which it keeps as Postfix moves it from queue to queue: one met again,
// moved while the queues were read, counts once), the memo's look-up and
// keeping, and when the walk began.
struct queueWalk {
  std::vector<Origin>& out;
  std::string buf;
  std::set<std::string> queued;
  std::function<const Origin*(uint64_t ino, std::string_view name, int64_t changed)> known;
  std::function<void(uint64_t ino, std::string_view name, int64_t changed, const Origin&)> learned;
  int64_t began = 0;
};

// The origins of the messages below a queue directory, at any depth of
// its hashed subdirectories.
void originsAt(int dirfd, const std::string& queue, int depth, queueWalk& w) {
  DIR* d = ::fdopendir(dirfd);
  if (!d) {
    ::close(dirfd);
    return;
  }
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      const int sub = depth < 16 ? ::openat(::dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1;
      if (sub >= 0) originsAt(sub, queue, depth + 1, w);
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    // A file still in the maildrop is the poster's own: its owner posted it,
    // and whatever its records claim is hers; its size says what it holds.
    if (queue == "maildrop") {
      w.out.push_back(
          Origin{.Queue = queue, .Size = int64_t(st.st_size), .UID = int64_t(st.st_uid), .Unfinished = !finished(st)});
      continue;
    }
    // A message cleanup still writes is no one's yet: its client may keep
    // it arriving for as long as it likes.
    if (!finished(st) || !w.queued.emplace(name).second) continue;
    const int64_t changed = nanosOf(st.st_ctim);
    if (w.known)
      if (const Origin* o = w.known(uint64_t(st.st_ino), name, changed)) {
        w.out.push_back(*o);
        w.out.back().Queue = queue;
        continue;
      }
    const int fd = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    Origin o;
    fileBytes bytes(fd, w.buf);
    const parseEnd end = parseOrigin(bytes, o);
    ::close(fd);
    o.Queue = queue;
    // What was read is kept only when any later write would move the
    // change time taken before the reading.
    if (end == parseEnd::Whole && w.learned && o.Size > 0 && changed + kFileTickNS < w.began)
      w.learned(uint64_t(st.st_ino), name, changed, o);
    if (o.Size <= 0) o.Size = int64_t(st.st_size);
    w.out.push_back(std::move(o));
  }
  ::closedir(d);
}

}  // namespace

RunFn runPostqueue = runPostqueueReal;
StreamFn streamPostqueue = streamPostqueueReal;

const base::Error& ErrTooLong() {
  static const base::Error err = base::Errorf("bufio.Scanner: token too long");
  return err;
}

bool LineSplitter::Feed(std::string_view chunk, const LineFn& line) {
  if (stopped_) return false;
  while (!chunk.empty()) {
    size_t nl = chunk.find('\n');
    std::string_view piece = chunk.substr(0, nl);
    if (partial_.size() + piece.size() >= kMaxLine) {
      err_ = ErrTooLong();
      stopped_ = true;
      partial_ = std::string();
      return false;
    }
    if (nl == std::string_view::npos) {
      partial_.append(piece);
      return true;
    }
    chunk.remove_prefix(nl + 1);
    std::string_view whole = piece;
    if (!partial_.empty()) {
      partial_.append(piece);
      whole = partial_;
    }
    if (!whole.empty() && whole.back() == '\r') whole.remove_suffix(1);
    bool more = line(whole);
    partial_.clear();
    if (!more) {
      stopped_ = true;
      return false;
    }
  }
  return true;
}

bool LineSplitter::Finish(const LineFn& line) {
  if (stopped_) return false;
  stopped_ = true;
  if (partial_.empty()) return true;
  std::string_view whole = partial_;
  if (whole.back() == '\r') whole.remove_suffix(1);
  return line(whole);
}

Parsed Parse(std::string_view listing) {
  Parsed out;
  out.messages.reserve(static_cast<size_t>(std::count(listing.begin(), listing.end(), '\n')) + 1);
  LineSplitter lines;
  auto take = [&](std::string_view line) {
    Message m;
    if (decodeLine(line, m)) out.messages.push_back(std::move(m));
    return true;
  };
  // One feed: the splitter only copies a line that spans two chunks.
  if (lines.Feed(listing, take)) lines.Finish(take);
  out.err = lines.Err();
  return out;
}

base::Result<std::vector<Message>> List() {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kListDeadline);
  auto out = runPostqueue(ctx, {"-j"});
  bool late = ctx.Err() != nullptr;
  cancel();
  if (!out) {
    if (late) return base::Fail(base::Errorf("reading the mail queue took longer than %s", kListDeadline));
    return base::Fail(base::Errorf("postqueue -j: %w", out.error()));
  }
  Parsed p = Parse(*out);
  if (p.err) return base::Fail(p.err);
  return std::move(p.messages);
}

std::string spoolDirAnswer(const std::string& output, const base::Error& err) {
  std::string_view dir = base::ascii::TrimSpace(output);
  if (err || dir.empty() || dir.front() != '/') return "/var/spool/postfix";
  return std::string(dir);
}

std::string SpoolDir() {
  static std::once_flag once;
  static std::string cache;
  std::call_once(once, [] {
    sys::Command cmd{.program = "postconf", .args = {"-h", "queue_directory"}};
    cmd.out = sys::Stream::Capture;
    cmd.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    sys::Completed r = sys::Execute(cmd);
    cache = spoolDirAnswer(r.out, r.err ? r.err : r.timed_out ? base::DeadlineExceeded() : base::Error());
  });
  return cache;
}

int64_t countQueue(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return fd < 0 ? 0 : countAt(fd);
}

Oldest oldestArrival() {
  Oldest out;
  int64_t earliest = 0;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kListDeadline);
  out.err = streamPostqueue(
      ctx,
      [&](std::string_view line) {
        int64_t arrival = 0;
        if (!decodeArrival(line, arrival)) return true;
        if (out.seen == 0 || arrival < earliest) earliest = arrival;
        out.seen++;
        return out.seen < kAgeScanLimit;
      },
      {"-j"});
  cancel();
  if (!out.err && out.seen > 0) out.at = base::Time::Unix(earliest);
  return out;
}

Measurement measureSpool(const std::string& spool) {
  Measurement m;
  int64_t total = 0;
  for (std::string_view name : QueueNames) {
    int64_t n = countQueue(spool + "/" + std::string(name));
    m.sizes[std::string(name)] = n;
    total += n;
  }
  if (total == 0) {
    m.exact = true;
    return m;
  }
  Oldest o = oldestArrival();
  if (o.err || o.seen == 0) return m;
  double age = static_cast<double>(base::Time::Now().UnixNano() - o.at.UnixNano()) / 1e9;
  m.oldest = age < 0 ? 0 : age;
  m.exact = o.seen < kAgeScanLimit;
  return m;
}

Measurement Measure() { return measureSpool(SpoolDir()); }

bool parseQueueFile(std::string_view bytes, Origin& out) {
  out = Origin{};
  heldBytes held(bytes.substr(0, kMaxOriginRead));
  return parseOrigin(held, out) != parseEnd::None;
}

base::Result<std::vector<Origin>> originsIn(const std::string& spool, OriginMemo* memo) {
  std::vector<Origin> out;
  queueWalk w{.out = out};
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  w.began = nanosOf(now);
  if (memo) {
    memo->met_.clear();
    w.known = [memo](uint64_t ino, std::string_view name, int64_t changed) -> const Origin* {
      const OriginMemo::key k{ino, std::string(name)};
      if (auto met = memo->met_.find(k); met != memo->met_.end())
        return met->second.changed == changed ? &met->second.origin : nullptr;
      auto it = memo->kept_.find(k);
      if (it == memo->kept_.end() || it->second.changed != changed) return nullptr;
      // The last walk's entry is not looked at again: it moves over.
      return &memo->met_.insert_or_assign(k, std::move(it->second)).first->second.origin;
    };
    memo->changed_ = false;
    w.learned = [memo](uint64_t ino, std::string_view name, int64_t changed, const Origin& o) {
      memo->met_.insert_or_assign(OriginMemo::key{ino, std::string(name)}, OriginMemo::entry{changed, o});
      memo->changed_ = true;
    };
  }
  const int top = ::open(spool.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (top < 0) return base::Fail(base::PathError("open", spool, errno));
  for (std::string_view name : QueueNames) {
    const int fd = ::openat(top, std::string(name).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) continue;
      const int e = errno;
      ::close(top);
      return base::Fail(base::PathError("open", spool + "/" + std::string(name), e));
    }
    originsAt(fd, std::string(name), 0, w);
  }
  ::close(top);
  if (memo) {
    memo->changed_ = memo->changed_ || memo->met_.size() != memo->kept_.size();
    memo->kept_.swap(memo->met_);
    memo->met_.clear();
  }
  return out;
}

int removeAbandonedDrops(const std::string& spool) {
  const std::string dir = spool + "/maildrop";
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) return 0;
  DIR* d = ::fdopendir(dfd);
  if (!d) {
    ::close(dfd);
    return 0;
  }
  int removed = 0;
  while (dirent* e = ::readdir(d)) {
    struct stat st {};
    if (e->d_name[0] == '.' || ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode) || finished(st))
      continue;
    const int fd = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    // The lease is granted only while no other descriptor names the file,
    // and it is broken by anyone who opens it meanwhile: held, the file is
    // nobody's to finish.
    struct stat held {};
    if (::fcntl(fd, F_SETLEASE, F_WRLCK) == 0) {
      if (::fstat(fd, &held) == 0 && held.st_ino == st.st_ino && !finished(held) &&
          ::unlinkat(::dirfd(d), e->d_name, 0) == 0)
        removed++;
      (void)::fcntl(fd, F_SETLEASE, F_UNLCK);
    }
    ::close(fd);
  }
  ::closedir(d);
  return removed;
}

namespace {

// The memo file's records: a count, then per file its inode, name, change
// time, size, uid, login and recipients, each text with its length in front.
void putInt(std::string& out, uint64_t v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); }
void putText(std::string& out, std::string_view t) {
  putInt(out, t.size());
  out.append(t);
}
class memoReader {
 public:
  explicit memoReader(std::string_view data) : data_(data) {}
  bool integer(uint64_t& v) {
    if (data_.size() < sizeof v) return false;
    std::memcpy(&v, data_.data(), sizeof v);
    data_.remove_prefix(sizeof v);
    return true;
  }
  bool text(std::string& t) {
    uint64_t n = 0;
    if (!integer(n) || n > data_.size()) return false;
    t.assign(data_.substr(0, n));
    data_.remove_prefix(n);
    return true;
  }
  bool done() const { return data_.empty(); }

 private:
  std::string_view data_;
};
constexpr std::string_view kMemoMagic = "kelvra-origins 2\n";

}  // namespace

OriginMemo OriginMemo::Load(const std::string& path) {
  OriginMemo memo;
  auto data = base::ReadFile(path);
  if (!data || !std::string_view(*data).starts_with(kMemoMagic)) return memo;
  memoReader r(std::string_view(*data).substr(kMemoMagic.size()));
  uint64_t n = 0;
  if (!r.integer(n)) return memo;
  std::map<key, entry> kept;
  for (uint64_t i = 0; i < n; i++) {
    key k;
    entry e;
    Origin& o = e.origin;
    uint64_t changed = 0, size = 0, uid = 0, rcpts = 0;
    if (!r.integer(k.ino) || !r.text(k.name) || !r.integer(changed) || !r.integer(size) || !r.integer(uid) ||
        !r.text(o.Login) || !r.integer(rcpts) || rcpts > (uint64_t(1) << 24))
      return memo;
    e.changed = int64_t(changed);
    o.Size = int64_t(size);
    o.UID = int64_t(uid);
    o.Recipients.resize(rcpts);
    for (std::string& rcpt : o.Recipients)
      if (!r.text(rcpt)) return memo;
    kept.emplace(std::move(k), std::move(e));
  }
  if (r.done()) memo.kept_ = std::move(kept);
  return memo;
}

base::Error OriginMemo::Save(const std::string& path) const {
  std::string out(kMemoMagic);
  putInt(out, kept_.size());
  for (const auto& [k, e] : kept_) {
    const Origin& o = e.origin;
    putInt(out, k.ino);
    putText(out, k.name);
    putInt(out, uint64_t(e.changed));
    putInt(out, uint64_t(o.Size));
    putInt(out, uint64_t(o.UID));
    putText(out, o.Login);
    putInt(out, o.Recipients.size());
    for (const std::string& rcpt : o.Recipients) putText(out, rcpt);
  }
  auto written = base::WriteFileAtomic(path, out, 0600);
  if (!written) return written.error();
  return nullptr;
}

base::Result<std::vector<Origin>> Origins() { return originsIn(SpoolDir()); }

}  // namespace kelvra::postq
