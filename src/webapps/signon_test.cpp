// Tickets, the audit log and the PHP literal; the ticket files and the
// applications' configuration for real in a private mount namespace (the real
// useradd, chown and sqlite3). What PHP itself does with them is tested in
// the daemon test bed.
#include "webapps/signon.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/json.hpp"
#include "base/paths.hpp"
#include "opreg/ctx.hpp"
#include "testsupport/testsupport.hpp"
#include "webapps/configure.hpp"
#include "webapps/converge.hpp"
#include "webapps/endpoints.hpp"
#include "webapps/webapps_testing.hpp"

namespace kelvra::webapps {
namespace {

namespace fs = std::filesystem;

// Runs a command through the shell and gives back what it wrote to standard output. The exit
// status is dropped and a failed popen gives an empty string, so a command that fails shows up as
// a wrong text in the caller's comparison.
std::string shellOut(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[256];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

// In a single-quoted PHP literal the backslash and the single quote are the characters with a
// meaning, so dollar signs, double quotes and newlines must come through untouched.
TEST(PHPQuote, EscapesOnlyBackslashesAndSingleQuotes) {
  const std::pair<std::string, std::string> cases[] = {
      {"a'b", R"('a\'b')"},
      {R"(C:\dir\)", R"('C:\\dir\\')"},
      {R"(\')", R"('\\\'')"},
      {"$x \"q\" \n", "'$x \"q\" \n'"},
      {"", "''"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(phpQuote(in), want) << in;
}

// Spaces around the address are trimmed, an IPv4 address mapped into IPv6 is reduced to its IPv4
// form, and IPv6 is lower-cased and shortened. Whatever is not one plain address gives an empty
// string: a host name, a prefix length such as /24, or an octet above 255.
TEST(ValidClientIP, CanonicalOrEmpty) {
  const std::pair<std::string, std::string> cases[] = {
      {" 203.0.113.7 ", "203.0.113.7"},   {"::ffff:192.0.2.1", "192.0.2.1"},
      {"2001:DB8:0:0:0::1", "2001:db8::1"}, {"", ""},
      {"   ", ""},                          {"example.com", ""},
      {"203.0.113.7/24", ""},               {"203.0.113.256", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(validClientIP(in), want) << in;
}

TEST(NewTicket, TextIdAndVerifier) {
  auto a = newTicket();
  auto b = newTicket();
  ASSERT_TRUE(a && b);
  // 81 characters are 32 of ID, one dot and 48 of secret; the cut at 33 below therefore falls
  // right behind the dot.
  ASSERT_EQ(a->Text.size(), 81u);
  EXPECT_EQ(a->Text.substr(0, 33), a->ID + ".");
  EXPECT_EQ(a->Text.find_first_not_of("0123456789abcdef."), std::string::npos);
  EXPECT_NE(a->Text, b->Text);
  // The digest of the secret's characters as text, computed apart.
  std::string secret = a->Text.substr(33);
  // printf %s adds no newline, which would be hashed along with the secret and change the digest.
  // The secret can stand unquoted because it consists of hex digits.
  std::string sum = shellOut("printf %s " + secret + " | sha256sum");
  // sha256sum prints 64 hex digits followed by a file name column, so the rest of its line is cut
  // off.
  EXPECT_EQ(a->Verifier, sum.substr(0, 64));
}

// The text is compared whole, line breaks and indentation included, and the JSON with its key
// order. The "field" member is not set in this test, so "ticket" there is the default of the type.
TEST(SignonTicket, Text) {
  SignonTicket t{.URL = "https://mail.example/kelvra/sso.php", .Ticket = "ab.cd", .ExpiresAt = "2026-12-15T10:01:30Z",
                 .Subject = "ann@example.com"};
  EXPECT_EQ(t.Text(),
            "[kelvra] one-time sign-on for ann@example.com\n  post ticket=ab.cd to "
            "https://mail.example/kelvra/sso.php\n  expires: 2026-12-15T10:01:30Z");
  EXPECT_EQ(base::ToJSON(t),
            R"({"url":"https://mail.example/kelvra/sso.php","ticket":"ab.cd","field":"ticket",)"
            R"("expires_at":"2026-12-15T10:01:30Z","subject":"ann@example.com"})");
}

// The limit is 15 * 60 = 900 seconds, measured on file times that the test sets back itself.
TEST(PruneTickets, RemovesWhatIsOlderThanFifteenMinutes) {
  testing::ScopedRoot root;
  std::string dir = paths::At(kWebmailTickets);
  fs::create_directories(dir);
  // Creates a file and moves its access and modification times the given number of seconds into
  // the past. A failed assertion in here leaves the lambda, not the test.
  auto make = [&](const std::string& name, int age) {
    std::ofstream(dir + "/" + name) << "{}";
    struct timespec t[2] = {{::time(nullptr) - age, 0}, {::time(nullptr) - age, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir + "/" + name).c_str(), t, 0), 0);
  };
  // One second past the limit of 900 is enough to be removed.
  make("old.json", 901);
  // A name with a further suffix behind .json has to be pruned as well, so the clean-up cannot go
  // by the .json ending alone.
  make("old.json.0123456789abcdef", 3600);
  make("fresh.json", 60);
  // 880 and not 900: the file goes on ageing while the test runs, and the 20 seconds between keep
  // a slow run from pushing it over the limit.
  make("edge.json", 880);
  pruneTickets(dir);
  EXPECT_FALSE(fs::exists(dir + "/old.json"));
  EXPECT_FALSE(fs::exists(dir + "/old.json.0123456789abcdef"));
  EXPECT_TRUE(fs::exists(dir + "/fresh.json"));
  EXPECT_TRUE(fs::exists(dir + "/edge.json"));
  pruneTickets(dir + "/missing");  // nothing to do, no failure
}

TEST(SSOAudit, OneJSONLinePerCallAndNeverAFailure) {
  testing::ScopedRoot root;
  // The empty client_ip is there on purpose: an empty value must be kept as a member of the line
  // and not be left out, as the check on the parsed line shows.
  ssoAudit({{"event", "issued"}, {"app", "webmail"}, {"subject", "ann@example.com"}, {"client_ip", ""}});
  ssoAudit({{"event", "issued"}, {"app", "phpmyadmin"}, {"subject", "<bob>"}});
  std::string log = paths::At(kSSOAuditLog);
  auto text = base::ReadFile(log);
  ASSERT_TRUE(text);
  std::vector<std::string> lines;
  // Collects the text before each newline. A last line without its newline would not be counted,
  // so the size of 2 also proves that the second record is terminated.
  for (size_t at = 0, nl; (nl = text->find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(text->substr(at, nl - at));
  ASSERT_EQ(lines.size(), 2u);
  std::map<std::string, std::string> first;
  // Parsing into a map of strings works as long as each member of the record is a JSON string, the
  // added time included.
  ASSERT_TRUE(base::UnmarshalJSON(lines[0], first));
  EXPECT_EQ(first["subject"], "ann@example.com");
  EXPECT_EQ(first["client_ip"], "");
  // The caller passes no "at"; ssoAudit adds it. 20 characters is the length of a UTC time in
  // whole seconds, such as 2026-12-15T10:01:30Z.
  ASSERT_EQ(first["at"].size(), 20u);
  EXPECT_EQ(first["at"].back(), 'Z');
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  // Neither the log nor its directory was there before the first call, so these modes are the ones
  // ssoAudit itself gives.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_EQ(::stat(base::DirOf(log).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);

  // A log that cannot be written to: the call returns all the same.
  fs::remove(log);
  // A directory in the log's place cannot be opened for writing even by root, whom permission bits
  // would not stop.
  fs::create_directory(log);
  ssoAudit({{"event", "issued"}});
  EXPECT_TRUE(fs::is_directory(log));
}

// The second argument chooses the kind of secret: a length above zero asks for that many hex
// digits, and 0 asks for a 24-character password of letters and digits.
TEST(SecretFileN, KeepsAValueAndReplacesAnEmptyFile) {
  testing::ScopedRoot root;
  std::string dir = paths::At(kWebappsSecrets);
  auto key = secretFileN(dir + "/roundcube-des.key", 32);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 32u);
  EXPECT_EQ(key->find_first_not_of("0123456789abcdef"), std::string::npos);
  // A second call must return the stored value, since a new one would no longer match what was set
  // up with the first.
  EXPECT_EQ(*secretFileN(dir + "/roundcube-des.key", 32), *key);
  // The file ends in a newline that the returned value does not have; whoever reads the file
  // directly has to cut it off.
  EXPECT_EQ(kelvra::testing::MustRead(dir + "/roundcube-des.key"), *key + "\n");

  // A file holding nothing but white space counts as empty and gets a new value. The directory
  // exists by now because the key above was written into it.
  std::ofstream(dir + "/roundcube-db.pass") << "  \n";
  auto pass = secretFileN(dir + "/roundcube-db.pass", 0);
  ASSERT_TRUE(pass);
  EXPECT_EQ(pass->size(), 24u);
  EXPECT_EQ(pass->find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"),
            std::string::npos);
  // An existing value is trimmed and then kept as it is, even though its 11 characters are not the
  // 32 asked for: the length matters when a secret is made, not when it is read.
  std::ofstream(dir + "/kept") << " given value \n";
  EXPECT_EQ(*secretFileN(dir + "/kept", 32), "given value");
  // Hex digits come in pairs, one per random byte, so an odd length is rounded down: 7 gives 3
  // bytes and thus 6 digits.
  EXPECT_EQ(secretFileN(dir + "/odd", 7)->size(), 6u);
  struct stat st {};
  // This file was first created by the plain stream above, with whatever the umask allowed;
  // replacing the empty content must also bring it to 0600.
  ASSERT_EQ(::stat((dir + "/roundcube-db.pass").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// With no store named the DSN leads to MySQL over the local socket. With the postgres backend
// Roundcube gets an SQLite file of its own, and the password passed in does not appear in the DSN.
TEST(RoundcubeDSN, FollowsTheNodeStore) {
  testing::ScopedRoot root;
  testing::WriteFile(paths::At("/etc/kelvra/node.yaml"), "hostname: n1.example\n");
  EXPECT_EQ(roundcubeDSN("pw"), "mysql://kelvra_roundcube:pw@localhost/kelvra_roundcube?socket=/run/mysqld/mysqld.sock");
  testing::WriteFile(paths::At("/etc/kelvra/node.yaml"), "hostname: n1.example\nstore:\n  backend: postgres\n");
  // The four slashes are the three of the URL form and the leading one of the absolute path.
  EXPECT_EQ(roundcubeDSN("pw"), "sqlite:////var/lib/kelvra/webapps/roundcube.db?mode=0600");
}

// The answer comes from SnappyMail's own application.ini, read as text.
TEST(SnappyMailPluginEnabled, TheFirstEnabledListLineDecides) {
  testing::ScopedRoot root;
  const std::string ini = paths::At(std::string(kSnappyMailData) + "/_data_/_default_/configs/application.ini");
  // With no file to read the answer is true; a file that can be read but has no enabled_list line
  // gives false, as the last case shows.
  EXPECT_TRUE(snappyMailPluginEnabled());  // unreadable
  // The second case has an indented line and the plugin as the second name of a comma-separated
  // list. In the third, the empty list on the earlier line wins although a later line names the
  // plugin.
  const std::pair<std::string, bool> cases[] = {
      {"[plugins]\nenable = On\nenabled_list = \"kelvra-clientip\"\n", true},
      {"[plugins]\n  enabled_list = \"other,kelvra-clientip\"\n", true},
      {"[plugins]\nenabled_list = \"\"\nenabled_list = \"kelvra-clientip\"\n", false},
      {"[plugins]\nenable = On\n", false},
  };
  for (const auto& [text, want] : cases) {
    testing::WriteFile(ini, text);
    EXPECT_EQ(snappyMailPluginEnabled(), want) << text;
  }
}

// The endpoints follow the node's choices; the library stays.
TEST(RenderSignonEndpoints, WebmailEndpointFollowsTheChoice) {
  // The same node is rendered twice with different choices over the same root, so the second half
  // also shows that files from the first run are taken away.
  testing::ScopedRoot root;
  opreg::Ctx ctx;
  state::NodeState node;
  node.Webapps.Webmail = "roundcube";
  node.Webapps.SSOIPCheck = "strict";
  ASSERT_EQ(renderSignonEndpoints(ctx, node), nullptr);
  auto lib = base::ReadFile(paths::At(kSignonLib));
  ASSERT_TRUE(lib);
  EXPECT_NE(lib->find("const KVR_IP_MODE = 'strict';"), std::string::npos);
  // The path in the PHP text is the plain one, without the root that the test puts in front of its
  // own files: the constant is for PHP at run time, not for this process.
  EXPECT_NE(lib->find("const KVR_RATE_DIR = '/var/lib/kelvra/webapps/signon-rate';"), std::string::npos);
  auto sso = base::ReadFile(paths::At(std::string(kEndpointsDir) + "/sso.php"));
  ASSERT_TRUE(sso);
  EXPECT_NE(sso->find("const DEFAULT_PROVIDER = 'roundcube';"), std::string::npos);
  EXPECT_NE(sso->find("const PROVIDER_DIR = ['snappymail' => '"), std::string::npos);
  // This node does not switch phpMyAdmin on, so its endpoint must not appear beside the webmail
  // one.
  EXPECT_FALSE(fs::exists(paths::At(std::string(kEndpointsDir) + "/pma-signon.php")));

  // Without a webmail, the sso.php written by the first call has to disappear; leaving it would
  // keep an endpoint for a client the node no longer serves.
  node.Webapps.Webmail.clear();
  // An unknown mode does not fail the rendering; the library gets 'loose' in place of the 'strict'
  // written before.
  node.Webapps.SSOIPCheck = "sometimes";
  ASSERT_EQ(renderSignonEndpoints(ctx, node), nullptr);
  EXPECT_FALSE(fs::exists(paths::At(std::string(kEndpointsDir) + "/sso.php")));
  EXPECT_NE(kelvra::testing::MustRead(paths::At(kSignonLib)).find("const KVR_IP_MODE = 'loose';"), std::string::npos);
}

TEST(WriteTicket, FileModeOwnerAndContent) {
  // In here the product's paths are used as they stand, without paths::At, because the body runs
  // in the private mount namespace.
  inNamespace([](const std::string&) {
    // The user has to exist first: writeTicket hands the file over to it, and the owner is checked
    // by name below.
    ASSERT_EQ(ensureWebappsUser(), nullptr);
    auto t = newTicket();
    ASSERT_TRUE(t);
    // The time is taken once and passed in, so the expiry in the file can be compared exactly: now
    // + 90 seconds.
    int64_t now = ::time(nullptr);
    ASSERT_EQ(writeTicket(std::string(kPMATickets), *t, {{"user", "ann_pma"}, {"label", "ann"}}, "", now), nullptr);
    const std::string file = std::string(kPMATickets) + "/" + t->ID + ".json";
    EXPECT_EQ(modeOwner(file), "600 webapps");
    auto read = base::ReadFile(file);
    ASSERT_TRUE(read) << file;
    const std::string& text = *read;
    EXPECT_NE(text.find(base::Sprintf("\"expires\":%d", now + 90)), std::string::npos) << text;
    // The file carries the verifier, which is the digest of the secret, for checking a posted
    // ticket.
    EXPECT_NE(text.find("\"verifier\":\"" + t->Verifier + "\""), std::string::npos);
    EXPECT_NE(text.find("\"user\":\"ann_pma\""), std::string::npos);
    EXPECT_EQ(text.find("\"ip\""), std::string::npos);  // no address given: any may redeem

    auto u = newTicket();
    ASSERT_TRUE(u);
    // The address is given with spaces around it and must reach the file trimmed. The empty field
    // list shows that a ticket needs no application fields of its own.
    ASSERT_EQ(writeTicket(std::string(kPMATickets), *u, {}, " 203.0.113.7 ", now), nullptr);
    read = base::ReadFile(std::string(kPMATickets) + "/" + u->ID + ".json");
    ASSERT_TRUE(read);
    EXPECT_NE(read->find("\"ip\":\"203.0.113.7\""), std::string::npos);
  });
}

// Roundcube on the SQLite store: the schema only into an empty store, the WAL
// journal set again each time, every file the applications' user's.
TEST(RoundcubeStore, SchemaOnceAndWAL) {
  inNamespace([](const std::string&) {
    ASSERT_EQ(ensureWebappsUser(), nullptr);
    opreg::Ctx ctx;
    const std::string rc = "/srv/kelvra/webapps/roundcube-test";
    fs::create_directories(rc + "/SQL");
    // The loads table counts how often the schema ran, since each run inserts one row. A schema
    // applied a second time would show up as a second row or as an error from CREATE TABLE.
    std::ofstream(rc + "/SQL/sqlite.initial.sql")
        << "CREATE TABLE users (user_id INTEGER PRIMARY KEY, username TEXT);\n"
           "CREATE TABLE loads (n INTEGER);\nINSERT INTO loads VALUES (1);\n";
    ASSERT_EQ(roundcubeStoreEnsure(ctx, rc), nullptr);
    // The same call again, now with the tables in place: it must succeed without loading the
    // schema.
    ASSERT_EQ(roundcubeStoreEnsure(ctx, rc), nullptr);
    const std::string db(kRoundcubeSQLite);
    // The journal mode is asked for over a connection of its own. WAL is recorded in the database
    // file, so a new connection sees what the product set.
    EXPECT_EQ(shellOut("sqlite3 " + db + " 'SELECT count(*) FROM loads; PRAGMA journal_mode;'"), "1\nwal\n");
    EXPECT_EQ(modeOwner(db), "600 webapps");
    // modeOwner gives three mode digits, a space and the owner; cutting off four characters leaves
    // the owner, whatever the mode is.
    EXPECT_EQ(modeOwner("/var/lib/kelvra/webapps").substr(4), "webapps");

    // A store whose table query fails is left alone; a missing schema file says so.
    fs::remove(db);
    // SQLite refuses a file with this content, so the store is neither empty nor usable. It must
    // keep its bytes and not be replaced by a new database.
    std::ofstream(db) << "not a database";
    ASSERT_NE(roundcubeStoreEnsure(ctx, rc), nullptr);  // the journal mode cannot be set on it
    EXPECT_EQ(kelvra::testing::MustRead(db), "not a database");
    fs::remove(db);
    // With both the database and the schema file gone, the store counts as empty and the schema is
    // needed, which leads to the error checked below.
    fs::remove(rc + "/SQL/sqlite.initial.sql");
    base::Error e = roundcubeStoreEnsure(ctx, rc);
    ASSERT_NE(e, nullptr);
    // rfind with position 0 tests the start of the message; the system's reason behind the path is
    // left open.
    EXPECT_EQ(e.Message().rfind("roundcube schema: open " + rc + "/SQL/sqlite.initial.sql", 0), 0u) << e.Message();
  });
}

TEST(ConfigureRoundcube, FilesModesAndThePlugins) {
  inNamespace([](const std::string&) {
    ASSERT_EQ(ensureWebappsUser(), nullptr);
    opreg::Ctx ctx;
    // The postgres backend selects the SQLite store for Roundcube, and the 24 session hours differ
    // from the default so that the value can be recognised in the result.
    testing::WriteFile("/etc/kelvra/node.yaml",
                       "hostname: n1.example\nstore:\n  backend: postgres\nwebapps:\n  webmail: roundcube\n"
                       "  session_hours: 24\n");
    auto node = state::LoadNode();
    ASSERT_TRUE(node);
    const std::string rc = webmailDir("roundcube");
    fs::create_directories(rc + "/SQL");
    // The installer directory and the installer page are planted here so that their removal by
    // configureRoundcube can be seen.
    fs::create_directories(rc + "/installer");
    fs::create_directories(rc + "/public_html");
    std::ofstream(rc + "/public_html/installer.php") << "<?php";
    std::ofstream(rc + "/SQL/sqlite.initial.sql") << "CREATE TABLE users (user_id INTEGER PRIMARY KEY);\n";
    ASSERT_EQ(configureRoundcube(ctx, *node, rc), nullptr);

    auto conf = base::ReadFile(rc + "/config/config.inc.php");
    ASSERT_TRUE(conf);
    // Roundcube counts the session lifetime in minutes: 24 * 60 = 1440.
    EXPECT_NE(conf->find("$config['session_lifetime'] = 1440;"), std::string::npos);
    EXPECT_NE(conf->find("$config['db_dsnw'] = 'sqlite:////var/lib/kelvra/webapps/roundcube.db?mode=0600';"),
              std::string::npos);
    EXPECT_NE(conf->find("$config['plugins'] = ['kelvra_sso', 'archive',"), std::string::npos);
    // The key file ends in a newline, so the first 32 characters are the key itself.
    std::string desKey = kelvra::testing::MustRead(std::string(kWebappsSecrets) + "/roundcube-des.key").substr(0, 32);
    EXPECT_NE(conf->find("$config['des_key'] = '" + desKey + "';"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat((rc + "/config/config.inc.php").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // The file belongs to root with a group other than root and mode 0640: the group can read the
    // configuration but not change it.
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_NE(st.st_gid, 0u);
    EXPECT_FALSE(fs::exists(rc + "/installer"));
    EXPECT_FALSE(fs::exists(rc + "/public_html/installer.php"));
    EXPECT_TRUE(fs::exists(rc + "/plugins/kelvra_sso/kelvra_sso.php"));
    EXPECT_FALSE(fs::exists(rc + "/plugins/kelvra_clientip"));
    // Roundcube's temporary and log directories are its own to write, unlike the configuration
    // above.
    EXPECT_EQ(modeOwner("/var/lib/kelvra/webapps/tmp/roundcube"), "700 webapps");
    EXPECT_EQ(modeOwner("/var/log/kelvra/webapps/roundcube"), "700 webapps");
    // The secrets stay with root. The database password file is there although the DSN of this
    // node is the SQLite one and carries no password.
    for (const char* s : {"roundcube-db.pass", "roundcube-des.key"})
      EXPECT_EQ(modeOwner(std::string(kWebappsSecrets) + "/" + s), "600 root") << s;
  });
}

TEST(ConfigurePMA, SecretAndConfiguration) {
  inNamespace([](const std::string&) {
    ASSERT_EQ(ensureWebappsUser(), nullptr);
    opreg::Ctx ctx;
    state::NodeState node;
    // configurePMA writes into a phpMyAdmin tree that is already in place, so the test makes an
    // empty one.
    fs::create_directories(pmaDir());
    ASSERT_EQ(configurePMA(ctx, node), nullptr);
    auto conf = base::ReadFile(pmaDir() + "/config.inc.php");
    ASSERT_TRUE(conf);
    std::string key = kelvra::testing::MustRead(std::string(kWebappsSecrets) + "/pma-blowfish.key");
    // As with Roundcube's key, the newline at the end of the file must not get into the PHP
    // literal.
    EXPECT_NE(conf->find("$cfg['blowfish_secret'] = '" + key.substr(0, 32) + "';"), std::string::npos);
    EXPECT_NE(conf->find("$cfg['Servers'][$i]['SignonURL'] = '/kelvra/pma-signon.php';"), std::string::npos);
    EXPECT_EQ(modeOwner("/var/lib/kelvra/webapps/tmp/phpmyadmin"), "700 webapps");
    // A second run has to keep the secret, since a new one would make what phpMyAdmin encrypted
    // under the old one unreadable.
    ASSERT_EQ(configurePMA(ctx, node), nullptr);
    EXPECT_EQ(kelvra::testing::MustRead(std::string(kWebappsSecrets) + "/pma-blowfish.key"), key);
  });
}

}  // namespace
}  // namespace kelvra::webapps
