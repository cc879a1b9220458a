/*
 * Feeds fixed syslog lines to MailParser and compares both the events it returns and the state it
 * gathers over a pass: limit hits, sender profiles, tracked messages and the queue in flight. The
 * main test runs the journal table through one parser in order, since a delivery takes its sender
 * and size from an earlier qmgr line with the same queue id. The other tests run the table without
 * a local-domain predicate, restore a stored queue, fill the caps, and call the merge and
 * field-cutting helpers directly.
 */
#include "stats/mailparse.hpp"
#include "stats/mailtrack_testing.hpp"

#include <gtest/gtest.h>

#include <set>

namespace kelvra::stats {
namespace {

using testing::At;

// Builds a parser that takes three names as local. Two unrelated ones, example.com and shop.test,
// let a single message touch two local domains; mx.example.com stands in the set itself because
// the lookup compares whole names and example.com would not cover it.
MailParser localParser() {
  // Static, so the set outlives the call and the lambda can use it without a capture.
  static const std::set<std::string, std::less<>> kLocal = {"example.com", "shop.test", "mx.example.com"};
  return MailParser([](std::string_view d) { return kLocal.contains(d); });
}

// Renders events as "domain kind bytes time" joined by "; ", so one string comparison checks their
// number, order and content.
std::string events(const std::vector<mailEvent>& es) {
  std::string out;
  for (const mailEvent& e : es) {
    if (!out.empty()) out += "; ";
    out += e.Domain + " " + e.Kind + " " + std::to_string(e.Bytes) + " " + e.At.RFC3339();
  }
  return out;
}

// One pass's journal in order: each line with the events it must yield.
struct lineCase {
  const char* line;
  const char* want;
};
// The order matters: qmgr's size=1234 for 3F2A1B0C9D is what gives its later "sent" 1234 bytes. A
// new line can also shift the totals checked in JournalTable; one more refusal to a local
// recipient before 08:05:02 would turn the key rejected-080502-3 into rejected-080502-4.
constexpr lineCase kJournal[] = {
    // A submission with a login: the smtpd note comes before the announcement.
    {"2026-08-07T10:00:00+02:00 mx postfix/submission/smtpd[812]: 3F2A1B0C9D: client=laptop.example.net[203.0.113.5], "
     "sasl_method=PLAIN, sasl_username=Alice@Example.COM",
     ""},
    {"2026-08-07T08:00:01+00:00 mx postfix/cleanup[813]: 3F2A1B0C9D: message-id=<a1@example.com>", ""},
    {"2026-08-07T08:00:01+00:00 mx postfix/qmgr[99]: 3F2A1B0C9D: from=<Alice@example.com>, size=1234, nrcpt=3 (queue "
     "active)",
     ""},
    {"2026-08-07T08:00:02+00:00 mx postfix/smtp[900]: 3F2A1B0C9D: to=<bob@remote.org>, relay=mx.remote.org[198.51.100.7]:25, "
     "delay=1.2, delays=0.1/0/0.5/0.6, dsn=2.0.0, status=sent (250 2.0.0 Ok: queued as 9A8B)",
     "example.com sent 1234 2026-08-07T08:00:02Z"},
    // Local to another local domain through lmtp: received only, tracked both ways.
    {"2026-08-07T08:00:02+00:00 mx postfix/lmtp[901]: 3F2A1B0C9D: to=<Carol@Shop.test>, relay=mx[private/dovecot-lmtp], "
     "delay=0.3, dsn=2.0.0, status=sent (250 2.0.0 <carol@shop.test> Saved)",
     "shop.test received 1234 2026-08-07T08:00:02Z"},
    {"2026-08-07T08:00:03+00:00 mx postfix/smtp[900]: 3F2A1B0C9D: to=<dave@far.example>, relay=none, delay=2, dsn=4.4.1, "
     "status=deferred (connect to far.example[192.0.2.1]:25: Connection refused)",
     "example.com deferred 0 2026-08-07T08:00:03Z"},
    // Same domain on both sides: tracked once, as "out".
    {"2026-08-07T08:00:03+00:00 mx postfix/virtual[902]: 3F2A1B0C9D: to=<eve@example.com>, relay=virtual, delay=0.1, "
     "dsn=2.0.0, status=sent (delivered to maildir)",
     "example.com received 1234 2026-08-07T08:00:03Z"},
    {"2026-08-07T08:00:04+00:00 mx postfix/qmgr[99]: 3F2A1B0C9D: removed", ""},
    // PHP's mail(): uid from pickup, the script from the cleanup warning.
    {"2026-08-07T08:01:00+00:00 mx postfix/pickup[700]: 4B5C6D7E8F: uid=1001 from=<shop@shop.test>", ""},
    {"2026-08-07T08:01:00+00:00 mx postfix/cleanup[813]: 4B5C6D7E8F: warning: header X-PHP-Originating-Script: "
     "1001:mailer.php from local; from=<shop@shop.test> to=<x@remote.org>: kelvra-script: 1001:\tmail\x01" "er.php ",
     ""},
    {"2026-08-07T08:01:01+00:00 mx postfix/qmgr[99]: 4B5C6D7E8F: from=<shop@shop.test>, size=500, nrcpt=1 (queue "
     "active)",
     ""},
    {"2026-08-07T08:01:02+00:00 mx postfix/smtp[903]: 4B5C6D7E8F: to=<x@remote.org>, relay=mx.remote.org[198.51.100.7]:25, "
     "delay=1, dsn=5.1.1, status=bounced (host mx.remote.org said: 550 5.1.1 user unknown (in reply to RCPT TO))",
     "shop.test bounced 0 2026-08-07T08:01:02Z"},
    // Outside sender, local recipient bounced: counted against the recipient.
    {"2026-08-07T08:02:00+00:00 mx postfix/qmgr[99]: 5A5A5A5A5A: from=<news@outside.org>, size=900, nrcpt=1 (queue "
     "active)",
     ""},
    {"2026-08-07T08:02:01+00:00 mx postfix/local[904]: 5A5A5A5A5A: to=<root@mx.example.com>, relay=local, delay=0.1, "
     "dsn=5.2.2, status=bounced (cannot update mailbox)",
     "mx.example.com bounced 0 2026-08-07T08:02:01Z"},
    // Unknown queue id: smtp "sent" yields nothing, lmtp "sent" yields received with no bytes.
    {"2026-08-07T08:03:00+00:00 mx postfix/smtp[905]: ABCDEF0123: to=<a@remote.org>, relay=r, delay=1, dsn=2.0.0, "
     "status=sent (250 ok)",
     ""},
    {"2026-08-07T08:03:01+00:00 mx postfix/lmtp[905]: ABCDEF0124: to=<frank@shop.test>, relay=r, delay=1, dsn=2.0.0, "
     "status=sent (250 ok)",
     "shop.test received 0 2026-08-07T08:03:01Z"},
    // A status not listed, and a qmgr line that also holds status=.
    {"2026-08-07T08:03:02+00:00 mx postfix/smtp[905]: ABCDEF0124: to=<frank@shop.test>, status=deliverable (ok)", ""},
    {"2026-08-07T08:03:03+00:00 mx postfix/qmgr[99]: ABCDEF0125: from=<>, status=sent, nrcpt=1", ""},
    // Rejections without and with a queue id; a non-local recipient uses no number.
    {"2026-08-07T08:04:00+00:00 mx postfix/smtpd[300]: NOQUEUE: reject: RCPT from unknown[192.0.2.9]: 554 5.7.1 "
     "<carol@shop.test>: Relay access denied; from=<spam@bad.example> to=<carol@shop.test> proto=ESMTP helo=<bad>",
     "shop.test rejected 0 2026-08-07T08:04:00Z"},
    {"2026-08-07T08:04:00+00:00 mx postfix/smtpd[300]: NOQUEUE: reject: RCPT from unknown[192.0.2.9]: 554 5.7.1 "
     "<x@nowhere.example>: Relay access denied; from=<spam@bad.example> to=<x@nowhere.example> proto=ESMTP",
     ""},
    {"2026-08-07T08:04:00+00:00 mx postfix/cleanup[301]: 6C6C6C6C6C: reject: header Subject: win from "
     "unknown[192.0.2.9]; from=<spam@bad.example> to=<Carol@shop.test> proto=ESMTP: 5.7.1 content rejected",
     "shop.test rejected 0 2026-08-07T08:04:00Z"},
    // The limit texts; the hourly one wins when both stand in a line, and a
    // refusal to a local recipient also counts as rejected.
    {"2026-08-07T08:05:00+00:00 mx postfix/smtpd[302]: NOQUEUE: milter-reject: RCPT from localhost[127.0.0.1]: 451 "
     "4.7.1 Kelvra: hourly sending limit reached, please try again later; from=<Shop@Shop.test> to=<x@remote.org> "
     "proto=ESMTP helo=<web>",
     ""},
    {"2026-08-07T08:05:01+00:00 mx postfix/smtpd[302]: NOQUEUE: milter-reject: RCPT from localhost[127.0.0.1]: 451 "
     "4.7.1 Kelvra: sending too fast, please try again shortly Kelvra: hourly sending limit reached, please try again "
     "later; from=<shop@shop.test> to=<y@remote.org> proto=ESMTP",
     ""},
    {"2026-08-07T08:05:02+00:00 mx postfix/smtpd[302]: NOQUEUE: milter-reject: RCPT from localhost[127.0.0.1]: 451 "
     "4.7.1 Kelvra: sending too fast, please try again shortly; from=<shop@shop.test> to=<eve@example.com> "
     "proto=ESMTP",
     "example.com rejected 0 2026-08-07T08:05:02Z"},
    {"2026-08-07T08:05:03+00:00 mx postfix/smtpd[302]: NOQUEUE: milter-reject: RCPT from localhost[127.0.0.1]: 451 "
     "4.7.1 Kelvra: sending too fast, please try again shortly; to=<z@remote.org> proto=ESMTP",
     ""},
    // Rspamd actions.
    {"2026-08-07T08:06:00+00:00 mx rspamd[400]: <a1b2c3>; task; rspamd_task_write_log: id: <m1@x>, qid: <7D7D7D>, "
     "ip: 192.0.2.9, action: add header, rcpt: <carol@shop.test>",
     "shop.test spam 0 2026-08-07T08:06:00Z"},
    {"2026-08-07T08:06:01+00:00 mx rspamd[400]: <a1b2c4>; task; action: soft reject, rcpt: <carol@shop.test>",
     "shop.test spam 0 2026-08-07T08:06:01Z"},
    {"2026-08-07T08:06:02+00:00 mx rspamd[400]: <a1b2c5>; task; action: no action, rcpt: <carol@shop.test>", ""},
    {"2026-08-07T08:06:03+00:00 mx rspamd[400]: <a1b2c6>; task; action: greylist, rcpt: <carol@shop.test>", ""},
    {"2026-08-07T08:06:04+00:00 mx rspamd[400]: <a1b2c7>; task; action: reject, rcpt: <x@remote.org>", ""},
    // Rspamd 3.4's own line, as Debian 12's rspamd writes it (recorded in the
    // test bed), and its other verdicts.
    {"2026-08-07T08:06:05+00:00 mx rspamd[74]: 2026-08-07 08:06:05 #74(normal) <d19e64>; task; rspamd_task_write_log: "
     "id: <undef>, ip: 203.0.113.5, from: <alice@example.com>, (default: T (add header): [6.19/15.00] "
     "[MISSING_MID(2.50){},FORGED_SENDER(0.30){a@example.com;alice@example.com;},MIME_TRACE(0.00){0:+;}]), len: 64, "
     "time: 6.795ms, dns req: 0, digest: <068911145b4069058fed1e24c7182130>, rcpts: <carol@shop.test>, "
     "mime_rcpts: <carol@shop.test>",
     "shop.test spam 0 2026-08-07T08:06:05Z"},
    {"2026-08-07T08:06:06+00:00 mx rspamd[74]: <b22753>; task; rspamd_task_write_log: id: <undef>, ip: 203.0.113.5, "
     "from: <a@remote.org>, (default: S (reject): [15.00/15.00] [GTUBE(0.00){}]), len: 127, time: 72.313ms, "
     "dns req: 0, digest: <4db4>, rcpts: <carol@shop.test,dave@shop.test,Eve@Example.com,x@remote.org>, "
     "mime_rcpts: <carol@shop.test>, forced: reject \"Gtube pattern\"; score=15.00 (set by GTUBE)",
     "shop.test spam 0 2026-08-07T08:06:06Z; example.com spam 0 2026-08-07T08:06:06Z"},
    {"2026-08-07T08:06:07+00:00 mx rspamd[74]: <c1>; task; rspamd_task_write_log: id: <undef>, (default: F (no action): "
     "[0.10/15.00] [ARC_NA(0.00){}]), len: 64, digest: <0689>, rcpts: <carol@shop.test>, mime_rcpts: <carol@shop.test>",
     ""},
    {"2026-08-07T08:06:08+00:00 mx rspamd[74]: <c2>; task; rspamd_task_write_log: id: <undef>, (default: F (greylist): "
     "[4.10/15.00] []), len: 64, digest: <0689>, rcpts: <carol@shop.test>", ""},
    {"2026-08-07T08:06:09+00:00 mx rspamd[74]: <c3>; task; rspamd_task_write_log: id: <undef>, (default: T (soft reject): "
     "[9.00/15.00] []), len: 64, digest: <0689>, mime_rcpts: <carol@shop.test>", ""},
    {"2026-08-07T08:06:10+00:00 mx rspamd[74]: <c4>; task; rspamd_task_write_log: id: <undef>, (default: T (rewrite "
     "subject): [9.00/15.00] []), len: 64, digest: <0689>, rcpts: <x@remote.org>, mime_rcpts: <carol@shop.test>", ""},
    // Dovecot, other programs, offsets without a colon, long queue ids.
    {"2026-08-07T08:07:00+00:00 mx dovecot[500]: lmtp(carol@shop.test)<1><x>: msgid=<a1>: saved mail to INBOX", ""},
    {"2026-08-07T08:07:00+00:00 mx sshd[501]: 3F2A1B0C9E: to=<a@shop.test>, status=sent (ok)", ""},
    {"2026-08-07T10:07:00+0200 mx postfix/lmtp[901]: ABCDEF0124: to=<frank@shop.test>, status=sent (ok)", ""},
    {"2026-08-07T08:07:01+00:00 mx postfix/lmtp[901]: 4Zk3x81bRtz9Wl: to=<frank@shop.test>, status=sent (ok)", ""},
    {" 2026-08-07T08:07:01+00:00 mx postfix/lmtp[901]: ABCDEF0124: to=<frank@shop.test>, status=sent (ok)", ""},
    {"2026-08-07T08:07:01Z mx", ""},
    {"", ""},
    // A delivery to a list's internal address: tracked under the list's own
    // address; "localhost.mlmmj" is not local, the sender's side counts.
    {"2026-08-07T08:08:00+00:00 mx postfix/qmgr[99]: 8E8E8E8E8E: from=<alice@example.com>, size=77, nrcpt=1 (queue "
     "active)",
     ""},
    {"2026-08-07T08:08:01+00:00 mx postfix/pipe[906]: 8E8E8E8E8E: to=<shop.test--news@localhost.mlmmj>, relay=mlmmj, "
     "delay=0.1, dsn=2.0.0, status=sent (delivered via mlmmj service)",
     "example.com sent 77 2026-08-07T08:08:01Z"},
    // Postfix instances: postfix-out/smtp is "smtp".
    {"2026-08-07T08:09:00+00:00 mx postfix-out/smtp[907]: 8E8E8E8E8E: to=<b@remote.org>, relay=r, dsn=2.0.0, "
     "status=sent (ok)",
     "example.com sent 77 2026-08-07T08:09:00Z"},
};

TEST(MailParser, JournalTable) {
  MailParser p = localParser();
  for (const lineCase& c : kJournal) EXPECT_EQ(events(p.Line(c.line)), c.want) << c.line;

  // Limit hits: case folded, hour beats burst in one line, no sender no hit.
  std::vector<std::string> keys;
  for (const auto& [k, h] : p.limitHits()) keys.push_back(k + " " + std::to_string(h.Count) + " " + h.Domain);
  EXPECT_EQ(keys, (std::vector<std::string>{"2026-08-07|burst|shop@shop.test 1 shop.test",
                                            "2026-08-07|hour|shop@shop.test 2 shop.test"}));
  const LimitHit& hour = p.limitHits().at("2026-08-07|hour|shop@shop.test");
  EXPECT_EQ(hour.FirstAt, "2026-08-07T08:05:00Z");
  EXPECT_EQ(hour.LastAt, "2026-08-07T08:05:01Z");

  // Sender profiles: the login came first (no "script"), the PHP mail did not.
  ASSERT_EQ(p.senders().size(), 2u);
  const SenderProfile& alice = p.senders().at("2026-08-07|alice@example.com");
  // The announcements of 3F2A1B0C9D and 8E8E8E8E8E. The first has nrcpt=3 and still counts as one
  // message.
  EXPECT_EQ(alice.Messages, 2);
  EXPECT_EQ(alice.Script, 1);  // the second message had no login
  EXPECT_EQ(alice.AuthUsers, std::vector<std::string>{"alice@example.com"});
  EXPECT_EQ(alice.ClientIPs, std::vector<std::string>{"203.0.113.5"});
  const SenderProfile& shop = p.senders().at("2026-08-07|shop@shop.test");
  EXPECT_EQ(shop.Script, 1);
  EXPECT_EQ(shop.UIDs, std::vector<std::string>{"1001"});
  // The value after "kelvra-script:" holds a tab, a \x01 and a trailing space. With those dropped
  // it equals the plain name in the header warning, so a single entry results.
  EXPECT_EQ(shop.Scripts, std::vector<std::string>{"1001:mailer.php"});
  EXPECT_EQ(shop.FirstAt.RFC3339(), "2026-08-07T08:01:01Z");

  // Tracking.
  const auto& t = p.tracked();
  const TrackedMessage& out = t.at("example.com|2026-08-07|3F2A1B0C9D");
  EXPECT_EQ(out.Direction, "out");
  EXPECT_EQ(out.From, "alice@example.com");
  EXPECT_EQ(out.Size, 1234);
  EXPECT_EQ(out.Status, "deferred");
  ASSERT_EQ(out.Recipients.size(), 4u);
  EXPECT_EQ(out.Recipients[0].Relay, "mx.remote.org[198.51.100.7]:25");
  EXPECT_EQ(out.Recipients[0].Reason, "250 2.0.0 Ok: queued as 9A8B");
  EXPECT_EQ(out.Recipients[1].To, "carol@shop.test");
  // The announcement's moment, not that of the smtpd note before it, whose 10:00:00+02:00 is
  // 08:00:00 in UTC.
  EXPECT_EQ(out.At.RFC3339(), "2026-08-07T08:00:01Z");
  EXPECT_EQ(t.at("shop.test|2026-08-07|3F2A1B0C9D").Direction, "in");
  EXPECT_EQ(t.count("shop.test|2026-08-07|ABCDEF0124"), 1u);  // only the "in" side of an unknown id
  // With no announcement for this id, the delivery's own time is used. The later lines for
  // ABCDEF0124 leave it alone: status=deliverable is not a listed status, and the offset without a
  // colon and the leading space make the others yield nothing.
  EXPECT_EQ(t.at("shop.test|2026-08-07|ABCDEF0124").At.RFC3339(), "2026-08-07T08:03:01Z");
  EXPECT_EQ(t.at("shop.test|2026-08-07|4B5C6D7E8F").Status, "bounced");
  EXPECT_EQ(t.at("mx.example.com|2026-08-07|5A5A5A5A5A").Direction, "in");
  EXPECT_EQ(t.at("example.com|2026-08-07|8E8E8E8E8E").Recipients[0].To, "news@shop.test");
  // A refusal is keyed by its time of day and a running number in place of a queue id. The number
  // does not restart with the second: 08:04:00 takes 1 and 2, and 08:05:02 takes 3. The cleanup
  // refusal takes 2 though its line has the id 6C6C6C6C6C.
  const TrackedMessage& rej = t.at("shop.test|2026-08-07|rejected-080400-1");
  EXPECT_EQ(rej.Status, "rejected");
  EXPECT_EQ(rej.From, "spam@bad.example");
  EXPECT_EQ(rej.Recipients[0].DSN, "5.7.1");
  EXPECT_EQ(rej.Recipients[0].Reason, "RCPT from unknown[192.0.2.9]: 554 5.7.1 <carol@shop.test>: Relay access denied");
  EXPECT_TRUE(t.contains("shop.test|2026-08-07|rejected-080400-2"));  // the non-local one used no number
  EXPECT_EQ(t.at("example.com|2026-08-07|rejected-080502-3").Recipients[0].Reason,
            "RCPT from localhost[127.0.0.1]: 451 4.7.1 Kelvra: sending too fast, please try again shortly");

  // The queue: removed messages are gone, the null sender is kept empty.
  const QueueTable q = p.InFlight();
  EXPECT_FALSE(q.contains("3F2A1B0C9D"));
  ASSERT_TRUE(q.contains("ABCDEF0125"));
  EXPECT_EQ(q.at("ABCDEF0125").Sender, "");
  EXPECT_EQ(q.at("ABCDEF0125").Size, 0);
  // Bounced but with no "removed" line from qmgr, so the entry stays. A final delivery status
  // alone does not empty the queue.
  EXPECT_EQ(q.at("4B5C6D7E8F").Size, 500);
}

// A default-built parser knows no local domain, so the lines that yielded events above yield none
// and nothing is profiled or tracked. Limit hits do not depend on the predicate and come to the
// same number of keys.
TEST(MailParser, NoPredicateCountsNothingButLimitHits) {
  MailParser p;
  for (const lineCase& c : kJournal) EXPECT_TRUE(p.Line(c.line).empty());
  EXPECT_TRUE(p.senders().empty());
  EXPECT_TRUE(p.tracked().empty());
  EXPECT_EQ(p.limitHits().size(), 2u);
}

TEST(MailParser, RestoreAndCaps) {
  MailParser p = localParser();
  // The second entry is exactly 144 hours old at the moment given to Restore and is kept; the
  // first is one second older and is dropped. The age limit is therefore inclusive.
  QueueTable stored = {{"AAAA1", {"old@example.com", 10, At("2026-08-01T07:59:59Z")}},
                       {"AAAA2", {"kept@example.com", 20, At("2026-08-01T08:00:00Z")}}};
  p.Restore(stored, At("2026-08-07T08:00:00Z"));
  EXPECT_EQ(p.InFlight().size(), 1u);
  // A restored entry gives the delivery its sender and size.
  EXPECT_EQ(events(p.Line("2026-08-07T09:00:00+00:00 mx postfix/smtp[1]: AAAA2: to=<a@remote.org>, status=sent (ok)")),
            "example.com sent 20 2026-08-07T09:00:00Z");

  // The queue holds 20000; a full queue neither stores nor replaces.
  MailParser full = localParser();
  // One more than the queue cap. Each id is new, from 100000 to 104E20 in upper-case hex, and so
  // is each sender, so the loop overruns both the queue cap and the sender cap.
  for (int i = 0; i < 20001; i++) {
    char line[200];
    snprintf(line, sizeof line, "2026-08-07T09:00:00+00:00 mx postfix/qmgr[1]: %X: from=<u%d@example.com>, size=1",
             0x100000 + i, i);
    full.Line(line);
  }
  EXPECT_EQ(full.InFlight().size(), 20000u);
  full.Line("2026-08-07T09:00:01+00:00 mx postfix/qmgr[1]: 100000: from=<other@example.com>, size=9");
  EXPECT_EQ(full.InFlight().at("100000").Sender, "u0@example.com");
  EXPECT_EQ(full.senders().size(), 2000u);  // the 2001st sender of the pass is not counted

  // 500 new limit-hit keys; later refusals of those still count.
  MailParser hits;
  // Makes 501 distinct keys, s0 to s500, so the last one finds the table full. limitHit is called
  // directly, which needs no journal line and no local domain.
  for (int i = 0; i < 501; i++) hits.limitHit(At("2026-08-07T09:00:00Z"), "s" + std::to_string(i) + "@a.test", "hour");
  // s0 has a key already, so the full table does not stop its count from going from 1 to 2.
  hits.limitHit(At("2026-08-07T09:00:05Z"), "s0@a.test", "hour");
  EXPECT_EQ(hits.limitHits().size(), 500u);
  EXPECT_EQ(hits.limitHits().at("2026-08-07|hour|s0@a.test").Count, 2);
}

TEST(MailParser, EvidenceAndTrackingRules) {
  MailParser p = localParser();
  for (int i = 0; i < 6; i++) {
    const std::string id = "C0C0" + std::to_string(i);
    // Addresses come in descending order, .9 down to .4, so that sorting and the cap can be told
    // apart below.
    p.Line("2026-08-07T23:59:00+00:00 mx postfix/smtpd[1]: " + id + ": client=host[198.51.100." +
           std::to_string(9 - i) + "]");
    p.Line("2026-08-07T23:59:00+00:00 mx postfix/qmgr[1]: " + id + ": from=<a@example.com>, size=1");
  }
  // Two minutes later but on the next UTC day, so it starts a second profile and leaves the counts
  // of day1 at six.
  p.Line("2026-08-08T00:01:00+00:00 mx postfix/qmgr[1]: D0D0: from=<a@example.com>, size=1");
  const SenderProfile& day1 = p.senders().at("2026-08-07|a@example.com");
  // Five addresses are kept. The sixth to arrive, .4, is left out although it would sort first, so
  // the cap goes by arrival and the order by text.
  EXPECT_EQ(day1.ClientIPs, (std::vector<std::string>{"198.51.100.5", "198.51.100.6", "198.51.100.7", "198.51.100.8",
                                                      "198.51.100.9"}));
  // The smtpd notes gave a client address but no sasl_username, so all six messages count as sent
  // without a login.
  EXPECT_EQ(day1.Script, 6);
  EXPECT_TRUE(p.senders().contains("2026-08-08|a@example.com"));

  // A deferred recipient later delivered: "accepted" again, with the last relay.
  TrackedMessage m;
  upsert(m, {.To = "Bob@X.org", .Status = "deferred", .Relay = "first", .Reason = "try later"});
  upsert(m, {.To = "bob@x.org", .Status = "accepted", .Relay = "second"});
  ASSERT_EQ(m.Recipients.size(), 1u);
  EXPECT_EQ(m.Status, "accepted");
  EXPECT_EQ(m.Recipients[0].Relay, "second");
  // The new state replaces the old one whole: its empty Reason clears "try later".
  EXPECT_EQ(m.Recipients[0].Reason, "");
  // One character over the cap: 300 are kept and the ellipsis is added on top of them.
  upsert(m, {.To = "c@x.org", .Status = "bounced", .Reason = std::string(301, 'r')});
  EXPECT_EQ(m.Status, "bounced");
  EXPECT_EQ(m.Recipients[1].Reason, std::string(300, 'r') + "\u2026");

  // The stored record has times and nothing else, so the merge has to take the earlier At, the
  // later UpdatedAt, and the incoming sender where it had none.
  TrackedMessage stored{.At = At("2026-08-07T10:00:00Z"), .UpdatedAt = At("2026-08-07T10:00:00Z")};
  merge(stored, TrackedMessage{.Direction = "in", .At = At("2026-08-07T09:00:00Z"),
                               .UpdatedAt = At("2026-08-07T11:00:00Z"), .From = "f@x.org", .Size = 5,
                               .Recipients = {{.To = "r@x.org", .Status = "rejected"}}});
  EXPECT_EQ(stored.At.RFC3339(), "2026-08-07T09:00:00Z");
  EXPECT_EQ(stored.UpdatedAt.RFC3339(), "2026-08-07T11:00:00Z");
  EXPECT_EQ(stored.From, "f@x.org");
  // The incoming message has no Status of its own. "rejected" is worked out from its recipient, so
  // a merge derives the status from the recipient list.
  EXPECT_EQ(stored.Status, "rejected");
}

TEST(MailFields, JournalMoments) {
  // Every moment the parser reads equals what the RFC 3339 reader makes of
  // it, in UTC; the ones that reader refuses, and colon-less offsets, split
  // to nothing.
  for (const char* m : {"2026-08-07T10:00:00+02:00", "2026-08-07T00:30:00-05:30", "2024-02-29T23:59:59Z",
                        "1999-12-31T23:59:59.123456+00:00", "2026-01-01T00:00:00.5Z", "2100-03-01T12:00:00+14:00"}) {
    const std::string line = std::string(m) + " mx postfix/smtp[1]: x";  // the split's views point into it
    auto l = splitJournal(line);
    ASSERT_TRUE(l) << m;
    // Compares instants, not text. 2026-08-07T00:30:00-05:30 must come out as 06:00:00Z, and
    // 2100-03-01T12:00:00+14:00 as 2100-02-28T22:00:00Z, which crosses into February of a year
    // that has no leap day.
    EXPECT_TRUE(l->At.Equal(At(m))) << m << " " << l->At.RFC3339Nano();
    EXPECT_EQ(l->At.OffsetSeconds(), 0);
    EXPECT_EQ(l->Ident, "postfix/smtp");
    EXPECT_EQ(l->Message, "x");
  }
  // In order: no leap day in 2026, month 13, hour 24, an offset without a colon, no offset, a
  // point with no digits after it, and a space in place of the T.
  for (const char* m : {"2026-02-29T10:00:00Z", "2026-13-01T10:00:00Z", "2026-08-07T24:00:00Z",
                        "2026-08-07T10:00:00+0200", "2026-08-07T10:00:00", "2026-08-07T10:00:00.Z",
                        "2026-08-07 10:00:00Z"})
    EXPECT_FALSE(splitJournal(std::string(m) + " mx postfix/smtp[1]: x")) << m;
}

TEST(MailFields, Tables) {
  struct {
    const char* in;
    const char* want;
  } scripts[] = {
      {"  /home/shop/public_html/mail.php  ", "/home/shop/public_html/mail.php"},
      {"a\tb\x01" "c\x7f d", "abc d"},
      {"caf\xc3\xa9.php", "caf.php"},
      {"", ""},
      {" \t ", ""},
  };
  // Control characters and bytes outside ASCII are removed, not replaced: a tab between a and b
  // leaves ab, and the two bytes of the accented letter before ".php" leave caf.php.
  for (const auto& c : scripts) EXPECT_EQ(cleanScript(c.in), c.want) << c.in;
  EXPECT_EQ(cleanScript(std::string(250, 'x')), std::string(200, 'x'));
  // The cut at 200 keeps 199 x and one space, and the trim then takes the space. Trimming first
  // would leave 200 characters with a space at the end.
  EXPECT_EQ(cleanScript(std::string(199, 'x') + "  yz"), std::string(199, 'x'));  // trimmed after the cut

  struct {
    const char* in;
    const char* want;
  } lists[] = {
      {"shop.test--news@localhost.mlmmj", "news@shop.test"},
      {"a--b@localhost.mlmmj", "b@a"},
      {"--news@localhost.mlmmj", "--news@localhost.mlmmj"},
      {"shop.test--@localhost.mlmmj", "shop.test--@localhost.mlmmj"},
      {"x@localhost.mlmmj", "x@localhost.mlmmj"},
      {"shop.test--news@example.com", "shop.test--news@example.com"},
      {"a.b--c--d@localhost.mlmmj", "c--d@a.b"},
  };
  for (const auto& c : lists) EXPECT_EQ(listAddress(c.in), c.want) << c.in;

  EXPECT_EQ(dsnOf("554 5.7.1 <a@b>: Relay access denied"), "5.7.1");
  EXPECT_EQ(dsnOf("host said: 4.2.2: mailbox full"), "4.2.2");
  EXPECT_EQ(dsnOf("ip 4.3.2.1 and 5.1"), "");
  // The address is what stands in the brackets, so its own colons and the port behind them do not
  // cut it short.
  EXPECT_EQ(clientAddress("client=mail.example.net[2001:db8::1]:587"), "2001:db8::1");
  EXPECT_EQ(clientAddress("client=unknown"), "");
  EXPECT_EQ(statusReason("status=sent (250 ok (queued))"), "250 ok (queued)");
  EXPECT_EQ(statusReason("status=sent"), "");
  EXPECT_EQ(rejectReason("NOQUEUE: reject: RCPT from x: 554 no; from=<a> to=<b>"), "RCPT from x: 554 no");
  EXPECT_FALSE(queueID("NOQUEUE: reject"));
  EXPECT_FALSE(queueID("0123456789ABCDEF01234: x"));  // the colon past position 20
  // Twenty characters put the colon at index 20, the last place allowed; the line above has 21.
  EXPECT_EQ(queueID("0123456789ABCDEF0123: x")->first, "0123456789ABCDEF0123");
  EXPECT_EQ(tagProgram("postfix/submission/smtpd"), "smtpd");
  EXPECT_EQ(tagProgram("postfix"), "postfix");
  EXPECT_EQ(domainOf("a@B.Example"), "b.example");
  EXPECT_EQ(domainOf("a@"), "");
  EXPECT_EQ(fieldValue("size=12, nrcpt=1", "size="), "12");
  // Without a closing ">" the field counts as absent, so a cut-off line does not give a partial
  // address.
  EXPECT_EQ(addrField("from=<a@b", "from=<"), "");
}

}  // namespace
}  // namespace kelvra::stats
