/*
 * Collects test-bed registrations as static registrars are constructed, then runs them by name,
 * equal names in the order they were added.
 */
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "opreg/testbed.hpp"

namespace kelvra::opreg {

namespace {
// A function-local static exists from its first use, whichever file's registrars run first.
std::vector<std::pair<std::string, void (*)()>>& steps() {
  static std::vector<std::pair<std::string, void (*)()>> list;
  return list;
}
}  // namespace

TestbedRegistration::TestbedRegistration(std::string_view name, void (*fn)()) { steps().emplace_back(name, fn); }

void RunTestbedRegistrations() {
  auto list = steps();
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [name, fn] : list) fn();
}

}  // namespace kelvra::opreg
