// FTP logins: the records, the rendered user and group files, passwords, the
// convergence and the operations, in the private node of account_testing.hpp
// with real useradd and openssl. ProFTPD itself is a daemon and runs only in
// the test bed (ftp_bedtest.cpp); here systemctl, apt-get, dpkg-query and
// apparmor_parser are stand-ins that record their calls.
#include "account/ftp.hpp"

#include <crypt.h>
#include <gtest/gtest.h>

#include "ssl/store.hpp"
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "account/account.hpp"
#include "account/account_testing.hpp"
#include "account/ftp_ops.hpp"
#include "account/ftp_slices.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/paths.hpp"
#include "cli/params.hpp"
#include "opreg/failure.hpp"
#include "opreg/registry.hpp"
#include "opreg/registry_testing.hpp"
#include "opreg/validator.hpp"
#include "state/errors.hpp"
#include "sys/account.hpp"
#include "sys/run.hpp"
#include "sys/standin_testing.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::account {
namespace {

using kelvra::testing::ReadFile;
using kelvra::testing::WriteFile;

TEST(FTPRecords, ScopesAndLogins) {
  struct Scope {
    std::string in, out, err;
  } scopes[] = {
      {"", "", ""},
      {".", "", ""},
      {"/", "", ""},
      {"   ", "", ""},
      {"/public_html", "public_html", ""},
      {"public_html/", "public_html", ""},
      {"a/../b", "b", ""},
      {"../x", "", "\"../x\" leaves the account's home directory"},
      {"a/../../x", "", "\"a/../../x\" leaves the account's home directory"},
      {"//x", "", "\"//x\" is an absolute path; a scope is relative to the account's home"},
      {"../a:b", "", "a directory name cannot contain a colon, a newline or a null byte"},
      {"a\nb", "", "a directory name cannot contain a colon, a newline or a null byte"},
      {std::string("a\0b", 3), "", "a directory name cannot contain a colon, a newline or a null byte"},
  };
  for (const Scope& s : scopes) {
    auto r = state::NormaliseScope(s.in);
    EXPECT_EQ(r ? *r : r.error().Message(), s.err.empty() ? s.out : s.err) << s.in;
  }
  struct Login {
    std::string login;
    bool ok;
  } logins[] = {{"shop", true},
                {"shop@example.com", true},
                {std::string(63, 'a'), true},
                {std::string(64, 'a'), false},
                {std::string(63, 'a') + "@" + std::string(190, 'b'), true},
                {"a@" + std::string(191, 'b'), false},
                {".shop", false},
                {"-shop", false},
                {"a@b@c", false},
                {"a@b_c", false},
                {"a b", false}};
  for (const Login& l : logins) EXPECT_EQ(state::ValidFTPLogin(l.login), l.ok) << l.login;
  state::FtpAccount a{.Login = "x", .Account = "bob", .Scope = "public_html/shop"};
  EXPECT_EQ(a.Home(), "/home/bob/public_html/shop");
  EXPECT_EQ((state::FtpAccount{.Account = "bob"}).Home(), "/home/bob");
}

std::string crypted(const std::string& password, const std::string& hash) {
  crypt_data data{};
  const char* out = crypt_r(password.c_str(), hash.c_str(), &data);
  return out ? out : "";
}

class FTP : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ftpCertSource() = {ssl::certDir, ssl::leafCertificate};
    if (!testing::InPrivateNode()) return;
    opreg::ResetRegistryForTesting();
    opreg::registerValidators();
    registerFTP();
    registerAccounts();
    for (auto [name, type, owner] :
         {std::tuple{"ftpa", "user", ""}, {"ftpb", "user", ""}, {"ftpr", "reseller", ""}, {"ftpc", "user", "ftpr"}}) {
      (void)sys::RunQ("userdel", {"-r", name});
      ASSERT_EQ(sys::RunQ("useradd", {"-m", name}), nullptr);
      saveAccount(name, type, owner, "active");
    }
    standins_ = new sys::StandIns;
    standins_->Add("systemctl",
                   "echo \"systemctl $*\" >>\"$LOG\"\n"
                   "case \"$1\" in is-active) [ -e \"$LOG.active\" ];; is-enabled) [ -e \"$LOG.enabled\" ];; "
                   "show) f=disabled a=inactive; [ -e \"$LOG.enabled\" ] && f=enabled; [ -e \"$LOG.active\" ] && a=active;"
                   " printf 'Id=proftpd.service\\nUnitFileState=%s\\nActiveState=%s\\n' $f $a;; "
                   "cat) [ -e \"$LOG.unit\" ];; restart) touch \"$LOG.active\";; "
                   "disable) rm -f \"$LOG.active\" \"$LOG.enabled\";; enable) touch \"$LOG.enabled\";; esac");
    standins_->Add("apt-get", "echo \"apt-get $*\" >>\"$LOG\"");
    standins_->Add("dpkg-query", "printf 'install ok installed'");
    standins_->Add("apparmor_parser", "echo \"apparmor_parser $*\" >>\"$LOG\"");
  }
  static void TearDownTestSuite() {
    delete standins_;
    standins_ = nullptr;
  }
  static void saveAccount(const std::string& name, const std::string& type, const std::string& owner,
                          const std::string& st) {
    state::Account a;
    a.Username = name;
    a.Type = type;
    a.Owner = owner;
    a.State = st;
    ASSERT_TRUE(a.Save());
  }
  void SetUp() override {
    if (!testing::InPrivateNode()) GTEST_SKIP() << testing::SkipReason();
    node("ftp");
    std::filesystem::remove_all(paths::Etc() + "/ftp");
    std::filesystem::remove_all("/etc/proftpd");
    std::filesystem::remove_all(paths::Etc() + "/ssl");
    std::filesystem::remove_all("/etc/apparmor.d");
    std::filesystem::remove(paths::At(kFTPSliceUnitPath));
    ::truncate(standins_->Log().c_str(), 0);
    for (const char* f : {".active", ".enabled", ".unit"}) ::unlink((standins_->Log() + f).c_str());
    standins_->Units("");
  }
  static void node(const std::string& roles) {
    WriteFile(paths::Etc() + "/node.yaml",
              "hostname: ftp.host.test\nipv4: 192.0.2.7\nroles:\n" +
                  (roles.empty() ? std::string() : "    - " + roles + "\n"));
  }
  static void certificate(bool ec) {
    const std::string dir = paths::Etc() + "/ssl/ftp.host.test";
    std::filesystem::create_directories(dir);
    auto r = sys::RunQ("openssl", {"req", "-x509", "-newkey", ec ? "ec" : "rsa:2048", "-pkeyopt",
                                   ec ? "ec_paramgen_curve:P-256" : "rsa_keygen_bits:2048", "-nodes", "-subj",
                                   "/CN=ftp.host.test", "-days", "2", "-keyout", dir + "/privkey.pem", "-out",
                                   dir + "/fullchain.pem"});
    ASSERT_EQ(r, nullptr);
  }
  static std::string calls() { return standins_->Calls(); }
  static sys::StandIns* standins_;

  struct Ran {
    base::Result<base::Any> result{base::Fail(base::New("not run"))};
    std::vector<std::string> logs, warns;
    std::string Error() const { return result ? "" : result.error().Message(); }
    std::string Code() const {
      if (result) return "";
      if (auto* f = base::As<opreg::Failure>(result.error())) return f->Code + "/" + f->Field;
      return "error/";
    }
    template <class T>
    const T& As() const {
      return *result->Get<T>();
    }
  };
  // The command line's binding; `password` fills the body-only secret as the
  // API would.
  static Ran run(const std::vector<std::string>& w, const std::string& actor = "cli",
                 const std::string& password = "") {
    Ran r;
    const opreg::Op* op = opreg::LookupCommand(w[0] + " " + w[1]);
    auto params = cli::ParseCLI(*op, std::vector<std::string>(w.begin() + 2, w.end()));
    if (!params) {
      r.result = base::Fail(params.error());
      return r;
    }
    base::Any p = *params;
    if (auto* add = p.Get<FTPAddParams>()) add->Password = password;
    if (auto* pw = p.Get<FTPPasswordParams>()) pw->Password = password;
    opreg::Ctx ctx;
    ctx.Actor = actor;
    ctx.Log = [&](const std::string& l) { r.logs.push_back(l); };
    ctx.Warn = [&](const std::string& l) { r.warns.push_back(l); };
    r.result = op->Invoke(ctx, p);
    return r;
  }
  static opreg::Ctx collect(std::vector<std::string>& logs, std::vector<std::string>& warns) {
    opreg::Ctx ctx;
    ctx.Actor = "cli";
    ctx.Log = [&](const std::string& l) { logs.push_back(l); };
    ctx.Warn = [&](const std::string& l) { warns.push_back(l); };
    return ctx;
  }
};
sys::StandIns* FTP::standins_ = nullptr;

TEST_F(FTP, UserAndGroupFilesOfTheWorkedExample) {
  auto ga = sys::userIDs("ftpa"), gb = sys::userIDs("ftpb");
  ASSERT_TRUE(ga && gb);
  std::vector<state::FtpAccount> recs = {{.Login = "a1", .Account = "ftpa", .Hash = "$6$x$1"},
                                         {.Login = "a2", .Account = "ftpa", .Hash = "$6$x$2", .Disabled = true},
                                         {.Login = "b1", .Account = "ftpb", .Scope = "web", .Hash = "$6$x$3"}};
  auto p = renderFTPPasswd(recs);
  ASSERT_TRUE(p);
  const std::string head = "# Kelvra \u2014 generated by kelvctl. Do not edit.\n";
  EXPECT_EQ(p->text, head + "# Virtual FTP logins: login:hash:uid:gid::home:shell\n" +
                         base::Sprintf("a1:$6$x$1:%d:%d::/home/ftpa:/bin/false\n", int64_t(ga->uid), int64_t(ga->gid)) +
                         base::Sprintf("b1:$6$x$3:%d:%d::/home/ftpb/web:/bin/false\n", int64_t(gb->uid),
                                       int64_t(gb->gid)));
  EXPECT_EQ(renderFTPGroup(p->users),
            head + base::Sprintf("kelvra-ftp-%d:x:%d:a1\nkelvra-ftp-%d:x:%d:b1\n", int64_t(ga->gid), int64_t(ga->gid),
                                 int64_t(gb->gid), int64_t(gb->gid)));
  recs[1].Disabled = false;
  EXPECT_NE(renderFTPGroup(renderFTPPasswd(recs)->users).find(base::Sprintf(":%d:a1,a2\n", int64_t(ga->gid))),
            std::string::npos);
  // A separator anywhere in a line's fields refuses the whole file, also for
  // a disabled login.
  for (auto bad : {state::FtpAccount{.Login = "c1", .Account = "ftpa", .Hash = "$6$a:b"},
                   {.Login = "c1", .Account = "ftpa", .Hash = "$6$a\nevil::0:0::/:/bin/sh"},
                   {.Login = "c1", .Account = "ftpa", .Scope = "x:y", .Hash = "$6$a", .Disabled = true}}) {
    auto r = renderFTPPasswd({bad});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "ftp login \"c1\" or its home contains a separator");
  }
  EXPECT_EQ(renderFTPGroup({}), head);
}

TEST_F(FTP, PasswordsAreCheckedAndHashedOnStandardInput) {
  struct Case {
    std::string given, code;
  } cases[] = {{"123456789", "password_too_short/password"},
               {"  123456789  ", "password_too_short/password"},
               {"abcdefghij\nklm", "invalid_parameter/password"},
               {"abcdefghij\rklm", "invalid_parameter/password"},
               {std::string("abcdefghij\0klm", 14), "invalid_parameter/password"},
               {"correct horse battery", ""},
               {"   ", ""}};
  for (const Case& c : cases) {
    auto r = ftpPasswordAndHash(c.given);
    if (!c.code.empty()) {
      ASSERT_FALSE(r) << c.given;
      auto* f = base::As<opreg::Failure>(r.error());
      ASSERT_TRUE(f);
      EXPECT_EQ(f->Code + "/" + f->Field, c.code) << c.given;
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    if (c.given == "   ") {
      EXPECT_EQ(r->password.size(), 24u);
      EXPECT_EQ(r->password.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"),
                std::string::npos);
    } else {
      EXPECT_EQ(r->password, c.given);
    }
    EXPECT_TRUE(r->hash.starts_with("$6$"));
    EXPECT_EQ(crypted(r->password, r->hash), r->hash);
  }
  EXPECT_EQ(base::As<opreg::Failure>(ftpPasswordAndHash("short\nx").error())->Message,
            "an FTP password may not contain control characters");
}

TEST_F(FTP, ConvergenceRestartsOnlyOnChangeAndStopsWithoutACertificate) {
  std::vector<std::string> logs, warns;
  opreg::Ctx ctx = collect(logs, warns);
  auto nodeRec = state::LoadNode();
  ASSERT_TRUE(nodeRec);
  state::FtpAccount rec{.Login = "shop", .Account = "ftpa", .Hash = *ftpHash("pass word 1")};
  ASSERT_TRUE(rec.Save());

  // No certificate: files rendered without TLS, the running daemon switched
  // off, and left off by the next run without another disable.
  WriteFile(standins_->Log() + ".unit", "");
  WriteFile(standins_->Log() + ".enabled", "");
  WriteFile(standins_->Log() + ".active", "");
  standins_->Units(std::string(kFTPService));
  ASSERT_EQ(reconcileFTP(ctx, *nodeRec), nullptr);
  EXPECT_EQ(warns, std::vector<std::string>{"warning: no certificate for ftp.host.test — the FTPS daemon stays "
                                            "stopped (kelvctl ssl issue ftp.host.test)"});
  EXPECT_NE(calls().find("systemctl disable --now proftpd.service"), std::string::npos) << calls();
  EXPECT_EQ(calls().find("restart"), std::string::npos);
  ::truncate(standins_->Log().c_str(), 0);
  warns.clear();
  ASSERT_EQ(reconcileFTP(ctx, *nodeRec), nullptr);
  EXPECT_EQ(warns.size(), 1u);
  EXPECT_EQ(calls().find("disable"), std::string::npos) << calls();
  std::string conf = ReadFile("/etc/proftpd/proftpd.conf");
  EXPECT_EQ(conf.find("mod_tls"), std::string::npos);
  EXPECT_NE(conf.find("\nMasqueradeAddress     192.0.2.7\n"), std::string::npos);
  EXPECT_NE(conf.find("\nDefaultRoot           ~\nAllowChrootSymlinks   off\n"), std::string::npos);
  EXPECT_NE(ReadFile("/etc/proftpd/kelvra.passwd").find("\nshop:$6$"), std::string::npos);

  // With an EC certificate: TLS on, enabled and restarted once.
  certificate(true);
  warns.clear();
  ::truncate(standins_->Log().c_str(), 0);
  ASSERT_EQ(reconcileFTP(ctx, *nodeRec), nullptr);
  EXPECT_TRUE(warns.empty());
  EXPECT_NE(calls().find("systemctl enable proftpd.service\n"), std::string::npos) << calls();
  EXPECT_NE(calls().find("systemctl restart proftpd.service\n"), std::string::npos);
  conf = ReadFile("/etc/proftpd/proftpd.conf");
  EXPECT_NE(conf.find("\n  TLSECCertificateFile     \"/etc/proftpd/tls/server.crt\"\n"), std::string::npos) << conf;
  EXPECT_NE(conf.find("\n  TLSRequired              on\n"), std::string::npos);
  EXPECT_EQ(ReadFile("/etc/proftpd/tls/server.crt").rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
  EXPECT_FALSE(std::filesystem::exists("/etc/apparmor.d/local/proftpd"));
  EXPECT_NE(conf.find("\nScoreboardFile        /run/proftpd.scoreboard\n"), std::string::npos) << conf;
  // The session mover beside the running daemon.
  EXPECT_EQ(ReadFile(paths::At(kFTPSliceUnitPath)), ftpSliceUnit());
  EXPECT_NE(calls().find("systemctl enable --now kelvra-ftp-slices.service\n"), std::string::npos) << calls();

  // Nothing changed and the daemon runs: no write, no restart.
  auto mtime = [](const char* p) { return std::filesystem::last_write_time(p); };
  auto before = mtime("/etc/proftpd/kelvra.passwd"), conf_before = mtime("/etc/proftpd/proftpd.conf");
  ::truncate(standins_->Log().c_str(), 0);
  ASSERT_EQ(reconcileFTP(ctx, *nodeRec), nullptr);
  EXPECT_EQ(calls().find("restart"), std::string::npos) << calls();
  EXPECT_EQ(mtime("/etc/proftpd/kelvra.passwd"), before);
  // A stopped daemon is started again.
  ::unlink((standins_->Log() + ".active").c_str());
  ASSERT_EQ(reconcileFTP(ctx, *nodeRec), nullptr);
  EXPECT_NE(calls().find("restart"), std::string::npos);

  // A new password rewrites the user file only.
  const std::string group = ReadFile("/etc/proftpd/kelvra.group");
  rec.Hash = *ftpHash("pass word 2");
  ASSERT_TRUE(rec.Save());
  ::truncate(standins_->Log().c_str(), 0);
  ASSERT_EQ(reconcileFTP(ctx, *nodeRec), nullptr);
  EXPECT_NE(calls().find("restart"), std::string::npos);
  EXPECT_EQ(mtime("/etc/proftpd/proftpd.conf"), conf_before);
  EXPECT_EQ(ReadFile("/etc/proftpd/kelvra.group"), group);
  EXPECT_NE(ReadFile("/etc/proftpd/kelvra.passwd").find(rec.Hash), std::string::npos);

  // The packaged AppArmor profile gets the include once.
  WriteFile("/etc/apparmor.d/proftpd", "profile proftpd {}\n");
  ASSERT_EQ(reconcileFTP(ctx, *nodeRec), nullptr);
  EXPECT_EQ(ReadFile("/etc/apparmor.d/local/proftpd"), ftpAppArmorInclude());
  EXPECT_NE(calls().find("apparmor_parser -r /etc/apparmor.d/proftpd"), std::string::npos);

  // An RSA certificate, and one that does not parse, give the RSA directives.
  certificate(false);
  ASSERT_EQ(reconcileFTP(ctx, *nodeRec), nullptr);
  EXPECT_NE(ReadFile("/etc/proftpd/proftpd.conf").find("  TLSRSACertificateFile    "), std::string::npos);
}

// Without the role a running or enabled daemon is disabled and stopped once;
// one that is off already, or absent, is left alone.
TEST_F(FTP, ARemovedRoleStopsTheDaemonOnce) {
  std::vector<std::string> logs, warns;
  opreg::Ctx ctx = collect(logs, warns);
  node("");
  auto nodeRec = state::LoadNode();
  ASSERT_TRUE(nodeRec);
  ASSERT_EQ(reconcileFTP(ctx, *nodeRec), nullptr);
  EXPECT_EQ(calls(), "");
  WriteFile(standins_->Log() + ".unit", "");
  standins_->Units(std::string(kFTPService));
  for (const char* state : {".enabled", ".active"}) {
    WriteFile(standins_->Log() + state, "");
    ::truncate(standins_->Log().c_str(), 0);
    logs.clear();
    ASSERT_EQ(reconcileFTP(ctx, *nodeRec), nullptr);
    EXPECT_NE(calls().find("systemctl disable --now proftpd.service\n"), std::string::npos) << state << calls();
    EXPECT_EQ(logs, std::vector<std::string>{"ftp: the role is gone, proftpd stopped and disabled"}) << state;
    ::truncate(standins_->Log().c_str(), 0);
    logs.clear();
    ASSERT_EQ(reconcileFTP(ctx, *nodeRec), nullptr);
    EXPECT_EQ(calls().find("disable"), std::string::npos) << state << calls();
    EXPECT_TRUE(logs.empty()) << state;
  }
  // The session mover goes with the role, once.
  WriteFile(paths::At(kFTPSliceUnitPath), ftpSliceUnit());
  ::truncate(standins_->Log().c_str(), 0);
  ASSERT_EQ(reconcileFTP(ctx, *nodeRec), nullptr);
  EXPECT_NE(calls().find("systemctl disable --now kelvra-ftp-slices.service\n"), std::string::npos) << calls();
  EXPECT_NE(calls().find("systemctl daemon-reload\n"), std::string::npos) << calls();
  EXPECT_FALSE(std::filesystem::exists(paths::At(kFTPSliceUnitPath)));
  ::truncate(standins_->Log().c_str(), 0);
  ASSERT_EQ(reconcileFTP(ctx, *nodeRec), nullptr);
  EXPECT_EQ(calls().find("kelvra-ftp-slices"), std::string::npos) << calls();
}

TEST_F(FTP, LoginsOfRemovedSuspendedAndUnreadableAccounts) {
  std::vector<std::string> logs, warns;
  opreg::Ctx ctx = collect(logs, warns);
  (void)sys::RunQ("userdel", {"-r", "ftpgone"});
  saveAccount("ftpgone", "user", "", "active");  // a record, but no unix user
  for (auto [login, account] : {std::pair{"l-gone", "ftpnone"}, {"l-nouser", "ftpgone"}, {"l-susp", "ftpb"},
                                {"l-bad", "ftpbad"}, {"l-ok", "ftpa"}}) {
    state::FtpAccount r{.Login = login, .Account = account, .Hash = "$6$x$y"};
    ASSERT_TRUE(r.Save());
  }
  WriteFile(paths::Etc() + "/accounts/ftpbad.yaml", "username: [unclosed\n");
  saveAccount("ftpb", "user", "", "suspended");
  auto all = state::ListFTPAccounts();
  ASSERT_TRUE(all);
  auto live = liveFTPAccounts(ctx, *all);
  saveAccount("ftpb", "user", "", "active");
  ASSERT_TRUE(live);
  ASSERT_EQ(live->size(), 1u);
  EXPECT_EQ((*live)[0].Login, "l-ok");
  ASSERT_EQ(warns.size(), 3u);
  EXPECT_EQ(warns[1], "warning: ftp login l-gone belongs to ftpnone, which no longer exists — removed");
  EXPECT_EQ(warns[2], "warning: ftp login l-nouser belongs to ftpgone, which has no unix account — skipped");
  EXPECT_TRUE(warns[0].starts_with("warning: ftp login l-bad belongs to ftpbad, whose record cannot be read")) << warns[0];
  EXPECT_FALSE(state::LoadFTPAccount("l-gone"));
  for (const char* kept : {"l-bad", "l-nouser", "l-susp"}) EXPECT_TRUE(state::LoadFTPAccount(kept)) << kept;
  ::unlink((paths::Etc() + "/accounts/ftpbad.yaml").c_str());
  ::unlink((paths::Etc() + "/accounts/ftpgone.yaml").c_str());
}

TEST_F(FTP, OperationsAndTheirRefusals) {
  // A mail-address login names a domain of its account.
  WriteFile(paths::Etc() + "/domains/example.test.yaml", "name: example.test\naccount: ftpa\nphp: \"84\"\n");
  Ran r = run({"ftp", "add", "ftpa", "shop@example.test", "--scope", "/public_html/shop"});
  ASSERT_TRUE(r.result) << r.Error();
  const FTPSecret& s = r.As<FTPSecret>();
  EXPECT_EQ(s.Password.size(), 24u);
  EXPECT_EQ(s.Account.Home, "/home/ftpa/public_html/shop");
  EXPECT_EQ(s.Message, "FTP login shop@example.test created. Connect to ftp.host.test over FTPS with explicit TLS.");
  EXPECT_EQ(s.Text(), s.Message + "\n/home/ftpa/public_html/shop\npassword: " + s.Password);
  struct stat st{};
  ASSERT_EQ(::stat("/home/ftpa/public_html/shop", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(int(st.st_uid), sys::userIDs("ftpa")->uid);
  EXPECT_EQ(r.logs.back(), "ftp login shop@example.test created for ftpa (/home/ftpa/public_html/shop)");
  for (const std::string& l : r.logs) EXPECT_EQ(l.find(s.Password), std::string::npos);
  auto stored = state::LoadFTPAccount("shop@example.test");
  ASSERT_TRUE(stored);
  EXPECT_EQ(crypted(s.Password, stored->Hash), stored->Hash);
  EXPECT_EQ(ReadFile(paths::Etc() + "/ftp/shop@example.test.yaml").find(s.Password), std::string::npos);
  struct stat fst{};
  ::stat((paths::Etc() + "/ftp/shop@example.test.yaml").c_str(), &fst);
  EXPECT_EQ(fst.st_mode & 0777, 0600u);

  WriteFile("/home/ftpa/afile", "x");
  ::symlink("/etc", "/home/ftpa/out");
  struct Case {
    std::vector<std::string> words;
    std::string actor, password, code, message;
  } cases[] = {
      {{"ftp", "add", "ftpa", "ftpb"}, "cli", "", "already_exists/login",
       "\"ftpb\" is a unix account on this node; SFTP already serves it"},
      {{"ftp", "add", "ftpa", " shop@example.test "}, "cli", "", "already_exists/login",
       "an FTP login named \"shop@example.test\" already exists on this node"},
      {{"ftp", "add", "ftpa", ".bad"}, "cli", "", "invalid_parameter/login",
       "\".bad\" is not a valid FTP login (letters, digits, . _ - and one optional @domain)"},
      {{"ftp", "add", "ftpa", "ftpa_new1", "--scope", "../x"}, "cli", "", "invalid_parameter/scope",
       "\"../x\" leaves the account's home directory"},
      {{"ftp", "add", "ftpa", "ftpa_new1", "--scope", "afile"}, "cli", "", "not_a_directory/scope", "afile is not a directory"},
      {{"ftp", "add", "ftpa", "ftpa_new1", "--scope", "afile", "--create-dir=false"}, "cli", "", "not_found/scope",
       "afile does not exist in ftpa's home"},
      {{"ftp", "add", "ftpa", "ftpa_new1", "--scope", "out/x"}, "cli", "", "invalid_parameter/scope", ""},
      {{"ftp", "add", "ftpa", "ftpa_new1"}, "cli", "123456789", "password_too_short/password",
       "an FTP password must be at least 10 characters; leave it out and one is generated"},
      {{"ftp", "passwd", "shop@example.test", "--account", "ftpb"}, "cli", "", "forbidden/login",
       "ftpb has no FTP login named \"shop@example.test\""},
      {{"ftp", "remove", "nosuch", "--account", "ftpa"}, "cli", "", "forbidden/login",
       "ftpa has no FTP login named \"nosuch\""},
      {{"ftp", "remove", "shop@example.test"}, "user:ftpb", "", "forbidden/login",
       "ftpb has no FTP login named \"shop@example.test\""},
      {{"ftp", "list", "--account", "ftpa"}, "user:ftpb", "", "forbidden/account", "account \"ftpa\" is not yours"},
      {{"ftp", "remove", "shop@example.test"}, "cli", "", "parameter_required/account",
       "name the account: --account <user>"},
  };
  for (const Case& c : cases) {
    Ran f = run(c.words, c.actor, c.password);
    EXPECT_EQ(f.Code(), c.code) << c.words[3];
    if (!c.message.empty()) { EXPECT_EQ(f.Error(), c.message) << c.words[3]; }
  }
  EXPECT_TRUE(std::filesystem::is_empty("/etc") == false);
  EXPECT_FALSE(state::LoadFTPAccount("ftpa_new1"));

  // A reseller's customer, an account user's own list, the administrator's
  // whole list in login order.
  ASSERT_TRUE(run({"ftp", "add", "ftpc", "ftpc_cust1"}, "user:ftpr").result);
  ASSERT_TRUE(run({"ftp", "add", "ftpa", "ftpa_aaa1"}, "user:ftpa", "a good password").result);
  Ran mine = run({"ftp", "list"}, "user:ftpa");
  ASSERT_TRUE(mine.result) << mine.Error();
  ASSERT_EQ(mine.As<FTPAccountList>().Accounts.size(), 2u);
  Ran all = run({"ftp", "list"});
  ASSERT_TRUE(all.result);
  std::vector<std::string> names;
  for (const auto& a : all.As<FTPAccountList>().Accounts) names.push_back(a.Login);
  EXPECT_EQ(names, (std::vector<std::string>{"ftpa_aaa1", "ftpc_cust1", "shop@example.test"}));

  // A new password keeps the creation time; removal keeps the directory.
  Ran pw = run({"ftp", "passwd", "ftpa_aaa1"}, "user:ftpa", "another good one");
  ASSERT_TRUE(pw.result) << pw.Error();
  EXPECT_EQ(pw.As<FTPSecret>().Password, "another good one");
  EXPECT_TRUE(pw.As<FTPSecret>().Account.CreatedAt.Equal(state::LoadFTPAccount("ftpa_aaa1")->CreatedAt));
  ASSERT_TRUE(run({"ftp", "remove", "ftpa_aaa1"}, "user:ftpa").result);
  Ran last = run({"ftp", "remove", "shop@example.test", "--account", "ftpa"});
  ASSERT_TRUE(last.result) << last.Error();
  EXPECT_TRUE(last.As<FTPAccountList>().Accounts.empty());
  EXPECT_EQ(last.As<FTPAccountList>().Text(), "no FTP logins");
  EXPECT_TRUE(std::filesystem::is_directory("/home/ftpa/public_html/shop"));

  // Without the role: refused, while the other operations go on.
  node("");
  Ran norole = run({"ftp", "add", "ftpa", "new2"});
  EXPECT_EQ(norole.Code(), "role_missing/");
  EXPECT_EQ(norole.Error(), "this node does not have the ftp role (kelvctl role add ftp)");
  Ran status = run({"ftp", "status"});
  ASSERT_TRUE(status.result);
  EXPECT_EQ(base::MarshalJSON(base::RefOf(status.As<FTPView>())), "{\"enabled\":false,\"running\":false}");
  EXPECT_EQ(status.As<FTPView>().Text(), "ftp        no ftp role on this node (kelvctl role add ftp)");
  ::unlink("/home/ftpa/out");
}

// ftpa and ftpab are prefix-related accounts (like ali and alice); ftpb holds
// other.test, ftpa example.test; ftpzz is an account record without a unix
// user. A login names only its own account's space and domains.
TEST_F(FTP, LoginsStayInTheirAccountsNameSpace) {
  saveAccount("ftpab", "user", "", "active");
  saveAccount("ftpzz", "user", "", "active");
  WriteFile(paths::Etc() + "/domains/example.test.yaml", "name: example.test\naccount: ftpa\nphp: \"84\"\n");
  WriteFile(paths::Etc() + "/domains/other.test.yaml", "name: other.test\naccount: ftpb\nphp: \"84\"\n");
  struct Case {
    std::string account, login, code, message;
  } cases[] = {
      {"ftpa", "ftpb_web", "forbidden/login",
       "\"ftpb_web\" lies in the name space of another account; logins of ftpa may begin ftpa_"},
      {"ftpa", "FTPB_x", "forbidden/login",
       "\"FTPB_x\" lies in the name space of another account; logins of ftpa may begin ftpa_"},
      {"ftpa", "ftpab_x", "forbidden/login",
       "\"ftpab_x\" lies in the name space of another account; logins of ftpa may begin ftpa_"},
      {"ftpab", "ftpa_b", "forbidden/login",
       "\"ftpa_b\" lies in the name space of another account; logins of ftpab may begin ftpab_"},
      {"ftpa", "ftpzz", "already_exists/login", "\"ftpzz\" is a hosting account on this node"},
      {"ftpa", "web@other.test", "forbidden/login", "\"web@other.test\" names other.test, which is not a domain of ftpa"},
      {"ftpa", "web@x.other.test", "forbidden/login",
       "\"web@x.other.test\" names x.other.test, which is not a domain of ftpa"},
      {"ftpa", "web@nowhere.test", "forbidden/login",
       "\"web@nowhere.test\" names nowhere.test, which is not a domain of ftpa"},
      {"ftpa", "ftpb_x@example.test", "forbidden/login",
       "\"ftpb_x@example.test\" lies in the name space of another account; logins of ftpa may begin ftpa_"},
      // The legitimate neighbours.
      {"ftpa", "ftpa_web", "", ""},
      {"ftpab", "ftpab_web", "", ""},
      {"ftpa", "web@Shop.Example.test", "", ""},
      {"ftpa", "ftpa_x@example.test", "", ""},
      // Names of accounts not made yet, and their name spaces.
      {"ftpa", "dave", "forbidden/login",
       "\"dave\" lies outside the name space of ftpa; its logins begin ftpa_ or end in @ and one of its domains"},
      {"ftpa", "dave_x", "forbidden/login",
       "\"dave_x\" lies outside the name space of ftpa; its logins begin ftpa_ or end in @ and one of its domains"},
      {"ftpa", "dave_x@example.test", "forbidden/login",
       "\"dave_x@example.test\" lies outside the name space of ftpa; its logins begin ftpa_ or end in @ and one of "
       "its domains"},
  };
  for (const Case& c : cases) {
    Ran f = run({"ftp", "add", c.account, c.login}, "user:" + c.account);
    EXPECT_EQ(f.Code(), c.code) << c.login;
    EXPECT_EQ(f.Error(), c.message) << c.login;
    EXPECT_EQ(bool(state::LoadFTPAccount(c.login)), c.code.empty()) << c.login;
  }

  // An account of the name of a login left from before, or of a name space
  // holding one of another account, is refused; ftpa's own earlier logins
  // are no obstacle.
  state::FtpAccount squat{.Login = "dave", .Account = "ftpa", .Hash = "$6$x$y"};
  ASSERT_TRUE(squat.Save());
  Ran dave = run({"account", "add", "dave"});
  EXPECT_EQ(dave.Code(), "account_exists/account");
  EXPECT_EQ(dave.Error(), "\"dave\" is an FTP login on this node (kelvctl ftp remove dave --account ftpa)");
  state::FtpAccount old{.Login = "eve_site", .Account = "ftpa", .Hash = "$6$x$y"};
  ASSERT_TRUE(old.Save());
  Ran eve = run({"account", "add", "eve"});
  EXPECT_EQ(eve.Code(), "account_exists/account");
  EXPECT_EQ(eve.Error(),
            "the FTP login \"eve_site\" of another account lies in the name space of \"eve\" (kelvctl ftp remove "
            "eve_site --account ftpa)");
  EXPECT_FALSE(state::LoadAccount("dave"));
  EXPECT_FALSE(state::LoadAccount("eve"));

  // A login left from before that is another account's user name is not
  // rendered for the daemon.
  state::FtpAccount clash{.Login = "ftpb", .Account = "ftpa", .Hash = "$6$x$y"};
  ASSERT_TRUE(clash.Save());
  std::vector<std::string> logs, warns;
  opreg::Ctx ctx = collect(logs, warns);
  auto all = state::ListFTPAccounts();
  ASSERT_TRUE(all);
  auto live = liveFTPAccounts(ctx, *all);
  ASSERT_TRUE(live);
  for (const state::FtpAccount& l : *live) EXPECT_NE(l.Login, "ftpb");
  EXPECT_NE(std::find(warns.begin(), warns.end(),
                      "warning: ftp login ftpb of ftpa is the name of another hosting account — skipped"),
            warns.end());
  for (const char* gone : {"ftpab", "ftpzz"}) ::unlink((paths::Etc() + "/accounts/" + gone + ".yaml").c_str());
  ::unlink((paths::Etc() + "/domains/other.test.yaml").c_str());
}

}  // namespace
}  // namespace kelvra::account
