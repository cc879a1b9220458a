#include "wpupdate/register.hpp"

#include "account/removal.hpp"
#include "wpupdate/snapshot.hpp"

namespace kelvra::wpupdate {

namespace {

base::Result<std::vector<account::RestorePoint>> restorePoints() {
  auto list = ListWPSnapshots("");
  if (!list) return base::Fail(list.error());
  std::vector<account::RestorePoint> out;
  for (WPSnapshot& s : *list) out.push_back({std::move(s.Account), std::move(s.Root)});
  return out;
}

}  // namespace

void registerAccountHooks() { account::removalSteps().WordPressRestorePoints = &restorePoints; }

}  // namespace kelvra::wpupdate
