#include "files/register.hpp"

#include <memory>

#include "agent/serve_hooks.hpp"
#include "files/transfer.hpp"

namespace kelvra::files {

void registerFilesHooks() { agent::serveHooks().Transfer = std::make_shared<Transfers>(); }

}  // namespace kelvra::files
