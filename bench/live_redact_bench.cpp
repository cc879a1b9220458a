// redactSecrets over a 100 MB step log holding 20 secrets of 8 to 64 bytes
// (passwords of every kind of credential plus minted ones), scattered over
// about one line in fifty: the whole text at once, and line by line as the
// step log's sinks call it. MB/s, best of 5 (the floor is 200 MB/s).
//   build-bench/bench/live_redact_bench [megabytes]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "livemig/step.hpp"

// Builds credentials holding twenty random secrets and a synthetic log that mentions some of them,
// then times redaction of that same text in two ways. Both passes use the one credentials object
// and the one log buffer, the second through views into it, so their speeds and output sizes can
// be compared.
int main(int argc, char** argv) {
  using namespace kelvra::livemig;
  const size_t mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
  // The fixed seed makes repeated runs of one build redact the same text, so their timings
  // compare.
  std::mt19937_64 rng(42);
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_./";
  auto word = [&](size_t n) {
    std::string s;
    for (size_t i = 0; i < n; i++) s += alphabet[rng() % alphabet.size()];
    return s;
  };
  liveCredentials c;
  std::vector<std::string> secrets;
  // Multiplying before dividing spreads the integer lengths over the range: i = 0 gives 8, i = 1
  // gives 10, i = 19 gives 64.
  for (int i = 0; i < 20; i++) secrets.push_back(word(8 + static_cast<size_t>(i) * 56 / 19));
  c.SSH = liveSSHCredential{.Host = "h", .User = "u", .Password = secrets[0]};
  c.FTP = liveFTPCredential{.Host = "h", .User = "u", .Password = secrets[1]};
  c.MySQL = liveMySQLCredential{.Host = "h", .User = "u", .Password = secrets[2]};
  for (int i = 3; i < 12; i++) c.IMAP.push_back({.Pass = secrets[i]});
  for (int i = 12; i < 20; i++) c.mint(secrets[i]);

  std::string log;
  std::vector<std::string_view> lines;
  log.reserve(mb * 1000000 + 200);
  size_t with = 0;
  while (log.size() < mb * 1000000) {
    std::string l = "12:00:0" + std::to_string(rng() % 10) + " sent " + std::to_string(rng() % 100000) +
                    " bytes of " + word(20 + rng() % 60) + " to /home/web1/" + word(10 + rng() % 30);
    if (rng() % 50 == 0) {
      l += " login " + secrets[rng() % secrets.size()];
      with++;
    }
    log += l + "\n";
  }
  // The views point into log, so it must not change from here on. Each line was appended with its
  // newline, so find always succeeds.
  for (size_t p = 0; p < log.size();) {
    size_t nl = log.find('\n', p);
    lines.emplace_back(log.data() + p, nl - p);
    p = nl + 1;
  }
  // Returns the fastest time in seconds with the last run's output size.
  auto best = [&](auto&& fn) {
    double b = 1e18;
    size_t out = 0;
    for (int i = 0; i < 5; i++) {
      auto t0 = std::chrono::steady_clock::now();
      out = fn();
      std::chrono::duration<double> took = std::chrono::steady_clock::now() - t0;
      b = std::min(b, took.count());
    }
    return std::pair{b, out};
  };
  auto [whole, wholeOut] = best([&] { return redactSecrets(log, &c).size(); });
  auto [perLine, lineOut] = best([&] {
    size_t n = 0;
    // The added 1 stands for the newline left out of each view, making the total comparable with
    // the whole-text size.
    for (std::string_view l : lines) n += redactSecrets(l, &c).size() + 1;
    return n;
  });
  const double m = static_cast<double>(log.size()) / 1e6;
  std::printf("%.0f MB, %zu lines, %zu with a secret: whole text %.0f ms, %.0f MB/s; line by line %.0f ms, %.0f MB/s%s\n",
              m, lines.size(), with, whole * 1e3, m / whole, perLine * 1e3, m / perLine,
              wholeOut == lineOut ? "" : " (outputs differ!)");
  return 0;
}
