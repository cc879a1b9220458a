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

}  // namespace kelvra::archive
