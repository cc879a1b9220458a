#include "wpupdate/cloneupdate.hpp"

#include "opreg/failure.hpp"

namespace kelvra::wpupdate {

WPRunOutcome wpRunCloneUpdate(opreg::Ctx&, const wp::WPRecord&, const WPSafeUpdateParams&, const wpSafeRequest&) {
  return {std::nullopt, opreg::Fail("not_implemented", "", "the clone-based update is not built yet")};
}

}  // namespace kelvra::wpupdate
