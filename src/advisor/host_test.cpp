/*
 * Checks the host rows mainly through their judging functions, with fixed figures and texts at and
 * around each limit. The checks that read files run under a scoped root, where the test decides
 * which files exist. Host name lookups go through stub functions, and the few calls that reach the
 * real machine assert only what holds on any host.
 */
#include "advisor/host.hpp"

#include <gtest/gtest.h>

#include "base/paths.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::advisor {
namespace {

// Each case gives an os-release text with the verdict and detail expected of it. They cover
// quoting, repeated keys, a missing final newline and near-miss keys such as "id=" and ID_LIKE=.
TEST(HostRows, OperatingSystem) {
  struct {
    std::string name, text;
    bool ok;
    std::string detail;
  } cases[] = {
      {"quoted values", "PRETTY_NAME=\"Ubuntu 26.04 LTS\"\nID=\"ubuntu\"\nVERSION_ID=\"26.04\"\n", true,
       "Ubuntu 26.04 LTS"},
      {"unquoted", "ID=ubuntu\nVERSION_ID=26.04\nPRETTY_NAME=Ubuntu\n", true, "Ubuntu"},
      {"another release", "PRETTY_NAME=\"Ubuntu 24.04.1 LTS\"\nID=ubuntu\nVERSION_ID=\"24.04\"\n", false,
       "Ubuntu 24.04.1 LTS"},
      {"debian", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\nVERSION_ID=\"12\"\n", false,
       "Debian GNU/Linux 12 (bookworm)"},
      {"a later line wins", "ID=debian\nVERSION_ID=12\nPRETTY_NAME=a\nID=ubuntu\nVERSION_ID=26.04\nPRETTY_NAME=b\n",
       true, "b"},
      {"no pretty name", "ID=ubuntu\nVERSION_ID=26.04", true, ""},
      {"no pretty name, failing", "ID=ubuntu\nVERSION_ID=26.10\n", false, ""},
      {"prefixes match exactly", "id=ubuntu\nVERSION_ID=26.04\nID_LIKE=ubuntu\n", false, ""},
      {"an = in the value", "PRETTY_NAME=\"a=b\"\nID=ubuntu\nVERSION_ID=26.04\n", true, "a=b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    check row = osRow(c.text);
    EXPECT_EQ(row.name, "operating system");
    EXPECT_EQ(row.ok, c.ok);
    EXPECT_EQ(row.detail, c.detail);
    EXPECT_TRUE(row.msgs.empty());
  }

  // From here paths::At leads into an empty root, so the first checkOS has no file to open and
  // must report the open error as its detail.
  testing::ScopedRoot root;
  check missing = checkOS();
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.detail, "open " + paths::At("/etc/os-release") + ": no such file or directory");
  testing::WriteFile(paths::At("/etc/os-release"), "PRETTY_NAME=\"Ubuntu 26.04 LTS\"\nID=ubuntu\nVERSION_ID=26.04\n");
  EXPECT_TRUE(checkOS().ok);
}

TEST(HostRows, Systemd) {
  testing::ScopedRoot root;
  check off = checkSystemd();
  EXPECT_FALSE(off.ok);
  // The detail reads the same whether the check passes or fails; ok alone tells the two apart.
  EXPECT_EQ(off.detail, "init system");
  ASSERT_EQ(off.msgs.size(), 1u);
  EXPECT_EQ(off.msgs[0].Key, "doctor.detail.initSystem");
  EXPECT_TRUE(off.msgs[0].Args.empty());
  // The file matters only for its parent directory, which is the path checkSystemd looks for.
  testing::WriteFile(paths::At("/run/systemd/system/.keep"), "");
  EXPECT_TRUE(checkSystemd().ok);
  EXPECT_EQ(checkSystemd().detail, "init system");
}

// An empty key means the row must carry no messages. The pairs sit at the limits: 1535 and 1536
// MiB both print "1.5 GB" with different verdicts, and so do 9.6 and 10 GB of disk, both shown as
// "10 GB".
TEST(HostRows, Figures) {
  struct {
    check row;
    bool ok;
    std::string detail, key;
  } cases[] = {
      {cpuRow(1), false, "1 cores", ""},
      {cpuRow(2), true, "2 cores", ""},
      {cpuRow(64), true, "64 cores", ""},
      {memoryRow(1535), false, "1.5 GB", ""},
      {memoryRow(1536), true, "1.5 GB", ""},
      {memoryRow(16384), true, "16.0 GB", ""},
      {memoryRow(0), false, "/proc/meminfo could not be read", "doctor.detail.meminfoUnreadable"},
      {diskRow(9.6 * (1 << 30)), false, "10 GB free on /", "doctor.detail.diskFree"},
      {diskRow(10.0 * (1 << 30)), true, "10 GB free on /", "doctor.detail.diskFree"},
      {diskRow(0), false, "0 GB free on /", "doctor.detail.diskFree"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row.name + " " + c.detail);
    EXPECT_EQ(c.row.ok, c.ok);
    EXPECT_EQ(c.row.detail, c.detail);
    if (c.key.empty()) {
      EXPECT_TRUE(c.row.msgs.empty());
    } else {
      ASSERT_EQ(c.row.msgs.size(), 1u);
      EXPECT_EQ(c.row.msgs[0].Key, c.key);
    }
  }
  // The argument holds the rounded text that is shown, not the 9.6 that was judged.
  EXPECT_EQ(diskRow(9.6 * (1 << 30)).msgs[0].Args, (std::map<std::string, std::string>{{"free", "10"}}));
  EXPECT_TRUE(memoryRow(0).msgs[0].Args.empty());
  // The machine's own figures come through the same judges.
  EXPECT_EQ(checkCPU().name, "cpu");
  // Just the name is compared, because the figure and the verdict depend on the machine running
  // the test.
  EXPECT_EQ(checkMemory().name, "memory");
  EXPECT_TRUE(diskFree().has_value());
}

std::string named(const std::string&) { return "web1.example.net"; }
std::string unnamed(const std::string&) { return ""; }
// ReverseLookup is a plain function pointer and cannot capture, so recording passes the address
// out through this pointer. It has to be set before recording is called.
std::string* asked = nullptr;
std::string recording(const std::string& address) {
  *asked = address;
  return "";
}

TEST(HostRows, Hostname) {
  EXPECT_EQ(hostnameRow("web1", named).detail, "web1.example.net");
  EXPECT_TRUE(hostnameRow("web1", named).ok);
  check shortName = hostnameRow("web1", unnamed);
  EXPECT_FALSE(shortName.ok);
  // With no reverse name the short name stays in the detail, so the failing row still shows what
  // the machine calls itself.
  EXPECT_EQ(shortName.detail, "web1");
  EXPECT_TRUE(shortName.msgs.empty());
  // A name with a dot is never looked up.
  std::string address = "not asked";
  asked = &address;
  EXPECT_EQ(hostnameRow("db2.example.org", recording).detail, "db2.example.org");
  EXPECT_EQ(address, "not asked");
  hostnameRow("db2", recording);
  // Holds on a machine without a global address too: the lookup is then handed the same empty
  // string.
  EXPECT_EQ(address, firstGlobalIP());
  // The system resolver: a reverse name has its trailing dot removed; an
  // address that is not one has none.
  EXPECT_EQ(reverseName("not an address"), "");
  EXPECT_EQ(reverseName(""), "");
  EXPECT_FALSE(reverseName("127.0.0.1").ends_with("."));
}

}  // namespace
}  // namespace kelvra::advisor
