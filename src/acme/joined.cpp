/*
 * Combines several errors into one value: Join drops the null ones and keeps the order of the
 * rest, and even a single remaining error is wrapped in a JoinedError.
 */
#include "acme/joined.hpp"

namespace kelvra::acme {

std::string JoinedError::Message() const {
  std::string out;
  for (const base::Error& e : errs_) {
    if (!out.empty()) out += '\n';
    out += e.Message();
  }
  return out;
}

bool JoinedError::Is(const base::Error& target) const {
  for (const base::Error& e : errs_)
    if (base::Is(e, target)) return true;
  return false;
}

base::Error Join(std::vector<base::Error> errs) {
  std::erase_if(errs, [](const base::Error& e) { return !e; });
  if (errs.empty()) return nullptr;
  return base::MakeError<JoinedError>(std::move(errs));
}

}  // namespace kelvra::acme
