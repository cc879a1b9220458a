// The node's own packages on the machine: holding them against OS
// upgrades, asking dpkg what is installed, what apt would remove, and
// Debian's order of version numbers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "opreg/ctx.hpp"

namespace kelvra::update {

// Every installed kelvra-* package that apt-mark does not hold yet gets one
// `apt-mark hold` call; the error of that call.
base::Error holdKelvraPackages(opreg::Ctx& ctx);
// dpkg reports the package as installed; false on any error.
bool packageInstalled(std::string_view package);
// The packages `apt-get -s -qq <args>` would remove (its Remv and Purg lines).
base::Result<std::vector<std::string>> simulateRemoval(const std::vector<std::string>& args);
// -1, 0 or 1 as a sorts before, with or after b in Debian's version order:
// epoch, upstream version, revision; "~" before anything, even the end;
// runs of digits compared as numbers, letters before other characters.
int CompareVersions(std::string_view a, std::string_view b);

}  // namespace kelvra::update
