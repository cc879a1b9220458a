// Signing operations and vanity nameservers against Debian 12's real
// PowerDNS (4.7, sqlite3 backend) in the daemon test bed, with a small DNS
// hierarchy of its own on the bed's loopback:
//   N  the node's own server (transient unit): DNS on 127.0.0.12, API on
//      8091. Holds the brand domain "brand.gtest" and the parent zone
//      "dsp.gtest" with its child "kid.dsp.gtest".
//   P  the registry of the test TLD "gtest" (transient unit): DNS on
//      127.0.0.13, API on 8092. Delegates brand.gtest, with or without glue.
// Each zone's nameserver is named by its address, so a host lookup finds it
// without a resolver; the servers the code asks for a zone's NS (the
// resolver seam) are these authoritative servers themselves, which answer
// for the zones they hold. The bed has no recursive resolver: where a name's
// addresses come from the system resolver, a child process with a private
// /etc/resolv.conf asks P, which answers for the names of its TLD. The code runs in this process inside the bed's
// network namespace; `pdnsutil` is a bridge to the bed's own tool on N's
// configuration, logging each call. Signatures are checked with delv of the
// bed against the zone's own key as trust anchor.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>

#include "base/paths.hpp"
#include "dns/api.hpp"
#include "dns/query.hpp"
#include "opreg/failure.hpp"
#include "state/account.hpp"
#include "testsupport/bed.hpp"
#include "testsupport/testsupport.hpp"
#include "zone/dnssec_ops.hpp"
#include "zone/pdns_bed_testing.hpp"
#include "zone/vanity.hpp"

namespace kelvra::zone {
namespace {

using kelvra::testing::Bed;
using Strings = std::vector<std::string>;

constexpr const char* kKeyN = "glbedkeyN0123456789xyzab";
constexpr const char* kKeyP = "glbedkeyP0123456789xyzab";
std::string code(const base::Error& err) {
  auto f = base::As<opreg::Failure>(err);
  return f ? f->Code : "";
}

class GlueBed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Bed& bed = Bed::Shared();
    bed.WriteFile("/etc/pdns-gn/pdns.conf", testing::pdnsConf("gn", "127.0.0.12", 8091, kKeyN));
    bed.WriteFile("/etc/pdns-gp/pdns.conf", testing::pdnsConf("gp", "127.0.0.13", 8092, kKeyP));
    auto r = bed.Sh(testing::pdnsPrepare("gn") + " && " + testing::pdnsPrepare("gp") +
                    " && systemd-run --quiet --unit=pdns-gn " + testing::kPDNSRun +
                    " --config-dir=/etc/pdns-gn && systemd-run --quiet --unit=pdns-gp " + testing::kPDNSRun +
                    " --config-dir=/etc/pdns-gp");
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    testing::bridgeIntoBed(bin().path(), "/etc/pdns-gn");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(n().waitForAPI(std::chrono::seconds(20))) << bed.Diagnose("pdns-gn");
    ASSERT_TRUE(p().waitForAPI(std::chrono::seconds(20))) << bed.Diagnose("pdns-gp");

    ASSERT_TRUE(p().createZone(apexZone("gtest", "127.0.0.13")));
    ASSERT_TRUE(p().createZone(apexZone("gsilent", "127.0.0.14")));  // nothing listens there
    ASSERT_TRUE(n().createZone(apexZone("brand.gtest", "ns1.brand.gtest")));
    ASSERT_TRUE(n().createZone(apexZone("dsp.gtest", "127.0.0.12")));
    ASSERT_TRUE(n().createZone(apexZone("kid.dsp.gtest", "127.0.0.12")));
  }
  static void TearDownTestSuite() {
    dns::setResolverForTest("");
    Bed::Shared().Sh("systemctl stop pdns-gn pdns-gp");
  }

  static dns::pdnsZone apexZone(const std::string& name, const std::string& ns) {
    dns::pdnsZone z;
    z.Name = name + ".";
    z.Kind = "Native";
    z.RRsets = {{.Name = name + ".", .Type = "SOA", .TTL = 3600,
                 .Records = {{ns + ". hostmaster." + name + ". 1 10800 3600 604800 3600"}}},
                {.Name = name + ".", .Type = "NS", .TTL = 3600, .Records = {{ns + "."}}}};
    return z;
  }
  static kelvra::testing::TempDir& bin() {
    static kelvra::testing::TempDir d;
    return d;
  }
  static dns::pdnsClient n() { return dns::pdnsClient("http://127.0.0.1:8091/api/v1/servers/localhost", kKeyN); }
  static dns::pdnsClient p() { return dns::pdnsClient("http://127.0.0.1:8092/api/v1/servers/localhost", kKeyP); }

  void SetUp() override {
    kelvra::testing::WriteFile(paths::Etc() + "/node.yaml",
                               "hostname: node1.example.net\nroles: [dns, web]\nipv4: 198.51.100.7\n");
    kelvra::testing::WriteFile(paths::Etc() + "/dns.yaml",
                               "mode: primary\nnameservers: [ns1.example.net, ns2.example.net]\n"
                               "soa_contact: hostmaster@example.net\nttl: 600\ndnssec: false\napi_port: 8091\n");
    kelvra::testing::WriteFile(paths::Secrets() + "/pdns-api.key", kKeyN);
    ctx.Log = [this](const std::string& l) { logs.push_back(l); };
    ctx.Warn = [this](const std::string& l) { warnings.push_back(l); };
    ::truncate((bin().path() + "/pdnsutil.log").c_str(), 0);
  }
  void TearDown() override { dns::setResolverForTest(""); }

  std::string dig(const std::string& server, const std::string& name, const std::string& type) {
    return testing::digSorted(server, name, type);
  }
  // delv's verdict on the zone's SOA with the zone's own KSK as trust anchor.
  std::string validate(const std::string& zone) {
    std::string script =
        "set -e; k=$(dig +short +norec @127.0.0.12 " + zone + " DNSKEY | grep '^257 ' | head -n1); "
        "set -- $k; printf 'trust-anchors { \"%s.\" static-key %s %s %s \"%s\"; };\\n' " + zone +
        " \"$1\" \"$2\" \"$3\" \"$(shift 3; echo \"$*\" | tr -d ' ')\" > /tmp/gl-anchor.conf; "
        "delv @127.0.0.12 -a /tmp/gl-anchor.conf +root=" + zone + " " + zone + " SOA 2>&1 | head -n1";
    return Bed::Shared().Sh(script).out;
  }
  std::string showZone(const std::string& zone) {
    return Bed::Shared().Exec({"pdnsutil", "--config-dir=/etc/pdns-gn", "show-zone", zone}).out;
  }
  std::string pdnsutilCalls() { return kelvra::testing::ReadFile(bin().path() + "/pdnsutil.log"); }
  // The registry's delegation of brand.gtest, with these glue addresses.
  void delegate(const Strings& glue) {
    std::vector<dns::RRSet> sets = {
        {.Name = "brand.gtest.", .Type = "NS", .TTL = 3600, .Records = {{"ns1.brand.gtest."}}}};
    dns::RRSet a{.Name = "ns1.brand.gtest.", .Type = "A", .TTL = 3600};
    dns::RRSet aaaa{.Name = "ns1.brand.gtest.", .Type = "AAAA", .TTL = 3600};
    for (const std::string& g : glue) (g.find(':') == std::string::npos ? a : aaaa).Records.push_back({g});
    for (dns::RRSet* s : {&a, &aaaa}) {
      if (s->Records.empty()) s->ChangeType = "DELETE";
      sets.push_back(*s);
    }
    ASSERT_TRUE(p().patchRRsets("gtest", sets));
  }

  // What f returns when run in a child process whose /etc/resolv.conf (the
  // system resolver's, read by getaddrinfo) names only `server`: a private
  // mount namespace, so the bed's own mounts are never touched.
  static std::string withResolver(const std::string& server, const std::function<std::string()>& f) {
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    std::string conf = bin().path() + "/resolv.conf";
    kelvra::testing::WriteFile(conf, "nameserver " + server + "\n");
    pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      std::string out;
      if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
        out = "no private resolv.conf";
      else
        out = f();
      (void)!write(fds[1], out.data(), out.size());
      _exit(0);
    }
    close(fds[1]);
    std::string out;
    char buf[4096];
    for (ssize_t got; (got = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(got));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return out;
  }

  kelvra::testing::ScopedRoot root;
  opreg::Ctx ctx;
  Strings logs, warnings;
};

TEST_F(GlueBed, SignedWithTheDSInTheParentHeldHereAndUnsignedOnlyWhenConfirmed) {
  dns::setResolverForTest("127.0.0.12");
  auto on = dnssecEnable(ctx, {"Kid.DSP.gtest.", false});
  ASSERT_TRUE(on) << on.error().Message();
  EXPECT_EQ(pdnsutilCalls(),
            "secure-zone kid.dsp.gtest\nset-nsec3 kid.dsp.gtest 1 0 0 -\nrectify-zone kid.dsp.gtest\n"
            "export-zone-ds kid.dsp.gtest\n");
  EXPECT_TRUE(on->Signed);
  EXPECT_EQ(on->Provider, "powerdns");
  EXPECT_EQ(on->KeyManager, "kelvra");
  EXPECT_EQ(on->DelegatedFrom, "dsp.gtest");
  ASSERT_FALSE(on->DS.empty());
  EXPECT_NE(on->Text().find("The DS is published in the dsp.gtest zone, which we host — no registrar step."),
            std::string::npos);
  EXPECT_NE(on->Text().find("DS records for the registrar of kid.dsp.gtest"), std::string::npos);
  EXPECT_NE(dig("127.0.0.12", "kid.dsp.gtest", "DS"), "");
  EXPECT_NE(showZone("kid.dsp.gtest").find("NSEC3 semantics"), std::string::npos) << showZone("kid.dsp.gtest");
  EXPECT_NE(validate("kid.dsp.gtest").find("; fully validated"), std::string::npos) << validate("kid.dsp.gtest");
  EXPECT_TRUE(warnings.empty()) << warnings[0];

  // The parent serves a DS for the zone's key: unsigning needs the name.
  for (const char* confirm : {"", "dsp.gtest", "kid.dsp.gtest."}) {
    auto refused = dnssecDisable(ctx, {"kid.dsp.gtest", confirm});
    ASSERT_FALSE(refused) << confirm;
    EXPECT_EQ(code(refused.error()), "confirmation_required") << confirm;
    EXPECT_EQ(refused.error().Message(), unsignRefusal("kid.dsp.gtest", "dsp.gtest"));
  }
  EXPECT_FALSE(n().cryptokeys("kid.dsp.gtest")->empty());
  EXPECT_NE(dig("127.0.0.12", "kid.dsp.gtest", "DS"), "");

  logs.clear();
  auto off = dnssecDisable(ctx, {"kid.dsp.gtest", "  KID.dsp.gtest "});
  ASSERT_TRUE(off) << off.error().Message();
  EXPECT_EQ(off->Text(), "kid.dsp.gtest is not signed (kelvctl dns dnssec enable kid.dsp.gtest)");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("[kelvra] kid.dsp.gtest still has a DS at dsp.gtest.")) << warnings[0];
  EXPECT_EQ(logs.front(), "DS withdrawn from the dsp.gtest zone — wait for it to expire from caches before anything else");
  EXPECT_TRUE(n().cryptokeys("kid.dsp.gtest")->empty());
  EXPECT_EQ(dig("127.0.0.12", "kid.dsp.gtest", "DS"), "");

  // Signed again with NSEC: no NSEC3 step; the show reads the same state.
  ::truncate((bin().path() + "/pdnsutil.log").c_str(), 0);
  logs.clear();
  on = dnssecEnable(ctx, {"kid.dsp.gtest", true});
  ASSERT_TRUE(on) << on.error().Message();
  EXPECT_EQ(logs.front(), "using NSEC instead of NSEC3 — the zone can be walked");
  EXPECT_EQ(pdnsutilCalls().find("set-nsec3"), std::string::npos) << pdnsutilCalls();
  EXPECT_EQ(showZone("kid.dsp.gtest").find("NSEC3 semantics"), std::string::npos);
  EXPECT_NE(validate("kid.dsp.gtest").find("; fully validated"), std::string::npos) << validate("kid.dsp.gtest");
  auto shown = dnssecShow(ctx, {"kid.dsp.gtest"});
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->DS, on->DS);
  EXPECT_EQ(shown->Keys.size(), on->Keys.size());

  // The DS cannot be exported: the show warns and still lists the keys.
  warnings.clear();
  kelvra::testing::WriteFile(bin().path() + "/fail-export-zone-ds", "");
  shown = dnssecShow(ctx, {"kid.dsp.gtest"});
  ::unlink((bin().path() + "/fail-export-zone-ds").c_str());
  ASSERT_TRUE(shown);
  EXPECT_EQ(warnings, Strings{"[kelvra] warning: could not export DS records for kid.dsp.gtest"});
  EXPECT_EQ(shown->Keys.size(), on->Keys.size());
  EXPECT_TRUE(shown->DS.empty());
  EXPECT_EQ(shown->Text().find("DS records for the registrar"), std::string::npos) << shown->Text();

  // The parent cannot be asked: no confirmation needed.
  dns::setResolverForTest("127.0.0.14");
  ASSERT_TRUE(dnssecDisable(ctx, {"kid.dsp.gtest", ""}));
}

TEST_F(GlueBed, VanityNamePublishedCheckedAtTheRegistryAndWithdrawn) {
  dns::setResolverForTest("127.0.0.13");
  state::Account res;
  res.Username = "res1";
  res.Type = "reseller";
  ASSERT_TRUE(res.Save());

  // Delegated without glue.
  delegate({});
  auto made = dnsNameserverCreate(ctx, {"ns1.brand.gtest", "", "res1"});
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_TRUE(made->Published);
  EXPECT_EQ(made->Zone, "brand.gtest");
  EXPECT_EQ(dig("127.0.0.12", "ns1.brand.gtest", "A"), "198.51.100.7\n");
  EXPECT_EQ(dig("127.0.0.12", "ns1.brand.gtest", "AAAA"), "");
  EXPECT_NE(Bed::Shared().Exec({"dig", "+norec", "@127.0.0.12", "ns1.brand.gtest", "A"}).out.find("\t600\tIN\tA\t"),
            std::string::npos);
  EXPECT_EQ(state::LoadAccount("res1")->Nameservers, Strings{"ns1.brand.gtest"});
  ASSERT_TRUE(made->Glue);
  EXPECT_EQ(made->Glue->ParentServers, Strings{"127.0.0.13"});
  EXPECT_EQ(made->Glue->Parent, "gtest");
  EXPECT_TRUE(made->Glue->Delegated);
  EXPECT_EQ(made->Glue->Status, "warning");
  EXPECT_FALSE(made->Glue->Matched);
  EXPECT_EQ(made->Glue->Instructions, glueInstructions("ns1.brand.gtest", {"198.51.100.7"}));
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("[kelvra] warning: gtest publishes no addresses for ns1.brand.gtest."));

  struct Case {
    Strings glue;
    std::string status;
    bool matched;
  } cases[] = {
      {{"198.51.100.7"}, "ok", true},
      {{"192.0.2.99"}, "warning", false},
      {{"198.51.100.7", "2001:db8::7"}, "warning", true},  // one address more than we publish
  };
  for (const Case& c : cases) {
    delegate(c.glue);
    auto g = dnsNameserverGlue(ctx, {"NS1.brand.gtest."});
    ASSERT_TRUE(g) << g.error().Message();
    EXPECT_EQ(g->Expected, Strings{"198.51.100.7"});
    EXPECT_EQ(g->Status, c.status) << c.glue[0];
    EXPECT_EQ(g->Matched, c.matched) << c.glue[0];
    Strings sorted = c.glue;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(g->AtParent, sorted);
  }

  // Not delegated to this name at all.
  ASSERT_TRUE(p().patchRRsets("gtest", {{.Name = "brand.gtest.", .Type = "NS", .TTL = 3600,
                                         .Records = {{"ns.elsewhere.example."}}}}));
  auto g = dnsNameserverGlue(ctx, {"ns1.brand.gtest"});
  ASSERT_TRUE(g);
  EXPECT_EQ(g->Status, "ok");
  EXPECT_FALSE(g->Delegated);

  // A registry whose servers are silent.
  g = dnsNameserverGlue(ctx, {"ns1.brand.gsilent"});
  ASSERT_TRUE(g);
  EXPECT_EQ(g->Status, "unknown");
  EXPECT_EQ(g->ParentServers, Strings{"127.0.0.14"});
  EXPECT_EQ(g->Warnings, Strings{"none of the nameservers of gsilent answered, so the glue could not be checked"});

  // A name in no zone here: its expected addresses come from the system
  // resolver. The registry holds the name's address itself and delegates
  // nothing for it.
  ASSERT_TRUE(p().patchRRsets("gtest", {{.Name = "ns1.outside.gtest.", .Type = "A", .TTL = 3600,
                                         .Records = {{"192.0.2.77"}}}}));
  std::string seen = withResolver("127.0.0.13", [this] {
    auto r = dnsNameserverGlue(ctx, {"ns1.outside.gtest"});
    if (!r) return r.error().Message();
    return r->Status + " " + dns::Join(r->Expected, ",") + " " + (r->Delegated ? "delegated" : "not delegated");
  });
  EXPECT_EQ(seen, "ok 192.0.2.77 not delegated");

  // A name in no zone here: instructions only, nothing written.
  warnings.clear();
  auto outside = dnsNameserverCreate(ctx, {"ns2.other.gtest", "192.0.2.53", ""});
  ASSERT_TRUE(outside) << outside.error().Message();
  EXPECT_FALSE(outside->Published);
  EXPECT_EQ(outside->Instructions, nameserverRecordText("ns2.other.gtest", {"192.0.2.53"}, {}));
  EXPECT_EQ(dig("127.0.0.12", "ns2.other.gtest", "A"), "");

  // Withdrawn once no set holds it.
  auto held = dnsNameserverDelete(ctx, {"ns1.brand.gtest"});
  ASSERT_FALSE(held);
  EXPECT_EQ(code(held.error()), "in_use");
  res.Nameservers.clear();
  ASSERT_TRUE(res.Save());
  auto gone = dnsNameserverDelete(ctx, {"ns1.brand.gtest"});
  ASSERT_TRUE(gone) << gone.error().Message();
  EXPECT_EQ(gone->Zone, "brand.gtest");
  EXPECT_EQ(dig("127.0.0.12", "ns1.brand.gtest", "A"), "");
}

}  // namespace
}  // namespace kelvra::zone
