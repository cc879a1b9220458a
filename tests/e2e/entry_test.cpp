// The program entry as a process: usage, help, version, unknown words and an
// invalid registry.
#include <gtest/gtest.h>

#include <string>

#include "run.hpp"

namespace kelvra::e2e {
namespace {

// The fixed banner; descriptions start in the 54th column.
const std::string kBanner =
    "kelvctl \u2014 Kelvra node management\n"
    "\n"
    "Joining a panel:\n"
    "  kelvctl join --code <join-code>                    Provision this server as a node\n"
    "  kelvctl join --code <c> --dry-run                  Preflight only, install nothing\n"
    "  kelvctl join --reset                               Forget this node's identity\n"
    "\n"
    "Agent API (phase 5):\n"
    "  kelvctl ca init|token new|revoke|issue-client|serve  Mini-CA (panel side)\n"
    "  kelvctl agent join <ca-host> --token <t>           Certificate only, no provisioning\n"
    "  kelvctl agent serve|renew|status                   Run and maintain the API\n"
    "  kelvctl user serve                                 Serve the account API (customer-facing)\n"
    "\n"
    "Registered operations:\n";

const std::string kDocs = "\nDocumentation: https://docs.kelvra.io/node\n";

// The operations the shipped program registers so far.
const std::string kShipped =
    "  kelvctl account add                        Create an account with resource limits\n"
    "  kelvctl account brand                      Put an account on a brand\n"
    "  kelvctl account limits                     Change an account's resource limits\n"
    "  kelvctl account list                       List accounts\n"
    "  kelvctl account remove                     Remove an account\n"
    "  kelvctl account suspend                    Suspend an account\n"
    "  kelvctl account unsuspend                  Unsuspend an account\n"
    "  kelvctl brand list                         List the brands this node renders pages for\n"
    "  kelvctl brand remove                       Remove a brand and its rendered pages\n"
    "  kelvctl brand set                          Create or update a brand's tokens\n"
    "  kelvctl brand show                         Show one brand and the pages it renders\n"
    "  kelvctl db add                             Create a database and its user\n"
    "  kelvctl db check                           Check a database's tables, reporting each as it finishes\n"
    "  kelvctl db detail                          One database in detail: size, contents and its tables\n"
    "  kelvctl db grant                           Grant a database user access to a database\n"
    "  kelvctl db grant list                      List the users granted on a database\n"
    "  kelvctl db host add                        Allow a database login to connect from another address\n"
    "  kelvctl db host list                       List the addresses a database login may connect from\n"
    "  kelvctl db host remove                     Stop allowing a database login to connect from an address\n"
    "  kelvctl db limits default                  Set the node-wide default database limits\n"
    "  kelvctl db limits set                      Set an account's database connection and query limits\n"
    "  kelvctl db limits show                     Show the per-user database limits\n"
    "  kelvctl db list                            List databases\n"
    "  kelvctl db optimize                        Optimize a database's tables, reclaiming unused space\n"
    "  kelvctl db passwd                          Give a database user a new password\n"
    "  kelvctl db remove                          Remove a database and its user\n"
    "  kelvctl db repair                          Repair the tables of a database whose engine supports it\n"
    "  kelvctl db revoke                          Take a database user's access to a database away\n"
    "  kelvctl db user add                        Create a database user without a database\n"
    "  kelvctl db user list                       List database users and their grants\n"
    "  kelvctl db user remove                     Remove a database user\n"
    "  kelvctl dns primary add                    Register a primary to transfer zones from\n"
    "  kelvctl dns primary list                   List the primaries this secondary serves\n"
    "  kelvctl dns primary remove                 Remove a primary\n"
    "  kelvctl dns secondary add                  Register a secondary nameserver\n"
    "  kelvctl dns secondary join-command         Show the command that subscribes a new secondary\n"
    "  kelvctl dns secondary list                 List the secondaries this primary notifies\n"
    "  kelvctl dns secondary remove               Remove a secondary nameserver\n"
    "  kelvctl dns status                         Show what the dns role is serving\n"
    "  kelvctl dns tsig list                      List the TSIG keys this node holds\n"
    "  kelvctl dns tsig remove                    Remove a TSIG key\n"
    "  kelvctl dns tsig set                       Store a TSIG key for zone transfers\n"
    "  kelvctl capabilities                       Which operations this node refuses for lack of a role\n"
    "  kelvctl firewall allow                     Always accept an address, or accept it for a while\n"
    "  kelvctl firewall apply                     Re-generate and load the firewall ruleset\n"
    "  kelvctl firewall country                   Block or unblock a country\n"
    "  kelvctl firewall deny                      Drop an address, permanently or for a while\n"
    "  kelvctl firewall geoip sync                Fetch the blocked countries' address ranges\n"
    "  kelvctl firewall list                      List the firewall's allow and deny entries\n"
    "  kelvctl firewall protect                   Set the native protections\n"
    "  kelvctl firewall provider                  Show which backend manages this node's firewall\n"
    "  kelvctl firewall provider set              Hand this node's firewall to another backend\n"
    "  kelvctl firewall remove                    Take an address off the firewall's lists\n"
    "  kelvctl firewall show                      Show the generated firewall ruleset\n"
    "  kelvctl firewall unban                     Lift a ban a log watcher set\n"
    "  kelvctl firewall watch                     Show the log watchers and what they have seen\n"
    "  kelvctl isolation set                      Turn the per-account filesystem cage off, on (basic) or full\n"
    "  kelvctl isolation status                   Show the filesystem isolation policy and what each account gets\n"
    "  kelvctl node preflight                     Check whether this machine can carry a set of roles, changing nothing\n"
    "  kelvctl security denylist                  The certificate serials this node refuses\n"
    "  kelvctl security denylist set              Replace the certificate serials this node refuses\n"
    "  kelvctl security report                    Refused certificates, and what this node does without a panel\n"
    "  kelvctl ssl ca set                         Change the primary CA, the fallback, or the hostname certificate\n"
    "  kelvctl ssl ca show                        Show which certificate authorities this node uses\n"
    "  kelvctl ssl testca fleet                   Mark this machine as part of the test fleet, or not\n"
    "  kelvctl ssl testca show                    Show the internal ACME test CA and the root this node trusts\n"
    "  kelvctl ssl testca sync                    Install or refresh the internal test CA's root in the trust store\n";
const std::string kUsage = kBanner + kShipped + kDocs;

// The test-bed's operations with a command-line form, by operation name; the
// long form is not cut; aliases and the operation without a form are not
// listed.
const std::string kTestbedUsage = kBanner + kShipped +
    "  kelvctl testbed echo                       Echo one word back\n"
    "  kelvctl testbed an-exceptionally-long-command-word A command form longer than its column\n" +
    kDocs;

TEST(Entry, HelpAndNoArguments) {
  for (const char* word : {"help", "-h", "--help"}) {
    Ran r = RunProgram(Kelvctl(), {"kelvctl", word});
    EXPECT_EQ(r.status, 0) << word;
    EXPECT_EQ(r.out, kUsage) << word;
    EXPECT_EQ(r.err, "") << word;
  }
  Ran bare = RunProgram(Kelvctl(), {"kelvctl"});
  EXPECT_EQ(bare.status, 2);
  EXPECT_EQ(bare.out, kUsage);
  EXPECT_EQ(bare.err, "");
}

TEST(Entry, Version) {
  for (const char* word : {"version", "-v", "--version"}) {
    Ran r = RunProgram(Kelvctl(), {"kelvctl", word, "ignored"});
    EXPECT_EQ(r.status, 0) << word;
    EXPECT_EQ(r.out, "kelvctl " KELVRA_EXPECTED_VERSION "\n") << word;
    EXPECT_EQ(r.err, "");
  }
}

TEST(Entry, UnknownCommand) {
  // The built-in words of later subsystems are unknown until they land.
  for (const char* word : {"frobnicate", "join", "-x", "Help"}) {
    Ran r = RunProgram(Kelvctl(), {"kelvctl", word, "more"});
    EXPECT_EQ(r.status, 2) << word;
    EXPECT_EQ(r.out, "") << word;
    EXPECT_EQ(r.err, "unknown command: " + std::string(word) + "\n\n" + kUsage) << word;
  }
}

TEST(Entry, AgentWords) {
  Ran bare = RunProgram(Kelvctl(), {"kelvctl", "agent"});
  EXPECT_EQ(bare.status, 1);
  EXPECT_TRUE(bare.err.starts_with("kelvctl: usage:\n  kelvctl agent join <ca-host>")) << bare.err;
  Ran unknown = RunProgram(Kelvctl(), {"kelvctl", "agent", "more"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_TRUE(unknown.err.starts_with("kelvctl: unknown subcommand: agent more\n\nusage:\n")) << unknown.err;
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"kelvctl", "agent", "join", "--token", "a.b.c"},
        {"kelvctl", "agent", "join", "h1", "h2", "--token", "a.b.c"}, {"kelvctl", "agent", "join", "h1"}}) {
    Ran r = RunProgram(Kelvctl(), words);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("kelvctl: usage:\n")) << r.err;
  }
}

TEST(Entry, UsageListsTheRegisteredOperations) {
  Ran r = RunProgram(Testbed(), {"kelvctl-testbed", "help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kTestbedUsage);
  Ran unknown = RunProgram(Testbed(), {"kelvctl-testbed", "nope"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_EQ(unknown.err, "unknown command: nope\n\n" + kTestbedUsage);
}

TEST(Entry, InvalidRegistryExits3BeforeDispatch) {
  for (const char* word : {"help", "version", "nope"}) {
    Ran r = RunProgram(Testbed(), {"kelvctl-testbed", word}, {"KELVCTL_TESTBED_INVALID=1"});
    EXPECT_EQ(r.status, 3) << word;
    EXPECT_EQ(r.out, "") << word;
    EXPECT_EQ(r.err, "kelvctl: operation registry is invalid: testbed.invalid: POST must set Mutates\n") << word;
  }
  // The shipped program has no such switch.
  Ran shipped = RunProgram(Kelvctl(), {"kelvctl", "version"}, {"KELVCTL_TESTBED_INVALID=1"});
  EXPECT_EQ(shipped.status, 0);
}

TEST(Entry, LoginShellNameRegistersNothing) {
  // Under the login shell's name nothing is registered, so even an invalid
  // registry does not show.
  Ran r = RunProgram(Testbed(), {"-kelvra-shell"}, {"KELVCTL_TESTBED_INVALID=1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("kelvra-shell: ", 0), 0u) << r.err;
}

}  // namespace
}  // namespace kelvra::e2e
