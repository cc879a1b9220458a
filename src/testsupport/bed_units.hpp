// Test-only: systemd's own verifier over unit files the code under test left
// inside the bed, read back onto the host.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "testsupport/bed.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::testing {

// The verifier's complaints about the bed's files at `paths` (each copied
// under its own name), one a line; a missing or empty file is named as
// "<path>: missing". The image has no /usr/bin/kelvctl (the package suite
// installs it), so that complaint, and only that one, is dropped.
inline std::string VerifyBedUnits(Bed& bed, const std::vector<std::string>& paths) {
  TempDir dir;
  std::vector<std::string> files;
  std::string complaints;
  for (const std::string& path : paths) {
    const std::string text = bed.ReadFile(path);
    if (text.empty()) {
      complaints += path + ": missing\n";
      continue;
    }
    const std::string copy = dir.path() + "/" + path.substr(path.rfind('/') + 1);
    WriteFile(copy, text);
    files.push_back(copy);
  }
  if (files.empty()) return complaints;
  std::istringstream verified(bed.VerifyUnits(files));
  for (std::string line; std::getline(verified, line);)
    if (!line.ends_with(": Command /usr/bin/kelvctl is not executable: No such file or directory"))
      complaints += line + "\n";
  return complaints;
}

}  // namespace kelvra::testing
