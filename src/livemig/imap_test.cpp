// The IMAP client's text rules, and its sessions against a scripted server
// on loopback for what a real server never sends. The sessions against a
// real Dovecot are in the bed suite.
#include "livemig/imap.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "livemig/imap_testing.hpp"

namespace kelvra::livemig {
namespace {

using testing::FakeIMAP;
using Peer = FakeIMAP::Peer;

// Far longer than a loopback exchange needs, so only a stuck session would reach it.
const base::Duration kFive(5 * base::Duration::Second);

// Port comes from the running server, so several fake servers can be up side by side.
liveIMAPCredential plainTo(const FakeIMAP& s, std::string user = "info@example.com", std::string pass = "secret") {
  return liveIMAPCredential{.Host = "127.0.0.1", .Port = s.port(), .User = std::move(user), .Pass = std::move(pass),
                            .Security = "plain"};
}

// Greets, accepts the login, then answers every command with `answer`
// (the command's tag put in front of each "%s") until the client leaves.
std::function<void(Peer&)> session(std::function<std::string(const std::string& cmd)> answer) {
  // Captures answer by value, because the returned script runs after session itself has returned.
  return [answer](Peer& p) {
    p.send("* OK [CAPABILITY IMAP4rev1] ready\r\n");
    std::string login = p.line();
    p.send(Peer::tag(login) + " OK logged in\r\n");
    // An empty line is taken as the sign that the client has gone.
    for (std::string l; !(l = p.line()).empty();) {
      const std::string tag = Peer::tag(l);
      const std::string cmd = l.substr(tag.size() + 1);
      if (cmd == "LOGOUT") {
        p.send("* BYE\r\n" + tag + " OK bye\r\n");
        return;
      }
      std::string text = answer(cmd);
      // Fills in each "%s", so a canned answer need not know which number its command will get.
      for (size_t at; (at = text.find("%s")) != std::string::npos;) text.replace(at, 2, tag);
      p.send(text);
    }
  };
}

// The negative cases cover each way a marker can fail: no digits, a missing brace, a sign, a
// letter, text after the brace, and twenty nines, which overflow int64_t.
TEST(IMAPText, LiteralMarkers) {
  struct Case {
    std::string line;
    int64_t n;
    bool found;
  } cases[] = {
      {"* 1 FETCH (BODY[] {42}", 42, true}, {"* LIST () \"/\" {8+}", 8, true}, {"{0}", 0, true},
      {"x {}", 0, false},                   {"x {+}", 0, false},               {"x {12", 0, false},
      {"x 12}", 0, false},                  {"x {-1}", 0, false},              {"x {1a}", 0, false},
      {"x {5} ", 0, false},                 {"x {99999999999999999999}", 0, false},
  };
  for (const auto& c : cases) {
    auto [n, found] = literalLength(c.line);
    EXPECT_EQ(found, c.found) << c.line;
    EXPECT_EQ(n, c.n) << c.line;
  }
}

// Covers quoted and bare delimiters, the bare NIL, an escaped backslash as delimiter and surplus
// spaces. The last three cases lack a name, the opening or the closing parenthesis.
TEST(IMAPText, ListLinesAtomsAndQuoting) {
  struct Case {
    std::string text, name, delim;
    std::vector<std::string> attrs;
    bool found;
  } cases[] = {
      {R"((\HasNoChildren \Noselect) "/" "Old Mail")", "Old Mail", "/", {"\\HasNoChildren", "\\Noselect"}, true},
      {"() NIL INBOX", "INBOX", "", {}, true},
      {R"((\HasChildren) "." "Sent \"old\"")", "Sent \"old\"", ".", {"\\HasChildren"}, true},
      {R"(() "\\" Archive)", "Archive", "\\", {}, true},
      {R"(  (\Marked)  "/"  Drafts  )", "Drafts", "/", {"\\Marked"}, true},
      {R"((\Noselect) "/")", "", "/", {"\\Noselect"}, false},
      {R"(\Noselect "/" INBOX)", "", "", {}, false},
      {R"((\Noselect "/" INBOX)", "", "", {}, false},
  };
  for (const auto& c : cases) {
    imapListLine p = parseListLine(c.text);
    EXPECT_EQ(p.Found, c.found) << c.text;
    // For a rejected line only Found counts: (\Noselect) "/" has its attribute and delimiter
    // filled in although no name follows.
    if (!c.found) continue;
    EXPECT_EQ(p.Name, c.name) << c.text;
    EXPECT_EQ(p.Delimiter, c.delim) << c.text;
    EXPECT_EQ(p.Attributes, c.attrs) << c.text;
  }

  // The rest differs by atom kind: " c" keeps its space after a quoted string, while a bare word
  // gives up the one space behind it.
  struct Atom {
    std::string text, atom, rest;
  } atoms[] = {
      {"", "", ""},
      {"   ", "", ""},
      {R"("a b" c)", R"("a b")", " c"},
      {R"("a\"b" c)", R"("a\"b")", " c"},
      {R"("a\\" c)", R"("a\\")", " c"},
      {R"("open c)", R"("open c)", ""},
      {"word rest of it", "word", "rest of it"},
      {"  alone  ", "alone", ""},
  };
  for (const auto& a : atoms) {
    auto [atom, rest] = imapNextAtom(a.text);
    EXPECT_EQ(atom, a.atom) << a.text;
    EXPECT_EQ(rest, a.rest) << a.text;
  }

  EXPECT_EQ(imapQuote(R"(pa"ss\word)"), R"("pa\"ss\\word")");
  EXPECT_EQ(imapQuote(""), R"("")");
  // Quoting and then unquoting must give back the same text, also when it starts and ends with
  // quotes of its own.
  for (std::string s : {"plain", R"(a"b)", R"(back\slash)", R"(\"both\")", ""})
    EXPECT_EQ(imapUnquote(imapQuote(s)), s);
  EXPECT_EQ(imapUnquote(R"(INBOX)"), "INBOX");
  // A single quote is too short to be a quoted string and stays as it is.
  EXPECT_EQ(imapUnquote(R"(")"), R"(")");
  // \n is not an IMAP escape, so the backslash survives.
  EXPECT_EQ(imapUnquote(R"("a\nb")"), R"(a\nb)");
}

// One session runs all the commands in order, because the tags expected at the end depend on how
// many were sent before.
TEST(IMAPSession, LoginListStatusAndFetch) {
  FakeIMAP server(session([](const std::string& cmd) -> std::string {
    if (cmd == R"(LIST "" "*")")
      return "* LIST (\\HasNoChildren \\Noselect) \"/\" \"Old Mail\"\r\n"
             "* LIST () NIL INBOX\r\n"
             "* LIST (\\HasNoChildren) \"/\" {9}\r\nLong\"Name\r\n"
             "* FLAGS (\\Seen)\r\n"
             "%s OK done\r\n";
    // 4294967295 is the largest uint32_t value, and HIGHESTMODSEQ is a name Status does not know
    // and must pass over.
    if (cmd == R"(STATUS "INBOX" (MESSAGES UNSEEN UIDVALIDITY))")
      return "* STATUS \"INBOX\" (MESSAGES 3 UNSEEN 1 UIDVALIDITY 4294967295 HIGHESTMODSEQ 7)\r\n%s OK\r\n";
    // Lower-case keywords must still match; "many" is no number and becomes 0, and UIDVALIDITY
    // without a value keeps its default 0.
    if (cmd == R"(STATUS "Odd" (MESSAGES UNSEEN UIDVALIDITY))")
      return "* status Odd (messages many UNSEEN 2 UIDVALIDITY)\r\n%s ok\r\n";
    if (cmd == R"(SELECT "INBOX")")
      return "* FLAGS (\\Seen \\Answered)\r\n* 2 EXISTS\r\n* 0 RECENT\r\n%s OK [READ-WRITE] done\r\n";
    if (cmd == R"(SELECT "Empty")") return "* 0 EXISTS\r\n%s OK [READ-WRITE] done\r\n";
    if (cmd == R"(SELECT "Gone")") return "%s NO Mailbox doesn't exist: Gone\r\n";
    // The second message gives its items in the other order with an empty flag list. EXPUNGE is
    // untagged data of another kind and must yield no message.
    if (cmd == "FETCH 1:* (FLAGS RFC822.SIZE)")
      return "* 1 FETCH (FLAGS (\\Seen \\Answered) RFC822.SIZE 2048)\r\n"
             "* 2 fetch (RFC822.SIZE 17 FLAGS ())\r\n"
             "* 3 EXPUNGE\r\n"
             "%s OK done\r\n";
    return "%s BAD unexpected\r\n";
  }));
  auto c = dialIMAP(plainTo(server, R"(us"er)", R"(pa\ss)"), kFive);
  ASSERT_TRUE(c) << c.error().Message();
  // Both the quote in the user name and the backslash in the password arrive escaped.
  EXPECT_EQ(server.received().at(0), R"(c001 LOGIN "us\"er" "pa\\ss")");

  auto list = (*c)->List();
  ASSERT_TRUE(list) << list.error().Message();
  // Four untagged lines were sent; the FLAGS line is not a folder.
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].Name, "Old Mail");
  EXPECT_EQ((*list)[0].Delimiter, "/");
  EXPECT_EQ((*list)[0].Attributes, (std::vector<std::string>{"\\HasNoChildren", "\\Noselect"}));
  EXPECT_EQ((*list)[1].Name, "INBOX");
  EXPECT_EQ((*list)[1].Delimiter, "");
  EXPECT_EQ((*list)[2].Name, "{9}Long\"Name");  // the literal marker stays in the text

  auto st = (*c)->Status("INBOX");
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(st->Messages, 3);
  EXPECT_EQ(st->Unseen, 1);
  EXPECT_EQ(st->UIDValidity, 4294967295u);
  auto odd = (*c)->Status("Odd");
  ASSERT_TRUE(odd) << odd.error().Message();
  EXPECT_EQ(odd->Messages, 0);
  EXPECT_EQ(odd->Unseen, 2);
  EXPECT_EQ(odd->UIDValidity, 0u);

  auto msgs = (*c)->Fetch("INBOX");
  ASSERT_TRUE(msgs) << msgs.error().Message();
  // Of three untagged lines only the two FETCH ones count.
  ASSERT_EQ(msgs->size(), 2u);
  EXPECT_EQ((*msgs)[0].Seq, 1);
  EXPECT_EQ((*msgs)[0].Size, 2048);
  EXPECT_EQ((*msgs)[0].Flags, (std::vector<std::string>{"\\Seen", "\\Answered"}));
  EXPECT_EQ((*msgs)[1].Seq, 2);
  EXPECT_EQ((*msgs)[1].Size, 17);
  EXPECT_TRUE((*msgs)[1].Flags.empty());

  auto empty = (*c)->Fetch("Empty");
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_TRUE(empty->empty());
  auto gone = (*c)->Fetch("Gone");
  ASSERT_FALSE(gone);
  // The server's status text after the tag is the whole error message.
  EXPECT_EQ(gone.error().Message(), "NO Mailbox doesn't exist: Gone");
  // A failed command leaves the client usable; a line break is never sent.
  auto again = (*c)->Status("INBOX");
  ASSERT_TRUE(again) << again.error().Message();
  // cmd refuses this before numbering it, so the next command sent, LOGOUT, is c010 and not c011.
  auto injected = (*c)->Status("INBOX\r\nc999 DELETE INBOX");
  ASSERT_FALSE(injected);
  (*c)->Close();
  (*c)->Close();

  // Read after Close, which waits for the LOGOUT answer, so the server has seen every command by
  // then.
  std::vector<std::string> got = server.received();
  std::vector<std::string> want = {
      R"(c001 LOGIN "us\"er" "pa\\ss")",
      R"(c002 LIST "" "*")",
      R"(c003 STATUS "INBOX" (MESSAGES UNSEEN UIDVALIDITY))",
      R"(c004 STATUS "Odd" (MESSAGES UNSEEN UIDVALIDITY))",
      R"(c005 SELECT "INBOX")",
      "c006 FETCH 1:* (FLAGS RFC822.SIZE)",
      R"(c007 SELECT "Empty")",
      R"(c008 SELECT "Gone")",
      R"(c009 STATUS "INBOX" (MESSAGES UNSEEN UIDVALIDITY))",
      "c010 LOGOUT",
  };
  // Comparing the full list also shows what was not sent: no FETCH follows the SELECT of the empty
  // folder, and the second Close adds no second LOGOUT.
  EXPECT_EQ(got, want);
}

TEST(IMAPSession, LiteralsUpToOneMebibyteAndNoMore) {
  // Exactly kIMAPMaxLiteral bytes. It is declared before the server because the script captures it
  // by reference.
  const std::string body(1048576, 'x');
  FakeIMAP server(session([&](const std::string& cmd) -> std::string {
    if (cmd == "NOOP WHOLE") return "* 1 FETCH (BODY[] {1048576}\r\n" + body + ")\r\n%s OK\r\n";
    if (cmd == "NOOP HUGE") return "* 1 FETCH (BODY[] {1048577}\r\n" + body + "y)\r\n%s OK\r\n";
    return "%s BAD\r\n";
  }));
  auto c = dialIMAP(plainTo(server), kFive);
  ASSERT_TRUE(c) << c.error().Message();
  imapAnswer whole = (*c)->cmd("NOOP WHOLE");
  ASSERT_FALSE(whole.Err) << whole.Err.Message();
  ASSERT_EQ(whole.Lines.size(), 1u);
  // The line break after the marker is gone, and the closing parenthesis from the next physical
  // line is joined on.
  EXPECT_EQ(whole.Lines[0], "1 FETCH (BODY[] {1048576}" + body + ")");
  // Comes last on this connection: the refused literal stays unread in the stream, so a later
  // answer could not be told from it.
  imapAnswer huge = (*c)->cmd("NOOP HUGE");
  ASSERT_TRUE(huge.Err);
  EXPECT_EQ(huge.Err.Message(), "refusing a 1048577-byte literal in a response");
}

// NOOP gets only a "+ " line and no tagged answer, so the stream is clean for CHECK, which shows
// that the client can go on after the error.
TEST(IMAPSession, ServerAnswersTheClientDoesNotExpect) {
  FakeIMAP server(session([](const std::string& cmd) -> std::string {
    if (cmd == "NOOP") return "+ send more\r\n";
    // The first line carries neither "* ", "+ " nor the tag and must be skipped; the lower-case ok
    // still counts as success.
    if (cmd == "CHECK") return "noise before the answer\r\n%s ok done\r\n";
    return "%s NO [CANNOT] not here\r\n";
  }));
  auto c = dialIMAP(plainTo(server), kFive);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ((*c)->cmd("NOOP").Err.Message(), "unexpected continuation request: send more");
  EXPECT_FALSE((*c)->cmd("CHECK").Err);
}

TEST(IMAPSession, TagsWidenFromOneThousand) {
  FakeIMAP server(session([](const std::string&) -> std::string { return "%s OK\r\n"; }));
  auto c = dialIMAP(plainTo(server), kFive);
  ASSERT_TRUE(c) << c.error().Message();
  // LOGIN took c001, so the command sent in round i has number i.
  for (int i = 2; i <= 1001; i++) ASSERT_FALSE((*c)->cmd("NOOP").Err) << i;
  std::vector<std::string> got = server.received();
  // One LOGIN and 1000 NOOPs. The entry at index k has number k + 1, so index 999 is the first
  // with four digits.
  ASSERT_EQ(got.size(), 1001u);
  EXPECT_EQ(got[998], "c999 NOOP");
  EXPECT_EQ(got[999], "c1000 NOOP");
  EXPECT_EQ(got[1000], "c1001 NOOP");
}

// In each case the server answers just the first command, which is LOGIN in plain mode and
// STARTTLS otherwise. The upper-case mode also checks that case is ignored.
TEST(IMAPDial, LoginAndStartTLSFailures) {
  struct Case {
    std::string security, answer, want;
  } cases[] = {
      {"plain", "NO [AUTHENTICATIONFAILED] Authentication failed.",
       "login as info@example.com failed: NO [AUTHENTICATIONFAILED] Authentication failed."},
      {"STARTTLS", "BAD not now", "STARTTLS refused: BAD not now"},
      {"starttls", "OK begin", "TLS handshake: "},
  };
  for (const auto& c : cases) {
    FakeIMAP server([&](Peer& p) {
      p.send("* OK ready\r\n");
      std::string l = p.line();
      p.send(Peer::tag(l) + " " + c.answer + "\r\n");
      if (!c.answer.starts_with("OK")) p.drain();  // else close at once: the handshake meets the end
    });
    liveIMAPCredential cred = plainTo(server);
    cred.Security = c.security;
    auto cl = dialIMAP(cred, kFive);
    ASSERT_FALSE(cl) << c.security;
    const std::string prefix = "imap 127.0.0.1:" + std::to_string(server.port()) + ": ";
    // Only the start is compared, since the text after "TLS handshake: " depends on how the closed
    // connection is reported.
    EXPECT_TRUE(cl.error().Message().starts_with(prefix + c.want)) << cl.error().Message();
    // The password must not turn up in an error, even when the login itself failed.
    EXPECT_EQ(cl.error().Message().find("secret"), std::string::npos);
    // With STARTTLS, the first command on the wire must not be the LOGIN.
    EXPECT_EQ(server.received().at(0), c.security == "plain" ? R"(c001 LOGIN "info@example.com" "secret")"
                                                              : "c001 STARTTLS");
  }
}

TEST(IMAPDial, ModesPortsAndAddresses) {
  // Nothing listens on these ports of loopback: the refusal names the address.
  struct Case {
    std::string host, security;
    // 0 asks for the mode's default: 993 for the modes that start with TLS and 143 for starttls
    // and none.
    int64_t port;
    std::string addr;
  } cases[] = {
      {"127.0.0.1", "", 0, "127.0.0.1:993"},      {"127.0.0.1", "tls", 0, "127.0.0.1:993"},
      {"127.0.0.1", "ssl-noverify", 0, "127.0.0.1:993"}, {"127.0.0.1", "IMAPS", 0, "127.0.0.1:993"},
      {"127.0.0.1", "starttls", 0, "127.0.0.1:143"}, {"127.0.0.1", "none", 0, "127.0.0.1:143"},
      {"::1", "plain", 1, "[::1]:1"},               {"127.0.0.1", "ssl", 1, "127.0.0.1:1"},
  };
  for (const auto& c : cases) {
    // The connect fails before any login, so the user and password here are mere fillers.
    auto cl = dialIMAP({.Host = c.host, .Port = c.port, .User = "u", .Pass = "p", .Security = c.security},
                       base::Duration(2 * base::Duration::Second));
    ASSERT_FALSE(cl) << c.security;
    EXPECT_TRUE(cl.error().Message().starts_with("imap " + c.addr + ": ")) << cl.error().Message();
  }

  FakeIMAP server([](Peer& p) { p.send("* OK ready\r\n"); });
  // An unknown mode must be refused before any connection is made, which the accept count below
  // checks.
  auto smtp = dialIMAP({.Host = "127.0.0.1", .Port = server.port(), .Security = "smtp"}, kFive);
  ASSERT_FALSE(smtp);
  EXPECT_EQ(smtp.error().Message(), R"(unknown IMAP security mode "smtp" (ssl, ssl-noverify, starttls or plain))");
  // Gives the server time to accept a connection if one had been made; without the pause a count
  // of 0 would prove little.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(server.accepted(), 0);
}

TEST(IMAPDial, SilentServerMeetsTheDeadline) {
  // Stalls the client while it waits for the greeting; the second server stalls it at the answer
  // to LOGIN, after the deadline has been armed anew.
  FakeIMAP greeting_never([](Peer& p) { p.drain(); });
  FakeIMAP login_never([](Peer& p) {
    p.send("* OK ready\r\n");
    p.drain();
  });
  for (FakeIMAP* s : {&greeting_never, &login_never}) {
    const auto start = std::chrono::steady_clock::now();
    auto c = dialIMAP(plainTo(*s), base::Duration(300 * base::Duration::Millisecond));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(c);
    EXPECT_NE(c.error().Message().find("i/o timeout"), std::string::npos) << c.error().Message();
    // The lower bound shows that the client really waited, with 10 ms of slack for the 300 ms
    // limit. The upper one leaves room for a slow machine.
    EXPECT_GE(took, std::chrono::milliseconds(290));
    EXPECT_LT(took, std::chrono::milliseconds(1500));
  }
}

}  // namespace
}  // namespace kelvra::livemig
