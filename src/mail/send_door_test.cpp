// The mail door's rules: which sendmail command lines it takes and what
// Postfix's sendmail then gets, and whose senders an account may use. The
// door itself, its units and its client run in the daemon test bed
// (tests/isolation/mail_bedtest.cpp).
#include "mail/send_door.hpp"

#include <gtest/gtest.h>

#include <optional>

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
      {{"-t", "-i"}, "-i -t -f default@web1.example --"},
      {{"-t", "-i", "-fnews@ali.test"}, "-i -t -f news@ali.test --"},
      {{"-oi", "-f", "<news@ali.test>", "-t"}, "-i -t -f news@ali.test --"},
      {{"-i", "-r", "news@ali.test", "-F", "Ali News", "carol@carol.test"},
       "-i -f news@ali.test -F Ali News -- carol@carol.test"},
      {{"-odi", "-oem", "-bm", "--", "-carol@carol.test"}, "-f default@web1.example -- -carol@carol.test"},
      {{"-f", "ali", "root"}, "-f ali@web1.example -- root@web1.example"},
      {{"-f", ""}, "sendmail: no recipients given"},
      {{"-f", "", "-t"}, "-t -f <> --"},
      {{"carol@carol.test", "bob@bob.test"}, "-f default@web1.example -- carol@carol.test bob@bob.test"},
      // What Postfix would read as another address than the door judged.
      {{"-f", "ceo@bob.test, x@ali.test", "carol@carol.test"},
       "sendmail: \"ceo@bob.test, x@ali.test\" is no envelope sender"},
      {{"-t", "x@ali.test", "carol@carol.test,ceo@bob.test"},
       "sendmail: \"carol@carol.test,ceo@bob.test\" is no recipient"},
      {{"-t", "-f", "<>"}, "-t -f <> --"},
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
    const std::string sender = r->senderGiven ? r->sender : "default";
    std::string got;
    for (const std::string& a : sendmailArgs(*r, sender, "Web1.Example")) got += (got.empty() ? "" : " ") + a;
    EXPECT_EQ(got, c.postfix);
  }
}

// Exactly one address as Postfix reads it, or nothing: every form that
// Postfix would read as a list, a comment, a route, a group, a quoted or
// rewritten local part is refused, so the door never judges one address
// while Postfix queues another.
TEST(SendDoor, TheAddressParser) {
  struct Case {
    std::string text;
    std::optional<std::string> sender;  // as a sender; nullopt: refused
  };
  const std::vector<Case> cases = {
      {"news@ali.test", "news@ali.test"},
      {"<news@ali.test>", "news@ali.test"},
      {"News.Letter+tag@Ali.Test", "News.Letter+tag@Ali.Test"},
      {"o'brien@ali.test", "o'brien@ali.test"},
      {"ali", "ali"},
      {"", ""},
      {"<>", ""},
      {"x@localhost", "x@localhost"},
      // Lists, as "-f" once passed them.
      {"ceo@bob.test, x@ali.test", std::nullopt},
      {"ceo@bob.test,x@ali.test", std::nullopt},
      {"ceo@bob.test x@ali.test", std::nullopt},
      {"ceo@bob.test;x@ali.test", std::nullopt},
      {"<ceo@bob.test>x@ali.test", std::nullopt},
      {"<ceo@bob.test>, <x@ali.test>", std::nullopt},
      // Names, comments, groups and routes.
      {"CEO <ceo@bob.test>", std::nullopt},
      {"x@ali.test (ceo@bob.test)", std::nullopt},
      {"(x@ali.test) ceo@bob.test", std::nullopt},
      {"team: ceo@bob.test;", std::nullopt},
      {"@ali.test:ceo@bob.test", std::nullopt},
      {"<@ali.test:ceo@bob.test>", std::nullopt},
      // Quoted, escaped and rewritten local parts.
      {"\"ceo@bob.test\"@ali.test", std::nullopt},
      {"\"x y\"@ali.test", std::nullopt},
      {"ceo\\@bob.test@ali.test", std::nullopt},
      {"ceo%bob.test@ali.test", std::nullopt},
      {"bob.test!ceo@ali.test", std::nullopt},
      {"x@ali.test@bob.test", std::nullopt},
      // Brackets, spaces and odd domains.
      {"<<x@ali.test>>", std::nullopt},
      {"<x@ali.test", std::nullopt},
      {"x@ali.test>", std::nullopt},
      {" x@ali.test", std::nullopt},
      {"x @ali.test", std::nullopt},
      {"x@ali.test.", std::nullopt},
      {"x@.ali.test", std::nullopt},
      {"x@-ali.test", std::nullopt},
      {"x@ali-.test", std::nullopt},
      {"x@[192.0.2.1]", std::nullopt},
      {"x@", std::nullopt},
      {"@ali.test", std::nullopt},
      {".x@ali.test", std::nullopt},
      {"x.@ali.test", std::nullopt},
      {"x..y@ali.test", std::nullopt},
      {"\xC3\xBC@ali.test", std::nullopt},
      {std::string(65, 'x') + "@ali.test", std::nullopt},
      {"x@" + std::string(64, 'a') + ".test", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseEnvelopeAddress(c.text, true), c.sender) << c.text;
    // A recipient is never the null sender.
    EXPECT_EQ(parseEnvelopeAddress(c.text, false), c.sender && c.sender->empty() ? std::nullopt : c.sender) << c.text;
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

// Every local user may knock; one service of the door's own takes every
// connection (no per-connection instance, no trigger limit a burst can
// reach) and serves it as root.
TEST(SendDoor, Units) {
  const std::string socket = sendDoorSocketUnit();
  for (const char* line : {"ListenStream=/run/kelvra-sendmail.sock\nListenStream=/run/kelvra-sendmail-share.sock\n"
                           "ListenStream=/run/kelvra-sendmail-policy.sock\n",
                           "SocketMode=0666\n", "Accept=no\n", "TriggerLimitIntervalSec=0\n"})
    EXPECT_NE(socket.find(line), std::string::npos) << line;
  EXPECT_EQ(socket.find("MaxConnectionsPerSource="), std::string::npos) << "systemd 252 counts no unix peers";
  const std::string service = sendDoorServiceUnit();
  for (const char* line : {"ExecStart=/usr/bin/kelvctl sendmail-door\n", "Requires=kelvra-sendmail.socket\n",
                           "StartLimitIntervalSec=0\n", "PrivateTmp=yes\n"})
    EXPECT_NE(service.find(line), std::string::npos) << line;
  EXPECT_EQ(service.find("User="), std::string::npos) << "root serves the door";
  EXPECT_EQ(service.find("NoNewPrivileges"), std::string::npos) << "postdrop is set-group-id";
}

// The questions Postfix's sendmail and postdrop ask on the share socket
// (socketmap's netstrings), whole, still arriving, or none; and the form
// of an answer.
TEST(SendDoor, ShareQuestions) {
  struct Case {
    std::string bytes;
    std::string got;  // "name|key", "more", or "error"
  };
  const std::vector<Case> cases = {
      {"9:share ali,", "share|ali"},
      {"11:share ali@x,", "share|ali@x"},
      {"6:share ,", "share|"},
      {"", "more"},
      {"9", "more"},
      {"9:share", "more"},
      {"9:share ali", "more"},
      {"9:share ali;", "error"},
      {"9:share ali,9:share bob,", "error"},
      {"5:share,", "error"},
      {":share ali,", "error"},
      {"x:share ali,", "error"},
      {"99999:", "error"},
      {"513:", "error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto q = parseShareQuery(c.bytes);
    const std::string got = !q ? "error" : !*q ? "more" : (*q)->name + "|" + (*q)->key;
    EXPECT_EQ(got, c.got);
  }
  EXPECT_EQ(netstring("NOTFOUND "), "9:NOTFOUND ,");
  EXPECT_EQ(netstring(""), "0:,");
}

// The requests Postfix's submission service asks on the policy socket:
// whole, several in a row, still arriving, or none; the login asked about;
// and the answers, DUNNO or the door's refusal as a 452, or a 451 for what
// the door cannot judge now.
TEST(SendDoor, PolicyRequests) {
  const std::string rcpt = "request=smtpd_access_policy\nprotocol_state=RCPT\nsasl_username=bob@bob.test\n"
                           "recipient=x@outside.example\n\n";
  struct Case {
    std::string bytes;
    std::string got;  // the login ("" for none), "more", or "error"
    size_t used = 0;  // with a whole request: the bytes it took
  };
  const std::vector<Case> cases = {
      {rcpt, "bob@bob.test", rcpt.size()},
      {rcpt + rcpt, "bob@bob.test", rcpt.size()},
      {rcpt + "request=smtpd_access_policy\n", "bob@bob.test", rcpt.size()},
      {"request=smtpd_access_policy\nprotocol_state=RCPT\nsasl_username=bob@bob.test\nsasl_username=ali@ali.test\n\n",
       "ali@ali.test", 103},
      {"sasl_username=bob@bob.test\nprotocol_state=RCPT\nrequest=smtpd_access_policy\nsasl_username=\n\n", "", 91},
      {"request=smtpd_access_policy\nprotocol_state=DATA\nsasl_username=bob@bob.test\n\n", "", 76},
      {"request=junk\nprotocol_state=RCPT\nsasl_username=bob@bob.test\n\n", "", 61},
      {"request=smtpd_access_policy\nprotocol_state=RCPT\n\n", "", 49},
      {"\n", "", 1},
      {"", "more"},
      {rcpt.substr(0, rcpt.size() - 1), "more"},
      {"request=smtpd_access_policy", "more"},
      {"request=smtpd_access_policy\nno line\n\n", "error"},
      {"=x\n\n", "error"},
      {"name=" + std::string(kMaxPolicyRequest, 'x'), "error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 120));
    size_t used = 0;
    auto r = parsePolicyRequest(c.bytes, used);
    const std::string got = !r ? "error" : !*r ? "more" : policyLogin(**r);
    EXPECT_EQ(got, c.got);
    if (r && *r) {
      EXPECT_EQ(used, c.used);
    }
  }
  EXPECT_EQ(policyAnswer(""), "action=DUNNO\n\n");
  EXPECT_EQ(policyAnswer("sendmail: bob has 120000 bytes of mail waiting in the queue, its share of the node's spool "
                         "is 100000; try again later"),
            "action=452 4.3.1 bob has 120000 bytes of mail waiting in the queue, its share of the node's spool is "
            "100000; try again later\n\n");
  EXPECT_EQ(policyAnswer("sendmail: a\nb"), "action=452 4.3.1 a b\n\n");
  EXPECT_EQ(policyDefer("sendmail: the node's mail door is busy; try again shortly"),
            "action=451 4.3.0 the node's mail door is busy; try again shortly\n\n");
}

}  // namespace
}  // namespace kelvra::mail
