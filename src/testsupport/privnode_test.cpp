// The private node's users: uids from a range this process alone holds, so
// a user another process's node adds never shares a uid with one of ours.
#include "testsupport/privnode.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

#include "sys/run.hpp"

namespace kelvra::testing {
namespace {

TEST(PrivateNode, UsersGetUIDsOfARangeThisProcessHolds) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  std::string reason;
  ASSERT_TRUE(EnterPrivateNode({}, reason)) << reason;
  (void)sys::RunQ("userdel", {"--remove", "kvuidrange"});
  base::Error err = sys::RunQ("useradd", {"--create-home", "kvuidrange"});
  ASSERT_EQ(err, nullptr) << err.Message();
  const struct passwd* pw = ::getpwnam("kvuidrange");
  ASSERT_NE(pw, nullptr);
  const int uid = static_cast<int>(pw->pw_uid), gid = static_cast<int>(pw->pw_gid);
  EXPECT_EQ(sys::RunQ("userdel", {"--remove", "kvuidrange"}), nullptr);
  ASSERT_GE(uid, 20000);
  ASSERT_LT(uid, 60000);
  EXPECT_EQ(gid / 100, uid / 100);

  // Another process asking for the same range is refused while this one runs.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const std::string name = "kelvra-test-uids-" + std::to_string((uid - 20000) / 100);
  std::memcpy(a.sun_path + 1, name.data(), name.size());
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  EXPECT_NE(::bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0);
  EXPECT_EQ(errno, EADDRINUSE);
  ::close(fd);
}

}  // namespace
}  // namespace kelvra::testing
