// A test-bed operation that starts one of the programs the node runs as an
// account, through the very function the node uses for it, so a bed test can
// see where it runs (`testbed launch-as --launch <kind> --account <name>`):
//
//   db-export    the database export's rclone copy of ~/launch/dump.sql to
//                ~/launch/far (db::uploadExport)
//   db-client    the database client with a line on its input, as an import
//                starts it (db::accountClient, db::Child::Start)
//   home-copy    the copy of a tree root staged into ~/launch/copied
//                (homedoor::CopyAsAccount)
//   lftp         the live migration's lftp on a command file (runLFTP)
//   normalise    the live migration's chmod of ~/launch as the owner
//                (normaliseTree)
//
// Registered with the other command-line test ops (KELVCTL_TESTBED_CLI set).
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "db/client.hpp"
#include "db/export.hpp"
#include "db/stream.hpp"
#include "homedoor/ascopy.hpp"
#include "livemig/conn.hpp"
#include "livemig/step.hpp"
#include "opreg/registry.hpp"
#include "opreg/testbed.hpp"
#include "sys/account.hpp"
#include "sys/run.hpp"

namespace kelvra::livemig {

namespace {

struct LaunchParams {
  std::string Launch;
  std::string Account;
};
KV_RECORD(LaunchParams, KV_FIELD(Launch, R"(json:"launch" cli:"launch")"),
          KV_FIELD(Account, R"(json:"account" cli:"account")"));

struct Launched {
  std::string Said;
};
KV_RECORD(Launched, KV_FIELD(Said, R"(json:"said")"));

base::Result<Launched> launch(opreg::Ctx& ctx, const LaunchParams& p) {
  auto ids = sys::userIDs(p.Account);
  if (!ids) return base::Fail(ids.error());
  const std::string& user = p.Account;
  const std::string dir = "/home/" + user + "/launch";
  if (p.Launch == "db-export") {
    db::ExportDest dest{.Name = "far", .Location = dir + "/far", .remote = [&]() -> base::Result<db::ExportRemote> {
                          return db::ExportRemote{.root = dir + "/far"};
                        }};
    if (base::Error err = db::uploadExport(ctx, dir + "/dump.sql", "dump.sql", dest, user, ids->uid, ids->gid))
      return base::Fail(err);
    return Launched{};
  }
  if (p.Launch == "db-client") {
    sys::Command cmd = db::accountClient("mysql", "s3cret", ids->uid, ids->gid);
    cmd.args.push_back("--protocol=socket");
    auto child = db::Child::Start(std::move(cmd), false, true, user);
    if (!child) return base::Fail(child.error());
    if (base::Error err = sys::WriteAll((*child)->in(), "SELECT 1;\n")) return base::Fail(err);
    sys::Completed done = (*child)->Wait();
    if (done.err) return base::Fail(base::Errorf("%v: %s", done.err, done.errout));
    return Launched{done.errout};
  }
  if (p.Launch == "home-copy") {
    const std::string stage = paths::At("/var/tmp/kelvra-launch-stage");
    if (base::Error err = base::MkdirAll(stage + "/tree", 0700)) return base::Fail(err);
    if (auto w = base::WriteFileAtomic(stage + "/tree/restored.txt", "restored\n", 0600); !w) return base::Fail(w.error());
    const int fd = ::open((stage + "/tree").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return base::Fail(base::Errorf("open %s failed", stage));
    base::Error err = homedoor::CopyAsAccount(fd, dir + "/copied", user, *ids);
    ::close(fd);
    if (err) return base::Fail(err);
    return Launched{};
  }
  if (p.Launch == "lftp") {
    const std::string work = paths::At("/var/tmp/kelvra-launch-lftp");
    if (base::Error err = base::MkdirAll(work, 0700)) return base::Fail(err);
    liveCredentials creds;
    creds.FTP = liveFTPCredential{.Host = "127.0.0.1", .Port = 21, .User = "far", .Password = "s3cret", .TLS = "none"};
    ToolRun run = runLFTP(&ctx, creds, work, "ls", base::Duration(60 * base::Duration::Second),
                          lftpRunAs{.uid = ids->uid, .gid = ids->gid, .user = user});
    if (run.err) return base::Fail(base::Errorf("%v: %s", run.err, run.out));
    return Launched{run.out};
  }
  if (p.Launch == "normalise") {
    if (base::Error err = normaliseTree(&ctx, user, dir, true)) return base::Fail(err);
    return Launched{};
  }
  return base::Fail(base::Errorf("no launch %q", p.Launch));
}

void registerLaunch() {
  if (const char* on = std::getenv("KELVCTL_TESTBED_CLI"); !on || !*on) return;
  opreg::Register<LaunchParams, Launched>({.Name = "testbed.launch.as",
                                           .Summary = "Starts one of the programs the node runs as an account",
                                           .Method = "POST", .Path = "/v1/testbed/launch/as",
                                           .CLI = "testbed launch-as", .Mutates = true, .Unlocked = true},
                                          launch);
}

const opreg::TestbedRegistration reg("launch-as", registerLaunch);

}  // namespace

}  // namespace kelvra::livemig
