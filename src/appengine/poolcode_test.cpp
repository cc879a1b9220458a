// What the pool's answer to a cache reset asks for, and the sites that have
// no pool to ask. The reset itself runs against PHP-FPM in the update beds.
#include "appengine/poolcode.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "base/files.hpp"
#include "base/paths.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::appengine {
namespace {

// Feeds answers straight to appReadPoolAnswer, so no pool or socket is needed; "bob-82" only has
// to come back in the messages.
TEST(PoolAnswer, EachAnswerIsReadAsTheWaitOrTheReasonItGives) {
  // The window cases sit around kPoolWaitLimitSeconds: 60 is still waited out, as 61 s, while 61
  // becomes an error with no wait. The last five are unreadable and must be quoted back as they
  // came, the empty answer included.
  struct Case {
    const char* answer;
    int64_t waitSeconds;
    const char* err;  // "" for none
  } cases[] = {
      {"off", 0, ""},
      {"reset", 0, ""},
      {" reset\n", 0, ""},
      {"refused 1 2", 3, ""},
      {"refused 1 0", 1, ""},
      {"refused 1 60", 61, ""},
      {"refused 1 61", 0, "the PHP pool bob-82 refuses an opcache reset and keeps cached code for 61s"},
      {"refused 0 2", 0,
       "the PHP pool bob-82 refuses an opcache reset and never looks at changed files (opcache.validate_timestamps is "
       "off)"},
      {"refused 1 -4", 0, "the PHP pool bob-82 answered \"refused 1 -4\" to an opcache reset"},
      {"refused 12", 0, "the PHP pool bob-82 answered \"refused 12\" to an opcache reset"},
      {"refused 1 2x", 0, "the PHP pool bob-82 answered \"refused 1 2x\" to an opcache reset"},
      {"<html>File not found.</html>", 0,
       "the PHP pool bob-82 answered \"<html>File not found.</html>\" to an opcache reset"},
      {"", 0, "the PHP pool bob-82 answered \"\" to an opcache reset"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    appPoolAnswer a = appReadPoolAnswer("bob-82", c.answer);
    // Checked for error cases as well: an answer that gives an error must leave the wait at zero.
    EXPECT_EQ(a.wait.ns, c.waitSeconds * base::Duration::Second);
    EXPECT_EQ(a.err ? a.err.Message() : "", c.err);
  }
}

// Walks the early exits of appServeCurrentCode in their order: no PHP version, no file at the
// socket path, then a file that is not a socket. No step reaches a FastCGI request.
TEST(PoolAnswer, ASiteWithoutASocketHasNothingToResetAndAFileInItsPlaceIsSaidSo) {
  testing::ScopedRoot root;
  opreg::Ctx ctx;
  state::Domain dom;
  dom.Name = "a.example";
  dom.Account = "bob";
  EXPECT_FALSE(appServeCurrentCode(ctx, dom)) << "no PHP at all";
  dom.PHP = "82";
  EXPECT_FALSE(appServeCurrentCode(ctx, dom)) << "no pool socket";
  // MkdirAll returns an error, so false is success here, while the write on the next line is true
  // when it succeeds.
  ASSERT_FALSE(base::MkdirAll(paths::At("/run/kelvra/php"), 0755));
  ASSERT_TRUE(base::WriteFileAtomic(paths::At("/run/kelvra/php/bob-82.sock"), "", 0644));
  base::Error err = appServeCurrentCode(ctx, dom);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "the PHP pool bob-82 has no socket at " + paths::At("/run/kelvra/php/bob-82.sock"));
}

// A request that cannot be delivered must come back as an error, without the restart that a
// refusal leads to.
TEST(PoolAnswer, APoolThatDoesNotAnswerIsAnError) {
  testing::ScopedRoot root;
  ASSERT_FALSE(base::MkdirAll(paths::At("/run/kelvra/php"), 0755));
  // The home must exist, as the pool's script is run from there; the end of the test looks into it
  // again.
  ASSERT_FALSE(base::MkdirAll(paths::At("/home/bob"), 0755));
  const std::string path = paths::At("/run/kelvra/php/bob-82.sock");
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path is a short fixed array, and a deep test root could overflow it. Being strictly
  // shorter leaves one byte of the zeroed addr as the terminator.
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  path.copy(addr.sun_path, path.size());
  // bind creates the socket file, and closing the descriptor does not remove it, so lstat still
  // finds a socket but a connection is refused.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);  // a socket file nobody listens on, as a stopped pool leaves it
  opreg::Ctx ctx;
  state::Domain dom;
  dom.Name = "a.example";
  dom.Account = "bob";
  dom.PHP = "82";
  base::Error err = appServeCurrentCode(ctx, dom);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("the PHP pool bob-82 could not be asked to reset its opcache: dial unix "),
            std::string::npos)
      << err.Message();
  auto left = base::ReadDir(paths::At("/home/bob"));
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty()) << "the script is gone again";
}

}  // namespace
}  // namespace kelvra::appengine
