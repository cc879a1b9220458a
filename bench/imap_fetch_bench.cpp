// Reading the sizes and flags of a large source folder.
//   imap_fetch_bench [messages]
// A scripted server on loopback answers SELECT with the count and
// FETCH 1:* (FLAGS RFC822.SIZE) with one line per message (100,000 by
// default); the client logs in, then Fetch reads and parses them all. Prints
// the mean and the best of 5 fetches, and the answer's size. The goal: under
// one second for 100,000 messages.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "livemig/imap.hpp"
#include "livemig/imap_testing.hpp"

int main(int argc, char** argv) {
  using namespace kelvra::livemig;
  const int n = argc > 1 ? std::atoi(argv[1]) : 100000;
  std::string answer;
  for (int i = 1; i <= n; i++) {
    const char* flags = i % 3 == 0 ? "\\Seen \\Answered" : i % 3 == 1 ? "\\Seen" : "";
    answer += "* " + std::to_string(i) + " FETCH (FLAGS (" + flags + ") RFC822.SIZE " +
              std::to_string(1000 + i % 50000) + ")\r\n";
  }
  const std::string select = "* " + std::to_string(n) + " EXISTS\r\n* 0 RECENT\r\n";
  testing::FakeIMAP server([&](testing::FakeIMAP::Peer& p) {
    p.send("* OK ready\r\n");
    for (std::string l; !(l = p.line()).empty();) {
      const std::string tag = testing::FakeIMAP::Peer::tag(l), cmd = l.substr(tag.size() + 1);
      if (cmd.starts_with("SELECT")) p.send(select + tag + " OK [READ-WRITE] done\r\n");
      else if (cmd.starts_with("FETCH")) p.send(answer + tag + " OK done\r\n");
      else p.send(tag + " OK\r\n");
      if (cmd == "LOGOUT") return;
    }
  });
  auto c = dialIMAP({.Host = "127.0.0.1", .Port = server.port(), .User = "u", .Pass = "p", .Security = "plain"},
                    kelvra::base::Duration(60 * kelvra::base::Duration::Second));
  if (!c) {
    std::fprintf(stderr, "%s\n", c.error().Message().c_str());
    return 1;
  }
  double total = 0, best = 1e18;
  const int rounds = 5;
  for (int r = 0; r < rounds; r++) {
    auto start = std::chrono::steady_clock::now();
    auto msgs = (*c)->Fetch("INBOX");
    std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    if (!msgs || msgs->size() != static_cast<size_t>(n)) {
      std::fprintf(stderr, "fetch failed\n");
      return 1;
    }
    total += took.count();
    best = std::min(best, took.count());
  }
  (*c)->Close();
  std::printf("Fetch of %d messages (%.1f MiB answer)  mean %7.1f ms  best %7.1f ms\n", n,
              static_cast<double>(answer.size()) / 1048576, total / rounds, best);
  return 0;
}
