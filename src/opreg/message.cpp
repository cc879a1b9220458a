/*
 * Builds messages by value, so giving one its arguments leaves the message it was copied from
 * unchanged.
 */
#include "opreg/message.hpp"

namespace kelvra::opreg {

Message Message::With(std::map<std::string, std::string> args) const {
  Message m = *this;
  m.Args = std::move(args);
  return m;
}

Message New(std::string key, std::string text) {
  Message m;
  m.Key = std::move(key);
  m.Text = std::move(text);
  return m;
}

}  // namespace kelvra::opreg
