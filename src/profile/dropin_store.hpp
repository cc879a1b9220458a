// Stored drop-ins: the administrator's desired text of each target in
// /etc/kelvra/dropins/<target>.conf, its five previous versions under
// /etc/kelvra/rendered/dropins/<target>/, and where a target's drop-in is
// rendered on this machine. Writers hold the node write lock.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"
#include "profile/dropin_targets.hpp"
#include "profile/fpm_dropins.hpp"

namespace kelvra::profile {

std::vector<std::string> DropinRenderPaths(const DropinTarget& t);
// <prefix>/etc/fpm.d of every program-built FPM series, ascending.
std::vector<std::string> FPMDropinDirs();

std::string DropinFile(const DropinTarget& t);
// The stored text; empty without error when there is none.
base::Result<std::string> LoadDropin(const DropinTarget& t);
// Stores a new text (the empty text removes it), keeping the previous one as
// history version 1. Both are written through a temporary file and a rename,
// so a crash never leaves a torn text behind as the desired state.
base::Result<bool> SaveDropin(const std::string& text, const DropinTarget& t);
std::string DropinHistoryPath(const DropinTarget& t, int version);
// The previous texts, newest first, up to the first that cannot be read.
std::vector<std::string> DropinHistory(const DropinTarget& t);
base::Error rotateDropinHistory(const std::string& previous, const DropinTarget& t);
// Removes the file at the absolute path (below the paths root); a missing one
// is fine.
base::Error removeIfPresent(const std::string& absolute);

}  // namespace kelvra::profile
