/*
 * Checks the two pure functions on literal configuration text and values, so no Postfix, socket or
 * kernel setting affects the outcome.
 */
#include "mail/postfix_listen.hpp"

#include <gtest/gtest.h>

namespace kelvra::mail {
namespace {

TEST(PostfixListenSettings, OnlyWhatMovesAListenerCounts) {
  // The commented line must be skipped and the later inet_interfaces must replace loopback-only,
  // while inet_protocols starts empty and gets its whole value from two continuation lines, one
  // indented by spaces and one by a tab.
  const std::string main = "# inet_interfaces = commented\ninet_interfaces = loopback-only\nbiff = no\n"
                           "inet_interfaces = all\ninet_protocols =\n  ipv4,\n\tipv6\n";
  const std::string master = "# service type  private unpriv  chroot  wakeup  maxproc command\n"
                             "smtp      inet  n       -       n       -       -       smtpd\n"
                             "  -o smtpd_sasl_auth_enable=no\n"
                             "pickup    unix  n       -       y       60      1       pickup\n"
                             "127.0.0.25:24 inet n - n - - smtpd\n";
  const std::string want =
      "inet_interfaces = all\ninet_protocols = ipv4, ipv6\nsmtp smtpd\n127.0.0.25:24 smtpd\n";
  EXPECT_EQ(postfixListenSettings(main, master), want);
  // Each row varies one thing against `want`; `same` says whether the text must stay equal. An
  // added -o line or unix service moves no socket, while a changed command, such as postscreen for
  // smtpd, must show.
  struct Case {
    const char* name;
    std::string main, master;
    bool same;
  } cases[] = {
      {"another setting and an option", main + "biff = yes\n", master + "  -o syslog_name=x\n", true},
      {"a unix service more", main, master + "relay unix - - n - - smtp\n", true},
      {"spacing", "inet_interfaces=all\ninet_protocols = ipv4,   ipv6\n", master, true},
      {"inet_interfaces", main + "inet_interfaces = loopback-only\n", master, false},
      {"inet_protocols", main + "inet_protocols = all\n", master, false},
      {"an inet service more", main, master + "submission inet n - n - - smtpd\n", false},
      {"an inet service's command", main, "smtp inet n - n - - postscreen\n127.0.0.25:24 inet n - n - - smtpd\n",
       false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(postfixListenSettings(c.main, c.master) == want, c.same) << c.name << "\n"
                                                                      << postfixListenSettings(c.main, c.master);
  EXPECT_EQ(postfixListenSettings("", ""), "");
}

TEST(PostfixListenSettings, SmtpAddresses) {
  using V = std::vector<std::string>;
  // The address list mixes commas and blanks and holds an upper-case IPv6 address, which must come
  // out in lower case, and a host name, which must vanish. Empty protocols enable neither family,
  // so even "all" yields nothing.
  struct Case {
    const char *interfaces, *protocols;
    bool ipv6;
    V want;
  } cases[] = {
      {"all", "all", true, {"0.0.0.0:25", "[::]:25"}},
      {"all", "all", false, {"0.0.0.0:25"}},
      {"all", "ipv4", true, {"0.0.0.0:25"}},
      {"all", "ipv6", true, {"[::]:25"}},
      {"loopback-only", "all", true, {"127.0.0.1:25", "[::1]:25"}},
      {"192.0.2.7, [2001:DB8::7] mail.example.test", "ipv4, ipv6", true, {"192.0.2.7:25", "[2001:db8::7]:25"}},
      {"all", "", true, {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(smtpListenAddresses(c.interfaces, c.protocols, c.ipv6), c.want) << c.interfaces << " / " << c.protocols;
}

}  // namespace
}  // namespace kelvra::mail
