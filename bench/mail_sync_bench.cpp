// mailSync of 10,000 locally delivered domains with two aliases each into
// the real PostgreSQL 15 of the daemon test bed (the node store backend).
//   KELVRA_BUILD_DIR=build build/bench/mail_sync_bench
// Prints the client processes per sync, the time of a first sync (every row
// new) and of a repeated one (best of 3), and the time psql alone needs for
// the same input texts read from files in the bed (best of 3).
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/paths.hpp"
#include "bed_store.hpp"
#include "dbserver/nodestore.hpp"
#include "mailbox/maildb.hpp"
#include "mailbox/schema.hpp"
#include "mailbox/sync.hpp"
#include "testsupport/bed.hpp"
#include "testsupport/testsupport.hpp"

namespace {

double ms(const std::function<void()>& fn) {
  auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  using namespace kelvra;
  testing::Bed& bed = testing::Bed::Shared();
  testing::TempDir bin;
  std::string enter = "nsenter -t " + std::to_string(bed.Leader()) + " -a ";
  // psql's input of every run is kept as bin/in.<n> on its way in.
  testing::WriteFile(bin.path() + "/runuser", "#!/bin/sh\nn=$(ls " + bin.path() + " | grep -c '^in\\.')\ntee " +
                                                  bin.path() + "/in.$n | " + enter + "/usr/sbin/runuser \"$@\"\n");
  // systemctl and the store's readiness check (pg_isready, which the host
  // lacks: without it every try of the store's install waited out its 30 s)
  // run in the bed.
  for (const char* tool : {"/systemctl", "/pg_isready"})
    testing::WriteFile(bin.path() + tool, "#!/bin/sh\nexec " + enter + "/usr/bin" + tool + " \"$@\"\n");
  for (const char* b : {"/runuser", "/systemctl", "/pg_isready"}) ::chmod((bin.path() + b).c_str(), 0755);
  setenv("PATH", (bin.path() + ":" + std::getenv("PATH")).c_str(), 1);

  testing::ScopedRoot root;
  if (!bench::bedStoreWithMail(bed, "hostname: m.example.test\nroles: [mail]\nstore:\n  backend: postgres\n  major: \"15\"\n"))
    return 1;

  std::vector<state::Account> accounts(100);
  std::map<std::string, const state::Account*, std::less<>> byName;
  for (size_t i = 0; i < accounts.size(); i++) {
    accounts[i].Username = "acct" + std::to_string(i);
    accounts[i].State = "active";
    byName[accounts[i].Username] = &accounts[i];
  }
  std::vector<state::Domain> domains(10000);
  for (size_t i = 0; i < domains.size(); i++) {
    char name[32];
    std::snprintf(name, sizeof name, "d%05zu.example", i);
    domains[i].Name = name;
    domains[i].Account = accounts[i % accounts.size()].Username;
    domains[i].Mail = "local";
    domains[i].Aliases = {{.Name = std::string("a.") + name}, {.Name = std::string("b.") + name}};
  }
  auto sync = [&] {
    if (base::Error e = mailbox::mailSync(domains, byName)) {
      std::fprintf(stderr, "sync: %s\n", e.Message().c_str());
      std::exit(1);
    }
  };
  long before = mailbox::mailClientRuns();
  double first = ms(sync);
  long procs = mailbox::mailClientRuns() - before;
  double again = 1e18;
  for (int i = 0; i < 3; i++) again = std::min(again, ms(sync));

  // The last sync's inputs, run by psql from files.
  int count = 0;
  for (int n = 0;; n++) {
    struct stat st {};
    if (::stat((bin.path() + "/in." + std::to_string(n)).c_str(), &st) != 0) break;
    count = n + 1;
  }
  std::vector<std::string> files;
  for (int n = count - static_cast<int>(procs); n < count; n++) {
    std::string f = "/tmp/mail-sync-in." + std::to_string(n);
    bed.WriteFile(f, testing::ReadFile(bin.path() + "/in." + std::to_string(n)));
    files.push_back(f);
  }
  double plain = 1e18;
  for (int i = 0; i < 3; i++)
    plain = std::min(plain, ms([&] {
      for (const auto& f : files)
        bed.Exec({"runuser", "-u", "postgres", "--", "psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h",
                  "/var/run/postgresql", "-d", "kelvra_mail", "-f", f});
    }));
  std::printf("mailSync 10,000 domains x 2 aliases (PostgreSQL 15): %ld client processes per sync\n", procs);
  std::printf("  first sync %.0f ms, repeated sync %.0f ms (best of 3)\n", first, again);
  std::printf("  psql on the same input files %.0f ms (best of 3): ratio %.2f\n", plain, again / plain);
  return 0;
}
