// A small document tree shared by the JSON and YAML readers and writers.
//
// Readers parse into a Node; the descriptor-driven decoders (json.hpp, and the
// YAML layer of the state store) turn a Node into a typed record. Types with a
// custom form (TypeDesc::encode/decode) convert to and from a Node.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvra::base {

// Which encoding a custom form is being written for or read from.
enum class Format : unsigned char { JSON, YAML };

struct Node {
  // Declared here and defaulted below the class: an implicit one would be
  // checked while std::pair<std::string, Node> is still being instantiated
  // for `members`, which some compilers reject.
  Node();

  enum class Kind : unsigned char { Null, Bool, Number, String, List, Map };

  Kind kind = Kind::Null;
  // Bool: "true" or "false". Number: the exact text as written. String: the
  // text. YAML scalars arrive as String; `quoted` tells a quoted scalar (always
  // a string) from a plain one, which the decoder resolves by the target type.
  std::string text;
  bool quoted = false;
  // Writers: a String written as it stands, never quoted (a YAML timestamp);
  // a Map whose keys are numbers or booleans, written as they stand.
  bool plain = false;
  std::vector<Node> items;                             // List
  std::vector<std::pair<std::string, Node>> members;  // Map, in document order
  int line = 0;                                        // 1-based source line, 0 when unknown

  static Node Null() { return {}; }
  static Node Bool(bool b) {
    Node n;
    n.kind = Kind::Bool;
    n.text = b ? "true" : "false";
    return n;
  }
  static Node Number(std::string text) {
    Node n;
    n.kind = Kind::Number;
    n.text = std::move(text);
    return n;
  }
  static Node String(std::string text) {
    Node n;
    n.kind = Kind::String;
    n.text = std::move(text);
    return n;
  }
  static Node List() {
    Node n;
    n.kind = Kind::List;
    return n;
  }
  static Node Map() {
    Node n;
    n.kind = Kind::Map;
    return n;
  }

  bool IsNull() const { return kind == Kind::Null; }
  // The member of a map with this key, or nullptr.
  const Node* Find(std::string_view key) const {
    for (auto& [k, v] : members)
      if (k == key) return &v;
    return nullptr;
  }
  Node& Add(std::string key, Node value) {
    members.emplace_back(std::move(key), std::move(value));
    return members.back().second;
  }
};

inline Node::Node() = default;

}  // namespace kelvra::base
