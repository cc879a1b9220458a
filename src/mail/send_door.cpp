#include "mail/send_door.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "account/account.hpp"
#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "mail/door_slots.hpp"
#include "mail/sender_domains.hpp"
#include "mail/spool_share.hpp"
#include "resp/users.hpp"
#include "state/domain.hpp"
#include "state/node.hpp"
#include "sys/account.hpp"
#include "sys/files.hpp"
#include "sys/host.hpp"
#include "sys/process.hpp"
#include "sys/runas.hpp"
#include "sys/systemd.hpp"

namespace kelvra::mail {

namespace {

using Clock = std::chrono::steady_clock;

// A connection's request is bounded by its progress: its head within
// kHeadLimit of the greeting, then its message at kMinRate at least (after
// kBodyGrace), and the whole within kReadLimit; a connection that falls
// behind gives up its slot.
constexpr auto kHeadLimit = std::chrono::seconds(5);
constexpr auto kBodyGrace = std::chrono::seconds(5);
constexpr int64_t kMinRate = 1 << 20;  // bytes a second
constexpr auto kReadLimit = std::chrono::seconds(60);
// How long a refused connection is read on, so that its client reads the
// answer rather than a reset.
constexpr auto kRefusalDrain = std::chrono::seconds(2);
// Postfix's step: it takes a moment, and runs as the account, who may stop
// it; a full door ends it sooner for a party holding less (door_slots.hpp).
constexpr auto kSendmailLimit = std::chrono::seconds(15);
// How long an ended Postfix step's pipes are waited for, should something
// it started hold them.
constexpr base::Duration kSendmailPipeGrace(2LL * 1000000000LL);
// How long the client waits for a slot of its uid, and for the door's
// first word on one connection.
constexpr auto kSlotWait = std::chrono::seconds(10);
constexpr auto kGreetingWait = std::chrono::seconds(10);
// How long the node's store is waited for when the door asks it whether
// her mail is held back.
constexpr base::Duration kStoreWait(1LL * 1000000000LL);
constexpr size_t kMaxArgs = 1100;
constexpr size_t kMaxArgBytes = 65536;
constexpr size_t kMaxValue = 998;  // a name: one header line at most
constexpr size_t kMaxAddress = 254;
// The client's request line, and the door's greeting of a connection it
// serves (one it does not serve gets its refusal instead).
constexpr std::string_view kHello = "KELVRA-SENDMAIL 2 ";
constexpr std::string_view kGreeting = "KELVRA-SENDMAIL 2 ready\n";

// The exit statuses of sendmail (sysexits.h).
constexpr int kExUsage = 64, kExDataErr = 65, kExTempFail = 75, kExNoPerm = 77;

// -o words mail programs pass that change nothing here: delivery and error
// modes, message-only mode. Every other -o (a queue directory, an alias
// file, a configuration) is refused.
constexpr std::string_view kHarmlessO[] = {"-odi", "-odb", "-odq", "-oem", "-oee", "-oep", "-oeq", "-oew", "-om"};

// A value of the command line that is no address or name: empty where one is
// needed, too long, or with a control character (a line break would end a
// header or a record).
bool badValue(std::string_view v) {
  if (v.size() > kMaxValue) return true;
  for (unsigned char c : v)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

base::Error usage(std::string text) { return base::Errorf("%s", text); }

// Waits for the descriptor until `deadline`; false once it has passed.
bool readable(int fd, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, int(std::min<long long>(left, 1000)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// One read before the deadline: bytes, 0 at the end, -1 on an error or once
// the deadline passed.
ssize_t readBefore(int fd, char* buf, size_t cap, Clock::time_point deadline) {
  for (;;) {
    if (!readable(fd, deadline)) return -1;
    const ssize_t n = ::read(fd, buf, cap);
    if (n >= 0) return n;
    if (errno != EINTR && errno != EAGAIN) return -1;
  }
}

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(size_t(n));
  }
  return true;
}

// The request's head: the hello line with the number of arguments, then
// each argument ended by a NUL. What followed it in `buf` is the start of
// the message.
struct requestHead {
  std::vector<std::string> args;
  std::string rest;
};

// Parses the head out of `buf` once it is all there: nullopt while more is
// needed, an error for a head that is none.
base::Result<std::optional<requestHead>> parseHead(std::string_view buf) {
  const size_t nl = buf.find('\n');
  if (nl == std::string_view::npos) {
    if (buf.size() > kHello.size() + 8) return base::Fail(usage("sendmail: the node's mail door got no request"));
    return std::optional<requestHead>{};
  }
  const std::string_view hello = buf.substr(0, nl);
  if (!hello.starts_with(kHello)) return base::Fail(usage("sendmail: the node's mail door got no request"));
  size_t n = 0;
  const std::string_view count = hello.substr(kHello.size());
  if (count.empty() || count.size() > 5) return base::Fail(usage("sendmail: the node's mail door got no request"));
  for (char c : count) {
    if (c < '0' || c > '9') return base::Fail(usage("sendmail: the node's mail door got no request"));
    n = n * 10 + size_t(c - '0');
  }
  if (n > kMaxArgs) return base::Fail(usage(base::Sprintf("sendmail: more than %d arguments", int64_t(kMaxArgs))));
  requestHead head;
  size_t at = nl + 1;
  for (size_t i = 0; i < n; i++) {
    const size_t end = buf.find('\0', at);
    if (end == std::string_view::npos) {
      if (buf.size() - (nl + 1) > kMaxArgBytes)
        return base::Fail(usage(base::Sprintf("sendmail: the arguments hold more than %d bytes", int64_t(kMaxArgBytes))));
      return std::optional<requestHead>{};
    }
    head.args.emplace_back(buf.substr(at, end - at));
    at = end + 1;
  }
  if (at - (nl + 1) > kMaxArgBytes)
    return base::Fail(usage(base::Sprintf("sendmail: the arguments hold more than %d bytes", int64_t(kMaxArgBytes))));
  head.rest = std::string(buf.substr(at));
  return std::optional<requestHead>(std::move(head));
}

// Whether the spool's file system keeps its free reserve once `more` bytes
// are added to the file `fd` holds there.
bool spoolHasRoom(int fd, size_t more) {
  struct statvfs vfs{};
  if (::fstatvfs(fd, &vfs) != 0) return false;
  const long double free = (long double)vfs.f_bavail * (long double)vfs.f_frsize;
  return free - (long double)more >= (long double)kSpoolMinFree;
}

base::Error spoolFull() { return base::Errorf("sendmail: the node's mail spool is full; try again later"); }

// The door's own place in the spool, root's alone; the directories above it
// stay passable, as the learning spool beside it needs.
base::Error ensureDoorSpool() {
  const std::string dir = paths::At(kSendDoorSpool);
  if (base::Error err = base::MkdirAll(dir, 0755)) return err;
  if (::chmod(dir.c_str(), 0700) != 0) return base::Errno(errno);
  return nullptr;
}

// A line of the door's log, written whole.
void logLine(const std::string& line) { (void)!::write(2, line.data(), line.size()); }

// The connection a door process serves, whether it was answered, and the
// Postfix step it runs: read by the handler of kEvictSignal, which the door
// sends once a party holding less takes her slot. While her message arrives
// the connection is answered and ends at once; while Postfix's step runs,
// the step is ended, and the connection is answered by what became of it.
constexpr int kEvictSignal = SIGUSR1;
constexpr std::string_view kEvicted =
    "sendmail: the node's mail door is full and gave this connection's slot to another party; try again shortly";
int evictFD = -1;
volatile sig_atomic_t evictAnswered = 0;
volatile sig_atomic_t evicted = 0;
volatile pid_t postfixStep = 0;

// The Postfix step's group below her slice, one per door process: its
// name, and how long its end may take.
constexpr std::string_view kStepGroupPrefix = "kelvra-sendmail-";
constexpr base::Duration kStepEnd(5LL * 1000000000LL);
std::string stepGroup() { return std::string(kStepGroupPrefix) + std::to_string(::getpid()); }

// Moves the process into the groups (their cgroup.procs files).
void enterGroups(const std::vector<std::string>& procs, pid_t pid) {
  const std::string text = std::to_string(pid);
  for (const std::string& p : procs) {
    const int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) continue;
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
  }
}

// Ends the Postfix step's group once the step itself has ended (and its
// pipes had their grace) or its bound has passed, whatever the run still
// waits for: a process she left there holding the step's input would keep
// the run from ending. Its thread starts while the eviction signal waits,
// so that signal only ever reaches the connection's own thread.
class stepGuard {
 public:
  stepGuard(std::string account, std::string group) : account_(std::move(account)), group_(std::move(group)) {}
  ~stepGuard() { (void)finish(); }
  void watch(pid_t pid) {
    const int pidfd = int(::syscall(SYS_pidfd_open, pid, 0));
    const Clock::time_point bound = Clock::now() + kSendmailLimit;
    thread_ = std::thread([this, pidfd, bound] {
      std::unique_lock lock(mu_);
      if (pidfd >= 0) {
        lock.unlock();
        pollfd p{pidfd, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(bound - Clock::now()).count();
        (void)::poll(&p, 1, int(std::max<long long>(left, 0)));
        ::close(pidfd);
        lock.lock();
      }
      const Clock::time_point until = std::min(bound, Clock::now() + kSendmailPipeGrace.Chrono());
      if (cv_.wait_until(lock, until, [this] { return done_; })) return;
      ended_ = true;
      lock.unlock();
      (void)sys::endAccountRunGroup(account_, group_, kStepEnd);
    });
  }
  // Once the run is over: whether the guard had to end the group.
  bool finish() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    return ended_;
  }

 private:
  std::string account_, group_;
  std::thread thread_;
  std::mutex mu_;  // guards done_ and ended_
  std::condition_variable cv_;
  bool done_ = false, ended_ = false;
};

void onEvicted(int) {
  evicted = 1;
  if (const pid_t step = postfixStep; step > 0) {
    (void)::kill(-step, SIGKILL);
    (void)::kill(step, SIGKILL);
    return;
  }
  static constexpr char line[] =
      "75 sendmail: the node's mail door is full and gave this connection's slot to another party; try again shortly\n";
  static_assert(std::string_view(line).substr(3, kEvicted.size()) == kEvicted);
  if (!evictAnswered) (void)::send(evictFD, line, sizeof line - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  ::_exit(0);
}

// Whether the door's eviction signal waits (true) or is taken.
void holdEviction(bool hold) {
  sigset_t evict;
  sigemptyset(&evict);
  sigaddset(&evict, kEvictSignal);
  (void)::sigprocmask(hold ? SIG_BLOCK : SIG_UNBLOCK, &evict, nullptr);
}

// One connection of the door, served by a process of its own.
class doorConnection {
 public:
  explicit doorConnection(int fd) : fd_(fd), start_(Clock::now()), headBy_(start_ + kHeadLimit) {
    evictFD = fd;
    struct sigaction sa {};
    sa.sa_handler = onEvicted;
    sigemptyset(&sa.sa_mask);
    (void)::sigaction(kEvictSignal, &sa, nullptr);
  }

  // Answers the client: its exit status and what it prints.
  void reply(int status, std::string_view text) {
    evictAnswered = 1;
    (void)sendAll(fd_, base::Sprintf("%d %s\n", int64_t(status), text));
  }
  // Answers a refusal and reads on, briefly, what the client still sends,
  // so that it reads the answer rather than a reset.
  void refuse(int status, std::string_view text) {
    reply(status, text);
    (void)::shutdown(fd_, SHUT_WR);
    const Clock::time_point until = Clock::now() + kRefusalDrain;
    char buf[65536];
    size_t total = 0;
    while (total <= kSendDoorMaxMessage) {
      const ssize_t n = readBefore(fd_, buf, sizeof buf, until);
      if (n <= 0) break;
      total += size_t(n);
    }
  }

  base::Result<requestHead> head() {
    std::string buf;
    char chunk[16384];
    for (;;) {
      auto parsed = parseHead(buf);
      if (!parsed) return base::Fail(parsed.error());
      if (*parsed) return std::move(**parsed);
      const ssize_t n = readBefore(fd_, chunk, sizeof chunk, headBy_);
      if (n <= 0) return base::Fail(usage("sendmail: the request to the node's mail door ended early"));
      buf.append(chunk, size_t(n));
    }
  }

  // The rest of the message into a file of the door's own on the spool's
  // file system, which keeps its free reserve meanwhile: a descriptor that
  // only reads it, at the start; an error the client is told.
  base::Result<int> spool(const std::string& start, int& status) {
    status = kExTempFail;
    const int fd = ::open(paths::At(kSendDoorSpool).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) return base::Fail(base::Errorf("sendmail: the node's mail door cannot keep the message: %s", std::strerror(errno)));
    auto fail = [&](int st, base::Error e) -> base::Result<int> {
      ::close(fd);
      status = st;
      return base::Fail(std::move(e));
    };
    auto keep = [&](std::string_view data) -> base::Error {
      if (!spoolHasRoom(fd, data.size())) return spoolFull();
      if (sys::WriteAll(fd, data)) return base::Errorf("sendmail: the node's mail door cannot keep the message");
      return nullptr;
    };
    size_t total = start.size();
    if (total > kSendDoorMaxMessage) return fail(kExDataErr, tooBig());
    if (base::Error err = keep(start)) return fail(kExTempFail, err);
    bodyAt_ = Clock::now();
    char buf[65536];
    for (;;) {
      const ssize_t n = readBefore(fd_, buf, sizeof buf, bodyBy(total));
      if (n == 0) break;
      if (n < 0) {
        const base::Duration took(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_));
        return fail(kExTempFail,
                    base::Errorf("sendmail: the message reached the node's mail door too slowly: %d bytes in %s, "
                                 "and it takes at least %d bytes a second",
                                 int64_t(total), took.String(), kMinRate));
      }
      total += size_t(n);
      if (total > kSendDoorMaxMessage) return fail(kExDataErr, tooBig());
      if (base::Error err = keep(std::string_view(buf, size_t(n)))) return fail(kExTempFail, err);
    }
    // Postfix's sendmail runs as the account: it gets a descriptor that
    // cannot write the door's file.
    const int ro = ::open(base::Sprintf("/proc/self/fd/%d", int64_t(fd)).c_str(), O_RDONLY | O_CLOEXEC);
    if (ro < 0) return fail(kExTempFail, base::Errorf("sendmail: the node's mail door cannot keep the message"));
    ::close(fd);
    return ro;
  }

  // Her message has arrived, and the door is told so: an eviction now
  // waits until Postfix's step has started, and then ends it.
  void arrived(int arrivals) {
    holdEviction(true);
    const pid_t self = ::getpid();
    (void)!::write(arrivals, &self, sizeof self);
  }

 private:
  static base::Error tooBig() {
    return base::Errorf("sendmail: the message is larger than the %d bytes the node takes", int64_t(kSendDoorMaxMessage));
  }
  // When the message must have come once `received` bytes of it have.
  Clock::time_point bodyBy(size_t received) const {
    const auto byRate = bodyAt_ + kBodyGrace + std::chrono::milliseconds(int64_t(received) * 1000 / kMinRate);
    return std::min(start_ + kReadLimit, byRate);
  }
  int fd_;
  Clock::time_point start_, headBy_, bodyAt_;
};

// The first line of a tool's output.
std::string firstLine(std::string_view text) {
  while (!text.empty() && (text.front() == '\n' || text.front() == ' ')) text.remove_prefix(1);
  return std::string(text.substr(0, text.find('\n')));
}

// The account's own senders, from the node's records.
base::Result<std::vector<std::string>> sendersOf(const state::NodeState& node, const std::string& account) {
  auto domains = state::ListDomains();
  if (!domains) return base::Fail(domains.error());
  const auto byAccount = accountDomains(*domains);
  static const std::vector<std::string> none;
  auto it = byAccount.find(account);
  return localSenders(node.Hostname, account, it == byAccount.end() ? none : it->second);
}

// Why the account may queue no more mail now: the refusal of a party whose
// mail waiting in the queue has reached its share of the spool, "" when it
// may; an error (its text the client's) when the queue cannot be read.
base::Result<std::string> pastShare(const state::NodeState& node, const std::string& account,
                                    const std::string& party) {
  if (!queuedBytesOf()) return std::string();
  const int64_t share = node.Mail.SpoolShare > 0 ? node.Mail.SpoolShare : kDefaultSpoolShare;
  auto queued = queuedBytesOf()(party);
  if (!queued) return base::Fail(base::Errorf("sendmail: the node's mail door cannot read the mail queue: %v", queued.error()));
  if (*queued < share) return std::string();
  const std::string holders =
      party == account ? account + " has" : account + " and the other accounts of " + party + " have";
  return base::Sprintf("sendmail: %s %d bytes of mail waiting in the queue, %s share of the node's spool is %d; try "
                       "again later",
                       holders, *queued, party == account ? "its" : "their", share);
}

// Why the account's sendmail mail is refused for now while the rule module
// holds back what her uid queued (her buckets are spent): it marks her in
// the node's store then (kHeldPrefix). A store that does not answer holds
// nothing back here: the milter still does.
std::string heldBack(const std::string& account) {
  auto conn = resp::DialAs(resp::kStoreSocket, resp::kNodeUser, kStoreWait);
  if (!conn) return "";
  auto [held, err] = (*conn)->Cmd("EXISTS", {std::string(kHeldPrefix) + account});
  if (err || held.Int <= 0) return "";
  return base::Sprintf("sendmail: the node holds back mail %s queued past its sending limit; it takes no more of "
                       "its mail for now; try again later",
                       account);
}

// Serves one connection of `uid`, the account `account` of the party
// `party`, whose process the door started for it; `arrivals` tells the door
// that her message has arrived.
void serveConnection(int fd, uid_t uid, const std::string& account, const std::string& party, int arrivals) {
  doorConnection c(fd);
  auto head = c.head();
  if (!head) {
    c.refuse(kExUsage, head.error().Message());
    return;
  }
  auto req = parseSendArgs(head->args);
  if (!req) {
    c.refuse(kExUsage, req.error().Message());
    return;
  }
  auto node = state::LoadNode();
  auto allowed = node ? sendersOf(*node, account) : base::Result<std::vector<std::string>>(base::Fail(node.error()));
  auto ids = sys::userIDs(account);
  if (!allowed || !ids) {
    c.refuse(kExTempFail, base::Sprintf("sendmail: the node's mail door cannot read its records: %v",
                                        allowed ? ids.error() : allowed.error()));
    return;
  }
  const std::string sender = req->senderGiven ? req->sender : account + "@" + base::ascii::ToLower(node->Hostname);
  if (!senderAllowed(*allowed, sender)) {
    c.refuse(kExNoPerm, base::Sprintf("sendmail: %s may not send as %q: only from its own addresses and domains",
                                      account, sender.empty() ? "<>" : sender));
    return;
  }
  auto past = pastShare(*node, account, party);
  if (!past || !past->empty()) {
    c.refuse(kExTempFail, past ? *past : past.error().Message());
    return;
  }
  if (const std::string held = heldBack(account); !held.empty()) {
    c.refuse(kExTempFail, held);
    return;
  }
  int status = 0;
  auto message = c.spool(head->rest, status);
  if (!message) {
    c.refuse(status, message.error().Message());
    return;
  }
  c.arrived(arrivals);
  const std::vector<std::string> args = sendmailArgs(*req, sender, node->Hostname);
  const std::string queuedAs = *(std::find(args.begin(), args.end(), "-f") + 1);
  // Postfix's step runs as her, so she may trace it and turn it into a
  // program of hers: it runs in a group of its own below her slice (her
  // limits), caged as her logins are where the node isolates accounts, and
  // whatever is left in that group once it is over is ended with it.
  const std::string group = stepGroup();
  (void)sys::startAccountSlice(account);
  (void)sys::endAccountRunGroup(account, group, kStepEnd);  // a gone door process's of this pid
  const std::vector<std::string> procs = sys::accountRunGroupProcs(account, group);
  if (procs.empty()) {
    ::close(*message);
    c.reply(kExTempFail, "sendmail: the node's mail door finds no slice of " + account + " to run Postfix in");
    logLine(base::Sprintf("kelvctl: sendmail-door: mail of %s from %s: no slice of its own to run Postfix in\n",
                          account, queuedAs));
    return;
  }
  stepGuard guard(account, group);
  sys::Completed done = sys::runAsAccountUser(
      account, sys::Command{
                   .program = "sendmail",
                   .args = args,
                   .env = std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8",
                                                   "HOME=/nonexistent"},
                   .input_fd = *message,
                   .out = sys::Stream::Capture,
                   .err = sys::Stream::Merge,
                   .new_group = true,
                   .uid = ids->uid,
                   .gid = ids->gid,
                   .dir = "/",
                   .cgroups = procs,
                   .started =
                       [&procs, &guard](pid_t pid) {
                         // A caged step starts as su, in her workers' group:
                         // it moves into the step's before su starts her.
                         enterGroups(procs, pid);
                         guard.watch(pid);
                         postfixStep = pid;
                         holdEviction(false);
                       },
                   .deadline = Clock::now() + kSendmailLimit,
                   .pipe_grace = kSendmailPipeGrace,
               });
  holdEviction(true);
  postfixStep = 0;
  ::close(*message);
  const bool leftOver = guard.finish() || !sys::accountRunGroupEmpty(account, group);
  if (!sys::endAccountRunGroup(account, group, kStepEnd))
    logLine(base::Sprintf("kelvctl: sendmail-door: the Postfix step of %s from %s left processes that did not end "
                          "within %s\n",
                          account, queuedAs, kStepEnd.String()));
  if (done.err && evicted) {
    c.reply(kExTempFail, kEvicted);
    logLine(base::Sprintf("kelvctl: sendmail-door: mail of %s from %s: its slot went to another party while Postfix "
                          "queued it\n", account, queuedAs));
    return;
  }
  if (!done.err && leftOver) done.err = base::Errorf("it left processes running, which were ended");
  if (done.err) {
    const std::string why = done.timed_out ? "it did not finish within " + base::Duration(kSendmailLimit).String()
                            : firstLine(done.out).empty() ? done.err.Message()
                                                          : firstLine(done.out);
    c.reply(kExTempFail, "sendmail: Postfix did not take the message: " + why);
    logLine(base::Sprintf("kelvctl: sendmail-door: mail of %s from %s: %s\n", account, queuedAs, why));
    return;
  }
  c.reply(0, "queued");
  logLine(base::Sprintf("kelvctl: sendmail-door: mail of %s (uid %d) from %s queued\n", account, int64_t(uid), queuedAs));
}

// How long a question of Postfix's sendmail, postdrop or submission service
// may wait for its answer, whatever the door waits on (the queue's first
// weighing, the node's records): past it the process serving it gives the
// answer of a door that cannot judge now and ends, so no client waits out
// its own timeout (Postfix's socketmap client has a fixed 100 s).
constexpr unsigned kAnswerLimitSeconds = 5;
int lateFD = -1;
char lateAnswer[512];
size_t lateSize = 0;

void onLate(int) {
  (void)::send(lateFD, lateAnswer, lateSize, MSG_NOSIGNAL | MSG_DONTWAIT);
  ::_exit(0);
}

// Arms the bound for the question on `fd`, `late` its answer past it; the
// answer given in time disarms it first (inTime).
void answerWithin(int fd, std::string_view late) {
  lateFD = fd;
  lateSize = std::min(late.size(), sizeof lateAnswer);
  std::memcpy(lateAnswer, late.data(), lateSize);
  struct sigaction sa {};
  sa.sa_handler = onLate;
  sigemptyset(&sa.sa_mask);
  (void)::sigaction(SIGALRM, &sa, nullptr);
  ::alarm(kAnswerLimitSeconds);
}
void inTime() { ::alarm(0); }

constexpr std::string_view kLate = "sendmail: the node's mail door could not judge in time; try again shortly";

// Answers one question of Postfix's sendmail or postdrop on the share
// socket, asked by a process of `account` ("" for a uid that is none) in
// `party`: whether the login it names, her own, is past its party's share
// (found: she may not submit), and logs a refusal. Any other login is not
// found: a question about someone else tells nothing of them.
void serveShareQuery(int fd, const std::string& account, const std::string& party) {
  std::string buf;
  char chunk[512];
  const Clock::time_point until = Clock::now() + kHeadLimit;
  answerWithin(fd, netstring("TEMP " + std::string(kLate)));
  auto answer = [&](std::string_view payload) {
    inTime();
    (void)sendAll(fd, netstring(payload));
  };
  for (;;) {
    auto parsed = parseShareQuery(buf);
    if (!parsed) return answer("PERM " + parsed.error().Message());
    if (*parsed) {
      if ((*parsed)->name != "share" || account.empty() || (*parsed)->key != account) return answer("NOTFOUND ");
      break;
    }
    const ssize_t n = readBefore(fd, chunk, sizeof chunk, until);
    if (n <= 0) return;
    buf.append(chunk, size_t(n));
  }
  auto node = state::LoadNode();
  if (!node) return answer("TEMP sendmail: the node's mail door cannot read its records");
  auto past = pastShare(*node, account, party);
  if (!past) return answer("TEMP " + past.error().Message());
  if (past->empty()) *past = heldBack(account);
  if (past->empty()) return answer("NOTFOUND ");
  logLine(base::Sprintf("kelvctl: sendmail-door: Postfix's sendmail refused for %s: %s\n", account, *past));
  answer("OK " + *past);
}

// How long a connection of Postfix's submission service may take to bring
// its one request.
constexpr auto kPolicyRead = std::chrono::seconds(5);

// What a process serving the submission service tells the door once its
// request named a login: the party it asks for, by which a full table
// chooses whose question gives up its slot. One write, well within a pipe's
// atomic size.
struct policyParty {
  pid_t pid = 0;
  char party[120] = {};
};

// The action for a request of the submission service: DUNNO unless the
// login's account's party is past its share of the spool; what the door
// cannot judge (its records or the queue unreadable) is deferred, never
// passed. `named` hears the party once the login's account is known.
std::string policyVerdict(const policyRequest& request, const std::function<void(const std::string&)>& named) {
  const std::string login = policyLogin(request);
  if (login.empty()) return policyAnswer("");
  auto node = state::LoadNode();
  if (!node) return policyDefer("sendmail: the node's mail door cannot read its records; try again later");
  auto names = nodeSpoolNames(*node);
  if (!names) return policyDefer("sendmail: the node's mail door cannot read its records; try again later");
  const std::string account = accountOfAddress(login, *names);
  if (account.empty()) return policyAnswer("");
  const std::string party = accountParty(account);
  named(party);
  auto past = pastShare(*node, account, party);
  if (!past) return policyDefer(past.error().Message() + "; try again later");
  if (past->empty()) return policyAnswer("");
  logLine(base::Sprintf("kelvctl: sendmail-door: submission of %s refused for %s: %s\n", login, account, *past));
  return policyAnswer(*past);
}

// Serves one connection of Postfix's submission service: its one request
// (main.cf asks one per connection), answered once it has arrived whole;
// the party it asks for goes to the door over `parties`.
void servePolicy(int fd, int parties) {
  auto named = [parties](const std::string& party) {
    policyParty note{.pid = ::getpid()};
    std::memcpy(note.party, party.data(), std::min(party.size(), sizeof note.party - 1));
    (void)!::write(parties, &note, sizeof note);
  };
  answerWithin(fd, policyDefer(kLate));
  std::string buf;
  char chunk[4096];
  const Clock::time_point until = Clock::now() + kPolicyRead;
  for (;;) {
    size_t used = 0;
    auto parsed = parsePolicyRequest(buf, used);
    if (!parsed) return;
    if (*parsed) {
      const std::string verdict = policyVerdict(**parsed, named);
      inTime();
      (void)sendAll(fd, verdict);
      return;
    }
    const ssize_t n = readBefore(fd, chunk, sizeof chunk, until);
    if (n <= 0) return;
    buf.append(chunk, size_t(n));
  }
}

}  // namespace

base::Result<std::optional<policyRequest>> parsePolicyRequest(std::string_view buf, size_t& used) {
  policyRequest request;
  size_t at = 0;
  for (;;) {
    const size_t end = buf.find('\n', at);
    if (end == std::string_view::npos || end >= kMaxPolicyRequest) {
      if (buf.size() >= kMaxPolicyRequest) return base::Fail(base::Errorf("a policy request of more than %d bytes", int64_t(kMaxPolicyRequest)));
      return std::optional<policyRequest>{};
    }
    const std::string_view line = buf.substr(at, end - at);
    at = end + 1;
    if (line.empty()) {
      used = at;
      return std::optional<policyRequest>(std::move(request));
    }
    const size_t eq = line.find('=');
    if (eq == 0 || eq == std::string_view::npos) return base::Fail(base::Errorf("no policy request line: %q", line));
    request.insert_or_assign(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
  }
}

std::string policyLogin(const policyRequest& request) {
  auto value = [&](std::string_view name) {
    auto it = request.find(name);
    return it == request.end() ? std::string_view() : std::string_view(it->second);
  };
  if (value("request") != "smtpd_access_policy" || value("protocol_state") != "RCPT") return "";
  return std::string(value("sasl_username"));
}

namespace {

// The door's text as one line of a reply, without the "sendmail: " of the
// command.
std::string replyText(std::string_view why) {
  if (why.starts_with("sendmail: ")) why.remove_prefix(10);
  std::string text;
  for (char c : why) text += c == '\n' || c == '\r' ? ' ' : c;
  return text;
}

}  // namespace

std::string policyAnswer(std::string_view why) {
  if (why.empty()) return "action=DUNNO\n\n";
  return "action=452 4.3.1 " + replyText(why) + "\n\n";
}

std::string policyDefer(std::string_view why) { return "action=451 4.3.0 " + replyText(why) + "\n\n"; }

std::string netstring(std::string_view payload) {
  return std::to_string(payload.size()) + ":" + std::string(payload) + ",";
}

base::Result<std::optional<shareQuery>> parseShareQuery(std::string_view buf) {
  auto none = [] { return base::Fail(base::Errorf("no socketmap request")); };
  size_t len = 0, i = 0;
  for (; i < buf.size() && buf[i] != ':'; i++) {
    if (buf[i] < '0' || buf[i] > '9' || i >= 4) return none();
    len = len * 10 + size_t(buf[i] - '0');
  }
  if (i == buf.size()) return std::optional<shareQuery>{};
  if (i == 0 || len > kMaxShareQuery) return none();
  if (buf.size() < i + 1 + len + 1) return std::optional<shareQuery>{};
  if (buf[i + 1 + len] != ',' || buf.size() > i + 1 + len + 1) return none();
  const std::string_view request = buf.substr(i + 1, len);
  const size_t sp = request.find(' ');
  if (sp == std::string_view::npos) return none();
  return std::optional<shareQuery>(shareQuery{std::string(request.substr(0, sp)), std::string(request.substr(sp + 1))});
}

std::optional<std::string> parseEnvelopeAddress(std::string_view text, bool nullAllowed) {
  if (text.size() >= 2 && text.front() == '<' && text.back() == '>') text = text.substr(1, text.size() - 2);
  if (text.empty()) return nullAllowed ? std::optional<std::string>("") : std::nullopt;
  if (text.size() > kMaxAddress) return std::nullopt;
  const size_t at = text.find('@');
  const std::string_view local = text.substr(0, at);
  // A dot-atom: no comment, quote, bracket, list or route separator, and
  // none of the characters Postfix rewrites in a local part ('%', '!').
  auto atomChar = [](unsigned char c) {
    return std::isalnum(c) || std::string_view("#$&'*+-/=?^_`{|}~").find(char(c)) != std::string_view::npos;
  };
  if (local.empty() || local.size() > 64 || local.front() == '.' || local.back() == '.') return std::nullopt;
  for (size_t i = 0; i < local.size(); i++) {
    const unsigned char c = static_cast<unsigned char>(local[i]);
    if (c == '.' ? local[i - 1] == '.' : !atomChar(c)) return std::nullopt;
  }
  if (at == std::string_view::npos) return std::string(text);
  const std::string_view domain = text.substr(at + 1);
  if (domain.empty() || domain.size() > 253) return std::nullopt;
  size_t labelStart = 0;
  for (size_t i = 0; i <= domain.size(); i++) {
    if (i < domain.size() && domain[i] != '.') {
      const unsigned char c = static_cast<unsigned char>(domain[i]);
      if (!std::isalnum(c) && c != '-') return std::nullopt;
      continue;
    }
    const std::string_view label = domain.substr(labelStart, i - labelStart);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return std::nullopt;
    labelStart = i + 1;
  }
  return std::string(text);
}

base::Result<sendRequest> parseSendArgs(const std::vector<std::string>& args) {
  sendRequest r;
  size_t i = 0;
  // The value of an option given as "-fX" or as "-f X".
  auto value = [&](const std::string& a) -> std::optional<std::string> {
    if (a.size() > 2) return a.substr(2);
    if (i + 1 >= args.size()) return std::nullopt;
    return args[++i];
  };
  for (; i < args.size(); i++) {
    const std::string& a = args[i];
    if (a == "--") {
      i++;
      break;
    }
    if (!a.starts_with('-') || a == "-") break;
    if (a == "-t") {
      r.fromHeaders = true;
    } else if (a == "-i" || a == "-oi") {
      r.ignoreDots = true;
    } else if (a == "-bm" || std::find(std::begin(kHarmlessO), std::end(kHarmlessO), a) != std::end(kHarmlessO)) {
      // the default mode, and modes that change nothing here
    } else if (a.starts_with("-f") || a.starts_with("-r")) {
      auto v = value(a);
      if (!v) return base::Fail(usage(base::Sprintf("sendmail: %s needs an address", a.substr(0, 2))));
      auto sender = badValue(*v) ? std::nullopt : parseEnvelopeAddress(*v, true);
      if (!sender) return base::Fail(usage(base::Sprintf("sendmail: %q is no envelope sender", *v)));
      r.senderGiven = true;
      r.sender = std::move(*sender);
    } else if (a.starts_with("-F")) {
      auto v = value(a);
      if (!v) return base::Fail(usage("sendmail: -F needs a name"));
      if (badValue(*v)) return base::Fail(usage(base::Sprintf("sendmail: %q is no sender's name", *v)));
      r.fullName = *v;
    } else {
      return base::Fail(usage(base::Sprintf("sendmail: the node's mail door does not take %s", a)));
    }
  }
  for (; i < args.size(); i++) {
    auto rcpt = badValue(args[i]) ? std::nullopt : parseEnvelopeAddress(args[i], false);
    if (!rcpt) return base::Fail(usage(base::Sprintf("sendmail: %q is no recipient", args[i])));
    r.recipients.push_back(std::move(*rcpt));
  }
  if (!r.fromHeaders && r.recipients.empty()) return base::Fail(usage("sendmail: no recipients given"));
  return r;
}

std::vector<std::string> sendmailArgs(const sendRequest& r, const std::string& sender, const std::string& hostname) {
  auto qualified = [&](const std::string& a) {
    return a.find('@') == std::string::npos ? a + "@" + base::ascii::ToLower(hostname) : a;
  };
  std::vector<std::string> out;
  if (r.ignoreDots) out.push_back("-i");
  if (r.fromHeaders) out.push_back("-t");
  out.push_back("-f");
  out.push_back(sender.empty() ? "<>" : qualified(sender));
  if (!r.fullName.empty()) {
    out.push_back("-F");
    out.push_back(r.fullName);
  }
  out.push_back("--");
  for (const std::string& a : r.recipients) out.push_back(qualified(a));
  return out;
}

QueuedBytesFn& queuedBytesOf() {
  static QueuedBytesFn fn;
  return fn;
}

std::string sendDoorSocketUnit() {
  return base::Sprintf(
      "# Kelvra — generated by kelvctl.\n"
      "# The mail door: an account's PHP hands its mail here (kelvctl sendmail),\n"
      "# and the door queues it with Postfix's sendmail under a sender of hers.\n"
      "# Postfix's sendmail and postdrop ask at the second socket whether the\n"
      "# user running them may queue mail now (its party's share of the spool), and\n"
      "# Postfix's submission service at the third whether a login's account may.\n"
      "[Unit]\n"
      "Description=Kelvra: the accounts' mail door\n"
      "Documentation=%s\n"
      "\n"
      "[Socket]\n"
      "ListenStream=%s\n"
      "ListenStream=%s\n"
      "ListenStream=%s\n"
      "SocketUser=root\n"
      "SocketGroup=root\n"
      "# Every local user may knock; the door serves hosting accounts only, by the\n"
      "# uid of the peer, and counts each uid's connections itself.\n"
      "SocketMode=0666\n"
      "Accept=no\n"
      "# No burst of connections shuts the door: the service takes them all.\n"
      "TriggerLimitIntervalSec=0\n"
      "RemoveOnStop=yes\n"
      "\n"
      "[Install]\n"
      "WantedBy=sockets.target\n",
      sys::kUnitDocumentation, kSendDoorSocket, kSendDoorShareSocket, kSendDoorPolicySocket);
}

std::string sendDoorServiceUnit() {
  return base::Sprintf(
      "# Kelvra — generated by kelvctl.\n"
      "# The accounts' mail door: serves kelvra-sendmail.socket, each connection in\n"
      "# a process of its own with its deadlines, at most %d of one uid and %d in all,\n"
      "# a full door giving a slot of the party holding most to a party holding less.\n"
      "[Unit]\n"
      "Description=Kelvra: the accounts' mail door\n"
      "Documentation=%s\n"
      "Requires=kelvra-sendmail.socket\n"
      "After=kelvra-sendmail.socket\n"
      "StartLimitIntervalSec=0\n"
      "\n"
      "[Service]\n"
      "Type=exec\n"
      "ExecStart=/usr/bin/kelvctl sendmail-door\n"
      "StandardInput=null\n"
      "StandardError=journal\n"
      "Restart=on-failure\n"
      "RestartSec=1\n"
      "PrivateTmp=yes\n"
      "# Postfix's step runs caged as the account where the node isolates them:\n"
      "# the cage binds her home back, so the homes stay visible, read-only.\n"
      "ProtectHome=read-only\n",
      int64_t(kSendDoorPerUID), int64_t(kSendDoorConnections), sys::kUnitDocumentation);
}

void ensureSendDoor(const opreg::Ctx& ctx) {
  const std::string socketUnit(kSendDoorSocketUnit);
  base::Error err = ensureDoorSpool();
  sys::ChangeResult s = sys::WriteFileIfChanged(paths::At(kSendDoorSocketUnitPath), sendDoorSocketUnit(), 0644);
  sys::ChangeResult v = sys::WriteFileIfChanged(paths::At(kSendDoorServiceUnitPath), sendDoorServiceUnit(), 0644);
  // The door of earlier nodes, one instance per connection.
  const bool instances = ::unlink(paths::At(kSendDoorInstanceUnitPath).c_str()) == 0;
  if (!err) err = s.err ? s.err : v.err;
  if (!err && (s.changed || v.changed || instances)) {
    err = sys::DaemonReload();
    // A changed socket unit listens anew only once restarted, and a
    // changed door serves with its new form only once restarted.
    if (!err && (s.changed || instances)) err = sys::Systemctl({"restart", socketUnit});
    if (!err && v.changed) err = sys::Systemctl({"try-restart", "kelvra-sendmail.service"});
  }
  if (!err) err = sys::EnableNow({socketUnit});
  if (err)
    ctx.Warnf("warning: %s does not listen (%v); the accounts' PHP mail() and sendmail fail until it does", socketUnit,
              err);
}

namespace {

// The listening sockets systemd passed (sd_listen_fds), in the socket
// unit's order: the door's, the share socket's and the policy socket's
// (those of a unit of an earlier node, which has fewer, are -1); all are -1
// without any.
struct passedSockets {
  int door = -1, share = -1, policy = -1;
};
passedSockets listeningSockets() {
  const char* pid = ::getenv("LISTEN_PID");
  const char* fds = ::getenv("LISTEN_FDS");
  if (!pid || !fds || std::to_string(::getpid()) != pid) return {};
  const std::string_view n(fds);
  if (n != "1" && n != "2" && n != "3") return {};
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  passedSockets out;
  int* const order[] = {&out.door, &out.share, &out.policy};
  for (int i = 0; i < n[0] - '0'; i++) {
    (void)::fcntl(3 + i, F_SETFD, FD_CLOEXEC);
    *order[i] = 3 + i;
  }
  return out;
}

// Who a peer is: its account ("" for a uid that is none) and its party, the
// account's (accountParty), or "uid <n>" for a uid that is no account's.
struct doorPeer {
  uid_t uid;
  std::string account, party;
  std::string describe() const {
    if (account.empty()) return base::Sprintf("uid %d (no account)", int64_t(uid));
    if (party == account) return base::Sprintf("uid %d (%s)", int64_t(uid), account);
    return base::Sprintf("uid %d (%s, party %s)", int64_t(uid), account, party);
  }
};

doorPeer peerOf(uid_t uid) {
  doorPeer p{uid, uid == 0 ? "" : account::accountOfUID(uid), ""};
  p.party = p.account.empty() ? base::Sprintf("uid %d", int64_t(uid)) : accountParty(p.account);
  return p;
}

// The door's lines about refused connections: at once for a uid's first,
// then at most one a second per uid, each saying how many it stands for,
// so a uid that knocks without end cannot flood the journal.
class refusalLog {
 public:
  void refused(const doorPeer& peer, std::string_view why) {
    const Clock::time_point now = Clock::now();
    if (byUID_.size() > 4096)
      std::erase_if(byUID_, [&](const auto& e) { return now - e.second.last > std::chrono::minutes(1); });
    auto [it, fresh] = byUID_.try_emplace(peer.uid, entry{now, 0});
    if (!fresh && now - it->second.last < std::chrono::seconds(1)) {
      it->second.quiet++;
      return;
    }
    const int quiet = it->second.quiet;
    const std::string more =
        quiet ? base::Sprintf(" (and %d more of this uid since the last line)", int64_t(quiet)) : "";
    it->second = entry{now, 0};
    logLine(base::Sprintf("kelvctl: sendmail-door: refused a connection of %s: %s%s\n", peer.describe(), why, more));
  }

 private:
  struct entry {
    Clock::time_point last;
    int quiet;
  };
  std::map<uid_t, entry> byUID_;
};

// Answers a connection the door does not serve, at once.
void refuseAtOnce(int fd, int status, std::string_view why) {
  const std::string line = base::Sprintf("%d %s\n", int64_t(status), why);
  (void)::send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

}  // namespace

base::Error RunSendDoor() {
  if (base::Error err = sys::RequireRoot()) return err;
  const passedSockets listening = listeningSockets();
  const int listener = listening.door, shareListener = listening.share, policyListener = listening.policy;
  if (listener < 0) return base::Errorf("sendmail-door: no listening socket from systemd (kelvra-sendmail.socket)");
  if (base::Error err = ensureDoorSpool()) return base::Errorf("sendmail-door: %w", err);
  // The Postfix steps an earlier door started, should any be left.
  sys::endAccountRunGroups(kStepGroupPrefix, kStepEnd);
  sigset_t children;
  sigemptyset(&children);
  sigaddset(&children, SIGCHLD);
  if (::sigprocmask(SIG_BLOCK, &children, nullptr) != 0) return base::Errorf("sendmail-door: %s", std::strerror(errno));
  const int ended = ::signalfd(-1, &children, SFD_CLOEXEC | SFD_NONBLOCK);
  if (ended < 0) return base::Errorf("sendmail-door: %s", std::strerror(errno));
  // Each door process writes its pid here once its message has arrived.
  int arrivals[2];
  if (::pipe2(arrivals, O_CLOEXEC | O_NONBLOCK) != 0) return base::Errorf("sendmail-door: %s", std::strerror(errno));
  // One weighing of the queue before any connection: what it asks of
  // Postfix once (where its spool lies) every door process then knows.
  if (queuedBytesOf()) (void)queuedBytesOf()("");
  doorSlots slots(kSendDoorPerUID, kSendDoorConnections);
  // The share socket's questions, each answered by a process of its own,
  // shared alike: a uid asks twice for each message (sendmail, then
  // postdrop), the door's four connections of hers and her shell's beside
  // them.
  doorSlots questions(4 * kSendDoorPerUID, kSendDoorConnections);
  // The submission service's connections: Postfix's uid alone is served,
  // each of its smtpd processes asking on a connection of its own. One uid
  // asks for every party: each question counts for the party its login
  // names once it has been read (before that, for Postfix's uid), so a full
  // table takes the slot of the party asking most.
  doorSlots policies(kSendDoorConnections + 1, kSendDoorConnections);
  int parties[2];
  if (::pipe2(parties, O_CLOEXEC | O_NONBLOCK) != 0) return base::Errorf("sendmail-door: %s", std::strerror(errno));
  const auto postfixIDs = sys::userIDs("postfix");
  refusalLog refusals;
  // A new connection on `on`, with its peer; -1 when there is none.
  auto accepted = [](int on, doorPeer& peer) {
    const int fd = ::accept4(on, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return -1;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
      ::close(fd);
      return -1;
    }
    peer = peerOf(cred.uid);
    return fd;
  };
  // Starts the process that serves `fd` and adds it to `held`.
  auto serve = [&](int fd, const doorPeer& peer, doorSlots& held, const std::function<void()>& work) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(listener);
      if (shareListener >= 0) ::close(shareListener);
      if (policyListener >= 0) ::close(policyListener);
      ::close(ended);
      ::close(arrivals[0]);
      ::close(parties[0]);
      (void)::sigprocmask(SIG_UNBLOCK, &children, nullptr);
      (void)::fcntl(fd, F_SETFL, 0);
      work();
      ::close(fd);
      ::_exit(0);
    }
    if (pid > 0) held.add(pid, peer.uid, peer.party);
    return pid > 0;
  };
  for (;;) {
    // poll passes over the sockets a unit of an earlier node has not (-1).
    pollfd p[6] = {{listener, POLLIN, 0},
                   {ended, POLLIN, 0},
                   {arrivals[0], POLLIN, 0},
                   {shareListener, POLLIN, 0},
                   {policyListener, POLLIN, 0},
                   {parties[0], POLLIN, 0}};
    if (::poll(p, 6, -1) < 0) {
      if (errno == EINTR) continue;
      return base::Errorf("sendmail-door: %s", std::strerror(errno));
    }
    if (p[1].revents) {
      signalfd_siginfo info;
      while (::read(ended, &info, sizeof info) > 0) {
      }
      for (pid_t pid; (pid = ::waitpid(-1, nullptr, WNOHANG)) > 0;) {
        slots.remove(pid);
        questions.remove(pid);
        policies.remove(pid);
      }
    }
    // Read before a new connection is judged: one still arriving is
    // evicted first.
    for (pid_t pid; ::read(arrivals[0], &pid, sizeof pid) == sizeof pid;) slots.arrived(pid);
    for (policyParty note; ::read(parties[0], &note, sizeof note) == sizeof note;)
      policies.named(note.pid, std::string(note.party, strnlen(note.party, sizeof note.party)));
    doorPeer peer;
    if (shareListener >= 0 && p[3].revents) {
      if (const int fd = accepted(shareListener, peer); fd >= 0) {
        const doorAdmission admission = questions.admit(peer.uid, peer.party);
        if (admission.evict) {
          (void)::kill(admission.evict, SIGKILL);
          questions.remove(admission.evict);
        }
        if (admission.verdict != doorAdmission::Serve ||
            !serve(fd, peer, questions, [&] { serveShareQuery(fd, peer.account, peer.party); }))
        {
          const std::string busy = netstring("TEMP sendmail: the node's mail door is busy; try again shortly");
          (void)::send(fd, busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        ::close(fd);
      }
    }
    // Any other uid is closed unanswered; a question past the door's bound
    // is told to come again, as Postfix's default tells one the door does
    // not answer: what is not judged is never passed.
    if (p[4].revents) {
      if (const int fd = accepted(policyListener, peer); fd >= 0) {
        const bool postfix = postfixIDs && peer.uid == uid_t(postfixIDs->uid);
        const doorAdmission admission = postfix ? policies.admit(peer.uid, peer.party) : doorAdmission{};
        if (admission.evict) {
          (void)::kill(admission.evict, SIGKILL);
          policies.remove(admission.evict);
        }
        if (postfix && (admission.verdict != doorAdmission::Serve ||
                        !serve(fd, peer, policies, [&] { servePolicy(fd, parties[1]); })))
        {
          const std::string busy = policyDefer("sendmail: the node's mail door is busy; try again shortly");
          (void)::send(fd, busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        ::close(fd);
      }
    }
    if (!p[0].revents) continue;
    const int fd = accepted(listener, peer);
    if (fd < 0) continue;
    // Refused at once: a connection past its share costs no one else a
    // slot, nor the door a process.
    if (peer.account.empty()) {
      const std::string why = "sendmail: the node's mail door serves hosting accounts only; use /usr/sbin/sendmail";
      refuseAtOnce(fd, kExNoPerm, why);
      refusals.refused(peer, why);
      ::close(fd);
      continue;
    }
    const doorAdmission admission = slots.admit(peer.uid, peer.party);
    if (admission.verdict != doorAdmission::Serve) {
      const std::string why =
          admission.verdict == doorAdmission::UIDFull
              ? base::Sprintf("sendmail: uid %d already holds %d connections of the node's mail door; try again shortly",
                              int64_t(peer.uid), int64_t(kSendDoorPerUID))
              : std::string("sendmail: the node's mail door is busy; try again shortly");
      refuseAtOnce(fd, kExTempFail, why);
      refusals.refused(peer, why);
      ::close(fd);
      continue;
    }
    // A client that is gone already takes no slot.
    if (::send(fd, kGreeting.data(), kGreeting.size(), MSG_NOSIGNAL | MSG_DONTWAIT) != ssize_t(kGreeting.size())) {
      ::close(fd);
      continue;
    }
    if (admission.evict) {
      const doorPeer gone = peerOf(slots.uidOf(admission.evict));
      logLine(base::Sprintf("kelvctl: sendmail-door: the door is full: a connection of %s gave its slot to %s\n",
                            gone.describe(), peer.describe()));
      (void)::kill(admission.evict, kEvictSignal);
      slots.remove(admission.evict);
    }
    if (!serve(fd, peer, slots, [&] { serveConnection(fd, peer.uid, peer.account, peer.party, arrivals[1]); }))
      refuseAtOnce(fd, kExTempFail, "sendmail: the node's mail door is busy; try again shortly");
    ::close(fd);
  }
}

namespace {

// A line of the door, "<status> <text>": its status and text, or nullopt.
std::optional<std::pair<int, std::string>> statusLine(std::string_view answer) {
  const size_t sp = answer.find(' ');
  const size_t nl = answer.find('\n');
  if (sp == std::string_view::npos || nl == std::string_view::npos || sp > nl || sp == 0 || sp > 3) return std::nullopt;
  int status = 0;
  for (size_t i = 0; i < sp; i++) {
    if (answer[i] < '0' || answer[i] > '9') return std::nullopt;
    status = status * 10 + (answer[i] - '0');
  }
  return std::pair{status, std::string(answer.substr(sp + 1, nl - sp - 1))};
}

// The door's first line on a connection, read before `deadline`; empty
// when none came.
std::string firstWord(int fd, Clock::time_point deadline) {
  std::string line;
  char buf[512];
  while (line.find('\n') == std::string::npos && line.size() < 4096) {
    const ssize_t n = readBefore(fd, buf, sizeof buf, deadline);
    if (n <= 0) return "";
    line.append(buf, size_t(n));
  }
  return line;
}

}  // namespace

int RunSendmailClient(const std::vector<std::string>& args) {
  auto fail = [](std::string_view text) {
    const std::string line = std::string(text) + "\n";
    (void)!::write(2, line.data(), line.size());
    return kExTempFail;
  };
  // A slot of her uid may be taken by her other mail of the moment (ten
  // visitors of her shop at once): she waits for one, a while.
  const Clock::time_point waitUntil = Clock::now() + kSlotWait;
  auto pause = std::chrono::milliseconds(50);
  int fd = -1;
  for (int attempt = 0;; attempt++) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail("sendmail: no socket for the node's mail door");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, kSendDoorSocket.data(), kSendDoorSocket.size());
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      const int e = errno;
      ::close(fd);
      if (e != ENOENT && e != ECONNREFUSED)
        return fail(base::Sprintf("sendmail: the node's mail door: %s", std::strerror(e)));
      // Postfix's sendmail queues through set-group-id postdrop, which gains
      // nothing under NoNewPrivileges and would retry for ever: say so now.
      if (::prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) == 1)
        return fail(base::Sprintf("sendmail: the node's mail door does not answer (%s), and Postfix's sendmail cannot "
                                  "queue under NoNewPrivileges",
                                  std::strerror(e)));
      // No door on this node: Postfix's own sendmail, as PHP would run it.
      std::vector<char*> argv{const_cast<char*>("sendmail")};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv("/usr/sbin/sendmail", argv.data());
      return fail(base::Sprintf("sendmail: /usr/sbin/sendmail: %s", std::strerror(errno)));
    }
    // The door's first word: its greeting, or why it serves no connection
    // of hers now.
    const std::string first = firstWord(fd, Clock::now() + kGreetingWait);
    if (first == kGreeting) break;
    ::close(fd);
    auto refused = statusLine(first);
    if (!refused) return fail("sendmail: the node's mail door gave no answer");
    const auto jitter = std::chrono::milliseconds((int64_t(::getpid()) * 7919 + attempt * 104729) % 50);
    if (refused->first == kExTempFail && Clock::now() + pause + jitter < waitUntil) {
      std::this_thread::sleep_for(pause + jitter);
      pause = std::min(pause * 3 / 2, std::chrono::milliseconds(500));
      continue;
    }
    const std::string line = refused->second + "\n";
    (void)!::write(2, line.data(), line.size());
    return refused->first;
  }
  std::string head = std::string(kHello) + std::to_string(args.size()) + "\n";
  for (const std::string& a : args) {
    head += a;
    head.push_back('\0');
  }
  // A door that refused early stops reading; its answer still comes.
  if (sendAll(fd, head)) {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(0, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || !sendAll(fd, std::string_view(buf, size_t(n)))) break;
    }
  }
  (void)::shutdown(fd, SHUT_WR);
  std::string answer;
  char buf[4096];
  while (answer.size() < 8192) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(buf, size_t(n));
  }
  ::close(fd);
  auto answered = statusLine(answer);
  if (!answered) return fail("sendmail: the node's mail door gave no answer");
  if (answered->first != 0) {
    const std::string line = answered->second + "\n";
    (void)!::write(2, line.data(), line.size());
  }
  return answered->first;
}

}  // namespace kelvra::mail
