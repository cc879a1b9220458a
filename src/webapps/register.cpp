#include "webapps/register.hpp"

#include "account/removal.hpp"
#include "webapps/pma.hpp"

namespace kelvra::webapps {

void registerAccountHooks() { account::removalSteps().Webapps = &webappsDropAccount; }

}  // namespace kelvra::webapps
