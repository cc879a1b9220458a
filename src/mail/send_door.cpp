#include "mail/send_door.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstring>

#include "account/account.hpp"
#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "mail/sender_domains.hpp"
#include "state/domain.hpp"
#include "state/node.hpp"
#include "sys/files.hpp"
#include "sys/host.hpp"
#include "sys/process.hpp"
#include "sys/systemd.hpp"

namespace kelvra::mail {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kReadLimit = std::chrono::seconds(60);
constexpr auto kSendmailLimit = std::chrono::seconds(60);
constexpr size_t kMaxArgs = 1100;
constexpr size_t kMaxArgBytes = 65536;
constexpr size_t kMaxValue = 998;  // an address or a name: one header line at most
constexpr std::string_view kHello = "KELVRA-SENDMAIL 1 ";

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

std::string unbracket(std::string_view v) {
  if (v.size() >= 2 && v.front() == '<' && v.back() == '>') v = v.substr(1, v.size() - 2);
  return std::string(v);
}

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

// One connection of the door, on standard input and output.
class doorConnection {
 public:
  doorConnection() : deadline_(Clock::now() + kReadLimit) {}

  // Answers the client: its exit status and what it prints.
  void reply(int status, std::string_view text) {
    (void)sendAll(1, base::Sprintf("%d %s\n", int64_t(status), text));
  }
  // Answers a refusal and reads on what the client still sends (within the
  // request's bounds), so that it reads the answer rather than a reset.
  void refuse(int status, std::string_view text) {
    reply(status, text);
    (void)::shutdown(1, SHUT_WR);
    char buf[65536];
    size_t total = 0;
    while (total <= kSendDoorMaxMessage) {
      const ssize_t n = readBefore(0, buf, sizeof buf, deadline_);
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
      const ssize_t n = readBefore(0, chunk, sizeof chunk, deadline_);
      if (n <= 0) return base::Fail(usage("sendmail: the request to the node's mail door ended early"));
      buf.append(chunk, size_t(n));
    }
  }

  // The rest of the message into a file of the door's own: its descriptor,
  // at the start; an error the client is told.
  base::Result<int> spool(const std::string& start, int& status) {
    status = kExTempFail;
    const int fd = ::open(paths::At("/tmp").c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) return base::Fail(base::Errorf("sendmail: the node's mail door cannot keep the message: %s", std::strerror(errno)));
    auto fail = [&](int st, base::Error e) -> base::Result<int> {
      ::close(fd);
      status = st;
      return base::Fail(std::move(e));
    };
    size_t total = start.size();
    if (total > kSendDoorMaxMessage) return fail(kExDataErr, tooBig());
    if (sys::WriteAll(fd, start)) return fail(kExTempFail, base::Errorf("sendmail: the node's mail door cannot keep the message"));
    char buf[65536];
    for (;;) {
      const ssize_t n = readBefore(0, buf, sizeof buf, deadline_);
      if (n == 0) break;
      if (n < 0)
        return fail(kExTempFail, base::Errorf("sendmail: the message did not reach the node's mail door within %s",
                                              base::Duration(kReadLimit).String()));
      total += size_t(n);
      if (total > kSendDoorMaxMessage) return fail(kExDataErr, tooBig());
      if (sys::WriteAll(fd, std::string_view(buf, size_t(n))))
        return fail(kExTempFail, base::Errorf("sendmail: the node's mail door cannot keep the message"));
    }
    if (::lseek(fd, 0, SEEK_SET) != 0) return fail(kExTempFail, base::Errorf("sendmail: the node's mail door cannot keep the message"));
    return fd;
  }

 private:
  static base::Error tooBig() {
    return base::Errorf("sendmail: the message is larger than the %d bytes the node takes", int64_t(kSendDoorMaxMessage));
  }
  Clock::time_point deadline_;
};

// The first line of a tool's output.
std::string firstLine(std::string_view text) {
  while (!text.empty() && (text.front() == '\n' || text.front() == ' ')) text.remove_prefix(1);
  return std::string(text.substr(0, text.find('\n')));
}

// The account's own senders, from the node's records.
base::Result<std::vector<std::string>> sendersOf(const std::string& account, std::string& hostname) {
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  auto domains = state::ListDomains();
  if (!domains) return base::Fail(domains.error());
  hostname = node->Hostname;
  const auto byAccount = accountDomains(*domains);
  static const std::vector<std::string> none;
  auto it = byAccount.find(account);
  return localSenders(node->Hostname, account, it == byAccount.end() ? none : it->second);
}

}  // namespace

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
      if (badValue(*v)) return base::Fail(usage(base::Sprintf("sendmail: %q is no envelope sender", *v)));
      r.senderGiven = true;
      r.sender = unbracket(*v);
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
    if (args[i].empty() || badValue(args[i]))
      return base::Fail(usage(base::Sprintf("sendmail: %q is no recipient", args[i])));
    r.recipients.push_back(args[i]);
  }
  if (!r.fromHeaders && r.recipients.empty()) return base::Fail(usage("sendmail: no recipients given"));
  return r;
}

std::vector<std::string> sendmailArgs(const sendRequest& r, const std::string& sender) {
  std::vector<std::string> out;
  if (r.ignoreDots) out.push_back("-i");
  if (r.fromHeaders) out.push_back("-t");
  out.push_back("-f");
  out.push_back(sender.empty() ? "<>" : sender);
  if (!r.fullName.empty()) {
    out.push_back("-F");
    out.push_back(r.fullName);
  }
  out.push_back("--");
  out.insert(out.end(), r.recipients.begin(), r.recipients.end());
  return out;
}

std::string sendDoorSocketUnit() {
  return base::Sprintf(
      "# Kelvra — generated by kelvctl.\n"
      "# The mail door: an account's PHP hands its mail here (kelvctl sendmail),\n"
      "# and the door queues it with Postfix's sendmail under a sender of hers.\n"
      "[Unit]\n"
      "Description=Kelvra: the accounts' mail door\n"
      "Documentation=%s\n"
      "\n"
      "[Socket]\n"
      "ListenStream=%s\n"
      "SocketUser=root\n"
      "SocketGroup=root\n"
      "# Every local user may knock; the door serves hosting accounts only, by the\n"
      "# uid of the peer.\n"
      "SocketMode=0666\n"
      "Accept=yes\n"
      "MaxConnections=64\n"
      "# For a unix socket the source is the peer's uid: each account her own share.\n"
      "MaxConnectionsPerSource=4\n"
      "RemoveOnStop=yes\n"
      "\n"
      "[Install]\n"
      "WantedBy=sockets.target\n",
      sys::kUnitDocumentation, kSendDoorSocket);
}

std::string sendDoorServiceUnit() {
  return base::Sprintf(
      "# Kelvra — generated by kelvctl.\n"
      "# One connection of kelvra-sendmail.socket.\n"
      "[Unit]\n"
      "Description=Kelvra: one account's mail through the mail door\n"
      "Documentation=%s\n"
      "\n"
      "[Service]\n"
      "Type=exec\n"
      "ExecStart=/usr/bin/kelvctl sendmail-door\n"
      "StandardInput=socket\n"
      "StandardOutput=socket\n"
      "StandardError=journal\n"
      "# The door reads within 60 s and gives Postfix 60 s: this is the last word.\n"
      "RuntimeMaxSec=180\n"
      "PrivateTmp=yes\n"
      "ProtectHome=yes\n",
      sys::kUnitDocumentation);
}

void ensureSendDoor(const opreg::Ctx& ctx) {
  const std::string socketUnit(kSendDoorSocketUnit);
  sys::ChangeResult s = sys::WriteFileIfChanged(paths::At(kSendDoorSocketUnitPath), sendDoorSocketUnit(), 0644);
  sys::ChangeResult v = sys::WriteFileIfChanged(paths::At(kSendDoorServiceUnitPath), sendDoorServiceUnit(), 0644);
  base::Error err = s.err ? s.err : v.err;
  if (!err && (s.changed || v.changed)) {
    err = sys::DaemonReload();
    // A changed socket unit listens anew only once restarted.
    if (!err && s.changed) err = sys::Systemctl({"restart", socketUnit});
  }
  if (!err) err = sys::EnableNow({socketUnit});
  if (err)
    ctx.Warnf("warning: %s does not listen (%v); PHP's mail() of the accounts fails until it does", socketUnit, err);
}

base::Error RunSendDoor() {
  if (base::Error err = sys::RequireRoot()) return err;
  doorConnection c;
  ucred peer{};
  socklen_t len = sizeof peer;
  if (::getsockopt(0, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) {
    c.reply(kExTempFail, "sendmail: the node's mail door cannot tell who called");
    return base::Errorf("sendmail-door: the peer of standard input: %s", std::strerror(errno));
  }
  const std::string account = peer.uid == 0 ? "" : account::accountOfUID(peer.uid);
  if (account.empty()) {
    c.refuse(kExNoPerm, "sendmail: the node's mail door serves hosting accounts only; use /usr/sbin/sendmail");
    return nullptr;
  }
  auto head = c.head();
  if (!head) {
    c.refuse(kExUsage, head.error().Message());
    return nullptr;
  }
  auto req = parseSendArgs(head->args);
  if (!req) {
    c.refuse(kExUsage, req.error().Message());
    return nullptr;
  }
  std::string hostname;
  auto allowed = sendersOf(account, hostname);
  if (!allowed) {
    c.refuse(kExTempFail, base::Sprintf("sendmail: the node's mail door cannot read its records: %v", allowed.error()));
    return nullptr;
  }
  const std::string sender = req->senderGiven ? req->sender : account + "@" + hostname;
  if (!senderAllowed(*allowed, sender)) {
    c.refuse(kExNoPerm, base::Sprintf("sendmail: %s may not send as %q: only from its own addresses and domains",
                                      account, sender.empty() ? "<>" : sender));
    return nullptr;
  }
  int status = 0;
  auto message = c.spool(head->rest, status);
  if (!message) {
    c.refuse(status, message.error().Message());
    return nullptr;
  }
  sys::Completed done = sys::Execute({
      .program = "sendmail",
      .args = sendmailArgs(*req, sender),
      .env = std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8"},
      .input_fd = *message,
      .out = sys::Stream::Capture,
      .err = sys::Stream::Merge,
      .new_group = true,
      .deadline = Clock::now() + kSendmailLimit,
  });
  ::close(*message);
  if (done.err) {
    const std::string why = done.timed_out ? "it did not finish within " + base::Duration(kSendmailLimit).String()
                            : firstLine(done.out).empty() ? done.err.Message()
                                                          : firstLine(done.out);
    c.reply(kExTempFail, "sendmail: Postfix did not take the message: " + why);
    return base::Errorf("sendmail-door: mail of %s from %s: %s", account, sender, why);
  }
  c.reply(0, "queued");
  const std::string line = base::Sprintf("kelvctl: sendmail-door: mail of %s (uid %d) from %s queued\n", account,
                                         int64_t(peer.uid), sender.empty() ? "<>" : sender);
  (void)!::write(2, line.data(), line.size());
  return nullptr;
}

int RunSendmailClient(const std::vector<std::string>& args) {
  auto fail = [](std::string_view text) {
    const std::string line = std::string(text) + "\n";
    (void)!::write(2, line.data(), line.size());
    return kExTempFail;
  };
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("sendmail: no socket for the node's mail door");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, kSendDoorSocket.data(), kSendDoorSocket.size());
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    const int e = errno;
    ::close(fd);
    if (e != ENOENT && e != ECONNREFUSED)
      return fail(base::Sprintf("sendmail: the node's mail door: %s", std::strerror(e)));
    // No door on this node: Postfix's own sendmail, as PHP would run it.
    std::vector<char*> argv{const_cast<char*>("sendmail")};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv("/usr/sbin/sendmail", argv.data());
    return fail(base::Sprintf("sendmail: /usr/sbin/sendmail: %s", std::strerror(errno)));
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
  const size_t sp = answer.find(' ');
  const size_t nl = answer.find('\n');
  if (sp == std::string::npos || nl == std::string::npos || sp > nl || sp == 0 || sp > 3)
    return fail("sendmail: the node's mail door gave no answer");
  int status = 0;
  for (size_t i = 0; i < sp; i++) {
    if (answer[i] < '0' || answer[i] > '9') return fail("sendmail: the node's mail door gave no answer");
    status = status * 10 + (answer[i] - '0');
  }
  if (status != 0) {
    const std::string line = answer.substr(sp + 1, nl - sp - 1) + "\n";
    (void)!::write(2, line.data(), line.size());
  }
  return status;
}

}  // namespace kelvra::mail
