// libFuzzer target: the template lexer and parser must neither crash nor
// hang on any input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tmpl/parse.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string err;
  if (auto set = kelvra::tmpl::parse::ParseTrees("fuzz", text, &err)) {
    // Printing every tree back walks all nodes.
    for (auto& [name, tree] : set->trees) (void)tree->root->String();
  }
  return 0;
}
