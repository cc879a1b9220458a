// The addon framework's pure parts: allowlists, views and their texts, the
// shared preflight rows over a rooted /proc/meminfo and a stand-in df, the
// output tail, and the vendor settings with their download checks (curl a
// stand-in that writes a fixed file).
#include "addons/addon.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "addons/cpguard.hpp"
#include "addons/preflight.hpp"
#include "addons/vendors.hpp"
#include "base/paths.hpp"
#include "opreg/failure.hpp"
#include "sys/standin_testing.hpp"
#include "sys/vendor.hpp"
#include "testsupport/testsupport.hpp"
#include "textfmt/text.hpp"
#include "sys/digest.hpp"

namespace kelvra::addons {
namespace {

using testing::ReadFile;
using testing::ScopedRoot;
using testing::WriteFile;

// Gives the opreg::Failure held by an error. The tests check the pointer for null before reading
// Code or Field through it.
const opreg::Failure* failure(const base::Error& err) { return base::As<opreg::Failure>(err); }

// Blank items are dropped, so an empty text or one of bare commas gives an empty list rather than
// an error. One bad item refuses the whole text, even when a valid address stands before it, as in
// the row with panel.example.com.
TEST(Allowlist, ItemsKeptAsTypedOrTheFirstBadOneRefused) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
    std::string bad;  // the refused item, quoted in the message
  } cases[] = {
      {"", {}, ""},
      {"  , ", {}, ""},
      {" 192.0.2.7 ,, 198.51.100.0/24 ,2001:db8::1", {"192.0.2.7", "198.51.100.0/24", "2001:db8::1"}, ""},
      // Host bits set and duplicates are kept as typed.
      {"10.0.0.1/8,10.0.0.1/8", {"10.0.0.1/8", "10.0.0.1/8"}, ""},
      {"2001:db8::/32", {"2001:db8::/32"}, ""},
      {"192.0.2.7,panel.example.com", {}, "panel.example.com"},
      {"10.0.0.0/33", {}, "10.0.0.0/33"},
      {"2001:db8::/129", {}, "2001:db8::/129"},
      {"10.0.0.0/", {}, "10.0.0.0/"},
      {"10.0.0.0/x", {}, "10.0.0.0/x"},
      {"256.1.1.1", {}, "256.1.1.1"},
  };
  for (const Case& c : cases) {
    auto got = parseAllowlist(c.text);
    // An empty bad marks a row that must parse; the other rows go on to the checks of the
    // failure's code, field and message.
    if (c.bad.empty()) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.text;
      continue;
    }
    ASSERT_FALSE(got) << c.text;
    const opreg::Failure* f = failure(got.error());
    ASSERT_NE(f, nullptr) << c.text;
    EXPECT_EQ(f->Code, "invalid_parameter");
    EXPECT_EQ(f->Field, "allow");
    EXPECT_EQ(f->Message, "\"" + c.bad + "\" is not an IP address or CIDR");
  }
}

// Healthy is left at its default of false, so the first exit status is 1, and setting Healthy
// alone turns it to 0 although Running stays false. The second port has neither label nor
// allowlist, which leaves two spaces after 53/udp and gives the closed text. Settings are listed
// users first but print domains first, because the map sorts its keys.
TEST(AddonView, TextOfAnInstalledAddonAndItsExitStatus) {
  AddonView v{.Name = "cpguard",
              .Summary = "scanner",
              .Installed = true,
              .Version = "4.1",
              .InstalledAt = "2026-12-17T05:00:00Z",
              .Service = "cpguard-agent",
              .Running = false,
              .Ports = {{.Port = 9098, .Proto = "tcp", .Label = "agent", .Listening = true, .AllowFrom = {"192.0.2.7", "192.0.2.8"}},
                        {.Port = 53, .Proto = "udp"}},
              .Settings = {{"users", "/u.json"}, {"domains", "/d.json"}},
              .Detail = "2 directories watched"};
  EXPECT_EQ(v.Text(),
            "addon      cpguard \xE2\x80\x94 scanner\n"
            "version    4.1\n"
            "installed  2026-12-17T05:00:00Z\n"
            "service    cpguard-agent (not running)\n"
            "port       9098/tcp agent \xE2\x80\x94 listening, reachable from 192.0.2.7, 192.0.2.8\n"
            "port       53/udp  \xE2\x80\x94 not listening, reachable from closed (no allowlist)\n"
            "domains    /d.json\n"
            "users      /u.json\n"
            "\n"
            "2 directories watched");
  EXPECT_EQ(v.ExitCode(), 1);
  v.Healthy = true;
  EXPECT_EQ(v.ExitCode(), 0);
  AddonView absent{.Name = "releem", .Summary = "tuner"};
  // Healthy is false here too, but the exit status counts it only for an installed addon, so a
  // product that is merely absent is no error.
  EXPECT_EQ(absent.ExitCode(), 0);
  absent.Preflight = {{.Name = "memory", .OK = true, .Detail = "4096 MB (needs 512 MB)"},
                      {.Name = "role db", .OK = false, .Detail = "missing"}};
  // The padding matters: check names fill 18 columns, and " ok " carries a space on both sides to
  // be as wide as FAIL. The last newline is trimmed from the text.
  EXPECT_EQ(absent.Text(),
            "addon      releem \xE2\x80\x94 tuner\n"
            "state      not installed\n"
            "[ ok ] memory             4096 MB (needs 512 MB)\n"
            "[FAIL] role db            missing");
}

// Covers the three states: installed but not healthy is degraded, installed and healthy is
// installed, and not installed is available. The columns are 14, 10, 9 and 22 wide with one space
// after each, so the summary starts after 14+1+10+1+9+1+22+1 = 59 characters. Missing versions and
// ports show as a dash.
TEST(AddonList, TextColumns) {
  AddonList l{.Addons = {{.Name = "cpguard", .Summary = "scanner", .Installed = true, .Version = "4.1",
                          .Ports = {{.Port = 9098, .Proto = "tcp"}, {.Port = 9099, .Proto = "tcp"}}},
                         {.Name = "jetbackup", .Summary = "backups", .Installed = true, .Healthy = true},
                         {.Name = "releem", .Summary = "tuner"}}};
  EXPECT_EQ(l.Text(),
            "NAME           STATE      VERSION   PORTS                  SUMMARY\n"
            "cpguard        degraded   4.1       9098/tcp, 9099/tcp     scanner\n"
            "jetbackup      installed  -         -                      backups\n"
            "releem         available  -         -                      tuner");
}

TEST(AddonRegistry, UnknownNamesAreNotFoundAndNameTheKnownOnes) {
  // The registry outlives a single test, so the driver is entered only if the lookup fails.
  // Registering it again would replace the existing one.
  if (!addonDriverFor("cpguard")) registerAddonDriver(std::make_unique<cpguardAddon>());
  // CPGUARD shows that names are matched with their case, and the empty name is looked up like any
  // other.
  for (std::string name : {"", "CPGUARD", "nope"}) {
    auto d = addonDriverFor(name);
    ASSERT_FALSE(d);
    const opreg::Failure* f = failure(d.error());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->Code, "not_found");
    EXPECT_EQ(f->Field, "addon");
    // The expected list is built from addonNames, so the check holds whichever drivers are
    // registered in this binary.
    EXPECT_EQ(f->Message, "unknown addon \"" + name + "\" (known: " + textfmt::Join(addonNames(), ", ") + ")");
  }
}

// MemTotal is given in kB and rounded down to whole MB. 2097151 / 1024 is just under 2048, so it
// shows as 2047 and fails a minimum of 2048, while 2097152 gives exactly 2048 and passes. A
// missing file, a missing number or a word in its place passes with the unreadable text, so a
// failed reading does not block an install.
TEST(Preflight, MemoryRowFromMeminfo) {
  ScopedRoot root;
  struct Case {
    std::string meminfo;  // empty: no file
    int64_t min;
    bool ok;
    std::string detail, key;
  } cases[] = {
      {"MemFree: 1 kB\nMemTotal:        2097151 kB\n", 2048, false, "2047 MB, this addon needs at least 2048 MB",
       "addon.check.memoryLow"},
      {"MemTotal: 2097152 kB\n", 2048, true, "2048 MB (needs 2048 MB)", "addon.check.memoryOk"},
      {"", 2048, true, "could not be read; assuming it is enough", "addon.check.unreadable"},
      {"MemTotal:\n", 2048, true, "could not be read; assuming it is enough", "addon.check.unreadable"},
      {"MemTotal: lots kB\n", 2048, true, "could not be read; assuming it is enough", "addon.check.unreadable"},
  };
  for (const Case& c : cases) {
    ::unlink(paths::At("/proc/meminfo").c_str());
    // The previous row's file has just been unlinked, so an empty meminfo really tests a missing
    // file and not leftover content.
    if (!c.meminfo.empty()) WriteFile(paths::At("/proc/meminfo"), c.meminfo);
    AddonCheck row = addonCheckMemory(c.min);
    EXPECT_EQ(row.Name, "memory");
    EXPECT_EQ(row.OK, c.ok) << c.meminfo;
    EXPECT_EQ(row.Detail, c.detail) << c.meminfo;
    ASSERT_NE(row.DetailMsg, nullptr);
    EXPECT_EQ(row.DetailMsg->Key, c.key);
    // The translatable message must carry the same English sentence as Detail, so both forms of
    // the row agree.
    EXPECT_EQ(row.DetailMsg->Text, c.detail);
  }
  WriteFile(paths::At("/proc/meminfo"), "MemTotal: 2097151 kB\n");
  // The numbers travel as strings next to the key, which lets a translation place them itself. The
  // total is the rounded 2047, not the kB figure.
  EXPECT_EQ(addonCheckMemory(2048).DetailMsg->Args,
            (std::map<std::string, std::string>{{"total", "2047"}, {"min", "2048"}}));
}

// The free space is the Available column of df's second line, 3000 here, not the 20000 total or
// the 17000 used. The minimum is inclusive: 3000 fails against 3072 and passes against 3000.
TEST(Preflight, DiskRowFromDf) {
  sys::StandIns bin;
  bin.AddPrinter("df");
  bin.Print("Filesystem 1048576-blocks Used Available Capacity Mounted on\n/dev/sda1 20000 17000 3000 85% /\n");
  AddonCheck low = addonCheckDisk(3072);
  EXPECT_FALSE(low.OK);
  EXPECT_EQ(low.Detail, "3000 MB free on /, this addon needs at least 3072 MB");
  EXPECT_EQ(low.DetailMsg->Args, (std::map<std::string, std::string>{{"free", "3000"}, {"min", "3072"}}));
  // Calls is read after one check, so this also pins that a check runs df once, with -m for
  // megabytes and -P for one line per filesystem.
  EXPECT_EQ(bin.Calls(), "-Pm /\n");
  EXPECT_EQ(addonCheckDisk(3000).Detail, "3000 MB free (needs 3000 MB)");
  // Four ways to give no figure: a failing exit status, no second line, too few columns, and a
  // word where the number belongs. Each must pass as unreadable, like the memory row.
  for (auto [out, rc] : {std::pair<std::string, int>{"", 1}, {"header only\n", 0}, {"h\n/dev/sda1 1 2\n", 0},
                         {"h\n/dev/sda1 1 2 many 1% /\n", 0}}) {
    bin.Print(out, rc);
    AddonCheck row = addonCheckDisk(3072);
    EXPECT_TRUE(row.OK) << out;
    EXPECT_EQ(row.Detail, "could not be read; assuming it is enough");
    EXPECT_EQ(row.DetailMsg->Key, "addon.check.unreadable");
  }
}

TEST(Preflight, RoleRow) {
  // The role dbx is there to show that roles are compared whole: it begins with db but does not
  // satisfy the db check below.
  state::NodeState node{.Roles = {"web", "dbx"}};
  AddonCheck have = addonCheckRole(node, "web");
  EXPECT_TRUE(have.OK);
  EXPECT_EQ(have.Name, "role web");
  EXPECT_EQ(have.DetailMsg->Key, "addon.check.rolePresent");
  AddonCheck missing = addonCheckRole(node, "db");
  EXPECT_FALSE(missing.OK);
  EXPECT_EQ(missing.Detail, "this addon needs the db role \xE2\x80\x94 kelvctl role add db");
  EXPECT_EQ(missing.DetailMsg->Args, (std::map<std::string, std::string>{{"role", "db"}}));
}

// A listening socket on an ephemeral loopback port.
struct Listener {
  int fd = -1;
  int64_t port = 0;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 makes the kernel pick a free port, so the tests need no fixed number that something
    // else might hold. The address is loopback only.
    sockaddr_in a{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 4);
    // getsockname needs the buffer size on entry and overwrites the address with the bound one,
    // which is where the chosen port comes from. It arrives in network byte order, hence the
    // ntohs.
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
  }
  // Closing the socket ends the listening, which the ports test uses to get a number nobody
  // answers on.
  ~Listener() { ::close(fd); }
};

// A driver whose port list the test chooses; its other methods succeed with empty answers. Its
// name has to equal that of the record set later in the test, since that is how the ports check
// recognises the addon as installed.
class PortsDriver final : public addonDriver {
 public:
  explicit PortsDriver(std::vector<AddonPort> ports) : ports_(std::move(ports)) {}
  base::Error Install(opreg::Ctx&, state::NodeState&, const AddonInstallParams&, Addon&) override { return nullptr; }
  std::string Name() const override { return "ports"; }
  std::vector<AddonPort> Ports() const override { return ports_; }
  std::vector<AddonCheck> Preflight(const state::NodeState&, const AddonInstallParams&) const override { return {}; }
  base::Error Remove(opreg::Ctx&, state::NodeState&, const Addon&) override { return nullptr; }
  AddonRuntime Runtime(const state::NodeState&, const Addon&) const override { return {}; }
  std::string Summary() const override { return ""; }

 private:
  std::vector<AddonPort> ports_;
};

TEST(Preflight, PortsRowProbesTheDriversTCPPorts) {
  Listener a, b;
  int64_t closed;
  {
    // This listener lives only to the end of the block, so closed holds a real port number with
    // its listener gone.
    Listener gone;
    closed = gone.port;
  }
  EXPECT_TRUE(portListening({.Port = a.port}));
  EXPECT_TRUE(portListening({.Port = a.port, .Proto = "tcp"}));
  // The protocol is matched exactly. An absent one counts as tcp, but "TCP" and "udp" report not
  // listening although a TCP listener holds this very port.
  EXPECT_FALSE(portListening({.Port = a.port, .Proto = "TCP"}));
  EXPECT_FALSE(portListening({.Port = a.port, .Proto = "udp"}));
  EXPECT_FALSE(portListening({.Port = closed}));

  // Two ports with a listener, one without, and a udp entry sharing a's number. The row must name
  // a and b in the driver's order, and must not name a a second time for udp.
  PortsDriver d({{.Port = a.port, .Proto = "tcp"}, {.Port = closed}, {.Port = b.port}, {.Port = a.port, .Proto = "udp"}});
  state::NodeState node;
  AddonCheck taken = addonCheckPortsFree(node, d);
  EXPECT_FALSE(taken.OK);
  std::string list = std::to_string(a.port) + "/tcp, " + std::to_string(b.port) + "/tcp";
  EXPECT_EQ(taken.Detail, "something is already listening on " + list);
  EXPECT_EQ(taken.DetailMsg->Key, "addon.check.portsTaken");
  EXPECT_EQ(taken.DetailMsg->Args, (std::map<std::string, std::string>{{"ports", list}}));
  // Installed, its own listeners do not count.
  node.SetAddon({.Name = "ports"});
  // Both listeners are still open, yet the row now passes. It carries the plain port summary and
  // no translatable message.
  AddonCheck own = addonCheckPortsFree(node, d);
  EXPECT_TRUE(own.OK);
  EXPECT_EQ(own.DetailMsg, nullptr);
  EXPECT_EQ(own.Detail, portsSummary(d.Ports()));
  EXPECT_EQ(portsSummary({}), "none");
  EXPECT_EQ(portsSummary({{.Port = 1}, {.Port = 2, .Proto = "udp"}}), "1/tcp, 2/udp");
}

// A file longer than the limit keeps its last bytes behind a line that counts the dropped ones:
// 1048586 - 1048576 = 10. At exactly the limit nothing is dropped and no line is added.
TEST(VendorOutput, TailOfAFile) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/out";
  struct Case {
    int64_t size, max;
    std::string first;  // the dropped line, empty when whole
  } cases[] = {
      {1048586, 1048576, "[... 10 earlier bytes of vendor output dropped]\n"},
      {1048576, 1048576, ""},
      {5, 10, ""},
      {0, 10, ""},
  };
  for (const Case& c : cases) {
    std::string body;
    // The letters repeat every 26 bytes, so a tail cut a few bytes off would differ from the
    // expected one.
    for (int64_t i = 0; i < c.size; i++) body += static_cast<char>('a' + i % 26);
    WriteFile(path, body);
    std::string got = sys::readTail(path, c.max);
    std::string want = c.first + body.substr(body.size() - std::min(c.size, c.max));
    EXPECT_EQ(got.size(), want.size()) << c.size;
    // Compared as a bool, so that a mismatch does not print a megabyte of text; the size check
    // before it reports the lengths.
    EXPECT_TRUE(got == want) << c.size;
  }
  // A missing file reads as empty text, not as an error.
  EXPECT_EQ(sys::readTail(dir.path() + "/missing", 10), "");
}

TEST(VendorOutput, RunWithEnvAddsTheVariablesInNameOrder) {
  // The child shell prints its own environment. DEBIAN_FRONTEND is not among the variables passed
  // in, yet it must be there, so that package tools run by a vendor script ask no questions.
  sys::Captured c = runWithEnv({{"ZED", "z"}, {"ALPHA", "a"}}, "sh", {"-c", "env | grep -E '^(ALPHA|ZED|DEBIAN_FRONTEND)='"});
  ASSERT_FALSE(c.err) << c.err.Message();
  EXPECT_NE(c.text.find("ALPHA=a"), std::string::npos);
  EXPECT_NE(c.text.find("ZED=z"), std::string::npos);
  EXPECT_NE(c.text.find("DEBIAN_FRONTEND=noninteractive"), std::string::npos);
}

TEST(Vendors, BuiltInValuesWithTheFileLaidOver) {
  ScopedRoot root;
  auto s = vendorSettings();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->CPGuardManagement.size(), 3u);
  EXPECT_TRUE(s->Downloads["cpguard-installer"].URL.starts_with("https://"));
  // This file sets a digest but no URL, and one management address. The URL keeps its built-in
  // value because downloads are merged field by field, whereas the list replaces the three
  // built-in addresses instead of adding to them.
  WriteFile(paths::At(std::string(kVendorsFile)),
            "downloads:\n    cpguard-installer:\n        sha256: " + std::string(64, 'a') +
                "\ncpguard_management:\n    - 203.0.113.5\n");
  s = vendorSettings();
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_TRUE(s->Downloads["cpguard-installer"].URL.starts_with("https://"));
  EXPECT_EQ(s->Downloads["cpguard-installer"].SHA256, std::string(64, 'a'));
  EXPECT_EQ(s->CPGuardManagement, std::vector<std::string>{"203.0.113.5"});
  // The unclosed bracket is not valid YAML. vendorSettings reports the error, while
  // vendorSettingsOrDefaults answers with the three built-in addresses, not with the single one
  // from the earlier file.
  WriteFile(paths::At(std::string(kVendorsFile)), "downloads: [\n");
  EXPECT_FALSE(vendorSettings());
  EXPECT_EQ(vendorSettingsOrDefaults().CPGuardManagement.size(), 3u);
}

TEST(Vendors, OnlyHTTPSOrLoopbackURLsAndWellFormedDigests) {
  ScopedRoot root;
  struct Case {
    std::string url, sha256;
    std::string field;  // empty: accepted
  } cases[] = {
      {"https://vendor.example/install.sh", "", ""},
      {"HTTPS://vendor.example/install.sh", "", ""},
      {"http://127.0.0.1:8080/install.sh", "", ""},
      {"http://localhost/install.sh", "", ""},
      {"http://[::1]:81/x", "", ""},
      {"http://vendor.example/install.sh", "", "downloads.cpguard-installer.url"},
      {"http://127.0.0.1.evil.example/x", "", "downloads.cpguard-installer.url"},
      {"http://user@127.0.0.1@evil.example/x", "", "downloads.cpguard-installer.url"},
      {"ftp://vendor.example/x", "", "downloads.cpguard-installer.url"},
      {"file:///etc/passwd", "", "downloads.cpguard-installer.url"},
      {"https://vendor.example/x", "abc", "downloads.cpguard-installer.sha256"},
  };
  for (const Case& c : cases) {
    // The URL is written in single quotes so that YAML takes its colons and brackets as plain
    // text. The sha256 line is left out when the row has none.
    WriteFile(paths::At(std::string(kVendorsFile)), "downloads:\n    cpguard-installer:\n        url: '" + c.url +
                                                         "'\n" + (c.sha256.empty() ? "" : "        sha256: " + c.sha256 + "\n"));
    auto d = vendorDownload("cpguard-installer");
    if (c.field.empty()) {
      EXPECT_TRUE(d) << c.url << ": " << d.error().Message();
      continue;
    }
    ASSERT_FALSE(d) << c.url;
    const opreg::Failure* f = failure(d.error());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->Code, "invalid_parameter") << c.url;
    EXPECT_EQ(f->Field, c.field) << c.url;
  }
}

TEST(Vendors, ADownloadRunsOnlyWhenItsDigestMatches) {
  ScopedRoot root;
  testing::TempDir dir;
  sys::StandIns bin;
  // curl: the word after -o gets "payload\n"; its arguments are logged.
  bin.Add("curl", "echo \"$*\" >> \"$LOG\"\nwhile [ $# -gt 1 ]; do [ \"$1\" = -o ] && printf 'payload\\n' > \"$2\"; shift; done");
  const std::string dest = dir.path() + "/install.sh";
  // sha256("payload\n")
  auto good = sys::fileSHA256((WriteFile(dir.path() + "/ref", "payload\n"), dir.path() + "/ref"));
  ASSERT_TRUE(good);
  const std::string url = "https://vendor.example/install.sh";
  // Sixty-four b's are a well-formed digest, so the settings are accepted and curl does run; the
  // refusal comes from comparing the downloaded file.
  WriteFile(paths::At(std::string(kVendorsFile)),
            "downloads:\n    cpguard-installer:\n        url: " + url + "\n        sha256: " + std::string(64, 'b') + "\n");
  base::Error err = downloadVendorFile("cpguard-installer", dest);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "downloading " + url + ": its SHA-256 is " + *good + ", the setting expects " +
                               std::string(64, 'b'));
  EXPECT_EQ(::access(dest.c_str(), F_OK), -1) << "the refused file is removed";
  // One call is expected. The --proto-redir value limits redirects to https, so an accepted URL
  // cannot lead on to a plain http one, and --max-time ends a stalled transfer after 300 seconds.
  EXPECT_EQ(bin.Calls(), "-fsSL --proto-redir =https --max-time 300 " + url + " -o " + dest + "\n");

  WriteFile(paths::At(std::string(kVendorsFile)),
            "downloads:\n    cpguard-installer:\n        url: " + url + "\n        sha256: " + *good + "\n");
  // An empty error is false, so EXPECT_FALSE here means success. The matching file stays at dest.
  EXPECT_FALSE(downloadVendorFile("cpguard-installer", dest));
  EXPECT_EQ(ReadFile(dest), "payload\n");

  // An unpinned download is taken as it comes; a refused URL runs no curl.
  WriteFile(paths::At(std::string(kVendorsFile)), "downloads:\n    cpguard-installer:\n        url: http://vendor.example/x\n");
  // The call log grows through the whole test, so it is compared with a snapshot rather than with
  // an empty string.
  std::string before = bin.Calls();
  EXPECT_TRUE(downloadVendorFile("cpguard-installer", dest));
  EXPECT_EQ(bin.Calls(), before);
}

}  // namespace
}  // namespace kelvra::addons
