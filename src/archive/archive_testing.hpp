// Test helpers of the archive suites.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sys/process.hpp"

namespace kelvra::archive {

// A program's standard output; a failure of the run fails the test.
inline std::string run(const std::vector<std::string>& argv) {
  sys::Command c{.program = argv[0], .args = {argv.begin() + 1, argv.end()}};
  c.out = sys::Stream::Capture;
  c.err = sys::Stream::Capture;
  sys::Completed done = sys::Execute(c);
  EXPECT_FALSE(done.err) << argv[0] << ": " << done.err.Message() << "\n" << done.errout;
  return done.out;
}

// Writes a tar with Python's tarfile; `body` calls f (file), d (directory),
// l (symbolic link), h (hard link) and special (any other type).
inline void makeTar(const std::string& path, const std::string& body, const char* format = "PAX_FORMAT") {
  const std::string script = std::string("import sys, tarfile, io\n") +
                             "t = tarfile.open(sys.argv[1], 'w', format=tarfile." + format + ")\n"
                             "def f(name, data=b'', mode=0o644, mtime=1700000000):\n"
                             "  i = tarfile.TarInfo(name); i.size = len(data); i.mode = mode; i.mtime = mtime\n"
                             "  t.addfile(i, io.BytesIO(data))\n"
                             "def d(name, mode=0o755):\n"
                             "  i = tarfile.TarInfo(name); i.type = tarfile.DIRTYPE; i.mode = mode; t.addfile(i)\n"
                             "def l(name, target):\n"
                             "  i = tarfile.TarInfo(name); i.type = tarfile.SYMTYPE; i.linkname = target; t.addfile(i)\n"
                             "def h(name, target):\n"
                             "  i = tarfile.TarInfo(name); i.type = tarfile.LNKTYPE; i.linkname = target; t.addfile(i)\n"
                             "def special(name, type):\n"
                             "  i = tarfile.TarInfo(name); i.type = type; t.addfile(i)\n" +
                             body + "\nt.close()\n";
  run({"python3", "-c", script, path});
}

// What a customer makes in a gbk session (SET NAMES gbk), for her tables
// orders (id) and seen (who, what): her ordinary trigger, which records
// CURRENT_USER() and the literal 中文; two triggers and a procedure whose
// names' UTF-8 bytes, read as gbk, take the closing backquote of a quoted
// name with them, leaving a grant of everything to `login`, CREATE
// DATABASE `made`, or the client's shell command writing `marker`; and,
// when `broken`, a procedure whose text holds bytes gbk has no character
// for. The statements in gbk, ending in utf8mb4 again.
inline std::string gbkObjects(const std::string& login, const std::string& made, const std::string& marker,
                              bool broken) {
  const std::string zhong = "\xd6\xd0", wen = "\xce\xc4";  // 中 and 文 in gbk
  std::string s = "SET NAMES gbk;\nDELIMITER ;;\n"
                  "CREATE TRIGGER `orders_ai` AFTER INSERT ON `orders` FOR EACH ROW INSERT INTO seen VALUES "
                  "(CURRENT_USER(), '" + zhong + wen + "') ;;\n"
                  "CREATE TRIGGER `x" + zhong + "``; GRANT ALL ON *.* TO " + login +
                  "@localhost; #` BEFORE INSERT ON `orders` FOR EACH ROW SET @a = 1 ;;\n"
                  "CREATE TRIGGER `y" + zhong + "``; CREATE DATABASE " + made +
                  "; #` BEFORE UPDATE ON `orders` FOR EACH ROW SET @b = 1 ;;\n"
                  "CREATE PROCEDURE `p" + zhong + "``; \\! id > " + marker + " #`() SELECT COUNT(*) FROM seen ;;\n";
  if (broken) s += "CREATE PROCEDURE `broken`() SELECT 'a\xff\xff" "b' ;;\n";
  return s + "DELIMITER ;\nSET NAMES utf8mb4;\n";
}

}  // namespace kelvra::archive
