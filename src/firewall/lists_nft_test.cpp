// The allow and deny lists and the country sync against the real nft in a
// network namespace of the test's own; the range service is a small HTTP
// server on the namespace's loopback. systemctl and logger are recording
// stand-ins (there is no systemd here): asked to enable and start nftables,
// systemctl loads /etc/nftables.conf as the service would.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <stdexcept>
#include <thread>

#include "base/paths.hpp"
#include "firewall/desired.hpp"
#include "firewall/geoip.hpp"
#include "firewall/lists.hpp"
#include "firewall/netns_testing.hpp"
#include "firewall/nft.hpp"
#include "opreg/ctx.hpp"
#include "sys/standin_testing.hpp"
#include "testsupport/loopback_server.hpp"
#include "testsupport/privnode.hpp"
#include "update/fetch.hpp"

namespace kelvra::firewall {
namespace {

// Answers GET requests on 127.0.0.1 from a table of path to body; an unknown
// path is a 404.
class ZoneServer {
 public:
  // Skips the four characters of "GET " and reads up to the next space, so "GET /big HTTP/1.1"
  // looks up "/big". Other request methods would be cut in the wrong place.
  explicit ZoneServer(std::map<std::string, std::string> bodies)
      : server_([bodies = std::move(bodies)](const std::string& req) {
          std::string path = req.substr(4, req.find(' ', 4) - 4);
          auto it = bodies.find(path);
          std::string head = it == bodies.end() ? "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n"
                                                : "HTTP/1.1 200 OK\r\nContent-Length: " +
                                                      std::to_string(it->second.size()) + "\r\n";
          return head + "Connection: close\r\n\r\n" + (it == bodies.end() ? "" : it->second);
        }) {}
  std::string base() const { return "http://" + server_.address(); }

 private:
  kelvra::testing::LoopbackServer server_;
};

class ListsNftTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string conf = paths::At("/etc/nftables.conf");
    // The path of the boot file under the scoped root is written into the script when it is made.
    // "show" reports nftables as enabled and active. For "enable --now nftables" the third
    // argument matches and exec hands over to nft, so the script's exit status is nft's and a bad
    // file shows up as a failed start.
    bin.Add("systemctl", R"(
echo "systemctl $*" >> "$LOG"
case "$1" in
  show) echo Id=nftables.service; echo UnitFileState=enabled; echo ActiveState=active ;;
  enable) [ "$3" = nftables ] && exec nft -f ')" + conf + R"(' ;;
esac
exit 0)");
    bin.Add("logger", R"(echo "logger $*" >> "$LOG")");
    testing::WriteFile(paths::At("/run/.keep"), "");
    node.Hostname = "web1.example.com";
    node.Roles = {"web"};
    // Log and warning lines end in the same string, so a check that it is empty rules out both.
    ctx.Log = [this](const std::string& l) { lines += l + "\n"; };
    ctx.Warn = ctx.Log;
  }

  testing::ScopedRoot root;
  sys::StandIns bin;
  state::NodeState node;
  opreg::Ctx ctx;
  std::string lines;
};

// The remaining time counts down between calls, so it is cut out before comparing: "2001:db8::1
// timeout 2h expires 1h59m58s" becomes "2001:db8::1 timeout 2h".
std::string Set(std::string_view name) {
  return Sh("nft list set inet filter " + std::string(name) + " | sed 's/ expires [0-9a-z]*//g'").out;
}

TEST_F(ListsNftTest, TemporaryAndPermanentEntries) {
  // The callback reports by its return value: an empty string is a pass, and any other text names
  // the step that failed.
  InNetns([&]() -> std::string {
    if (!node.Save()) return "save";
    // A fresh node: the firewall was never applied, so the table is missing
    // and nothing has a lifetime.
    auto fresh = nodeFirewallList(ctx, {true});
    if (!fresh) return "list --temp on a fresh node: " + fresh.error().Message();
    if (!fresh->Entries.empty()) return "list --temp on a fresh node:\n" + fresh->Text();
    auto plain = nodeFirewallList(ctx, {});
    if (!plain) return "list on a fresh node: " + plain.error().Message();
    // Both kinds of list ran before the first apply, and a missing table must not count as a
    // failure to read.
    if (!lines.empty()) return "list on a fresh node warned: " + lines;
    if (auto r = ApplyFirewall(&ctx, node); !r) return "apply: " + r.error().Message();

    auto deny = nodeFirewallDeny(ctx, {"2001:db8::1", "2h", ""});
    if (!deny) return "deny: " + deny.error().Message();
    if (deny->Text().rfind("2001:db8::1 is denied for 2h\n", 0) != 0) return deny->Text();
    // Looks in the kernel's own set, so the entry is proved to be loaded and not just reported.
    if (Set(SetTempDeny6).find("2001:db8::1 timeout 2h") == std::string::npos) return Set(SetTempDeny6);

    // A double quote and a backslash are the characters that could break a quoted comment in nft's
    // syntax.
    const std::string quote = "office \"north\"", slash = "path c:\\temp";
    if (auto r = nodeFirewallAllow(ctx, {"192.0.2.8", "10m", quote}); !r) return r.error().Message();
    if (auto r = nodeFirewallAllow(ctx, {"192.0.2.9", "10m", slash}); !r) return r.error().Message();
    auto first = nodeFirewallList(ctx, {true});
    if (!first) return first.error().Message();
    // An apply must carry the running temporary entries over into the new rules.
    if (auto r = ApplyFirewall(&ctx, node); !r) return "second apply: " + r.error().Message();
    auto second = nodeFirewallList(ctx, {true});
    // One deny and two allows were added above. The comments are compared between the two
    // listings, not with the input, because adding an entry may rewrite its comment.
    if (!second || second->Entries.size() != 3) return "entries after the apply";
    for (size_t i = 0; i < 3; i++)
      if (first->Entries[i].Comment != second->Entries[i].Comment)
        return "comment changed: " + first->Entries[i].Comment + " -> " + second->Entries[i].Comment;

    // A permanent deny of an address with a running temporary allow.
    auto perm = nodeFirewallDeny(ctx, {"192.0.2.8", "", "abuse"});
    if (!perm) return "permanent deny: " + perm.error().Message();
    // The address has to leave the temporary allow set as well as enter the deny set, or two
    // opposite entries would stand side by side.
    if (Set(SetTempAllow4).find("192.0.2.8") != std::string::npos) return "still temporary:\n" + Set(SetTempAllow4);
    if (Set(SetDeny4).find("192.0.2.8") == std::string::npos) return "not denied:\n" + Set(SetDeny4);
    // The entry must also be in the file that is loaded at boot, not just in the live rules.
    if (testing::ReadFile(paths::At("/etc/nftables.conf")).find("kelvra_deny4 { 192.0.2.8 }") == std::string::npos)
      return "the boot file lacks the deny entry";

    // Removing an address held only in a temporary set saves nothing.
    std::string yaml = testing::ReadFile(paths::At("/etc/kelvra/node.yaml"));
    if (auto r = nodeFirewallRemove(ctx, {"2001:db8::1"}); !r) return "remove: " + r.error().Message();
    if (testing::ReadFile(paths::At("/etc/kelvra/node.yaml")) != yaml) return "remove saved node.yaml";
    if (Set(SetTempDeny6).find("2001:db8::1") != std::string::npos) return "remove left the element";
    if (bin.Calls().find("logger -t kelvra-firewall -p authpriv.notice -- 2001:db8::1 removed from the firewall's lists") ==
        std::string::npos)
      return "no security event:\n" + bin.Calls();
    return "";
  });
}

TEST_F(ListsNftTest, CountrySyncFromALoopbackServerLoads) {
  InNetns([&]() -> std::string {
    // In a new network namespace the loopback interface starts down, and the server could not be
    // reached.
    if (Sh("ip link set lo up").status != 0) return "lo";
    // Goes past the fetch limit, so the download is sure to be truncated.
    std::string big;
    while (big.size() < update::kFetchLimit + 100) big += "10.0.0.0/8\n";
    big.insert(update::kFetchLimit - 4, "\n");  // the cut falls inside a line: "10.0" would be kept
    // The zone mixes three IPv4 ranges with a comment, a blank line, a word and an IPv6 range.
    // There is no entry for the IPv6 zone, so that request gets a 404.
    ZoneServer server({{"/ipblocks/data/aggregated/cn-aggregated.zone",
                        "# cn ranges\n\n1.0.1.0/24\nnonsense\n2001:db8::/32\n1.0.2.0/23\n1.0.8.0/21\n"},
                       {"/big", big}});
    auto saved = update::fetchURL;
    // Swaps the base address by its length and keeps the rest of the path, so the real fetch code
    // runs against the local server. This needs URLs that start with kGeoIPBaseURL.
    update::fetchURL = [&](const std::string& url) {
      std::string local = url;
      local.replace(0, kGeoIPBaseURL.size(), server.base());
      return update::curlFetch(local);
    };
    // The callback has many early returns. The destructor puts the hook back on each of them,
    // before the server that the replacement refers to goes away.
    struct Restore {
      decltype(saved)& s;
      ~Restore() { update::fetchURL = s; }
    } restore{saved};

    // An oversized body is not an error for curlFetch: it is cut at the limit and marked as
    // truncated.
    auto got = update::curlFetch(server.base() + "/big");
    if (!got || !got->Truncated || got->Body.size() != update::kFetchLimit) return "the size limit";
    auto cut = fetchZone(server.base() + "/big", false);
    if (!cut) return cut.error().Message();
    // A piece of the last, cut line could itself read as an address, so each range kept must be a
    // whole one.
    for (const auto& r : *cut)
      if (r != "10.0.0.0/8") return "a range from a cut line: " + r;
    auto missing = update::curlFetch(server.base() + "/nothing");
    if (missing || missing.error().Message() != server.base() + "/nothing: 404 Not Found")
      return "404: " + (missing ? std::string("ok") : missing.error().Message());

    if (!node.Save()) return "save";
    // With false as the last parameter the zones are fetched as part of the add.
    auto v = nodeFirewallCountry(ctx, {"add", "cn", false});
    if (!v) return "country add: " + v.error().Message();
    // The three ranges come from the mixed zone; the failed IPv6 fetch counts as zero and does not
    // fail the command.
    if (lines.find("country cn: 3 IPv4 ranges, 0 IPv6 ranges") == std::string::npos) return lines;
    if (Set(SetCountry4).find("1.0.8.0/21") == std::string::npos) return "not loaded:\n" + Set(SetCountry4);
    if (v->Countries.size() != 1 || v->Countries[0].Ranges != 3) return "the view's country row";
    return "";
  });
}

TEST(GeoIPTimer, UnitsPassSystemdAnalyze) {
  // Without the tool there is nothing to check, so the test is skipped and does not fail.
  if (Sh("systemd-analyze --version").status != 0) GTEST_SKIP() << "no systemd-analyze";
  testing::TempDir dir;
  testing::WriteFile(dir.path() + "/kelvra-firewall-geoip.service", geoIPServiceUnit());
  testing::WriteFile(dir.path() + "/kelvra-firewall-geoip.timer", geoIPTimerUnit());
  // ExecStart names /usr/bin/kelvctl, which need not exist on a build host:
  // the check runs in a private node of its own, whose /usr/bin holds a
  // stand-in, so the machine's /usr/bin is never written.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private node";
  testing::ChildResult r = testing::RunInOwnNode({}, [&] {
    testing::WriteFile("/usr/bin/kelvctl", "#!/bin/sh\n");
    ::chmod("/usr/bin/kelvctl", 0755);
    // Both units are passed together, since the timer is there to start the service.
    Shell v = Sh("systemd-analyze verify --man=no " + dir.path() + "/kelvra-firewall-geoip.timer " + dir.path() +
                 "/kelvra-firewall-geoip.service");
    // Throwing carries the tool's output out of the private node, where the test sees a failed
    // status and prints the text.
    if (v.status != 0) throw std::runtime_error(v.out);
    return v.out;
  });
  EXPECT_EQ(r.status, 0) << r.out;
}

}  // namespace
}  // namespace kelvra::firewall
