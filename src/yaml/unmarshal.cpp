/*
 * Parses the text into a node and decodes it through the type's descriptor; a null document
 * succeeds and leaves dst untouched.
 */
#include "base/codec.hpp"
#include "yaml/yaml.hpp"

namespace kelvra::yaml {

base::Result<void> Unmarshal(std::string_view text, void* dst, const base::TypeDesc* type) {
  auto node = Parse(text);
  if (!node) return base::Fail(node.error());
  if (node->IsNull()) return base::Ok();
  return base::Decode(*node, dst, type, base::Format::YAML);
}

}  // namespace kelvra::yaml
