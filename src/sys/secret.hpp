// Secrets the node makes for itself: generated passwords and the files under
// /etc/kelvra/secrets that keep them.
#pragma once

#include <string>

#include "base/error.hpp"

namespace kelvra::sys {

// 24 characters drawn uniformly from [A-Za-z0-9] with the kernel's random
// source; an error only when that source fails.
base::Result<std::string> RandPassword();

// The secret in `path`, trimmed; when the file is missing or holds only white
// space, a new one from `make` is written there first-writer-wins (mode 0600,
// directory 0700) and the winner is read back. A file that exists but cannot
// be read is an error: a secret the node cannot read is never replaced.
base::Result<std::string> ReadOrCreateSecret(const std::string& path, base::Result<std::string> (*make)());

}  // namespace kelvra::sys
