// The customer-database engine client's own costs, without a server.
//   db_client_bench
// Prints the time to split the batch output of 100,000 grant rows (ten
// fields each) into rows, to quote a 1 MiB value as a literal, and one
// mysqlRows round trip through a stand-in `mysql` that prints those rows
// (spawn, poll loop and splitting), best of 5 each.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "db/client.hpp"
#include "dbserver/sqlquote.hpp"

namespace {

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

}  // namespace

int main() {
  using namespace kelvra;
  std::string out;
  for (int i = 0; i < 100000; i++)
    out += "acct" + std::to_string(i % 500) + "_db" + std::to_string(i) + "\tacct_u" + std::to_string(i) +
           "\tY\tY\tY\tY\tY\tY\tY\tN\n";
  size_t rows = 0;
  double split = best_ms([&] { rows = dbserver::splitRows(out).size(); });
  std::string big(1 << 20, 'a');
  for (size_t i = 0; i < big.size(); i += 97) big[i] = '\'';
  size_t quoted = 0;
  double quote = best_ms([&] { quoted = dbserver::sqlStr(big).size(); });

  char dir[] = "/tmp/db-bench-XXXXXX";
  if (!mkdtemp(dir)) return 1;
  std::string d = dir;
  std::ofstream(d + "/rows.txt") << out;
  std::ofstream(d + "/mysql") << "#!/bin/sh\nexec cat '" << d << "/rows.txt'\n";
  ::chmod((d + "/mysql").c_str(), 0755);
  std::string path = d + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  setenv("PATH", path.c_str(), 1);
  size_t got = 0;
  double trip = best_ms([&] {
    auto r = db::mysqlRows("SELECT 1;");
    got = r ? r->size() : 0;
  });
  std::ofstream(d + "/rows.txt") << "1\n";
  double small = best_ms([&] { (void)db::mysqlRows("SELECT 1;"); });
  std::printf("splitRows, %zu rows of 10 fields (%.1f MiB): %.2f ms\n", rows, out.size() / 1048576.0, split);
  std::printf("sqlStr of 1 MiB (%zu bytes out): %.2f ms\n", quoted, quote);
  std::printf("mysqlRows through a stand-in client, %zu rows: %.2f ms\n", got, trip);
  std::printf("mysqlRows through a stand-in client, 1 row: %.2f ms\n", small);
  std::remove((d + "/rows.txt").c_str());
  std::remove((d + "/mysql").c_str());
  ::rmdir(dir);
  return 0;
}
