#include "mailbox/drop.hpp"

#include "base/fmt.hpp"

namespace kelvra::mailbox {

base::Error mailDropAccount(std::string_view account) {
  return base::Errorf("the mail database is not available on this node; the mail of %s stays", account);
}

base::Error mailDropDomain(std::string_view) { return nullptr; }

}  // namespace kelvra::mailbox
