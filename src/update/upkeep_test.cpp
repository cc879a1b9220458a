/*
 * Checks the kernel planning and the vendor origins text against fixed inputs, mostly as tables of
 * rows run through one loop. No test calls installedKernelPackages or runningKernel, so the
 * results do not depend on the kernels of the machine running them. ASSERT guards the sizes and
 * optionals that later lines index or dereference, while EXPECT lets the remaining rows run after
 * a mismatch. Several expected values are exact texts, so a change of wording in the notes,
 * reasons or errors must be made here too.
 */
#include "update/upkeep.hpp"

#include <gtest/gtest.h>

#include "update/repo.hpp"

namespace kelvra::update {
namespace {

using Names = std::vector<std::string>;

TEST(Upkeep, DeliveriesSplitByOrigin) {
  const std::vector<aptChange> changes = {{"libssl3", "3.0.11-1~deb12u2", "3.0.15-1~deb12u1"},
                                          {"kelvra-dummy", "1.0", "1.1"}};
  // The first argument is empty, so the split here rests on the changes alone. The sizes are
  // asserted before the first elements are read.
  auto split = splitByDelivery({}, changes);
  ASSERT_EQ(split.Deliveries.size(), 1u);
  EXPECT_EQ(split.Deliveries[0].Name, "kelvra-dummy");
  ASSERT_EQ(split.OS.size(), 1u);
  EXPECT_EQ(split.OS[0].Name, "libssl3");
}

TEST(Kernels, ReleasesPackagesAndTheirOrder) {
  // The row with leading zeros shows that the ABI string is normalised while Name stays as
  // written. The last row fits the pattern, but its 20-digit number does not fit in int64, so
  // parsing must fail rather than wrap.
  struct {
    const char* text;
    const char* abi;  // nullptr: does not parse
  } parses[] = {{"6.1.0-18-amd64", "6.1.0-18"},   {"6.8.0-45-generic", "6.8.0-45"},
                {"6.01.0-018-amd64", "6.1.0-18"}, {"5.15.0-1050-aws", "5.15.0-1050"},
                {"6.1.0-18", nullptr},            {"6.6.7", nullptr},
                {"6.6.7-custom", nullptr},        {"6.1.0-18-AMD64", nullptr},
                {"", nullptr},                    {"6.99999999999999999999.0-1-amd64", nullptr}};
  for (const auto& p : parses) {
    auto r = parseKernelRelease(p.text);
    // Stops the test when a row that should fail parses after all, so the null abi is never
    // compared below.
    ASSERT_EQ(r.has_value(), p.abi != nullptr) << p.text;
    if (r) {
      EXPECT_EQ(r->ABIString(), p.abi) << p.text;
      EXPECT_EQ(r->Name, p.text);
    }
  }
  // Both results are dereferenced unchecked, so pass only names that parse.
  auto cmp = [](const char* a, const char* b) {
    return compareKernelReleases(*parseKernelRelease(a), *parseKernelRelease(b));
  };
  // As text "9" would sort after "18"; the numeric order puts ABI 9 first.
  EXPECT_LT(cmp("6.1.0-9-amd64", "6.1.0-18-amd64"), 0);
  // The version decides before the ABI: 10 beats 9 in the second place, although ABI 1 is below
  // 30.
  EXPECT_GT(cmp("6.10.0-1-amd64", "6.9.0-30-amd64"), 0);
  EXPECT_GT(cmp("6.8.0-45-lowlatency", "6.8.0-45-generic"), 0);  // same version and ABI: the flavour's bytes
  EXPECT_EQ(cmp("6.8-45-generic", "6.8.0-45-generic"), 0);       // a missing number counts as 0

  // A package name may end in a bare ABI, as linux-headers-6.8.0-45 does, although
  // parseKernelRelease refuses that text. "common" counts as a flavour here. linux-kbuild-6.1 has
  // a version but no ABI, so it is not a kernel package.
  struct {
    const char* package;
    const char* release;  // nullptr: not a kernel package
  } packages[] = {{"linux-image-6.1.0-18-amd64", "6.1.0-18-amd64"},
                  {"linux-modules-extra-6.8.0-45-generic", "6.8.0-45-generic"},
                  {"linux-headers-6.1.0-18-common", "6.1.0-18-common"},
                  {"linux-headers-6.8.0-45", "6.8.0-45"},
                  {"linux-image-amd64", nullptr},
                  {"linux-headers-generic", nullptr},
                  {"linux-kbuild-6.1", nullptr},
                  {"linux-compiler-gcc-12-x86", nullptr},
                  {"linux-firmware", nullptr},
                  {"linux-libc-dev", nullptr}};
  // "-" stands for no release on both sides, so a null row is never turned into a string.
  for (const auto& p : packages)
    EXPECT_EQ(kernelPackageRelease(p.package).value_or("-"), p.release ? p.release : "-") << p.package;
  // The signed and unsigned images of one release give a single entry. The headers package adds
  // nothing because only images count, and linux-image-amd64 drops out because "amd64" is no
  // release.
  EXPECT_EQ(installedKernelReleases({"linux-image-6.8.0-45-generic", "linux-image-unsigned-6.8.0-45-generic",
                                     "linux-headers-6.1.0-9-amd64", "linux-image-6.1.0-9-amd64", "linux-image-amd64"}),
            (Names{"6.1.0-9-amd64", "6.8.0-45-generic"}));
}

TEST(Kernels, Plan) {
  // Takes the name already quoted, so each row spells out the escaping that %q must produce.
  auto note = [](const std::string& quoted) {
    return "the running kernel " + quoted + " is not one of the installed kernel packages — nothing removed";
  };
  // kept and removable must be written in string order, not release order. With 6.9.0-29 running,
  // 6.10.0-1 is the newest and both stay, yet 6.10.0-1 is listed first because "1" sorts before
  // "9". 6.9.0-30 may go even though it is newer than the running kernel, since two of the flavour
  // are already kept.
  struct Case {
    Names installed;
    std::string running;
    Names kept, removable;
    std::string note;
  } cases[] = {
      // The running, the newest, and nothing else; or the next older as a fallback.
      {{"6.1.0-15-amd64", "6.1.0-17-amd64", "6.1.0-18-amd64"}, "6.1.0-17-amd64",
       {"6.1.0-17-amd64", "6.1.0-18-amd64"}, {"6.1.0-15-amd64"}, ""},
      {{"6.1.0-15-amd64", "6.1.0-17-amd64", "6.1.0-18-amd64"}, "6.1.0-18-amd64",
       {"6.1.0-17-amd64", "6.1.0-18-amd64"}, {"6.1.0-15-amd64"}, ""},
      {{"6.1.0-15-amd64", "6.1.0-17-amd64", "6.1.0-18-amd64"}, "6.1.0-15-amd64",
       {"6.1.0-15-amd64", "6.1.0-18-amd64"}, {"6.1.0-17-amd64"}, ""},
      // Another flavour keeps its newest.
      {{"6.1.0-15-amd64", "6.1.0-17-amd64", "6.1.0-18-amd64", "6.1.0-15-cloud-amd64", "6.1.0-18-cloud-amd64"},
       "6.1.0-17-amd64",
       {"6.1.0-17-amd64", "6.1.0-18-amd64", "6.1.0-18-cloud-amd64"}, {"6.1.0-15-amd64", "6.1.0-15-cloud-amd64"}, ""},
      // One kernel, running.
      {{"6.1.0-18-amd64"}, "6.1.0-18-amd64", {"6.1.0-18-amd64"}, {}, ""},
      // The only one of its flavour beside two other flavours.
      {{"6.1.0-10-cloud-amd64", "6.1.0-12-cloud-amd64", "6.1.0-18-amd64", "6.1.0-5-rt-amd64", "6.1.0-7-rt-amd64"},
       "6.1.0-18-amd64",
       {"6.1.0-12-cloud-amd64", "6.1.0-18-amd64", "6.1.0-7-rt-amd64"}, {"6.1.0-10-cloud-amd64", "6.1.0-5-rt-amd64"}, ""},
      // Numbers compare as numbers; the lists stay in string order.
      {{"6.1.0-9-amd64", "6.1.0-18-amd64", "6.1.0-17-amd64"}, "6.1.0-18-amd64",
       {"6.1.0-17-amd64", "6.1.0-18-amd64"}, {"6.1.0-9-amd64"}, ""},
      {{"6.9.0-30-amd64", "6.10.0-1-amd64", "6.9.0-29-amd64"}, "6.9.0-29-amd64",
       {"6.10.0-1-amd64", "6.9.0-29-amd64"}, {"6.9.0-30-amd64"}, ""},
      // A running kernel that cannot be placed removes nothing.
      {{"6.1.0-8-amd64", "6.1.0-9-amd64"}, "6.6.7-custom", {"6.1.0-8-amd64", "6.1.0-9-amd64"}, {},
       note("\"6.6.7-custom\"")},
      {{"6.1.0-8-amd64", "6.1.0-9-amd64"}, "6.6.7", {"6.1.0-8-amd64", "6.1.0-9-amd64"}, {}, note("\"6.6.7\"")},
      {{"6.1.0-8-amd64", "6.1.0-9-amd64"}, "6.1.0-99-amd64", {"6.1.0-8-amd64", "6.1.0-9-amd64"}, {},
       note("\"6.1.0-99-amd64\"")},
      {{"6.1.0-8-amd64"}, "", {"6.1.0-8-amd64"}, {}, note("\"\"")},
      // Unfamiliar names stay, each with its note.
      {{"6.1.0-9-amd64", "6.1.0-10-amd64", "6.1.0-8-amd64", "we\"ird"}, "6.1.0-10-amd64",
       {"6.1.0-10-amd64", "6.1.0-9-amd64", "we\"ird"}, {"6.1.0-8-amd64"},
       "kernel \"we\\\"ird\" has an unfamiliar name and was left alone"},
      {{"odd", "6.1.0-8-amd64"}, "", {"6.1.0-8-amd64", "odd"}, {},
       "kernel \"odd\" has an unfamiliar name and was left alone; " + note("\"\"")},
  };
  // Many rows share a running release, so the label alone may not identify a failing row; the
  // printed lists do.
  for (const auto& c : cases) {
    auto plan = kernelPlan(c.installed, c.running);
    EXPECT_EQ(plan.Kept, c.kept) << c.running;
    EXPECT_EQ(plan.Removable, c.removable) << c.running;
    EXPECT_EQ(plan.Note, c.note) << c.running;
  }
}

// linux-headers-6.1.0-15-common stays when 6.1.0-15-amd64 goes: its suffix is neither the removed
// release nor a bare ABI.
TEST(Kernels, PackagesOfTheRemovedReleases) {
  const Names installed = {"linux-image-6.1.0-15-amd64",      "linux-headers-6.1.0-15-amd64",
                           "linux-headers-6.1.0-15-common",   "linux-image-6.1.0-18-amd64",
                           "linux-image-6.8.0-40-generic",    "linux-modules-6.8.0-40-generic",
                           "linux-headers-6.8.0-40",          "linux-headers-6.8.0-45",
                           "linux-image-6.8.0-45-generic",    "linux-headers-6.8.0-45-lowlatency",
                           "linux-image-amd64",               "linux-headers-generic"};
  // In the row that keeps nothing, the bare headers of 6.8.0-45 go with the generic release, but
  // the lowlatency headers stay because that release is not in remove. The last row removes
  // nothing, even though no kept release covers the bare 6.8.0-40 headers.
  struct Case {
    Names remove, keep, want;
  } cases[] = {
      {{"6.1.0-15-amd64"}, {"6.1.0-18-amd64"}, {"linux-headers-6.1.0-15-amd64", "linux-image-6.1.0-15-amd64"}},
      {{"6.8.0-40-generic"},
       {"6.8.0-45-generic"},
       {"linux-headers-6.8.0-40", "linux-image-6.8.0-40-generic", "linux-modules-6.8.0-40-generic"}},
      // The ABI's own headers stay for a kept release of another flavour.
      {{"6.8.0-45-generic"}, {"6.8.0-45-lowlatency"}, {"linux-image-6.8.0-45-generic"}},
      {{"6.8.0-45-generic"}, {}, {"linux-headers-6.8.0-45", "linux-image-6.8.0-45-generic"}},
      {{}, {"6.1.0-18-amd64"}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(kernelPackagesFor(installed, c.remove, c.keep), c.want);
}

TEST(Upkeep, VendorPatternsAndRepositoryHost) {
  state::NodeState node;
  // The "web" role adds no suite. The database is still at its defaults and adds none either,
  // which is why two are expected.
  node.Roles = {"web", "dns"};
  node.Webserver = "litespeed";
  auto suites = vendorSecuritySuites(node);
  ASSERT_EQ(suites.size(), 2u);
  // litespeed is added after the PowerDNS suite and comes first only through the sort.
  EXPECT_EQ(suites[0].Suite, "litespeed");
  EXPECT_EQ(uuVendorPatterns("pkg.example.net", suites),
            "Unattended-Upgrade::Origins-Pattern {\n"
            "    // the LiteSpeed provider\n"
            "    \"site=pkg.example.net,archive=litespeed\";\n"
            "    // the PowerDNS branch the dns role runs\n"
            "    \"site=pkg.example.net,archive=powerdns-auth-51\";\n"
            "};\n");
  // Either input being empty is enough to give no text.
  EXPECT_EQ(uuVendorPatterns("", suites), "");
  EXPECT_EQ(uuVendorPatterns("h", {}), "");

  // The database series row, sorted in by suite.
  node.Database.Engine = "mariadb";
  node.Database.Series = "11.4";
  // "mariadb-11.4" sorts between "litespeed" and "powerdns-auth-51", hence index 1.
  suites = vendorSecuritySuites(node);
  ASSERT_EQ(suites.size(), 3u);
  EXPECT_EQ(suites[1].Suite, "mariadb-11.4");
  EXPECT_EQ(suites[1].Reason, "the database series this server runs");
  // Series still holds "11.4" from the step above, yet the expected suite is mysql-8.4-lts.
  node.Database.Engine = "mysql";
  EXPECT_EQ(vendorSecuritySuites(node)[2].Suite, "powerdns-auth-51");
  EXPECT_EQ(vendorSecuritySuites(node)[1].Suite, "mysql-8.4-lts");
  // A quote in the site is escaped inside the pattern.
  EXPECT_EQ(uuVendorPatterns("h\"x", {{"litespeed", "r"}}),
            "Unattended-Upgrade::Origins-Pattern {\n    // r\n    \"site=h\\\"x,archive=litespeed\";\n};\n");

  // A default config has no repository URL, which must give the error for a missing package
  // source.
  state::UpdatesConfig u;
  auto site = repoSite(u);
  ASSERT_FALSE(site);
  EXPECT_TRUE(base::Is(site.error(), ErrNoPackageSource()) ||
              site.error().Message() == ErrNoPackageSource().Message());
  // An empty error means that site is expected. The rows also fix that a port is kept and that the
  // host's letter case is not changed. The bad port passes the check for a host and fails only
  // when the authority is parsed; its message shows the URL without the trailing slash.
  struct Case {
    std::string url, site, error;
  } cases[] = {
      {"https://pkg.example.net:8443/debian/", "pkg.example.net:8443", ""},
      {"https://PKG.example.net/", "PKG.example.net", ""},
      {"pkg.example.net/kelvra", "", "updates.repo.url \"pkg.example.net/kelvra\" names no host"},
      {"https:///path", "", "updates.repo.url \"https:///path\" names no host"},
      {"https://pkg.example.net:port/", "",
       "updates.repo.url \"https://pkg.example.net:port\" is not a URL: parse \"https://pkg.example.net:port\": "
       "invalid host, port or character"},
  };
  for (const Case& c : cases) {
    u.Repo.URL = c.url;
    site = repoSite(u);
    // In the failing rows an unexpected success yields "", which differs from the expected
    // message, so the row fails without reading an error that is not there.
    if (c.error.empty())
      EXPECT_EQ(site.value_or("?"), c.site) << c.url;
    else
      EXPECT_EQ(site ? "" : site.error().Message(), c.error) << c.url;
  }
}

}  // namespace
}  // namespace kelvra::update
