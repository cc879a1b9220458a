// The isolation step over many accounts whose login shells are already
// right.
//   isolation_step_bench
// Builds a temporary root with 5,000 accounts (a third each without access,
// SFTP only and with a shell), an /etc/passwd that already gives each its
// wanted shell and three PAM stacks, then prints, best of 5 after one pass
// that renders everything: the step with isolation on, and with it off.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "account/isolation.hpp"
#include "base/paths_testing.hpp"

namespace {

using namespace kelvra;

double best_ms(const std::function<void()>& fn) {
  double best = 1e18;
  for (int i = 0; i < 5; i++) {
    auto start = std::chrono::steady_clock::now();
    fn();
    std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count());
  }
  return best;
}

void write(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/kelvra-isolation-bench-XXXXXX";
  std::string root = ::mkdtemp(tmpl);
  paths::SetRootForTesting(root);
  std::vector<state::Account> accounts;
  std::string passwdOn, passwdOff;
  for (int i = 0; i < 5000; i++) {
    state::Account a;
    a.Username = "u" + std::to_string(10000 + i);
    a.Type = "user";
    a.State = "active";
    const char* ssh = i % 3 == 0 ? "off" : i % 3 == 1 ? "sftp" : "shell";
    a.SSH = ssh;
    if (i % 3 == 2) a.Shell = "/bin/bash";
    std::string fields = a.Username + ":x:" + std::to_string(2000 + i) + ":100::/home/" + a.Username + ":";
    passwdOn += fields + (i % 3 == 0 ? "/usr/sbin/nologin" : "/usr/sbin/kelvra-shell") + "\n";
    passwdOff += fields + (i % 3 == 0 ? "/usr/sbin/nologin" : i % 3 == 1 ? "/usr/sbin/kelvra-shell" : "/bin/bash") + "\n";
    accounts.push_back(std::move(a));
  }
  for (const char* s : {"/etc/pam.d/sshd", "/etc/pam.d/cron", "/etc/pam.d/su"})
    write(root + s, "@include common-session\n");
  write(root + "/etc/shells", "/bin/sh\n");
  std::filesystem::create_directories(root + "/usr/sbin");

  opreg::Ctx ctx;
  int usermods = 0;
  ctx.Log = [&](const std::string&) { usermods++; };
  state::NodeState on, off;
  on.Isolation = "basic";
  auto step = [&](const state::NodeState& node) {
    if (base::Error err = account::reconcileIsolation(ctx, node, accounts)) {
      std::fprintf(stderr, "step failed: %s\n", err.Message().c_str());
      std::exit(1);
    }
  };
  write(root + "/etc/passwd", passwdOn);
  step(on);
  double msOn = best_ms([&] { step(on); });
  write(root + "/etc/passwd", passwdOff);
  step(off);
  double msOff = best_ms([&] { step(off); });
  std::printf("isolation step, 5000 accounts, shells already right: on %.1f ms, off %.1f ms (usermod runs: %d)\n",
              msOn, msOff, usermods);
  std::filesystem::remove_all(root);
  return usermods == 0 ? 0 : 1;
}
