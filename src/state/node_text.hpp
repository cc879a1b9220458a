// LoadNode in its two steps, for a reader that keeps what it derived from
// node.yaml while the file's text is unchanged.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "state/node.hpp"

namespace kelvra::state {

// node.yaml's text as it is now; a missing file is LoadNode's set-up message.
base::Result<std::string> ReadNodeText();
// The node record a text of node.yaml decodes to, as LoadNode gives it.
base::Result<NodeState> DecodeNode(std::string_view text);

}  // namespace kelvra::state
