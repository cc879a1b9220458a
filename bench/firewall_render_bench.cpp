// Cost of the nftables texts of a large node: the ruleset of a model with 200
// ports, the element lines of 20,000 permanent entries and the restore lines
// of 10,000 entries with a lifetime.
//   firewall_render_bench [rounds]
// Prints the mean time of each and of the three together (goal: under 50 ms).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "firewall/nft.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string V4(int i) {
  return "10." + std::to_string((i >> 16) & 255) + "." + std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kelvra::firewall;
  int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  Desired d;
  d.Roles = {"web", "mail", "dns", "db"};
  d.Protections = {60, 120, 100, 20, 900};
  for (int i = 0; i < 200; i++) {
    Port p{"addon port " + std::to_string(i), i % 2 ? "udp" : "tcp", std::to_string(10000 + i), {}};
    if (i % 4 == 0) p.From = {V4(i), "2001:db8::" + std::to_string(i), "198.51.100.0/24"};
    d.Ports.push_back(p);
  }
  for (int i = 0; i < 20000; i++) (i % 2 ? d.Deny : d.Allow).push_back({i % 5 ? V4(i) : "2001:db8:" + std::to_string(i) + "::/48", ""});
  std::vector<Temp> temp;
  for (int i = 0; i < 10000; i++) temp.push_back({V4(i + 100000), i % 3 == 0, 60 + i, i % 2 ? "fail2ban:sshd" : ""});

  Clock::duration render{}, elements{}, restore{};
  size_t bytes = 0;
  for (int r = 0; r < rounds; r++) {
    auto t0 = Clock::now();
    auto text = RenderNFT(d);
    auto t1 = Clock::now();
    std::string el = ElementsNFT(d);
    auto t2 = Clock::now();
    std::string rs = RestoreNFT(temp);
    auto t3 = Clock::now();
    if (!text) {
      std::fprintf(stderr, "%s\n", text.error().Message().c_str());
      return 1;
    }
    render += t1 - t0;
    elements += t2 - t1;
    restore += t3 - t2;
    bytes = text->size() + el.size() + rs.size();
  }
  double a = Ms(render) / rounds, b = Ms(elements) / rounds, c = Ms(restore) / rounds;
  std::printf("RenderNFT, 200 ports:           %8.2f ms\n", a);
  std::printf("ElementsNFT, 20,000 entries:    %8.2f ms\n", b);
  std::printf("RestoreNFT, 10,000 entries:     %8.2f ms\n", c);
  std::printf("together:                       %8.2f ms (%zu bytes, %d rounds)\n", a + b + c, bytes, rounds);
  return 0;
}
