/*
 * Tests adding, listing, removing and resolving an account's backup destinations against real
 * files under a test root. Each test writes account and node settings as YAML, calls the
 * operations with a context that names the actor, then often reads the destination store or the
 * account file back to see what was kept. Two outside pieces are replaced: name lookup by
 * testLookup, and the schedule step of the reconcile by recordReconcile, whose entries live in one
 * static list that SetUp empties. Many refusals are compared down to the message text, so
 * rewording a message means changing it here too.
 */
#include "userbackup/ops.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/json.hpp"
#include "base/paths.hpp"
#include "db/export.hpp"
#include "lifecycle/reconcile.hpp"
#include "sys/host.hpp"
#include "lifecycle/reconcile_testing.hpp"
#include "testsupport/testsupport.hpp"
#include "userbackup/register.hpp"
#include "userbackup/userbackup_testing.hpp"

namespace kelvra::userbackup {
namespace {

using testing::codeOf;
namespace ts = kelvra::testing;

// Static because recordReconcile is a plain function with no access to the fixture; the list
// therefore outlives a single test.
std::vector<std::string>& reconciled() {
  static std::vector<std::string> runs;
  return runs;
}

// Stands in the schedule units' reconcile step: records which schedules it
// was given.
base::Error recordReconcile(lifecycle::ReconcileInput& in) {
  // Adds one entry per run even when no account has a schedule, so the size of the list counts the
  // runs. Schedules of ann to local and b give "ann:local ann:b ", trailing space included.
  std::string seen;
  for (const state::Account& a : in.accounts)
    for (const state::UserBackupSchedule& s : a.BackupSchedules) seen += a.Username + ":" + s.Dest + " ";
  reconciled().push_back(seen);
  return nullptr;
}

// The resolver of the tests: names lead to a documentation address, apart
// from the few the reach tests name.
std::vector<std::string> testLookup(const std::string& name) {
  if (name == "localhost") return {"127.0.0.1", "::1"};
  // The public address comes first and the private one second, so a check that looked only at the
  // first answer would let this name pass.
  if (name == "inside.test") return {"203.0.113.8", "10.1.2.3"};
  // No addresses at all stands for a name that does not resolve.
  if (name == "gone.test") return {};
  return {"203.0.113.7"};
}

// Fixture with four active accounts: ann and bob are ordinary ones, res is a reseller and carl is
// owned by res. Tests that need a package or a policy write the account file again.
class DestOps : public ::testing::Test {
 protected:
  void SetUp() override {
    lifecycle::SetStep(lifecycle::Step::UserBackups, recordReconcile);
    ts::FillReconcileSteps();
    sys::SetLookupForTesting(testLookup);
    reconciled().clear();
    ts::WriteFile(paths::Etc() + "/node.yaml", "hostname: n.test\n");
    account("ann", "");
    account("bob", "");
    account("res", "type: reseller\n");
    account("carl", "owner: res\n");
  }
  // The lookup is installed through a free function, not held by the fixture, so it has to be
  // withdrawn here.
  void TearDown() override { sys::SetLookupForTesting(nullptr); }
  // Writes the whole file, so a second call for the same name drops the extra lines of the first.
  // Destinations already stored for the account are kept elsewhere and stay.
  static void account(const std::string& name, const std::string& extra) {
    ts::WriteFile(paths::Etc() + "/accounts/" + name + ".yaml", "username: " + name + "\nstate: active\n" + extra);
  }
  // The actor is "cli" for a root caller, who must name an account, or "user:" plus a name for an
  // account user, whose own account is the default.
  static opreg::Ctx as(const std::string& actor) {
    opreg::Ctx ctx{.Actor = actor};
    return ctx;
  }
  static std::string home(const std::string& name) { return paths::At("/home/" + name); }

  // As a member it exists before SetUp writes the first file and lasts until after TearDown.
  ts::ScopedRoot root_;
};

// The secret may arrive in any of the secret fields. It is trimmed and moved to the field the type
// uses, so " sk\n" given as the password of an s3 destination is stored as the secret key "sk"
// with no password.
TEST_F(DestOps, AddPlacesTheOneSecretAndChecksWhatTheTypeNeeds) {
  opreg::Ctx root = as("cli");
  // The rows below store six destinations and f2 makes a seventh, while the built-in limit of an
  // ordinary account is 4.
  account("ann", "backup_package:\n  max_dests: 20\n");
  const std::string keyFile = paths::At("/keys/id");
  ts::WriteFile(keyFile, "-----BEGIN KEY-----\nabc\n");
  // The failing s3 rows each fill in one more field, which pins the order of the checks: endpoint,
  // bucket, access key, secret. A secret of two spaces counts as missing. The last row has no host
  // either, yet reports the key file, so that file is read before the required fields are checked.
  struct Case {
    const char* what;
    UserDestAddParams p;
    std::string failure;  // code/field: message, or "" for success
    std::string auth;
    // Judges the record read back from the store; a row without it checks only that the record
    // exists and which Auth it reports.
    std::function<bool(const UserDest&)> stored;
  } cases[] = {
      {"s3 secret given as password", {.Name = "s", .Type = "s3", .Endpoint = "e", .Bucket = "b", .Password = " sk\n", .AccessKey = "a"},
       "", "access key", [](const UserDest& d) { return d.SecretKey == "sk" && d.Password.empty(); }},
      {"ftp with only a refresh token", {.Name = "f", .Type = "ftp", .Host = "h", .User = "u", .RefreshToken = "t"},
       "", "password", [](const UserDest& d) { return d.Password == "t" && d.RefreshToken.empty(); }},
      {"password wins over secret key", {.Name = "g", .Type = "gdrive", .Password = "pw", .SecretKey = "sk"}, "",
       "oauth refresh token", [](const UserDest& d) { return d.RefreshToken == "pw"; }},
      {"sftp with a key file", {.Name = "k", .Type = "sftp", .Host = "h", .User = "u", .KeyFile = keyFile}, "",
       "ssh key", [](const UserDest& d) { return d.PrivateKey == "-----BEGIN KEY-----\nabc\n" && d.Password.empty(); }},
      {"a key file for s3 is stored too",
       {.Name = "k2", .Type = "s3", .Endpoint = "e", .Bucket = "b", .AccessKey = "a", .SecretKey = "s", .KeyFile = keyFile},
       "", "ssh key", nullptr},
      {"client secret trimmed", {.Name = "d", .Type = "dropbox", .RefreshToken = "t", .ClientSecret = " cs "}, "", "oauth refresh token",
       [](const UserDest& d) { return d.ClientSecret == "cs"; }},
      {"local is built in", {.Name = "local", .Type = "s3"},
       "invalid_parameter/name: \"local\" is the built-in destination and cannot be replaced"},
      {"bad name", {.Name = "Bad", .Type = "s3"}, "invalid_parameter/name: invalid destination name \"Bad\" (a-z0-9.-_, max 31)"},
      {"s3 endpoint", {.Name = "x", .Type = "s3"},
       "parameter_required/endpoint: a s3 destination needs --endpoint (the S3 endpoint host or URL)"},
      {"s3 bucket", {.Name = "x", .Type = "s3", .Endpoint = "e"}, "parameter_required/bucket: a s3 destination needs --bucket"},
      {"s3 access key", {.Name = "x", .Type = "s3", .Endpoint = "e", .Bucket = "b"},
       "parameter_required/access_key: a s3 destination needs --access-key"},
      {"s3 secret", {.Name = "x", .Type = "s3", .Endpoint = "e", .Bucket = "b", .AccessKey = "a", .SecretKey = "  "},
       "parameter_required/secret_key: a s3 destination needs --secret-key-stdin"},
      {"ftp password", {.Name = "x", .Type = "ftp", .Host = "h", .User = "u"},
       "parameter_required/password: a ftp destination needs --password-stdin"},
      {"sftp host", {.Name = "x", .Type = "sftp"}, "parameter_required/host: a sftp destination needs --host"},
      {"sftp credential", {.Name = "x", .Type = "sftp", .Host = "h", .User = "u"},
       "parameter_required/password: a sftp destination needs --password-stdin or --key-file"},
      {"gdrive token", {.Name = "x", .Type = "gdrive"},
       "parameter_required/refresh_token: a gdrive destination needs --refresh-token-stdin (see docs/backups.md for how "
       "to obtain one)"},
      {"missing key file", {.Name = "x", .Type = "sftp", .KeyFile = "/nonexistent/kvub"},
       "not_found/key_file: open /nonexistent/kvub: no such file or directory"},
  };
  for (Case& c : cases) {
    c.p.Account = "ann";
    auto r = userDestAdd(root, c.p);
    if (!c.failure.empty()) {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(codeOf(r.error()) + ": " + r.error().Message(), c.failure) << c.what;
      // A refused add must leave no record behind. The built-in name is left out of this check.
      if (c.p.Name != "local") {
        EXPECT_FALSE(newUserDestStore("ann").Has(c.p.Name)) << c.what;
      }
      continue;
    }
    ASSERT_TRUE(r) << c.what << ": " << r.error().Message();
    EXPECT_EQ(r->Destination.Auth, c.auth) << c.what;
    EXPECT_TRUE(r->Destination.Allowed) << c.what;
    // Twenty characters is the length of a UTC time to the second, in the form
    // YYYY-MM-DDTHH:MM:SSZ.
    EXPECT_EQ(r->Destination.CreatedAt.size(), 20u) << r->Destination.CreatedAt;
    auto got = newUserDestStore("ann").Get(c.p.Name);
    ASSERT_TRUE(got) << c.what;
    if (c.stored) {
      EXPECT_TRUE(c.stored(*got)) << c.what << ": " << base::ToJSON(*got);
    }
  }
  // A port that was given shows in the location, as :21 here; without one the location has only
  // the host.
  auto added = userDestAdd(root, {.Name = "f2", .Account = "ann", .Type = "ftp", .Host = "h", .Port = 21, .User = "u", .Password = "p"});
  ASSERT_TRUE(added);
  EXPECT_EQ(added->Text(), "destination f2 (ftp) stored for ann: ftp://u@h:21/\ncredential encrypted in " +
                               paths::Etc() + "/accounts/ann/backup-dests");
}

TEST_F(DestOps, PackageGateTypesAndLimit) {
  opreg::Ctx root = as("cli");
  account("ann", "backup_package:\n  max_dests: 2\n  dests: [local, sftp]\n");
  const UserDestAddParams sftp{.Name = "a", .Account = "ann", .Type = "sftp", .Host = "h", .User = "u", .Password = "p"};
  // Endpoint and bucket are missing too, but the refusal is about the type, so the package is
  // asked before the fields are checked.
  auto s3 = userDestAdd(root, {.Name = "x", .Account = "ann", .Type = "s3"});
  ASSERT_FALSE(s3);
  EXPECT_EQ(codeOf(s3.error()), "forbidden/type");
  EXPECT_EQ(s3.error().Message(), "ann's package does not allow s3 destinations (allowed: local, sftp)");
  ASSERT_TRUE(userDestAdd(root, sftp));
  // A file that cannot be read still takes up a place: a and broken make 2, the package's limit,
  // so the third add is refused. The built-in local is not counted.
  ts::WriteFile(newUserDestStore("ann").path("broken"), "garbage\n");
  UserDestAddParams third = sftp;
  third.Name = "c";
  auto over = userDestAdd(root, third);
  ASSERT_FALSE(over);
  EXPECT_EQ(codeOf(over.error()), "forbidden/name");
  EXPECT_EQ(over.error().Message(),
            "ann's package allows 2 destination(s); remove one first (kelvctl userbackup dest remove <name>)");
  EXPECT_TRUE(userDestAdd(root, sftp)) << "replacing is never refused by the limit";

  // The listing marks what the package allows; an unreadable row never is.
  auto list = userDestList(root, {.Account = "ann"});
  ASSERT_TRUE(list);
  EXPECT_EQ(list->Text(),
            "NAME         TYPE      LOCATION                                 AUTH                 ALLOWED\n"
            "local        local     ~/backups                                -                    yes\n"
            "a            sftp      sftp://u@h/                              password             yes\n"
            "broken       unreadable                                          -                    no (package)");

  // A limit of 0 (only an administrator's floor has one) is no limit; a
  // package without local lists it as not allowed.
  account("ann", "backup_package:\n  dests: [s3]\n");
  // mergeFrom skips a limit of 0, so bob keeps what the admin floor gives him.
  account("bob", "type: admin\nbackup_policy:\n  max_dests: 0\n");
  list = userDestList(root, {.Account = "ann"});
  ASSERT_TRUE(list);
  // The built-in local stays first in the listing even when the package leaves it out.
  EXPECT_FALSE(list->Destinations[0].Allowed);
  // Five adds, because an ordinary account would be stopped after 4.
  for (int i = 0; i < 5; i++) {
    UserDestAddParams p = sftp;
    p.Account = "bob", p.Name = "n" + std::to_string(i);
    EXPECT_TRUE(userDestAdd(root, p)) << i;
  }
  // The policy switched off: the gate refuses adding, not listing.
  account("ann", "backup_policy:\n  enabled: false\n");
  // This would replace the stored a, which the limit allows, but a policy that is switched off
  // refuses that as well. The code has no field after the slash because no single parameter is at
  // fault.
  auto off = userDestAdd(root, sftp);
  ASSERT_FALSE(off);
  EXPECT_EQ(codeOf(off.error()), "forbidden/");
  EXPECT_EQ(off.error().Message(), "customer backups are not included in ann's package");
  EXPECT_TRUE(userDestList(root, {.Account = "ann"}));
}

TEST_F(DestOps, AccountUsersActForTheirOwnAccounts) {
  const UserDestAddParams sftp{.Name = "a", .Type = "sftp", .Host = "h", .User = "u", .Password = "p"};
  opreg::Ctx ann = as("user:ann"), res = as("user:res"), cli = as("cli");
  // No account is named, so the destination goes to the actor's own.
  EXPECT_TRUE(userDestAdd(ann, sftp));
  EXPECT_TRUE(newUserDestStore("ann").Has("a"));
  UserDestAddParams other = sftp;
  other.Account = "bob";
  auto r = userDestAdd(ann, other);
  ASSERT_FALSE(r);
  EXPECT_EQ(codeOf(r.error()), "forbidden/account");
  EXPECT_EQ(r.error().Message(), "account \"bob\" is not yours");
  EXPECT_FALSE(newUserDestStore("bob").Has("a"));
  auto l = userDestList(ann, {.Account = "bob"});
  ASSERT_FALSE(l);
  EXPECT_EQ(codeOf(l.error()), "forbidden/account");
  // bob has no destination a, yet the answer is forbidden and not "not found": ownership is
  // settled before the store is looked at, and the caller learns nothing about bob's destinations.
  auto rm = userDestRemove(ann, {.Name = "a", .Account = "bob"});
  ASSERT_FALSE(rm);
  EXPECT_EQ(codeOf(rm.error()), "forbidden/account");
  // A reseller reaches the accounts it owns.
  other.Account = "carl";
  EXPECT_TRUE(userDestAdd(res, other));
  // A root caller has no account of its own to fall back on, so an empty name is an error here.
  other.Account = "";
  auto unnamed = userDestAdd(cli, other);
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(codeOf(unnamed.error()), "parameter_required/account");
}

// A key file named by an account user must be a regular file that lies in the home directory and
// belongs to that user, judged after links are followed. A root caller is held only to the regular
// file.
TEST_F(DestOps, KeyFileOfAnAccountUser) {
  // "nobody" stands for an account whose unix user exists on this machine.
  account("nobody", "");
  // The entry supplies the real uid and gid for the chown further down.
  const passwd* pw = ::getpwnam("nobody");
  ASSERT_NE(pw, nullptr);
  const std::string h = home("nobody");
  ts::WriteFile(h + "/.ssh/id", "KEY\n");
  ts::WriteFile(paths::At("/outside/id"), "ROOT KEY\n");
  // The name lies in the home directory but leads out of it.
  std::filesystem::create_symlink(paths::At("/outside/id"), h + "/link");
  // This link stays inside the home directory and is accepted below, so links as such are not
  // refused.
  std::filesystem::create_symlink(h + "/.ssh", h + "/sshdir");
  // A plain open for reading blocks on a FIFO until a writer comes, and none ever does here; a
  // careless open would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((h + "/fifo").c_str(), 0600), 0);
  opreg::Ctx user = as("user:nobody"), cli = as("cli");
  auto add = [&](opreg::Ctx& ctx, const std::string& keyFile) {
    return userDestAdd(ctx, {.Name = "k", .Type = "sftp", .Host = "h", .User = "u", .KeyFile = keyFile});
  };
  // One wording serves all four refusals, so the message does not tell which condition failed.
  const std::string refused = "forbidden/key_file: --key-file must name a file in your own home directory, not ";
  // The last path is refused only because of its owner: after the chown the same path is accepted.
  struct Case {
    std::string path, want;
  } cases[] = {
      {h + "/link", refused + h + "/link"},
      {paths::At("/outside/id"), refused + paths::At("/outside/id")},
      {h + "/fifo", refused + h + "/fifo"},
      {h + "/.ssh/id", refused + h + "/.ssh/id"},  // still root's
  };
  for (const Case& c : cases) {
    auto r = add(user, c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(codeOf(r.error()) + ": " + r.error().Message(), c.want);
  }
  // Giving a file to another user takes root rights on Linux, so the test has to run with them.
  ASSERT_EQ(::chown((h + "/.ssh/id").c_str(), pw->pw_uid, pw->pw_gid), 0);
  // Both adds use the name k, so the second replaces the first.
  for (const std::string& ok : {h + "/.ssh/id", h + "/sshdir/id"}) {
    auto r = add(user, ok);
    ASSERT_TRUE(r) << ok << ": " << r.error().Message();
    EXPECT_EQ(newUserDestStore("nobody").Get("k")->PrivateKey, "KEY\n");
  }
  // A root caller may name any regular file, but never waits on a FIFO.
  auto rootKey = add(cli, h + "/link");
  ASSERT_FALSE(rootKey) << "no account named";
  // The same file that was refused to the account user is read for root, and it replaces the
  // stored key.
  auto r = userDestAdd(cli, {.Name = "k", .Account = "nobody", .Type = "sftp", .Host = "h", .User = "u",
                             .KeyFile = paths::At("/outside/id")});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(newUserDestStore("nobody").Get("k")->PrivateKey, "ROOT KEY\n");
  r = userDestAdd(cli, {.Name = "k", .Account = "nobody", .Type = "sftp", .Host = "h", .User = "u", .KeyFile = h + "/fifo"});
  ASSERT_FALSE(r);
  // For root the FIFO is reported as a key file that was not found, not as a forbidden one.
  EXPECT_EQ(codeOf(r.error()), "not_found/key_file");
}

// Removing a destination also drops every schedule that writes to it, since such a schedule would
// have nowhere to go, and then runs the reconcile on the shortened list.
TEST_F(DestOps, RemoveDropsItsSchedulesAndReconverges) {
  opreg::Ctx cli = as("cli");
  // Two of the four schedules name a, on either side of local, so dropping just the first match
  // would show.
  account("ann",
          "backup_schedules:\n  - dest: a\n    cron: 0 1 * * *\n  - dest: local\n    cron: 0 2 * * *\n"
          "  - dest: a\n    cron: 0 3 * * *\n  - dest: b\n    cron: 0 4 * * *\n");
  for (const char* name : {"a", "b", "c"})
    ASSERT_TRUE(userDestAdd(cli, {.Name = name, .Account = "ann", .Type = "ftp", .Host = "h", .User = "u", .Password = "p"}));
  auto r = userDestRemove(cli, {.Name = "a", .Account = "ann"});
  ASSERT_TRUE(r) << r.error().Message();
  // The answer carries only the name of what was removed; type and location stay empty.
  EXPECT_EQ(base::ToJSON(*r),
            R"({"account":"ann","destination":{"name":"a","type":"","location":"","allowed":false},"removed":true})");
  EXPECT_EQ(r->Text(), "destination a removed for ann — the stored credential is erased");
  EXPECT_FALSE(newUserDestStore("ann").Has("a"));
  // A single entry after three adds and one removal: adding does not run the step. The entry no
  // longer holds a, so the schedules were dropped before the reconcile read the accounts.
  EXPECT_EQ(reconciled(), std::vector<std::string>{"ann:local ann:b "});
  auto saved = state::LoadAccount("ann");
  ASSERT_TRUE(saved);
  // Read back from disk, the two remaining schedules keep their order.
  ASSERT_EQ(saved->BackupSchedules.size(), 2u);
  EXPECT_EQ(saved->BackupSchedules[0].Cron, "0 2 * * *");
  EXPECT_EQ(saved->BackupSchedules[1].Cron, "0 4 * * *");

  // No schedule wrote to c: the record is not saved, the node still reconverges.
  const std::string file = paths::Etc() + "/accounts/ann.yaml";
  // The whole text is compared, so even a rewrite with the same meaning but another layout would
  // be noticed.
  const std::string before = ts::ReadFile(file);
  ASSERT_TRUE(userDestRemove(cli, {.Name = "c", .Account = "ann"}));
  EXPECT_EQ(ts::ReadFile(file), before);
  EXPECT_EQ(reconciled().size(), 2u);

  // c was removed just above, so a repeated removal is an error and not a silent success. A name
  // with a path in it ends as plain "not found" and reaches no other account's files.
  struct Case {
    std::string name, want;
  } refusals[] = {
      {"local", "invalid_parameter/name: \"local\" is the built-in destination and cannot be removed"},
      {"c", "not_found/name: account ann has no backup destination named \"c\""},
      {"../bob", "not_found/name: account ann has no backup destination named \"../bob\""},
  };
  for (const Case& c : refusals) {
    auto f = userDestRemove(cli, {.Name = c.name, .Account = "ann"});
    ASSERT_FALSE(f) << c.name;
    EXPECT_EQ(codeOf(f.error()) + ": " + f.error().Message(), c.want);
  }
  // Still 2: a refused removal does not trigger a reconcile.
  EXPECT_EQ(reconciled().size(), 2u);
}

// The policy is an argument of resolveDest. An empty one leaves Enabled unset and Dests empty,
// which counts as switched on with every known type allowed.
TEST_F(DestOps, ResolveDest) {
  opreg::Ctx cli = as("cli");
  ASSERT_TRUE(userDestAdd(cli, {.Name = "s", .Account = "ann", .Type = "sftp", .Host = "h", .User = "u", .Password = "p"}));
  auto ann = state::LoadAccount("ann");
  ASSERT_TRUE(ann);
  // An empty name means the built-in local destination.
  auto local = resolveDest(*ann, {}, "");
  ASSERT_TRUE(local);
  EXPECT_EQ(local->Name, "local");
  // Succeeds only where rclone is on the search path, as the last part of this test shows.
  auto s = resolveDest(*ann, {}, "s");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Password, "p");
  // The destination is stored and was allowed when added; the policy is applied again at each
  // resolve. The field is dest here, where adding reports type.
  auto refused = resolveDest(*ann, {.Dests = {"local"}}, "s");
  ASSERT_FALSE(refused);
  EXPECT_EQ(codeOf(refused.error()) + ": " + refused.error().Message(),
            "forbidden/dest: ann's package does not allow sftp destinations (allowed: local)");
  auto missing = resolveDest(*ann, {}, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(codeOf(missing.error()), "not_found/dest");

  // Without rclone on the search path a remote destination is not reachable; local is.
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", root_.path().c_str(), 1);
  // Only kept for now: a fatal assertion returns from the test at once, and PATH has to be put
  // back first.
  auto none = resolveDest(*ann, {}, "s");
  EXPECT_TRUE(resolveDest(*ann, {}, "local"));
  ::setenv("PATH", path.c_str(), 1);
  ASSERT_FALSE(none);
  EXPECT_EQ(codeOf(none.error()) + ": " + none.error().Message(),
            "not_configured/dest: rclone is not installed on this node, so sftp destinations cannot be reached (it is "
            "installed automatically when a destination is added)");
}

// A destination on this node or on a private network is refused at the add,
// by address or by what its name resolves to, and again before every
// connection; the node's own setting allows them.
TEST_F(DestOps, PrivateDestinationsAreTheNodesToAllow) {
  opreg::Ctx cli = as("cli");
  // Shared ending of the refusals; what stands before it is the field and the host as the check
  // understood it.
  const std::string tail =
      " is an address of this node or of a private network; backup destinations are outside servers unless the "
      "administrator allows private ones on the node (user_backups.allow_private_dests in /etc/kelvra/node.yaml)";
  struct Case {
    std::string type, host, endpoint, want;  // want empty: stored
  } cases[] = {
      {"sftp", "127.0.0.1", "", "forbidden/host: 127.0.0.1" + tail},
      {"ftp", "localhost", "", "forbidden/host: localhost (127.0.0.1)" + tail},
      {"ftp", "::1", "", "forbidden/host: ::1" + tail},
      {"ftp", "[::ffff:127.0.0.1]", "", "forbidden/host: ::ffff:127.0.0.1" + tail},
      {"sftp", "169.254.169.254", "", "forbidden/host: 169.254.169.254" + tail},
      {"sftp", "fe80::1%eth0", "", "forbidden/host: fe80::1%eth0" + tail},
      {"ftp", "0.0.0.0", "", "forbidden/host: 0.0.0.0" + tail},
      {"ftp", "100.64.3.4", "", "forbidden/host: 100.64.3.4" + tail},
      {"ftp", "172.31.0.9", "", "forbidden/host: 172.31.0.9" + tail},
      {"ftp", "inside.test", "", "forbidden/host: inside.test (10.1.2.3)" + tail},
      {"s3", "", "https://10.0.0.5:9000/bucket", "forbidden/endpoint: 10.0.0.5" + tail},
      {"s3", "", "http://[fd00::1]:9000", "forbidden/endpoint: fd00::1" + tail},
      {"s3", "", "https://key:pw@s3.example.com/",
       "invalid_parameter/endpoint: the S3 endpoint carries a login; give the keys with --access-key and "
       "--secret-key-stdin, so they are sealed and never shown"},
      {"s3", "", "192.168.1.20", "forbidden/endpoint: 192.168.1.20" + tail},
      {"ftp", "203.0.113.9", "", ""},
      {"ftp", "172.32.0.1", "", ""},
      {"s3", "", "https://s3.example.com", ""},
      {"ftp", "gone.test", "", ""},
  };
  for (const Case& c : cases) {
    // One name for all rows, so each success replaces the one before and the account stays within
    // its limit of 4.
    UserDestAddParams p{.Name = "d", .Account = "ann", .Type = c.type, .Host = c.host, .User = "u",
                        .Endpoint = c.endpoint, .Bucket = "b", .Password = "pw", .AccessKey = "k"};
    auto r = userDestAdd(cli, p);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.host << c.endpoint << ": " << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r) << c.host << c.endpoint;
    EXPECT_EQ(codeOf(r.error()) + ": " + r.error().Message(), c.want);
  }

  // gone.test was stored while it did not resolve; before a connection that
  // is a refusal.
  auto ann = state::LoadAccount("ann");
  ASSERT_TRUE(ann);
  // Takes the two steps that come before a connection, finding the record and attaching the
  // transport, and hands back whichever error comes first.
  auto connect = [&](const std::string& name) -> base::Result<void> {
    auto d = resolveDest(*ann, {}, name);
    if (!d) return base::Fail(d.error());
    workerControl c;
    return attachTransport(c, *d);
  };
  // d now holds gone.test, the last row of the table.
  auto unresolved = connect("d");
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(codeOf(unresolved.error()) + ": " + unresolved.error().Message(),
            "unresolvable_host/host: the destination's host gone.test cannot be resolved: no address");

  // What the run may resolve is the host name at the addresses checked, and
  // only then: an address needs no name, and neither does a node that allows
  // private destinations.
  ASSERT_TRUE(userDestAdd(cli, {.Name = "named", .Account = "ann", .Type = "ftp", .Host = "backup.test", .User = "u",
                                .Password = "pw"}));
  ASSERT_TRUE(userDestAdd(cli, {.Name = "bucket", .Account = "ann", .Type = "s3", .Endpoint = "https://s3.example.com:9000/",
                                .Bucket = "b", .AccessKey = "k", .SecretKey = "s"}));
  ASSERT_TRUE(userDestAdd(cli, {.Name = "numeric", .Account = "ann", .Type = "ftp", .Host = "203.0.113.9", .User = "u",
                                .Password = "pw"}));
  // Returns the name and address pairs the transport was given. It uses EXPECT and not ASSERT
  // because a fatal assertion cannot be used in a function that returns a value, hence the check
  // of d before it is used.
  auto resolved = [&](const std::string& name) {
    auto d = resolveDest(*ann, {}, name);
    EXPECT_TRUE(d) << name << ": " << d.error().Message();
    workerControl c;
    if (d) {
      auto r = attachTransport(c, *d);
      EXPECT_TRUE(r) << name << ": " << r.error().Message();
    }
    return c.Resolve;
  };
  using Names = std::vector<std::pair<std::string, std::string>>;
  // The address is testLookup's default answer. For bucket the scheme, port and slash of the
  // endpoint are gone from the name.
  EXPECT_EQ(resolved("named"), (Names{{"backup.test", "203.0.113.7"}}));
  EXPECT_EQ(resolved("bucket"), (Names{{"s3.example.com", "203.0.113.7"}}));
  EXPECT_EQ(resolved("numeric"), Names{});
  // d, named, bucket and numeric fill the limit of 4; dropping two leaves space for db.
  for (const char* name : {"bucket", "numeric"}) ASSERT_TRUE(newUserDestStore("ann").Delete(name));  // room for more

  // Allowed on the node: stored and reached; taken back: refused at the run.
  ts::WriteFile(paths::Etc() + "/node.yaml", "hostname: n.test\nuser_backups:\n  allow_private_dests: true\n");
  ASSERT_TRUE(userDestAdd(cli, {.Name = "db", .Account = "ann", .Type = "ftp", .Host = "127.0.0.1", .Port = 3306,
                                .User = "u", .Password = "pw"}));
  EXPECT_TRUE(connect("db"));
  // The same record gave one pair before; with private destinations allowed it gives none.
  EXPECT_EQ(resolved("named"), Names{});
  // The account is not loaded again, so the next refusal comes from the node's setting being read
  // afresh at the connection. The record of db itself stays stored.
  ts::WriteFile(paths::Etc() + "/node.yaml", "hostname: n.test\n");
  auto taken = connect("db");
  ASSERT_FALSE(taken);
  EXPECT_EQ(codeOf(taken.error()) + ": " + taken.error().Message(), "forbidden/host: 127.0.0.1" + tail);

  // An account's own package cannot allow them.
  account("bob", "backup_package:\n  allow_private_dests: true\n");
  // mergeFrom copies only the switch, the three limits and the type list, so this key in a package
  // has no effect.
  auto bob = userDestAdd(cli, {.Name = "db", .Account = "bob", .Type = "ftp", .Host = "127.0.0.1", .User = "u",
                               .Password = "pw"});
  ASSERT_FALSE(bob);
  EXPECT_EQ(codeOf(bob.error()), "forbidden/host");
}

// The database export reaches the stored destinations through its hook.
TEST_F(DestOps, DatabaseExportHook) {
  // The hooks start out unset for this test's purpose, so they are registered before the first
  // use.
  registerDBHooks();
  ASSERT_TRUE(db::exportDestHooks().resolve);
  opreg::Ctx cli = as("cli");
  ASSERT_TRUE(userDestAdd(cli, {.Name = "s", .Account = "ann", .Type = "sftp", .Host = "h", .User = "u", .Path = "/bk",
                                .Password = "p"}));
  auto node = state::LoadNode();
  auto ann = state::LoadAccount("ann");
  ASSERT_TRUE(node && ann);
  // The hook takes the node and the account as loaded values and works out the policy from them.
  auto dest = db::exportDestHooks().resolve(*node, *ann, "s");
  ASSERT_TRUE(dest) << dest.error().Message();
  EXPECT_EQ(dest->Name, "s");
  EXPECT_EQ(dest->Location, "sftp://u@h/bk");
  // A destination other than local has to come with its remote part filled in.
  ASSERT_TRUE(dest->remote);
  auto missing = db::exportDestHooks().resolve(*node, *ann, "offsite");
  ASSERT_FALSE(missing);
  EXPECT_EQ(codeOf(missing.error()) + ": " + missing.error().Message(),
            "not_found/dest: account ann has no backup destination named \"offsite\" (kelvctl userbackup dest list)");
  account("ann", "backup_package:\n  dests: [local]\n");
  // ann is a loaded copy, so it must be read again to carry the new package. The destination is
  // still stored, but its type is no longer allowed.
  ann = state::LoadAccount("ann");
  auto refused = db::exportDestHooks().resolve(*node, *ann, "s");
  ASSERT_FALSE(refused);
  EXPECT_EQ(codeOf(refused.error()), "forbidden/dest");
}

}  // namespace
}  // namespace kelvra::userbackup
