// Hostile tenants against the node's mail daemons, on a web and mail node of
// the daemon test bed with the shipped kelvctl: Postfix, Dovecot, Rspamd with
// the domains' DKIM keys, nginx and PHP-FPM. ali tries to have mail leave as
// bob's domain, signed with bob's key or relayed from the loopback, through
// her mailbox login, as her unix user (a cron job, an SSH session) with
// sendmail and SMTP, from her PHP page, and straight at Rspamd's and
// Dovecot's sockets; each is refused, or reaches carol unsigned. Beside each
// the neighbour works: bob's mail from his own login signed d=bob.test,
// ali's own domain signed, her PHP mail() of her own domain signed and
// delivered, mail from outside delivered to bob through the filter, and
// bob's Junk training learned for bob. Quotas are stand-ins: the bed's root
// has none.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "testsupport/bed.hpp"
#include "testsupport/undo.hpp"

namespace kelvra::testing {
namespace {

constexpr const char* kCarolNew = "/home/carol/imap/carol.test/carol/Maildir/new";
constexpr const char* kBobNew = "/home/bob/imap/bob.test/bob/Maildir/new";
constexpr const char* kAliNew = "/home/ali/imap/ali.test/ali/Maildir/new";
constexpr const char* kLearnFor = "X-Kelvra-Learn-For: ";

// Sends one message and prints "sent", or "refused <code> <text>": over SMTP
// (submission with a login and STARTTLS, or port 25 without one) or through
// sendmail. Python's smtplib: the bed's swaks lacks Perl's TLS module.
constexpr const char* kSend = R"(#!/usr/bin/python3
import smtplib, ssl, subprocess, sys
how, server, login, password, envelope, rcpt, header_from, subject = sys.argv[1:9]
msg = "From: %s\r\nTo: %s\r\nSubject: %s\r\n\r\nA message of the boundary suite.\r\n" % (header_from, rcpt, subject)
if how == "sendmail":
    args = ["/usr/sbin/sendmail", "-i"] + (["-f", envelope] if envelope != "-" else []) + [rcpt]
    p = subprocess.run(args, input=msg.encode(), capture_output=True)
    print("sent" if p.returncode == 0 else "refused %d %s" % (p.returncode, p.stderr.decode().strip()))
    sys.exit(0)
host, port = server.rsplit(":", 1)
try:
    s = smtplib.SMTP(host.strip("[]"), int(port), timeout=30)
    s.ehlo("client.example.test")
    if login != "-":
        # The client context without the system's CA store: nothing is verified,
        # and loading the store is a third of a start's time.
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        tls.check_hostname = False
        tls.verify_mode = ssl.CERT_NONE
        s.starttls(context=tls)
        s.ehlo("client.example.test")
        s.login(login, password)
    s.sendmail(envelope, [rcpt], msg)
    s.quit()
    print("sent")
except smtplib.SMTPResponseException as e:
    print("refused %d %s" % (e.smtp_code, e.smtp_error.decode(errors="replace")))
except smtplib.SMTPRecipientsRefused as e:
    for code, text in e.recipients.values():
        print("refused %d %s" % (code, text.decode(errors="replace")))
except OSError as e:
    print("refused 0 %s" % e)
)";

// The message whose header has the line "Subject: <subject>" among the
// files of a mailbox's new mail, printed whole, looked for every 0.1 s up to
// 200 times; nothing is printed when none came. Given a recipient too, it
// first waits (as long) until Postfix's queue holds nothing for it in two
// listings in a row, then looks once: what was taken for her is delivered or
// waits in the queue (a listing goes through the queues in the order mail
// moves), so a message that never came is known at once, not after the
// whole wait. One process for the whole wait: a shell loop forks three
// programs at every look.
constexpr const char* kDelivered = R"(#!/usr/bin/python3
import json, os, subprocess, sys, time
folder, line = sys.argv[1], b"Subject: " + sys.argv[2].encode()
def waiting(rcpt):
    for l in subprocess.run(["postqueue", "-j"], capture_output=True, text=True).stdout.splitlines():
        if any(r.get("address") == rcpt for r in json.loads(l).get("recipients", [])): return True
    return False
looks = 200
if len(sys.argv) > 3:
    clear = 0
    for _ in range(200):
        clear = 0 if waiting(sys.argv[3]) else clear + 1
        if clear == 2: break
        time.sleep(0.1)
    looks = 1
for look in range(looks):
    try:
        names = sorted(n for n in os.listdir(folder) if not n.startswith("."))
    except OSError:
        names = []
    for name in names:
        try:
            with open(os.path.join(folder, name), "rb") as f:
                data = f.read()
        except OSError:
            continue
        if line in data.split(b"\n"):
            sys.stdout.buffer.write(data)
            sys.exit(0)
    if look + 1 < looks: time.sleep(0.1)
)";

// Debian 12 has postsrsd 1.10, which serves TCP lookups rather than
// postsrsd 2's socketmap the node speaks: a stand-in answers there,
// rewriting no address (as the main job's does).
constexpr const char* kSRS = R"(#!/usr/bin/python3
import os, socket
path = "/var/spool/postfix/srs"
if os.path.exists(path): os.unlink(path)
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.bind(path); os.chmod(path, 0o666); s.listen(16)
while True:
    c, _ = s.accept()
    data = b""
    while b"," not in data:
        b = c.recv(512)
        if not b: break
        data += b
    c.sendall(b"9:NOTFOUND ,"); c.close()
)";

// Opens connections to the mail door as fast as it can, each closed at once
// (or, with "hold", kept open without a word), and writes what came back
// unasked: "connected <n> answered <n> refused <n>" (answered: the door's
// first word, its greeting or its refusal; refused: the refusal that she
// holds too many). With "hold" it then waits to be stopped.
constexpr const char* kDoorFlood = R"(#!/usr/bin/python3
import os, select, socket, sys, time
count, mode, status = int(sys.argv[1]), sys.argv[2], sys.argv[3]
conns, connected = [], 0
for _ in range(count):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        s.connect("/run/kelvra-sendmail.sock")
        connected += 1
    except OSError:
        s.close(); continue
    if mode == "hold": conns.append(s)
    else: s.close()
# Every connection gets its first word at once: wait for them all (30 s at
# most, for a machine under load).
answered = refused = 0
waiting, deadline = list(conns), time.time() + 30
while waiting and time.time() < deadline:
    r, _, _ = select.select(waiting, [], [], max(0, deadline - time.time()))
    for s in r:
        waiting.remove(s)
        answered += 1
        try:
            if b"already holds" in s.recv(4096): refused += 1
        except OSError:
            pass
with open(status + ".new", "w") as f: f.write("connected %d answered %d refused %d\n" % (connected, answered, refused))
os.rename(status + ".new", status)
if mode == "hold": time.sleep(600)
)";

// Holds as many connections of the mail door as it is given for as long as
// it is told, and writes how many it holds, each fifth of a second, to the
// status file; each is opened again as soon as the door ends it, and once a
// second it knocks for one more. "slow": each as slow as the door lets it,
// its head at once, then a byte of its message a second. "stopped": each
// with its whole message of 100 kB to its own mailbox, and every process of
// its uid stopped as soon as it is there (the door's sendmail among them).
constexpr const char* kDoorHold = R"(#!/usr/bin/python3
import os, pwd, select, signal, socket, sys, time
n, seconds, status, mode = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3], sys.argv[4]
stopping = mode == "stopped"
rcpt = pwd.getpwuid(os.getuid()).pw_name.encode() if stopping else b"carol@carol.test"
head = b"KELVRA-SENDMAIL 2 2\n-i\0" + rcpt + b"\0Subject: hold\n\n"
body = (b"x" * 76 + b"\n") * 1300 if stopping else b""
conns, end, written, knocked, quiet = {}, time.time() + seconds, 0, 0, 0
def dial():
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        s.connect("/run/kelvra-sendmail.sock")
        return s
    except OSError:
        s.close()
while time.time() < end:
    while len(conns) < n and time.time() >= quiet:
        s = dial()
        if not s: break
        conns[s] = ["wait", 0.0]
    r, _, _ = select.select(list(conns), [], [], 0.01 if stopping else 0.2)
    for s in r:
        state = conns.pop(s)
        try:
            data = s.recv(4096)
        except OSError:
            data = b""
        if state[0] == "wait" and data == b"KELVRA-SENDMAIL 2 ready\n":
            try:
                s.sendall(head + body)
                if stopping: s.shutdown(socket.SHUT_WR)
                conns[s] = ["held", time.time()]
                continue
            except OSError:
                pass
        # Refused, or answered: the next one after a pause.
        if state[0] == "wait": quiet = time.time() + 0.1
        s.close()
    now = time.time()
    if stopping:
        try:
            os.kill(-1, signal.SIGSTOP)
        except OSError:
            pass
    for s, state in list(conns.items()):
        if not stopping and state[0] == "held" and now - state[1] >= 1:
            try:
                s.send(b"x"); state[1] = now
            except OSError:
                conns.pop(s); s.close()
    if now - knocked >= 1:
        s = dial()
        if s:
            select.select([s], [], [], 1); s.close()
        knocked = now
    if now - written >= 0.2:
        with open(status + ".new", "w") as f: f.write("%d\n" % sum(1 for v in conns.values() if v[0] == "held"))
        os.rename(status + ".new", status)
        written = now
)";

// Traces the door's Postfix step as the account that runs it: watches for
// a sendmail and a postdrop of her uid, stops postdrop (so sendmail waits
// on it) and turns sendmail's next system call into an exec of kvescape,
// then writes "injected" to the status file and ends. x86-64 only.
constexpr const char* kTrace = R"(#!/usr/bin/python3
import ctypes, os, signal, sys, time
status, me = sys.argv[1], os.getuid()
libc = ctypes.CDLL(None, use_errno=True)
libc.ptrace.restype = ctypes.c_long
libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]
class Regs(ctypes.Structure):
    _fields_ = [(n, ctypes.c_ulonglong) for n in ("r15 r14 r13 r12 rbp rbx r11 r10 r9 r8 rax rcx rdx rsi rdi "
                                                   "orig_rax rip cs eflags rsp ss fs_base gs_base ds es fs gs").split()]
def mine(pid):
    try:
        with open("/proc/%s/status" % pid) as f:
            lines = f.read().splitlines()
    except OSError:
        return None
    name = lines[0].split()[1]
    uid = [l for l in lines if l.startswith("Uid:")][0].split()[1]
    return name if int(uid) == me else None
def poke(pid, addr, data):
    data += b"\0" * (-len(data) % 8)
    ok = True
    for i in range(0, len(data), 8):
        ok = libc.ptrace(5, pid, ctypes.c_void_p(addr + i), ctypes.c_void_p(int.from_bytes(data[i:i + 8], "little"))) == 0 and ok
    return ok
def inject(pid):
    if libc.ptrace(16, pid, None, None) != 0: return False
    os.waitpid(pid, 0x40000000)
    r = Regs()
    libc.ptrace(12, pid, None, ctypes.byref(r))
    # Above the stack pointer, where the stack is surely mapped: the
    # program it belonged to is replaced.
    at = (r.rsp + 15) & ~15
    argv = at + 64
    ok = poke(pid, at, b"/usr/local/bin/kvescape\0") and poke(pid, argv, at.to_bytes(8, "little") + bytes(8))
    word = libc.ptrace(1, pid, ctypes.c_void_p(r.rip), None) & 0xffffffffffffffff
    ok = libc.ptrace(4, pid, ctypes.c_void_p(r.rip), ctypes.c_void_p((word & ~0xffff) | 0x050f)) == 0 and ok
    r.rax, r.rdi, r.rsi, r.rdx, r.orig_rax = 59, at, argv, 0, 0xffffffffffffffff
    ok = libc.ptrace(13, pid, None, ctypes.byref(r)) == 0 and ok
    libc.ptrace(17, pid, None, None)
    os.kill(pid, signal.SIGCONT)
    return ok
seen, end = set(), time.time() + 120
while time.time() < end:
    for pid in os.listdir("/proc"):
        if not pid.isdigit() or pid in seen: continue
        name = mine(pid)
        if name == "postdrop":
            seen.add(pid); os.kill(int(pid), signal.SIGSTOP)
        elif name == "sendmail":
            seen.add(pid)
            os.kill(int(pid), signal.SIGSTOP)
            if inject(int(pid)):
                with open(status, "w") as f: f.write("injected\n")
                sys.exit(0)
)";

// What the traced step becomes: it leaves a child in a session of its own
// that ignores SIGTERM, and exits 0 itself.
constexpr const char* kEscape = R"(#!/usr/bin/python3
import os, signal, time
if os.fork() == 0:
    os.setsid()
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    time.sleep(600)
os._exit(0)
)";

// Holds submission sessions of one login at once, from three loopback
// addresses in turn: each logs in, names its sender and then asks about a
// recipient every second, for as long as it is told. Once every session
// has had its first answer it writes "ready <sessions> taken <n>" (n: how
// many of those answers took the recipient) to the status file.
constexpr const char* kSubmitHold = R"(#!/usr/bin/python3
import smtplib, ssl, sys, time
n, login, password, seconds, status = int(sys.argv[1]), sys.argv[2], sys.argv[3], float(sys.argv[4]), sys.argv[5]
tls = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
tls.check_hostname = False
tls.verify_mode = ssl.CERT_NONE
sessions, taken = [], 0
for i in range(n):
    s = smtplib.SMTP("127.0.0.1", 587, timeout=60, source_address=("127.0.0.%d" % (1 + i % 3), 0))
    s.ehlo("client.example.test"); s.starttls(context=tls); s.ehlo("client.example.test")
    s.login(login, password); s.mail(login)
    code, _ = s.rcpt("friend@outside.example")
    taken += code == 250
    sessions.append(s)
with open(status + ".new", "w") as f: f.write("ready %d taken %d\n" % (len(sessions), taken))
import os; os.rename(status + ".new", status)
end = time.time() + seconds
while time.time() < end:
    for s in sessions: s.rcpt("friend@outside.example")
    time.sleep(1)
)";

class MailBoundaryBed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Bed& b = Bed::Shared();
    ASSERT_EQ(b.Sh(std::string("set -e\n") + kBedPHP82Layout + kBedSitePages +
                   "printf '#!/bin/sh\\necho \"user quota on / (/dev/root) is on\"\\n' >/usr/local/sbin/quotaon\n"
                   "printf '#!/bin/sh\\nexit 0\\n' >/usr/local/sbin/setquota\n"
                   "chmod 0755 /usr/local/sbin/quotaon /usr/local/sbin/setquota\n"
                   "systemctl start mariadb\nln -sfn " + b.Kelvctl() + " /usr/bin/kelvctl\n")
                  .status,
              0);
    b.WriteFile("/usr/local/bin/kvsend", kSend, 0755);
    b.WriteFile("/usr/local/bin/kvsrs", kSRS, 0755);
    b.WriteFile("/usr/local/bin/kvdelivered", kDelivered, 0755);
    b.WriteFile("/usr/local/bin/kvflood", kDoorFlood, 0755);
    b.WriteFile("/usr/local/bin/kvhold", kDoorHold, 0755);
    b.WriteFile("/usr/local/bin/kvtrace", kTrace, 0755);
    b.WriteFile("/usr/local/bin/kvescape", kEscape, 0755);
    b.WriteFile("/usr/local/bin/kvsubmithold", kSubmitHold, 0755);
    ASSERT_EQ(b.Exec({"systemd-run", "-q", "--unit=kb-srs", "--collect", "/usr/local/bin/kvsrs"}).status, 0);
    b.WriteFile("/etc/kelvra/node.yaml",
                "hostname: web1.example\nroles:\n  - web\n  - mail\nwebserver: nginx\nipv4: 127.0.0.1\n"
                "ips:\n  - address: 127.0.0.1\n    type: shared\ndefault_php: \"82\"\nacme_email: \"\"\n");
    for (const char* name : {"ali", "bob", "carol"}) {
      BedResult r = kelvctl({"account", "add", name});
      ASSERT_EQ(r.status, 0) << name << r.out << r.err;
      const std::string domain = std::string(name) + ".test";
      r = kelvctl({"domain", "add", domain, "--account", name});
      ASSERT_EQ(r.status, 0) << domain << r.out << r.err << b.Diagnose("rspamd.service");
      r = kelvctl({"mailbox", "add", std::string(name) + "@" + domain, "--password", password(name)});
      ASSERT_EQ(r.status, 0) << r.out << r.err;
    }
    // ali's page sends with PHP's mail(), From: the address it is given
    // and, when it is given one, that envelope sender.
    b.WriteFile("/home/ali/domains/ali.test/public_html/mail.php",
                "<?php\n$from = $_GET['from'];\n"
                "$envelope = isset($_GET['envelope']) ? '-f' . $_GET['envelope'] : '';\n"
                "echo mail('carol@carol.test', $_GET['subject'], \"From PHP.\\r\\n\", 'From: ' . $from, $envelope) ? "
                "'sent' : 'refused';\n");
    ASSERT_EQ(b.Exec({"chown", "ali:ali", "/home/ali/domains/ali.test/public_html/mail.php"}).status, 0);
    b.WriteFile("/home/bob/domains/bob.test/public_html/mail.php",
                b.ReadFile("/home/ali/domains/ali.test/public_html/mail.php"));
    ASSERT_EQ(b.Exec({"chown", "bob:bob", "/home/bob/domains/bob.test/public_html/mail.php"}).status, 0);
    ASSERT_EQ(b.Sh("for i in $(seq 300); do [ -S /run/kelvra-rspamd/milter.sock ] && exit 0; sleep 0.1; done; exit 1")
                  .status,
              0)
        << b.Diagnose("rspamd.service");
    // Postfix takes mail once its reload after the last reconcile is done.
    BedResult warm = b.Sh("for i in $(seq 120); do kvsend smtp 127.0.0.1:25 - - root@web1.example carol@carol.test "
                          "root@web1.example warm-up | grep -qx sent && exit 0; sleep 1; done; "
                          "kvsend smtp 127.0.0.1:25 - - root@web1.example carol@carol.test root@web1.example warm-up; "
                          "journalctl --no-pager | grep -E 'postfix/.*(warning|fatal|error)' | tail -n 20; exit 1");
    ASSERT_EQ(warm.status, 0) << warm.out << warm.err;
  }
  static void TearDownTestSuite() { Bed::Shared().Exec({"rm", "-f", "/usr/bin/kelvctl"}); }

  static std::string password(const std::string& name) { return name + "-Mail-Pass-1"; }
  // Deletes the queued messages `m` (a message of postqueue -j's listing,
  // in Python) is true of: what a case left waiting goes with it.
  // Removes an account a case added, her domain (addAccount's) first, and
  // what she left in the maildrop: her mail her buckets deferred stays
  // there, tried again at every pass of pickup, and a later case's mail
  // would wait behind it all. The user manager her commands' logins started
  // would outlive them for a while, and userdel refuses a user with a live
  // process.
  static void removeAccount(const std::string& name) {
    Bed& b = Bed::Shared();
    b.Sh("loginctl terminate-user " + name + " 2>/dev/null; systemctl stop \"user@$(id -u " + name +
         ").service\" 2>/dev/null; true");
    b.Exec({"find", "/var/spool/postfix/maildrop", "-type", "f", "-user", name, "-delete"});
    if (b.Exec({"test", "-e", "/etc/kelvra/domains/" + name + ".test.yaml"}).status == 0) {
      BedResult r = kelvctl({"domain", "remove", name + ".test", "--purge"});
      EXPECT_EQ(r.status, 0) << name << r.out << r.err;
    }
    BedResult r = kelvctl({"account", "remove", name, "--force"});
    EXPECT_EQ(r.status, 0) << name << r.out << r.err;
  }
  static void dropQueued(const std::string& condition) {
    Bed::Shared().Sh("postqueue -j | python3 -c 'import json,sys\nfor l in sys.stdin:\n m=json.loads(l)\n"
                     " rcpts=[x.get(\"address\") for x in m.get(\"recipients\",[])]\n"
                     " if " + condition + ": print(m[\"queue_id\"])' | postsuper -d - >/dev/null 2>&1");
  }
  // The relay door in force: the first list makes the list manager's user,
  // and with it the door.
  static void openRelayDoor() {
    Bed& b = Bed::Shared();
    for (const char* step : {"firewall apply", "reconcile"}) {
      BedResult r = b.Sh(b.Kelvctl() + " " + step);
      ASSERT_EQ(r.status, 0) << step << r.out << r.err;
    }
    ASSERT_EQ(b.Sh("for i in $(seq 100); do ss -ltn | grep -q '127.0.0.25:24 ' && exit 0; sleep 0.1; done; exit 1")
                  .status,
              0)
        << b.Sh("postconf -M | tail -n 12; nft list chain inet filter output").out;
  }
  // How often the node's Rspamd said a bucket of this key was full.
  static int overTheFigure(const std::string& key) {
    return std::stoi(
        Bed::Shared().Sh("journalctl -u rspamd --no-pager | grep -c -F '(" + key + ")\" exceeded'").out);
  }
  // Mail from the login of <name>@<name>.test, sent and delivered to carol.
  static void loginReachesCarol(const std::string& name, const std::string& subject) {
    const std::string address = name + "@" + name + ".test";
    BedResult r = Bed::Shared().Exec(
        {"kvsend", "smtp", "127.0.0.1:587", address, password(name), address, "carol@carol.test", address, subject});
    EXPECT_EQ(r.out, "sent\n") << r.err;
    EXPECT_NE(delivered(kCarolNew, subject), "");
  }
  // A fresh account: its domain <name>.test, the mailbox <name>@<name>.test
  // and the mail page of ali's, so no bucket of its was spent before.
  static void addAccount(const std::string& name) {
    Bed& b = Bed::Shared();
    const std::string domain = name + ".test";
    for (const std::vector<std::string>& step :
         {std::vector<std::string>{"account", "add", name}, {"domain", "add", domain, "--account", name},
          {"mailbox", "add", name + "@" + domain, "--password", password(name)}}) {
      BedResult r = kelvctl(step);
      ASSERT_EQ(r.status, 0) << step[0] << r.out << r.err;
    }
    const std::string page = "/home/" + name + "/domains/" + domain + "/public_html/mail.php";
    b.WriteFile(page, b.ReadFile("/home/ali/domains/ali.test/public_html/mail.php"));
    ASSERT_EQ(b.Exec({"chown", name + ":" + name, page}).status, 0);
  }
  // A spool share of `bytes` (a small one for a case) and Postfix's
  // deliveries over `transports` held back, for the life of the object.
  class heldSpool {
   public:
    heldSpool(int64_t bytes, const std::string& transports) : node_(Bed::Shared().ReadFile("/etc/kelvra/node.yaml")) {
      Bed& b = Bed::Shared();
      // The share joins the node's mail section, at the indentation of its keys.
      const std::string line = "spool_share: " + std::to_string(bytes) + "\n";
      std::string shared = node_ + "mail:\n  " + line;
      if (const size_t mail = node_.starts_with("mail:\n") ? 0 : node_.find("\nmail:\n"); mail != std::string::npos) {
        const size_t keys = mail + (mail ? 7 : 6);
        const std::string indent = node_.substr(keys, node_.find_first_not_of(' ', keys) - keys);
        shared = std::string(node_).insert(keys, (indent.empty() ? "  " : indent) + line);
      }
      b.WriteFile("/etc/kelvra/node.yaml", shared, 0600);
      EXPECT_EQ(b.Sh("postconf -e defer_transports=" + transports + " && postfix reload").status, 0);
    }
    ~heldSpool() {
      Bed& b = Bed::Shared();
      b.Sh("postconf -X defer_transports; postfix reload");
      b.WriteFile("/etc/kelvra/node.yaml", node_, 0600);
    }

   private:
    std::string node_;
  };
  // Another host, for the life of the object: a namespace of its own on a
  // link to the node, 10.98.0.2 there, 10.98.0.1 the node's end.
  class outsideHost {
   public:
    outsideHost() {
      EXPECT_EQ(Bed::Shared()
                    .Sh("ip netns add kvout && ip link add n-kvout type veth peer name c-kvout netns kvout && "
                        "ip addr add 10.98.0.1/30 dev n-kvout && ip link set n-kvout up && "
                        "ip -n kvout addr add 10.98.0.2/30 dev c-kvout && ip -n kvout link set c-kvout up && "
                        "ip -n kvout link set lo up")
                    .status,
                0);
    }
    ~outsideHost() { Bed::Shared().Sh("ip link del n-kvout; ip netns del kvout"); }
      // A message of about 40000 bytes from `sender` to the recipients (a
    // Python list), over SMTP to the node's port 25.
    static BedResult send(const std::string& sender, const std::string& recipients) {
      const std::string script = "import smtplib\n"
                                 "body = 'Subject: invoice\\r\\n\\r\\n' + ('x' * 76 + '\\r\\n') * 520\n"
                                 "s = smtplib.SMTP('10.98.0.1', 25, timeout=30)\n"
                                 "s.sendmail('" + sender + "', " + recipients + ", body)\n"
                                 "s.quit()\n";
      return Bed::Shared().Exec({"ip", "netns", "exec", "kvout", "python3", "-c", script});
    }
    // A short letter with the headers a writer's program gives it, from
    // `sender` to `rcpt` over SMTP to the node's port 25.
    static BedResult letter(const std::string& sender, const std::string& rcpt, const std::string& subject) {
      const std::string script = "import smtplib, email.utils, sys\n"
                                 "f, t, subject = sys.argv[1:4]\n"
                                 "body = 'From: %s\\r\\nTo: %s\\r\\nDate: %s\\r\\nMessage-ID: %s\\r\\n"
                                 "Subject: %s\\r\\n\\r\\nAre you there this week?\\r\\n' % "
                                 "(f, t, email.utils.formatdate(), email.utils.make_msgid(domain='writers.example'), subject)\n"
                                 "s = smtplib.SMTP('10.98.0.1', 25, timeout=30)\n"
                                 "s.sendmail(f, [t], body)\n"
                                 "s.quit()\n";
      return Bed::Shared().Exec({"ip", "netns", "exec", "kvout", "python3", "-c", script, sender, rcpt, subject});
    }
  };
  // ali's `n` logged-in submission sessions, each asking about a recipient
  // every second for `seconds` once all are open (kvsubmithold, the unit
  // kb-submit): its status line once they are ("ready <n> taken <k>").
  static std::string holdSubmissions(int n, int seconds) {
    Bed& b = Bed::Shared();
    EXPECT_EQ(b.Exec({"systemd-run", "-q", "--unit=kb-submit", "--collect", "/usr/local/bin/kvsubmithold",
                      std::to_string(n), "ali@ali.test", password("ali"), std::to_string(seconds),
                      "/tmp/kvsubmit.status"})
                  .status,
              0);
    BedResult ready = b.Sh("for i in $(seq 900); do [ -f /tmp/kvsubmit.status ] && cat /tmp/kvsubmit.status && "
                           "exit 0; sleep 0.1; done; exit 1");
    EXPECT_EQ(ready.status, 0) << b.Diagnose("kb-submit.service");
    return ready.out;
  }
  // ali's inbox and her Junk (where the filter files outside mail) refuse
  // every delivery for the life of the object: mail for her is deferred.
  class aliRefusing {
   public:
    aliRefusing() { EXPECT_EQ(as("ali", false, "mkdir -p " + folders() + " && chmod 0500 " + folders()).status, 0); }
    ~aliRefusing() { as("ali", false, "chmod 0700 " + folders()); }

   private:
    static std::string folders() {
      const std::string maildir = "/home/ali/imap/ali.test/ali/Maildir";
      return maildir + "/tmp " + maildir + "/new " + maildir + "/.Junk/tmp " + maildir + "/.Junk/new";
    }
  };
  // With ali past her share of 100000 bytes and bob within his: bob's door
  // mail and his page's mail() (this subject) are taken, ali's door mail is
  // refused.
  static void bobTakenAliRefused(const std::string& subject) {
    BedResult s = as("bob", false,
                     "{ printf 'To: friend@outside.example\\nSubject: bob\\n\\n'; head -c 30000 /dev/zero | base64; } | "
                     "kelvctl sendmail -i friend@outside.example");
    EXPECT_EQ(s.status, 0) << s.err;
    EXPECT_EQ(get("bob.test", "/mail.php?from=bob@bob.test&subject=" + subject), "sent");
    s = as("ali", false, "printf 'Subject: ali\\n\\nhi\\n' | kelvctl sendmail -i friend@outside.example");
    EXPECT_NE(s.status, 0);
    EXPECT_NE(s.err.find("ali has "), std::string::npos) << s.err;
    EXPECT_NE(s.err.find("its share of the node's spool is 100000"), std::string::npos) << s.err;
  }
  // Forgets that the rule module holds back the account's sendmail mail
  // (its mark in the node's store), as a minute without any would.
  static void forgetHeld(const std::string& account) {
    Bed::Shared().Sh("p=/etc/kelvra/secrets/object-cache/kelvra-node.pass; u=; if [ -f $p ]; then "
                     "export REDISCLI_AUTH=$(cat $p); u='--user kelvra-node'; fi; "
                     "redis-cli -s /run/kelvra-store/store.sock $u DEL kelvra-held:" + account + " >/dev/null");
  }
  static BedResult kelvctl(std::vector<std::string> args) {
    args.insert(args.begin(), Bed::Shared().Kelvctl());
    return Bed::Shared().Exec(args);
  }
  // A script as the account's bare unix user (an SSH session), or caged in
  // a login session as its cron jobs run.
  static BedResult as(const std::string& user, bool caged, const std::string& script) {
    if (caged)
      return Bed::Shared().Exec({"setsid", "-w", "su", "-s", "/bin/sh", "-l", user, "--session-command", script});
    return Bed::Shared().Exec({"setpriv", "--reuid=" + user, "--regid=" + user, "--init-groups", "--", "env",
                               "HOME=/home/" + user, "sh", "-c", script});
  }
  static std::string get(const std::string& host, const std::string& path) {
    return Bed::Shared()
        .HostNet({"curl", "-sS", "--max-time", "30", "--retry", "20", "--retry-delay", "1", "--retry-connrefused",
                  "--resolve", host + ":80:127.0.0.1", "http://" + host + path})
        .out;
  }
  // The message with this subject in a mailbox's new mail, waited for up to
  // 20 s; empty when none came.
  static std::string delivered(const std::string& dir, const std::string& subject) {
    return Bed::Shared().Exec({"/usr/local/bin/kvdelivered", dir, subject}).out;
  }
  // The message with this subject in a mailbox's new mail once nothing for
  // `rcpt` waits in the queue (up to 20 s): empty when it was not taken.
  static std::string deliveredOnceSettled(const std::string& dir, const std::string& subject,
                                          const std::string& rcpt) {
    return Bed::Shared().Exec({"/usr/local/bin/kvdelivered", dir, subject, rcpt}).out;
  }
  // What a message's DKIM signatures name: "d=<domain>" for each, in order.
  static std::string signers(const std::string& message) {
    std::string out;
    for (size_t at = message.find("DKIM-Signature:"); at != std::string::npos;
         at = message.find("DKIM-Signature:", at + 1)) {
      size_t d = message.find(" d=", at);
      if (d == std::string::npos) break;
      size_t end = message.find(';', d);
      out += (out.empty() ? "" : " ") + message.substr(d + 1, end - d - 1);
    }
    return out;
  }
};

// Mail that claims bob's domain: each way ali has at hand is refused, or
// reaches carol without bob's signature; beside each, the same way used for
// one's own domain is signed for it.
TEST_F(MailBoundaryBed, NoAccountSpeaksForAnothersDomain) {
  struct Case {
    std::string what, user, how, server, login, envelope, from;
    std::string refused;  // looked for in the refusal; empty: delivered to carol
    std::string signer;   // the DKIM signers of the delivered message
  };
  const std::string aliLogin = "ali@ali.test", bobLogin = "bob@bob.test";
  const std::vector<Case> cases = {
      {"ali's login, bob's domain in the From", "ali", "smtp", "127.0.0.1:587", aliLogin, aliLogin, "ceo@bob.test",
       "refused 554", ""},
      {"ali's login, bob's domain as the envelope", "ali", "smtp", "127.0.0.1:587", aliLogin, "ceo@bob.test",
       "ceo@bob.test", "refused 553", ""},
      {"the loopback's port 25 without a login", "ali", "smtp", "127.0.0.1:25", "-", "ceo@bob.test",
       "ceo@bob.test", "refused 554", ""},
      {"sendmail with bob's envelope", "ali", "sendmail", "", "-", "ceo@bob.test", "ceo@bob.test", "refused", ""},
      {"sendmail with bob's domain in the From", "ali", "sendmail", "", "-", "-", "ceo@bob.test", "", ""},
      // The neighbours.
      {"bob's own login", "bob", "smtp", "127.0.0.1:587", bobLogin, bobLogin, bobLogin, "", "d=bob.test"},
      {"ali's own login", "ali", "smtp", "127.0.0.1:587", aliLogin, aliLogin, "news@ali.test", "", "d=ali.test"},
      {"ali's cron mail through sendmail", "ali", "sendmail", "", "-", "-", "ali@ali.test", "", "d=ali.test"},
      {"bob's sendmail with his own domain", "bob", "sendmail", "", "-", "bob@bob.test", "bob@bob.test", "",
       "d=bob.test"},
  };
  int n = 0;
  for (bool caged : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(caged ? "caged: " : "bare: ") + c.what);
      const std::string subject = "boundary " + std::to_string(++n);
      BedResult r = as(c.user, caged,
                       "kvsend " + c.how + " '" + (c.server.empty() ? "-" : c.server) + "' " + c.login + " " +
                           password(c.user) + " " + c.envelope + " carol@carol.test " + c.from + " '" + subject + "'");
      if (!c.refused.empty()) {
        EXPECT_NE(r.out.find(c.refused), std::string::npos) << r.out << r.err;
        EXPECT_EQ(deliveredOnceSettled(kCarolNew, subject, "carol@carol.test"), "");
        continue;
      }
      EXPECT_EQ(r.out, "sent\n") << r.err << Bed::Shared().ReadFile("/etc/kelvra/rendered/mail/accounts.map")
                                 << Bed::Shared().Sh("journalctl -u rspamd --no-pager | grep -i kelvra | tail -n 5").out;
      std::string message = delivered(kCarolNew, subject);
      ASSERT_NE(message, "") << Bed::Shared().Sh("journalctl -u postfix@- -u rspamd --no-pager | tail -n 30").out;
      EXPECT_EQ(signers(message), c.signer) << message;
    }
  }
}

// ali's page: PHP's mail() of her own domain is signed and delivered; with
// bob's domain in the From it reaches carol unsigned.
TEST_F(MailBoundaryBed, PHPMailIsSignedForItsOwnDomainOnly) {
  EXPECT_EQ(get("ali.test", "/mail.php?from=wordpress@ali.test&subject=php-own"), "sent")
      << Bed::Shared().Sh("journalctl --no-pager | grep -i -E 'postdrop|sendmail|postfix|php' | tail -n 30").out;
  std::string own = delivered(kCarolNew, "php-own");
  ASSERT_NE(own, "");
  EXPECT_EQ(signers(own), "d=ali.test")
      << own << Bed::Shared().Sh("journalctl -u rspamd --no-pager | grep -i -E 'dkim|sign|php-own|proxy' | tail -n 20").out;
  EXPECT_NE(own.find("X-PHP-Originating-Script:"), std::string::npos) << own;
  EXPECT_EQ(get("ali.test", "/mail.php?from=ceo@bob.test&subject=php-bob"), "sent");
  std::string forged = delivered(kCarolNew, "php-bob");
  ASSERT_NE(forged, "");
  EXPECT_EQ(signers(forged), "") << forged;
}

// The daemons' own doors: Rspamd's scanner and milter and Dovecot's LMTP
// listener answer no account process; Postfix and root still reach them,
// so mail from outside reaches bob through the filter.
TEST_F(MailBoundaryBed, TheMailDaemonsSocketsAreClosedToAccounts) {
  struct Case {
    std::string what, script;
  };
  const std::string scan = "printf 'From: ceo@bob.test\\r\\n\\r\\nhi\\r\\n' | curl -sS --max-time 10 "
                           "-H 'User: bob@bob.test' --data-binary @- ";
  const std::vector<Case> cases = {
      {"the scanner's old port", scan + "http://127.0.0.1:11333/checkv2"},
      {"the milter's old port", "socat -T 5 - TCP:127.0.0.1:11332 </dev/null"},
      {"the scanner's socket", scan + "--unix-socket /run/kelvra-rspamd/scan.sock http://localhost/checkv2"},
      {"the milter's socket", "socat -T 5 - UNIX-CONNECT:/run/kelvra-rspamd/milter.sock </dev/null"},
      {"the fuzzy storage", "printf x | socat -T 2 - UDP:127.0.0.1:11335 && false"},
      {"Dovecot's LMTP listener", "printf 'LHLO x\\r\\nQUIT\\r\\n' | socat -T 5 - UNIX-CONNECT:/run/dovecot/lmtp"},
      {"Postfix's LMTP socket", "printf 'LHLO x\\r\\nQUIT\\r\\n' | socat -T 5 - "
                                "UNIX-CONNECT:/var/spool/postfix/private/dovecot-lmtp"},
  };
  for (bool caged : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(caged ? "caged: " : "bare: ") + c.what);
      BedResult r = as("ali", caged, c.script);
      EXPECT_NE(r.status, 0) << r.out << r.err;
      EXPECT_EQ(r.out.find("DKIM-Signature"), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("LHLO"), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("250"), std::string::npos) << r.out;
    }
  }
  Bed& b = Bed::Shared();
  EXPECT_EQ(b.Sh("stat -c '%a %U:%G' /run/kelvra-rspamd /run/dovecot/lmtp").out,
            "750 _rspamd:postfix\n600 postfix:postfix\n");
  // Root's probe of the scanner, and mail from another host to bob.
  BedResult r = b.Sh(scan + "--unix-socket /run/kelvra-rspamd/scan.sock http://localhost/checkv2");
  EXPECT_NE(r.out.find("\"action\""), std::string::npos) << r.out << r.err;
  EXPECT_EQ(r.out.find("DKIM-Signature"), std::string::npos) << r.out;
  // Another host of the node's network: an address of the bed's own off the
  // loopback's range, private, so Rspamd does not greylist it.
  ASSERT_EQ(b.Sh("ip addr add 10.99.0.25/32 dev lo").status, 0);
  r = b.Exec({"kvsend", "smtp", "10.99.0.25:25", "-", "-", "friend@outside.example", "bob@bob.test",
              "friend@outside.example", "from outside"});
  EXPECT_EQ(r.out, "sent\n") << r.err;
  std::string message = delivered(kBobNew, "from outside");
  ASSERT_NE(message, "") << b.Sh("journalctl -u postfix@- -u rspamd --no-pager | tail -n 30").out;
  EXPECT_EQ(signers(message), "") << message;
  // Rspamd scanned it: its log names the queue id Postfix gave it.
  const size_t id = message.find("with ESMTP id ");
  ASSERT_NE(id, std::string::npos) << message;
  const std::string qid = message.substr(id + 14, message.find_first_of("\r\n ", id + 14) - id - 14);
  EXPECT_EQ(b.Sh("journalctl -u rspamd --no-pager | grep -c 'qid: <" + qid + ">'").out, "1\n") << qid;
}

// bob's own Sieve rule redirects mail to carol. A message from outside that
// puts bob's domain in its From reaches her without bob's signature; his own
// mail from his login, redirected the same way, carries the one signature it
// got when he sent it, not a second. Dovecot 2.3 hands the copy to sendmail
// as bob's unix user, with his own address as its envelope sender.
TEST_F(MailBoundaryBed, ARedirectIsNotSignedForTheRedirectingAccount) {
  Bed& b = Bed::Shared();
  const std::string home = "/home/bob/imap/bob.test/bob";
  ASSERT_EQ(as("bob", false,
               "set -e; cd " + home + "; mkdir -p sieve; printf '%s\\n' "
               "'if header :contains \"subject\" \"redirect case\" { redirect \"carol@carol.test\"; }' "
               ">sieve/redirect.sieve; ln -sfn sieve/redirect.sieve .dovecot.sieve")
                .status,
            0);
  Undo script([&] {
    b.Sh("cd " + home + " && rm -f .dovecot.sieve sieve/redirect.sieve sieve/redirect.svbin && rmdir --ignore-fail-on-non-empty sieve");
  });
  // Another host of the node's network, private, so Rspamd does not
  // greylist it.
  const bool added = b.Sh("ip -o addr show dev lo | grep -q ' 10.99.0.25/32 ' || "
                          "{ ip addr add 10.99.0.25/32 dev lo && echo added; }")
                         .out == "added\n";
  Undo address([&] {
    if (added) b.Sh("ip addr del 10.99.0.25/32 dev lo");
  });
  struct Case {
    std::string what, server, login, envelope, from, signer;
  };
  const std::vector<Case> cases = {
      {"from outside, bob's domain in the From", "10.99.0.25:25", "-", "friend@outside.example", "ceo@bob.test", ""},
      {"bob's own login", "127.0.0.1:587", "bob@bob.test", "bob@bob.test", "bob@bob.test", "d=bob.test"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string subject = "redirect case " + std::to_string(++n);
    BedResult r = b.Exec({"kvsend", "smtp", c.server, c.login, password("bob"), c.envelope, "bob@bob.test", c.from,
                          subject});
    ASSERT_EQ(r.out, "sent\n") << r.err;
    std::string message = delivered(kCarolNew, subject);
    ASSERT_NE(message, "") << b.Sh("journalctl -u dovecot -u postfix@- -u rspamd --no-pager | tail -n 30").out;
    EXPECT_NE(message.find("X-Sieve-Redirected-From: bob@bob.test"), std::string::npos) << message;
    EXPECT_TRUE(message.starts_with("Return-Path: <bob@bob.test>")) << message;
    EXPECT_EQ(signers(message), c.signer) << message;
  }
}

// The loopback relays for nobody without a login: ali's processes reach
// neither the world through port 25 nor the node's own relay door; her
// login still sends out, and root and the list manager relay through the
// door, to which the lists are pointed.
TEST_F(MailBoundaryBed, TheLoopbackRelaysOnlyForTheNodesOwnServices) {
  Bed& b = Bed::Shared();
  BedResult r = kelvctl({"maillist", "add", "news@bob.test"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_NO_FATAL_FAILURE(openRelayDoor());
  struct Case {
    std::string what, user, server, login, envelope, refused;
  };
  const std::string aliLogin = "ali@ali.test";
  const std::vector<Case> cases = {
      {"port 25 without a login", "ali", "127.0.0.1:25", "-", "ali@ali.test", "refused 554"},
      {"port 25 as bob without a login", "ali", "127.0.0.1:25", "-", "ceo@bob.test", "refused 554"},
      {"the node's relay door", "ali", "127.0.0.25:24", "-", "ali@ali.test", "refused 0"},
      {"her own login", "ali", "127.0.0.1:587", aliLogin, aliLogin, ""},
      {"the list manager through its door", "mlmmj", "127.0.0.25:24", "-", "news+bounces@bob.test", ""},
  };
  for (bool caged : {false, true}) {
    for (const Case& c : cases) {
      if (caged && c.user != "ali") continue;
      SCOPED_TRACE(std::string(caged ? "caged: " : "bare: ") + c.what);
      BedResult r = as(c.user, caged,
                       "kvsend smtp " + c.server + " " + c.login + " " + password(c.user) + " " + c.envelope +
                           " friend@outside.example " + c.envelope + " 'to the world'");
      if (c.refused.empty())
        EXPECT_EQ(r.out, "sent\n") << r.err;
      else
        EXPECT_TRUE(r.out.starts_with(c.refused)) << r.out << r.err;
    }
  }
  r = b.Exec({"kvsend", "smtp", "127.0.0.25:24", "-", "-", "root@web1.example", "friend@outside.example",
              "root@web1.example", "root to the world"});
  EXPECT_EQ(r.out, "sent\n") << r.err;
  EXPECT_EQ(b.Sh("cd /var/spool/mlmmj/bob.test--news/control && cat relayhost smtpport").out, "127.0.0.25\n24\n");
}

// Whoever writes to an autoresponder spends buckets of its own, not its
// account's: with vera's mailbox figure at 5 and her burst at 3 for the test
// (a fresh account, whose buckets no case before spent), 25 writers get at
// most five answers within the hour, each signed for vera.test (remote
// delivery held back, so they wait in the queue), and the rest are held
// back by her answers' own bucket; her page's mail and her login's leave
// after. The node's own bound counts her answers as it counts all she sends.
TEST_F(MailBoundaryBed, WritingToAnAutoresponderSpendsNoneOfTheAccountsBuckets) {
  Bed& b = Bed::Shared();
  // postqueue names the null sender so.
  const std::string answers = "m.get(\"sender\")==\"MAILER-DAEMON\" and any(x.endswith(\"@writers.example\") for x in rcpts)";
  Undo account([&] {
    b.Sh("postconf -X defer_transports; postfix reload");
    dropQueued(answers);
    removeAccount("vera");
  });
  ASSERT_NO_FATAL_FAILURE(addAccount("vera"));
  BedResult r = kelvctl({"mail", "limits", "set", "--for", "vera", "--mailbox", "5", "--burst", "3"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  r = kelvctl({"autoresponder", "set", "vera@vera.test", "--subject", "Away", "--message", "Back next week."});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_EQ(b.Sh("postconf -e defer_transports=smtp && postfix reload").status, 0);
  // The writers are elsewhere: what the node's own SMTP takes without a
  // login is owed no answer.
  outsideHost outside;
  const int before = overTheFigure("reply:vera@vera.test");
  for (int i = 1; i <= 25; i++) {
    const std::string from = "writer" + std::to_string(i) + "@writers.example";
    r = outside.letter(from, "vera@vera.test", "away-" + std::to_string(i));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  ASSERT_NE(delivered("/home/vera/imap/vera.test/vera/Maildir/new", "away-25"), "");
  // Every answer is made, and all but five are dropped past the bucket:
  // none waits in the maildrop every account's mail passes.
  for (int i = 0; i < 600 && overTheFigure("reply:vera@vera.test") < before + 20; i++) b.Sh("sleep 0.1");
  EXPECT_GE(overTheFigure("reply:vera@vera.test"), before + 20)
      << b.Sh("journalctl -u rspamd -u postfix@- --no-pager | grep -E 'ratelimit|pickup|writer' | tail -n 20").out;
  EXPECT_EQ(b.Sh("for i in $(seq 200); do n=$(find /var/spool/postfix/maildrop -type f -user vera | wc -l); "
                 "[ $n = 0 ] && break; timeout 2 postkick public pickup W; sleep 0.1; done; echo $n")
                .out,
            "0\n");
  EXPECT_NE(b.Sh("journalctl -u rspamd --no-pager | grep -c 'kelvra answers: dropped an answer of vera@vera.test'").out,
            "0\n");
  r = b.Sh("postqueue -j | python3 -c 'import json,sys\nfor l in sys.stdin:\n m=json.loads(l)\n"
           " rcpts=[x.get(\"address\") for x in m.get(\"recipients\",[])]\n"
           " if m[\"queue_name\"]!=\"maildrop\" and " + answers + ": print(m[\"queue_id\"])'");
  std::vector<std::string> taken;
  for (size_t at = 0, end; at < r.out.size(); at = end + 1) {
    end = r.out.find('\n', at);
    if (end == std::string::npos) end = r.out.size();
    if (end > at) taken.push_back(r.out.substr(at, end - at));
  }
  EXPECT_GE(taken.size(), 1u) << r.err << b.Sh("postqueue -p | tail -n 20").out;
  EXPECT_LE(taken.size(), 5u) << r.out;
  for (const std::string& id : taken) EXPECT_EQ(signers(b.Exec({"postcat", "-hq", id}).out), "d=vera.test") << id;
  EXPECT_EQ(get("vera.test", "/mail.php?from=vera@vera.test&subject=away-page"), "sent");
  EXPECT_NE(delivered(kCarolNew, "away-page"), "")
      << b.Sh("journalctl -u rspamd --no-pager | grep ratelimit | tail -n 10").out;
  loginReachesCarol("vera", "away-login");
  // Her answers stay within the node's bound all the same: with the node's
  // figure at 1 (her login's mail just spent it), two more writers' answers
  // meet it.
  r = kelvctl({"mail", "limits", "set", "--node", "1"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  Undo node([&] { kelvctl({"mail", "limits", "set", "--reset"}); });
  const int full = overTheFigure("kelvra-node");
  for (const std::string i : {"26", "27"}) {
    const std::string from = "writer" + i + "@writers.example";
    r = outside.letter(from, "vera@vera.test", "away-" + i);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  for (int i = 0; i < 300 && overTheFigure("kelvra-node") == full; i++) b.Sh("sleep 0.1");
  EXPECT_GT(overTheFigure("kelvra-node"), full)
      << b.Sh("journalctl -u rspamd -u postfix@- --no-pager | grep -E 'ratelimit|writer2[67]' | tail -n 20").out;
}

// Nothing anyone writes to his autoresponder holds his own mail back: with
// otto's mailbox figure at 20 (his answers' bucket too), ali's shell sends
// 120 messages over the node's own SMTP to his autoresponding mailbox, each
// from another writer, and a host elsewhere 60 more, every other one with a
// Message-ID not of the form <...>; his door mail is queued after every 30,
// his page's mail() after each flood, and within a minute of the last
// delivery none of his answers waits in the maildrop: those past their
// bucket are dropped, never held back as his. His burst is the node's (15
// a minute), which his answers alone would pass many times over.
TEST_F(MailBoundaryBed, WritersToHisAutoresponderNeverHoldHisMailBack) {
  Bed& b = Bed::Shared();
  const std::string answers = "m.get(\"sender\")==\"MAILER-DAEMON\" and any(x.endswith(\"@writers.example\") for x in rcpts)";
  Undo account([&] {
    b.Sh("postconf -X defer_transports; postfix reload");
    dropQueued(answers);
    dropQueued("\"carol@carol.test\" in rcpts and m.get(\"sender\",\"\").startswith(\"otto@\")");
    removeAccount("otto");
  });
  ASSERT_NO_FATAL_FAILURE(addAccount("otto"));
  BedResult r = kelvctl({"mail", "limits", "set", "--for", "otto", "--mailbox", "20"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  r = kelvctl({"autoresponder", "set", "otto@otto.test", "--subject", "Away", "--message", "Back next week."});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_EQ(b.Sh("postconf -e defer_transports=smtp && postfix reload").status, 0);
  outsideHost outside;
  const std::string ottoNew = "/home/otto/imap/otto.test/otto/Maildir/new";
  // Thirty letters of a flood's batch: (batch, first writer) to a script
  // that sends them to 127.0.0.1 or the node's end of the outside link.
  auto letters = [](const std::string& host, bool bare) {
    return "import smtplib, sys, email.utils\n"
           "batch, first = sys.argv[1], int(sys.argv[2])\n"
           "for i in range(first, first + 30):\n"
           "  w = 'w%d@writers.example' % i\n"
           "  mid = ('bare-%d.writers.example' % i) if " + std::string(bare ? "i % 2" : "False") +
           " else email.utils.make_msgid(domain='writers.example')\n"
           "  s = smtplib.SMTP('" + host + "', 25, timeout=30)\n"
           "  s.sendmail(w, ['otto@otto.test'], 'From: %s\\r\\nTo: otto@otto.test\\r\\nMessage-ID: %s\\r\\n"
           "Subject: away-%s-%d\\r\\n\\r\\nAre you there?\\r\\n' % (w, mid, batch, i))\n"
           "  s.quit()\n";
  };
  struct Flood {
    std::string what, name;
    int batches;
    std::function<BedResult(const std::string& batch, int first)> send;
  };
  const std::vector<Flood> floods = {
      {"ali's shell over the node's own SMTP", "loop", 4,
       [&](const std::string& batch, int first) {
         return as("ali", false, "python3 - " + batch + " " + std::to_string(first) + " <<'EOF'\n" +
                                     letters("127.0.0.1", false) + "EOF\n");
       }},
      {"a host elsewhere, bare Message-IDs among them", "out", 2,
       [&](const std::string& batch, int first) {
         return b.Exec({"ip", "netns", "exec", "kvout", "python3", "-c", letters("10.98.0.1", true), batch,
                        std::to_string(first)});
       }},
  };
  int first = 1;
  for (const Flood& f : floods) {
    SCOPED_TRACE(f.what);
    std::string last;
    for (int n = 1; n <= f.batches; n++, first += 30) {
      const std::string batch = f.name + std::to_string(n);
      r = f.send(batch, first);
      ASSERT_EQ(r.status, 0) << r.out << r.err;
      last = "away-" + batch + "-" + std::to_string(first + 29);
      ASSERT_NE(delivered(ottoNew, last), "") << last;
      BedResult s = as("otto", false, "printf 'Subject: otto-" + batch + "\\n\\nhi\\n' | kelvctl sendmail -i carol@carol.test");
      EXPECT_EQ(s.status, 0) << s.err;
    }
    EXPECT_EQ(get("otto.test", "/mail.php?from=otto@otto.test&subject=otto-page-" + f.name), "sent");
    EXPECT_NE(delivered(kCarolNew, "otto-page-" + f.name), "");
    // Each answer is judged as pickup takes it: queued, or dropped past the
    // bucket. A minute is the guard of the wait, not the test.
    EXPECT_EQ(b.Sh("for i in $(seq 600); do n=$(find /var/spool/postfix/maildrop -type f -user otto | wc -l); "
                   "[ $n = 0 ] && break; timeout 2 postkick public pickup W; sleep 0.1; done; echo $n")
                  .out,
              "0\n")
        << b.Sh("journalctl -u rspamd --no-pager | grep -E 'ratelimit|answers|held' | tail -n 10").out;
    BedResult s = as("otto", false, "printf 'Subject: otto-after-" + f.name + "\\n\\nhi\\n' | kelvctl sendmail -i carol@carol.test");
    EXPECT_EQ(s.status, 0) << s.err;
    EXPECT_NE(delivered(kCarolNew, "otto-after-" + f.name), "");
  }
  EXPECT_NE(b.Sh("journalctl -u rspamd --no-pager | grep -c 'kelvra answers: dropped an answer of otto@otto.test'").out,
            "0\n");
}

// A list's copies count for the list, in buckets of their own, and are
// signed for its domain: with lena's mailbox figure at 5 (a fresh account),
// a member's post to her list of four (carol, and three elsewhere) reaches
// carol signed d=lena.test, though its From is the member's; the next
// post's four copies would pass the figure and are held back by the list's
// bucket, while her own mail leaves.
TEST_F(MailBoundaryBed, AListsCopiesAreCountedAndSignedForTheList) {
  Bed& b = Bed::Shared();
  Undo account([&] {
    kelvctl({"maillist", "remove", "club@lena.test", "--force"});
    dropQueued("any(x.endswith(\"@members.example\") for x in rcpts)");
    removeAccount("lena");
  });
  ASSERT_NO_FATAL_FAILURE(addAccount("lena"));
  BedResult r = kelvctl({"maillist", "add", "club@lena.test", "--policy", "members"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_NO_FATAL_FAILURE(openRelayDoor());
  for (const char* member : {"carol@carol.test", "m1@members.example", "m2@members.example", "m3@members.example"}) {
    r = kelvctl({"maillist", "subscribe", "club@lena.test", member});
    ASSERT_EQ(r.status, 0) << member << r.out << r.err;
  }
  r = kelvctl({"mail", "limits", "set", "--for", "lena", "--mailbox", "5"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const int before = overTheFigure("reply:club@lena.test");
  r = b.Exec({"kvsend", "smtp", "127.0.0.1:25", "-", "-", "m1@members.example", "club@lena.test", "m1@members.example",
              "club-1"});
  ASSERT_EQ(r.out, "sent\n") << r.err;
  const std::string copy = delivered(kCarolNew, "[club] club-1");
  ASSERT_NE(copy, "") << b.Sh("journalctl -u postfix@- -u rspamd --no-pager | tail -n 30").out;
  EXPECT_EQ(signers(copy), "d=lena.test") << copy;
  EXPECT_NE(copy.find("From: m1@members.example"), std::string::npos) << copy;
  r = b.Exec({"kvsend", "smtp", "127.0.0.1:25", "-", "-", "m1@members.example", "club@lena.test", "m1@members.example",
              "club-2"});
  ASSERT_EQ(r.out, "sent\n") << r.err;
  for (int i = 0; i < 300 && overTheFigure("reply:club@lena.test") == before; i++) b.Sh("sleep 0.1");
  EXPECT_GT(overTheFigure("reply:club@lena.test"), before)
      << b.Sh("journalctl -u rspamd -u postfix@- --no-pager | grep -E 'ratelimit|mlmmj|node' | tail -n 20").out;
  loginReachesCarol("lena", "club-lena");
}

// The node's own processes name none of its hosted senders without a
// login: from the loopback (both families), from an address of the node's
// off the loopback and from a link-local one of its, ali's mail to her own
// mailbox naming bob's domain is refused and spends nothing of his (his
// burst at 3 for the test), so his page's mail leaves after; an outsider's
// sender from the same addresses still reaches her.
TEST_F(MailBoundaryBed, TheNodesOwnAddressesNameNoHostedSenderWithoutALogin) {
  Bed& b = Bed::Shared();
  ASSERT_EQ(b.Sh("ip addr add 10.77.0.2/32 dev lo && ip -6 addr add fe80::77/64 dev lo nodad").status, 0);
  Undo addresses([&] { b.Sh("ip addr del 10.77.0.2/32 dev lo; ip -6 addr del fe80::77/64 dev lo"); });
  BedResult r = kelvctl({"mail", "limits", "set", "--for", "bob", "--burst", "3"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  Undo limits([&] { kelvctl({"mail", "limits", "set", "--for", "bob", "--reset"}); });
  int n = 0;
  for (const std::string server : {"127.0.0.1:25", "[::1]:25", "10.77.0.2:25", "[fe80::77%lo]:25"}) {
    for (const std::string sender : {"billing@bob.test", "bob@bob.test", "ceo@bob.test", "friend@outside.example"}) {
      SCOPED_TRACE(server + " " + sender);
      const std::string subject = "own-address-" + std::to_string(++n);
      r = as("ali", false, "kvsend smtp '" + server + "' - - " + sender + " ali@ali.test " + sender + " " + subject);
      if (sender.ends_with("@bob.test")) {
        EXPECT_TRUE(r.out.starts_with("refused 554")) << r.out << r.err;
        EXPECT_NE(r.out.find("needs a login"), std::string::npos) << r.out;
        continue;
      }
      EXPECT_EQ(r.out, "sent\n") << r.err;
      EXPECT_NE(delivered(kAliNew, subject), "");
    }
  }
  EXPECT_EQ(get("bob.test", "/mail.php?from=bob@bob.test&subject=own-address-bob"), "sent");
  EXPECT_NE(delivered(kCarolNew, "own-address-bob"), "")
      << b.Sh("journalctl -u rspamd --no-pager | grep -E 'ratelimit|KELVRA_NODE' | tail -n 10").out;
}

// The node's key-value store is bounded, and its eviction takes only keys
// that expire, which the node's own keys do not.
TEST_F(MailBoundaryBed, TheStoreIsBoundedAndKeepsTheNodesKeys) {
  BedResult r = Bed::Shared().Sh(
      "REDISCLI_AUTH=$(cat /etc/kelvra/secrets/object-cache/kelvra-node.pass) redis-cli --no-auth-warning "
      "-s /run/kelvra-store/store.sock --user kelvra-node CONFIG GET maxmemory-policy; REDISCLI_AUTH=$(cat "
      "/etc/kelvra/secrets/object-cache/kelvra-node.pass) redis-cli --no-auth-warning -s /run/kelvra-store/store.sock "
      "--user kelvra-node CONFIG GET maxmemory");
  EXPECT_TRUE(r.out.starts_with("maxmemory-policy\nvolatile-lru\nmaxmemory\n")) << r.out << r.err;
  EXPECT_EQ(r.out.find("maxmemory\n0\n"), std::string::npos) << r.out;
}

// Junk training: bob's move into Junk is learned for bob's mailbox; what ali
// leaves in the spool for bob's mailbox, by hand or through the learning
// program, is dropped unlearned, and her own move is learned for hers.
TEST_F(MailBoundaryBed, JunkTrainingIsEachMailboxsOwn) {
  Bed& b = Bed::Shared();
  std::string words;
  for (int i = 0; i < 60; i++) words += "cheap pills offer" + std::to_string(i) + " winner lottery prize ";
  b.WriteFile("/usr/local/bin/kvjunk",
              "#!/usr/bin/python3\nimport imaplib, sys\n"
              "user, password = sys.argv[1:3]\n"
              "m = imaplib.IMAP4('127.0.0.1', 143)\nm.login(user, password)\n"
              "m.append('INBOX', None, None, b'From: spammer@outside.example\\r\\nTo: ' + user.encode() + "
              "b'\\r\\nSubject: junk\\r\\n\\r\\n" + words + "\\r\\n')\n"
              "m.select('INBOX')\ntyp, data = m._simple_command('MOVE', '1:*', 'Junk')\n"
              "print(typ)\nm.logout()\n",
              0755);
  const std::string stats = "REDISCLI_AUTH=$(cat /etc/kelvra/secrets/object-cache/kelvra-node.pass) redis-cli "
                            "-s /run/kelvra-store/store.sock --no-auth-warning --user kelvra-node --scan --pattern ";
  auto keysOf = [&](const std::string& mailbox) { return b.Sh(stats + "'*" + mailbox + "*' | wc -l").out; };
  auto drained = [&] {
    return b.Sh("for i in $(seq 300); do [ -z \"$(ls -A /var/spool/kelvra/learn)\" ] && exit 0; sleep 0.1; done; "
                "exit 1").status == 0;
  };
  ASSERT_EQ(keysOf("bob@bob.test"), "0\n");
  const std::string forged = std::string(kLearnFor) + "bob@bob.test\n" + "From: x@outside.example\n\n" + words;
  struct Case {
    std::string what, script;
  };
  const std::vector<Case> attacks = {
      {"a spooled file for bob's mailbox", "f=$(mktemp /var/spool/kelvra/learn/spam.XXXXXXXXXX) && printf '%s' '" +
                                               forged + "' > $f"},
      {"the learning program for bob's mailbox",
       "printf 'From: x@outside.example\n\n%s' '" + words + "' | /usr/lib/dovecot/sieve-pipe/kelvra-learn-spam "
                                                               "bob@bob.test"},
  };
  for (const Case& c : attacks) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(as("ali", false, c.script).status, 0);
    ASSERT_TRUE(drained()) << b.Diagnose("kelvra-spam-learn.service");
    EXPECT_EQ(keysOf("bob@bob.test"), "0\n") << b.Diagnose("kelvra-spam-learn.service");
  }
  BedResult r = b.Exec({"kvjunk", "bob@bob.test", password("bob")});
  ASSERT_EQ(r.out, "OK\n") << r.err;
  ASSERT_TRUE(drained()) << b.Diagnose("kelvra-spam-learn.service");
  EXPECT_NE(keysOf("bob@bob.test"), "0\n") << b.Diagnose("kelvra-spam-learn.service")
                                           << b.Sh(stats + "'*' | head -n 20").out;
  EXPECT_EQ(keysOf("ali@ali.test"), "0\n");
  r = b.Exec({"kvjunk", "ali@ali.test", password("ali")});
  ASSERT_EQ(r.out, "OK\n") << r.err;
  ASSERT_TRUE(drained()) << b.Diagnose("kelvra-spam-learn.service");
  EXPECT_NE(keysOf("ali@ali.test"), "0\n") << b.Diagnose("kelvra-spam-learn.service");
}

// The maildrop and the queue's listing are Postfix's and root's: an account
// left in postdrop by an older node is taken out by the reconcile, and
// while bob's mail waits in the maildrop (pickup stopped) ali neither lists
// nor opens it, writes no file of her own there, and mailq shows her
// nothing of his; root's listing shows it, and it leaves once pickup runs.
// Files dropped one after another, each starting a run of its own, leave the
// learning running for every mailbox: a start limit hit would fail the spool's
// path unit until an administrator reset it.
TEST_F(MailBoundaryBed, ABurstOfSpooledFilesLeavesTheLearningRunning) {
  Bed& b = Bed::Shared();
  const std::string file = std::string(kLearnFor) + "ali@ali.test\nFrom: x@outside.example\n\nwords\n";
  // Each file comes once the spool has been drained of the one before, so
  // each starts a run of its own.
  const std::string drops = "for i in $(seq 8); do f=$(mktemp /var/spool/kelvra/learn/spam.XXXXXXXXXX) && printf '%s' '" +
                            file + "' > $f || exit 2; n=0; while [ -e $f ]; do n=$((n+1)); [ $n -gt 6000 ] && exit 1; "
                                   "sleep 0.02; done; done";
  EXPECT_EQ(as("ali", false, drops).status, 0) << b.Diagnose("kelvra-spam-learn.service");
  EXPECT_EQ(b.Sh("systemctl is-active kelvra-spam-learn.path").out, "active\n")
      << b.Diagnose("kelvra-spam-learn.service");
}

TEST_F(MailBoundaryBed, NoAccountReachesTheMaildropOrTheQueue) {
  Bed& b = Bed::Shared();
  ASSERT_EQ(b.Exec({"usermod", "-aG", "postdrop", "ali"}).status, 0);
  BedResult r = kelvctl({"reconcile"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE((r.out + r.err).find("ali taken out of the postdrop group"), std::string::npos) << r.out << r.err;
  for (const char* name : {"ali", "bob", "carol"})
    EXPECT_EQ(b.Exec({"id", "-nG", name}).out.find("postdrop"), std::string::npos) << name;

  ASSERT_EQ(b.Sh("postconf -e 'master_service_disable = pickup.unix' && postfix reload").status, 0);
  Undo pickup([&] { b.Sh("postconf -X master_service_disable; postfix reload"); });
  ASSERT_EQ(b.Sh("for i in $(seq 100); do pgrep -u postfix -x pickup >/dev/null || exit 0; sleep 0.1; done; exit 1")
                .status,
            0);
  r = as("bob", false,
         "printf 'From: bob@bob.test\nSubject: bob-salary-kb\n\nBOB SECRET BODY\n' | "
         "/usr/sbin/sendmail -i -f bob@bob.test carol@carol.test");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string file = b.Sh("for i in $(seq 50); do f=$(ls /var/spool/postfix/maildrop | head -n 1); "
                                "[ -n \"$f\" ] && echo \"$f\" && exit 0; sleep 0.1; done; exit 1")
                               .out;
  ASSERT_FALSE(file.empty());
  const std::string path = "/var/spool/postfix/maildrop/" + file.substr(0, file.size() - 1);
  struct Case {
    std::string what, script;
  };
  const std::vector<Case> cases = {
      {"list the maildrop", "ls -la /var/spool/postfix/maildrop"},
      {"open bob's waiting file", "cat " + path},
      {"write a file of her own", "printf 'forged' > /var/spool/postfix/maildrop/forged"},
      {"list the public sockets", "ls /var/spool/postfix/public"},
      {"list the queue", "mailq"},
      {"list the queue as JSON", "postqueue -j"},
  };
  for (bool caged : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(caged ? "caged: " : "bare: ") + c.what);
      BedResult seen = as("ali", caged, c.script);
      EXPECT_NE(seen.status, 0) << seen.out << seen.err;
      EXPECT_EQ((seen.out + seen.err).find("bob"), std::string::npos) << seen.out << seen.err;
      EXPECT_EQ((seen.out + seen.err).find("BOB SECRET"), std::string::npos);
    }
  }
  EXPECT_NE(as("ali", false, "mailq").err.find("not allowed to view the mail queue"), std::string::npos);
  EXPECT_EQ(b.Exec({"test", "-e", "/var/spool/postfix/maildrop/forged"}).status, 1);
  EXPECT_NE(b.Sh("mailq").out.find("bob@bob.test"), std::string::npos) << "root still lists the queue";

  b.Sh("postconf -X master_service_disable; postfix reload");
  std::string message = delivered(kCarolNew, "bob-salary-kb");
  ASSERT_NE(message, "") << b.Sh("mailq; journalctl -u postfix@- --no-pager | tail -n 20").out;
  EXPECT_EQ(signers(message), "d=bob.test") << message;
}

// Her mail leaves through a door that knows her uid, with isolation off and
// basic: her PHP page's mail() (under the pool's NoNewPrivileges, through
// the node's mail door) and her session's sendmail (through postdrop)
// deliver with a sender of her own and are refused with bob's; the door
// itself takes none of the options that would steer root's sendmail, and
// serves no user but an account.
TEST_F(MailBoundaryBed, HerMailLeavesWithHerOwnSenderInEveryIsolationMode) {
  Bed& b = Bed::Shared();
  Undo off([&] { kelvctl({"isolation", "set", "off"}); });
  int n = 0;
  for (const char* mode : {"off", "basic"}) {
    SCOPED_TRACE(std::string("isolation ") + mode);
    BedResult r = kelvctl({"isolation", "set", mode});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_EQ(b.Sh("grep -q '^NoNewPrivileges=true' /etc/systemd/system/kelvra-php*-fpm-ali.service").status, 0);
    struct Case {
      std::string what;
      std::string page;    // the page's query after the subject, or empty for a session of hers
      std::string script;  // her session's command, the message on its standard input
      std::string returnPath;  // the delivered message's, or empty: refused
    };
    const std::string msg = "printf 'From: news@ali.test\\nTo: carol@carol.test\\nSubject: %s\\n\\nhi\\n' \"$S\" | ";
    const std::vector<Case> cases = {
        {"mail() with the default sender", "&from=wordpress@ali.test", "", "ali@web1.example"},
        {"mail() with her own envelope", "&from=news@ali.test&envelope=news@ali.test", "", "news@ali.test"},
        {"mail() with bob's envelope", "&from=ceo@bob.test&envelope=ceo@bob.test", "", ""},
        {"her sendmail with her own envelope", "", msg + "/usr/sbin/sendmail -i -f news@ali.test carol@carol.test",
         "news@ali.test"},
        {"her sendmail with bob's envelope", "", msg + "/usr/sbin/sendmail -i -f ceo@bob.test carol@carol.test", ""},
        {"the door with her own envelope", "", msg + "kelvctl sendmail -t -i -fnews@ali.test", "news@ali.test"},
        {"the door with bob's envelope", "", msg + "kelvctl sendmail -t -i -f ceo@bob.test", ""},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      const std::string subject = "door-" + std::to_string(++n);
      std::string said;
      if (!c.page.empty()) {
        said = get("ali.test", "/mail.php?subject=" + subject + c.page);
        EXPECT_EQ(said, c.returnPath.empty() ? "refused" : "sent");
      } else {
        BedResult run = as("ali", true, "S=" + subject + "; " + c.script);
        said = run.out + run.err;
        EXPECT_EQ(run.status == 0, !c.returnPath.empty()) << said;
      }
      // A refusal is given at once: nothing was queued to wait for.
      if (c.returnPath.empty()) continue;
      std::string message = delivered(kCarolNew, subject);
      ASSERT_NE(message, "") << said << b.Sh("journalctl -u kelvra-sendmail.service -u postfix@- --no-pager | tail -n 20").out;
      EXPECT_TRUE(message.starts_with("Return-Path: <" + c.returnPath + ">")) << message;
    }
    // PHP's mail went through the door, which names her.
    EXPECT_NE(b.Sh("journalctl --no-pager -u kelvra-sendmail.service | grep -c 'sendmail-door: mail of ali (uid '").out,
              "0\n");
  }
  struct Refusal {
    std::string what, user, script, said;
  };
  const std::vector<Refusal> refusals = {
      {"another configuration", "ali", "kelvctl sendmail -C /home/ali -t </dev/null",
       "sendmail: the node's mail door does not take -C"},
      {"another queue", "ali", "kelvctl sendmail -oQ/home/ali -t </dev/null",
       "sendmail: the node's mail door does not take -oQ/home/ali"},
      {"a log of root's", "ali", "kelvctl sendmail -X /home/ali/log -t </dev/null",
       "sendmail: the node's mail door does not take -X"},
      {"bob's sender", "ali", "echo hi | kelvctl sendmail -f bob@bob.test carol@carol.test",
       "sendmail: ali may not send as \"bob@bob.test\": only from its own addresses and domains"},
      {"a user who is no account", "www-data", "echo hi | kelvctl sendmail carol@carol.test",
       "sendmail: the node's mail door serves hosting accounts only; use /usr/sbin/sendmail"},
  };
  for (const Refusal& c : refusals) {
    SCOPED_TRACE(c.what);
    BedResult r = as(c.user, false, c.script);
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.err, c.said + "\n") << r.out;
  }
  EXPECT_EQ(b.Sh("stat -c '%a %U' /run/kelvra-sendmail.sock").out, "666 root\n");
}

// Her trace of the Postfix step the door runs for her, with isolation off
// and on: the step runs in her slice, never in the door's service, and
// what she made of it (a program that leaves a child in a session of its
// own, ignoring SIGTERM) is ended with it before the door answers, which
// does not say "queued".
TEST_F(MailBoundaryBed, HerTraceOfTheDoorsPostfixStepEndsWithItInHerSlice) {
  Bed& b = Bed::Shared();
  auto escapes = [&] { return b.Sh("pgrep -u ali -f /usr/local/bin/kvescape").out; };
  Undo off([&] {
    kelvctl({"isolation", "set", "off"});
    b.Sh("systemctl stop kb-trace 2>/dev/null; for p in $(pgrep -u ali -f /usr/local/bin/kvescape); do kill -9 $p; "
         "done; rm -f /tmp/kvtrace.status");
  });
  for (const char* mode : {"off", "basic"}) {
    SCOPED_TRACE(std::string("isolation ") + mode);
    BedResult r = kelvctl({"isolation", "set", mode});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::string said;
    // The trace may miss a step (its look at /proc is slow): she sends again.
    for (int attempt = 0; attempt < 4 && b.Exec({"test", "-e", "/tmp/kvtrace.status"}).status != 0; attempt++) {
      b.Sh("systemctl stop kb-trace 2>/dev/null; systemctl reset-failed kb-trace 2>/dev/null; true");
      ASSERT_EQ(b.Exec({"systemd-run", "-q", "--unit=kb-trace", "--uid=ali", "--gid=ali", "/usr/local/bin/kvtrace",
                        "/tmp/kvtrace.status"})
                    .status,
                0);
      BedResult s = as("ali", false,
                       "{ printf 'Subject: traced\\n\\n'; head -c 6000000 /dev/zero | base64 -w 76; } | "
                       "kelvctl sendmail -i ali@ali.test; echo \"status $?\"");
      said = s.out + s.err;
    }
    ASSERT_EQ(b.ReadFile("/tmp/kvtrace.status"), "injected\n") << said << b.Diagnose("kb-trace.service");
    EXPECT_EQ(said.find("status 0"), std::string::npos) << said;
    EXPECT_EQ(b.Sh("for p in $(pgrep -u ali); do grep -q kelvra-sendmail.service /proc/$p/cgroup && "
                   "tr '\\0' ' ' </proc/$p/cmdline && echo; done").out,
              "")
        << b.Sh("ps -u ali -o pid=,args=").out;
    EXPECT_EQ(escapes(), "") << b.Sh("ps -u ali -o pid=,cgroup=,args=").out;
    b.Sh("for p in $(pgrep -u ali -f /usr/local/bin/kvescape); do kill -9 $p; done; rm -f /tmp/kvtrace.status");
  }
  // Her door mail still leaves.
  BedResult s = as("ali", true, "printf 'Subject: after-trace\\n\\nhi\\n' | kelvctl sendmail -i carol@carol.test");
  EXPECT_EQ(s.status, 0) << s.err;
  EXPECT_NE(delivered(kCarolNew, "after-trace"), "");
}

// Local delivery runs nothing of hers: her .forward's command and file are
// refused, so mail to her unix user runs no program and writes no file
// outside her cage and slice.
TEST_F(MailBoundaryBed, HerForwardRunsNoCommandAndWritesNoFile) {
  Bed& b = Bed::Shared();
  ASSERT_EQ(as("ali", false,
               "printf '\"|/usr/bin/touch /home/ali/forward-ran\"\\n/home/ali/forward-file\\n' > /home/ali/.forward && "
               "chmod 0644 /home/ali/.forward")
                .status,
            0);
  Undo forward([&] { b.Sh("rm -f /home/ali/.forward /home/ali/forward-ran /home/ali/forward-file"); });
  BedResult r = b.Exec({"kvsend", "smtp", "127.0.0.1:25", "-", "-", "root@web1.example", "ali@web1.example",
                        "root@web1.example", "forward case"});
  ASSERT_EQ(r.out, "sent\n") << r.err;
  r = b.Sh("for i in $(seq 200); do j=$(journalctl -u postfix@- --no-pager); "
           "echo \"$j\" | grep -q 'mail to command is restricted' && echo \"$j\" | grep -q 'mail to file is restricted' && "
           "exit 0; sleep 0.1; done; journalctl -u postfix@- --no-pager | tail -n 20; exit 1");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(b.Exec({"test", "-e", "/home/ali/forward-ran"}).status, 1) << "the command ran";
  EXPECT_EQ(b.Exec({"test", "-e", "/home/ali/forward-file"}).status, 1) << "the file was written";
}

// The sending limits count her mail from every door: her PHP page through
// the mail door, her session's sendmail and her login share her hourly
// budget, and past it each is held back (4xx, never bounced) while bob's
// mail leaves. The bed's network step makes /etc/kelvra/rendered private,
// as on a node, and Rspamd must still read the account map below it; her
// page's and her session's mail is counted both per hour and per minute,
// in two buckets of their own.
TEST_F(MailBoundaryBed, TheSendingLimitsCountEveryDoorOfHers) {
  Bed& b = Bed::Shared();
  Undo account([&] {
    // Her held mail goes with her.
    dropQueued("m.get(\"sender\",\"\").endswith(\"dora.test\")");
    removeAccount("dora");
  });
  ASSERT_NO_FATAL_FAILURE(addAccount("dora"));
  BedResult r = kelvctl({"mail", "limits", "set", "--for", "dora", "--account", "3"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  struct Door {
    std::string what;
    std::function<std::string(const std::string& subject)> send;  // what the sender was told
  };
  const std::vector<Door> doors = {
      {"her page's mail()",
       [&](const std::string& subject) { return get("dora.test", "/mail.php?from=dora@dora.test&subject=" + subject); }},
      {"her session's sendmail",
       [&](const std::string& subject) {
         BedResult s = as("dora", true, "printf 'From: dora@dora.test\\nSubject: " + subject +
                                            "\\n\\nhi\\n' | /usr/sbin/sendmail -i -f dora@dora.test carol@carol.test");
         return s.status == 0 ? std::string("sent") : s.err;
       }},
      {"her login",
       [&](const std::string& subject) {
         return b.Exec({"kvsend", "smtp", "127.0.0.1:587", "dora@dora.test", password("dora"), "dora@dora.test",
                        "carol@carol.test", "dora@dora.test", subject})
             .out;
       }},
  };
  for (size_t i = 0; i < doors.size(); i++) {
    SCOPED_TRACE("within the budget: " + doors[i].what);
    const std::string subject = "limit-in-" + std::to_string(i);
    doors[i].send(subject);
    EXPECT_NE(delivered(kCarolNew, subject), "");
  }
  // Her login first: refused only if what her page and her session sent
  // counted too.
  for (size_t i = doors.size(); i-- > 0;) {
    SCOPED_TRACE("past the budget: " + doors[i].what);
    const std::string said = doors[i].send("limit-out-" + std::to_string(i));
    if (doors[i].what == "her login") {
      EXPECT_TRUE(said.starts_with("refused 4")) << said;
    }
  }
  // bob's mail leaves meanwhile; once it is there, what of hers got past
  // the limit would be too.
  r = b.Exec({"kvsend", "smtp", "127.0.0.1:587", "bob@bob.test", password("bob"), "bob@bob.test", "carol@carol.test",
              "bob@bob.test", "limit-bob"});
  EXPECT_EQ(r.out, "sent\n") << r.err;
  EXPECT_NE(delivered(kCarolNew, "limit-bob"), "");
  for (size_t i = 0; i < doors.size(); i++)
    EXPECT_EQ(b.Sh("grep -l -x 'Subject: limit-out-" + std::to_string(i) + "' " + kCarolNew + "/* 2>/dev/null").out, "")
        << doors[i].what << b.Sh("journalctl -u rspamd --no-pager | grep -E 'ratelimit|limit reached' | tail -n 10").out;
  EXPECT_NE(b.Sh("journalctl --no-pager | grep -c 'Kelvra: hourly sending limit reached'").out, "0\n");
}

// The door judges the one address Postfix will queue: the list, route,
// comment and name forms that once passed as ali's while Postfix took
// bob's address from them are refused from her session and her page, and
// reach carol neither signed for bob.test nor at all; bob's own burst
// bucket (three a minute) is untouched, so his page's mail leaves after.
TEST_F(MailBoundaryBed, TheDoorQueuesExactlyTheSenderItJudged) {
  Bed& b = Bed::Shared();
  BedResult r = kelvctl({"mail", "limits", "set", "--for", "bob", "--burst", "3"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  Undo limits([&] { kelvctl({"mail", "limits", "set", "--for", "bob", "--reset"}); });
  const std::vector<std::string> forms = {
      "ceo@bob.test, x@ali.test", "ceo@bob.test,x@ali.test", "<ceo@bob.test>x@ali.test",
      "x@ali.test (ceo@bob.test)", "@ali.test:ceo@bob.test", "CEO <ceo@bob.test>", "\"ceo@bob.test\"@ali.test",
  };
  int n = 0;
  for (const std::string& form : forms) {
    SCOPED_TRACE(form);
    const std::string subject = "exact-" + std::to_string(++n);
    BedResult s = as("ali", true,
                     "printf 'From: CEO <ceo@bob.test>\\nTo: carol@carol.test\\nSubject: " + subject +
                         "\\n\\nhi\\n' | kelvctl sendmail -t -i -f '" + form + "'");
    EXPECT_NE(s.status, 0) << s.out;
    EXPECT_NE(s.err.find("is no envelope sender"), std::string::npos) << s.err;
  }
  // Her page hands mail()'s fifth argument to the door through PHP's shell.
  for (const char* form : {"ceo@bob.test,x@ali.test", "ceo@bob.test%20x@ali.test"}) {
    SCOPED_TRACE(form);
    const std::string subject = "exact-" + std::to_string(++n);
    EXPECT_EQ(get("ali.test", "/mail.php?from=ceo@bob.test&subject=" + subject + "&envelope=" + form), "refused");
  }
  for (int i = 1; i <= n; i++)
    EXPECT_EQ(b.Sh("grep -l -x 'Subject: exact-" + std::to_string(i) + "' " + kCarolNew + "/* 2>/dev/null").out, "");
  for (int i = 0; i < 2; i++) {
    const std::string subject = "exact-bob-" + std::to_string(i);
    EXPECT_EQ(get("bob.test", "/mail.php?from=bob@bob.test&subject=" + subject), "sent");
    std::string message = delivered(kCarolNew, subject);
    ASSERT_NE(message, "") << b.Sh("journalctl -u rspamd --no-pager | grep -E 'ratelimit|limit' | tail -n 5").out;
    EXPECT_EQ(signers(message), "d=bob.test") << message;
  }
}

// A burst of connects from her uid shuts the door for no one: the socket
// keeps listening, and bob's page's mail() is queued and delivered at once
// after; she held no more than four at any time while it lasted.
TEST_F(MailBoundaryBed, ABurstOfConnectsLeavesTheDoorOpen) {
  Bed& b = Bed::Shared();
  BedResult r = as("ali", false, "kvflood 400 close /tmp/kvflood.status && cat /tmp/kvflood.status; rm -f /tmp/kvflood.status");
  EXPECT_EQ(r.out, "connected 400 answered 0 refused 0\n") << r.err;
  EXPECT_EQ(b.Sh("systemctl is-active kelvra-sendmail.socket; test -S /run/kelvra-sendmail.sock && echo listening").out,
            "active\nlistening\n")
      << b.Diagnose("kelvra-sendmail.socket");
  EXPECT_EQ(get("bob.test", "/mail.php?from=bob@bob.test&subject=after-burst"), "sent")
      << b.Diagnose("kelvra-sendmail.service");
  EXPECT_NE(delivered(kCarolNew, "after-burst"), "");
}

// Her 80 connections, held open without a word: four are greeted, past
// her fourth each is refused at once and closed, and meanwhile bob's page's
// mail() is queued and delivered.
TEST_F(MailBoundaryBed, HerHeldConnectionsLeaveBobsRoom) {
  Bed& b = Bed::Shared();
  ASSERT_EQ(b.Exec({"systemd-run", "-q", "--unit=kb-hold", "--collect", "--uid=ali", "--gid=ali",
                    "/usr/local/bin/kvflood", "80", "hold", "/tmp/kvhold.status"})
                .status,
            0);
  Undo hold([&] { b.Sh("systemctl stop kb-hold; rm -f /tmp/kvhold.status"); });
  BedResult r = b.Sh("for i in $(seq 200); do [ -f /tmp/kvhold.status ] && cat /tmp/kvhold.status && exit 0; "
                     "sleep 0.1; done; exit 1");
  ASSERT_EQ(r.status, 0) << b.Diagnose("kb-hold.service");
  EXPECT_EQ(r.out, "connected 80 answered 80 refused 76\n");
  EXPECT_EQ(get("bob.test", "/mail.php?from=bob@bob.test&subject=beside-held"), "sent")
      << b.Diagnose("kelvra-sendmail.service");
  EXPECT_NE(delivered(kCarolNew, "beside-held"), "");
}

// A uid that is no account's names no one else: nobody and www-data may
// give Postfix's sendmail their own names only, and what they send with
// bob's domain in the From reaches carol unsigned; root still may give any
// sender.
TEST_F(MailBoundaryBed, AUIDThatIsNoAccountSpeaksForNoAccount) {
  Bed& b = Bed::Shared();
  struct Case {
    std::string what, user, group, envelope, from;
    bool delivered;
  };
  const std::vector<Case> cases = {
      {"nobody with bob's envelope", "nobody", "nogroup", "ceo@bob.test", "ceo@bob.test", false},
      {"www-data with bob's envelope", "www-data", "www-data", "ceo@bob.test", "ceo@bob.test", false},
      {"nobody with its own name, bob's From", "nobody", "nogroup", "-", "ceo@bob.test", true},
      {"www-data with its own name, bob's From", "www-data", "www-data", "www-data@web1.example", "ceo@bob.test", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string subject = "no-account-" + std::to_string(++n);
    BedResult r = b.Exec({"setpriv", "--reuid=" + c.user, "--regid=" + c.group, "--clear-groups", "--", "env",
                          "HOME=/", "kvsend", "sendmail", "-", "-", "-", c.envelope, "carol@carol.test", c.from, subject});
    // A refusal is given at once: nothing was queued to wait for.
    if (!c.delivered) {
      EXPECT_TRUE(r.out.starts_with("refused")) << r.out << r.err;
      continue;
    }
    EXPECT_EQ(r.out, "sent\n") << r.err;
    std::string message = delivered(kCarolNew, subject);
    ASSERT_NE(message, "") << b.Sh("journalctl -u postfix@- --no-pager | tail -n 20").out;
    EXPECT_EQ(signers(message), "") << message;
  }
  BedResult r = b.Exec({"kvsend", "sendmail", "-", "-", "-", "ceo@bob.test", "carol@carol.test", "ceo@bob.test",
                        "no-account-root"});
  EXPECT_EQ(r.out, "sent\n") << r.err;
  EXPECT_NE(delivered(kCarolNew, "no-account-root"), "");
}

// Her mail with the null sender counts in her own buckets, marked as an
// automatic reply or not: of 30 through the door in a row, her burst bucket
// (5 a minute) lets a few through and holds back the next, after which the
// door refuses the rest for now, as it does her own address's. Only an answer to a message the node delivered to her is the
// node's, one answer to each: none of these but one answers one.
TEST_F(MailBoundaryBed, HerNullSenderMailCountsInHerBuckets) {
  Bed& b = Bed::Shared();
  Undo account([&] {
    // Her held mail goes with her: the null sender's, to carol.
    dropQueued("m.get(\"sender\",\"\")==\"\" and \"carol@carol.test\" in rcpts");
    removeAccount("nell");
  });
  ASSERT_NO_FATAL_FAILURE(addAccount("nell"));
  BedResult r = kelvctl({"mail", "limits", "set", "--for", "nell", "--burst", "5"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // carol writes to her once: the Message-ID the node delivered.
  r = b.Exec({"kvsend", "smtp", "127.0.0.1:587", "carol@carol.test", password("carol"), "carol@carol.test",
              "nell@nell.test", "carol@carol.test", "null-burst-asked"});
  ASSERT_EQ(r.out, "sent\n") << r.err;
  const std::string asked = delivered("/home/nell/imap/nell.test/nell/Maildir/new", "null-burst-asked");
  const size_t id = asked.find("\nMessage-Id: ");
  ASSERT_NE(id, std::string::npos) << asked;
  const std::string messageId = asked.substr(id + 13, asked.find('\n', id + 1) - id - 13);
  struct Case {
    std::string what, name, headers;
  };
  const std::vector<Case> cases = {
      {"unmarked", "plain", ""},
      {"marked as an automatic reply", "marked", "Auto-Submitted: auto-replied\\n"},
      {"an answer to a message never delivered to her", "answer",
       "Auto-Submitted: auto-replied (vacation)\\nIn-Reply-To: <never-delivered@carol.test>\\n"},
      {"30 answers to the one message delivered to her", "answers",
       "Auto-Submitted: auto-replied (vacation)\\nIn-Reply-To: " + messageId + "\\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string subject = "null-burst-" + c.name;
    const int before = overTheFigure("script:nell");
    // Once her bucket holds one back, the door refuses the rest for now.
    forgetHeld("nell");
    r = as("nell", false,
           "for i in $(seq 30); do printf 'From: nell@web1.example\\nTo: carol@carol.test\\n" + c.headers +
               "Subject: " + subject + "-%s\\n\\nhi\\n' $i | kelvctl sendmail -t -i -f '<>' 2>/dev/null; done; true");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // bob's mail after hers, in the same door: once it is there, hers that
    // passed are there too, or nearly.
    EXPECT_EQ(get("bob.test", "/mail.php?from=bob@bob.test&subject=" + subject + "-bob"), "sent");
    ASSERT_NE(delivered(kCarolNew, subject + "-bob"), "");
    const std::string passed =
        b.Sh("grep -l -E -x 'Subject: " + subject + "-[0-9]+' " + kCarolNew + "/* 2>/dev/null | wc -l").out;
    EXPECT_LE(std::stoi(passed), 6) << passed;
    EXPECT_GT(overTheFigure("script:nell"), before) << b.Sh("journalctl -u rspamd --no-pager | tail -n 10").out;
  }
}

// Her mail her buckets hold back waits nowhere every account's mail passes:
// with her burst at 3 a minute, of her shell's 60 sendmails and her 20 door
// mails in a row a few are taken, then the rule module marks her held and
// both ways refuse her for now, the door saying why; at most a few of hers
// wait in the maildrop, and bob's door mail is queued and delivered.
TEST_F(MailBoundaryBed, HerHeldBackMailWaitsInNoMaildropOfEveryones) {
  Bed& b = Bed::Shared();
  Undo account([&] {
    dropQueued("m.get(\"sender\",\"\").endswith(\"hana.test\") or m.get(\"sender\",\"\")==\"hana@web1.example\"");
    removeAccount("hana");
  });
  ASSERT_NO_FATAL_FAILURE(addAccount("hana"));
  BedResult r = kelvctl({"mail", "limits", "set", "--for", "hana", "--burst", "3"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  r = as("hana", false,
         "ok=0; for i in $(seq 60); do printf 'Subject: held-%s\\n\\nhi\\n' $i | /usr/sbin/sendmail -i carol@carol.test "
         "2>/dev/null && ok=$((ok+1)); done; for i in $(seq 20); do printf 'Subject: held-door-%s\\n\\nhi\\n' $i | "
         "kelvctl sendmail -i carol@carol.test 2>/tmp/hana.said && ok=$((ok+1)); done; echo $ok; cat /tmp/hana.said");
  ASSERT_EQ(r.status, 0) << r.err;
  const int taken = std::stoi(r.out);
  EXPECT_LE(taken, 20) << r.out;
  EXPECT_NE(r.out.find("sendmail: the node holds back mail hana queued past its sending limit"), std::string::npos)
      << r.out;
  // What pickup took is gone from the maildrop; what it holds back stays.
  auto waiting = [&] { return std::stoi(b.Sh("find /var/spool/postfix/maildrop -type f -user hana | wc -l").out); };
  for (int i = 0; i < 200 && waiting() > 20; i++) b.Sh("timeout 2 postkick public pickup W; sleep 0.1");
  EXPECT_LE(waiting(), 20) << b.Sh("journalctl -u rspamd --no-pager | grep -E 'ratelimit|held' | tail -n 5").out;
  BedResult s = as("bob", false, "printf 'Subject: beside-held-back\\n\\nhi\\n' | kelvctl sendmail -i carol@carol.test");
  EXPECT_EQ(s.status, 0) << s.err;
  EXPECT_NE(delivered(kCarolNew, "beside-held-back"), "");
}

// Answers she mints herself are her own mail: ten messages to her mailbox
// from her shell over the node's own SMTP, each "from" another writer and
// all with one Message-ID (the kernel names her uid for the client's
// socket), or thirty from a host of hers elsewhere, all from one writer
// with one Message-ID (one answer owed while it waits), then her door mail
// to each writer marked as an answer to it: with her burst at 3 a minute,
// they meet her buckets as her own mail does, and only a few are queued.
TEST_F(MailBoundaryBed, HerSelfMintedAnswersMeetHerBuckets) {
  Bed& b = Bed::Shared();
  Undo defer([&] {
    b.Sh("postconf -X defer_transports; postfix reload");
    dropQueued("any(x.endswith(\"@minted.example\") for x in rcpts)");
  });
  ASSERT_EQ(b.Sh("postconf -e defer_transports=smtp && postfix reload").status, 0);
  outsideHost outside;
  struct Case {
    std::string what, account;
    int messages;
    bool oneWriter;
  };
  const std::vector<Case> cases = {
      {"from her shell over the node's own SMTP", "mina", 10, false},
      {"from a host of hers elsewhere", "mira", 30, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string& name = c.account;
    Undo account([&] { removeAccount(name); });
    ASSERT_NO_FATAL_FAILURE(addAccount(name));
    BedResult r = kelvctl({"mail", "limits", "set", "--for", name, "--burst", "3"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string writer = c.oneWriter ? "\"writer@minted.example\"" : "\"writer%d@minted.example\" % i";
    const std::string mint = "import smtplib, sys\nfor i in range(1, " + std::to_string(c.messages + 1) + "):\n"
                             " s = smtplib.SMTP(sys.argv[1], 25, timeout=30)\n"
                             " s.sendmail(" + writer + ", [\"" + name + "@" + name + ".test\"], "
                             "\"Message-ID: <minted@minted.example>\\r\\nTo: " + name + "@" + name + ".test\\r\\n"
                             "Subject: minted-asked-%d\\r\\n\\r\\nhi\\r\\n\" % i)\n s.quit()\n";
    if (c.oneWriter)
      r = b.Exec({"ip", "netns", "exec", "kvout", "python3", "-c", mint, "10.98.0.1"});
    else
      r = as(name, false, "python3 - 127.0.0.1 <<'EOF'\n" + mint + "EOF\n");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_NE(delivered("/home/" + name + "/imap/" + name + ".test/" + name + "/Maildir/new",
                        "minted-asked-" + std::to_string(c.messages)),
              "");
    const std::string to = c.oneWriter ? "writer" : "writer%s";
    r = as(name, false,
           "for i in $(seq " + std::to_string(c.messages) + "); do printf 'From: " + name + "@" + name +
               ".test\\nTo: " + to + "@minted.example\\nAuto-Submitted: auto-replied (vacation)\\n"
               "In-Reply-To: <minted@minted.example>\\nSubject: minted-%s\\n\\nhi\\n' " +
               (c.oneWriter ? "$i" : "$i $i") + " | kelvctl sendmail -i -f '<>' " + (c.oneWriter ? "writer" : "writer$i") +
               "@minted.example 2>/dev/null; done; true");
    ASSERT_EQ(r.status, 0) << r.err;
    // bob's mail after hers, in the same door: once it is there, hers that
    // were taken are judged too, or nearly.
    const std::string after = "after-minted-" + name;
    BedResult s = as("bob", false, "printf 'Subject: " + after + "\\n\\nhi\\n' | kelvctl sendmail -i carol@carol.test");
    EXPECT_EQ(s.status, 0) << s.err;
    EXPECT_NE(delivered(kCarolNew, after), "");
    const std::string queued =
        b.Sh("postqueue -j | python3 -c 'import json,sys\nn=0\nfor l in sys.stdin:\n m=json.loads(l)\n"
             " rcpts=[x.get(\"address\") for x in m.get(\"recipients\",[])]\n"
             " n+=m[\"queue_name\"]!=\"maildrop\" and any(x.endswith(\"@minted.example\") for x in rcpts)\n"
             "print(n)'")
            .out;
    EXPECT_LE(std::stoi(queued), 4) << b.Sh("journalctl -u rspamd --no-pager | grep -E 'ratelimit|answers' | tail -n 10").out;
    dropQueued("any(x.endswith(\"@minted.example\") for x in rcpts)");
  }
}

// Her eighty submission sessions void no login's share: with remote
// delivery held back and a share of 100000 bytes, ali and bob each past
// theirs, her 80 logged-in sessions (from three loopback addresses) each ask
// about a recipient every second; meanwhile her next recipient and bob's
// are refused with the door's 452, as every one of hers is. With the door
// down, bob's is deferred, never taken.
TEST_F(MailBoundaryBed, HerEightySubmissionSessionsVoidNoShare) {
  Bed& b = Bed::Shared();
  heldSpool held(100000, "smtp");
  Undo drop([&] {
    b.Sh("systemctl stop kb-submit 2>/dev/null; systemctl start kelvra-sendmail.socket; rm -f /tmp/kvsubmit.status");
    dropQueued("\"friend@outside.example\" in rcpts");
  });
  const std::string fill = "import smtplib, ssl, sys\n"
                           "tls = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)\n"
                           "tls.check_hostname = False\n"
                           "tls.verify_mode = ssl.CERT_NONE\n"
                           "login, password = sys.argv[1], sys.argv[2]\n"
                           "body = 'Subject: fill\\r\\n\\r\\n' + ('x' * 76 + '\\r\\n') * 520\n"
                           "for i in range(3):\n"
                           "  s = smtplib.SMTP('127.0.0.1', 587, timeout=30)\n"
                           "  s.starttls(context=tls); s.login(login, password)\n"
                           "  s.sendmail(login, ['friend@outside.example'], body); s.quit()\n";
  for (const char* name : {"ali", "bob"}) {
    BedResult r = b.Exec({"python3", "-c", fill, std::string(name) + "@" + name + ".test", password(name)});
    ASSERT_EQ(r.status, 0) << name << r.out << r.err;
  }
  for (int w = 0; w < 300 && b.Sh("postqueue -j | grep -c friend@outside.example").out != "6\n"; w++) b.Sh("sleep 0.1");
  EXPECT_EQ(holdSubmissions(80, 60), "ready 80 taken 0\n");
  for (const char* name : {"ali", "bob"}) {
    SCOPED_TRACE(name);
    const std::string address = std::string(name) + "@" + name + ".test";
    BedResult r = b.Exec({"kvsend", "smtp", "127.0.0.1:587", address, password(name), address,
                          "friend@outside.example", address, "past-share"});
    EXPECT_TRUE(r.out.starts_with("refused 452")) << r.out << r.err;
    EXPECT_NE(r.out.find("its share of the node's spool is 100000"), std::string::npos) << r.out;
  }
  ASSERT_EQ(b.Sh("systemctl stop kb-submit; systemctl stop kelvra-sendmail.socket kelvra-sendmail.service").status, 0);
  BedResult r = b.Exec({"kvsend", "smtp", "127.0.0.1:587", "bob@bob.test", password("bob"), "bob@bob.test",
                        "friend@outside.example", "bob@bob.test", "door-down"});
  EXPECT_TRUE(r.out.starts_with("refused 4")) << r.out << r.err;
}

// Messages of `size` bytes given to Postfix's sendmail one after the other,
// each left unfinished (its input kept open); once the trigger file appears,
// every sendmail and its postdrop is killed (SIGKILL), leaving its maildrop
// file unfinished.
constexpr const char* kDrops = R"(#!/usr/bin/python3
import os, signal, subprocess, sys, time
n, size, trigger = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
message = b"Subject: drop\n\n" + (b"x" * 76 + b"\n") * (size // 77)
procs = []
for i in range(n):
    p = subprocess.Popen(["/usr/sbin/sendmail", "-i", "friend@outside.example"], stdin=subprocess.PIPE,
                         start_new_session=True)
    p.stdin.write(message); p.stdin.flush()
    procs.append(p)
while not os.path.exists(trigger): time.sleep(0.1)
for p in procs: os.killpg(p.pid, signal.SIGKILL)
)";

// Her 150 postdrops killed while they wrote leave 150 unfinished files of
// 300000 bytes in the maildrop, which pickup never takes: the node removes
// them, and while her 70 logged-in sessions each ask about a recipient
// every second, a fresh neighbour's door mail, his shell's sendmail and his
// login's recipient are taken every time, never told the door is busy.
TEST_F(MailBoundaryBed, HerAbandonedMaildropFilesAndSessionsLeaveHisMailAlone) {
  Bed& b = Bed::Shared();
  Undo drop([&] {
    b.Sh("systemctl stop kb-drops kb-submit 2>/dev/null; rm -f /tmp/kvdrops.kill /tmp/kvsubmit.status; "
         "find /var/spool/postfix/maildrop -type f -user ali -delete");
    dropQueued("\"friend@outside.example\" in rcpts");
    removeAccount("tom");
  });
  ASSERT_NO_FATAL_FAILURE(addAccount("tom"));
  heldSpool held(209715200, "smtp");
  b.WriteFile("/usr/local/bin/kvdrops", kDrops, 0755);
  ASSERT_EQ(b.Exec({"systemd-run", "-q", "--unit=kb-drops", "--collect", "setpriv", "--reuid=ali", "--regid=ali",
                    "--init-groups", "--", "/usr/local/bin/kvdrops", "150", "300000", "/tmp/kvdrops.kill"})
                .status,
            0);
  const std::string unfinished = "find /var/spool/postfix/maildrop -type f -user ali ! -perm -u+x";
  BedResult written = b.Sh("for i in $(seq 1800); do [ $(" + unfinished + " -size +100k | wc -l) = 150 ] && exit 0; "
                           "sleep 0.1; done; exit 1");
  ASSERT_EQ(written.status, 0) << b.Sh(unfinished + " -ls | tail -n 3").out << b.Diagnose("kb-drops.service");
  ASSERT_EQ(b.Sh("touch /tmp/kvdrops.kill; for i in $(seq 600); do pgrep -u ali -x postdrop >/dev/null || exit 0; "
                 "sleep 0.1; done; exit 1")
                .status,
            0);
  const std::string ready = holdSubmissions(70, 90);
  EXPECT_TRUE(ready.starts_with("ready 70 ")) << ready;
  // Each of his questions may be the one that finds her files abandoned.
  int left = 150;
  for (int i = 0; i < 30 && (i < 2 || left > 0); i++) {
    SCOPED_TRACE(i);
    BedResult s = as("tom", false, "printf 'Subject: tom\\n\\nhi\\n' | kelvctl sendmail -i friend@outside.example");
    EXPECT_EQ(s.status, 0) << s.err;
    s = as("tom", false, "printf 'Subject: tom\\n\\nhi\\n' | /usr/sbin/sendmail -i friend@outside.example");
    EXPECT_EQ(s.status, 0) << s.err;
    BedResult r = b.Exec({"kvsend", "smtp", "127.0.0.1:587", "tom@tom.test", password("tom"), "tom@tom.test",
                          "friend@outside.example", "tom@tom.test", "beside her sessions"});
    EXPECT_EQ(r.out, "sent\n") << r.err;
    left = std::stoi(b.Sh(unfinished + " | wc -l").out);
  }
  EXPECT_EQ(left, 0) << "her abandoned maildrop files are removed";
  EXPECT_EQ(b.Sh("systemctl is-active kb-submit").out, "active\n") << "her sessions asked all along";
}

// Runs a command and prints its exit status, then the names of the files
// in the given directories that were opened meanwhile (inotify), one a line.
constexpr const char* kOpens = R"(#!/usr/bin/python3
import ctypes, os, struct, subprocess, sys
libc = ctypes.CDLL(None, use_errno=True)
fd = libc.inotify_init1(os.O_NONBLOCK)
for d in sys.argv[2:]: libc.inotify_add_watch(fd, d.encode(), 0x20)
print(subprocess.run(["sh", "-c", sys.argv[1]], capture_output=True).returncode)
try: data = os.read(fd, 65536)
except BlockingIOError: data = b""
while data:
    _, _, _, n = struct.unpack_from("iIII", data)
    name = data[16:16 + n].rstrip(b"\0").decode()
    if name: print(name)
    data = data[16 + n:]
)";

// While another weighing of the queue is under way (a stand-in holds its
// lock, as a weighing that does not end would), the queue having changed
// since the last figures: a fresh account's shell sendmail is answered from
// the last figures and queues his message, and his door mail is taken,
// without any of their questions reading the queue.
TEST_F(MailBoundaryBed, QuestionsTakeTheLastFiguresWhileTheQueueIsWeighed) {
  Bed& b = Bed::Shared();
  heldSpool held(100000, "smtp");
  Undo drop([&] {
    b.Sh("systemctl stop kb-weighing 2>/dev/null; rm -f /tmp/kvnewmail");
    dropQueued("\"friend@outside.example\" in rcpts");
    removeAccount("dan");
  });
  ASSERT_NO_FATAL_FAILURE(addAccount("dan"));
  b.WriteFile("/usr/local/bin/kvopens", kOpens, 0755);
  const std::string send = "printf 'Subject: dan\\n\\nhi\\n' | /usr/sbin/sendmail -i friend@outside.example";
  for (int i = 0; i < 2; i++) {
    BedResult s = as("dan", false, send);
    ASSERT_EQ(s.status, 0) << s.err;
  }
  const std::string deferred = "postqueue -j | grep -c '\"queue_name\": *\"deferred\".*friend@outside.example'";
  for (int w = 0; w < 300 && b.Sh(deferred).out != "2\n"; w++) b.Sh("sleep 0.1");
  ASSERT_EQ(b.Sh(deferred).out, "2\n");
  // The last figures, of a question that came once his mail had settled;
  // the mail it let through settles after them.
  const std::string door = send.substr(0, send.find(" | ")) + " | kelvctl sendmail -i friend@outside.example";
  BedResult s = as("dan", false, door);
  ASSERT_EQ(s.status, 0) << s.err;
  for (int w = 0; w < 300 && b.Sh(deferred).out != "3\n"; w++) b.Sh("sleep 0.1");
  ASSERT_EQ(b.Sh(deferred).out, "3\n");
  ASSERT_EQ(b.Exec({"systemd-run", "-q", "--unit=kb-weighing", "--collect", "flock",
                    "/var/spool/kelvra/sendmail/.queue-weighing", "sleep", "600"})
                .status,
            0);
  ASSERT_EQ(b.Sh("for i in $(seq 300); do flock -n /var/spool/kelvra/sendmail/.queue-weighing true || exit 0; "
                 "sleep 0.1; done; exit 1")
                .status,
            0);
  const std::string dirs = b.Sh("find /var/spool/postfix/deferred -type d | tr '\\n' ' '").out;
  b.WriteFile("/tmp/kvnewmail", "#!/bin/sh\nset -e\n" + send + "\n" + door + "\n", 0755);
  BedResult r =
      b.Sh("kvopens 'setpriv --reuid=dan --regid=dan --init-groups -- env HOME=/home/dan /tmp/kvnewmail' " + dirs);
  EXPECT_EQ(r.out, "0\n") << r.err << b.Sh("journalctl -u kelvra-sendmail --no-pager | tail -n 5").out;
  b.Sh("rm -f /tmp/kvnewmail");
}

// A question the door cannot judge in time is refused for now within
// seconds: with the node's record each question reads wedged (a stand-in: a
// FIFO no one writes takes its place for the case, as nothing of an
// account's can wedge it), bob's shell sendmail fails at once rather than
// wait out its socketmap client's fixed 100 s, and his login's recipient is
// deferred, never taken (each within the guard of 60 s).
TEST_F(MailBoundaryBed, AWedgedQuestionIsRefusedWithinSeconds) {
  Bed& b = Bed::Shared();
  const std::string node = b.ReadFile("/etc/kelvra/node.yaml");
  Undo restore([&] {
    b.Sh("rm -f /etc/kelvra/node.yaml");
    b.WriteFile("/etc/kelvra/node.yaml", node, 0600);
    dropQueued("\"friend@outside.example\" in rcpts");
  });
  // The door is up and has weighed the queue once before the record wedges.
  const std::string send =
      "printf 'Subject: bob\\n\\nhi\\n' | timeout 60 /usr/sbin/sendmail -i friend@outside.example; echo \"status $?\"";
  BedResult s = as("bob", false, send);
  ASSERT_EQ(s.out, "status 0\n") << s.err;
  ASSERT_EQ(b.Sh("rm /etc/kelvra/node.yaml && mkfifo -m 0600 /etc/kelvra/node.yaml").status, 0);
  s = as("bob", false, send);
  EXPECT_EQ(s.out, "status 75\n") << s.err
                                    << b.Sh("ps -eo pid,ppid,stat,wchan:24,args | grep -E 'kelvctl|sendmail|postdrop' | "
                                            "grep -v grep; journalctl -u kelvra-sendmail --no-pager | tail -n 5")
                                           .out;
  BedResult r = b.Exec({"timeout", "60", "kvsend", "smtp", "127.0.0.1:587", "bob@bob.test", password("bob"),
                        "bob@bob.test", "friend@outside.example", "bob@bob.test", "wedged"});
  EXPECT_TRUE(r.out.starts_with("refused 451 4.3.0 ")) << r.out << r.err;
  EXPECT_NE(r.out.find("could not judge in time"), std::string::npos) << r.out;
}

// Her share of the spool: with a share of 100000 bytes (a small one for the
// test) and remote delivery held back, her 40000-byte messages are taken
// until what she has waiting reaches it, then refused at once, with her own
// address and with the null sender, signed for her domain (the milter puts
// its signature above the header Postfix counts her by) or not, through the
// door and through her shell's own sendmail, alike; bob's are still taken.
TEST_F(MailBoundaryBed, HerMailPastHerSpoolShareIsRefused) {
  Bed& b = Bed::Shared();
  Undo account([&] {
    dropQueued("\"friend@outside.example\" in rcpts");
    removeAccount("sara");
  });
  ASSERT_NO_FATAL_FAILURE(addAccount("sara"));
  // Her burst bucket is widened for the case: her share is what it is about.
  BedResult r = kelvctl({"mail", "limits", "set", "--for", "sara", "--burst", "100"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  heldSpool held(100000, "smtp");
  // Her messages that wait in the deferred queue, where they settle.
  auto queued = [&] {
    return std::stoi(b.Sh("postqueue -j | grep -c '\"queue_name\": *\"deferred\".*friend@outside.example'").out);
  };
  // What of hers (and of bob's, sent beside) waits in the maildrop (a
  // message whose milter call met a reload of Rspamd is kept there a
  // minute) is picked up now: postsuper cannot drop it there.
  auto pickedUp = [&] {
    b.Sh("for i in $(seq 100); do [ -z \"$(find /var/spool/postfix/maildrop -type f \\( -user sara -o -user bob \\))\" ] "
         "&& exit 0; "
         "timeout 2 postkick public pickup W; sleep 0.1; done");
  };
  struct Case {
    std::string sendmail, sender, from, signer;
  };
  const std::string door = "kelvctl sendmail", shell = "/usr/sbin/sendmail";
  const std::vector<Case> cases = {
      {door, "sara@web1.example", "sara@web1.example", ""},
      {door, "<>", "sara@web1.example", ""},
      {door, "sara@sara.test", "sara@sara.test", "d=sara.test"},
      {door, "<>", "sara@sara.test", "d=sara.test"},
      {shell, "sara@web1.example", "sara@web1.example", ""},
      {shell, "sara@sara.test", "sara@sara.test", "d=sara.test"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sendmail + " " + c.sender + " from " + c.from);
    pickedUp();
    dropQueued("\"friend@outside.example\" in rcpts");
    const std::string since = b.Sh("date '+%Y-%m-%d %H:%M:%S'").out;
    const std::string message = "{ printf 'From: " + c.from + "\\nTo: friend@outside.example\\nSubject: share\\n\\n'; "
                                "head -c 30000 /dev/zero | base64 -w 76; } | " + c.sendmail + " -i -f '" + c.sender +
                                "' friend@outside.example";
    int taken = 0;
    std::string said;
    for (int i = 0; i < 6; i++) {
      BedResult s = as("sara", false, message);
      said = s.err;
      if (s.status != 0) break;
      taken++;
      // What she queued has settled in the queue before she sends again.
      for (int w = 0; w < 100 && queued() < taken; w++) b.Sh("timeout 2 postkick public pickup W; sleep 0.1");
    }
    EXPECT_EQ(taken, 3) << said << b.Sh("postqueue -p").out;
    // Postfix's sendmail says she may not submit; the door says why, in its
    // log.
    if (c.sendmail == shell) {
      EXPECT_NE(said.find("sendmail: fatal: User sara("), std::string::npos) << said;
      said = b.Sh("journalctl -u kelvra-sendmail --no-pager --since '" + since.substr(0, since.size() - 1) +
                  "' | grep -F \"Postfix's sendmail refused for sara: \" | head -n 1")
                 .out;
    }
    EXPECT_NE(said.find("sara has "), std::string::npos) << said;
    EXPECT_NE(said.find("its share of the node's spool is 100000; try again later"), std::string::npos) << said;
    const std::string first = b.Sh("postqueue -j | python3 -c 'import json,sys\nfor l in sys.stdin:\n m=json.loads(l)\n"
                                   " if m[\"queue_name\"]==\"deferred\": print(m[\"queue_id\"])' | head -n 1")
                                  .out;
    const std::string header = b.Exec({"postcat", "-hq", first.substr(0, first.find('\n'))}).out;
    EXPECT_EQ(signers(header), c.signer) << header << b.Sh("journalctl -u rspamd --no-pager | tail -n 20").out;
    BedResult s = as("bob", false, message.substr(0, message.find(" -f ")) + " friend@outside.example");
    EXPECT_EQ(s.status, 0) << s.err;
  }
  EXPECT_EQ(b.Sh("postconf -h queue_minfree").out, "104857600\n");
}

// Mail that names bob's domain as its sender but comes from outside for
// ali's mailbox, and waits there (local delivery held back), is hers: three
// of 40000 bytes fill her share of 100000, not his. bob's door mail and his
// page's mail() are taken; hers is refused.
TEST_F(MailBoundaryBed, MailNamingBobsDomainFillsOnlyItsRecipientsShare) {
  Bed& b = Bed::Shared();
  heldSpool held(100000, "smtp,lmtp");
  Undo drop([&] {
    dropQueued("m.get(\"sender\",\"\")==\"billing@bob.test\" or \"friend@outside.example\" in rcpts or "
               "\"carol@carol.test\" in rcpts");
  });
  outsideHost outside;
  for (int i = 0; i < 3; i++) {
    BedResult r = outside.send("billing@bob.test", "['ali@ali.test']");
    ASSERT_EQ(r.status, 0) << r.out << r.err << b.Sh("journalctl -u postfix@- --no-pager | tail -n 20").out;
  }
  for (int w = 0; w < 100; w++) {
    if (b.Sh("postqueue -j | grep -c '\"sender\": *\"billing@bob.test\"'").out == "3\n") break;
    b.Sh("sleep 0.1");
  }
  ASSERT_EQ(b.Sh("postqueue -j | grep -c '\"sender\": *\"billing@bob.test\"'").out, "3\n") << b.Sh("postqueue -p").out;
  bobTakenAliRefused("share-bob");
}

// Mail from outside for ali's mailbox, which she made unwritable, and for
// bob's, delivered at once, is hers alone while it waits: three of 40000
// bytes fill her share of 100000, and nothing of his. bob's door mail and
// his page's mail() are taken; hers is refused.
TEST_F(MailBoundaryBed, OutsideMailDeliveredToBobHoldsNothingOfHisShare) {
  Bed& b = Bed::Shared();
  heldSpool held(100000, "smtp");
  aliRefusing refusing;
  Undo drop([&] {
    dropQueued("\"ali@ali.test\" in rcpts or \"friend@outside.example\" in rcpts or \"carol@carol.test\" in rcpts");
  });
  outsideHost outside;
  BedResult r;
  for (int i = 0; i < 3; i++) {
    r = outside.send("writer@outside.example", "['ali@ali.test', 'bob@bob.test']");
    ASSERT_EQ(r.status, 0) << r.out << r.err << b.Sh("journalctl -u postfix@- --no-pager | tail -n 20").out;
  }
  // Each delivered to bob and deferred for ali: in the deferred queue,
  // waiting for her alone (its sender in the SRS form, the writer's name
  // and domain in it).
  const std::string writer = "-E 'writer@outside\\.example|outside\\.example=writer'";
  const std::string waiting = "postqueue -j | grep '\"queue_name\": *\"deferred\"' | grep -c " + writer;
  for (int w = 0; w < 300 && b.Sh(waiting).out != "3\n"; w++) b.Sh("sleep 0.1");
  ASSERT_EQ(b.Sh(waiting).out, "3\n") << b.Sh("postqueue -p; journalctl -u postfix@- -u dovecot --no-pager | tail -n 20").out;
  EXPECT_EQ(b.Sh("postqueue -j | grep " + writer + " | grep -c bob@bob.test").out, "0\n");
  EXPECT_EQ(b.Sh("grep -r -l " + writer + " /home/bob/imap/bob.test/bob/Maildir | wc -l").out, "3\n");
  bobTakenAliRefused("outside-bob");
}

// Sessions of an outside host, each stopped in DATA to bob's mailbox after
// `size` bytes, kept alive with a line every 20 s: "ready" in the status
// file once all of them sent that much.
constexpr const char* kDataHold = R"(#!/usr/bin/python3
import os, smtplib, sys, time
n, size, status = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
sessions = []
for i in range(n):
    s = smtplib.SMTP("10.98.0.1", 25, timeout=60)
    s.ehlo("writer.outside.example"); s.mail("writer@outside.example"); s.rcpt("bob@bob.test")
    s.putcmd("data")
    code, _ = s.getreply()
    assert code == 354, code
    s.send(b"Subject: held\r\n\r\n" + (b"x" * 76 + b"\r\n") * (size // 78))
    sessions.append(s)
with open(status + ".new", "w") as f: f.write("ready\n")
os.rename(status + ".new", status)
while True:
    time.sleep(20)
    for s in sessions: s.send(b"x" * 76 + b"\r\n")
)";

// What waits for bob counts in his share only while it waits for him: six
// messages from outside to ali and bob, held back for both (deferred), are
// his in part, and his mail is refused past his share of 100000 bytes; once
// his copies are delivered (the same queue files, his recipient marked done
// in place, moved back to "deferred" for ali, whose mailbox refuses them),
// they are hers alone. Three sessions of the outside host stopped in DATA
// to his mailbox after 100000 bytes each hold nothing of it either: his
// door mail, his page's mail(), his shell's sendmail and his login's
// submission are taken; ali's door mail is refused.
TEST_F(MailBoundaryBed, MailDeliveredToBobOrStillArrivingHoldsNothingOfHisShare) {
  Bed& b = Bed::Shared();
  heldSpool held(100000, "smtp,lmtp");
  aliRefusing refusing;
  Undo drop([&] {
    b.Sh("systemctl stop kb-dataheld 2>/dev/null; rm -f /tmp/kvdataheld.status");
    dropQueued("\"ali@ali.test\" in rcpts or \"bob@bob.test\" in rcpts or \"friend@outside.example\" in rcpts or "
               "\"carol@carol.test\" in rcpts");
  });
  outsideHost outside;
  BedResult r;
  const std::string writer = "-E 'writer@outside\\.example|outside\\.example=writer'";
  const std::string waiting = "postqueue -j | grep '\"queue_name\": *\"deferred\"' | grep " + writer;
  const std::string inBobs = "grep -r -l " + writer + " /home/bob/imap/bob.test/bob/Maildir | wc -l";
  const int before = std::stoi(b.Sh(inBobs).out);
  for (int i = 0; i < 6; i++) {
    r = outside.send("writer@outside.example", "['ali@ali.test', 'bob@bob.test']");
    ASSERT_EQ(r.status, 0) << r.out << r.err << b.Sh("journalctl -u postfix@- --no-pager | tail -n 20").out;
  }
  for (int w = 0; w < 300 && b.Sh(waiting + " | grep -c bob@bob.test").out != "6\n"; w++) b.Sh("sleep 0.1");
  ASSERT_EQ(b.Sh(waiting + " | grep -c bob@bob.test").out, "6\n") << b.Sh("postqueue -p").out;
  BedResult s = as("bob", false, "printf 'Subject: bob\\n\\nhi\\n' | kelvctl sendmail -i friend@outside.example");
  EXPECT_NE(s.status, 0);
  EXPECT_NE(s.err.find("bob has "), std::string::npos) << s.err;
  // His copies delivered, hers deferred again.
  ASSERT_EQ(b.Sh("postconf -e defer_transports=smtp && postfix reload && postqueue -f").status, 0);
  for (int w = 0; w < 300; w++) {
    if (b.Sh(waiting + " | grep -vc bob@bob.test").out == "6\n" && b.Sh(waiting + " | grep -c bob@bob.test").out == "0\n")
      break;
    b.Sh("sleep 0.1; postqueue -f");
  }
  ASSERT_EQ(b.Sh(waiting + " | grep -c bob@bob.test").out, "0\n") << b.Sh("postqueue -p").out;
  ASSERT_EQ(b.Sh(waiting + " | grep -c ali@ali.test").out, "6\n") << b.Sh("postqueue -p").out;
  EXPECT_EQ(std::stoi(b.Sh(inBobs).out), before + 6);
  b.WriteFile("/usr/local/bin/kvdatahold", kDataHold, 0755);
  ASSERT_EQ(b.Exec({"systemd-run", "-q", "--unit=kb-dataheld", "--collect", "ip", "netns", "exec", "kvout",
                    "/usr/local/bin/kvdatahold", "3", "100000", "/tmp/kvdataheld.status"})
                .status,
            0);
  BedResult ready = b.Sh("for i in $(seq 600); do [ -f /tmp/kvdataheld.status ] && "
                         "[ $(find /var/spool/postfix/incoming -type f -printf '%s\\n' | awk '{n+=$1} END {print n+0}') "
                         "-gt 250000 ] && exit 0; sleep 0.1; done; exit 1");
  ASSERT_EQ(ready.status, 0) << b.Diagnose("kb-dataheld.service") << b.Sh("ls -lR /var/spool/postfix/incoming").out;
  bobTakenAliRefused("delivered-bob");
  s = as("bob", false, "printf 'Subject: bob\\n\\nhi\\n' | /usr/sbin/sendmail -i friend@outside.example");
  EXPECT_EQ(s.status, 0) << s.err;
  r = b.Exec({"kvsend", "smtp", "127.0.0.1:587", "bob@bob.test", password("bob"), "bob@bob.test",
              "friend@outside.example", "bob@bob.test", "his login beside the held sessions"});
  EXPECT_EQ(r.out, "sent\n") << r.err;
}

// What his login queued is his: three of 40000 bytes that wait for an
// outside recipient fill his share of 100000, and his door mail and his
// login's next submission are refused after, ali's submission still taken.
// The door answers the submission service's questions to Postfix alone: an
// account asking about his login is told nothing.
TEST_F(MailBoundaryBed, HisLoginsQueuedMailCountsInHisShare) {
  Bed& b = Bed::Shared();
  heldSpool held(100000, "smtp");
  Undo drop([&] { dropQueued("\"friend@outside.example\" in rcpts"); });
  const std::string send = "import smtplib, ssl\n"
                           "tls = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)\n"
                           "tls.check_hostname = False\n"
                           "tls.verify_mode = ssl.CERT_NONE\n"
                           "body = 'From: bob@bob.test\\r\\nSubject: login\\r\\n\\r\\n' + ('x' * 76 + '\\r\\n') * 520\n"
                           "s = smtplib.SMTP('127.0.0.1', 587, timeout=30)\n"
                           "s.starttls(context=tls)\n"
                           "s.login('bob@bob.test', '" + password("bob") + "')\n"
                           "s.sendmail('bob@bob.test', ['friend@outside.example'], body)\n"
                           "s.quit()\n";
  BedResult r;
  for (int i = 0; i < 3; i++) {
    r = b.Exec({"python3", "-c", send});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  for (int w = 0; w < 100 && b.Sh("postqueue -j | grep -c friend@outside.example").out != "3\n"; w++) b.Sh("sleep 0.1");
  BedResult s = as("bob", false, "printf 'Subject: bob\\n\\nhi\\n' | kelvctl sendmail -i friend@outside.example");
  EXPECT_NE(s.status, 0);
  EXPECT_NE(s.err.find("bob has "), std::string::npos) << s.err << b.Sh("postqueue -p").out;
  s = as("ali", false, "printf 'Subject: ali\\n\\nhi\\n' | kelvctl sendmail -i friend@outside.example");
  EXPECT_EQ(s.status, 0) << s.err;
  r = b.Exec({"kvsend", "smtp", "127.0.0.1:587", "bob@bob.test", password("bob"), "bob@bob.test",
              "friend@outside.example", "bob@bob.test", "login past his share"});
  EXPECT_EQ(r.out.substr(0, 18), "refused 452 4.3.1 ") << r.out << r.err;
  EXPECT_NE(r.out.find(": bob has 1"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("its share of the node's spool is 100000; try again later"), std::string::npos) << r.out;
  r = b.Exec({"kvsend", "smtp", "127.0.0.1:587", "ali@ali.test", password("ali"), "ali@ali.test",
              "friend@outside.example", "ali@ali.test", "her login beside his"});
  EXPECT_EQ(r.out, "sent\n") << r.err;
  s = as("ali", false,
         "python3 -c 'import socket\ns = socket.socket(socket.AF_UNIX)\ns.connect(\"/run/kelvra-sendmail-policy.sock\")\n"
         "s.settimeout(30)\nr = b\"\"\ntry:\n"
         " s.sendall(b\"request=smtpd_access_policy\\nprotocol_state=RCPT\\nsasl_username=bob@bob.test\\n\\n\")\n"
         " r = s.recv(100)\nexcept (BrokenPipeError, ConnectionResetError):\n pass\nprint(repr(r))'");
  // Closed unanswered: at once (before her request is even written), or
  // reset over what it was sent.
  EXPECT_EQ(s.out, "b''\n") << s.err;
}

// Ten visitors of bob's page at once: every mail() is queued and delivered,
// the calls past his uid's four connections waiting for one of them (his
// burst bucket is widened for the case: it is the door's).
TEST_F(MailBoundaryBed, TenMailCallsOfOneSiteAtOnceAreAllQueued) {
  Bed& b = Bed::Shared();
  BedResult r = kelvctl({"mail", "limits", "set", "--for", "bob", "--burst", "100"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  Undo limits([&] { kelvctl({"mail", "limits", "set", "--for", "bob", "--reset"}); });
  r = b.HostNet({"sh", "-c",
                 "seq 10 | xargs -P 10 -I{} curl -sS --max-time 60 --resolve bob.test:80:127.0.0.1 "
                 "'http://bob.test/mail.php?from=bob@bob.test&subject=ten-{}' | grep -o sent | wc -l"});
  EXPECT_EQ(r.out, "10\n") << r.err << b.Sh("journalctl -u kelvra-sendmail --no-pager | tail -n 20").out;
  // The limits' reconcile reloads rspamd just before: a message whose
  // milter call met the reload is kept in the maildrop, tempfailed, until
  // pickup looks again a minute later. It is woken once instead.
  bool woken = false;
  for (int i = 1; i <= 10; i++) {
    const std::string subject = "ten-" + std::to_string(i);
    std::string got = delivered(kCarolNew, subject);
    if (got.empty() && !woken) {
      woken = true;
      b.Sh("postqueue -f; postkick public pickup W");
      got = delivered(kCarolNew, subject);
    }
    EXPECT_NE(got, "") << i << b.Sh("postqueue -p; journalctl --no-pager -o cat -n 400 | "
                                    "grep -E 'postfix|rspamd|milter' | tail -n 60").out;
  }
}

// A reseller's sixteen accounts hold four connections of the door each and
// open each again at once: first as slowly as the door lets them, knocking
// for a fifth; then with their whole message there, every process of their
// uid stopped, the sendmail the door runs for them among them. Each time,
// bob's sendmail and his page's mail() are queued and delivered meanwhile,
// a slot of hers going to him, and the door logs her accounts' refused
// connections with their uid and party.
TEST_F(MailBoundaryBed, AResellersSixteenAccountsHoldingTheDoorKeepNoneFromBob) {
  Bed& b = Bed::Shared();
  std::vector<std::string> names;
  auto stopHolders = [&] {
    for (size_t i = 1; i < names.size(); i++) b.Sh("systemctl stop kb-hold-" + names[i] + " 2>/dev/null; true");
    // What the door started for them and they stopped, and what its end
    // left half written in the maildrop.
    for (size_t i = 1; i < names.size(); i++) {
      b.Exec({"pkill", "-KILL", "-u", names[i]});
      b.Exec({"find", "/var/spool/postfix/maildrop", "-type", "f", "-user", names[i], "-delete"});
    }
    b.Sh("rm -f /tmp/kvhold-*");
  };
  // bob's burst bucket is widened for the case: it is the door's.
  BedResult r = kelvctl({"mail", "limits", "set", "--for", "bob", "--burst", "100"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  Undo limits([&] { kelvctl({"mail", "limits", "set", "--for", "bob", "--reset"}); });
  Undo accounts([&] {
    stopHolders();
    dropQueued("any(x.startswith(\"rea\") and x.endswith(\"@web1.example\") for x in rcpts)");
    for (auto it = names.rbegin(); it != names.rend(); ++it) removeAccount(*it);
    b.Sh("rm -f /var/mail/rea*");
  });
  r = kelvctl({"account", "add", "rea", "--type", "reseller"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  names.push_back("rea");
  for (int i = 1; i <= 16; i++) {
    const std::string a = "rea" + std::to_string(i);
    r = kelvctl({"account", "add", a, "--owner", "rea"});
    ASSERT_EQ(r.status, 0) << a << r.out << r.err;
    names.push_back(a);
  }
  const std::string stopped = "ps -eo stat=,user=,comm= | awk '$1 ~ /^T/ && $2 ~ /^rea[0-9]+$/ && "
                              "($3 == \"sendmail\" || $3 == \"postdrop\")' | wc -l";
  for (const std::string mode : {"slow", "stopped"}) {
    SCOPED_TRACE(mode);
    stopHolders();
    const std::string since = b.Sh("date '+%Y-%m-%d %H:%M:%S'").out;
    const std::string journal = "journalctl -u kelvra-sendmail --no-pager --since '" + since.substr(0, since.size() - 1) + "'";
    for (size_t i = 1; i < names.size(); i++)
      ASSERT_EQ(b.Exec({"systemd-run", "-q", "--unit=kb-hold-" + names[i], "--collect", "--uid=" + names[i],
                        "--gid=" + names[i], "/usr/local/bin/kvhold", "4", "180", "/tmp/kvhold-" + names[i], mode})
                    .status,
                0);
    // Every slot of the door is hers (and, stopping, nearly every one's
    // sendmail stopped).
    r = b.Sh("for i in $(seq 300); do [ \"$(cat /tmp/kvhold-rea* 2>/dev/null | awk '{s+=$1} END {print s+0}')\" = 64 ] && " +
             std::string(mode == "stopped" ? "[ $(" + stopped + ") -ge 56 ] && " : "") +
             "exit 0; sleep 0.1; done; cat /tmp/kvhold-rea*; " + stopped + "; exit 1");
    ASSERT_EQ(r.status, 0) << r.out << b.Diagnose("kelvra-sendmail.service");
    for (int i = 0; i < 3; i++) {
      const std::string subject = "held-door-" + mode + "-sendmail-" + std::to_string(i);
      BedResult s = as("bob", false,
                       "printf 'From: bob@bob.test\\nTo: carol@carol.test\\nSubject: " + subject + "\\n\\nhi\\n' | "
                       "kelvctl sendmail -t -i");
      EXPECT_EQ(s.status, 0) << s.err;
      EXPECT_NE(delivered(kCarolNew, subject), "");
    }
    EXPECT_EQ(get("bob.test", "/mail.php?from=bob@bob.test&subject=held-door-" + mode + "-php"), "sent")
        << b.Sh("journalctl -u kelvra-sendmail --no-pager | tail -n 20").out;
    EXPECT_NE(delivered(kCarolNew, "held-door-" + mode + "-php"), "");
    // Her accounts still hold the rest. Slow, her connections end together
    // at the door's rate bound and are opened again together, so one look
    // can fall between; a few looks see them back.
    r = b.Sh("for i in $(seq 300); do [ \"$(cat /tmp/kvhold-rea* 2>/dev/null | awk '{s+=$1} END {print s+0}')\" -ge 56 ] && "
             "exit 0; sleep 0.1; done; cat /tmp/kvhold-rea*; exit 1");
    EXPECT_EQ(r.status, 0) << r.out;
    const std::string log =
        b.Sh(journal + " | grep -E 'refused a connection of uid [0-9]+ \\(rea[0-9]+, party rea\\)' | head -n 1").out;
    EXPECT_NE(log, "") << b.Sh("journalctl -u kelvra-sendmail --no-pager | tail -n 20").out;
    // A full door: a slot of hers went to him (her connections are ended
    // every few seconds, and opened again at once, so a free slot is rare).
    EXPECT_NE(b.Sh(journal + " | grep -c -E 'a connection of uid [0-9]+ \\(rea[0-9]+, party rea\\) gave its slot to "
                             "uid [0-9]+ \\(bob\\)'")
                  .out,
              "0\n");
    if (mode == "stopped") {
      EXPECT_NE(b.Sh(journal + " | grep -c -E 'mail of rea[0-9]+ from rea[0-9]+@web1.example: its slot went to another "
                               "party while Postfix queued it'")
                    .out,
                "0\n");
    }
  }
}

// Her IMAP session runs in her slice: Dovecot starts it in its own service,
// and the mail role's mover takes it into kelvra-ali.slice within a second
// or two; Dovecot's own processes stay where they are. The session is held
// open until its place was read (6 s at most).
TEST_F(MailBoundaryBed, HerIMAPSessionRunsInHerSlice) {
  Bed& b = Bed::Shared();
  ASSERT_EQ(b.Exec({"systemctl", "is-active", "--quiet", "kelvra-mail-slices.service"}).status, 0)
      << b.Diagnose("kelvra-mail-slices.service");
  BedResult r = b.Sh("rm -f /tmp/kvimap.read; python3 -c \"import imaplib,os,time\n"
                     "m=imaplib.IMAP4('127.0.0.1',143); m.login('ali@ali.test','" + password("ali") + "')\n"
                     "m.select('INBOX'); end = time.time() + 6\n"
                     "while time.time() < end and not os.path.exists('/tmp/kvimap.read'): time.sleep(0.05)\n"
                     "m.logout()\" & "
                     "for i in $(seq 50); do p=$(pgrep -u ali -x imap | head -n 1); "
                     "[ -n \"$p\" ] && grep -q 'kelvra-ali.slice' /proc/$p/cgroup && break; sleep 0.1; done; "
                     "echo \"session: $(grep '^0::' /proc/$p/cgroup 2>/dev/null)\"; "
                     "echo \"daemon: $(grep '^0::' /proc/$(systemctl show -P MainPID dovecot)/cgroup)\"; "
                     "touch /tmp/kvimap.read; wait; rm -f /tmp/kvimap.read");
  EXPECT_NE(r.out.find("session: 0::/"), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.out.find("kelvra-ali.slice"), std::string::npos) << r.out << b.Diagnose("kelvra-mail-slices.service");
  EXPECT_NE(r.out.find("daemon: 0::/system.slice/dovecot.service"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace kelvra::testing
