// Which of proftpd.service's processes the FTP session mover takes for an
// account's session: the ids of /proc/<pid>/status and the one uid they
// name. The moves themselves need the real daemon and systemd
// (ftp_bedtest.cpp).
#include "account/ftp_slices.hpp"

#include <gtest/gtest.h>

namespace kelvra::account {
namespace {

TEST(FTPSessionUIDs, TheUidLineOfTheStatusFile) {
  const std::string head = "Name:\tproftpd\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t63\nPid:\t63\nPPid:\t53\n";
  const std::string tail = "\nGid:\t1000\t1000\t1000\t1000\nFDSize:\t64\n";
  struct Case {
    std::string status;
    std::optional<procUIDs> ids;
  } cases[] = {
      {head + "Uid:\t1000\t1000\t1000\t1000" + tail, procUIDs{1000, 1000, 1000, 1000}},
      {head + "Uid:\t0\t104\t0\t104" + tail, procUIDs{0, 104, 0, 104}},
      {"Uid:\t1\t2\t3\t4", procUIDs{1, 2, 3, 4}},
      {"Uid:\t4294967294\t4294967294\t4294967294\t4294967294\n", procUIDs{4294967294u, 4294967294u, 4294967294u,
                                                                         4294967294u}},
      // The first Uid line counts; a name of a process holding "Uid:" is
      // escaped by the kernel and never begins a line.
      {"Name:\tUid:\t0\t0\t0\t0\nUid:\t5\t5\t5\t5\n", procUIDs{5, 5, 5, 5}},
      {head + tail, std::nullopt},
      {head + "Uid:\t1000\t1000\t1000" + tail, std::nullopt},
      {head + "Uid:\t1000\t1000\t1000\t1000\t1000" + tail, std::nullopt},
      {head + "Uid:\t1000\t-1\t1000\t1000" + tail, std::nullopt},
      {head + "Uid:\t1000\t4294967296\t1000\t1000" + tail, std::nullopt},
      {head + "Uid:\tx\t1000\t1000\t1000" + tail, std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<procUIDs> got = parseStatusUIDs(c.status);
    ASSERT_EQ(got.has_value(), c.ids.has_value()) << c.status;
    if (!got) continue;
    EXPECT_EQ(got->real, c.ids->real) << c.status;
    EXPECT_EQ(got->effective, c.ids->effective) << c.status;
    EXPECT_EQ(got->saved, c.ids->saved) << c.status;
    EXPECT_EQ(got->fs, c.ids->fs) << c.status;
  }
}

// A daemon whose sessions keep root (ProFTPD) and one whose shared
// processes borrow an account's uid beside root (Dovecot's delivery): only
// the second column counts a process that holds root as nobody's session.
TEST(FTPSessionUIDs, OneUidBesidesRootOrNone) {
  struct Case {
    procUIDs ids;
    std::optional<uid_t> uid, alone;
    const char* what;
  } cases[] = {
      {{1000, 1000, 1000, 1000}, 1000, 1000, "a session after its login, root given up"},
      {{0, 1000, 0, 1000}, 1000, std::nullopt, "a session that keeps root to fall back on"},
      {{0, 0, 0, 1000}, 1000, std::nullopt, "only the file-system id switched"},
      {{0, 104, 0, 104}, 104, std::nullopt, "the daemon or a connection before its login (proftpd)"},
      {{0, 0, 0, 0}, std::nullopt, std::nullopt, "root"},
      {{104, 1000, 1000, 1000}, std::nullopt, std::nullopt, "proftpd's real id beside the account's"},
      {{1000, 1001, 1000, 1000}, std::nullopt, std::nullopt, "two accounts' ids"},
      {{0, 1000, 1001, 0}, std::nullopt, std::nullopt, "two ids beside root"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sessionUID(c.ids), c.uid) << c.what;
    EXPECT_EQ(sessionUID(c.ids, false), c.alone) << c.what;
  }
}

}  // namespace
}  // namespace kelvra::account
