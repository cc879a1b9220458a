/*
 * Builds the customer-backup result structs by hand and compares their complete rendered text with
 * literals, so column widths, line order and the missing final newline are all part of the
 * expectation. The structs are filled directly, and no account, ledger or destination is set up
 * first.
 */
#include "userbackup/backups.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"

namespace kelvra::userbackup {
namespace {

TEST(UserBackupTexts, ListResultAndStatus) {
  UserBackupItemList none{.Account = "ann", .Dest = "local"};
  EXPECT_EQ(none.Text(), "no backups of ann at destination local");
  // An empty list still carries its "backups" key as [], so a JSON reader finds an array even with
  // no items.
  EXPECT_EQ(base::ToJSON(none), R"({"account":"ann","dest":"local","backups":[]})");

  UserBackupItemList two{.Account = "ann", .Dest = "local"};
  // The list adds home and mail files together: 3 + 2 prints as "5 files", and 2048 bytes as "2.0
  // KiB".
  two.Items.push_back({.ID = "ann-20240301T000000Z", .Dest = "local", .CreatedAt = "2024-03-01T00:00:00Z",
                       .Bytes = 2048, .Contents = {.HomeFiles = 3, .MailFiles = 2, .Databases = 1, .Zones = 4}});
  // With no creation time the column holds "-", which keeps the later columns aligned.
  two.Items.push_back({.ID = "ann-20240101T000000Z", .Dest = "local"});
  EXPECT_EQ(two.Text(),
            "ID                           CREATED              SIZE       CONTENTS\n"
            "ann-20240301T000000Z         2024-03-01T00:00:00Z 2.0 KiB    5 files, 1 db, 4 zones\n"
            "ann-20240101T000000Z         -                    0 B        0 files, 0 db, 0 zones");

  UserBackupResult removed{.Account = "ann", .Dest = "local", .Location = "~/backups",
                           .Backup = {.ID = "ann-1", .Dest = "local"}, .Removed = {"ann-1.tar", "ann-1.json"}};
  EXPECT_EQ(removed.Text(),
            "backup        ann-1\n"
            "destination   local (~/backups)\n"
            "size          0 B\n"
            "contents      0 home files (0 B), 0 mail files (0 B), 0 databases, 0 zones, 0 certificates\n"
            "retention     removed ann-1.tar ann-1.json");
  // Same backup with other optional parts: an empty Removed drops the retention line, a set SHA256
  // adds its line between size and contents, and warnings come last.
  UserBackupResult made = removed;
  made.Removed.clear();
  made.Backup.SHA256 = "ab";
  made.Warnings = {"w1"};
  EXPECT_EQ(made.Text(),
            "backup        ann-1\n"
            "destination   local (~/backups)\n"
            "size          0 B\n"
            "sha256        ab\n"
            "contents      0 home files (0 B), 0 mail files (0 B), 0 databases, 0 zones, 0 certificates\n"
            "warning: w1");

  UserBackupView off{.Account = "ann"};
  // A recorded run must not show while the policy is off; the text stops after the switched-off
  // notice.
  off.Recent.push_back({.Dest = "local", .At = "2024-01-01T00:00:00Z"});
  EXPECT_EQ(off.Text(), "account       ann\ncustomer backups are switched off for this account");
  UserBackupView on{.Account = "ann"};
  on.Policy.Enabled = true;
  on.Policy.MaxPerDay = 2;
  on.Policy.MaxKeep = 7;
  on.Policy.Dests = {"local", "sftp"};
  on.Dests = {{.Name = "local", .Type = "local", .Location = "~/backups"}};
  // Enabled alone does not settle the STATE column: this schedule is enabled and has a next run,
  // yet NO TIMER is expected.
  on.Schedules = {{.Dest = "local", .Cron = "0 3 * * *", .Keep = 7, .Enabled = true, .NextRun = "tomorrow"}};
  // Runs print in the order given, and an empty Error is what makes a row "ok".
  on.Recent = {{.Dest = "local", .At = "2024-01-02T00:00:00Z", .Bytes = 1024},
               {.Dest = "local", .At = "2024-01-01T00:00:00Z", .Error = "boom"}};
  EXPECT_EQ(on.Text(),
            "account       ann\n"
            "allowance     2 backup(s) per destination per day, keep at most 7, types: local, sftp\n"
            "\nDESTINATION  TYPE      LOCATION                                 AUTH\n"
            "local        local     ~/backups                                -\n"
            "\nDESTINATION  CRON             KEEP   STATE    NEXT RUN\n"
            "local        0 3 * * *        7      NO TIMER tomorrow\n"
            "\nWHEN                 DESTINATION  SIZE       RESULT\n"
            "2024-01-02T00:00:00Z local        1.0 KiB    ok\n"
            "2024-01-01T00:00:00Z local        0 B        FAILED: boom");
}

}  // namespace
}  // namespace kelvra::userbackup
