// The FTP server with the real ProFTPD and systemd of the daemon test bed:
// every rendered variant passes proftpd's own check, and FTPS logins work
// end to end on the bed's private loopback with curl, confined to their
// scope; plain FTP, wrong passwords, a scope swapped for a link, a disabled
// login and a suspended account's login are refused. Thirty bare
// connections of one local user leave another's login working. A logged-in session
// (Python's ftplib, which sends nothing after its login) moves into its
// account's slice, with the mover the ftp role runs beside the daemon, and
// only such a session moves.
#include <gtest/gtest.h>

#include <cstring>

#include <algorithm>
#include <optional>

#include "base/fmt.hpp"
#include "testsupport/bed.hpp"
#include "testsupport/undo.hpp"

namespace kelvra::testing {
namespace {

class FTPInBed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Bed& bed = Bed::Shared();
    ASSERT_EQ(bed.Sh("id dave >/dev/null 2>&1 || useradd -m dave; mkdir -p /home/dave/site/pub /home/dave/elsewhere && "
                     "echo hello >/home/dave/site/pub/hello.txt && echo secret >/home/dave/elsewhere/secret.txt && "
                     "chown -R dave:dave /home/dave")
                  .status,
              0);
    account("active");
    node("");
    BedResult r = kelvctl({"ftp", "add", "dave", "dave_trig1"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // The session mover's unit runs the installed program's path.
    ASSERT_EQ(bed.Exec({"ln", "-sfn", bed.Kelvctl(), "/usr/bin/kelvctl"}).status, 0);
    bed.WriteFile("/root/ftp-session.py", kSession);
  }
  static void TearDownTestSuite() {
    Bed& bed = Bed::Shared();
    bed.Exec({"systemctl", "disable", "--now", "proftpd.service"});
    bed.Exec({"rm", "-f", "/usr/bin/kelvctl", "/root/ftp-session.py"});
  }
  // An FTPS client that holds its connection until <flag>.end appears (at
  // most 30 s): `login` logs in and then writes <flag>; `banner` writes it
  // after the greeting and never logs in.
  static constexpr const char* kSession =
      "import ftplib, os, ssl, sys, time\n"
      "mode, login, pw, flag = sys.argv[1:5]\n"
      "f = ftplib.FTP_TLS(context=ssl._create_unverified_context(), timeout=10)\n"
      "f.connect('127.0.0.1', 21)\n"
      "if mode == 'login':\n"
      "    f.login(login, pw)\n"
      "open(flag, 'w').close()\n"
      "for _ in range(300):\n"
      "    if os.path.exists(flag + '.end'):\n"
      "        break\n"
      "    time.sleep(0.1)\n"
      "f.close()\n";
  // Starts a client (kSession) in the background and waits for its flag.
  static void session(const std::string& mode, const std::string& login, const std::string& pw,
                      const std::string& flag) {
    BedResult r = Bed::Shared().Sh("rm -f " + flag + " " + flag + ".end; setsid python3 /root/ftp-session.py " + mode +
                                   " '" + login + "' '" + pw + "' " + flag + " </dev/null >" + flag +
                                   ".log 2>&1 & for i in $(seq 100); do [ -e " + flag +
                                   " ] && exit 0; sleep 0.1; done; cat " + flag + ".log; exit 1");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  // The group of a process on the unified hierarchy.
  static std::string group(const std::string& pid) {
    return Bed::Shared().Sh("sed -n 's/^0:://p' /proc/" + pid + "/cgroup").out;
  }
  static void account(const std::string& state) {
    Bed::Shared().WriteFile("/etc/kelvra/accounts/dave.yaml", "username: dave\ntype: user\nstate: " + state + "\n",
                            0600);
  }
  static void node(const std::string& ipv4) {
    Bed::Shared().WriteFile("/etc/kelvra/node.yaml", "hostname: ftp.bed.test\n" +
                                                         (ipv4.empty() ? "" : "ipv4: " + ipv4 + "\n") +
                                                         "roles:\n    - ftp\n");
  }
  // A certificate for the host name: "ec", "rsa", "garbage" or "" (none).
  static void certificate(const std::string& kind) {
    std::string d = "/etc/kelvra/ssl/ftp.bed.test";
    std::string s = "rm -rf " + d + "; ";
    if (kind == "ec" || kind == "rsa")
      s += "mkdir -p " + d + " && openssl req -x509 -newkey " +
           (kind == "ec" ? "ec -pkeyopt ec_paramgen_curve:P-256" : "rsa:2048") +
           " -nodes -subj /CN=ftp.bed.test -days 2 -keyout " + d + "/privkey.pem -out " + d +
           "/fullchain.pem 2>/dev/null";
    // A first block that is PEM but no certificate OpenSSL can parse.
    if (kind == "garbage")
      s += "mkdir -p " + d + " && openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=x -days 2 -keyout " + d +
           "/privkey.pem -out " + d + "/c.pem 2>/dev/null && { printf -- '-----BEGIN CERTIFICATE-----\\nAAAAAAAA\\n"
           "-----END CERTIFICATE-----\\n'; cat " + d + "/c.pem; } >" + d + "/fullchain.pem";
    ASSERT_EQ(Bed::Shared().Sh(s).status, 0) << s;
  }
  static BedResult kelvctl(std::vector<std::string> args) {
    args.insert(args.begin(), Bed::Shared().Kelvctl());
    return Bed::Shared().Exec(args);
  }
  // The FTP convergence, as every change of a login runs it: a new
  // password for the suite's own login.
  // Every change restarts the daemon; systemd's start limit (5 in 10 s) is
  // cleared first so that a quick series of changes is not refused.
  static BedResult reconcile() {
    Bed::Shared().Exec({"systemctl", "reset-failed", "proftpd.service"});
    return kelvctl({"ftp", "passwd", "dave_trig1", "--account", "dave"});
  }
  static std::string password(const BedResult& r) {
    size_t p = r.out.rfind("password: ");
    if (p == std::string::npos) return "";
    std::string pw = r.out.substr(p + 10);
    while (!pw.empty() && pw.back() == '\n') pw.pop_back();
    return pw;
  }
  // curl over FTPS (or plain FTP) on the bed's loopback: its exit status and
  // output.
  static BedResult curl(const std::string& login, const std::string& pw, const std::string& path, bool tls = true) {
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", "60", "-u", login + ":" + pw};
    if (tls) {
      argv.push_back("--ssl-reqd");
      argv.push_back("-k");
    }
    argv.push_back("ftp://127.0.0.1:21" + path);
    return Bed::Shared().Exec(argv);
  }
  // The outside: a network namespace of the bed's own (kvftpout), linked to
  // it, with three IPv4 addresses of three /24s (10.78.0.2, 10.78.1.3,
  // 10.78.2.4), two of one IPv6 /64 (fd78::2 and ::3) and one of another
  // /32 (fd79::2), whose client sockets the node cannot see; fd78::/48 is
  // on the link, so that more of its /64s can be added. The node's end has
  // 10.78.0.1, fd78::1 and fd79::1, and two more addresses of its own that
  // are not loopback, 198.51.100.10 and .11. It holds /tmp/churn.py.
  // dropOutside undoes it.
  static void outside() {
    BedResult net = Bed::Shared().Sh(
        "set -e; ip netns add kvftpout; ip link add kvftpo0 type veth peer name kvftpo1 netns kvftpout; "
        "ip addr add 10.78.0.1/16 dev kvftpo0; ip addr add fd78::1/48 dev kvftpo0 nodad; "
        "ip addr add fd79::1/64 dev kvftpo0 nodad; "
        "ip addr add 198.51.100.10/32 dev kvftpo0; ip addr add 198.51.100.11/32 dev kvftpo0; ip link set kvftpo0 up; "
        "for a in 0.2 1.3 2.4; do ip -n kvftpout addr add 10.78.$a/16 dev kvftpo1; done; "
        "for a in 2 3; do ip -n kvftpout addr add fd78::$a/48 dev kvftpo1 nodad; done; "
        "ip -n kvftpout addr add fd79::2/64 dev kvftpo1 nodad; "
        "ip -n kvftpout link set kvftpo1 up; ip -n kvftpout link set lo up; "
        "for i in $(seq 50); do ip netns exec kvftpout python3 -c \"import socket; "
        "socket.create_connection(('10.78.0.1', 21), 1).close(); "
        "socket.create_connection(('fd78::1', 21), 1).close(); "
        "socket.create_connection(('fd79::1', 21), 1).close()\" 2>/dev/null && exit 0; sleep 0.1; done; exit 1");
    ASSERT_EQ(net.status, 0) << net.out << net.err;
    // Keeps `per` connections open from each source address, reopening one
    // the server closes at once and one refused or unanswered a hundredth
    // of a second later; writes "<opened> <closed> <refused>" to <flag>
    // every half second until <flag>.end appears (240 s at most, beyond the
    // longest wait for it to be in place).
    Bed::Shared().WriteFile("/tmp/churn.py",
                            "import os, socket, sys, threading, time\n"
                            "target, sources, per, flag = sys.argv[1], sys.argv[2].split(','), int(sys.argv[3]), "
                            "sys.argv[4]\n"
                            "say = sys.argv[5].encode() + b'\\r\\n' if len(sys.argv) > 5 else b''\n"
                            "n = [0, 0, 0]\n"
                            "lock = threading.Lock()\n"
                            "def note(k):\n"
                            "    with lock:\n"
                            "        n[k] += 1\n"
                            "def slot(src):\n"
                            "    while True:\n"
                            "        s = socket.socket(socket.AF_INET6 if ':' in src else socket.AF_INET)\n"
                            "        try:\n"
                            "            s.settimeout(5)\n"
                            "            s.bind((src, 0))\n"
                            "            s.connect((target, 21))\n"
                            "            note(0)\n"
                            "            if say:\n"
                            "                s.sendall(say)\n"
                            "            s.settimeout(None)\n"
                            "            while s.recv(100):\n"
                            "                pass\n"
                            "            note(1)\n"
                            "        except OSError:\n"
                            "            note(2)\n"
                            "            time.sleep(0.01)\n"
                            "        finally:\n"
                            "            s.close()\n"
                            "for src in sources:\n"
                            "    for _ in range(per):\n"
                            "        threading.Thread(target=slot, args=(src,), daemon=True).start()\n"
                            "for _ in range(480):\n"
                            "    with lock:\n"
                            "        line = '%d %d %d' % tuple(n)\n"
                            "    open(flag + '.tmp', 'w').write(line)\n"
                            "    os.rename(flag + '.tmp', flag)\n"
                            "    if os.path.exists(flag + '.end'):\n"
                            "        break\n"
                            "    time.sleep(0.5)\n"
                            "os._exit(0)\n",
                            0644);
    // Sends `rate` SYNs a second to port 21 of `target` from `sources`
    // (addresses; one ending in "*" stands for random ones of its /24 or,
    // IPv6, /64: forged), on a raw socket, until <flag>.end appears (120 s
    // at most); writes how many it sent to <flag> as it goes.
    Bed::Shared().WriteFile("/tmp/synflood.py",
                            "import ipaddress, os, random, socket, struct, sys, time\n"
                            "target, sources, rate, flag = sys.argv[1], sys.argv[2].split(','), int(sys.argv[3]), "
                            "sys.argv[4]\n"
                            "v6 = ':' in target\n"
                            "dst = ipaddress.ip_address(target)\n"
                            "raw = socket.socket(socket.AF_INET6 if v6 else socket.AF_INET, socket.SOCK_RAW, "
                            "socket.IPPROTO_RAW)\n"
                            "def source(text):\n"
                            "    if not text.endswith('*'):\n"
                            "        return ipaddress.ip_address(text)\n"
                            "    net = ipaddress.ip_network(text[:-1] + ('0/64' if v6 else '0/24'), strict=False)\n"
                            "    return net[random.randrange(2, net.num_addresses - 1)]\n"
                            "def csum(b):\n"
                            "    if len(b) % 2:\n"
                            "        b += b'\\0'\n"
                            "    n = sum(struct.unpack('!%dH' % (len(b) // 2), b))\n"
                            "    while n >> 16:\n"
                            "        n = (n & 0xffff) + (n >> 16)\n"
                            "    return ~n & 0xffff\n"
                            "def syn(src):\n"
                            "    tcp = struct.pack('!HHIIBBHHH', random.randrange(20000, 60000), 21, "
                            "random.getrandbits(32), 0, 5 << 4, 0x02, 64240, 0, 0)\n"
                            "    if v6:\n"
                            "        pseudo = src.packed + dst.packed + struct.pack('!IxxxB', len(tcp), 6)\n"
                            "        tcp = tcp[:16] + struct.pack('!H', csum(pseudo + tcp)) + tcp[18:]\n"
                            "        return struct.pack('!IHBB', 6 << 28, len(tcp), 6, 64) + src.packed + dst.packed "
                            "+ tcp\n"
                            "    pseudo = src.packed + dst.packed + struct.pack('!xBH', 6, len(tcp))\n"
                            "    tcp = tcp[:16] + struct.pack('!H', csum(pseudo + tcp)) + tcp[18:]\n"
                            "    ip = struct.pack('!BBHHHBBH', 0x45, 0, 20 + len(tcp), 0, 0, 64, 6, 0) + src.packed + "
                            "dst.packed\n"
                            "    return ip + tcp\n"
                            "sent, start = 0, time.monotonic()\n"
                            "while time.monotonic() - start < 120 and not os.path.exists(flag + '.end'):\n"
                            "    for src in sources:\n"
                            "        raw.sendto(syn(source(src)), (target, 0))\n"
                            "        sent += 1\n"
                            "    if sent % 50 < len(sources):\n"
                            "        open(flag + '.tmp', 'w').write(str(sent))\n"
                            "        os.rename(flag + '.tmp', flag)\n"
                            "    time.sleep(max(0, start + sent / rate - time.monotonic()))\n",
                            0644);
    writeVisitor();
  }
  // An FTPS visitor from `source` whose every command comes `delay`
  // seconds after the answer before it (a distant one: the round trip), its
  // first after the greeting, and whose TLS handshakes begin `tls` seconds
  // late (0 unless given); it logs in and lists the home.
  static void writeVisitor() {
    Bed::Shared().WriteFile("/tmp/visit.py",
                            "import ftplib, ssl, sys, time\n"
                            "login, pw, source, target, delay = sys.argv[1:4] + [sys.argv[4], float(sys.argv[5])]\n"
                            "tls = float(sys.argv[6]) if len(sys.argv) > 6 else 0\n"
                            "class Slow(ftplib.FTP_TLS):\n"
                            "    def putcmd(self, line):\n"
                            "        time.sleep(delay)\n"
                            "        super().putcmd(line)\n"
                            "context = ssl._create_unverified_context()\n"
                            "wrap = context.wrap_socket\n"
                            "def late(*args, **kwargs):\n"
                            "    time.sleep(tls)\n"
                            "    return wrap(*args, **kwargs)\n"
                            "context.wrap_socket = late\n"
                            "f = Slow(context=context, timeout=30, source_address=(source, 0))\n"
                            "f.connect(target, 21)\n"
                            "f.login(login, pw)\n"
                            "f.prot_p()\n"
                            "print(' '.join(f.nlst()))\n",
                            0644);
  }
  // A command line that starts /tmp/churn.py in the outside, in the
  // background: `per` connections from each of `sources` to `target`.
  // Each connection sends `say` (a line) after it opened, when given.
  static std::string churnOutside(const std::string& target, const std::string& sources, int per,
                                  const std::string& flag, const std::string& say = "") {
    return "setsid ip netns exec kvftpout python3 /tmp/churn.py " + target + " " + sources + " " +
           std::to_string(per) + " " + flag + (say.empty() ? "" : " '" + say + "'") + " </dev/null >" + flag +
           ".log 2>&1 & ";
  }
  // A command line that starts /tmp/synflood.py in the outside, in the
  // background, and waits until it has sent a second's worth.
  static std::string floodOutside(const std::string& target, const std::string& sources, int rate,
                                  const std::string& flag) {
    return "setsid ip netns exec kvftpout python3 /tmp/synflood.py " + target + " " + sources + " " +
           std::to_string(rate) + " " + flag + " </dev/null >" + flag + ".log 2>&1 & for i in $(seq 300); do "
           "[ \"$(cat " + flag + " 2>/dev/null || echo 0)\" -ge " + std::to_string(rate) +
           " ] && break; sleep 0.1; done; [ $i = 300 ] && { echo 'no flood:'; cat " + flag + ".log; exit 1; }; ";
  }
  // The head of a shell loop that goes on as long as a churn runs (each
  // ends at its own bound): a wait on what the node shows, with no clock of
  // the case's own, once the churn is under way.
  static constexpr const char* kWhileChurning = "while pgrep -f '^python3 /tmp/churn\\.py' >/dev/null; do ";
  // What a churn wrote to `flag` last: how many connections it opened, how
  // many the server closed and how many were refused.
  static std::vector<long> churnFigures(const std::string& flag) {
    std::vector<long> n;
    const std::string text = Bed::Shared().ReadFile(flag);
    for (size_t at = 0; at < text.size();) {
      const size_t end = std::min(text.find(' ', at), text.size());
      n.push_back(std::stol(text.substr(at, end - at)));
      at = end + 1;
    }
    return n.size() == 3 ? n : std::vector<long>{0, 0, 0};
  }
  // A command line that waits until the churn writing `flag` has opened or
  // been refused more than `before` (its figures then) says. Past the room
  // a held client's handshake waits for the node's resent SYN-ACK (1 s,
  // 3 s, ...), so on a busy machine that may take a while.
  static std::string churnMovesOn(const std::string& flag, const std::vector<long>& before) {
    return std::string(kWhileChurning) + "set -- $(cat " + flag + "); [ $(($1 + $3)) -gt " +
           std::to_string(before[0] + before[2]) + " ] && exit 0; sleep 0.2; done; echo \"stood at $*\"; exit 1";
  }
  // A command line that waits until a churn is in place: `held`, a shell
  // test, says the kernel's table holds whom it should, and nothing is
  // queued for the daemon, five looks running; then the daemon has room, at
  // most 25 of its 30 instances taken (its forks, those on their way out
  // too). A churn that begins fills all thirty before the mover's first
  // look, and what the kernel completed for it meanwhile comes in as fast as
  // the daemon frees a place: whoever connects then is refused by the
  // daemon itself. Once in place, those held come in only at their pace and
  // within the room the mover leaves them; a handshake of theirs past it
  // waits half open. Its status is 0 once in place, and it runs in a
  // subshell of its own, so that more can follow it.
  static std::string churnInPlace(const std::string& held) {
    return "(n=0; for i in $(seq 600); do ok=1; " + held +
           " || ok=0; q=$(ss -Hltn '( sport = :21 )' | awk '{n += $2} END {print n + 0}'); [ \"$q\" = 0 ] || ok=0; "
           "if [ $ok = 1 ]; then n=$((n + 1)); else n=0; fi; m=$(systemctl show -P MainPID proftpd.service); "
           "f=$(wc -w </proc/$m/task/$m/children); [ $n -ge 5 ] && [ \"$f\" -le 25 ] 2>/dev/null && exit 0; "
           "sleep 0.2; done; echo \"not in place: $n looks in a row, $q queued, $f forks\"; "
           "nft list table inet kelvra_ftp_waiting; ss -tan '( sport = :21 )' | head; exit 1)";
  }
  // `times` FTPS logins with curl from `source` of the outside to `target`
  // of the node, each of which must list the home.
  static void loginsFromOutside(const std::string& login, const std::string& pw, const std::string& source,
                                const std::string& target, int times) {
    EXPECT_EQ(visitsFromOutside(login, pw, source, target, times, -1, times), times);
  }
  // `times` FTPS logins from `source` of the outside to `target` of the
  // node (with curl, or /tmp/visit.py when `delay` is 0 or more, each of its
  // commands that many seconds late and its TLS handshakes `tls`), each
  // within 20 s: how many listed the home. What went wrong with each other
  // is reported when fewer than `least` did.
  static int visitsFromOutside(const std::string& login, const std::string& pw, const std::string& source,
                               const std::string& target, int times, double delay, int least, double tls = 0) {
    int listed = 0;
    std::string failures;
    for (int i = 0; i < times; i++) {
      std::vector<std::string> argv = {"ip", "netns", "exec", "kvftpout"};
      if (delay < 0) {
        for (const std::string& a : {std::string("curl"), std::string("-sS"), std::string("--max-time"),
                                     std::string("20"), std::string("-u"), login + ":" + pw, std::string("--ssl-reqd"),
                                     std::string("-k"), std::string("--interface"), source,
                                     "ftp://" + target + ":21/"})
          argv.push_back(a);
      } else {
        for (const std::string& a : {std::string("timeout"), std::string("20"), std::string("python3"),
                                     std::string("/tmp/visit.py"), login, pw, source, target,
                                     base::Sprintf("%v", delay), base::Sprintf("%v", tls)})
          argv.push_back(a);
      }
      BedResult list = Bed::Shared().Exec(argv);
      if (list.status == 0 && list.out.find("site") != std::string::npos)
        listed++;
      else
        failures += base::Sprintf(
            "%s login %d (%d): %s %s%s\n", source, i, list.status, list.out, list.err,
            Bed::Shared()
                .Sh("m=$(systemctl show -P MainPID proftpd.service); echo \"daemon's forks: $(wc -w "
                    "</proc/$m/task/$m/children); at their bound: $(journalctl -u proftpd.service -o cat | "
                    "grep -c 'MaxInstances.*reached')\"; journalctl -u proftpd.service -o short-precise | tail -3; "
                    "ss -Htn state established '( sport = :21 )' | awk '{print $4}' | sed 's/:[0-9]*$//' | sort | "
                    "uniq -c | sort -rn | head -8")
                .out);
    }
    if (listed < least)
      ADD_FAILURE() << listed << " of " << times << " logged in\n"
                    << failures << Bed::Shared().Sh("journalctl -u kelvra-ftp-slices.service -o cat | tail -8; "
                                                    "nft list table inet kelvra_ftp_waiting").out;
    return listed;
  }
  // A new login of dave's, its password in `pw`, and the session mover
  // running beside the daemon. The add restarts both; systemd's start limit
  // (5 in 10 s) is cleared first, as the tests before may have restarted
  // them a few times.
  static void loginBesideTheMover(const std::string& login, std::string& pw) {
    Bed::Shared().Exec({"systemctl", "reset-failed", "proftpd.service", "kelvra-ftp-slices.service"});
    BedResult add = kelvctl({"ftp", "add", "dave", login});
    ASSERT_EQ(add.status, 0) << add.out << add.err;
    pw = password(add);
    ASSERT_EQ(Bed::Shared().Exec({"systemctl", "is-active", "--quiet", "kelvra-ftp-slices.service"}).status, 0)
        << Bed::Shared().Diagnose("kelvra-ftp-slices.service");
  }
  // The start of a case of the outside's: the EC certificate, a new login
  // of dave's beside the session mover (its password in `pw`) and the
  // outside; `putBack` takes the outside and the login away at the case's
  // end.
  static void fromOutside(const std::string& login, std::string& pw, std::optional<Undo>& putBack) {
    certificate("ec");
    putBack.emplace([login] {
      dropOutside();
      kelvctl({"ftp", "remove", login, "--account", "dave"});
    });
    ASSERT_NO_FATAL_FAILURE(loginBesideTheMover(login, pw));
    ASSERT_NO_FATAL_FAILURE(outside());
  }
  // One connection from each of sixty /64s of fd78::/48 that reopens at
  // once when dropped (/tmp/far counts them), the /48 held, and the churn in
  // place.
  static void churnFromSixtyOfOnePrefix() {
    std::string sources, add;
    for (int i = 1; i <= 60; i++) {
      const std::string a = base::Sprintf("fd78:0:0:%x::2", i);
      sources += (i > 1 ? "," : "") + a;
      add += "address add " + a + "/48 dev kvftpo1 nodad\n";
    }
    Bed::Shared().WriteFile("/tmp/far-addresses", add);
    BedResult start = Bed::Shared().Sh(
        "rm -f /tmp/far /tmp/far.*; ip -n kvftpout -b /tmp/far-addresses || exit 1; " +
        churnOutside("fd78::1", sources, 1, "/tmp/far") +
        churnInPlace("nft list set inet kelvra_ftp_waiting prefixes6_48 2>/dev/null | grep -q fd78::"));
    ASSERT_EQ(start.status, 0) << start.out << Bed::Shared().Diagnose("kelvra-ftp-slices.service");
  }
  // One connection from each of `n` /24s of the outside (10.78.10.2 on),
  // sending `say` once open and reopened at once when dropped (/tmp/far
  // counts them), as many established as the node keeps waiting (twenty at
  // most) and the churn in place.
  static void churnFromHoldersOfOwnPrefixes(int n, const std::string& say) {
    std::string sources, add;
    for (int i = 10; i < 10 + n; i++) {
      sources += base::Sprintf("%s10.78.%d.2", i > 10 ? "," : "", i);
      add += base::Sprintf("address add 10.78.%d.2/16 dev kvftpo1\n", i);
    }
    Bed::Shared().WriteFile("/tmp/far-addresses", add);
    BedResult start = Bed::Shared().Sh(
        "rm -f /tmp/far /tmp/far.*; ip -n kvftpout -b /tmp/far-addresses || exit 1; " +
        churnOutside("10.78.0.1", sources, 1, "/tmp/far", say) +
        churnInPlace(base::Sprintf("[ \"$(ss -Htn state established '( sport = :21 )' | grep -cE "
                                   "'10\\.78\\.[1-9][0-9]\\.2]?:')\" -ge %d ]",
                                   std::min(n, 20))));
    ASSERT_EQ(start.status, 0) << start.out << Bed::Shared().Diagnose("kelvra-ftp-slices.service");
  }
  static void dropOutside() {
    Bed::Shared().Sh(
        "touch /tmp/far.end /tmp/far6.end /tmp/near.end /tmp/flood.end /tmp/flood2.end; for i in $(seq 50); do "
        "pgrep -f '^python3 /tmp/(hold|churn|synflood)\\.py' >/dev/null || break; sleep 0.1; done; "
        "pkill -f '^python3 /tmp/(hold|churn|synflood)\\.py'; "
        "userdel ftpnear; ip netns del kvftpout; ip link del kvftpo0; rm -f /tmp/far* /tmp/near* /tmp/flood* "
        "/tmp/hold.py /tmp/churn.py /tmp/synflood.py /tmp/visit.py");
  }
};

TEST_F(FTPInBed, EveryRenderedVariantPassesProftpdsCheck) {
  Bed& bed = Bed::Shared();
  for (auto [kind, ipv4] : {std::pair{"", ""}, {"ec", ""}, {"rsa", "192.0.2.10"}, {"garbage", ""}, {"ec", "192.0.2.10"}}) {
    certificate(kind);
    node(ipv4);
    BedResult r = reconcile();
    // A first certificate that does not parse renders the RSA directives; the
    // daemon then refuses to start, and the change says so.
    if (std::string(kind) == "garbage")
      EXPECT_NE(r.err.find("restarting proftpd.service: "), std::string::npos) << r.out << r.err;
    else
      ASSERT_EQ(r.status, 0) << kind << "\n" << r.out << r.err;
    BedResult t = bed.Exec({"proftpd", "-t", "-c", "/etc/proftpd/proftpd.conf"});
    // ProFTPD 1.3.8 has the delay, listing and transfer modules built in: it
    // notes them as already loaded and goes on. It refuses a certificate
    // that does not parse, which the change above reported.
    if (std::string(kind) == "garbage") {
      EXPECT_NE(t.status, 0);
      EXPECT_NE(t.err.find("TLSRSACertificateFile: '/etc/proftpd/tls/server.crt' does not exist or does not contain a "
                           "certificate"),
                std::string::npos)
          << t.err;
    } else {
      EXPECT_EQ(t.status, 0) << kind << " " << ipv4 << "\n" << t.out << t.err << bed.ReadFile("/etc/proftpd/proftpd.conf");
    }
    const std::string conf = bed.ReadFile("/etc/proftpd/proftpd.conf");
    EXPECT_EQ(conf.find("mod_tls.c") != std::string::npos, std::string(kind) != "") << kind;
    EXPECT_EQ(conf.find("TLSECCertificateFile") != std::string::npos, std::string(kind) == "ec") << kind;
    EXPECT_EQ(conf.find("TLSRSACertificateFile") != std::string::npos, std::string(kind) == "rsa" || std::string(kind) == "garbage") << kind;
    EXPECT_EQ(conf.find("MasqueradeAddress") != std::string::npos, std::string(ipv4) != "") << kind;
    const bool running = std::string(kind) == "ec" || std::string(kind) == "rsa";
    EXPECT_EQ(bed.Exec({"systemctl", "is-active", "--quiet", "proftpd.service"}).status == 0, running)
        << kind << bed.Diagnose("proftpd.service");
  }
  node("");
}

TEST_F(FTPInBed, FTPSLoginsAreConfinedAndEverythingElseIsRefused) {
  Bed& bed = Bed::Shared();
  certificate("ec");
  BedResult add = kelvctl({"ftp", "add", "dave", "dave_web1", "--scope", "site"});
  ASSERT_EQ(add.status, 0) << add.out << add.err;
  const std::string pw = password(add);
  ASSERT_EQ(pw.size(), 24u) << add.out;
  ASSERT_EQ(bed.Exec({"systemctl", "is-active", "--quiet", "proftpd.service"}).status, 0)
      << bed.Diagnose("proftpd.service");

  // The scope is the root: its entries are listed, and nothing above it can
  // be reached.
  BedResult list = curl("dave_web1", pw, "/");
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.out.find("pub"), std::string::npos) << list.out;
  EXPECT_EQ(list.out.find("elsewhere"), std::string::npos);
  BedResult file = curl("dave_web1", pw, "/pub/hello.txt");
  EXPECT_EQ(file.out, "hello\n") << file.err;
  EXPECT_NE(curl("dave_web1", pw, "/../elsewhere/secret.txt").out, "secret\n");

  // Plain FTP cannot log in; a wrong password gets 530.
  BedResult plain = curl("dave_web1", pw, "/", false);
  EXPECT_NE(plain.status, 0);
  BedResult wrong = curl("dave_web1", "not-the-password", "/");
  EXPECT_EQ(wrong.status, 67) << wrong.err;  // curl: login denied
  EXPECT_NE(wrong.err.find("530"), std::string::npos) << wrong.err;

  // The scope swapped for a link out of it: the login is refused.
  ASSERT_EQ(bed.Sh("mv /home/dave/site /home/dave/site.real && ln -s /home/dave/elsewhere /home/dave/site").status, 0);
  BedResult linked = curl("dave_web1", pw, "/secret.txt");
  EXPECT_NE(linked.out, "secret\n");
  EXPECT_NE(linked.status, 0);
  ASSERT_EQ(bed.Sh("rm /home/dave/site && mv /home/dave/site.real /home/dave/site").status, 0);
  EXPECT_EQ(curl("dave_web1", pw, "/pub/hello.txt").out, "hello\n");

  // A suspended account's logins leave the user file at the next reconcile.
  account("suspended");
  { BedResult rr = reconcile(); ASSERT_EQ(rr.status, 0) << rr.out << rr.err; }
  EXPECT_EQ(bed.ReadFile("/etc/proftpd/kelvra.passwd").find("dave_web1:"), std::string::npos);
  EXPECT_EQ(curl("dave_web1", pw, "/").status, 67);
  account("active");
  { BedResult rr = reconcile(); ASSERT_EQ(rr.status, 0) << rr.out << rr.err; }
  EXPECT_EQ(curl("dave_web1", pw, "/pub/hello.txt").out, "hello\n");

  // A disabled login is left out as well.
  std::string rec = bed.ReadFile("/etc/kelvra/ftp/dave_web1.yaml");
  bed.WriteFile("/etc/kelvra/ftp/dave_web1.yaml", rec + "disabled: true\n", 0600);
  { BedResult rr = reconcile(); ASSERT_EQ(rr.status, 0) << rr.out << rr.err; }
  EXPECT_EQ(curl("dave_web1", pw, "/").status, 67);
  ASSERT_EQ(kelvctl({"ftp", "remove", "dave_web1", "--account", "dave"}).status, 0);
}

// After its login a session runs as the account's uid alone, and is moved
// into her slice within moments, though the client sends nothing more. The
// daemon, a connection that has not logged in and a process of a user who is
// no account stay in proftpd.service. While the mover is down, logins work
// and stay there; started again, it moves them at once.
TEST_F(FTPInBed, LoggedInSessionsMoveIntoTheirAccountsSlice) {
  Bed& bed = Bed::Shared();
  certificate("ec");
  Undo putBack([&bed] {
    bed.Sh("touch /tmp/mv-a.end /tmp/mv-b.end /tmp/mv-c.end; pkill -u ftpother; "
           "for i in $(seq 50); do pgrep -u ftpother >/dev/null || pgrep -u dave -x proftpd >/dev/null || break; "
           "sleep 0.1; done; userdel ftpother; rm -f /tmp/mv-*");
    kelvctl({"ftp", "remove", "dave_mv1", "--account", "dave"});
    bed.Sh("systemctl stop kelvra-dave.slice kelvra-ftpother.slice; "
           "rm -f /etc/systemd/system/kelvra-dave.slice /etc/systemd/system/kelvra-ftpother.slice; "
           "systemctl daemon-reload");
  });
  bed.WriteFile("/etc/systemd/system/kelvra-dave.slice", "[Unit]\nDescription=Kelvra account dave\n\n[Slice]\nTasksMax=512\n");
  ASSERT_EQ(bed.Exec({"systemctl", "daemon-reload"}).status, 0);
  BedResult add = kelvctl({"ftp", "add", "dave", "dave_mv1"});
  ASSERT_EQ(add.status, 0) << add.out << add.err;
  const std::string pw = password(add);
  ASSERT_EQ(bed.Exec({"systemctl", "is-active", "--quiet", "kelvra-ftp-slices.service"}).status, 0)
      << bed.Diagnose("kelvra-ftp-slices.service");
  const std::string daemon = "/system.slice/proftpd.service\n";
  const std::string hers = "/kelvra.slice/kelvra-dave.slice/kelvra-userbackup\n";
  const std::string master = bed.Sh("systemctl show -P MainPID proftpd.service").out;
  ASSERT_NE(master, "0\n");

  // A process of a user who is no hosting account, though a slice of her
  // name exists, put into the daemon's group; and a connection at the
  // greeting, which runs as proftpd.
  bed.WriteFile("/etc/systemd/system/kelvra-ftpother.slice", "[Slice]\nTasksMax=512\n");
  BedResult other = bed.Sh(
      "systemctl daemon-reload && useradd -M ftpother && u=/sys/fs/cgroup; [ -d $u/unified/system.slice ] && "
      "u=$u/unified; "
      "setsid setpriv --reuid=ftpother --regid=ftpother --clear-groups sleep 60 </dev/null >/dev/null 2>&1 & "
      "echo $! >$u/system.slice/proftpd.service/cgroup.procs && echo $!");
  ASSERT_EQ(other.status, 0) << other.err;
  const std::string otherPID = other.out.substr(0, other.out.find('\n'));
  session("banner", "", "", "/tmp/mv-b");
  const std::string waiting =
      bed.Sh("for p in $(pgrep -x proftpd); do [ $p != " + master.substr(0, master.size() - 1) +
             " ] && echo $p; done").out;
  ASSERT_EQ(std::count(waiting.begin(), waiting.end(), '\n'), 1) << waiting;

  // The login: measured from the client's return from it.
  session("login", "dave_mv1", pw, "/tmp/mv-a");
  BedResult moved = bed.Sh(
      "s=$(date +%s%N); for i in $(seq 60); do p=$(pgrep -u dave -x proftpd); "
      "grep -q '^0::/kelvra.slice/kelvra-dave.slice/' /proc/$p/cgroup 2>/dev/null && break; sleep 0.05; done; "
      "echo $(( ($(date +%s%N) - s) / 1000000 )); echo $p; grep ^Uid: /proc/$p/status");
  std::vector<std::string> lines;
  for (size_t at = 0; at < moved.out.size();) {
    size_t nl = moved.out.find('\n', at);
    if (nl == std::string::npos) nl = moved.out.size();
    lines.push_back(moved.out.substr(at, nl - at));
    at = nl + 1;
  }
  ASSERT_EQ(lines.size(), 3u) << moved.out << moved.err;
  EXPECT_LT(std::stoi(lines[0]), 2000) << moved.out;
  EXPECT_EQ(group(lines[1]), hers) << bed.Diagnose("kelvra-ftp-slices.service");
  const std::string uid = bed.Sh("id -u dave").out;
  const std::string u = uid.substr(0, uid.size() - 1);
  EXPECT_EQ(lines[2], "Uid:\t" + u + "\t" + u + "\t" + u + "\t" + u);
  EXPECT_NE(bed.Sh("journalctl -u kelvra-ftp-slices.service -o cat").out.find(
                "[kelvra] ftp session " + lines[1] + " of dave moved into kelvra-dave.slice"),
            std::string::npos);
  EXPECT_EQ(group(master.substr(0, master.size() - 1)), daemon);
  EXPECT_EQ(group(waiting.substr(0, waiting.size() - 1)), daemon);
  EXPECT_EQ(group(otherPID), daemon);

  // The mover down: a login works and stays in the daemon's group, and the
  // status says so; started again, the mover moves it at once.
  ASSERT_EQ(bed.Exec({"systemctl", "stop", "kelvra-ftp-slices.service"}).status, 0);
  BedResult status = kelvctl({"ftp", "status"});
  EXPECT_NE(status.out.find("warning: kelvra-ftp-slices.service is not running, so FTP sessions stay outside their "
                            "accounts' slices"),
            std::string::npos)
      << status.out;
  bed.Sh("touch /tmp/mv-a.end; for i in $(seq 50); do pgrep -u dave -x proftpd >/dev/null || exit 0; sleep 0.1; done");
  session("login", "dave_mv1", pw, "/tmp/mv-c");
  const std::string later = bed.Sh("sleep 1; pgrep -u dave -x proftpd").out;
  ASSERT_EQ(std::count(later.begin(), later.end(), '\n'), 1) << later;
  const std::string laterPID = later.substr(0, later.size() - 1);
  EXPECT_EQ(group(laterPID), daemon);
  ASSERT_EQ(bed.Exec({"systemctl", "start", "kelvra-ftp-slices.service"}).status, 0);
  EXPECT_EQ(bed.Sh("for i in $(seq 40); do grep -q '^0::/kelvra.slice/' /proc/" + laterPID +
                   "/cgroup && exit 0; sleep 0.05; done; exit 1")
                .status,
            0)
      << group(laterPID);
  EXPECT_EQ(group(laterPID), hers);

  // The mover stops and starts again with the daemon.
  { BedResult rr = reconcile(); ASSERT_EQ(rr.status, 0) << rr.out << rr.err; }
  EXPECT_EQ(bed.Exec({"systemctl", "is-active", "--quiet", "kelvra-ftp-slices.service"}).status, 0)
      << bed.Diagnose("kelvra-ftp-slices.service");
}

// Bare connections stop no one's FTP: a local user opens 30 connections to
// port 21 and never logs in, ten from each of three loopback addresses;
// she keeps five, the session mover dropping her oldest past them and the
// kernel refusing her more, and dave's FTPS login works while she holds
// them.
TEST_F(FTPInBed, BareConnectionsOfOneUserLeaveAnotherLoginWorking) {
  Bed& bed = Bed::Shared();
  certificate("ec");
  Undo putBack([&bed] {
    bed.Sh("touch /tmp/bare.end; for i in $(seq 50); do pgrep -u ftpbare >/dev/null || break; sleep 0.1; done; "
           "pkill -u ftpbare; userdel ftpbare; rm -f /tmp/bare*");
    kelvctl({"ftp", "remove", "dave_bare", "--account", "dave"});
  });
  std::string pw;
  ASSERT_NO_FATAL_FAILURE(loginBesideTheMover("dave_bare", pw));
  // Her client: 30 connections that read the greeting and send nothing,
  // held until /tmp/bare.end appears (30 s at most); then it writes how many
  // the server had closed.
  bed.WriteFile("/tmp/bare.py",
                "import os, socket, time\n"
                "held = []\n"
                "for i in range(30):\n"
                "    s = socket.socket()\n"
                "    s.settimeout(5)\n"
                "    s.bind(('127.0.0.%d' % (1 + i % 3), 0))\n"
                "    try:\n"
                "        s.connect(('127.0.0.1', 21))\n"
                "        s.recv(100)\n"
                "        held.append(s)\n"
                "    except OSError:\n"
                "        pass\n"
                "open('/tmp/bare', 'w').write(str(len(held)))\n"
                "for _ in range(300):\n"
                "    if os.path.exists('/tmp/bare.end'):\n"
                "        break\n"
                "    time.sleep(0.1)\n"
                "closed = 0\n"
                "for s in held:\n"
                "    s.setblocking(False)\n"
                "    try:\n"
                "        closed += s.recv(100) == b''\n"
                "    except BlockingIOError:\n"
                "        pass\n"
                "    except OSError:\n"
                "        closed += 1\n"
                "open('/tmp/bare.closed', 'w').write(str(closed))\n",
                0644);
  BedResult start = bed.Sh(
      "rm -f /tmp/bare /tmp/bare.end /tmp/bare.closed; useradd -M ftpbare && "
      "setsid setpriv --reuid=ftpbare --regid=ftpbare --clear-groups python3 /tmp/bare.py </dev/null "
      ">/tmp/bare.log 2>&1 & for i in $(seq 200); do [ -e /tmp/bare ] && exit 0; sleep 0.1; done; cat /tmp/bare.log; "
      "exit 1");
  ASSERT_EQ(start.status, 0) << start.out << start.err;
  // The mover drops her oldest ones as they come: within moments five of
  // hers wait, however many she opened.
  const std::string master = bed.Sh("systemctl show -P MainPID proftpd.service").out;
  BedResult waiting = bed.Sh("for i in $(seq 100); do n=$(pgrep -u proftpd -x proftpd | grep -cvx " +
                             master.substr(0, master.find('\n')) +
                             "); [ $n -le 5 ] && { echo $n; exit 0; }; sleep 0.1; done; echo $n; exit 1");
  EXPECT_EQ(waiting.status, 0) << waiting.out << bed.Diagnose("kelvra-ftp-slices.service");
  // At her bound, the kernel refuses her new connections to port 21.
  const std::string uid = bed.Sh("id -u ftpbare | tr -d '\\n'").out;
  const std::string held = bed.Exec({"nft", "list", "set", "inet", "kelvra_ftp_waiting", "callers"}).out;
  EXPECT_NE(held.find(" " + uid + " "), std::string::npos) << held;

  // dave's FTPS login works beside what she holds.
  BedResult list = curl("dave_bare", pw, "/");
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.out.find("site"), std::string::npos) << list.out;

  bed.Sh("touch /tmp/bare.end; for i in $(seq 100); do [ -e /tmp/bare.closed ] && break; sleep 0.1; done");
  const std::string opened = bed.ReadFile("/tmp/bare"), closed = bed.ReadFile("/tmp/bare.closed");
  ASSERT_FALSE(opened.empty() || closed.empty()) << bed.ReadFile("/tmp/bare.log");
  EXPECT_EQ(std::stoi(opened) - std::stoi(closed), 5) << opened << " opened, " << closed << " closed";
}

// Bare connections are counted by who holds them, from any address: ten
// from each of three addresses of the outside (a network namespace of the
// bed's own, linked to it), whose client sockets the node cannot see, keep
// five a source; ten from each of two of the node's own addresses on that
// link, not loopback, are a local user's, who keeps five in all. dave's
// FTPS login works beside them.
TEST_F(FTPInBed, BareConnectionsCountByTheirSourceFromAnyAddress) {
  Bed& bed = Bed::Shared();
  std::string pw;
  std::optional<Undo> putBack;
  ASSERT_NO_FATAL_FAILURE(fromOutside("dave_far", pw, putBack));
  // Opens `per` connections from each source address that read the
  // greeting and send nothing, writes <flag>, and holds them until
  // <flag>.end appears (60 s at most).
  bed.WriteFile("/tmp/hold.py",
                "import os, socket, sys, time\n"
                "target, sources, per, flag = sys.argv[1], sys.argv[2].split(','), int(sys.argv[3]), sys.argv[4]\n"
                "held = []\n"
                "for src in sources:\n"
                "    for _ in range(per):\n"
                "        s = socket.socket()\n"
                "        s.settimeout(3)\n"
                "        try:\n"
                "            s.bind((src, 0))\n"
                "            s.connect((target, 21))\n"
                "            s.recv(100)\n"
                "            held.append(s)\n"
                "        except OSError:\n"
                "            s.close()\n"
                "open(flag, 'w').write(str(len(held)))\n"
                "for _ in range(600):\n"
                "    if os.path.exists(flag + '.end'):\n"
                "        break\n"
                "    time.sleep(0.1)\n",
                0644);
  // The connections to port 21 still open, by the address they came from.
  const auto open = [&bed] {
    return bed.Sh("ss -Htn state established '( sport = :21 )' | awk '{p = $4; sub(/:[0-9]+$/, \"\", p); "
                  "gsub(/[][]/, \"\", p); sub(/^::ffff:/, \"\", p); n[p]++} END {for (k in n) print k, n[k]}' | "
                  "sort").out;
  };
  const auto settled = [&](const std::string& want) {
    std::string got;
    for (int i = 0; i < 100 && (got = open()) != want; i++) bed.Sh("sleep 0.1");
    return got;
  };
  BedResult far = bed.Sh(
      "rm -f /tmp/far* /tmp/near*; setsid ip netns exec kvftpout python3 /tmp/hold.py 10.78.0.1 "
      "10.78.0.2,10.78.1.3,10.78.2.4 10 /tmp/far </dev/null >/tmp/far.log 2>&1 & "
      "for i in $(seq 200); do [ -e /tmp/far ] && exit 0; sleep 0.1; done; cat /tmp/far.log; exit 1");
  ASSERT_EQ(far.status, 0) << far.out << far.err;
  EXPECT_EQ(settled("10.78.0.2 5\n10.78.1.3 5\n10.78.2.4 5\n"), "10.78.0.2 5\n10.78.1.3 5\n10.78.2.4 5\n")
      << bed.Sh("journalctl -u kelvra-ftp-slices.service -o cat | tail -3").out;
  BedResult near = bed.Sh(
      "useradd -M ftpnear || exit 1; setsid setpriv --reuid=ftpnear --regid=ftpnear --clear-groups python3 "
      "/tmp/hold.py 198.51.100.10 198.51.100.10,198.51.100.11 10 /tmp/near </dev/null >/tmp/near.log 2>&1 & "
      "for i in $(seq 200); do [ -e /tmp/near ] && exit 0; sleep 0.1; done; cat /tmp/near.log; exit 1");
  ASSERT_EQ(near.status, 0) << near.out << near.err;
  // Hers from both addresses are one party's five, whichever they are;
  // the strangers keep at most their five each (the node's bound may have
  // taken an oldest one of theirs while hers came in).
  const std::string both = settled("");
  const auto count = [&both](const std::string& address) {
    const size_t at = both.find(address + " ");
    return at == std::string::npos ? 0 : std::stoi(both.substr(at + address.size() + 1));
  };
  EXPECT_EQ(count("198.51.100.10") + count("198.51.100.11"), 5) << both;
  for (const char* a : {"10.78.0.2", "10.78.1.3", "10.78.2.4"}) EXPECT_LE(count(a), 5) << both;
  for (int i = 0; i < 3; i++) {
    BedResult list = curl("dave_far", pw, "/");
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_NE(list.out.find("site"), std::string::npos) << list.out;
  }
}

// Clients that reopen at once every connection the server drops, and retry
// every one refused or left unanswered, ten at a time from each of three addresses of the
// outside, of two addresses of an IPv6 /64 and, as a local user, of two of
// the node's own addresses that are not loopback: dave's FTPS login works
// every time while they run.
TEST_F(FTPInBed, LoginsFindRoomBesideClientsThatReopenEveryDroppedConnection) {
  Bed& bed = Bed::Shared();
  std::string pw;
  std::optional<Undo> putBack;
  ASSERT_NO_FATAL_FAILURE(fromOutside("dave_churn", pw, putBack));
  BedResult start = bed.Sh(
      std::string("rm -f /tmp/far* /tmp/near*; useradd -M ftpnear || exit 1; ") +
      churnOutside("10.78.0.1", "10.78.0.2,10.78.1.3,10.78.2.4", 10, "/tmp/far") +
      churnOutside("fd78::1", "fd78::2,fd78::3", 10, "/tmp/far6") +
      "setsid setpriv --reuid=ftpnear --regid=ftpnear --clear-groups python3 /tmp/churn.py 198.51.100.10 "
      "198.51.100.10,198.51.100.11 10 /tmp/near </dev/null >/tmp/near.log 2>&1 & exit 0");
  ASSERT_EQ(start.status, 0) << start.out << start.err;
  // Within moments each of them is at its bound, whose new connections the
  // kernel refuses (the local user) or paces (three addresses and the /64).
  // What they had opened before, still in the kernel's queues for the
  // daemon (half open, or not yet taken), comes in and is dropped; then only
  // what the pace lets in comes, each taking its holder's oldest's place,
  // and the daemon has room again.
  BedResult held = bed.Sh(
      "uid=$(id -u ftpnear); " +
      churnInPlace("{ t=$(nft list table inet kelvra_ftp_waiting 2>/dev/null); for w in 10.78.0.2 10.78.1.3 "
                   "10.78.2.4 'fd78:: ' \" $uid \"; do case \"$t\" in *\"$w\"*) ;; *) ok=0 ;; esac; done; }"));
  ASSERT_EQ(held.status, 0) << held.out << bed.Diagnose("kelvra-ftp-slices.service");
  const std::vector<std::string> flags = {"/tmp/far", "/tmp/far6", "/tmp/near"};
  std::vector<std::vector<long>> before;
  for (const std::string& flag : flags) before.push_back(churnFigures(flag));
  for (int i = 0; i < 5; i++) {
    BedResult list = curl("dave_churn", pw, "/");
    EXPECT_EQ(list.status, 0) << "login " << i << ": " << list.err
                              << bed.Sh("journalctl -u kelvra-ftp-slices.service -o short-precise | tail -20; "
                                        "nft list table inet kelvra_ftp_waiting").out;
    EXPECT_NE(list.out.find("site"), std::string::npos) << list.out;
  }
  // And they kept at it while dave logged in, paced or refused.
  for (size_t i = 0; i < flags.size(); i++) {
    BedResult going = bed.Sh(churnMovesOn(flags[i], before[i]));
    EXPECT_EQ(going.status, 0) << flags[i] << " stood still: " << going.out;
  }
}

// A shared address is many parties' place: a sharer of a visitor's IPv4
// address, and of her IPv6 /64, keeps six bare connections there and
// reopens each one dropped at once; the visitor logs in every time, over
// both, her newcomer paced in and taking the sharer's oldest's place.
TEST_F(FTPInBed, AVisitorLogsInBesideASharerOfHerAddressHoldingItsBound) {
  Bed& bed = Bed::Shared();
  std::string pw;
  std::optional<Undo> putBack;
  ASSERT_NO_FATAL_FAILURE(fromOutside("dave_share", pw, putBack));
  BedResult start =
      bed.Sh("rm -f /tmp/far*; " + churnOutside("10.78.0.1", "10.78.0.2", 6, "/tmp/far") +
             churnOutside("fd78::1", "fd78::2", 6, "/tmp/far6") +
             "for i in $(seq 600); do t=$(nft list table inet kelvra_ftp_waiting 2>/dev/null); "
             "case \"$t\" in *10.78.0.2*) case \"$t\" in *'fd78::'*) exit 0 ;; esac ;; esac; sleep 0.2; done; "
             "echo \"$t\"; exit 1");
  ASSERT_EQ(start.status, 0) << start.out << bed.Diagnose("kelvra-ftp-slices.service");
  loginsFromOutside("dave_share", pw, "10.78.0.2", "10.78.0.1", 5);
  loginsFromOutside("dave_share", pw, "fd78::3", "[fd78::1]", 5);
}

// A sharer of a visitor's IPv4 address and of her IPv6 /64 keeps six bare
// connections from each, reopening each one dropped at once, and floods
// SYNs from both (200 a second each), with SYNs forged from random
// addresses of her /24 and her /64 besides: no SYN spends what a completed
// handshake needs, and the visitor logs in 4 times of 5 over each.
TEST_F(FTPInBed, AVisitorLogsInBesideASharerOfHerAddressFloodingSyns) {
  Bed& bed = Bed::Shared();
  std::string pw;
  std::optional<Undo> putBack;
  ASSERT_NO_FATAL_FAILURE(fromOutside("dave_flood", pw, putBack));
  BedResult start =
      bed.Sh("rm -f /tmp/far* /tmp/flood*; " + churnOutside("10.78.0.1", "10.78.0.2", 6, "/tmp/far") +
             churnOutside("fd78::1", "fd78::2", 6, "/tmp/far6") +
             "for i in $(seq 600); do t=$(nft list table inet kelvra_ftp_waiting 2>/dev/null); "
             "case \"$t\" in *10.78.0.2*) case \"$t\" in *'fd78::'*) break ;; esac ;; esac; sleep 0.2; done; "
             "[ $i = 600 ] && { echo \"$t\"; exit 1; }; " + floodOutside("10.78.0.1", "10.78.0.2,10.78.0.*", 200, "/tmp/flood4") +
             floodOutside("fd78::1", "fd78::2,fd78::*", 200, "/tmp/flood6") + "exit 0");
  ASSERT_EQ(start.status, 0) << start.out << bed.Diagnose("kelvra-ftp-slices.service");
  visitsFromOutside("dave_flood", pw, "10.78.0.2", "10.78.0.1", 5, -1, 4);
  visitsFromOutside("dave_flood", pw, "fd78::3", "[fd78::1]", 5, -1, 4);
}

// A prefix is many parties' place: two addresses of a /24 keep five bare
// connections each (each source and the /24 at their bound), reopening each
// one dropped at once, a third floods SYNs (200 a second) and SYNs come
// forged from random addresses of the /24: a visitor at a fourth address
// logs in 4 times of 5 on the share of her own. And two /64s of an IPv6
// /48 keep five each, holding the /48 but not the /32 around it, while
// another /48 of that /32 floods SYNs: its visitors log in 4 times of 5.
TEST_F(FTPInBed, AVisitorLogsInBesideHoldersAndASynFloodOfHerPrefix) {
  Bed& bed = Bed::Shared();
  std::string pw;
  std::optional<Undo> putBack;
  ASSERT_NO_FATAL_FAILURE(fromOutside("dave_prefix", pw, putBack));
  BedResult net = bed.Sh(
      "set -e; for a in 5 6 7 8; do ip -n kvftpout addr add 10.78.0.$a/16 dev kvftpo1; done; "
      "for a in fd78:0:0:1::2 fd78:1::2 fd78:1::3; do ip -n kvftpout addr add $a/48 dev kvftpo1 nodad; done; "
      "ip -6 route add fd78:1::/48 dev kvftpo0");
  ASSERT_EQ(net.status, 0) << net.out << net.err;
  BedResult four = bed.Sh(
      "rm -f /tmp/far* /tmp/flood*; " + churnOutside("10.78.0.1", "10.78.0.5,10.78.0.6", 5, "/tmp/far") +
      churnInPlace("nft list set inet kelvra_ftp_waiting prefixes4 2>/dev/null | grep -q '10.78.0.0'") +
      " || exit 1; " + floodOutside("10.78.0.1", "10.78.0.7,10.78.0.*", 200, "/tmp/flood4") + "exit 0");
  ASSERT_EQ(four.status, 0) << four.out << bed.Diagnose("kelvra-ftp-slices.service");
  visitsFromOutside("dave_prefix", pw, "10.78.0.8", "10.78.0.1", 5, -1, 4);
  // The IPv4 holders and flood gone (the node's bound is not what is
  // tried here), the IPv6 ones.
  BedResult six = bed.Sh(
      "touch /tmp/far.end /tmp/flood4.end; for i in $(seq 300); do ss -Htn state established '( sport = :21 )' | "
      "grep -q 10.78.0 || break; sleep 0.1; done; " +
      churnOutside("fd78::1", "fd78::2,fd78:0:0:1::2", 5, "/tmp/far6") +
      churnInPlace("nft list set inet kelvra_ftp_waiting prefixes6_48 2>/dev/null | grep -q 'fd78::'") +
      " || exit 1; " + floodOutside("fd78::1", "fd78:1::3,fd78:1::*", 200, "/tmp/flood6") + "exit 0");
  ASSERT_EQ(six.status, 0) << six.out << bed.Diagnose("kelvra-ftp-slices.service");
  EXPECT_EQ(bed.Sh("nft list set inet kelvra_ftp_waiting prefixes6_32").out.find("fd78::"), std::string::npos)
      << "the /32 is held by one /48";
  visitsFromOutside("dave_prefix", pw, "fd78:1::2", "[fd78::1]", 5, -1, 4);
}

// SYNs forged from random addresses of a held /24, thousands a second,
// while the /24's holders keep its bound of ten, reopening each connection
// the daemon ends, fill only the /24's share of the handshakes the gate
// keeps for those held (as many as a flood of two minutes at the share's
// pace), not the whole table: an office's address, held for the five bare
// connections its clients keep there, is answered on its own share, and
// its visitor logs in every time; so does a visitor from a /24 not held.
TEST_F(FTPInBed, SynsForgedInAHeldPrefixFillOnlyItsShareOfAnsweredHandshakes) {
  Bed& bed = Bed::Shared();
  std::string pw;
  std::optional<Undo> putBack;
  ASSERT_NO_FATAL_FAILURE(fromOutside("dave_full", pw, putBack));
  const std::string kept = "$(nft list set inet kelvra_ftp_waiting answered4 | tr , '\\n' | grep -c expires)";
  BedResult held = bed.Sh(
      "rm -f /tmp/far* /tmp/near* /tmp/flood*; for a in 5 6; do ip -n kvftpout addr add 10.78.0.$a/16 dev kvftpo1; "
      "done; " +
      churnOutside("10.78.0.1", "10.78.0.5,10.78.0.6", 5, "/tmp/far") +
      churnOutside("10.78.0.1", "10.78.1.3", 5, "/tmp/near") +
      churnInPlace("{ t=$(nft list table inet kelvra_ftp_waiting 2>/dev/null); case \"$t\" in *10.78.0.0*) ;; *) "
                   "ok=0 ;; esac; case \"$t\" in *10.78.1.3*) ;; *) ok=0 ;; esac; }"));
  ASSERT_EQ(held.status, 0) << held.out << bed.Diagnose("kelvra-ftp-slices.service");
  // The floods have sent more than twice the 65,535 handshakes they filled
  // the whole table with before each held party had a share of it; the
  // table keeps the /24's share (some 18,000 in two minutes) and the few
  // the others held opened, far fewer.
  BedResult flood = bed.Sh(
      floodOutside("10.78.0.1", "10.78.0.*", 4000, "/tmp/flood") +
      floodOutside("10.78.0.1", "10.78.0.*", 4000, "/tmp/flood2") +
      "while pgrep -f '^python3 /tmp/synflood' >/dev/null; do [ $(($(cat /tmp/flood) + $(cat /tmp/flood2))) -ge "
      "150000 ] && { echo " + kept + "; exit 0; }; sleep 0.5; done; echo \"the floods ended with " + kept +
      " kept\"; exit 1");
  ASSERT_EQ(flood.status, 0) << flood.out << flood.err;
  EXPECT_LT(std::stol(flood.out), 32768) << "the forged SYNs took more than their share";
  loginsFromOutside("dave_full", pw, "10.78.1.3", "10.78.0.1", 5);
  loginsFromOutside("dave_full", pw, "10.78.2.4", "10.78.0.1", 5);
}

// Bytes a client sent prove nothing: twenty holders, one connection each
// from twenty /24s of one /16, each sending USER at once and reopening at
// once when dropped, fill the node's bound; a distant visitor, each of whose
// commands comes 0.3 s after the answer before it, logs in 4 times of 5.
TEST_F(FTPInBed, ADistantVisitorLogsInBesideHoldersThatSendAtOnce) {
  std::string pw;
  std::optional<Undo> putBack;
  ASSERT_NO_FATAL_FAILURE(fromOutside("dave_slow", pw, putBack));
  // In place: each of the twenty holds its connection, and nothing is
  // half open or queued for the daemon.
  ASSERT_NO_FATAL_FAILURE(churnFromHoldersOfOwnPrefixes(20, "USER x"));
  visitsFromOutside("dave_slow", pw, "10.78.0.2", "10.78.0.1", 5, 0.3, 4);
}

// Clients that reopen every dropped connection at once are always younger
// than a slow login: twenty-five holders of twenty-five /24s, one
// connection each, each sending USER at once, keep the node past its
// bound, and what they reopen weighs against them; a visitor 0.7 s late
// before each of AUTH, the TLS handshake, USER and PASS (about 3 s to log
// in) logs in 4 times of 5.
TEST_F(FTPInBed, ASlowLoginLogsInBesideHoldersThatReopenAtOnce) {
  std::string pw;
  std::optional<Undo> putBack;
  ASSERT_NO_FATAL_FAILURE(fromOutside("dave_late3", pw, putBack));
  ASSERT_NO_FATAL_FAILURE(churnFromHoldersOfOwnPrefixes(25, "USER x"));
  visitsFromOutside("dave_late3", pw, "10.78.0.2", "10.78.0.1", 5, 0.7, 4, 0.7);
}

// One outsider is as many holders as it has /64s: sixty of one /48, a
// bare connection from each, each reopened at once when dropped, keep the
// /48's share; a visitor of another prefix logs in every time while they
// keep at it.
TEST_F(FTPInBed, AVisitorLogsInBesideSixtyReconnectingSixtyFoursOfOnePrefix) {
  Bed& bed = Bed::Shared();
  std::string pw;
  std::optional<Undo> putBack;
  ASSERT_NO_FATAL_FAILURE(fromOutside("dave_wide", pw, putBack));
  ASSERT_NO_FATAL_FAILURE(churnFromSixtyOfOnePrefix());
  const std::vector<long> before = churnFigures("/tmp/far");
  loginsFromOutside("dave_wide", pw, "fd79::2", "[fd79::1]", 5);
  // And they kept at it meanwhile: opened at their pace, or unanswered.
  BedResult kept = bed.Sh(churnMovesOn("/tmp/far", before));
  EXPECT_EQ(kept.status, 0) << kept.out;
}

// However late the mover's next pass comes, those held take no more of
// the daemon than the room its last pass left them: with the mover
// stopped, the sixty /64s of one /48 go on opening at their pace, the
// daemon keeps five of its instances free beside them, and a visitor from
// elsewhere logs in every time.
TEST_F(FTPInBed, HeldClientsLeaveTheDaemonRoomWhileTheMoverIsStopped) {
  Bed& bed = Bed::Shared();
  std::string pw;
  std::optional<Undo> putBack;
  ASSERT_NO_FATAL_FAILURE(fromOutside("dave_late", pw, putBack));
  ASSERT_NO_FATAL_FAILURE(churnFromSixtyOfOnePrefix());
  Undo thaw([&bed] { bed.Exec({"systemctl", "kill", "-s", "SIGCONT", "kelvra-ftp-slices.service"}); });
  ASSERT_EQ(bed.Exec({"systemctl", "kill", "-s", "SIGSTOP", "kelvra-ftp-slices.service"}).status, 0);
  // Ten handshakes of theirs wait half open meanwhile, their final ACKs
  // dropped: without the room they would have come into the daemon.
  BedResult waited = bed.Sh(std::string(kWhileChurning) +
                            "[ $(ss -Htn state syn-recv '( sport = :21 )' | grep -c fd78:) -ge 10 ] && exit 0; sleep 0.1; "
                            "done; ss -tn '( sport = :21 )' | head -40; exit 1");
  ASSERT_EQ(waited.status, 0) << waited.out;
  BedResult forks = bed.Sh("m=$(systemctl show -P MainPID proftpd.service); wc -w </proc/$m/task/$m/children");
  EXPECT_LE(std::stoi(forks.out), 25) << bed.Sh("nft list set inet kelvra_ftp_waiting room").out;
  loginsFromOutside("dave_late", pw, "fd79::2", "[fd79::1]", 5);
}

// Every local user connecting over loopback comes from 127.0.0.1: 28 of
// them with a bare connection each leave root's login from there working
// every time, each counted as herself, not as the address they share.
TEST_F(FTPInBed, LocalUsersOverLoopbackAreCountedEachAsHerself) {
  Bed& bed = Bed::Shared();
  certificate("ec");
  Undo putBack([&bed] {
    bed.Sh("touch /tmp/loop.end; for i in $(seq 50); do pgrep -f '^python3 /tmp/loop\\.py' >/dev/null || break; "
           "sleep 0.1; done; for i in $(seq 28); do userdel ftploop$i; done; rm -f /tmp/loop*");
    kelvctl({"ftp", "remove", "dave_loop", "--account", "dave"});
  });
  std::string pw;
  ASSERT_NO_FATAL_FAILURE(loginBesideTheMover("dave_loop", pw));
  // One connection of each user that reads the greeting and sends nothing,
  // held until /tmp/loop.end appears (60 s at most); /tmp/loop.<n> written
  // once the n-th has read it.
  bed.WriteFile("/tmp/loop.py",
                "import os, pwd, socket, sys, time\n"
                "for i in range(1, 29):\n"
                "    if os.fork() == 0:\n"
                "        u = pwd.getpwnam('ftploop%d' % i)\n"
                "        os.setgroups([]); os.setgid(u.pw_gid); os.setuid(u.pw_uid)\n"
                "        s = socket.create_connection(('127.0.0.1', 21), 10)\n"
                "        s.recv(100)\n"
                "        open('/tmp/loop.%d' % i, 'w').close()\n"
                "        for _ in range(600):\n"
                "            if os.path.exists('/tmp/loop.end'):\n"
                "                break\n"
                "            time.sleep(0.1)\n"
                "        os._exit(0)\n",
                0644);
  BedResult start = bed.Sh(
      "rm -f /tmp/loop.[0-9]* /tmp/loop.end; for i in $(seq 28); do useradd -M ftploop$i || exit 1; done; "
      "setsid python3 /tmp/loop.py </dev/null >/tmp/loop.log 2>&1 & "
      "for i in $(seq 300); do [ $(ls /tmp/loop.[0-9]* 2>/dev/null | wc -l) = 28 ] && break; sleep 0.1; done; "
      "[ $i = 300 ] && { cat /tmp/loop.log; exit 1; }; "
      // Then settled: at most the node's 20 still open, five looks running.
      "n=0; for i in $(seq 300); do c=$(ss -Htn state established '( dport = :21 )' | wc -l); "
      "if [ $c -le 20 ]; then n=$((n + 1)); [ $n = 5 ] && exit 0; else n=0; fi; sleep 0.1; done; echo $c; exit 1");
  ASSERT_EQ(start.status, 0) << start.out << start.err;
  for (int i = 0; i < 10; i++) {
    BedResult list = curl("dave_loop", pw, "/");
    EXPECT_EQ(list.status, 0) << "login " << i << ": " << list.err;
    EXPECT_NE(list.out.find("site"), std::string::npos) << list.out;
  }
}

// A reseller's accounts are one party: 28 of them over loopback, one
// connection each that sends USER at once and reopens at once when
// dropped, keep the party's share, not the node's; a login from loopback,
// each of whose commands comes 0.3 s after the answer before it, works 4
// times of 5.
TEST_F(FTPInBed, AResellersAccountsOverLoopbackAreOneParty) {
  Bed& bed = Bed::Shared();
  certificate("ec");
  Undo putBack([&bed] {
    bed.Sh("touch /tmp/res.end; for i in $(seq 50); do pgrep -f '^python3 /tmp/res\\.py' >/dev/null || break; "
           "sleep 0.1; done; for i in $(seq 28); do userdel ftpres$i; rm -f /etc/kelvra/accounts/ftpres$i.yaml; done; "
           "rm -f /etc/kelvra/accounts/ftpres.yaml /tmp/res* /tmp/visit.py");
    kelvctl({"ftp", "remove", "dave_res", "--account", "dave"});
  });
  std::string pw;
  ASSERT_NO_FATAL_FAILURE(loginBesideTheMover("dave_res", pw));
  // Each account's client: connect, read the greeting, send USER, and again
  // once the server closed it, until /tmp/res.end appears (60 s at most).
  bed.WriteFile("/tmp/res.py",
                "import os, pwd, socket, time\n"
                "for i in range(1, 29):\n"
                "    if os.fork() == 0:\n"
                "        u = pwd.getpwnam('ftpres%d' % i)\n"
                "        os.setgroups([]); os.setgid(u.pw_gid); os.setuid(u.pw_uid)\n"
                "        start = time.monotonic()\n"
                "        while time.monotonic() - start < 60 and not os.path.exists('/tmp/res.end'):\n"
                "            try:\n"
                "                s = socket.create_connection(('127.0.0.1', 21), 5)\n"
                "                s.recv(100)\n"
                "                s.sendall(b'USER x\\r\\n')\n"
                "                open('/tmp/res.%d' % i, 'w').close()\n"
                "                s.settimeout(1)\n"
                "                while not os.path.exists('/tmp/res.end'):\n"
                "                    try:\n"
                "                        if not s.recv(100):\n"
                "                            break\n"
                "                    except socket.timeout:\n"
                "                        pass\n"
                "                s.close()\n"
                "            except OSError:\n"
                "                time.sleep(0.01)\n"
                "        os._exit(0)\n",
                0644);
  // The visitor, as in visitsFromOutside, from loopback.
  writeVisitor();
  BedResult start = bed.Sh(
      "rm -f /tmp/res.[0-9]* /tmp/res.end; printf 'username: ftpres\\ntype: reseller\\nstate: active\\n' "
      ">/etc/kelvra/accounts/ftpres.yaml; for i in $(seq 28); do useradd -M ftpres$i || exit 1; "
      "printf 'username: ftpres%s\\ntype: user\\nowner: ftpres\\nstate: active\\n' $i "
      ">/etc/kelvra/accounts/ftpres$i.yaml; done; "
      "setsid python3 /tmp/res.py </dev/null >/tmp/res.log 2>&1 & "
      "for i in $(seq 300); do [ $(ls /tmp/res.[0-9]* 2>/dev/null | wc -l) = 28 ] && break; sleep 0.1; done; "
      "[ $i = 300 ] && { cat /tmp/res.log; exit 1; }; "
      // Then the party held: its users' new connections are refused.
      "for i in $(seq 300); do [ $(nft list set inet kelvra_ftp_waiting callers 2>/dev/null | grep -o expires | "
      "wc -l) -ge 28 ] && exit 0; sleep 0.1; done; nft list set inet kelvra_ftp_waiting callers; exit 1");
  ASSERT_EQ(start.status, 0) << start.out << start.err << bed.Diagnose("kelvra-ftp-slices.service");
  int listed = 0;
  for (int i = 0; i < 5; i++) {
    BedResult list = bed.Exec({"timeout", "20", "python3", "/tmp/visit.py", "dave_res", pw, "127.0.0.1", "127.0.0.1",
                               "0.3"});
    listed += list.status == 0 && list.out.find("site") != std::string::npos;
  }
  EXPECT_GE(listed, 4) << bed.Sh("journalctl -u kelvra-ftp-slices.service -o cat | tail -8").out;
}

// The daemon's own bound of an address counts logins, and holds a
// stranger, not loopback: with the mover stopped, a login beside eleven
// bare connections of its address works, the eleventh login of an address
// of the outside is refused, and none of eleven over loopback is.
TEST_F(FTPInBed, TheDaemonsBoundOfAnAddressHoldsStrangersLoginsNotLoopbacks) {
  Bed& bed = Bed::Shared();
  certificate("ec");
  Undo putBack([&bed] {
    dropOutside();
    bed.Exec({"systemctl", "start", "kelvra-ftp-slices.service"});
    kelvctl({"ftp", "remove", "dave_host", "--account", "dave"});
  });
  std::string pw;
  ASSERT_NO_FATAL_FAILURE(loginBesideTheMover("dave_host", pw));
  ASSERT_NO_FATAL_FAILURE(outside());
  ASSERT_EQ(bed.Exec({"systemctl", "stop", "kelvra-ftp-slices.service"}).status, 0);
  // Eleven connections from <source> to <target> held open at once,
  // logged in as <login> <password>, or bare and held until
  // /tmp/far-eleven.end appears (60 s at most): the code of each one's last
  // reply, a line each.
  bed.WriteFile("/tmp/far-eleven.py",
                "import ftplib, os, ssl, sys, time\n"
                "target, source = sys.argv[1], sys.argv[2]\n"
                "held = []\n"
                "for _ in range(11):\n"
                "    f = ftplib.FTP_TLS(context=ssl._create_unverified_context(), timeout=30)\n"
                "    try:\n"
                "        reply = f.connect(target, 21, source_address=(source, 0))\n"
                "        if len(sys.argv) > 3:\n"
                "            reply = f.login(sys.argv[3], sys.argv[4])\n"
                "    except ftplib.Error as e:\n"
                "        reply = str(e)\n"
                "    print(reply[:3], flush=True)\n"
                "    held.append(f)\n"
                "for _ in range(0 if len(sys.argv) > 3 else 600):\n"
                "    if os.path.exists('/tmp/far-eleven.end'):\n"
                "        break\n"
                "    time.sleep(0.1)\n",
                0644);
  const std::string eleven = "python3 /tmp/far-eleven.py ";
  BedResult bare = bed.Sh("rm -f /tmp/far-eleven.end; ip netns exec kvftpout " + eleven +
                          "10.78.0.1 10.78.0.2 >/tmp/far-eleven.out & "
                          "for i in $(seq 300); do [ $(wc -l </tmp/far-eleven.out) = 11 ] && break; sleep 0.1; done; "
                          "ip netns exec kvftpout curl -sS --max-time 60 -u 'dave_host:" + pw +
                          "' --ssl-reqd -k --interface 10.78.0.2 -o /dev/null ftp://10.78.0.1:21/; echo curl $?; "
                          "touch /tmp/far-eleven.end; wait; cat /tmp/far-eleven.out");
  EXPECT_EQ(bare.out, "curl 0\n220\n220\n220\n220\n220\n220\n220\n220\n220\n220\n220\n") << bare.err;
  BedResult far = bed.Sh("ip netns exec kvftpout " + eleven + "10.78.0.1 10.78.0.2 dave_host '" + pw + "'");
  BedResult near = bed.Sh(eleven + "127.0.0.1 127.0.0.1 dave_host '" + pw + "'");
  const std::string logins = "230\n230\n230\n230\n230\n230\n230\n230\n230\n230\n";
  EXPECT_EQ(far.out, logins + "530\n") << far.err;
  EXPECT_EQ(near.out, logins + "230\n") << near.err;
}

}  // namespace
}  // namespace kelvra::testing
