/*
 * Reduces a certificate serial to one canonical string in a fixed order of steps, so that equal
 * serials compare equal as plain text.
 */
#include "state/serial.hpp"

namespace kelvra::state {

namespace {
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
}  // namespace

std::string NormaliseSerial(std::string_view serial) {
  while (!serial.empty() && is_space(serial.front())) serial.remove_prefix(1);
  while (!serial.empty() && is_space(serial.back())) serial.remove_suffix(1);
  std::string s;
  s.reserve(serial.size());
  for (char c : serial) s += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  // Runs after lowercasing so that 0X matches, and only once: 0x0x1 becomes 0x1.
  if (s.starts_with("0x")) s.erase(0, 2);
  std::erase(s, ':');
  size_t zeros = s.find_first_not_of('0');
  s.erase(0, zeros == std::string::npos ? s.size() : zeros);
  return s.empty() ? "0" : s;
}

}  // namespace kelvra::state
