// The parse tree of a template, as Go's text/template/parse builds it.
//
// `Parse` turns one text into a set of named trees: the text's own template
// and every template it defines with {{define}} or {{block}}. Nodes keep their
// byte offset in the text for error positions, and print themselves back
// (`String`) the way Go prints them in error messages.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tmpl/template.hpp"


namespace kelvra::tmpl::parse {

enum class NodeType : unsigned char {
  Text, Action, Bool, Chain, Command, Dot, Field, Identifier, If, List, Nil,
  Number, Pipe, Range, String, Template, Variable, With, Comment, Break, Continue,
  Else, End,
};

struct Node {
  NodeType type;
  int pos;
  Node(NodeType t, int p) : type(t), pos(p) {}
  virtual ~Node() = default;
  virtual void WriteTo(std::string& out) const = 0;
  std::string String() const {
    std::string s;
    WriteTo(s);
    return s;
  }
};
using NodePtr = std::unique_ptr<Node>;

// One cached field lookup per name of a chain: the public field last found
// there (null: none yet). It serves a record whose fields it is among.
using FieldSlot = std::atomic<const base::FieldDesc*>;
using FieldCache = std::vector<FieldSlot>;

struct FieldNode;

// A node of a list as the executor walks it: text, and the actions printing
// fields of dot ({{.A.B}}, most of a template), carry what they need, so a
// walk reads them in a row instead of following each node's pointers.
struct Step {
  enum class Op : unsigned char { Text, Fields, Node } op;
  const Node* node;
  std::string_view text;    // Text
  const FieldNode* fields;  // Fields: the action's operand
};

struct ListNode : Node {
  std::vector<NodePtr> nodes;
  std::vector<Step> steps;  // the nodes, once the parse is complete
  explicit ListNode(int p) : Node(NodeType::List, p) {}
  void WriteTo(std::string& out) const override;
};

struct TextNode : Node {
  std::string_view text;  // a view into the template's text
  TextNode(int p, std::string_view t) : Node(NodeType::Text, p), text(t) {}
  void WriteTo(std::string& out) const override;
};

struct CommentNode : Node {
  std::string_view text;
  CommentNode(int p, std::string_view t) : Node(NodeType::Comment, p), text(t) {}
  void WriteTo(std::string& out) const override { out.append(text); }
};

struct IdentifierNode : Node {
  std::string ident;
  int func = -1;  // index of the built-in function
  IdentifierNode(int p, std::string i) : Node(NodeType::Identifier, p), ident(std::move(i)) {}
  void WriteTo(std::string& out) const override { out += ident; }
};

// $x, or $x.A.B: ident[0] is the variable's name with its "$".
struct VariableNode : Node {
  std::vector<std::string> ident;
  mutable FieldCache cache;
  VariableNode(int p, std::string_view text);
  void WriteTo(std::string& out) const override;
};

struct DotNode : Node {
  explicit DotNode(int p) : Node(NodeType::Dot, p) {}
  void WriteTo(std::string& out) const override { out += '.'; }
};

struct NilNode : Node {
  explicit NilNode(int p) : Node(NodeType::Nil, p) {}
  void WriteTo(std::string& out) const override { out += "nil"; }
};

// .A.B: the names without their dots.
struct FieldNode : Node {
  std::vector<std::string> ident;
  mutable FieldCache cache;
  FieldNode(int p, std::string_view text);
  void WriteTo(std::string& out) const override;
};

// (pipeline).A.B, or a term followed by fields.
struct ChainNode : Node {
  NodePtr node;
  std::vector<std::string> field;
  mutable FieldCache cache;
  ChainNode(int p, NodePtr n) : Node(NodeType::Chain, p), node(std::move(n)) {}
  void WriteTo(std::string& out) const override;
};

struct BoolNode : Node {
  bool value;
  BoolNode(int p, bool v) : Node(NodeType::Bool, p), value(v) {}
  void WriteTo(std::string& out) const override { out += value ? "true" : "false"; }
};

struct NumberNode : Node {
  bool is_int = false, is_uint = false, is_float = false, is_rune = false;
  int64_t int64 = 0;
  uint64_t uint64 = 0;
  double float64 = 0;
  std::string text;
  NumberNode(int p, std::string t) : Node(NodeType::Number, p), text(std::move(t)) {}
  void WriteTo(std::string& out) const override { out += text; }
};

struct StringNode : Node {
  std::string quoted;  // as written
  std::string text;    // unquoted
  StringNode(int p, std::string q, std::string t)
      : Node(NodeType::String, p), quoted(std::move(q)), text(std::move(t)) {}
  void WriteTo(std::string& out) const override { out += quoted; }
};

struct CommandNode : Node {
  std::vector<NodePtr> args;
  explicit CommandNode(int p) : Node(NodeType::Command, p) {}
  void WriteTo(std::string& out) const override;
};

struct PipeNode : Node {
  int line;
  bool is_assign = false;
  std::vector<std::unique_ptr<VariableNode>> decl;
  std::vector<std::unique_ptr<CommandNode>> cmds;
  // A pipeline that is one operand alone and nothing else, {{.}}, {{.A.B}} or
  // {{$x.A}}: that operand (else null).
  const Node* operand = nullptr;
  PipeNode(int p, int l) : Node(NodeType::Pipe, p), line(l) {}
  void WriteTo(std::string& out) const override;
};

struct ActionNode : Node {
  int line;
  std::unique_ptr<PipeNode> pipe;
  ActionNode(int p, int l, std::unique_ptr<PipeNode> pp) : Node(NodeType::Action, p), line(l), pipe(std::move(pp)) {}
  void WriteTo(std::string& out) const override;
};

// if, range and with.
struct BranchNode : Node {
  int line;
  std::unique_ptr<PipeNode> pipe;
  std::unique_ptr<ListNode> list, else_list;
  BranchNode(NodeType t, int p, int l) : Node(t, p), line(l) {}
  void WriteTo(std::string& out) const override;
};

struct TemplateNode : Node {
  int line;
  std::string name;
  std::unique_ptr<PipeNode> pipe;  // may be null
  TemplateNode(int p, int l, std::string n, std::unique_ptr<PipeNode> pp)
      : Node(NodeType::Template, p), line(l), name(std::move(n)), pipe(std::move(pp)) {}
  void WriteTo(std::string& out) const override;
};

// break, continue, and the internal else and end markers.
struct MarkNode : Node {
  MarkNode(NodeType t, int p) : Node(t, p) {}
  void WriteTo(std::string& out) const override;
};

// One named template's tree.
struct Tree {
  std::string name;
  std::unique_ptr<ListNode> root;
};

// The trees from one text, by name, and the text they point into.
// Functions the caller added are numbered from here on.
inline constexpr int kFirstIntFunc = 1000;

struct TreeSet {
  std::string parse_name;
  std::string text;
  std::map<std::string, std::unique_ptr<Tree>, std::less<>> trees;
  std::vector<IntFunc> funcs;  // the caller's functions, index func - kFirstIntFunc
  mutable std::atomic<size_t> last_size = 0;  // what the last execution wrote
};

// Names of the built-in functions, in the order their index refers to.
int FunctionIndex(std::string_view name);

// Parses text as the template `name`: the trees, or null with *err set to
// the message, which reads as Go's: `template: NAME:LINE: message`.
std::shared_ptr<TreeSet> ParseTrees(std::string_view name, std::string_view text, std::string* err,
                                    std::vector<IntFunc> funcs = {});

// Whether a list holds only white-space text (an empty definition).
bool IsEmptyTree(const Node* n);

}  // namespace kelvra::tmpl::parse
