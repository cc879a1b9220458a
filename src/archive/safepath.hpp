// Lexical checks of archive entry names and link texts against the directory
// an archive is unpacked into. Neither looks at the disk: links already
// written are not followed, so writers must still refuse to go through them.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kelvra::archive {

// `root` joined with the entry name cleaned as an absolute path, so the
// name cannot climb above the root; "archive entry %q escapes the extraction
// directory" when the result is neither the root nor below it. With the root
// "/" every name but the root itself is refused.
base::Result<std::string> safeJoin(std::string_view root, std::string_view name);

// Nil when a symbolic-link entry `name` with link text `target` stays inside
// `root`; otherwise the reason it does not.
base::Error checkLinkTarget(std::string_view root, std::string_view name, std::string_view target);

// Nil when a symbolic-link entry of an account archive points inside the
// account's home once restored: the entry placed where a restore puts it
// ("home/..." in `home`, "mail/..." in its "imap"), its text read from
// there, absolute or relative, lexically. `home` is the home as link texts
// name it ("/home/<account>"). Any other entry, or a link that leads out,
// gets the reason it does not.
base::Error linkStaysInHome(std::string_view home, std::string_view name, std::string_view target);

// The links of one account archive taken so far, by the place each has
// once restored, and which of them walked each place on their way.
struct linkTable {
  std::map<std::string, std::string> links;                 // place -> link text
  std::map<std::string, std::vector<std::string>> walkers;  // place walked -> places of the links that walked it
};

// linkStaysInHome, judged by where the link resolves among the archive's
// own links in `table`: a link whose way passes another link of the
// archive goes where that one leads (so x -> /home/ali, up -> x/.. is a
// link to /home), and a link is not taken when a link taken earlier would,
// through it, lead out. One taken is added to the table.
base::Error linkResolvesInHome(std::string_view home, std::string_view name, std::string_view target,
                               linkTable& table);

}  // namespace kelvra::archive
