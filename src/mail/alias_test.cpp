// Wanted destinations, the echo of bad input, the diff text and the list's
// rendering. The operations against the real mail database, and Postfix's
// own lookups of what they write, are in alias_bedtest.cpp.
#include "mail/alias.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.hpp"
#include "mail/mailbox.hpp"
#include "mailsec/report_addresses.hpp"

namespace kelvra::mail {
namespace {

using Texts = std::vector<std::string>;

// The cases cover what aliasWanted decides without a database: splitting, lower-casing, duplicates
// and the problems, which are collected in input order instead of stopping at the first.
TEST(Alias, WantedDestinations) {
  mailOpsHooks().reservedLocal = mailsec::reservedMailLocal;
  struct Case {
    std::string source, destination, destinations;
    Texts wanted, problems;
  } cases[] = {
      {"info@shop.test",
       " Ann@Shop.TEST ",
       "bob@x.test, ann@shop.test,,ANN@shop.test ",
       {"ann@shop.test", "bob@x.test"},
       {}},
      {"info@shop.test", "", " , ", {}, {}},
      {"info@shop.test",
       "a@x.test,b@x.test",
       "",
       {},
       {"a@x.test,b@x.test: not an e-mail address (expected user@domain)"}},
      {"info@shop.test",
       "a+tag@x.test",
       "INFO@shop.test,nope",
       {},
       {"a+tag@x.test: not an e-mail address (expected user@domain)",
        "info@shop.test: a forwarder cannot point at itself", "nope: not an e-mail address (expected user@domain)"}},
      {"info@shop.test",
       "DMARC-Reports@shop.test",
       "dmarc-reports@other.test",
       {"dmarc-reports@other.test"},
       {"dmarc-reports@shop.test: reserved — it receives this domain's DMARC and TLS reports"}},
      {"@shop.test",
       "tls-reports@shop.test",
       "anyone@shop.test",
       {"anyone@shop.test"},
       {"tls-reports@shop.test: reserved — it receives this domain's DMARC and TLS reports"}},
  };
  // Both lists are compared in full, as a call can yield usable destinations and problems
  // together.
  for (const Case& c : cases) {
    WantedDestinations got = aliasWanted(c.source, c.destination, c.destinations);
    EXPECT_EQ(got.wanted, c.wanted) << c.destination << " | " << c.destinations;
    EXPECT_EQ(got.problems, c.problems) << c.destination << " | " << c.destinations;
  }
}

TEST(Alias, EchoableCutsAndBlanks) {
  std::string long_text = std::string(100, 'a') + "\n" + std::string(99, 'b');
  // The 120 bytes kept are 100 a, one blank for the line feed and 19 b; the ellipsis comes on top
  // of them.
  EXPECT_EQ(echoable(long_text), std::string(100, 'a') + " " + std::string(19, 'b') + "…");
  // The tab and the DEL byte inside the text each become one blank, while the blanks and the
  // carriage return at the ends are trimmed away.
  EXPECT_EQ(echoable("  x\ty\x7fz\r "), "x y z");
  // Exactly 120 bytes is still within the limit, so nothing is cut and no ellipsis is added.
  EXPECT_EQ(echoable(std::string(120, 'c')), std::string(120, 'c'));
  WantedDestinations w = aliasWanted("info@shop.test", long_text, "");
  // The problem quotes the shortened text, so long or multi-line input cannot flood the message or
  // break it into lines.
  EXPECT_EQ(w.problems, Texts{echoable(long_text) + ": not an e-mail address (expected user@domain)"});
}

TEST(Alias, DiffText) {
  EXPECT_EQ(aliasDiffText({}, {}, {"a@x.test", "b@x.test"}), "a@x.test, b@x.test (unchanged)");
  EXPECT_EQ(aliasDiffText({"new@x.test"}, {"old@x.test"}, {"new@x.test"}), "+new@x.test -old@x.test (new@x.test)");
  // Added addresses keep the order they are passed in, b before a; the function sorts neither them
  // nor the final list.
  EXPECT_EQ(aliasDiffText({"b@x.test", "a@x.test"}, {}, {"a@x.test", "b@x.test", "c@x.test"}),
            "+b@x.test +a@x.test (a@x.test, b@x.test, c@x.test)");
}

TEST(Alias, ListRendering) {
  EXPECT_EQ(AliasList{}.Text(), "no aliases");
  // The list is marshalled as a bare array, and an empty one as [] rather than null.
  EXPECT_EQ(base::MarshalJSON(base::RefOf(AliasList{})), "[]");
  // The three empty vectors are left out because their fields are marked omitempty. Kind is not,
  // so it appears as an empty string.
  AliasView removed{.Source = "info@shop.test", .Destination = "Ann@Shop.test", .State = "removed"};
  EXPECT_EQ(base::MarshalJSON(base::RefOf(removed)),
            R"({"source":"info@shop.test","destination":"Ann@Shop.test","kind":"","state":"removed"})");
  AliasList list{{{.Source = "info@shop.test", .Destination = "ann@shop.test", .Kind = "alias", .State = "active"},
                  {.Source = "@shop.test", .Destination = "x@else.test", .Kind = "forward", .State = "inactive"}}};
  // The columns are padded to fixed widths except the last, and no line feed follows the last row.
  EXPECT_EQ(list.Text(),
            "SOURCE                               DESTINATION                          KIND      STATE\n"
            "info@shop.test                       ann@shop.test                        alias     active\n"
            "@shop.test                           x@else.test                          forward   inactive");
}

}  // namespace
}  // namespace kelvra::mail
