// The private node's users: uids from a range this process alone holds, so
// a user another process's node adds never shares a uid with one of ours.
// Its layers: as deep as the kernel stacks them, on every machine. What it
// shows of the machine: the checkout wherever it lies, and none of the unit
// files the machine's packages installed.
#include "testsupport/privnode.hpp"

#include <fcntl.h>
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
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "sys/run.hpp"
#include "sys/standin_testing.hpp"
#include "sys/systemd.hpp"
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

// A build tree under /home (which the node covers with a tmpfs) or under
// /var/tmp (below the node's overlay of /var) is the real tree inside: its
// files are there, and what a test writes into it lands in the tree itself.
// Each case runs outside this process's node, in a mount namespace of its
// own where the place is a scratch tmpfs with the build tree bound into it,
// as on a machine whose checkout lies there; nothing of it reaches the
// machine.
TEST(PrivateNode, TheBuildTreeStaysRealWhereverItLies) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  const std::string real = BuildDir();
  ASSERT_EQ(::access((real + "/CMakeCache.txt").c_str(), R_OK), 0) << "KELVRA_BUILD_DIR is no build tree: " << real;
  const std::string probe = "/Testing/privnode-tree-probe";
  for (const std::string top : {"/home", "/var/tmp"}) {
    ChildResult r = RunOutsideNode([&] {
      int tree = -1;
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          (tree = ::open(real.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) < 0 ||
          ::mount("tmpfs", top.c_str(), "tmpfs", 0, "mode=0755") != 0)
        return std::string("scratch namespace: ") + std::strerror(errno);
      const std::string moved = top + "/ci/kelvra/build";
      std::filesystem::create_directories(moved);
      const std::string from = "/proc/self/fd/" + std::to_string(tree);
      if (::mount(from.c_str(), moved.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
        return std::string("bind: ") + std::strerror(errno);
      ::setenv("KELVRA_BUILD_DIR", moved.c_str(), 1);
      ChildResult in = RunInOwnNode({}, [&] {
        WriteFile(BuildDir() + probe, "x");
        return std::to_string(::access((BuildDir() + "/CMakeCache.txt").c_str(), R_OK));
      });
      const std::string written = ReadFile(moved + probe);
      ::unlink((moved + probe).c_str());
      return std::to_string(in.status) + ":" + in.out + " " + written;
    });
    EXPECT_EQ(r.out, "0:0 x") << top;
  }
}

// The machine's own service units (systemd's, on every machine the tests run
// on, and those of any daemon its packages installed) are not in the node's
// unit search path; its targets are, and the units a test lays itself.
TEST(PrivateNode, TheMachinesUnitFilesStayOut) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  const std::string dir = "/usr/lib/systemd/system";
  ChildResult r = RunOutsideNode([&] {
    std::string service;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      const std::string name = e.path().filename().string();
      if (name.ends_with(".service") && name.find('@') == std::string::npos && e.is_regular_file() &&
          e.file_size() > 0) {
        service = name;
        break;
      }
    }
    const std::string target = ReadFile(dir + "/multi-user.target");
    if (service.empty() || target.empty() || !sys::UnitExists(service))
      return "no service unit or multi-user.target in " + dir;
    ChildResult in = RunInOwnNode({}, [&] {
      // No systemctl runs for these answers: the files settle them.
      sys::StandIns bin;
      bin.Add("systemctl", "echo \"$*\" >>\"$LOG\"; exit 1");
      std::string out = std::string(sys::UnitExists(service) || sys::UnitEnabled(service) ? "seen" : "absent");
      out += ReadFile(dir + "/multi-user.target") == target ? " target kept" : " target gone";
      bin.Units(service);
      out += sys::UnitExists(service) ? " laid seen\n" : " laid absent\n";
      return out + bin.Calls();
    });
    return service + "\n" + std::to_string(in.status) + ":" + in.out;
  });
  EXPECT_EQ(r.out.substr(r.out.find('\n') + 1), "0:absent target kept laid seen\n") << r.out;
}

}  // namespace
}  // namespace kelvra::testing
