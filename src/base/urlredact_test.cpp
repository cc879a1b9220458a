#include "base/urlredact.hpp"

#include <gtest/gtest.h>

namespace kelvra::base {
namespace {

TEST(URLRedact, LoginsAndQueryValuesGo) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"https://user:pw@backup.example/", "https://backup.example/"},
      {"https://ghp_token@github.com/acme/site.git", "https://github.com/acme/site.git"},
      {"https://api.example/client/v4?key=s3cret&zone=a", "https://api.example/client/v4?key=***&zone=***"},
      {"https://u:p@h:8443/p/a?x=1&flag#frag?y=2", "https://h:8443/p/a?x=***&flag#frag?y=2"},
      {"https://u:pa/ss@host/x", "https://host/x"},
      {"https://registry.example/@scope/pkg", "https://registry.example/@scope/pkg"},
      {"s3+https://k:v@[fd00::1]:9000", "s3+https://[fd00::1]:9000"},
      {"ftp://u@h", "ftp://u@h"},
      {"SFTP://backup@h:22/srv", "SFTP://backup@h:22/srv"},
      {"ftp://u:p@h/x", "ftp://h/x"},
      {"ssh://git@git.example/r.git", "ssh://git@git.example/r.git"},
      {"s3://https://key:secret@s3.example/b", "s3://s3.example/b"},
      {"git@github.com:acme/site.git", "git@github.com:acme/site.git"},
      {"plain text", "plain text"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactURL(c.in), c.want) << c.in;
}

TEST(URLRedact, EveryURLInAText) {
  EXPECT_EQ(RedactURLs("GET \"https://api.example/?key=abc/zones\": connection refused"),
            "GET \"https://api.example/?key=***\": connection refused");
  EXPECT_EQ(RedactURLs("cloning https://u:tok@git.example/r.git into /home/a (was http://x:y@z/)"),
            "cloning https://git.example/r.git into /home/a (was http://z/)");
  EXPECT_EQ(RedactURLs("no url: here ://nothing"), "no url: here ://nothing");
  EXPECT_EQ(RedactURLs("<https://a:b@c/?t=1>"), "<https://c/?t=***>");
}

}  // namespace
}  // namespace kelvra::base
