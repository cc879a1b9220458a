// The mail door's rules: which sendmail command lines it takes and what
// Postfix's sendmail then gets, and whose senders an account may use. The
// door itself, its units and its client run in the daemon test bed
// (tests/isolation/mail_bedtest.cpp).
#include "mail/send_door.hpp"

#include <gtest/gtest.h>

#include "mail/sender_domains.hpp"

namespace kelvra::mail {
namespace {

// What PHP, PHPMailer, WordPress and a shell pass, and what is refused:
// every option that would choose a configuration, a queue, a mode or a log
// of root's sendmail.
TEST(SendDoor, TheCommandLineAllowList) {
  struct Case {
    std::vector<std::string> args;
    std::string postfix;  // sendmailArgs with the sender asked for, or the refusal
  };
  const std::vector<Case> cases = {
      {{"-t", "-i"}, "-i -t -f <default> --"},
      {{"-t", "-i", "-fnews@ali.test"}, "-i -t -f news@ali.test --"},
      {{"-oi", "-f", "<news@ali.test>", "-t"}, "-i -t -f news@ali.test --"},
      {{"-i", "-r", "news@ali.test", "-F", "Ali News", "carol@carol.test"},
       "-i -f news@ali.test -F Ali News -- carol@carol.test"},
      {{"-odi", "-oem", "-bm", "--", "-carol@carol.test"}, "-f <default> -- -carol@carol.test"},
      {{"-f", ""}, "sendmail: no recipients given"},
      {{"-f", "", "-t"}, "-t -f <> --"},
      {{"carol@carol.test", "bob@bob.test"}, "-f <default> -- carol@carol.test bob@bob.test"},
      {{}, "sendmail: no recipients given"},
      {{"-t", "-f"}, "sendmail: -f needs an address"},
      {{"-t", "-C", "/home/ali/main.cf"}, "sendmail: the node's mail door does not take -C"},
      {{"-t", "-oQ/home/ali/queue"}, "sendmail: the node's mail door does not take -oQ/home/ali/queue"},
      {{"-t", "-X", "/home/ali/log"}, "sendmail: the node's mail door does not take -X"},
      {{"-bs"}, "sendmail: the node's mail door does not take -bs"},
      {{"-q"}, "sendmail: the node's mail door does not take -q"},
      {{"-t", "-fa@ali.test\nbcc: x@y.test"}, "sendmail: \"a@ali.test\\nbcc: x@y.test\" is no envelope sender"},
      {{"carol@carol.test\r\n"}, "sendmail: \"carol@carol.test\\r\\n\" is no recipient"},
      {{"-t", "-F", std::string(999, 'x')}, "sendmail: \"" + std::string(999, 'x') + "\" is no sender's name"},
  };
  for (const Case& c : cases) {
    std::string given;
    for (const std::string& a : c.args) given += "[" + a + "]";
    SCOPED_TRACE(given);
    auto r = parseSendArgs(c.args);
    if (!r) {
      EXPECT_EQ(r.error().Message(), c.postfix);
      continue;
    }
    const std::string sender = r->senderGiven ? r->sender : "<default>";
    std::string got;
    for (const std::string& a : sendmailArgs(*r, sender)) got += (got.empty() ? "" : " ") + a;
    EXPECT_EQ(got, c.postfix);
  }
}

// An account sends from her own name, at the host name, the null sender
// and any address of her domains and their aliases; nothing of another
// account's, nor a name that merely ends like hers.
TEST(SendDoor, AnAccountsOwnSenders) {
  state::Domain ali{.Name = "Ali.test", .Account = "ali"};
  ali.Aliases = {{.Name = "ali-alias.test"}};
  state::Domain bob{.Name = "bob.test", .Account = "bob"};
  const auto byAccount = accountDomains({ali, bob});
  const std::vector<std::string> mine = localSenders("Web1.Example", "ali", byAccount.at("ali"));
  struct Case {
    std::string sender;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"ali", true},          {"ali@web1.example", true},   {"ALI@Web1.Example", true},
      {"", true},             {"<>", true},                 {"news@ali.test", true},
      {"News@ALI.test", true}, {"x@ali-alias.test", true},  {"bob", false},
      {"bob@web1.example", false}, {"ceo@bob.test", false}, {"x@evil-ali.test", false},
      {"x@sub.ali.test", false}, {"@ali.test", false},      {"ali.test", false},
      {"x@ali.test@bob.test", false},
  };
  for (const Case& c : cases) EXPECT_EQ(senderAllowed(mine, c.sender), c.allowed) << c.sender;
}

// Every local user may knock, each uid holds at most four connections, and
// one connection is served by root with its deadline.
TEST(SendDoor, Units) {
  const std::string socket = sendDoorSocketUnit();
  for (const char* line : {"ListenStream=/run/kelvra-sendmail.sock\n", "SocketMode=0666\n", "Accept=yes\n",
                           "MaxConnectionsPerSource=4\n", "MaxConnections=64\n"})
    EXPECT_NE(socket.find(line), std::string::npos) << line;
  const std::string service = sendDoorServiceUnit();
  for (const char* line : {"ExecStart=/usr/bin/kelvctl sendmail-door\n", "StandardInput=socket\n",
                           "StandardOutput=socket\n", "RuntimeMaxSec=180\n", "PrivateTmp=yes\n"})
    EXPECT_NE(service.find(line), std::string::npos) << line;
  EXPECT_EQ(service.find("User="), std::string::npos) << "root runs Postfix's sendmail";
}

}  // namespace
}  // namespace kelvra::mail
