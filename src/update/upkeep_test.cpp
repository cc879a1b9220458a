#include "update/upkeep.hpp"

#include <gtest/gtest.h>

namespace kelvra::update {
namespace {

using Names = std::vector<std::string>;

// Captured from `apt-get -s -qq upgrade --with-new-pkgs` on Debian 12.
constexpr const char* kUpgradeSim =
    "Inst libssl3 [3.0.11-1~deb12u2] (3.0.15-1~deb12u1 Debian-Security:12/stable-security [amd64])\n"
    "Inst linux-image-6.1.0-28-amd64 (6.1.119-1 Debian-Security:12/stable-security [amd64])\n"
    "Inst openssl [3.0.11-1~deb12u2] (3.0.15-1~deb12u1 Debian-Security:12/stable-security [amd64]) []\n"
    "Conf libssl3 (3.0.15-1~deb12u1 Debian-Security:12/stable-security [amd64])\n"
    "Inst kelvra-dummy [1.0] (1.1 local [all])\n"
    "Inst broken line\n";

TEST(Upkeep, PendingUpgradesFromSimulation) {
  auto changes = parsePendingUpgrades(kUpgradeSim);
  ASSERT_EQ(changes.size(), 3u);
  EXPECT_EQ(changes[0].Name, "libssl3");
  EXPECT_EQ(changes[0].From, "3.0.11-1~deb12u2");
  EXPECT_EQ(changes[0].To, "3.0.15-1~deb12u1");
  EXPECT_EQ(changes[1].Name, "openssl");
  EXPECT_EQ(changes[2].Name, "kelvra-dummy");
  auto split = splitByDelivery({}, changes);
  ASSERT_EQ(split.Deliveries.size(), 1u);
  EXPECT_EQ(split.Deliveries[0].Name, "kelvra-dummy");
  EXPECT_EQ(split.OS.size(), 2u);

  EXPECT_EQ(parseRemovals("Remv linux-image-6.1.0-9-amd64 [6.1.27-1]\nPurg libfoo1 [1.0] [x]\n"
                          "Conf x\nRemv\n"),
            (Names{"linux-image-6.1.0-9-amd64", "libfoo1"}));
  EXPECT_EQ(unexpectedRemovals({"a", "b"}, {"c", "b", "a", "c", "aa"}), (Names{"aa", "c"}));
}

TEST(Upkeep, KernelReleasesAndTheirOrder) {
  struct {
    const char* text;
    bool ok;
  } parses[] = {{"6.1.0-18-amd64", true}, {"6.8.0-45-generic", true}, {"5.15.0-1050-aws", true},
                {"6.1.0-18", false},      {"6.1-x-amd64", false},     {"6.1.0-18-AMD64", false}, {"", false}};
  for (const auto& p : parses) EXPECT_EQ(parseKernelRelease(p.text).has_value(), p.ok) << p.text;
  auto cmp = [](const char* a, const char* b) {
    return compareKernelReleases(*parseKernelRelease(a), *parseKernelRelease(b));
  };
  EXPECT_LT(cmp("6.8.0-45-generic", "6.8.0-47-generic"), 0);
  EXPECT_GT(cmp("6.8.0-45-lowlatency", "6.8.0-45-generic"), 0);  // same version and ABI: flavour text decides
  EXPECT_EQ(cmp("6.8-45-generic", "6.8.0-45-generic"), 0);       // a missing part counts as 0
  EXPECT_GT(cmp("6.10.0-1-amd64", "6.9.0-1-amd64"), 0);

  EXPECT_EQ(kernelPackageRelease("linux-image-6.1.0-18-amd64").value_or(""), "6.1.0-18-amd64");
  EXPECT_EQ(kernelPackageRelease("linux-headers-6.1.0-18-common").value_or(""), "6.1.0-18-common");
  EXPECT_EQ(kernelPackageRelease("linux-modules-6.8.0-45").value_or(""), "6.8.0-45");
  EXPECT_FALSE(kernelPackageRelease("linux-image-amd64"));
  EXPECT_FALSE(kernelPackageRelease("linux-base"));
  EXPECT_EQ(installedKernelReleases({"linux-image-6.1.0-9-amd64", "linux-image-unsigned-6.8.0-45-generic",
                                     "linux-headers-6.1.0-9-amd64", "linux-image-6.1.0-9-amd64", "linux-image-amd64"}),
            (Names{"6.1.0-9-amd64", "6.8.0-45-generic"}));
}

TEST(Upkeep, KernelPlan) {
  struct Case {
    Names installed;
    std::string running;
    Names kept, removable;
    std::string note;
  } cases[] = {
      // Running and newest kept; at least two of the running flavour.
      {{"6.1.0-10-amd64", "6.1.0-12-amd64", "6.1.0-9-amd64"}, "6.1.0-10-amd64",
       {"6.1.0-10-amd64", "6.1.0-12-amd64"}, {"6.1.0-9-amd64"}, ""},
      // Running is the newest: the next newest is kept as the second.
      {{"6.1.0-10-amd64", "6.1.0-12-amd64", "6.1.0-9-amd64"}, "6.1.0-12-amd64",
       {"6.1.0-10-amd64", "6.1.0-12-amd64"}, {"6.1.0-9-amd64"}, ""},
      // The newest of each flavour stays.
      {{"6.8.0-40-generic", "6.8.0-45-generic", "6.8.0-47-generic", "6.8.0-44-lowlatency", "6.8.0-41-lowlatency"},
       "6.8.0-45-generic",
       {"6.8.0-44-lowlatency", "6.8.0-45-generic", "6.8.0-47-generic"}, {"6.8.0-40-generic", "6.8.0-41-lowlatency"}, ""},
      // Unfamiliar names stay and are named.
      {{"6.1.0-9-amd64", "6.1.0-10-amd64", "6.1.0-8-amd64", "weird"}, "6.1.0-10-amd64",
       {"6.1.0-10-amd64", "6.1.0-9-amd64", "weird"}, {"6.1.0-8-amd64"},
       "kernel \"weird\" has an unfamiliar name and was left alone"},
      // The running kernel is not installed as a package: nothing goes.
      {{"6.1.0-9-amd64", "6.1.0-8-amd64"}, "6.5.0-1-custom", {"6.1.0-8-amd64", "6.1.0-9-amd64"}, {},
       "the running kernel \"6.5.0-1-custom\" is not one of the installed kernel packages — nothing removed"},
  };
  for (const auto& c : cases) {
    auto plan = kernelPlan(c.installed, c.running);
    EXPECT_EQ(plan.Kept, c.kept) << c.running;
    EXPECT_EQ(plan.Removable, c.removable) << c.running;
    EXPECT_EQ(plan.Note, c.note) << c.running;
  }
  const Names installed = {"linux-image-6.8.0-40-generic", "linux-modules-6.8.0-40-generic",
                           "linux-headers-6.8.0-40", "linux-headers-6.8.0-45", "linux-image-6.8.0-45-generic",
                           "linux-headers-6.8.0-45-lowlatency"};
  EXPECT_EQ(kernelPackagesFor(installed, {"6.8.0-40-generic"}, {"6.8.0-45-generic"}),
            (Names{"linux-headers-6.8.0-40", "linux-image-6.8.0-40-generic", "linux-modules-6.8.0-40-generic"}));
  // A flavourless package still used by a kept release of another flavour stays.
  EXPECT_EQ(kernelPackagesFor(installed, {"6.8.0-45-generic"}, {"6.8.0-45-lowlatency"}),
            (Names{"linux-image-6.8.0-45-generic"}));
}

TEST(Upkeep, VendorPatternsAndRepositoryHost) {
  state::NodeState node;
  node.Roles = {"web", "dns"};
  node.Webserver = "litespeed";
  auto suites = vendorSecuritySuites(node);
  ASSERT_EQ(suites.size(), 2u);
  EXPECT_EQ(suites[0].Suite, "litespeed");
  EXPECT_EQ(uuVendorPatterns("pkg.example.net", suites),
            "Unattended-Upgrade::Origins-Pattern {\n"
            "    // the LiteSpeed provider\n"
            "    \"site=pkg.example.net,archive=litespeed\";\n"
            "    // the PowerDNS branch the dns role runs\n"
            "    \"site=pkg.example.net,archive=powerdns-auth-51\";\n"
            "};\n");
  EXPECT_EQ(uuVendorPatterns("", suites), "");
  EXPECT_EQ(uuVendorPatterns("h", {}), "");

  state::UpdatesConfig u;
  EXPECT_FALSE(repoSite(u));
  u.Repo.URL = "https://pkg.example.net:8443/debian/";
  EXPECT_EQ(repoSite(u).value_or("?"), "pkg.example.net");
  u.Repo.URL = "no scheme here";
  EXPECT_FALSE(repoSite(u));
  u.Repo.URL = "https:///path";
  EXPECT_FALSE(repoSite(u));
}

}  // namespace
}  // namespace kelvra::update
