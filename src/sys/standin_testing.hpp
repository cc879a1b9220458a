// Test-only: stand-in programs on the front of PATH. Each is a shell script
// written into a temporary directory; the directory is put first on PATH for
// the life of the object.
#pragma once

#include <sys/stat.h>

#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "base/paths.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::sys {

class StandIns {
 public:
  StandIns() : old_path_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    setenv("PATH", (dir_.path() + ":" + old_path_).c_str(), 1);
  }
  ~StandIns() { setenv("PATH", old_path_.c_str(), 1); }

  // Writes an executable script `name` whose body runs under /bin/sh.
  // $LOG names a file the script may append to (see Log()).
  void Add(const std::string& name, const std::string& body) {
    std::string path = dir_.path() + "/" + name;
    testing::WriteFile(path, "#!/bin/sh\nLOG='" + Log() + "'\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
  }
  // A stand-in `name` that logs its arguments (one line a call), prints what
  // Print last gave it and exits with that status.
  void AddPrinter(const std::string& name) {
    Add(name,
        "echo \"$*\" >> \"$LOG\"\nD=$(dirname \"$0\")\ncat \"$D/out\" 2>/dev/null\nexit $(cat \"$D/rc\" 2>/dev/null || "
        "echo 0)");
  }
  void Print(const std::string& text, int rc = 0) {
    testing::WriteFile(dir_.path() + "/out", text);
    testing::WriteFile(dir_.path() + "/rc", std::to_string(rc));
  }
  // Unit files for the units a stand-in systemctl knows (one name a line),
  // in /run/systemd/system below the test's root: sys::UnitExists answers
  // from the unit search path and asks systemctl only where the files leave
  // it open. The files of the previous call are removed. For a test below a
  // testing::ScopedRoot or in the private node, never the machine's own root.
  void Units(const std::string& names) {
    for (const std::string& path : units_) ::unlink(path.c_str());
    units_.clear();
    std::istringstream in(names);
    for (std::string name; std::getline(in, name);) {
      if (name.empty()) continue;
      units_.push_back(paths::At("/run/systemd/system/" + name));
      testing::WriteFile(units_.back(), "[Unit]\n");
    }
  }
  std::string Log() const { return dir_.path() + "/calls.log"; }
  std::string Calls() const { return testing::ReadFile(Log()); }
  const std::string& dir() const { return dir_.path(); }

 private:
  testing::TempDir dir_;
  std::string old_path_;
  std::vector<std::string> units_;
};

}  // namespace kelvra::sys
