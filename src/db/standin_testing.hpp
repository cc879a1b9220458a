// Test-only: a state tree with a db node and a few accounts, and a recording
// stand-in for the `mysql` client, for tests that need no real server.
#pragma once

#include <string>

#include "base/paths.hpp"
#include "opreg/failure.hpp"
#include "sys/standin_testing.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::db::testing {

using namespace kelvra::testing;

inline std::string code(const base::Error& err) {
  const opreg::Failure* f = base::As<opreg::Failure>(err);
  return f ? f->Code + "/" + f->Field : "";
}

// A temporary state tree with a db node and the accounts abc and ab.
class Node {
 public:
  explicit Node(const std::string& extra = "") {
    kelvra::testing::WriteFile(paths::At("/etc/kelvra/node.yaml"), "hostname: n1.example\nroles: [web, db]\n" + extra);
    for (const char* a : {"abc", "ab", "kvr"})
      kelvra::testing::WriteFile(paths::At(std::string("/etc/kelvra/accounts/") + a + ".yaml"),
                         std::string("username: ") + a + "\n");
  }

 private:
  kelvra::testing::ScopedRoot root_;
};

// Records every client run: one "ARGS [a] [b] ..." line, and for runs that
// read standard input (no -e) a "STDIN <text>" line. Counting queries answer the
// number in $DIR/count (default 0), host queries answer "localhost", and a
// run whose standard input holds CREATE USER fails when $DIR/fail-input exists.
class Client {
 public:
  Client() {
    bin_.Add("mysql", R"sh(D=$(dirname "$0")
printf 'ARGS' >>"$LOG"; for a in "$@"; do printf ' [%s]' "$a" >>"$LOG"; done; echo >>"$LOG"
case " $* " in *" -e "*|*" --help "*) ;; *) in=$(cat); printf 'STDIN %s\n' "$in" >>"$LOG"
  case "$in" in *"CREATE USER"*) [ -e "$D/fail-input" ] && { echo "ERROR 1396: Operation CREATE USER failed" >&2; exit 1; };; esac;;
esac
case "$*" in *"COUNT(*)"*) cat "$D/count" 2>/dev/null || echo 0;; *"SELECT host FROM mysql.user"*) echo localhost;; esac
exit 0)sh");
  }
  std::string Calls() const { return bin_.Calls(); }
  void Count(const std::string& n) { kelvra::testing::WriteFile(bin_.dir() + "/count", n + "\n"); }
  void FailInput() { kelvra::testing::WriteFile(bin_.dir() + "/fail-input", ""); }

 private:
  sys::StandIns bin_;
};

inline std::string argsOnly(const std::string& calls) {
  std::string out;
  size_t at = 0;
  while (at < calls.size()) {
    size_t nl = calls.find('\n', at);
    std::string line = calls.substr(at, nl - at);
    if (line.starts_with("ARGS")) out += line + "\n";
    at = nl == std::string::npos ? calls.size() : nl + 1;
  }
  return out;
}

}  // namespace kelvra::db::testing
