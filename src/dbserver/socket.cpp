#include "dbserver/socket.hpp"

#include <sys/stat.h>

#include <map>
#include <mutex>

#include "base/fmt.hpp"
#include "dbserver/sqlquote.hpp"
#include "sys/process.hpp"
#include "sys/run.hpp"

namespace kelvra::dbserver {

namespace {

constexpr std::string_view kClient = "mysql";

sys::Args rootArgs(std::initializer_list<std::string> more) {
  sys::Args args = rootClientArgs();
  args.insert(args.end(), more);
  return args;
}

}  // namespace

std::vector<std::string> rootClientArgs() { return {"--protocol=socket", "--default-character-set=utf8mb4"}; }

clientGuards probeClientGuards(const std::string& client) {
  static std::mutex mu;
  static std::map<std::string, clientGuards> probed;  // guarded by mu
  // Keyed by the program the name finds and its inode and time: an engine
  // switch puts another client under the same name.
  std::string key = client;
  if (auto path = sys::LookPath(client)) {
    struct stat st {};
    if (::stat(path->c_str(), &st) == 0)
      key = base::Sprintf("%s:%d:%d", *path, static_cast<int64_t>(st.st_ino), static_cast<int64_t>(st.st_mtime));
  }
  std::lock_guard lock(mu);
  auto it = probed.find(key);
  if (it == probed.end()) {
    sys::Completed help = sys::Execute({.program = client, .args = {"--help"}, .out = sys::Stream::Capture});
    it = probed
             .emplace(key, clientGuards{.sandbox = help.out.find("--sandbox") != std::string::npos,
                                           .commands = help.out.find("--commands") != std::string::npos})
             .first;
  }
  return it->second;
}

std::vector<std::string> clientGuardArgs(const std::string& client) {
  const clientGuards g = probeClientGuards(client);
  std::vector<std::string> args;
  if (g.sandbox) args.push_back("--sandbox");
  else if (g.commands) args.push_back("--commands=OFF");
  args.push_back("--local-infile=0");
  return args;
}

base::Result<std::vector<std::string>> strictClientGuardArgs(const std::string& client) {
  const clientGuards g = probeClientGuards(client);
  if (g.sandbox || g.commands) return clientGuardArgs(client);
  return base::Fail(base::Errorf(
      "the database client %s has neither --sandbox nor --commands, so a dump's own client commands would run as "
      "root; not loading it (install MariaDB's client 10.11.8 or later, or MySQL's 8.0.40 or later)",
      client));
}

base::Result<std::vector<std::vector<std::string>>> engineRows(const std::string& sql) {
  auto out = sys::RunInput("", kClient, rootArgs({"-N", "-B", "-e", sql}));
  if (!out) return base::Fail(out.error());
  return splitRows(*out);
}

base::Result<std::string> engineQuery(const std::string& sql) {
  sys::Captured c = sys::Output(kClient, rootArgs({"-N", "-B", "-e", sql}));
  if (c.err) return base::Fail(c.err);
  return c.text;
}

base::Error engineExec(const std::string& sql) { return sys::RunQ(kClient, rootArgs({"-e", sql})); }

base::Error engineExecInput(const std::string& sql) {
  auto out = sys::RunInput(sql + "\n", kClient, rootClientArgs());
  return out ? base::Error{} : out.error();
}

namespace {

sys::Args guardedArgs() {
  sys::Args args = rootClientArgs();
  for (std::string& a : clientGuardArgs(std::string(kClient))) args.push_back(std::move(a));
  return args;
}

}  // namespace

base::Result<std::vector<std::vector<std::string>>> engineGuardedRows(const std::string& sql) {
  sys::Args args = guardedArgs();
  args.insert(args.end(), {"-N", "-B"});
  auto out = sys::RunInput(sql + "\n", kClient, args);
  if (!out) return base::Fail(out.error());
  return splitRows(*out);
}

base::Error engineGuardedExec(const std::string& sql) {
  auto out = sys::RunInput(sql + "\n", kClient, guardedArgs());
  return out ? base::Error{} : out.error();
}

}  // namespace kelvra::dbserver
