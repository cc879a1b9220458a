/*
 * Gathers non-nil errors into one value whose matching tries the held errors in order.
 */
#include "base/joined.hpp"

namespace kelvra::base {

std::string JoinedError::Message() const {
  std::string out;
  for (const Error& e : errs_) {
    if (!out.empty()) out += '\n';
    out += e.Message();
  }
  return out;
}

bool JoinedError::Is(const Error& target) const {
  for (const Error& e : errs_)
    if (base::Is(e, target)) return true;
  return false;
}

Error Join(std::vector<Error> errs) {
  std::erase_if(errs, [](const Error& e) { return !e; });
  // Tested after the erase, so a list of only nils gives nil too.
  if (errs.empty()) return nullptr;
  return MakeError<JoinedError>(std::move(errs));
}

}  // namespace kelvra::base
