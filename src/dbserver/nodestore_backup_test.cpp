// The node backup's dump step with a stand-in pg_dump (through runuser),
// and the node store's restore past its refusals.
#include "dbserver/nodestore_backup.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "dbserver/nodestore_migrate.hpp"
#include "dbserver/sinks_testing.hpp"
#include "dbserver/sqlite.hpp"
#include "state/node.hpp"
#include "sys/standin_testing.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::dbserver {
namespace {

namespace fs = std::filesystem;

std::string listing(const std::string& dir) {
  std::string out;
  auto entries = base::ReadDir(dir);
  if (!entries) return entries.error().Message();
  for (const auto& e : *entries) {
    struct stat st {};
    ::stat((dir + "/" + e.name).c_str(), &st);
    out += base::Sprintf("%o %s\n", st.st_mode & 0777, e.name);
  }
  return out;
}

// The dump step, the webmail's copy standing in (webapps/roundcube_store
// makes it as the applications' user): a mail node with a live store gets a
// fresh copy in place of an earlier one, a dns-only node and a mail node
// without a store none, and a failing copy fails the step with its reason,
// leaving no earlier copy that would pass for this one.
TEST(NodeStoreDump, CopiesTheWebmailStore) {
  testing::ScopedRoot root;
  sys::StandIns bin;
  bin.Add("runuser", "for a; do last=$a; done; echo \"-- $last\"");
  state::NodeState node;
  node.Roles = {"mail", "dns"};
  node.Store.Backend = "postgres";
  const NodeStoreSchemaHooks saved = nodeStoreHooks();
  std::vector<std::string> copies;
  base::Error copyFails;
  nodeStoreHooks().WebmailCopy = [&](const opreg::Ctx&, const std::string& to) {
    copies.push_back(to);
    if (copyFails) return copyFails;
    testing::WriteFile(to, "copy");
    ::chmod(to.c_str(), 0600);
    return base::Error{};
  };

  const std::string live = paths::At(kWebmailStore);
  testing::WriteFile(live, "");
  const std::string dir = storeDumpDir();
  fs::create_directories(dir);
  testing::WriteFile(dir + "/roundcube.db", "an earlier copy");
  Sinks s;
  ASSERT_EQ(dumpNodeStore(s.ctx, node, false), nullptr);
  EXPECT_EQ(listing(dir), "600 kelvra_dns.sql\n600 kelvra_mail.sql\n600 roundcube.db\n");
  EXPECT_EQ(kelvra::testing::MustRead(dir + "/kelvra_dns.sql"), "-- kelvra_dns\n");
  EXPECT_EQ(copies, (std::vector<std::string>{dir + "/roundcube.db"}));
  EXPECT_EQ(kelvra::testing::MustRead(dir + "/roundcube.db"), "copy");
  EXPECT_EQ(s.all(), "dumped kelvra_mail to " + dir + "/kelvra_mail.sql\n" + "dumped kelvra_dns to " + dir +
                         "/kelvra_dns.sql\n" + "copied the webmail database to " + dir + "/roundcube.db\n");

  for (const char* role : {"dns", "mail"}) {
    fs::remove_all(dir);
    if (std::string(role) == "mail") fs::remove(live);
    node.Roles = {role};
    ASSERT_EQ(dumpNodeStore(s.ctx, node, false), nullptr);
    EXPECT_EQ(listing(dir), base::Sprintf("600 kelvra_%s.sql\n", role));
  }
  EXPECT_EQ(copies.size(), 1u);

  testing::WriteFile(live, "");
  testing::WriteFile(dir + "/roundcube.db", "an earlier copy");
  copyFails = base::New("no");
  base::Error err = dumpNodeStore(s.ctx, node, false);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err.Message(), "copying the webmail database: no");
  EXPECT_FALSE(fs::exists(dir + "/roundcube.db"));
  nodeStoreHooks() = saved;
}

// The restore past its refusals, with the cluster's tools, the schema
// owners, the webmail's restore and the reconcile standing in: what the
// directory holds is loaded, what it lacks is listed, the reconcile runs
// last, and a failing webmail restore ends the operation before it.
TEST(NodeStoreRestore, LoadsWhatTheDirectoryHolds) {
  testing::ScopedRoot root;
  sys::StandIns bin;
  bin.Add("runuser", "cat > /dev/null");
  for (const char* tool : {"systemctl", "pg_isready", "chown", "apt-get"}) bin.Add(tool, "exit 0");
  for (const char* f : {"/usr/lib/postgresql/15/bin/postgres", "/etc/postgresql/15/main/postgresql.conf"})
    testing::WriteFile(paths::At(f), "");
  testing::WriteFile(paths::At("/etc/kelvra/node.yaml"),
                     "hostname: n1.example.test\nroles: [mail, dns]\nstore:\n  backend: postgres\n  major: \"15\"\n");
  const NodeStoreSchemaHooks saved = nodeStoreHooks();
  NodeStoreSchemaHooks& hooks = nodeStoreHooks();
  std::vector<std::string> calls;
  base::Error webmailFails;
  hooks.DNSEnsure = [&](const opreg::Ctx&) {
    calls.push_back("ensure kelvra_dns");
    return base::Error{};
  };
  hooks.MailEnsure = [&](const opreg::Ctx&) {
    calls.push_back("ensure kelvra_mail");
    return base::Error{};
  };
  hooks.WebmailRestore = [&](opreg::Ctx&, const std::string& copy) {
    calls.push_back("webmail " + copy);
    return webmailFails;
  };
  hooks.Reconcile = [&](opreg::Ctx&, state::NodeState&) {
    calls.push_back("reconcile");
    return base::Error{};
  };

  testing::TempDir dir;
  const std::string d = dir.path();
  testing::WriteFile(d + "/kelvra_dns.sql", "SELECT 1;\n");
  Sinks s;
  auto r = nodeStoreRestore(s.ctx, {.From = d, .Confirm = true});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Text(), "[kelvra] node store restored from " + d + "\n  restored   kelvra_dns\n  skipped    kelvra_mail (no dump at " +
                           d + "/kelvra_mail.sql)\n  skipped    roundcube (no copy at " + d + "/roundcube.db)");
  EXPECT_EQ(calls, (std::vector<std::string>{"ensure kelvra_dns", "reconcile"}));

  testing::WriteFile(d + "/roundcube.db", "");
  calls.clear();
  r = nodeStoreRestore(s.ctx, {.From = d, .Confirm = true});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Restored, (std::vector<std::string>{"kelvra_dns", "roundcube"}));
  EXPECT_EQ(calls, (std::vector<std::string>{"ensure kelvra_dns", "webmail " + d + "/roundcube.db", "reconcile"}));

  webmailFails = base::New("restoring the webmail database: no");
  calls.clear();
  r = nodeStoreRestore(s.ctx, {.From = d, .Confirm = true});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "restoring the webmail database: no");
  EXPECT_EQ(calls.back(), "webmail " + d + "/roundcube.db") << "no reconcile after a failure";
  nodeStoreHooks() = saved;
}

}  // namespace
}  // namespace kelvra::dbserver
