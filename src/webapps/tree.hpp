// Root's work in the web applications' own directories. Their user owns
// /var/lib/kelvra/webapps and /var/log/kelvra/webapps and what lies in
// them, and its PHP faces the Internet: any name there may be a link or a
// FIFO by the time root comes. Every directory, file and owner the node
// sets there goes through the descriptors of homedoor/tree.hpp, and a
// refused name is warned about and passed over, so the rest of the
// convergence still runs.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "homedoor/door.hpp"
#include "opreg/ctx.hpp"
#include "sys/account.hpp"
#include "sys/files.hpp"

namespace kelvra::webapps {

// The applications' user's ids; "unix user kelvra-webapps not found: ..."
// before it exists.
base::Result<sys::UnixIDs> webappsIDs();
// Ids webappsIDs answers in place of the user database's, for tests that
// run where kelvra-webapps cannot be made; unset by default.
std::optional<sys::UnixIDs>& webappsIDsForTesting();

// The directory `path` (as the file system has it), made with `mode` where
// missing (its parents too); with `exact` set to `mode` when it was there,
// and with `owner` given to it, all on its descriptor.
base::Result<homedoor::Fd> webappsDir(const std::string& path, mode_t mode, bool exact,
                                      const sys::UnixIDs* owner = nullptr);

// A refusal of the door (a link or a non-directory where the node expects
// its own) is warned as "[kelvra] warning: <it>" and passed over (nil);
// any other error is handed back as it is.
base::Error passRefused(const opreg::Ctx* ctx, base::Error err);

// Renders the template as the file `name` of the directory `dir` (made
// 0755 where missing) with `mode`, and `owner` when given, through the
// directory's descriptor: a new text is written beside the name and
// renamed over it, an unchanged one (same mode and owner) is left alone.
sys::ChangeResult renderInto(std::string_view tmpl, const std::string& dir, const std::string& name,
                             const std::map<std::string, std::string>& values, mode_t mode,
                             const sys::UnixIDs* owner = nullptr);

// The same for a text of the node's own.
sys::ChangeResult writeInto(const std::string& dir, const std::string& name, std::string_view content, mode_t mode,
                            const sys::UnixIDs* owner = nullptr);

}  // namespace kelvra::webapps
