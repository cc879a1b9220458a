/*
 * Sets one web hook to account::reconcilePages; a second call changes nothing.
 */
#include "pages/register.hpp"

#include "account/pages.hpp"
#include "web/seams.hpp"

namespace kelvra::pages {

void registerWebHooks() { web::Hooks().reconcilePages = account::reconcilePages; }

}  // namespace kelvra::pages
