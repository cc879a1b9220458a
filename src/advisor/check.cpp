#include "advisor/check.hpp"

namespace kelvra::advisor {

void NodeCheck::addDetail(const std::vector<opreg::Message>& msgs) {
  if (msgs.empty()) return;
  if (Detail.empty() || !DetailMsgs.empty()) {
    DetailMsgs.insert(DetailMsgs.end(), msgs.begin(), msgs.end());
    Detail.clear();
    for (const auto& m : DetailMsgs) Detail += m.Text;
    return;
  }
  for (const auto& m : msgs) Detail += m.Text;
}

}  // namespace kelvra::advisor
