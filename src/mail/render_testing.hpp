// Test-only: a built-in template rendered as the tests read it.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "sys/render.hpp"

namespace kelvra::mail {

// The template `name` rendered with `data`; a failed render fails the test
// and gives "".
inline std::string render(std::string_view name, const auto& data) {
  auto text = sys::RenderTemplate(name, data);
  EXPECT_TRUE(text) << text.error().Message();
  return text ? *text : "";
}

}  // namespace kelvra::mail
