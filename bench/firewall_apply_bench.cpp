// ApplyFirewall on a large node, against the real nft in a network namespace
// of its own (run as root): 10,000 live entries with a lifetime to carry
// across and 50,000 country ranges to load.
//   firewall_apply_bench [rounds]
// Prints the mean time of one apply (goal: under 5 s) and checks that every
// temporary entry is still there afterwards. systemctl is a stand-in script
// (the machine's own services are never touched); all files live under a
// temporary root.
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/paths.hpp"
#include "base/paths_testing.hpp"
#include "firewall/desired.hpp"
#include "firewall/nft.hpp"

namespace {

void Write(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kelvra;
  using namespace kelvra::firewall;
  int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "needs root and network namespaces\n");
    return 2;
  }
  char tmpl[] = "/tmp/kelvra-fwbench-XXXXXX";
  std::string root = ::mkdtemp(tmpl);
  paths::SetRootForTesting(root);
  Write(root + "/bin/systemctl",
        "#!/bin/sh\n[ \"$1\" = show ] && printf 'Id=nftables.service\\nUnitFileState=enabled\\nActiveState=active\\n'\nexit 0\n");
  ::chmod((root + "/bin/systemctl").c_str(), 0755);
  ::setenv("PATH", (root + "/bin:" + std::getenv("PATH")).c_str(), 1);
  Write(paths::At("/run/.keep"), "");

  state::NodeState node;
  node.Hostname = "bench.example.com";
  node.Roles = {"web", "mail", "dns"};
  node.Firewall.Countries = {"cn"};
  std::vector<std::string> v4, v6;
  for (int i = 0; i < 25000; i++) {
    v4.push_back("10." + std::to_string(i / 128) + "." + std::to_string(2 * (i % 128)) + ".0/24");
    char buf[64];
    std::snprintf(buf, sizeof buf, "2001:db8:%x::/48", 2 * i);
    v6.push_back(buf);
  }
  Write(countryFile("cn", "v4"), CountryNFT("cn", SetCountry4, v4));
  Write(countryFile("cn", "v6"), CountryNFT("cn", SetCountry6, v6));
  if (auto r = ApplyFirewall(nullptr, node); !r) {
    std::fprintf(stderr, "first apply: %s\n", r.error().Message().c_str());
    return 1;
  }
  std::vector<Temp> temp;
  for (int i = 0; i < 10000; i++)
    temp.push_back({"172." + std::to_string(16 + i / 65536) + "." + std::to_string((i / 256) % 256) + "." +
                        std::to_string(i % 256),
                    i % 2 == 0, 3600, i % 3 ? "fail2ban:sshd" : ""});
  Write(root + "/temp.nft", RestoreNFT(temp));
  if (std::system(("nft -f " + root + "/temp.nft").c_str()) != 0) return 1;

  double total = 0;
  for (int r = 0; r < rounds; r++) {
    auto t0 = std::chrono::steady_clock::now();
    if (auto a = ApplyFirewall(nullptr, node); !a) {
      std::fprintf(stderr, "apply: %s\n", a.error().Message().c_str());
      return 1;
    }
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  auto live = liveTempEntries();
  size_t kept = live ? live->size() : 0;
  std::printf("ApplyFirewall, 10,000 temporary entries, 50,000 country ranges: %.3f s per apply (%d rounds)\n",
              total / rounds, rounds);
  std::printf("temporary entries after the applies: %zu of 10000%s\n", kept, kept == 10000 ? "" : "  LOST ENTRIES");
  std::filesystem::remove_all(root);
  return kept == 10000 ? 0 : 1;
}
