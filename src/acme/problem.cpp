/*
 * Turns the fields of the ACME errors into text; rate-limit and already-replaced errors use the
 * plain problem's wording, so the wait is not part of it.
 */
#include "acme/problem.hpp"

#include "base/fmt.hpp"

namespace kelvra::acme {

std::string ProblemError::Message() const {
  std::string out = base::Sprintf("acme: error: %d :: %s :: %s", Status, Type, Detail);
  for (const Subproblem& sub : Subproblems) {
    out += base::Sprintf(", problem: %s :: %s", sub.Type, sub.Detail);
    if (!sub.Ident.Value.empty()) out += base::Sprintf(" (%s %s)", sub.Ident.Type, sub.Ident.Value);
  }
  return out;
}

std::string TransportError::Message() const { return base::Sprintf("%s %q: %s", Method, URL, Detail); }

}  // namespace kelvra::acme
