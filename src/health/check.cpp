/*
 * Builds a failing check from one message, copying its text before the message is moved.
 */
#include "health/check.hpp"

namespace kelvra::health {

check failingCheck(std::string name, opreg::Message msg) {
  check c{std::move(name), false, msg.Text, {}};
  c.Msgs.push_back(std::move(msg));
  return c;
}

}  // namespace kelvra::health
