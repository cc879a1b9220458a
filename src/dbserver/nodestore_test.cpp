#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "dbserver/nodestore.hpp"
#include "dbserver/nodestore_source.hpp"
#include "dbserver/nodestore_tables.hpp"
#include "dbserver/nodestore_upgrade.hpp"
#include "dbserver/sinks_testing.hpp"
#include "opreg/failure.hpp"
#include "state/node.hpp"
#include "sys/standin_testing.hpp"
#include "testsupport/failure_text.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::dbserver {
namespace {

using kelvra::testing::failureCodeField;

void writeNode(const std::string& body) {
  testing::WriteFile(paths::At("/etc/kelvra/node.yaml"), "hostname: n1.example.test\nroles: [mail, dns]\n" + body);
}

TEST(NodeStoreQuoting, Identifiers) {
  for (const char* ok : {"kelvra_mail", "_x", "a1", "abcdefghijabcdefghijabcdefghijabcdefghijabcdefghijabcdefghij123"}) {
    auto r = pgIdent(ok);
    ASSERT_TRUE(r) << ok;
    EXPECT_EQ(*r, "\"" + std::string(ok) + "\"");
  }
  for (std::string bad : {std::string(""), std::string("Kelvra"), std::string("1a"), std::string("a-b"),
                          std::string(64, 'a'), std::string("a\"b"), std::string("a b")}) {
    auto r = pgIdent(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), base::Sprintf("not a usable SQL identifier: %q", bad));
  }
}

TEST(NodeStoreQuoting, Literals) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "''"},
      {"it's", "'it''s'"},
      {"a\\b", "'a\\b'"},
      {std::string("a\0b", 3), "'ab'"},
      {"''", "''''''"},
  };
  for (const Case& c : cases) EXPECT_EQ(pgStr(c.in), c.want) << c.in;
}

TEST(NodeStoreQuoting, SQLShape) {
  std::string longSQL = "SELECT " + std::string(193, 'x');  // 200 bytes
  std::string exact = "SELECT " + std::string(153, 'y');    // 160 bytes
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  SELECT 1;  ", "SELECT 1;"},
      {"INSERT INTO t (a, b) VALUES ('secret', 'x');", "INSERT INTO t (a, b) VALUES ( …"},
      {"ALTER ROLE \"r\" LOGIN PASSWORD 'pw';", "ALTER ROLE \"r\" LOGIN PASSWORD …"},
      {"BEGIN;\nALTER ROLE x PASSWORD 'p';", "BEGIN; …"},
      {longSQL, longSQL.substr(0, 159) + "…"},
      {exact, exact},
  };
  for (const Case& c : cases) EXPECT_EQ(sqlShape(c.in), c.want) << c.in;
}

TEST(NodeStoreQuoting, BatchUnescape) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},
      {"a\\tb", "a\tb"},
      {"a\\nb", "a\nb"},
      {"a\\\\b", "a\\b"},
      {"a\\0b", "ab"},
      {"a\\xb", "a\\xb"},
      {"end\\", "end\\"},
      {"\\\\n", "\\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(mysqlBatchUnescape(c.in), c.want) << c.in;
}

TEST(NodeStoreQuoting, RowsToBatch) {
  const std::string F = "\x1f", R = "\x1e";
  struct Case {
    std::string raw, want;
  } cases[] = {
      {"", ""},
      {"\n", ""},
      {R + "\n" + R, ""},
      {"a" + F + "b" + R + "c" + F + "d" + R + "\n", "a\tb\nc\td"},
      {"x\ty" + F + R, "x\\ty\t"},
      {"back\\slash" + F + "line\nfeed\n", "back\\\\slash\tline\\nfeed"},
      {"1" + F + "" + R + "\n2" + F + "z", "1\t\n2\tz"},
  };
  for (const Case& c : cases) EXPECT_EQ(pgRowsToBatch(c.raw), c.want) << c.raw;
}

TEST(NodeStoreDialects, UpsertAndAfter) {
  std::vector<std::string> cols = {"source", "destination", "domain", "account", "kind", "active"};
  std::vector<std::string> vals = {"'a'", "'b'", "'c'", "'d'", "'e'", "1"};
  EXPECT_EQ(sqlUpsert(true, "aliases", cols, vals, {"source", "destination"}, {"kind", "active"}),
            "INSERT INTO aliases (source, destination, domain, account, kind, active) VALUES ('a','b','c','d','e',1) "
            "ON CONFLICT (source, destination) DO UPDATE SET kind=EXCLUDED.kind, active=EXCLUDED.active;");
  EXPECT_EQ(sqlUpsert(false, "aliases", cols, vals, {"source", "destination"}, {"kind", "active"}),
            "INSERT INTO aliases (source, destination, domain, account, kind, active) VALUES ('a','b','c','d','e',1) "
            "ON DUPLICATE KEY UPDATE kind=VALUES(kind), active=VALUES(active);");
  EXPECT_EQ(sqlUpsert(true, "t", {"email"}, {"'x'"}, {"email"}, {}),
            "INSERT INTO t (email) VALUES ('x') ON CONFLICT (email) DO NOTHING;");
  EXPECT_EQ(sqlUpsert(false, "t", {"email"}, {"'x'"}, {"email"}, {}),
            "INSERT INTO t (email) VALUES ('x') ON DUPLICATE KEY UPDATE email=email;");
  EXPECT_EQ(sqlAfter(true, 5, "MINUTE"), "NOW() + INTERVAL '5 minute'");
  EXPECT_EQ(sqlAfter(true, 12, "HOUR"), "NOW() + INTERVAL '12 hour'");
  EXPECT_EQ(sqlAfter(false, 5, "MINUTE"), "NOW() + INTERVAL 5 MINUTE");
}

TEST(NodeStoreCluster, MajorFollowsTheNodeRecord) {
  testing::ScopedRoot root;
  EXPECT_EQ(pgMajor(), "18") << "no node record";
  struct Case {
    std::string major, want;
  } cases[] = {{"17", "17"}, {"018", "18"}, {"1000", "18"}, {"18a", "18"}, {"", "18"}, {"9", "9"}};
  for (const Case& c : cases) {
    writeNode("store:\n  major: \"" + c.major + "\"\n");
    EXPECT_EQ(pgMajor(), c.want) << c.major;
  }
}

TEST(NodeStoreCluster, FileTexts) {
  std::string hba = storeHBAText();
  EXPECT_TRUE(hba.starts_with("# Kelvra — generated by kelvctl. Do not edit.\n#\n")) << hba;
  EXPECT_TRUE(hba.ends_with("# TYPE  DATABASE        USER            METHOD\n"
                            "local   all             postgres        peer\n"
                            "local   kelvra_mail     kelvra_mail     scram-sha-256\n"
                            "local   kelvra_dns      kelvra_dns      scram-sha-256\n"))
      << hba;
  std::string conf = storeConfText("17");
  for (const char* line : {"\nlisten_addresses = ''\n", "\nunix_socket_directories = '/var/run/postgresql'\n",
                           "\nhba_file = '/etc/postgresql/17/main/kelvra-hba.conf'\n", "\nshared_buffers = 64MB\n",
                           "\nmax_connections = 100\n", "\npassword_encryption = scram-sha-256\n"})
    EXPECT_NE(conf.find(line), std::string::npos) << line;
  EXPECT_LT(conf.find("listen_addresses"), conf.find("hba_file"));
}

// Every statement goes on standard input; the command line names the
// client, the socket directory and the database only.
TEST(NodeStoreClient, StatementsStayOffTheCommandLine) {
  testing::ScopedRoot root;  // no versioned client below it: the wrapper's name
  sys::StandIns bin;
  bin.Add("runuser", "echo \"runuser $*\" | tr '\\037\\036' '#%' >> \"$LOG\"; cat >> \"$LOG\"; echo >> \"$LOG\"\n"
                     "case \"$*\" in *' -t -A '*) printf 'a\\tb\\037\\036c\\037\\n';; esac");
  ASSERT_FALSE(storeEnsureRole("kelvra_dns", "s3cr'et"));
  auto rows = psqlRead("kelvra_dns", "SELECT 1");
  ASSERT_TRUE(rows) << rows.error().Message();
  EXPECT_EQ(*rows, "a\\tb\t\nc\t");
  ASSERT_FALSE(storeGrantWrite("kelvra_dns", "kelvra_dns"));
  std::string calls = bin.Calls();
  EXPECT_EQ(calls.substr(0, calls.find("\nrunuser", 1)),
            "runuser -u postgres -- psql -X -q -v ON_ERROR_STOP=1 -h /var/run/postgresql -d postgres\n"
            "DO $$ BEGIN IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'kelvra_dns') THEN CREATE ROLE "
            "\"kelvra_dns\" LOGIN; END IF; END $$;\n"
            "ALTER ROLE \"kelvra_dns\" LOGIN PASSWORD 's3cr''et';\n");
  EXPECT_NE(calls.find("runuser -u postgres -- psql -X -q -v ON_ERROR_STOP=1 -h /var/run/postgresql -d kelvra_dns -t "
                       "-A -F # -R % --pset=footer=off --pset=null=\nSELECT 1\n"),
            std::string::npos)
      << calls;
  EXPECT_NE(calls.find("runuser -u postgres -- psql -X -q -v ON_ERROR_STOP=1 --single-transaction -h "
                       "/var/run/postgresql -d kelvra_dns\nREVOKE ALL ON SCHEMA public FROM \"kelvra_dns\";\n"
                       "REVOKE ALL ON ALL TABLES IN SCHEMA public FROM \"kelvra_dns\";\n"
                       "REVOKE ALL ON ALL SEQUENCES IN SCHEMA public FROM \"kelvra_dns\";\n"
                       "GRANT CONNECT ON DATABASE \"kelvra_dns\" TO \"kelvra_dns\";\n"
                       "GRANT USAGE ON SCHEMA public TO \"kelvra_dns\";\n"
                       "GRANT SELECT, INSERT, UPDATE, DELETE ON ALL TABLES IN SCHEMA public TO \"kelvra_dns\";\n"),
            std::string::npos)
      << calls;

  // A failing statement: the client's error, and the SQL only up to its
  // first literal.
  bin.Add("runuser", "cat > /dev/null; echo 'ERROR:  boom' >&2; exit 3");
  base::Error err = storeEnsureRole("kelvra_dns", "topsecret");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "runuser: exit status 3\nERROR:  boom\n\n  sql: DO $$ BEGIN IF NOT EXISTS (SELECT FROM pg_roles WHERE "
            "rolname = …");
  EXPECT_EQ(storeEnsureDatabase("Kelvra", "postgres").Message(), "not a usable SQL identifier: \"Kelvra\"");
}

TEST(NodeStoreCluster, WaitQuotesTheLastError) {
  testing::ScopedRoot root;  // no versioned client below it: the stand-in on PATH
  sys::StandIns bin;
  bin.Add("pg_isready", "echo x >> \"$LOG\"; echo \"try $(wc -l < \"$LOG\")\"; exit 2");
  setStoreWaitPollForTesting(std::chrono::milliseconds(10));
  base::Error err = storeWait(std::chrono::milliseconds(300));
  setStoreWaitPollForTesting(std::chrono::milliseconds(250));
  ASSERT_TRUE(err);
  int tries = 0;
  for (char c : bin.Calls()) tries += c == '\n';
  EXPECT_GE(tries, 2) << "polled again after a failure";
  EXPECT_EQ(err.Message(), base::Sprintf("the node store did not become ready within 300ms: pg_isready -q -h "
                                         "/var/run/postgresql: exit status 2\ntry %d\n",
                                         tries));
}

// ---- the backend answer ----

TEST(NodeStoreBackend, EdgeCases) {
  testing::ScopedRoot root;
  EXPECT_EQ(storeBackend(), "customer-engine") << "no node.yaml";
  struct Case {
    std::string backend, want;
  } cases[] = {{"postgres", "postgres"},        {"Postgres", "customer-engine"},   {" postgres", "customer-engine"},
               {"postgresql", "customer-engine"}, {"", "customer-engine"}, {"customer-engine", "customer-engine"}};
  size_t i = 0;
  for (const Case& c : cases) {
    // A new size every time, so the cache sees each change.
    writeNode("store:\n  backend: \"" + c.backend + "\"\n#" + std::string(16 + 8 * i++ - c.backend.size(), '#') + "\n");
    EXPECT_EQ(storeBackend(), c.want) << c.backend;
  }
}

TEST(NodeStoreBackend, CacheFollowsTimeAndSize) {
  testing::ScopedRoot root;
  std::string path = paths::At("/etc/kelvra/node.yaml");
  writeNode("store:\n  backend: postgres\n");
  EXPECT_EQ(storeBackend(), "postgres");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);

  // A rewrite with the same size and modification time goes unnoticed.
  writeNode("store:\n  backend: postgrex\n");
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  EXPECT_EQ(storeBackend(), "postgres");

  // A record that does not load answers the customer engine, and that answer
  // is kept until the file changes.
  testing::WriteFile(path, "store: [backend: postgres \n");
  EXPECT_EQ(storeBackend(), "customer-engine");
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  testing::WriteFile(path, "store: {backend: postgres}\n");
  times[1] = st.st_mtim;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  EXPECT_EQ(storeBackend(), "customer-engine") << "the failed load is cached";
  times[1].tv_sec -= 10;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  EXPECT_EQ(storeBackend(), "postgres") << "a new time is a change";

  // Without node.yaml nothing is kept.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  EXPECT_EQ(storeBackend(), "customer-engine");
  writeNode("store:\n  backend: postgres\n");
  EXPECT_EQ(storeBackend(), "postgres");
}

// Readers on several threads while node.yaml is replaced the way the node
// record is saved (temporary file renamed over it): every answer is one of
// the two, and the last one is the file's.
TEST(NodeStoreBackend, ThreadsWhileTheRecordIsReplaced) {
  testing::ScopedRoot root;
  std::string path = paths::At("/etc/kelvra/node.yaml");
  writeNode("store:\n  backend: postgres\n");
  std::atomic<bool> stop{false};
  std::atomic<int> odd{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; i++)
    readers.emplace_back([&] {
      while (!stop) {
        std::string a = storeBackend();
        if (a != "postgres" && a != "customer-engine") odd++;
      }
    });
  for (int i = 0; i < 200; i++) {
    std::string tmp = path + ".tmp";
    testing::WriteFile(tmp, std::string("hostname: n1.example.test\nstore:\n  backend: ") +
                                (i % 2 ? "postgres" : "customer-engine") + "\n" + std::string(i % 7, '#') + "\n");
    ASSERT_EQ(::rename(tmp.c_str(), path.c_str()), 0);
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(odd.load(), 0);
  EXPECT_EQ(storeBackend(), "postgres");
}

// ---- the PostgreSQL project's source ----

TEST(NodeStoreSource, FilesAndRefresh) {
  testing::ScopedRoot root;
  sys::StandIns bin;
  bin.Add("apt-get", "echo \"apt-get $*\" >> \"$LOG\"");
  Sinks s;
  writeNode("");
  EXPECT_EQ(ensurePGSource(s.ctx).Message(),
            "this server has no package source: set updates.repo.url in /etc/kelvra/node.yaml, then run kelvctl "
            "reconcile");
  writeNode("updates:\n  repo:\n    url: \" https://repo.example.test/ \"\n");
  ASSERT_FALSE(ensurePGSource(s.ctx));
  std::string src = testing::ReadFile(paths::At("/etc/apt/sources.list.d/kelvra-postgresql.sources"));
  EXPECT_TRUE(src.starts_with("# Kelvra — generated by kelvctl. Do not edit.\n#\n")) << src;
  EXPECT_TRUE(src.ends_with("Types: deb\nURIs: https://repo.example.test/\nSuites: postgresql-pgdg\nComponents: main\n"
                            "Architectures: amd64\nSigned-By: /usr/share/keyrings/kelvra-archive-keyring.gpg\n"))
      << src;
  std::string pin = testing::ReadFile(paths::At("/etc/apt/preferences.d/kelvra-postgresql.pref"));
  EXPECT_TRUE(pin.ends_with("Package: *\nPin: release n=postgresql-pgdg\nPin-Priority: 100\n")) << pin;
  EXPECT_EQ(bin.Calls(), "apt-get -o DPkg::Lock::Timeout=600 update -qq\n");
  EXPECT_EQ(s.logs, (std::vector<std::string>{"apt source for the PostgreSQL project's packages written "
                                              "(https://repo.example.test postgresql-pgdg, priority 100)"}));
  ASSERT_FALSE(ensurePGSource(s.ctx));
  EXPECT_EQ(bin.Calls(), "apt-get -o DPkg::Lock::Timeout=600 update -qq\n") << "unchanged files: no refresh";
  bin.Add("apt-get", "exit 100");
  ::unlink(paths::At("/etc/apt/preferences.d/kelvra-postgresql.pref").c_str());
  EXPECT_EQ(ensurePGSource(s.ctx).Message(), "refreshing apt after adding the PostgreSQL source: exit status 100");
}

// ---- the major upgrade: what needs no cluster ----

TEST(NodeStoreUpgrade, RefusalsBeforeTheCluster) {
  testing::ScopedRoot root;
  Sinks s;
  writeNode("");
  auto r = nodeStoreUpgrade(s.ctx, {.To = "19"});
  ASSERT_FALSE(r);
  EXPECT_EQ(failureCodeField(r.error()), "not_configured/");
  EXPECT_EQ(r.error().Message(),
            "this node keeps Kelvra's own schemas in the customer database engine, so there is no PostgreSQL cluster "
            "to upgrade (kelvctl node store status)");
  struct Case {
    std::string major, to, message;
  } cases[] = {
      {"", "019", "\"019\" is not a PostgreSQL major release such as 19"},
      {"", "1000", "\"1000\" is not a PostgreSQL major release such as 19"},
      {"", "19.1", "\"19.1\" is not a PostgreSQL major release such as 19"},
      {"", "", "\"\" is not a PostgreSQL major release such as 19"},
      {"", " 18 ", "the node store already runs PostgreSQL 18"},
      {"", "17",
       "PostgreSQL does not downgrade a cluster in place: 17 is older than the 18 this node runs. Going back means "
       "restoring the dumps into a 17 cluster (kelvctl node store restore)"},
      {"15", "9",
       "PostgreSQL does not downgrade a cluster in place: 9 is older than the 15 this node runs. Going back means "
       "restoring the dumps into a 9 cluster (kelvctl node store restore)"},
  };
  for (const Case& c : cases) {
    writeNode("store:\n  backend: postgres\n" + (c.major.empty() ? "" : "  major: \"" + c.major + "\"\n"));
    auto r = nodeStoreUpgrade(s.ctx, {.To = c.to});
    ASSERT_FALSE(r) << c.to;
    EXPECT_EQ(failureCodeField(r.error()), "invalid_value/to") << c.to;
    EXPECT_EQ(r.error().Message(), c.message);
  }
  // " 19 " passes the syntax and meets the stopped cluster.
  sys::StandIns bin;
  bin.Add("pg_isready", "exit 2");
  writeNode("store:\n  backend: postgres\n");
  r = nodeStoreUpgrade(s.ctx, {.To = " 19 ", .DryRun = true});
  ASSERT_FALSE(r);
  EXPECT_EQ(failureCodeField(r.error()), "not_configured/");
  EXPECT_EQ(r.error().Message(), "the node store's cluster is not running, so it cannot be counted or moved");
}

TEST(NodeStoreUpgrade, CensusComparison) {
  using C = std::vector<StoreCensusRow>;
  C base = {{"kelvra_dns", "domains", 2}, {"kelvra_dns", "records", 9}};
  struct Case {
    C after;
    bool equal;
    std::string why;
  } cases[] = {
      {base, true, ""},
      {{{"kelvra_dns", "domains", 2}}, false, "2 table(s) before and 1 after"},
      {{{"kelvra_dns", "domains", 2}, {"kelvra_dns", "tsigkeys", 9}}, false, "the census changed shape at kelvra_dns.records"},
      {{{"kelvra_dns", "domains", 2}, {"kelvra_dns", "records", 8}}, false,
       "kelvra_dns.records held 9 row(s) and now holds 8"},
  };
  for (const Case& c : cases) EXPECT_EQ(storeCensusEqual(base, c.after), std::make_pair(c.equal, c.why));

  C pairs = storeCountTables();
  ASSERT_EQ(pairs.size(), 15u);
  EXPECT_EQ(pairs.front().Database + "." + pairs.front().Table, "kelvra_dns.comments");
  EXPECT_EQ(pairs[6].Database + "." + pairs[6].Table, "kelvra_dns.tsigkeys");
  EXPECT_EQ(pairs.back().Database + "." + pairs.back().Table, "kelvra_mail.sso_master_users");
  EXPECT_EQ(mailStoreTables()[2].Serial, "id");
  EXPECT_EQ(dnsStoreTables()[6].Nullable, (std::vector<std::string>{"name", "algorithm", "secret"}));
}

TEST(NodeStoreUpgrade, Text) {
  NodeStoreUpgradeView v{.From = "15", .To = "16", .DryRun = true,
                         .Before = {{"kelvra_dns", "domains", 2}, {"kelvra_dns", "records", 12}},
                         .Note = "would install"};
  EXPECT_EQ(v.Text(),
            "NODE STORE UPGRADE (dry run) — PostgreSQL 15 -> 16\n"
            "  kelvra_dns.domains                        2\n"
            "  kelvra_dns.records                       12\n"
            "\n"
            "would install");
  v.DryRun = false;
  v.Note.clear();
  v.After = {{"kelvra_dns", "domains", 2}, {"kelvra_dns", "records", 11}};
  v.OldCluster = "/var/lib/postgresql/15/main";
  EXPECT_EQ(v.Text(),
            "NODE STORE UPGRADE — PostgreSQL 15 -> 16\n"
            "  kelvra_dns.domains                        2  ok\n"
            "  kelvra_dns.records                       12  MISMATCH (11)\n"
            "\n"
            "The old cluster is still on disk and stopped: /var/lib/postgresql/15/main");
}

// The move past the tool, which Debian 12 cannot run for real (one major):
// every program is a stand-in, psql's answers come from two files the
// stand-ins change, so the live major and the row counts after the move are
// the test's to choose.
class StoreMove : public ::testing::Test {
 protected:
  void SetUp() override {
    writeNode("store:\n  backend: postgres\n  major: \"15\"\nupdates:\n  repo:\n    url: file:/srv/repo\n");
    put("live", "150010");
    put("count", "5");
    bin.Add("runuser", "q=$(cat); case \"$q\" in *pg_database*kelvra_mail*) ;; *pg_database*) printf 1;; *to_regclass*) printf t;; "
                       "*'count(*)'*) cat '" + file("count") + "';; *server_version_num*) cat '" + file("live") +
                           "';; esac");
    for (const char* tool : {"apt-get", "pg_dropcluster", "chown"})
      bin.Add(tool, std::string("echo \"") + tool + " $*\" >> \"$LOG\"");
    bin.Add("pg_isready", "exit 0");
    bin.Add("systemctl", "echo \"systemctl $*\" >> \"$LOG\"; [ \"$1 $3\" != 'is-active postfix' ] || exit 0; "
                         "[ \"$1\" != is-active ] || exit 3");
    upgradeTool("echo 160002 > '" + file("live") + "'");
    ctl("");
    port("echo 5432");
  }
  std::string file(const std::string& name) { return bin.dir() + "/" + name; }
  void put(const std::string& name, const std::string& v) { testing::WriteFile(file(name), v); }
  void upgradeTool(const std::string& body) { bin.Add("pg_upgradecluster", "echo \"pg_upgradecluster $*\" >> \"$LOG\"; " + body); }
  void ctl(const std::string& body) { bin.Add("pg_ctlcluster", "echo \"pg_ctlcluster $*\" >> \"$LOG\"; " + body); }
  void port(const std::string& body) {
    bin.Add("pg_conftool", "echo \"pg_conftool $*\" >> \"$LOG\"; [ \"$1\" != -s ] || " + body);
  }
  std::string major() {
    auto n = state::LoadNode();
    return n ? n->Store.Major : n.error().Message();
  }
  std::string calls(const std::string& prefix) {
    std::string out, all = bin.Calls();
    size_t at = 0;
    while (at < all.size()) {
      size_t nl = all.find('\n', at);
      std::string line = all.substr(at, nl - at);
      if (line.starts_with(prefix)) out += line + "\n";
      at = nl == std::string::npos ? all.size() : nl + 1;
    }
    return out;
  }

  testing::ScopedRoot root;
  sys::StandIns bin;
  Sinks s;
};

TEST_F(StoreMove, CountsAgreeAndTheOldClusterIsDropped) {
  auto r = nodeStoreUpgrade(s.ctx, {.To = "16", .DropOld = true});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->Equal);
  EXPECT_EQ(r->Before.size(), 7u) << "a store without the mail database";
  EXPECT_EQ(r->After.size(), 7u);
  EXPECT_EQ(r->OldCluster, "");
  EXPECT_EQ(r->Note, "");
  EXPECT_EQ(major(), "16");
  EXPECT_EQ(calls("pg_"), "pg_conftool -s 15 main show port\npg_upgradecluster -v 16 -m upgrade 15 main\n"
                          "pg_dropcluster 15 main\n");
  EXPECT_EQ(calls("systemctl start"), "systemctl start postfix\n") << "only the reader that ran";
  EXPECT_EQ(calls("systemctl stop"), "systemctl stop postfix\n");
  EXPECT_EQ(calls("systemctl restart"), "") << "the new cluster is not running per the stand-in";
  EXPECT_NE(testing::ReadFile(paths::At("/etc/postgresql/16/main/conf.d/kelvra.conf"))
                .find("hba_file = '/etc/postgresql/16/main/kelvra-hba.conf'"),
            std::string::npos);
  EXPECT_EQ(s.logs.back(), "the node store runs PostgreSQL 16; 7 table(s) counted equal on both sides");
}

TEST_F(StoreMove, KeepsTheOldClusterAsTheWayBack) {
  auto r = nodeStoreUpgrade(s.ctx, {.To = "16"});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->OldCluster, "/var/lib/postgresql/15/main");
  EXPECT_EQ(r->Note, "the 15 cluster is stopped and still on disk; it is the way back. Remove it with `pg_dropcluster "
                     "15 main` once the new one has served for a while — or pass --drop-old to the next move to have "
                     "it removed as part of the move itself");
  EXPECT_EQ(calls("pg_dropcluster"), "");
}

// Counts that differ after the move, and an old port that reads empty: the
// way back leaves the port alone and reports the old cluster answering.
TEST_F(StoreMove, MismatchGoesBackWithoutTouchingAnUnknownPort) {
  upgradeTool("echo 160002 > '" + file("live") + "'; echo 4 > '" + file("count") + "'");
  ctl("[ \"$1 $3\" != '15 start' ] || echo 150010 > '" + file("live") + "'");
  port("true");
  auto r = nodeStoreUpgrade(s.ctx, {.To = "16", .DropOld = true});
  ASSERT_FALSE(r);
  EXPECT_EQ(failureCodeField(r.error()), "store_upgrade_failed/");
  EXPECT_EQ(r.error().Message(),
            "the row counts do not match after the move: kelvra_dns.comments held 5 row(s) and now holds 4. The node "
            "store has been put back on PostgreSQL 15, which still holds the data and answers on port  again; the 16 "
            "cluster is stopped and on disk, and can be inspected");
  EXPECT_EQ(major(), "15");
  EXPECT_EQ(calls("pg_"), "pg_conftool -s 15 main show port\npg_upgradecluster -v 16 -m upgrade 15 main\n"
                          "pg_ctlcluster 16 main stop\npg_ctlcluster 15 main start\n");
  EXPECT_EQ(calls("systemctl start"), "systemctl start postfix\n");
}

// The old cluster does not come back: the message says so and how to mend it.
TEST_F(StoreMove, FailedWayBackSaysWhatToDo) {
  upgradeTool("echo 160002 > '" + file("live") + "'; echo 4 > '" + file("count") + "'");
  ctl("exit 1");
  auto r = nodeStoreUpgrade(s.ctx, {.To = "16"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "the row counts do not match after the move: kelvra_dns.comments held 5 row(s) and now holds 4. Putting "
            "the node store back on PostgreSQL 15 did NOT succeed: the cluster that answers reports \"16\". The 15 "
            "data directory is intact at /var/lib/postgresql/15/main; stop the 16 cluster, give 15 back port 5432 "
            "(pg_conftool 15 main set port 5432) and start it");
  EXPECT_EQ(major(), "15");
  EXPECT_EQ(s.warnings, (std::vector<std::string>{
                            "warning: the 16 cluster could not be stopped (pg_ctlcluster 16 main stop: exit status 1\n)",
                            "warning: the 15 cluster did not start again (pg_ctlcluster 15 main start: exit status 1\n)"}));
  EXPECT_EQ(calls("systemctl start"), "systemctl start postfix\n");
}

}  // namespace
}  // namespace kelvra::dbserver
