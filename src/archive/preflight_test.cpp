/*
 * Pins the arithmetic and wording that an operator reads before a restore: the headroom verdict,
 * the filesystem it is measured on, and the text of both results. The figures are fixed inputs
 * except for the filesystem check, which runs against a real temporary directory.
 */
#include "archive/preflight.hpp"

#include <gtest/gtest.h>

#include "archive/restore_result.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::archive {
namespace {

constexpr int64_t GiB = 1073741824;

// The margin is free minus required. The last row leaves 1 GiB less one byte, just short of the
// floor, so it stays tight.
TEST(Headroom, TheVerdictsAndTheirThresholds) {
  const struct {
    int64_t required, free, total;
    const char* want;
  } cases[] = {
      {GiB, 0, 100 * GiB, "unknown"},
      {GiB, GiB - 1, 100 * GiB, "insufficient"},
      {GiB, GiB, 100 * GiB, "tight"},                      // free equal to required
      {GiB, 3 * GiB, 100 * GiB, "tight"},                  // a 2 GiB margin under 5 GiB
      {GiB, 6 * GiB, 100 * GiB, "fits"},                   // exactly the threshold fits
      {GiB, GiB + GiB + GiB / 2, 10 * GiB, "fits"},        // 1.5 GiB over the 1 GiB floor
      {GiB, 2 * GiB - 1, 10 * GiB, "tight"},
  };
  for (const auto& c : cases) EXPECT_EQ(headroomFor(c.required, c.free, c.total), c.want) << c.free;
}

TEST(FilesystemRoom, MeasuresTheNearestExistingParent) {
  kelvra::testing::TempDir d;
  // A dry run measures room before the restore directory is made, so a missing path has to resolve
  // upwards instead of failing.
  const fsRoom r = filesystemRoom(d.path() + "/not/there/yet");
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(r.Dir, d.path());
  EXPECT_GT(r.Total, 0);
  EXPECT_GE(r.Total, r.Free);
}

TEST(RestoreTexts, PreflightAndRestoreResult) {
  RestorePreflight p;
  p.Scope = "account";
  p.Repository = "sftp:bk@h:/r/";
  p.Account = "ann";
  p.Blockers = {"b"};
  // Fields left unset show here too: the empty filesystem name leaves the space line ending in "on
  // ".
  EXPECT_EQ(p.Text(),
            "restore preflight (account)\nrepository    sftp:bk@h:/r/ — unreachable\n"
            "account       ann does not exist yet — everything is created\n"
            "space         not measured — 0 B free on \nblocked: b");
  AccountRestoreResult r{.Account = "ann", .Source = "a.tar", .DryRun = true,
                         .Items = {{.Kind = "home", .Name = "/home/ann", .Action = "created"}}};
  r.Space = RestoreSpace{.Filesystem = "/var", .FreeBytes = 2048, .Headroom = "unknown"};
  EXPECT_EQ(r.Text(), "restore ann from a.tar (dry run — nothing was written)\n"
                      "  home      /home/ann                          created      \n"
                      "space   not measured — 2.0 KiB free on /var");
}

}  // namespace
}  // namespace kelvra::archive
