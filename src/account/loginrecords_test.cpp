// The login records closed and opened again in a temporary root: the modes,
// the tmpfiles file and the wtmp rule of logrotate byte for byte. The daemon
// test bed shows sshd still writing them.
#include "account/loginrecords.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "account/account_testing.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::account {
namespace {

using kelvra::testing::ReadFile;
using kelvra::testing::WriteFile;
using testing::modeOf;

// Debian's rule, as the logrotate package ships it.
const std::string kDebianRule =
    "# no packages own wtmp -- we'll rotate it here\n"
    "/var/log/wtmp {\n"
    "    missingok\n"
    "    monthly\n"
    "    create 0664 root utmp\n"
    "    minsize 1M\n"
    "    rotate 1\n"
    "}\n";
const std::string kMarker =
    "# Kelvra: group utmp alone reads wtmp while accounts are isolated; `kelvctl isolation set off` restores 0664.";

TEST(WtmpRotation, ClosedAndOpenedAgainByteForByte) {
  struct Case {
    std::string name, open, closed;
  } cases[] = {
      {"Debian's rule", kDebianRule,
       "# no packages own wtmp -- we'll rotate it here\n/var/log/wtmp {\n    missingok\n    monthly\n    " + kMarker +
           "\n    create 0660 root utmp\n    minsize 1M\n    rotate 1\n}\n"},
      {"tabs and no final line feed", "/var/log/wtmp {\n\tcreate  0664 root\tutmp\n}",
       "/var/log/wtmp {\n\t" + kMarker + "\n\tcreate 0660 root utmp\n}"},
      {"a rule of the administrator's", "/var/log/wtmp {\n    create 0600 root utmp\n}\n",
       "/var/log/wtmp {\n    create 0600 root utmp\n}\n"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wtmpRotationClosed(c.open), c.closed) << c.name;
    EXPECT_EQ(wtmpRotationClosed(c.closed), c.closed) << c.name << ": closing twice";
  }
  // Opening puts back only what closing changed: Debian's rule as shipped,
  // the tabs' line in the form closing wrote.
  EXPECT_EQ(wtmpRotationOpened(cases[0].closed), kDebianRule);
  EXPECT_EQ(wtmpRotationOpened(cases[1].closed), "/var/log/wtmp {\n\tcreate 0664 root utmp\n}");
  EXPECT_EQ(wtmpRotationOpened(cases[2].closed), cases[2].closed);
  EXPECT_EQ(wtmpRotationOpened(kDebianRule), kDebianRule);
  // A 0660 line of the administrator's own, without the marker, stays.
  const std::string own = "/var/log/wtmp {\n    create 0660 root utmp\n}\n";
  EXPECT_EQ(wtmpRotationOpened(own), own);
}

TEST(LoginRecords, ClosedToGroupUtmpAndOpenedWithDebiansModes) {
  kelvra::testing::ScopedRoot root;
  const std::string r = root.path();
  struct File {
    std::string path;
    unsigned debian;
  } files[] = {{"/run/utmp", 0664},        {"/var/log/wtmp", 0664},    {"/var/log/wtmp.1", 0664},
               {"/var/log/btmp", 0660},    {"/var/log/btmp.1", 0660},  {"/var/log/lastlog", 0664},
               {"/var/log/faillog", 0644}};
  for (const File& f : files) {
    WriteFile(r + f.path, "records\n");
    ASSERT_EQ(::chmod((r + f.path).c_str(), f.debian), 0);
  }
  WriteFile(r + "/etc/logrotate.d/wtmp", kDebianRule);
  // A link among the rolled copies is never followed.
  WriteFile(r + "/etc/elsewhere", "x\n");
  ASSERT_EQ(::chmod((r + "/etc/elsewhere").c_str(), 0644), 0);
  ASSERT_EQ(::symlink((r + "/etc/elsewhere").c_str(), (r + "/var/log/wtmp.2").c_str()), 0);

  ASSERT_EQ(closeLoginRecords(), nullptr);
  for (const File& f : files) EXPECT_EQ(modeOf(r + f.path), 0660u) << f.path;
  EXPECT_EQ(modeOf(r + "/etc/elsewhere"), 0644u);
  EXPECT_EQ(ReadFile(r + std::string(kLoginRecordsTmpfiles)), renderLoginRecordsTmpfiles());
  EXPECT_EQ(ReadFile(r + "/etc/logrotate.d/wtmp"), wtmpRotationClosed(kDebianRule));
  EXPECT_EQ(ReadFile(r + "/var/log/wtmp"), "records\n");

  ASSERT_EQ(openLoginRecords(), nullptr);
  for (const File& f : files) EXPECT_EQ(modeOf(r + f.path), f.debian) << f.path;
  EXPECT_EQ(::access((r + std::string(kLoginRecordsTmpfiles)).c_str(), F_OK), -1);
  EXPECT_EQ(ReadFile(r + "/etc/logrotate.d/wtmp"), kDebianRule);

  // A node that never closed them keeps the modes it has; without
  // logrotate's rule or any record, nothing is made.
  ASSERT_EQ(::chmod((r + "/var/log/wtmp").c_str(), 0640), 0);
  ASSERT_EQ(openLoginRecords(), nullptr);
  EXPECT_EQ(modeOf(r + "/var/log/wtmp"), 0640u);
  for (const File& f : files) ASSERT_EQ(::unlink((r + f.path).c_str()), 0);
  ASSERT_EQ(::unlink((r + "/etc/logrotate.d/wtmp").c_str()), 0);
  ASSERT_EQ(closeLoginRecords(), nullptr);
  ASSERT_EQ(openLoginRecords(), nullptr);
  EXPECT_EQ(::access((r + "/var/log/wtmp").c_str(), F_OK), -1);
  EXPECT_EQ(::access((r + "/etc/logrotate.d/wtmp").c_str(), F_OK), -1);
}

}  // namespace
}  // namespace kelvra::account
