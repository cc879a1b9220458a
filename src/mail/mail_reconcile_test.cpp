// The mail reconcile's order, checks and reload decisions. The daemons'
// tools are recording stand-ins on the front of PATH (this machine has no
// systemd as PID 1 and no mail daemons); the Parts the reconcile calls are
// replaced through its step hooks. Real Postfix, Dovecot and Rspamd on the
// rendered files, and a message from submission to IMAP, are in
// mail_bedtest.cpp.
#include "mail/mail_reconcile.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "base/paths.hpp"
#include "sys/dovecot.hpp"
#include "sys/reload_pending.hpp"
#include "sys/rspamd.hpp"
#include "sys/standin_testing.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::mail {
namespace {

// Compared as one element of `warnings`, so the whole text, inner line break and final newline
// included, has to arrive in a single Warn call. It names the fixture's host name. The escaped
// bytes are the UTF-8 form of the dash; the blank after \x94 ends the escape, where a hex digit
// would be read into it.
const std::string kSnakeoilWarning =
    "[kelvra] warning: no certificate for mail.example.test \xE2\x80\x94 mail falls back to the\n"
    "         self-signed snakeoil certificate. Fix with: kelvctl ssl issue mail.example.test\n";

// Splits at newlines without adding an empty element for a final newline: "a\n\nb\n" gives "a",
// "", "b", and an empty text gives an empty list. `Calls().back()` relies on this to be the last
// call rather than an empty string.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    // A last line without a newline ends at the text's end. `pos` then becomes size + 1, which
    // ends the loop.
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

// The account is "bob", the one key in the fixture's account map. Mail "local" means delivery on
// this node, while "remote" keeps the domain out of the node's mail domains. SSL, Wildcard and
// Aliases are left for a test to set.
state::Domain domain(const std::string& name, const std::string& mail = "local") {
  state::Domain d;
  d.Name = name;
  d.Account = "bob";
  d.Mail = mail;
  return d;
}

// One file's content hash, mode and modification time.
struct FileMark {
  // The hash and mode alone would miss a file rewritten with the same content. The modification
  // time catches that, which is how the tests tell "left alone" from "written again".
  size_t hash;
  unsigned mode;
  int64_t mtime;
  bool operator==(const FileMark&) const = default;
};

// Every test gets a root directory of its own, tool scripts that log their calls, and step hooks
// steered by the members below. A test changes `node`, `domains` or those members, calls Run, and
// then reads the log, the warnings and the files under the root.
class MailReconcile : public ::testing::Test {
 protected:
  // The hooks and tools replaced here are what reconcileMail reaches outside itself through, so
  // each must be in place before the first Run. The hooks are saved first, since they belong to
  // the process and not to the fixture.
  void SetUp() override {
    // Each stand-in records its call and fails when the call is listed in
    // the fail file. postmap writes the .db (as the real one does, so the
    // kernel stamps it); the two checks refuse a file
    // holding a line that starts with "broken".
    auto tool = [&](const std::string& name, const std::string& extra = "") {
      // The call is logged before the fail file is looked up, so a refused call is still the last
      // one in the log. grep -xF compares whole lines literally, so arguments must match to the
      // letter. Without a fail file grep fails quietly and the tool goes on to `extra`, whose exit
      // status becomes the tool's.
      tools.Add(name, "echo \"" + name + " $*\" >> \"$LOG\"\n" +
                          std::string("if grep -qxF \"") + name + " $*\" '" + fails() +
                          "' 2>/dev/null; then echo \"" + name + ": refused\" >&2; exit 1; fi\n" + extra);
    };
    tool("chown");
    tool("chmod");
    // The empty loop leaves `t` at the last argument, and `${t#hash:}` drops the map type.
    // "postmap -F hash:/x" and "postmap /x" therefore both write /x.db. The content is the same
    // each time, so only the modification time shows that a table was compiled again.
    tool("postmap", "for t; do :; done; echo db > \"${t#hash:}.db\"");
    // The script reads main.cf when it is called, so it judges what the run has just written. The
    // path is put into the script here, with the test's root in it.
    tool("postfix", "if grep -q '^broken' '" + paths::At("/etc/postfix/main.cf") +
                        "'; then echo 'postfix/postconf: fatal: broken setting' >&2; exit 1; fi");
    tool("doveconf", "if grep -q '^broken' '" + paths::At("/etc/dovecot/dovecot.conf") +
                         "'; then echo 'doveconf: Fatal: broken setting' >&2; exit 1; fi");
    // `cat` fails as it would for a unit systemd does not know, and every other verb succeeds.
    // That agrees with the expected calls naming redis-server, the unit keyValueUnit falls back to
    // where there is no valkey-server.
    tool("systemctl", "[ \"$1\" = cat ] && exit 1; exit 0");

    node.Hostname = "mail.example.test";
    node.Roles = {"db", "mail"};
    node.Store.Backend = "postgres";
    // One domain delivered here and one elsewhere: the postsrsd lists expected below name
    // shop.test and leave out away.test.
    domains = {domain("shop.test"), domain("away.test", "remote")};
    bob.Username = "bob";
    bob.State = "active";
    // The map holds a pointer to the member `bob`, so a later change to `bob` is seen by the next
    // Run without touching the map.
    accounts = {{"bob", &bob}};

    // A copy of the hooks in use, taken before `s`, a reference to the very same object,
    // overwrites its members. TearDown needs this copy to put them back.
    saved = mailReconcileSteps();
    MailReconcileSteps& s = mailReconcileSteps();
    s.ensureDB = [this](const opreg::Ctx&) { return hook("ensureDB"); };
    s.sync = [this](const std::vector<state::Domain>&, const AccountMap&) { return hook("sync"); };
    s.autoresponders = [this](const opreg::Ctx&) { return hook("autoresponders"); };
    s.dbPassword = [this]() -> base::Result<std::string> {
      if (base::Error err = hook("dbPassword")) return base::Fail(err);
      return std::string("s3cret");
    };
    // Answers whether `name` is in `changes`, read at call time, so a test can insert or erase a
    // name between runs. An error wins over the answer. The hooks below capture this lambda by
    // value because they are called after SetUp has returned and its locals are gone.
    auto changed = [this](const std::string& name) -> base::Result<bool> {
      if (base::Error err = hook(name)) return base::Fail(err);
      return changes.count(name) > 0;
    };
    s.relayClientMaps = [changed](const state::NodeState&) { return changed("relayClientMaps"); };
    s.lists = [changed](const opreg::Ctx&) { return changed("lists"); };
    s.reports = [changed](const opreg::Ctx&, const state::NodeState&, const std::vector<state::Domain>&) {
      return changed("reports");
    };
    // Empty addresses: neither a webmail address nor a relay door is in force in these tests.
    s.webmailIP = [](const opreg::Ctx*, const state::NodeState&) { return std::string(); };
    s.relayIP = [](const opreg::Ctx*, const state::NodeState&) { return std::string(); };
    // Keeps the account names the reconcile hands to the spam filter, so a test can compare them
    // with the account map.
    s.filter = [this, changed](const opreg::Ctx&, const state::NodeState&, const std::vector<std::string>& names) {
      filterAccounts = names;
      return changed("filter");
    };
    s.learning = [changed](const opreg::Ctx&) { return changed("learning"); };
    s.sendDoor = [this](const opreg::Ctx&) { doorEnsured++; };
    s.sessionSlices = [this](const opreg::Ctx&) { moverEnsured++; };
    // Records the `wait` flag before deciding the answer, so failed checks are listed too. Each
    // failure uses up one of `listenFailures`: with 1, the check before Postfix is touched fails
    // and the one after it passes; with 2, both fail.
    s.postfixListens = [this](bool wait) -> base::Error {
      listenChecks.push_back(wait);
      if (listenFailures == 0) return {};
      listenFailures--;
      return base::New("Postfix does not listen on 0.0.0.0:25 as inet_interfaces = all says");
    };

    savedRspamd = sys::rspamdHooks();
    // Probes are counted whether they succeed or not, and `milterDown` decides the answer.
    sys::rspamdHooks().probe = [this]() -> base::Error {
      probes++;
      return milterDown ? base::New("connection refused") : base::Error{};
    };
    // Time as the Rspamd code sees it moves only when that code sleeps. A wait for a milter that
    // never answers thus reaches its deadline at once instead of holding up the test.
    sys::rspamdHooks().now = [this] { return clock; };
    sys::rspamdHooks().sleep = [this](std::chrono::steady_clock::duration d) { clock += d; };
    savedDovecot = sys::dovecotHooks();
    // Says yes at the first question, so no test waits for Dovecot; the count shows that the
    // question was asked.
    sys::dovecotHooks().serves = [this] {
      servesAsked++;
      return true;
    };
  }
  // The hooks are shared by the whole process and the lambdas set above hold `this`. Leaving them
  // in place would let a later test call into a destroyed fixture.
  void TearDown() override {
    mailReconcileSteps() = saved;
    sys::rspamdHooks() = savedRspamd;
    sys::dovecotHooks() = savedDovecot;
  }

  std::string fails() const { return tools.dir() + "/fails"; }
  // `call` is the full logged line, arguments and root prefix included, which is why callers pass
  // paths through rooted(). An empty `call` writes a blank line, which matches no call, so nothing
  // is refused.
  void failOn(const std::string& call) { testing::WriteFile(fails(), call + "\n"); }
  void failNothing() { ::unlink(fails().c_str()); }
  // Run does not reset these two, unlike `probes` and `servesAsked`. They add up over all runs of
  // a test, so after two runs a value of 2 means once per run.
  int doorEnsured = 0, moverEnsured = 0;
  // The next checks of Postfix's listeners that fail, and every check asked
  // (true: with a wait).
  int listenFailures = 0;
  std::vector<bool> listenChecks;
  // At most one hook fails at a time, the one named in `failing`. While `failing` is empty none
  // does, since no hook has an empty name. The text "<name> broke" lets a test see which prefix
  // the reconcile puts before it.
  base::Error hook(const std::string& name) { return failing == name ? base::New(name + " broke") : base::Error{}; }

  // Clears the warnings, the call log and the two probe counters first, so what a test reads
  // afterwards belongs to the latest run alone. Files, pending marks and `clock` carry over, which
  // is what makes a second run in the same test see a converged node.
  base::Error Run() {
    warnings.clear();
    ::unlink(tools.Log().c_str());
    probes = servesAsked = 0;
    opreg::Ctx ctx{.Warn = [this](const std::string& w) { warnings.push_back(w); }};
    return reconcileMail(ctx, node, domains, accounts);
  }
  std::vector<std::string> Calls() { return lines(tools.Calls()); }
  // The calls that start, reload or restart a daemon.
  std::vector<std::string> Daemons() {
    // `systemctl cat` is left out because it only asks about a unit and changes no daemon. The
    // reload of fail2ban does count, so tests that expect "nothing reloaded" have to allow for it.
    std::vector<std::string> out;
    for (const std::string& c : Calls())
      if (c.starts_with("systemctl ") && !c.starts_with("systemctl cat ")) out.push_back(c);
    return out;
  }
  // Takes the path as the daemons know it and adds the test's root, so tests can write plain /etc
  // paths.
  std::string Read(const std::string& path) { return testing::ReadFile(paths::At(path)); }
  bool Exists(const std::string& path) {
    struct stat st {};
    return ::stat(paths::At(path).c_str(), &st) == 0;
  }
  // Every file below the root's /etc, with its hash, mode and mtime.
  std::map<std::string, FileMark> Marks() {
    // Walks the tree with a list of directories still to read instead of recursion. A directory
    // that can't be read is skipped. The order of the walk doesn't matter, as the map sorts by
    // path and two results can be compared directly.
    std::map<std::string, FileMark> out;
    std::vector<std::string> dirs = {paths::At("/etc")};
    while (!dirs.empty()) {
      std::string dir = dirs.back();
      dirs.pop_back();
      auto entries = base::ReadDir(dir);
      if (!entries) continue;
      for (const base::DirEntry& e : *entries) {
        std::string path = dir + "/" + e.name;
        if (e.dir) {
          dirs.push_back(path);
          continue;
        }
        struct stat st {};
        ::stat(path.c_str(), &st);
        // The mask drops the file type and keeps the permission bits with setuid, setgid and
        // sticky. The time is folded into nanoseconds, 2 s and 5 ns giving 2000000005, so two
        // writes within one second still differ.
        out[path] = {std::hash<std::string>{}(testing::ReadFile(path)), static_cast<unsigned>(st.st_mode & 07777),
                     static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
      }
    }
    return out;
  }

  testing::ScopedRoot root;
  sys::StandIns tools;
  state::NodeState node;
  std::vector<state::Domain> domains;
  state::Account bob;
  AccountMap accounts;
  // Name of the step hook that is to fail, spelled as SetUp passes it to hook(). A misspelt name
  // fails nothing.
  std::string failing;
  // Names of the step hooks that report a change. Only those built on `changed` look here:
  // relayClientMaps, lists, reports, filter and learning.
  std::set<std::string> changes;
  std::vector<std::string> filterAccounts;
  std::vector<std::string> warnings;
  bool milterDown = false;
  int probes = 0, servesAsked = 0;
  std::chrono::steady_clock::time_point clock{};
  MailReconcileSteps saved;
  sys::RspamdHooks savedRspamd;
  sys::DovecotHooks savedDovecot;
};

// Built from the same table list the code under test uses, in its order, so a new SQL table needs
// no change here. The entries are bare names such as "aliases"; unrooted() shortens the logged
// calls to the same form.
const std::vector<std::string> kSQLChowns = [] {
  std::vector<std::string> out;
  for (const char* t : kPostfixSQLTables) out.push_back(std::string("chown root:postfix ") + t);
  return out;
}();

// The test's root, which every path the run writes starts with.
std::string rootPrefix() {
  // Asks for a known path and cuts off the four characters of "/etc": "/tmp/x/etc" gives "/tmp/x".
  std::string etc = paths::At("/etc");
  return etc.substr(0, etc.size() - 4);
}

// "@" replaced by the root.
std::string rooted(std::string s) {
  // Each pass looks from the start again, so several "@" in one string are all replaced. This ends
  // only as long as the root's own path contains no "@".
  for (size_t at; (at = s.find('@')) != std::string::npos;) s.replace(at, 1, rootPrefix());
  return s;
}

// The calls with the root's prefix taken out of every path.
std::vector<std::string> unrooted(std::vector<std::string> calls) {
  // Must not be empty: find() would match an empty prefix at 0 every time and the erase loop would
  // never end. The fixture's root provides a real one.
  std::string prefix = rootPrefix();
  for (std::string& c : calls) {
    for (size_t at; (at = c.find(prefix)) != std::string::npos;) c.erase(at, prefix.size());
    // 36 is the length of "chown root:postfix /etc/postfix/sql/" (19 + 17) and 3 that of ".cf".
    // "chown root:postfix /etc/postfix/sql/aliases.cf" has 46 characters, so substr(36, 7) leaves
    // "aliases", the form kSQLChowns uses.
    if (c.starts_with("chown root:postfix /etc/postfix/sql/"))
      c = "chown root:postfix " + c.substr(36, c.size() - 36 - 3);
  }
  return calls;
}

// Compares the complete call list in order for a first and an unchanged run. Any call added,
// dropped or moved in the reconcile shows up here and needs the list changed on purpose.
TEST_F(MailReconcile, FirstRunWritesAndReloadsTheUnchangedRunOnlyStarts) {
  ASSERT_FALSE(Run());
  std::vector<std::string> first = unrooted(Calls());
  std::vector<std::string> want = kSQLChowns;
  want.push_back("postmap -F hash:/etc/postfix/kelvra_sni");
  for (const char* map : {"kelvra_system_aliases", "kelvra_sender_transport", "kelvra_sender_relay",
                          "kelvra_tls_policy", "kelvra_local_senders"})
    want.push_back(std::string("postmap /etc/postfix/") + map);
  // The first run moves Rspamd's workers onto their sockets and gives
  // Postfix listening settings it had none of: restarts.
  for (const char* c : {"chown root:_rspamd /etc/rspamd/local.d/redis.conf", "chown _rspamd:postfix /run/kelvra-rspamd",
                        "chmod 0750 /run/kelvra-rspamd", "chown -R root:_rspamd /etc/kelvra/dkim",
                        "chmod -R u=rwX,g=rX,o= /etc/kelvra/dkim",
                        "systemctl reload-or-restart fail2ban", "postfix check", "doveconf -n",
                        "systemctl start redis-server",
                        "systemctl restart postsrsd", "systemctl restart rspamd",
                        "systemctl reload-or-restart dovecot", "systemctl restart postfix"})
    want.push_back(c);
  EXPECT_EQ(first, want);
  EXPECT_EQ(warnings, std::vector<std::string>{kSnakeoilWarning});
  // The marks set while writing must be gone once the daemons have taken their files, or the next
  // run would reload them again.
  for (const char* d : {"postfix", "dovecot", "rspamd", "postsrsd"}) EXPECT_FALSE(sys::reloadPending(d)) << d;

  std::map<std::string, FileMark> before = Marks();
  ASSERT_FALSE(Run());
  // Equal marks include equal modification times, so files are compared before writing and not
  // merely written with the same content.
  EXPECT_EQ(Marks(), before) << "the unchanged run rewrites nothing";
  // Ownership and mode calls are repeated in every run, which repairs a changed owner even where
  // the content is right. What disappears is the work tied to changed files: the postmap calls,
  // the fail2ban reload and the restarts, which become plain starts.
  want = kSQLChowns;
  for (const char* c : {"chown root:_rspamd /etc/rspamd/local.d/redis.conf", "chown _rspamd:postfix /run/kelvra-rspamd",
                        "chmod 0750 /run/kelvra-rspamd", "chown -R root:_rspamd /etc/kelvra/dkim",
                        "chmod -R u=rwX,g=rX,o= /etc/kelvra/dkim",
                        "postfix check", "doveconf -n", "systemctl start redis-server", "systemctl start postsrsd", "systemctl start rspamd",
                        "systemctl start dovecot", "systemctl start postfix"})
    want.push_back(c);
  EXPECT_EQ(unrooted(Calls()), want);
  // Run resets this counter, so both answers belong to the second run alone, while the door and
  // mover counts below span both runs.
  EXPECT_EQ(probes, 2) << "two milter answers";
  EXPECT_EQ(doorEnsured, 2) << "the mail door after Postfix, in every run";
  EXPECT_EQ(moverEnsured, 2) << "the mover of Dovecot's sessions, in every run";
  EXPECT_EQ(servesAsked, 1) << "Dovecot confirmed serving";
  EXPECT_EQ(warnings, std::vector<std::string>{kSnakeoilWarning}) << "the warning once per run";
  EXPECT_EQ(filterAccounts, std::vector<std::string>{"bob"});
}

// On Dovecot 2.3 the webmail sign-on's master query goes to a file of its
// own, 0600 like the other SQL file; without the sign-on, or on 2.4, no such
// file keeps the password.
TEST_F(MailReconcile, Dovecot23SignOnFile) {
  const std::string file = "/etc/kelvra/rendered/dovecot/sql-master.conf";
  // The answer picks the Dovecot configuration form. The later runs of this test swap the script,
  // so the version has to be asked for again in each run.
  tools.Add("dovecot", "[ \"$1\" = --version ] && echo '2.3.19.1 (9b53102964)'");
  node.Webapps.Webmail = "roundcube";
  ASSERT_FALSE(Run());
  struct stat st {};
  ASSERT_EQ(::stat(paths::At(file).c_str(), &st), 0);
  // The file holds the database password, so nobody but its owner may read it.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_NE(Read(file).find(" password=s3cret\npassword_query = SELECT s.password FROM sso_master_users"),
            std::string::npos)
      << Read(file);
  EXPECT_NE(Read("/etc/dovecot/dovecot.conf").find("  args = " + file + "\n  master = yes\n"), std::string::npos);
  // Switching the webmail off has to remove the file and the passdb that names it together. A
  // passdb left behind would point Dovecot at a file that is gone.
  node.Webapps.Webmail.clear();
  ASSERT_FALSE(Run());
  EXPECT_FALSE(Exists(file));
  EXPECT_EQ(Read("/etc/dovecot/dovecot.conf").find("master = yes"), std::string::npos);
  // Brings the file back first, so that its absence after the change to 2.4 shows a removal and
  // not merely that it was never written.
  node.Webapps.Webmail = "roundcube";
  ASSERT_FALSE(Run());
  ASSERT_TRUE(Exists(file));
  tools.Add("dovecot", "[ \"$1\" = --version ] && echo '2.4.1-4 (7d8c0e5759)'");
  ASSERT_FALSE(Run());
  EXPECT_FALSE(Exists(file)) << "2.4 reads its master query from dovecot.conf";
  EXPECT_NE(Read("/etc/dovecot/dovecot.conf").find("passdb sso_master {"), std::string::npos);
}

TEST_F(MailReconcile, RenderedFilesModesAndData) {
  ASSERT_FALSE(Run());
  struct stat st {};
  // Files with a password or key in them are closed to other users: 0640 where the daemon's group
  // must read, else 0600. kelvra_sni.db is among them because `postmap -F` copies the private keys
  // into it. The chmod script only logs, so these modes are not that tool's doing.
  for (auto [path, mode] : std::vector<std::pair<std::string, unsigned>>{
           {"/etc/postfix/sql/domains.cf", 0640},
           {"/etc/postfix/sql/relay-senders.cf", 0640},
           {"/etc/postfix/kelvra_sni", 0600},
           {"/etc/postfix/kelvra_sni.db", 0600},
           {"/etc/postfix/main.cf", 0644},
           {"/etc/kelvra/rendered/dovecot/sql.conf", 0600},
           {"/etc/dovecot/dovecot.conf", 0644},
           {"/etc/rspamd/local.d/milter_headers.conf", 0644},
           {"/etc/rspamd/local.d/logging.inc", 0644},
           {"/etc/rspamd/local.d/redis.conf", 0640},
           {"/etc/postsrsd.conf", 0644},
           {"/etc/fail2ban/filter.d/kelvra-rspamd.conf", 0644}}) {
    // An assertion rather than an expectation: after a failed stat `st` would still hold the
    // previous file's mode.
    ASSERT_EQ(::stat(paths::At(path).c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 07777, mode) << path;
  }
  EXPECT_FALSE(Exists("/etc/rspamd/local.d/antivirus.conf")) << "without ClamAV";
  // Rspamd logs to the journal, where the statistics and fail2ban read it.
  EXPECT_TRUE(Read("/etc/rspamd/local.d/logging.inc").ends_with("\ntype = \"console\";\n"));
  // Rspamd logs in to the store once the store has the spam filter's secret.
  EXPECT_EQ(Read("/etc/rspamd/local.d/redis.conf").find("password"), std::string::npos);
  // Only the secret file changes here, not the node state, so the next run must read it anew. The
  // newline at its end may not reach the quoted value.
  testing::WriteFile(paths::At("/etc/kelvra/secrets/object-cache/default.pass"), "f1lter-Secret\n");
  ASSERT_FALSE(Run());
  EXPECT_NE(Read("/etc/rspamd/local.d/redis.conf").find("\npassword = \"f1lter-Secret\";\n"), std::string::npos)
      << Read("/etc/rspamd/local.d/redis.conf");
  std::string sql = Read("/etc/postfix/sql/domains.cf");
  EXPECT_NE(sql.find("password = s3cret"), std::string::npos) << sql;
  EXPECT_NE(sql.find("hosts = unix:/var/run/postgresql"), std::string::npos) << sql;
  EXPECT_NE(Read("/etc/kelvra/rendered/dovecot/sql.conf").find("/var/run/postgresql"), std::string::npos);
  std::string main = Read("/etc/postfix/main.cf");
  EXPECT_NE(main.find("/etc/ssl/certs/ssl-cert-snakeoil.pem"), std::string::npos);
  EXPECT_NE(main.find("pgsql:/etc/postfix/sql/"), std::string::npos);
  EXPECT_NE(Read("/etc/postsrsd.conf").find("\"shop.test\", \"mail.example.test\""), std::string::npos)
      << "local domains, then the host name";

  // An empty backend selects the MySQL form: the map type in main.cf and the socket in both the
  // Postfix and Dovecot queries have to change together.
  node.Store.Backend = "";
  ASSERT_FALSE(Run());
  EXPECT_NE(Read("/etc/postfix/sql/domains.cf").find("unix:/run/mysqld/mysqld.sock"), std::string::npos);
  EXPECT_NE(Read("/etc/postfix/main.cf").find("mysql:/etc/postfix/sql/"), std::string::npos);
  EXPECT_NE(Read("/etc/kelvra/rendered/dovecot/sql.conf").find("/run/mysqld/mysqld.sock"), std::string::npos);
}

// Every step that can stop, with its message; nothing is started or
// reloaded after it.
TEST_F(MailReconcile, EveryStopAndItsMessage) {
  // In every case just one of `hook` and `call` is set. `want` is the start of the error message,
  // and "@" stands for the test's root, which is not known until the test runs.
  struct Case {
    const char* hook;  // a Part the reconcile calls
    const char* call;  // or a tool call
    std::string want;
  } cases[] = {
      {"ensureDB", "", "mail database: ensureDB broke"},
      {"sync", "", "mail state sync: sync broke"},
      {"autoresponders", "", "autoresponders: autoresponders broke"},
      {"dbPassword", "", "dbPassword broke"},
      {"", "chown root:postfix @/etc/postfix/sql/aliases.cf", "chown root:postfix @/etc/postfix/sql/aliases.cf: "},
      {"", "postmap -F hash:@/etc/postfix/kelvra_sni", "postmap -F hash:@/etc/postfix/kelvra_sni: "},
      {"", "postmap @/etc/postfix/kelvra_tls_policy", "postmap @/etc/postfix/kelvra_tls_policy: "},
      {"relayClientMaps", "", "relayClientMaps broke"},
      {"lists", "", "mailing lists: lists broke"},
      {"reports", "", "report addresses: reports broke"},
      {"filter", "", "mail filter: filter broke"},
      {"learning", "", "spam learning: learning broke"},
      {"", "postfix check", "postfix check failed: postfix check: "},
      {"", "doveconf -n", "dovecot config invalid: doveconf -n: "},
      {"", "systemctl start redis-server", "systemctl start redis-server: "},
      {"", "systemctl restart postsrsd", "systemctl restart postsrsd: "},
      {"", "systemctl restart rspamd", "systemctl restart rspamd: "},
      {"", "systemctl reload-or-restart dovecot", "systemctl reload-or-restart dovecot: "},
      {"", "systemctl restart postfix", "systemctl restart postfix: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    failing = c.hook;
    // For the hook cases this writes a blank line, which refuses no call, just as an empty `hook`
    // above fails no step.
    failOn(rooted(c.call));
    base::Error err = Run();
    ASSERT_TRUE(err);
    // Only the start is compared, because the tool's own output follows the last colon.
    EXPECT_TRUE(err.Message().starts_with(rooted(c.want))) << err.Message();
    std::vector<std::string> daemons = Daemons();
    std::string last = daemons.empty() ? "" : daemons.back();
    // A refused systemctl call is logged before it fails, so it must be the last one, with no
    // daemon touched after it. In the other cases the run stops before any mail daemon is started;
    // only fail2ban may have been reloaded, as that comes before the configuration checks.
    if (std::string(c.call).starts_with("systemctl "))
      EXPECT_EQ(last, c.call) << "the failing call is the last one";
    else
      for (const std::string& d : daemons) EXPECT_EQ(d, "systemctl reload-or-restart fail2ban");
    failing.clear();
    failNothing();
    // Start again from a node that has nothing written, so every case sees
    // a first run.
    ASSERT_EQ(std::system(("rm -rf '" + paths::At("/etc") + "' '" + paths::At("/var") + "'").c_str()), 0);
  }
}

// Postfix must not be started against a milter that doesn't answer. The first run converges the
// node, so the second would merely start everything, and Rspamd's start being the last call shows
// that Dovecot and Postfix were not reached.
TEST_F(MailReconcile, MilterNotAnsweringStopsBeforeDovecotAndPostfix) {
  ASSERT_FALSE(Run());
  milterDown = true;
  base::Error err = Run();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("Postfix defers every message"), std::string::npos) << err.Message();
  EXPECT_EQ(Daemons().back(), "systemctl start rspamd");
}

// A configuration the check refuses is kept beside as .rejected and the
// previous files are back; no daemon is touched, and the run after the fix
// reloads what changed.
TEST_F(MailReconcile, RefusedConfigurationIsPutBack) {
  ASSERT_FALSE(Run());
  // The postmap script writes the same bytes every time, so the later comparison with this mark
  // rests on the modification time: a different mark means the table was compiled again.
  auto dbBefore = Marks()[paths::At("/etc/postfix/kelvra_sni.db")];

  struct Case {
    std::string tmpl, path, message;
  } cases[] = {
      {"postfix/main.cf.tmpl", "/etc/postfix/main.cf", "postfix check failed: postfix check: "},
      {"dovecot/kelvra.conf.tmpl", "/etc/dovecot/dovecot.conf", "dovecot config invalid: doveconf -n: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string good = Read(c.path);
    // A template in this directory is used in place of the built-in one. Rendered, it yields
    // "broken_setting = mail.example.test", and the leading "broken" is what the check scripts
    // refuse.
    std::string custom = paths::TemplatesCustom() + "/" + c.tmpl;
    testing::WriteFile(custom, "broken_setting = {{.Hostname}}\n");
    // A new SNI entry changes a compiled table in the same run.
    domains[0].SSL = true;
    // The chain file is enough for mailSNI to list the domain. The entry goes into both Postfix's
    // table and dovecot.conf, so each case has changed files for both daemons.
    testing::WriteFile(paths::At("/etc/kelvra/ssl/shop.test/fullchain.pem"), "cert");
    base::Error err = Run();
    ASSERT_TRUE(err);
    std::string rejected = paths::At(c.path) + ".rejected";
    EXPECT_TRUE(err.Message().starts_with(c.message)) << err.Message();
    EXPECT_NE(err.Message().find("the refused files are kept as "), std::string::npos) << err.Message();
    EXPECT_NE(err.Message().find(rejected), std::string::npos) << err.Message();
    EXPECT_EQ(Read(c.path + ".rejected"), "broken_setting = mail.example.test\n");
    EXPECT_EQ(Read(c.path), good) << "the previous file is back";
    struct stat st {};
    ASSERT_EQ(::stat(rejected.c_str(), &st), 0);
    // The kept copy is closed to other users whatever the mode of the original, which is 0644 for
    // both files here.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    for (const std::string& d : Daemons()) EXPECT_EQ(d, "systemctl reload-or-restart fail2ban") << "nothing reloaded";
    // The Postfix check comes first. When it refuses, Dovecot's new files are written but not yet
    // checked, so they stay and remain marked. When Dovecot's check refuses, Postfix's files have
    // already passed and wait for their reload.
    if (c.path == "/etc/postfix/main.cf") {
      EXPECT_EQ(Read("/etc/postfix/kelvra_sni"), "# Kelvra \xE2\x80\x94 generated by kelvctl.\n")
          << "the SNI table put back too";
      // Putting the text of the table back is not enough, as Postfix reads the .db, which still
      // held the refused run's entries. It has to be compiled again from the restored text.
      EXPECT_NE(Calls().back().find("postmap"), std::string::npos) << "and compiled again";
      EXPECT_NE(Marks()[paths::At("/etc/postfix/kelvra_sni.db")], dbBefore);
      EXPECT_FALSE(sys::reloadPending("postfix")) << "Postfix's files are what it loaded";
      EXPECT_TRUE(sys::reloadPending("dovecot")) << "Dovecot's files changed and are unchecked";
    } else {
      EXPECT_FALSE(sys::reloadPending("dovecot"));
      EXPECT_TRUE(sys::reloadPending("postfix")) << "its checked files stay and wait for a reload";
    }
    // Without the custom file the built-in template is used again. SSL is still on, so both
    // daemons get the SNI entry now: one through newly written files, the other through the mark
    // left by the refused run.
    ASSERT_EQ(::unlink(custom.c_str()), 0);
    ASSERT_FALSE(Run());
    std::vector<std::string> daemons = Daemons();
    EXPECT_NE(std::find(daemons.begin(), daemons.end(), "systemctl reload-or-restart postfix"), daemons.end());
    EXPECT_NE(std::find(daemons.begin(), daemons.end(), "systemctl reload-or-restart dovecot"), daemons.end());
    for (const char* d : {"postfix", "dovecot"}) EXPECT_FALSE(sys::reloadPending(d)) << d;
    // Takes the SNI entry out again and converges, so the second case also starts with a table
    // that holds the header alone.
    domains[0].SSL = false;
    ASSERT_FALSE(Run());
  }
}

// A run that wrote files and then stopped leaves the daemons marked; the
// next run reloads them although it finds every file up to date.
TEST_F(MailReconcile, PendingMarksOutliveAStoppedRun) {
  ASSERT_FALSE(Run());
  // A new host name changes a file of every daemon; ClamAV one of Rspamd's.
  node.Hostname = "mx.example.test";
  node.Mail.ClamAV = true;
  // Rspamd comes third in the order, after the store and postsrsd. Failing there leaves one daemon
  // done, one failed and two not reached, which covers the three states a mark can be left in.
  failOn("systemctl reload-or-restart rspamd");
  ASSERT_TRUE(Run());
  EXPECT_EQ(Daemons().back(), "systemctl reload-or-restart rspamd");
  for (const char* d : {"postfix", "dovecot", "rspamd"}) EXPECT_TRUE(sys::reloadPending(d)) << d;
  EXPECT_FALSE(sys::reloadPending("postsrsd")) << "restarted before Rspamd's reload failed";
  failNothing();
  ASSERT_FALSE(Run());
  // No file differs in this run, so the three reloads come from the marks alone. postsrsd, whose
  // mark was cleared before the failure, is only started.
  EXPECT_EQ(Daemons(), (std::vector<std::string>{"systemctl start redis-server", "systemctl start postsrsd",
                                                 "systemctl reload-or-restart rspamd",
                                                 "systemctl reload-or-restart dovecot",
                                                 "systemctl reload-or-restart postfix"}));
  for (const char* d : {"postfix", "dovecot", "rspamd", "postsrsd"}) EXPECT_FALSE(sys::reloadPending(d)) << d;
  // The successful reloads cleared the marks, so a third run is back to plain starts.
  ASSERT_FALSE(Run());
  EXPECT_EQ(Daemons(), (std::vector<std::string>{"systemctl start redis-server", "systemctl start postsrsd",
                                                 "systemctl start rspamd", "systemctl start dovecot",
                                                 "systemctl start postfix"}));
}

// Where the installed postsrsd is 1.x, the node writes the file 1.x reads
// and points Postfix's maps at its tcp tables; 2 keeps its own file and the
// socketmap.
TEST_F(MailReconcile, PostsrsdInTheFormOfItsVersion) {
  // Answers only when the package name is the fourth argument, so this also ties down how the
  // query is called. "1.10-2+b1" counts as 1.x.
  tools.Add("dpkg-query", "[ \"$4\" = postsrsd ] && printf 1.10-2+b1");
  ASSERT_FALSE(Run());
  const std::string main = Read("/etc/postfix/main.cf");
  EXPECT_NE(main.find("\nsender_canonical_maps = tcp:127.0.0.26:1001\n"), std::string::npos) << main;
  EXPECT_NE(main.find("\nrecipient_canonical_maps = tcp:127.0.0.26:1002\n"), std::string::npos) << main;
  const std::string file = Read("/etc/default/postsrsd");
  // The host name stands as SRS_DOMAIN and not in the exclude list, while the file for version 2
  // names it last among the domains.
  EXPECT_NE(file.find("\nSRS_DOMAIN='mail.example.test'\nSRS_EXCLUDE_DOMAINS='shop.test'\n"), std::string::npos)
      << file;
  EXPECT_NE(file.find("\nSRS_LISTEN_ADDR=127.0.0.26\n"), std::string::npos) << file;
  EXPECT_FALSE(Exists("/etc/postsrsd.conf"));
  const std::vector<std::string> daemons = Daemons();
  EXPECT_NE(std::find(daemons.begin(), daemons.end(), "systemctl restart postsrsd"), daemons.end());
  // A new local domain restarts postsrsd, as 2's file does.
  domains.push_back(domain("blog.test"));
  ASSERT_FALSE(Run());
  EXPECT_NE(Read("/etc/default/postsrsd").find("SRS_EXCLUDE_DOMAINS='shop.test,blog.test'\n"), std::string::npos);
  // Index 0 is the start of the key-value store, so postsrsd comes second. That holds because
  // fail2ban, which would be reloaded earlier, has nothing new in this run.
  EXPECT_EQ(Daemons()[1], "systemctl restart postsrsd");

  // The package moves to version 2 between two runs. Postfix's maps have to switch along with
  // postsrsd's file, as the tcp tables and the socketmap are different ways to reach it.
  tools.Add("dpkg-query", "printf 2.0.10-1");
  ASSERT_FALSE(Run());
  EXPECT_NE(Read("/etc/postfix/main.cf").find("\nsender_canonical_maps = socketmap:unix:srs:forward\n"),
            std::string::npos);
  EXPECT_NE(Read("/etc/postsrsd.conf").find("domains = { \"shop.test\", \"blog.test\", \"mail.example.test\" }"),
            std::string::npos);
}

// What one change on an otherwise converged node reloads.
TEST_F(MailReconcile, EachChangeReloadsItsOwnDaemons) {
  const std::vector<std::string> startAll = {"systemctl start redis-server", "systemctl start postsrsd",
                                             "systemctl start rspamd", "systemctl start dovecot",
                                             "systemctl start postfix"};
  // `change` either puts a wrong file on disk or makes a step hook report a change. For the files
  // `undo` is empty, because the run itself has already put them right.
  struct Case {
    const char* name;
    std::function<void()> change, undo;
    std::vector<std::string> want;
  } cases[] = {
      {"ClamAV switched off removes the module and reloads Rspamd alone",
       [&] { testing::WriteFile(paths::At("/etc/rspamd/local.d/antivirus.conf"), "x"); }, [] {},
       {"systemctl start redis-server", "systemctl start postsrsd", "systemctl reload-or-restart rspamd",
        "systemctl start dovecot", "systemctl start postfix"}},
      {"a learning-script change reloads Dovecot alone", [&] { changes.insert("learning"); },
       [&] { changes.erase("learning"); },
       {"systemctl start redis-server", "systemctl start postsrsd", "systemctl start rspamd",
        "systemctl reload-or-restart dovecot", "systemctl start postfix"}},
      {"a postsrsd.conf change restarts postsrsd",
       [&] { testing::WriteFile(paths::At("/etc/postsrsd.conf"), "old\n"); }, [] {},
       {"systemctl start redis-server", "systemctl restart postsrsd", "systemctl start rspamd",
        "systemctl start dovecot", "systemctl start postfix"}},
      {"a changed list table reloads Postfix alone", [&] { changes.insert("lists"); },
       [&] { changes.erase("lists"); },
       {"systemctl start redis-server", "systemctl start postsrsd", "systemctl start rspamd",
        "systemctl start dovecot", "systemctl reload-or-restart postfix"}},
      {"a spam-filter change reloads Rspamd alone", [&] { changes.insert("filter"); },
       [&] { changes.erase("filter"); },
       {"systemctl start redis-server", "systemctl start postsrsd", "systemctl reload-or-restart rspamd",
        "systemctl start dovecot", "systemctl start postfix"}},
  };
  ASSERT_FALSE(Run());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    ASSERT_FALSE(Run());
    EXPECT_EQ(Daemons(), c.want);
    c.undo();
    ASSERT_FALSE(Run());
    // Shows that the reload was for the one change only: once it is undone, no daemon is reloaded
    // again.
    EXPECT_EQ(Daemons(), startAll);
  }
  EXPECT_FALSE(Exists("/etc/rspamd/local.d/antivirus.conf"));
}

// Postfix binds its listeners only at start: where they move, or are not
// where the settings say, the run restarts Postfix rather than reloading it,
// and a Postfix still not listening as told is the run's error.
TEST_F(MailReconcile, PostfixRestartsWhereItsListenersMove) {
  // Edits the written file to look as if an earlier configuration were in force; the run then
  // writes the proper text back and sees what moved. The inner lambda copies the three strings
  // because they are references to temporaries that are gone when `change` is called.
  auto replaced = [this](const std::string& path, const std::string& from, const std::string& to) {
    return [this, path, from, to] {
      std::string text = Read(path);
      const size_t at = text.find(from);
      ASSERT_NE(at, std::string::npos) << from;
      testing::WriteFile(paths::At(path), text.replace(at, from.size(), to));
    };
  };
  struct Case {
    const char* name;
    std::function<void()> change;
    // How many listener checks in a row are to fail in this case's run, counted from its first
    // check.
    int failures;
    std::string last, error;
  } cases[] = {
      {"a Postfix that ran loopback-only", replaced("/etc/postfix/main.cf", "inet_interfaces = all", "inet_interfaces = loopback-only"),
       0, "systemctl restart postfix", ""},
      {"IPv4 only before", replaced("/etc/postfix/main.cf", "inet_protocols = all", "inet_protocols = ipv4"), 0,
       "systemctl restart postfix", ""},
      {"a master service more before", replaced("/etc/postfix/master.cf", "smtps     inet", "2525 inet n - n - - smtpd\nsmtps     inet"),
       0, "systemctl restart postfix", ""},
      {"another main.cf setting", replaced("/etc/postfix/main.cf", "biff = no", "biff = yes"), 0,
       "systemctl reload-or-restart postfix", ""},
      {"unchanged files, listeners elsewhere", [] {}, 1, "systemctl restart postfix", ""},
      {"still elsewhere after the restart", [] {}, 2, "systemctl restart postfix",
       "Postfix does not listen on 0.0.0.0:25 as inet_interfaces = all says"},
  };
  ASSERT_FALSE(Run());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    listenFailures = c.failures;
    listenChecks.clear();
    base::Error err = Run();
    EXPECT_EQ(err ? err.Message() : "", c.error);
    EXPECT_EQ(Daemons().back(), c.last);
    // Asked before Postfix is touched unless its settings moved, and after.
    const bool moved = c.failures == 0 && c.last == "systemctl restart postfix";
    EXPECT_EQ(listenChecks, moved ? std::vector<bool>{true} : std::vector<bool>({false, true}));
    listenFailures = 0;
    // Holds after the failing case too: once the listeners answer as told, the next run only
    // starts Postfix and does not restart it again.
    ASSERT_FALSE(Run());
    EXPECT_EQ(Daemons().back(), "systemctl start postfix") << "converged";
  }
}

TEST_F(MailReconcile, HostCertificateAndSNI) {
  // Writes the chain and, unless told otherwise, the key. Calling it again for the same name
  // writes the same bytes with a newer time, which is what a renewal looks like to the reconcile.
  auto cert = [&](const std::string& name, bool key = true) {
    testing::WriteFile(paths::At("/etc/kelvra/ssl/" + name + "/fullchain.pem"), "cert");
    if (key) testing::WriteFile(paths::At("/etc/kelvra/ssl/" + name + "/privkey.pem"), "key");
  };
  EXPECT_TRUE(mailCert("mail.example.test").snakeoil);
  cert("mail.example.test", false);
  EXPECT_TRUE(mailCert("mail.example.test").snakeoil) << "the key is missing";
  cert("mail.example.test");
  MailCertPaths host = mailCert("mail.example.test");
  EXPECT_FALSE(host.snakeoil);
  // The paths come back without the test's root, since they go into the daemons' configuration,
  // although the files are looked for below the root.
  EXPECT_EQ(host.cert, "/etc/kelvra/ssl/mail.example.test/fullchain.pem");
  EXPECT_EQ(host.key, "/etc/kelvra/ssl/mail.example.test/privkey.pem");

  auto withAliases = [](state::Domain d, std::vector<std::pair<std::string, bool>> aliases) {
    d.SSL = true;
    for (auto& [name, redirect] : aliases) {
      state::DomainAlias a;
      a.Name = name;
      a.Redirect = redirect;
      d.Aliases.push_back(a);
    }
    return d;
  };
  state::Domain a = withAliases(domain("a.test"), {{"www.a.test", false}, {"old.test", true}, {"shared.test", false}});
  a.Wildcard = true;
  state::Domain b = withAliases(domain("b.test"), {{"shared.test", false}});
  state::Domain pending = withAliases(domain("pending.test"), {});
  state::Domain host2 = withAliases(domain("mail.example.test"), {});
  // Has a certificate but SSL off, the counterpart to pending.test, which has SSL on but no
  // certificate. Both must stay without an entry.
  state::Domain plain = domain("plain.test");
  for (const char* n : {"a.test", "b.test", "plain.test"}) cert(n);
  std::vector<sniEntry> sni = mailSNI(node, {a, b, pending, host2, plain});
  std::vector<std::string> got;
  for (const sniEntry& e : sni) got.push_back(e.Name + " " + e.Key + " " + e.Cert);
  EXPECT_EQ(got, (std::vector<std::string>{
                     "a.test /etc/kelvra/ssl/a.test/privkey.pem /etc/kelvra/ssl/a.test/fullchain.pem",
                     "www.a.test /etc/kelvra/ssl/a.test/privkey.pem /etc/kelvra/ssl/a.test/fullchain.pem",
                     "shared.test /etc/kelvra/ssl/a.test/privkey.pem /etc/kelvra/ssl/a.test/fullchain.pem",
                     "*.a.test /etc/kelvra/ssl/a.test/privkey.pem /etc/kelvra/ssl/a.test/fullchain.pem",
                     "b.test /etc/kelvra/ssl/b.test/privkey.pem /etc/kelvra/ssl/b.test/fullchain.pem",
                 }))
      << "no certificate yet, the host name and a claimed alias get no entry; no SSL, none either";
  // As postmap -F reads it: the key and the chain as one list of files, and
  // the wildcard in Postfix's own form.
  EXPECT_EQ(sniTable({sni[0], sni[3]}),
            "# Kelvra \xE2\x80\x94 generated by kelvctl.\n"
            "a.test /etc/kelvra/ssl/a.test/privkey.pem,/etc/kelvra/ssl/a.test/fullchain.pem\n"
            ".a.test /etc/kelvra/ssl/a.test/privkey.pem,/etc/kelvra/ssl/a.test/fullchain.pem\n");

  domains = {a, host2};
  ASSERT_FALSE(Run());
  EXPECT_TRUE(warnings.empty()) << "the host's own certificate: no warning";
  EXPECT_NE(Read("/etc/postfix/main.cf").find("/etc/kelvra/ssl/mail.example.test/fullchain.pem"), std::string::npos);
  EXPECT_NE(Read("/etc/dovecot/dovecot.conf").find("/etc/kelvra/ssl/a.test/fullchain.pem"), std::string::npos)
      << "Dovecot serves the SNI entries";
  EXPECT_NE(Read("/etc/postfix/kelvra_sni").find("\nwww.a.test "), std::string::npos);
  cert("pending.test");
  domains = {a, pending};
  ASSERT_FALSE(Run());
  EXPECT_NE(Read("/etc/postfix/kelvra_sni").find("\npending.test "), std::string::npos)
      << "the run after its certificate is issued";

  // The .db holds the files' contents: a renewed certificate compiles the
  // table again although its text is the same; an unchanged one does not.
  auto compiles = [&] {
    // Counts the SNI compiles of the latest run; the other tables are compiled without -F and so
    // are not counted.
    size_t n = 0;
    for (const std::string& c : Calls()) n += c.starts_with("postmap -F ");
    return n;
  };
  ASSERT_FALSE(Run());
  EXPECT_EQ(compiles(), 0u);
  // The content stays "cert", so only the file's time is newer than the .db. The decision to
  // compile therefore rests on times, not on content.
  cert("pending.test");
  ASSERT_FALSE(Run());
  EXPECT_EQ(compiles(), 1u);
}

TEST_F(MailReconcile, HostnameAsMailDomain) {
  const std::string header = "# Kelvra \xE2\x80\x94 generated by kelvctl.\n";
  EXPECT_EQ(systemAliasesTable("mail.example.test", false), header);
  EXPECT_EQ(systemAliasesTable("mail.example.test", true),
            header + "root@mail.example.test\troot@localhost.localdomain\n");
  EXPECT_FALSE(hostnameIsMailDomain(node, {domain("mail.example.test", "remote")}));
  // The comparison does not fold case, so a domain written with a capital letter does not count as
  // the host name.
  EXPECT_FALSE(hostnameIsMailDomain(node, {domain("Mail.example.test")})) << "byte for byte";

  domains.push_back(domain("mail.example.test"));
  ASSERT_FALSE(Run());
  EXPECT_EQ(Read("/etc/postfix/kelvra_system_aliases"), header + "root@mail.example.test\troot@localhost.localdomain\n");
  // The name appears twice, once as a local domain and once as the host name added at the end; the
  // list is not freed of duplicates.
  EXPECT_NE(Read("/etc/postsrsd.conf").find("\"shop.test\", \"mail.example.test\", \"mail.example.test\""),
            std::string::npos)
      << "the host name last, also when it is a mail domain";
  // Without the domain the table must shrink back to its header, otherwise mail for root at the
  // host name would still be rewritten. The changed table is what gets Postfix reloaded.
  domains.pop_back();
  ASSERT_FALSE(Run());
  EXPECT_EQ(Read("/etc/postfix/kelvra_system_aliases"), header);
  EXPECT_EQ(Daemons().back(), "systemctl reload-or-restart postfix");
}

TEST_F(MailReconcile, SmarthostTable) {
  node.Mail.Smarthost = "[relay.example.net]:587";
  node.Mail.SmarthostUser = "robot";
  base::Error err = Run();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "smarthost password missing \xE2\x80\x94 set it again with: kelvctl mail smarthost set");
  // A user without a password stops the run early, so Postfix never gets a main.cf that names a
  // smarthost it can't log in to.
  EXPECT_FALSE(Exists("/etc/postfix/main.cf")) << "stops before main.cf";

  testing::WriteFile(paths::At("/etc/kelvra/secrets/smarthost.pass"), "  pa55 \n");
  ASSERT_FALSE(Run());
  // The blanks and the newline around "pa55" are trimmed, as they would otherwise become part of
  // the password. The whole file is this one line, without the header other tables carry.
  EXPECT_EQ(Read("/etc/postfix/kelvra_smarthost"), "[relay.example.net]:587 robot:pa55\n");
  struct stat st {};
  ASSERT_EQ(::stat(paths::At("/etc/postfix/kelvra_smarthost").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(Exists("/etc/postfix/kelvra_smarthost.db"));
  EXPECT_NE(Read("/etc/postfix/main.cf").find("relay.example.net"), std::string::npos);

  // Without a user there is nothing to log in with. The .db has to go along with the text, because
  // it holds the password as well.
  node.Mail.SmarthostUser.clear();
  ASSERT_FALSE(Run());
  EXPECT_FALSE(Exists("/etc/postfix/kelvra_smarthost"));
  EXPECT_FALSE(Exists("/etc/postfix/kelvra_smarthost.db"));
}

}  // namespace
}  // namespace kelvra::mail
