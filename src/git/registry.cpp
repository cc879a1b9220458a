#include "git/registry.hpp"

namespace kelvra::git {

base::Error GitDropAccount(std::string_view) { return nullptr; }

}  // namespace kelvra::git
