// The one website a log view is narrowed to, checked against the caller.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "opreg/ctx.hpp"

namespace kelvra::logtail {

// The domain trimmed and lower-cased, after statsScope accepted the caller
// and the account: parameter_required when no domain is named, not_found
// when it lies outside the scope or holds a "/".
base::Result<std::string> scopedDomain(const opreg::Ctx& ctx, std::string_view account, std::string_view domain);

}  // namespace kelvra::logtail
