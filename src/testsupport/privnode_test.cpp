// The private node's users: uids from a range this process alone holds, so
// a user another process's node adds never shares a uid with one of ours.
// Its layers: as deep as the kernel stacks them, on every machine.
#include "testsupport/privnode.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

#include "sys/run.hpp"
#include "testsupport/testsupport.hpp"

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

// A test that lays an overlay of its own over the node's directories is
// refused on this machine as on one whose root is an overlay already.
TEST(PrivateNode, NoOverlayStacksOverItsLayers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  std::string reason;
  ASSERT_TRUE(EnterPrivateNode({}, reason)) << reason;
  TempDir layers;
  ChildResult r = RunInChild([&] {
    if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare failed");
    std::string out;
    for (const std::string dir : {"/etc", "/var", "/usr", "/run"}) {
      const std::string l = layers.path() + dir;
      for (const std::string& d : {l, l + "/up", l + "/work"}) ::mkdir(d.c_str(), 0755);
      const std::string opts = "lowerdir=" + dir + ",upperdir=" + l + "/up,workdir=" + l + "/work";
      out += dir + (::mount("overlay", dir.c_str(), "overlay", 0, opts.c_str()) == 0 ? " took one\n" : " refused\n");
    }
    return out;
  });
  EXPECT_EQ(r.out, "/etc refused\n/var refused\n/usr refused\n/run refused\n");
}

// Each call gets a node of its own, from the machine's files, in a process
// with a node or without: what one wrote there is gone for the next, and never
// reached this process.
TEST(PrivateNode, EachChildInANodeOfItsOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  const std::string probe = "/etc/kelvra-node-probe";
  auto writes = [&] {
    WriteFile(probe, "x");
    return std::to_string(::access(probe.c_str(), F_OK));
  };
  auto looks = [&] { return std::to_string(::access(probe.c_str(), F_OK)); };
  for (bool inNode : {false, true}) {
    ChildResult r = RunInChild([&] {
      std::string reason, out;
      if (inNode && !EnterPrivateNode({}, reason)) return reason;
      if (inNode) WriteFile(probe, "x");
      for (const ChildResult& own : {RunInOwnNode({}, writes), RunInOwnNode({}, looks)})
        out += std::to_string(own.status) + ":" + own.out + " ";
      return out + looks();
    });
    EXPECT_EQ(r.out, inNode ? "0:0 0:-1 0" : "0:0 0:-1 -1") << inNode;
  }
}

}  // namespace
}  // namespace kelvra::testing
