// The check of an imported website: the node asks its own web server for the
// home page by the site's name, pinned to the node's own address, and judges
// the answer against the files that were imported.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <vector>

#include "archive/meta.hpp"
#include "base/error.hpp"
#include "imports/check.hpp"
#include "state/node.hpp"

namespace kelvra::imports {

// One "site" row per website of the manifest that has a record on the node
// and content in its served root, in the manifest's order: HTTPS when the
// site has a certificate valid now, else HTTP, at the node's own address.
std::vector<ImportCheck> verifySites(const state::NodeState& node, const archive::AccountMeta& meta);
// /home/<account>/domains/<domain>/public_html, its links resolved when it
// stays inside the home; otherwise the path as it stands.
std::string servedRoot(std::string_view account, std::string_view domain);
// Whether the node's certificate of the domain is valid now.
bool certStillValid(std::string_view domain);

struct pinnedAnswer {
  int Status = 0;
  std::string Body;      // at most 4 MiB
  std::string Location;  // the last redirect followed, or a final redirect's Location
  base::Error Err;
};
// GET <scheme>://<domain>/ with every connection sent to address:port;
// redirects within the site (www. aside) followed by hand, five requests
// at the most, never from http to https.
pinnedAnswer fetchPinned(std::string_view domain, std::string_view address, int port, bool tls);
// The "site" row of one website served from root.
ImportCheck verifySiteAt(std::string_view domain, std::string_view address, int port, bool tls,
                         const std::string& root);
// "index.php", "index.html" or "index.htm", whichever is first a regular
// file in root; "" for none.
std::string siteIndex(const std::string& root);
// At most limit bytes of a regular file that resolves inside root; "" else.
std::string readInside(const std::string& root, std::string_view name, size_t limit);
// The page title, its white space runs joined; "" for none.
std::string htmlTitle(std::string_view page);

}  // namespace kelvra::imports
