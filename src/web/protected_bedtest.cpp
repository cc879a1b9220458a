// Password-protected folders with the real nginx (on its own and in front of
// Apache) and Apache of the daemon test bed, through the shipped kelvctl: a
// folder answers 401 without its login and 200 with it, folders whose names
// hold a space or ";{}$#" pass both checkers and are protected, a protected
// whole site still serves the ACME path, htpasswd accepts every hash, an
// .htaccess checks credentials against its own account's password files only,
// and
// an account that removes its own protection through a link it planted in
// place of its protected directory removes nothing of another account's.
#include <gtest/gtest.h>

#include "testsupport/ask_again.hpp"
#include "testsupport/bed.hpp"

namespace kelvra::testing {
namespace {

constexpr const char* kRoot = "/home/pat/domains/guard.test/public_html";
constexpr const char* kPassword = "correct horse 42";

class ProtectedBed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Bed& b = Bed::Shared();
    ASSERT_EQ(b.Sh("rm -f /etc/nginx/sites-enabled/default && install -d -m 0755 /var/lib/kelvra").status, 0);
    setNode("nginx");
    BedResult r = b.Exec({b.Kelvctl(), "account", "add", "pat"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    r = b.Exec({b.Kelvctl(), "domain", "add", "guard.test", "--account", "pat", "--no-ssl", "--no-mail"});
    ASSERT_EQ(r.status, 0) << r.out << r.err << b.Diagnose("nginx.service");
    for (const char* dir : {"", "/admin", "/members only", "/x;{}$#y"}) {
      std::string d = std::string(kRoot) + dir;
      ASSERT_EQ(b.Exec({"install", "-d", "-o", "pat", "-g", "pat", d}).status, 0) << d;
      b.WriteFile(d + "/index.html", std::string("page") + dir + "\n");
    }
    b.WriteFile("/var/lib/kelvra/acme/.well-known/acme-challenge/tok", "tok.print");
  }
  static void TearDownTestSuite() {
    Bed& b = Bed::Shared();
    setNode("nginx");
    b.Exec({b.Kelvctl(), "domain", "remove", "guard.test"});
    b.Exec({b.Kelvctl(), "account", "remove", "pat"});
    b.Sh("rm -f /etc/kelvra/node.yaml");
    // nginx_apache brought the firewall's door to Apache, with the ruleset.
    b.Sh("nft flush ruleset; rm -f /etc/nftables.conf");
  }
  static void setNode(const std::string& provider) {
    Bed::Shared().WriteFile("/etc/kelvra/node.yaml",
                            "hostname: web1.example\nroles:\n  - web\nwebserver: " + provider +
                                "\nipv4: 127.0.0.1\nips:\n  - address: 127.0.0.1\n    type: shared\n"
                                "default_php: \"82\"\nacme_email: \"\"\n");
  }
  Bed& bed() { return Bed::Shared(); }
  BedResult kelvctl(std::vector<std::string> args) {
    args.insert(args.begin(), bed().Kelvctl());
    return bed().Exec(args);
  }
  BedResult reconcile() {
    return bed().Exec({"env", "KELVCTL_TESTBED_CLI=1", bed().TestbedBinary(), "testbed", "web-reconcile"});
  }
  std::string diagnose() { return bed().Diagnose("nginx.service") + bed().Diagnose("apache2.service"); }
  // "<status> <body>" of one request; `login` adds the folder's login.
  std::string get(const std::string& path, bool login) {
    return ask("guard.test", path, login ? std::string("amy:") + kPassword : "");
  }
  // The same for any website and "<login>:<password>" (none when empty).
  std::string ask(const std::string& host, const std::string& path, const std::string& credentials) {
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", "10", "--resolve", host + ":80:127.0.0.1",
                                     "-w", "\n%{http_code}"};
    if (!credentials.empty()) argv.insert(argv.end(), {"-u", credentials});
    argv.push_back("http://" + host + path);
    const std::string out = bed().HostNet(argv).out;
    const size_t cut = out.rfind('\n');
    if (cut == std::string::npos) return out;
    return out.substr(cut + 1) + " " + out.substr(0, cut);
  }
  // The answer once a reload has reached every worker: one starting with
  // `want` within five seconds, else the last answer.
  std::string serves(const std::string& path, bool login, const std::string& want) {
    return AskAgain([&] { return get(path, login); },
                             [&](const std::string& out) { return out.starts_with(want); });
  }
};

TEST_F(ProtectedBed, FoldersAskForTheirLoginUnderEveryServer) {
  struct Folder {
    std::string path, url;
  } folders[] = {{"/admin", "/admin/"}, {"/members only", "/members%20only/"}, {"/x;{}$#y", "/x%3B%7B%7D%24%23y/"}};
  for (const Folder& f : folders) {
    BedResult add = kelvctl({"domain", "protect", "add", "guard.test", f.path, "--realm", "Staff only", "--user",
                             "amy", "--password", kPassword});
    ASSERT_EQ(add.status, 0) << f.path << add.out << add.err << diagnose();
    // Every hash written is one htpasswd takes.
    BedResult list = kelvctl({"--json", "domain", "protect", "list", "guard.test"});
    EXPECT_EQ(list.out.find("\"missing\""), std::string::npos) << list.out;
  }
  BedResult files = bed().Sh("set -e; cd /home/pat/.kelvra/protected/guard.test; for f in *.htpasswd; do "
                             "htpasswd -vb \"$f\" amy '" + std::string(kPassword) + "' 2>&1; done; "
                             "stat -c '%U:%G %a' /home/pat/.kelvra /home/pat/.kelvra/protected . *.htpasswd");
  ASSERT_EQ(files.status, 0) << files.out << files.err;
  EXPECT_EQ(files.out, "Password for user amy correct.\nPassword for user amy correct.\nPassword for user amy correct.\n"
                       "root:www-data 750\nroot:www-data 750\nroot:www-data 750\n"
                       "root:www-data 640\nroot:www-data 640\nroot:www-data 640\n");

  for (const char* provider : {"nginx", "nginx_apache", "apache"}) {
    SCOPED_TRACE(provider);
    setNode(provider);
    BedResult r = reconcile();
    ASSERT_EQ(r.status, 0) << r.out << r.err << diagnose();
    EXPECT_EQ(serves("/", false, "200 page\n"), "200 page\n");
    for (const Folder& f : folders) {
      SCOPED_TRACE(f.path);
      EXPECT_EQ(serves(f.url, false, "401 ").substr(0, 4), "401 ");
      EXPECT_EQ(serves(f.url + "index.html", false, "401 ").substr(0, 4), "401 ");
      EXPECT_EQ(serves(f.url, true, "200 page" + f.path + "\n"), "200 page" + f.path + "\n");
    }
  }
  ASSERT_EQ(kelvctl({"domain", "protect", "remove", "guard.test", "/admin"}).status, 0);
  EXPECT_EQ(serves("/admin/", false, "200 page/admin\n"), "200 page/admin\n");
}

TEST_F(ProtectedBed, AProtectedWholeSiteStillServesTheACMEPath) {
  BedResult add =
      kelvctl({"domain", "protect", "add", "guard.test", "/", "--user", "amy", "--password", kPassword});
  ASSERT_EQ(add.status, 0) << add.out << add.err << diagnose();
  for (const char* provider : {"apache", "nginx_apache", "nginx"}) {
    SCOPED_TRACE(provider);
    setNode(provider);
    BedResult r = reconcile();
    ASSERT_EQ(r.status, 0) << r.out << r.err << diagnose();
    EXPECT_EQ(serves("/", false, "401 ").substr(0, 4), "401 ");
    EXPECT_EQ(serves("/", true, "200 page\n"), "200 page\n");
    EXPECT_EQ(serves("/.well-known/acme-challenge/tok", false, "200 tok.print"), "200 tok.print");
  }
  // The pass after the last folder went removes the website's directory.
  for (const char* path : {"/", "/members only", "/x;{}$#y"}) kelvctl({"domain", "protect", "remove", "guard.test", path});
  EXPECT_NE(bed().Sh("test -e /home/pat/.kelvra/protected/guard.test").status, 0);
}

TEST_F(ProtectedBed, RemovingOnesOwnProtectionThroughALinkLeavesAnotherAccountsFile) {
  ASSERT_EQ(kelvctl({"domain", "protect", "add", "guard.test", "/", "--user", "amy", "--password", kPassword}).status, 0);
  ASSERT_EQ(kelvctl({"account", "add", "ali"}).status, 0);
  BedResult add = kelvctl({"domain", "add", "ali.test", "--account", "ali", "--no-ssl", "--no-mail"});
  ASSERT_EQ(add.status, 0) << add.out << add.err << diagnose();
  add = kelvctl({"domain", "protect", "add", "ali.test", "/", "--user", "ali", "--password", kPassword});
  ASSERT_EQ(add.status, 0) << add.out << add.err;
  // The password file of "/" has the same name on every website.
  const std::string pats = "/home/pat/.kelvra/protected/guard.test/" + std::string("root-8a5edab2.htpasswd");
  ASSERT_EQ(bed().Sh("test -f " + pats + " && test -f /home/ali/.kelvra/protected/ali.test/root-8a5edab2.htpasswd")
                .status, 0);
  // ali moves the root-owned directory out of her way and links her
  // website's directory to pat's.
  BedResult swap = bed().Sh("runuser -u ali -- sh -c 'mv /home/ali/.kelvra /home/ali/.kelvra.old && "
                            "mkdir -p /home/ali/.kelvra/protected && "
                            "ln -s /home/pat/.kelvra/protected/guard.test /home/ali/.kelvra/protected/ali.test'");
  ASSERT_EQ(swap.status, 0) << swap.out << swap.err;
  BedResult removed = kelvctl({"domain", "protect", "remove", "ali.test", "/"});
  EXPECT_EQ(removed.status, 0) << removed.out << removed.err;
  BedResult check = bed().Sh("htpasswd -vb " + pats + " amy '" + std::string(kPassword) + "' 2>&1");
  EXPECT_EQ(check.out, "Password for user amy correct.\n") << check.err;
  ASSERT_EQ(reconcile().status, 0) << diagnose();
  EXPECT_EQ(bed().Sh("htpasswd -vb " + pats + " amy '" + std::string(kPassword) + "' 2>&1").out,
            "Password for user amy correct.\n");
  EXPECT_EQ(serves("/", false, "401 ").substr(0, 4), "401 ");
  EXPECT_EQ(serves("/", true, "200 page\n"), "200 page\n");
  EXPECT_EQ(bed().Sh("readlink /home/ali/.kelvra/protected/ali.test").out,
            "/home/pat/.kelvra/protected/guard.test\n");
  BedResult gone = kelvctl({"domain", "remove", "ali.test"});
  EXPECT_EQ(gone.status, 0) << gone.out << gone.err;
  gone = kelvctl({"account", "remove", "ali", "--force"});
  EXPECT_EQ(gone.status, 0) << gone.out << gone.err;
  kelvctl({"domain", "protect", "remove", "guard.test", "/"});
}

TEST_F(ProtectedBed, AnHtaccessChecksPasswordsOnlyAgainstItsOwnAccountsFiles) {
  ASSERT_EQ(kelvctl({"domain", "protect", "add", "guard.test", "/admin", "--user", "amy", "--password", kPassword})
                .status, 0);
  ASSERT_EQ(kelvctl({"account", "add", "ali"}).status, 0);
  BedResult add = kelvctl({"domain", "add", "ali.test", "--account", "ali", "--no-ssl", "--no-mail"});
  ASSERT_EQ(add.status, 0) << add.out << add.err << diagnose();
  const std::string pats = "/home/pat/.kelvra/protected/guard.test/admin-84a04c24.htpasswd";
  ASSERT_EQ(bed().Sh("test -f " + pats).status, 0);
  // ali's own folder with her own file, and three that name pat's: by its
  // path, through a link of hers, and relative to the server's root.
  const std::string site = "/home/ali/domains/ali.test";
  struct Folder {
    std::string name, file;
  } folders[] = {{"own", site + "/own.htpasswd"},
                 {"theirs", pats},
                 {"linked", site + "/pat.htpasswd"},
                 {"relative", "../.." + pats}};
  std::string script = "set -e; cd " + site + "; htpasswd -bcB own.htpasswd ali 'ali secret 42'; " +
                       "chmod 0644 own.htpasswd; ln -s " + pats + " pat.htpasswd; ";
  for (const Folder& f : folders)
    script += "mkdir -p public_html/" + f.name + "; echo " + f.name + " > public_html/" + f.name + "/index.html; " +
              "printf 'AuthType Basic\\nAuthName \"x\"\\nAuthUserFile \"%s\"\\nRequire valid-user\\n' '" + f.file +
              "' > public_html/" + f.name + "/.htaccess; ";
  script += "chown -hR ali:ali own.htpasswd pat.htpasswd public_html";
  BedResult made = bed().Sh(script);
  ASSERT_EQ(made.status, 0) << made.out << made.err;

  const std::string right = std::string("amy:") + kPassword, wrong = "amy:not the password";
  for (const char* provider : {"nginx_apache", "apache"}) {
    SCOPED_TRACE(provider);
    setNode(provider);
    BedResult r = reconcile();
    ASSERT_EQ(r.status, 0) << r.out << r.err << diagnose();
    auto answer = [&](const std::string& path, const std::string& credentials, const std::string& want) {
      return AskAgain([&] { return ask("ali.test", path, credentials); },
                      [&](const std::string& out) { return out.starts_with(want); });
    };
    EXPECT_EQ(answer("/own/", "", "401 ").substr(0, 4), "401 ");
    EXPECT_EQ(answer("/own/", "ali:not it", "401 ").substr(0, 4), "401 ");
    EXPECT_EQ(answer("/own/", "ali:ali secret 42", "200 "), "200 own\n");
    // pat's own login still works on his own website.
    EXPECT_EQ(serves("/admin/", true, "200 "), "200 page/admin\n");
    for (const Folder& f : folders) {
      if (f.name == "own") continue;
      SCOPED_TRACE(f.name);
      // His right password and a wrong one answer alike: refused.
      EXPECT_EQ(answer("/" + f.name + "/", right, "403 ").substr(0, 4), "403 ");
      EXPECT_EQ(answer("/" + f.name + "/", wrong, "403 ").substr(0, 4), "403 ");
    }
  }
  setNode("nginx");
  kelvctl({"domain", "remove", "ali.test"});
  kelvctl({"account", "remove", "ali", "--force"});
  kelvctl({"domain", "protect", "remove", "guard.test", "/admin"});
}

}  // namespace
}  // namespace kelvra::testing
