/*
 * Turns template text into a set of named node trees by recursive descent, and prints nodes back
 * as template source. ParseTrees has the text lexed, then Parser walks the token list with one
 * cursor, recursing for branch bodies and parentheses. Finished trees go into the TreeSet under
 * their names, the main one last. Errors are thrown as ParseError and end the whole parse, so the
 * helpers do not restore their state on failure. When all trees stand, make_steps writes step
 * lists over them.
 */
#include "tmpl/parse.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <utility>

#include "tmpl/lex.hpp"
#include "tmpl/utf8.hpp"
#include "base/numsyntax.hpp"

namespace kelvra::tmpl::parse {

// ---- printing nodes back, as Go's String methods do ---------------------------

void ListNode::WriteTo(std::string& out) const {
  for (auto& n : nodes) n->WriteTo(out);
}
void TextNode::WriteTo(std::string& out) const { out.append(text); }

// lead_dot tells the two callers apart: a field {A, B} prints as .A.B, a variable {$x, A} as $x.A.
static void join_idents(std::string& out, const std::vector<std::string>& ident, bool lead_dot) {
  for (size_t i = 0; i < ident.size(); i++) {
    if (i > 0 || lead_dot) out += '.';
    out += ident[i];
  }
}

// Yields one part more than there are dots, so the result is never empty: "$x.A" gives {"$x",
// "A"}.
static std::vector<std::string> split_dots(std::string_view s) {
  std::vector<std::string> out;
  for (;;) {
    size_t i = s.find('.');
    out.emplace_back(s.substr(0, i));
    if (i == std::string_view::npos) break;
    s.remove_prefix(i + 1);
  }
  return out;
}

// The first part keeps its dollar sign, and use_var compares it in that form. cache takes its size
// from ident, so ident has to be declared ahead of it in the class.
VariableNode::VariableNode(int p, std::string_view text)
    : Node(NodeType::Variable, p), ident(split_dots(text)), cache(ident.size()) {}
void VariableNode::WriteTo(std::string& out) const { join_idents(out, ident, false); }

// text starts with a dot, which is dropped first, or the first name would be empty. ".A.B" gives
// {"A", "B"}.
FieldNode::FieldNode(int p, std::string_view text)
    : Node(NodeType::Field, p), ident(split_dots(text.substr(1))), cache(ident.size()) {}
void FieldNode::WriteTo(std::string& out) const { join_idents(out, ident, true); }

void ChainNode::WriteTo(std::string& out) const {
  if (node->type == NodeType::Pipe) {
    out += '(';
    node->WriteTo(out);
    out += ')';
  } else {
    node->WriteTo(out);
  }
  for (auto& f : field) {
    out += '.';
    out += f;
  }
}

void CommandNode::WriteTo(std::string& out) const {
  for (size_t i = 0; i < args.size(); i++) {
    if (i > 0) out += ' ';
    if (args[i]->type == NodeType::Pipe) {
      out += '(';
      args[i]->WriteTo(out);
      out += ')';
    } else {
      args[i]->WriteTo(out);
    }
  }
}

void PipeNode::WriteTo(std::string& out) const {
  if (!decl.empty()) {
    for (size_t i = 0; i < decl.size(); i++) {
      if (i > 0) out += ", ";
      decl[i]->WriteTo(out);
    }
    out += " := ";
  }
  for (size_t i = 0; i < cmds.size(); i++) {
    if (i > 0) out += " | ";
    cmds[i]->WriteTo(out);
  }
}

void ActionNode::WriteTo(std::string& out) const {
  out += "{{";
  pipe->WriteTo(out);
  out += "}}";
}

// An else-if chain prints in nested form, {{else}}{{if ...}}...{{end}}{{end}}, because branch()
// stores it as an else list holding one more branch.
void BranchNode::WriteTo(std::string& out) const {
  out += type == NodeType::If ? "{{if " : type == NodeType::Range ? "{{range " : "{{with ";
  pipe->WriteTo(out);
  out += "}}";
  list->WriteTo(out);
  if (else_list) {
    out += "{{else}}";
    else_list->WriteTo(out);
  }
  out += "{{end}}";
}

void TemplateNode::WriteTo(std::string& out) const {
  out += "{{template ";
  out += QuoteGo(name);
  // A call without an argument has a null pipe.
  if (pipe) {
    out += ' ';
    pipe->WriteTo(out);
  }
  out += "}}";
}

// Break and continue marks stand in lists. Else and end marks only close a list, and are printed
// for messages such as "unexpected {{end}}".
void MarkNode::WriteTo(std::string& out) const {
  switch (type) {
    case NodeType::Break: out += "{{break}}"; break;
    case NodeType::Continue: out += "{{continue}}"; break;
    case NodeType::Else: out += "{{else}}"; break;
    default: out += "{{end}}"; break;
  }
}

// Writes the steps of every list below n.
static void make_steps(Node* n) {
  switch (n->type) {
    case NodeType::List: {
      auto* list = static_cast<ListNode*>(n);
      // Clearing first lets a second run rebuild the steps and not double them.
      list->steps.clear();
      for (auto& c : list->nodes) {
        // One step stands for each node, in the same order. Steps hold raw pointers to the nodes,
        // so the list must not lose nodes afterwards.
        Step step{Step::Op::Node, c.get(), {}, nullptr};
        if (c->type == NodeType::Text) {
          step.op = Step::Op::Text;
          step.text = static_cast<const TextNode*>(c.get())->text;
        } else if (c->type == NodeType::Action) {
          const Node* operand = static_cast<const ActionNode*>(c.get())->pipe->operand;
          // lone_operand sets operand only for a pipe that is a single bare operand: {{.A.B}}
          // becomes a Fields step, {{.A | len}} stays a Node step.
          if (operand && operand->type == NodeType::Field) {
            step.op = Step::Op::Fields;
            step.fields = static_cast<const FieldNode*>(operand);
          }
        }
        list->steps.push_back(step);
        make_steps(c.get());
      }
      break;
    }
    case NodeType::If: case NodeType::Range: case NodeType::With: {
      auto* b = static_cast<BranchNode*>(n);
      if (b->list) make_steps(b->list.get());
      if (b->else_list) make_steps(b->else_list.get());
      break;
    }
    default:
      break;
  }
}

// Tells whether a tree holds nothing but blank text and comments, which lets add() replace or drop
// it. An action or branch counts as content, even with an empty body.
bool IsEmptyTree(const Node* n) {
  switch (n->type) {
    case NodeType::List:
      for (auto& c : static_cast<const ListNode*>(n)->nodes)
        if (!IsEmptyTree(c.get())) return false;
      return true;
    case NodeType::Text:
      for (char c : static_cast<const TextNode*>(n)->text)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
      return true;
    case NodeType::Comment:
      return true;
    default:
      return false;
  }
}

// The result is the position in kNames, so "and" is 0 and "len" is 6. It is stored in
// IdentifierNode::func, so reordering the names changes the numbers that users of func see.
int FunctionIndex(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "and", "call", "html", "index", "slice", "js", "len", "not", "or", "print", "printf",
      "println", "urlquery", "eq", "ge", "gt", "le", "lt", "ne",
  };
  for (size_t i = 0; i < std::size(kNames); i++)
    if (kNames[i] == name) return static_cast<int>(i);
  return -1;
}

// ---- numbers ----------------------------------------------------------------

namespace {

std::string strip_underscores(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c != '_') out += c;
  return out;
}

// strconv.ParseUint(s, 0, 64).
std::optional<uint64_t> parse_uint0(std::string_view s0) {
  std::string_view s = s0;
  if (s.empty()) return std::nullopt;
  int base = 10;
  // The prefix sets the base: "0x1F" is 31, "0b101" is 5, "0o17" and "017" are both 15. With
  // nothing after the letter, as in "0x", the last case takes base 8 and the letter then fails as
  // a digit.
  if (s[0] == '0') {
    if (s.size() >= 3 && (s[1] | 0x20) == 'b') base = 2, s.remove_prefix(2);
    else if (s.size() >= 3 && (s[1] | 0x20) == 'o') base = 8, s.remove_prefix(2);
    else if (s.size() >= 3 && (s[1] | 0x20) == 'x') base = 16, s.remove_prefix(2);
    else base = 8, s.remove_prefix(1);
  }
  bool underscores = false;
  uint64_t n = 0;
  // The sizes differ by one just when a lone 0 was removed, and that 0 counts as a digit. After a
  // two-character prefix a digit must still come, so "0x_" is refused.
  bool any = base == 8 && s0.size() >= 1 && s0.size() == s.size() + 1;  // "0" alone is a number
  for (char c : s) {
    int d;
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c >= '0' && c <= '9') d = c - '0';
    else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') d = (c | 0x20) - 'a' + 10;
    else return std::nullopt;
    if (d >= base) return std::nullopt;
    // Tests for overflow before it happens. With n = 1844674407370955161 in base 10, a next digit
    // of 5 just fits and a 6 is refused.
    if (n > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) return std::nullopt;
    n = n * base + d;
    any = true;
  }
  if (!any) return std::nullopt;
  // The loop skipped underscores wherever they stood; their places are judged on the full text,
  // prefix included.
  if (underscores && !base::UnderscoreOK(s0)) return std::nullopt;
  return n;
}

// Takes off one sign and leaves the rest to parse_uint0, so a second sign fails there as a
// non-digit.
std::optional<int64_t> parse_int0(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  auto u = parse_uint0(s);
  if (!u) return std::nullopt;
  if (!neg && *u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  // The negative side reaches one further, to 9223372036854775808. Negating as unsigned keeps that
  // value from overflowing: it stays 2^63, which converts to INT64_MIN.
  if (neg && *u > static_cast<uint64_t>(INT64_MAX) + 1) return std::nullopt;
  return neg ? static_cast<int64_t>(0 - *u) : static_cast<int64_t>(*u);
}

// strtod does the conversion but accepts more than Go does, such as "inf", "nan" and leading
// blanks, so the characters are checked first.
std::optional<double> parse_float(std::string_view s0) {
  std::string_view s = s0;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  bool hex = s.size() >= 2 && s[0] == '0' && (s[1] | 0x20) == 'x';
  if (s.size() >= 2 && s[0] == '0' && ((s[1] | 0x20) == 'b' || (s[1] | 0x20) == 'o')) return std::nullopt;
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '+' || c == '-' || (c | 0x20) == 'e' ||
              (hex && (((c | 0x20) >= 'a' && (c | 0x20) <= 'f') || (c | 0x20) == 'x' || (c | 0x20) == 'p'));
    if (!ok) return std::nullopt;
  }
  // Go wants an exponent on a hexadecimal float: "0x1p4" is 16, but "0x1.8" is refused though
  // strtod would take it.
  if (hex && s.find_first_of("pP") == std::string_view::npos) return std::nullopt;
  if (s0.find('_') != std::string_view::npos && !base::UnderscoreOK(s0)) return std::nullopt;
  std::string clean = strip_underscores(s0);
  if (clean.empty()) return std::nullopt;
  // strtod sets errno on a range error but does not clear it, so an older value has to go first.
  errno = 0;
  char* end = nullptr;
  double f = std::strtod(clean.c_str(), &end);
  // strtod stops at the first character it cannot use: "1.2.3" ends after 1.2 and is refused.
  if (end != clean.c_str() + clean.size()) return std::nullopt;
  // Overflow, as in "1e999", fails. A range error from a number too close to zero is let through
  // with the result strtod gave.
  if (errno == ERANGE && std::isinf(f)) return std::nullopt;
  return f;
}

struct Unquoted {
  char32_t rune;
  std::string_view rest;
  bool byte = false;  // \x and octal escapes are single bytes
};

// strconv.UnquoteChar: the first character of a quoted literal's body.
std::optional<Unquoted> unquote_char(std::string_view s, char quote) {
  if (s.empty()) return std::nullopt;
  unsigned char c = s[0];
  // An unescaped quote ends the literal and cannot be part of its body; this also refuses the
  // empty constant ''.
  if (c == quote) return std::nullopt;
  if (c >= 0x80) {
    auto [r, w] = DecodeRune(s);
    return Unquoted{r, s.substr(w)};
  }
  if (c != '\\') return Unquoted{char32_t(c), s.substr(1)};
  if (s.size() <= 1) return std::nullopt;
  char e = s[1];
  s.remove_prefix(2);
  auto hexval = [](char h) -> int {
    if (h >= '0' && h <= '9') return h - '0';
    if ((h | 0x20) >= 'a' && (h | 0x20) <= 'f') return (h | 0x20) - 'a' + 10;
    return -1;
  };
  switch (e) {
    case 'a': return Unquoted{char32_t('\a'), s};
    case 'b': return Unquoted{char32_t('\b'), s};
    case 'f': return Unquoted{char32_t('\f'), s};
    case 'n': return Unquoted{char32_t('\n'), s};
    case 'r': return Unquoted{char32_t('\r'), s};
    case 't': return Unquoted{char32_t('\t'), s};
    case 'v': return Unquoted{char32_t('\v'), s};
    case '\\': return Unquoted{char32_t('\\'), s};
    case '\'': case '"':
      // Only the literal's own quote may be escaped: \" in a string, \' in a character constant.
      if (e != quote) return std::nullopt;
      return Unquoted{char32_t(e), s};
    case 'x': case 'u': case 'U': {
      size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
      // The number of digits is fixed, so "\x414" is A followed by a plain 4.
      if (s.size() < n) return std::nullopt;
      char32_t v = 0;
      for (size_t i = 0; i < n; i++) {
        int d = hexval(s[i]);
        if (d < 0) return std::nullopt;
        v = v << 4 | static_cast<char32_t>(d);
      }
      // Surrogate halves and values above 0x10FFFF are not characters. \x is exempt, as its two
      // digits name a byte.
      if (e != 'x' && (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF))) return std::nullopt;
      return Unquoted{v, s.substr(n), e == 'x'};
    }
    default:
      if (e >= '0' && e <= '7') {
        // e is the first of exactly three octal digits; the other two are still in s. \101 runs
        // through 1, 8 and 65, which is A; \400 would be 256 and is refused.
        if (s.size() < 2) return std::nullopt;
        char32_t v = static_cast<char32_t>(e - '0');
        for (int i = 0; i < 2; i++) {
          if (s[i] < '0' || s[i] > '7') return std::nullopt;
          v = v * 8 + static_cast<char32_t>(s[i] - '0');
        }
        if (v > 255) return std::nullopt;
        return Unquoted{v, s.substr(2), true};
      }
      return std::nullopt;
  }
}

// ---- the parser --------------------------------------------------------------

struct ParseError {
  std::string msg;
};

// Bounds the nesting of branches, blocks and parentheses, which the parser handles by recursion.
// An else-if counts as one level more.
constexpr int kMaxDepth = 1000;

// Parses one text per object. References to tokens stay good across next() and backup(), because
// the token list does not change after construction.
class Parser {
 public:
  Parser(TreeSet& set, std::vector<Token> toks) : set_(set), toks_(std::move(toks)) {}

  // Definitions are looked for at this level alone. A {{define}} inside a branch goes to action(),
  // which has no case for it, and fails as an unexpected token.
  void ParseMain(const std::string& name) {
    auto tree = std::make_unique<Tree>();
    tree->name = name;
    vars_ = {"$"};
    tree->root = std::make_unique<ListNode>(peek().pos);
    while (peek().typ != Item::EOF_) {
      if (peek().typ == Item::LeftDelim) {
        // Spaces may stand before the keyword, so finding out can take several tokens; mark brings
        // the cursor back to the delimiter for any other action.
        size_t mark = i_;
        next();
        if (next_non_space().typ == Item::Define) {
          parse_definition();
          continue;
        }
        i_ = mark;
      }
      NodePtr n = text_or_action();
      // The marks that close a branch or definition are taken by item_list, so one that arrives
      // here has nothing to close.
      if (n->type == NodeType::End || n->type == NodeType::Else) errorf("unexpected " + n->String());
      tree->root->nodes.push_back(std::move(n));
    }
    // Added after its definitions, so a {{define}} with the main template's own name is already in
    // the set and add() decides between them.
    add(std::move(tree));
  }

 private:
  TreeSet& set_;
  std::vector<Token> toks_;
  // i_ is the next token to read, hi_ the furthest one looked at. backup() leaves hi_ alone, and
  // errorf takes its line from it.
  size_t i_ = 0, hi_ = 0;
  // Names visible at the cursor, starting with "$". A branch cuts the list back when it ends; a
  // definition or block swaps in a new one.
  std::vector<std::string> vars_;
  int range_depth_ = 0;
  int depth_ = 0;
  // Line where the innermost open action began, or 0 outside actions.
  int action_line_ = 0;

  [[noreturn]] void errorf(const std::string& msg) {
    int line = toks_[std::min(hi_, toks_.size() - 1)].line;
    throw ParseError{"template: " + set_.parse_name + ":" + std::to_string(line) + ": " + msg};
  }

  // At the end it keeps returning the last token, an EOF or Error item, with the cursor held one
  // past it, so that one backup() still lands on that token.
  const Token& next() {
    size_t k = std::min(i_, toks_.size() - 1);
    if (i_ < toks_.size()) i_++;
    hi_ = std::max(hi_, k);
    return toks_[k];
  }
  void backup() { i_--; }
  const Token& peek() {
    size_t k = std::min(i_, toks_.size() - 1);
    hi_ = std::max(hi_, k);
    return toks_[k];
  }
  const Token& next_non_space() {
    for (;;) {
      const Token& t = next();
      if (t.typ != Item::Space) return t;
    }
  }
  // Spaces before the token are consumed for good; backup() undoes the token alone. A plain peek()
  // afterwards therefore sees the token itself, which branch() relies on.
  const Token& peek_non_space() {
    const Token& t = next_non_space();
    backup();
    return t;
  }
  const Token& expect(Item want, const std::string& context) {
    const Token& t = next_non_space();
    if (t.typ != want) unexpected(t, context);
    return t;
  }
  const Token& expect_one_of(Item a, Item b, const std::string& context) {
    const Token& t = next_non_space();
    if (t.typ != a && t.typ != b) unexpected(t, context);
    return t;
  }
  // An Error item brings the lexer's own message. If its line differs from the action's first, the
  // start is added: a message ending in " action" gets " started at name:3", others " in action
  // started at name:3".
  [[noreturn]] void unexpected(const Token& t, const std::string& context) {
    if (t.typ == Item::Error) {
      std::string extra;
      if (action_line_ != 0 && action_line_ != t.line) {
        extra = " in action started at " + set_.parse_name + ":" + std::to_string(action_line_);
        if (t.msg.ends_with(" action")) extra = extra.substr(std::string_view(" in action").size());
      }
      errorf(t.msg + extra);
    }
    errorf("unexpected " + TokenString(t) + " in " + context);
  }

  void enter() {
    if (++depth_ > kMaxDepth) errorf("max expression depth exceeded");
  }

  // A tree may replace a blank one of the same name, and a blank tree never replaces one with
  // content: it is dropped. Two trees with content are an error.
  void add(std::unique_ptr<Tree> tree) {
    auto it = set_.trees.find(tree->name);
    if (it == set_.trees.end() || IsEmptyTree(it->second->root.get())) {
      set_.trees[tree->name] = std::move(tree);
      return;
    }
    if (!IsEmptyTree(tree->root.get())) errorf("template: multiple definition of template " + QuoteGo(tree->name));
  }

  // strconv.Unquote of a "..." or `...` literal.
  std::string unquote(const Token& t) {
    std::string_view s = t.val;
    if (s.size() < 2 || s.back() != s.front()) errorf("invalid syntax");
    std::string_view body = s.substr(1, s.size() - 2);
    if (s.front() == '`') {
      if (body.find('`') != std::string_view::npos) errorf("invalid syntax");
      // Raw strings keep backslashes as they are but lose carriage returns, as in Go.
      std::string out;
      for (char c : body)
        if (c != '\r') out += c;
      return out;
    }
    std::string out;
    while (!body.empty()) {
      if (body[0] == '"' || body[0] == '\n') errorf("invalid syntax");
      auto r = unquote_char(body, '"');
      if (!r) errorf("invalid syntax");
      if (r->byte) out += static_cast<char>(r->rune);
      else AppendRune(out, r->rune);
      body = r->rest;
    }
    return out;
  }

  // Starts after the define keyword. The body sees no variable but "$"; the outer ones come back
  // when it ends.
  void parse_definition() {
    const std::string context = "define clause";
    const Token& name = expect_one_of(Item::String, Item::RawString, context);
    auto tree = std::make_unique<Tree>();
    tree->name = unquote(name);
    expect(Item::RightDelim, context);
    auto saved = std::move(vars_);
    vars_ = {"$"};
    NodePtr end;
    tree->root = item_list(end);
    if (end->type != NodeType::End) errorf("unexpected " + end->String() + " in " + context);
    vars_ = std::move(saved);
    add(std::move(tree));
  }

  // Reads nodes up to the {{end}} or {{else}} that closes the list and hands that mark back
  // through end, outside the list. The caller decides whether the mark fits. Running out of tokens
  // is an error, so end is set on return.
  std::unique_ptr<ListNode> item_list(NodePtr& end) {
    auto list = std::make_unique<ListNode>(peek_non_space().pos);
    while (peek_non_space().typ != Item::EOF_) {
      NodePtr n = text_or_action();
      if (n->type == NodeType::End || n->type == NodeType::Else) {
        end = std::move(n);
        return list;
      }
      list->nodes.push_back(std::move(n));
    }
    errorf("unexpected EOF");
  }

  NodePtr text_or_action() {
    const Token& t = next_non_space();
    switch (t.typ) {
      case Item::Text:
        return std::make_unique<TextNode>(t.pos, t.val);
      case Item::LeftDelim: {
        // For a branch, action() reads on through its {{end}}, with inner actions on the way, so
        // the outer line has to be put back after each.
        int saved = action_line_;
        action_line_ = t.line;
        NodePtr n = action();
        action_line_ = saved;
        return n;
      }
      case Item::Comment:
        return std::make_unique<CommentNode>(t.pos, t.val);
      default:
        unexpected(t, "input");
    }
  }

  NodePtr action() {
    const Token& t = next_non_space();
    switch (t.typ) {
      case Item::Block: return block_control();
      case Item::Break: return loop_control(NodeType::Break, t.pos, "{{break}}");
      case Item::Continue: return loop_control(NodeType::Continue, t.pos, "{{continue}}");
      case Item::Else: return else_control();
      case Item::End: return std::make_unique<MarkNode>(NodeType::End, expect(Item::RightDelim, "end").pos);
      case Item::If: return branch(NodeType::If, "if");
      case Item::Range: return branch(NodeType::Range, "range");
      case Item::Template: return template_control();
      case Item::With: return branch(NodeType::With, "with");
      default: break;
    }
    // Without a keyword the token already belongs to the pipeline and has to be read again there.
    backup();
    const Token& p = peek();
    int pos = p.pos, line = p.line;
    return std::make_unique<ActionNode>(pos, line, pipeline("command", Item::RightDelim));
  }

  NodePtr loop_control(NodeType type, int pos, const char* context) {
    const Token& t = next_non_space();
    if (t.typ != Item::RightDelim) unexpected(t, context);
    if (range_depth_ == 0) errorf(std::string(context) + " outside {{range}}");
    return std::make_unique<MarkNode>(type, pos);
  }

  // Before an if or with, the keyword is left unread and no closing delimiter is expected:
  // branch() sees it next and carries on the chain.
  NodePtr else_control() {
    const Token& p = peek_non_space();
    if (p.typ == Item::If || p.typ == Item::With) return std::make_unique<MarkNode>(NodeType::Else, p.pos);
    const Token& t = expect(Item::RightDelim, "else");
    return std::make_unique<MarkNode>(NodeType::Else, t.pos);
  }

  NodePtr branch(NodeType type, const std::string& context) {
    enter();
    size_t nvars = vars_.size();
    auto pipe = pipeline(context, Item::RightDelim);
    auto node = std::make_unique<BranchNode>(type, pipe->pos, pipe->line);
    node->pipe = std::move(pipe);
    if (type == NodeType::Range) range_depth_++;
    NodePtr next;
    node->list = item_list(next);
    // Lowered before the else list is read, since that list is not part of the loop; a {{break}}
    // there needs a range further out.
    if (type == NodeType::Range) range_depth_--;
    if (next->type == NodeType::Else) {
      // An if chains only with else-if and a with only with else-with. Error stands for no chain;
      // any other keyword is then refused by item_list as unexpected input.
      Item chained = type == NodeType::If ? Item::If : type == NodeType::With ? Item::With : Item::Error;
      if (chained != Item::Error && peek().typ == chained) {
        this->next();
        node->else_list = std::make_unique<ListNode>(next->pos);
        // The inner branch reads the one {{end}} that closes the whole chain, so none is expected
        // here.
        node->else_list->nodes.push_back(branch(type, context));
      } else {
        node->else_list = item_list(next);
        if (next->type != NodeType::End) errorf("expected end; found " + next->String());
      }
    }
    // Drops the variables declared in the pipeline and in both lists.
    vars_.resize(nvars);
    depth_--;
    return node;
  }

  std::string template_name(const Token& t, const std::string& context) {
    if (t.typ != Item::String && t.typ != Item::RawString) unexpected(t, context);
    return unquote(t);
  }

  NodePtr template_control() {
    const std::string context = "template clause";
    const Token& t = next_non_space();
    int pos = t.pos, line = t.line;
    std::string name = template_name(t, context);
    std::unique_ptr<PipeNode> pipe;
    if (next_non_space().typ != Item::RightDelim) {
      backup();
      pipe = pipeline(context, Item::RightDelim);
    }
    return std::make_unique<TemplateNode>(pos, line, std::move(name), std::move(pipe));
  }

  NodePtr block_control() {
    const std::string context = "block clause";
    const Token& t = next_non_space();
    int pos = t.pos, line = t.line;
    std::string name = template_name(t, context);
    // The argument is read before the scope is swapped, so it may use the variables around the
    // block.
    auto pipe = pipeline(context, Item::RightDelim);
    auto tree = std::make_unique<Tree>();
    tree->name = name;
    // The block is a template of its own: neither the variables nor an
    // enclosing {{range}} reach into its body.
    auto saved = std::move(vars_);
    vars_ = {"$"};
    int saved_range_depth = std::exchange(range_depth_, 0);
    enter();
    NodePtr end;
    tree->root = item_list(end);
    if (end->type != NodeType::End) errorf("unexpected " + end->String() + " in " + context);
    depth_--;
    range_depth_ = saved_range_depth;
    vars_ = std::move(saved);
    add(std::move(tree));
    // The body went into the set under its name; what stays in the surrounding list is a call to
    // it.
    return std::make_unique<TemplateNode>(pos, line, std::move(name), std::move(pipe));
  }

  // Reads optional declarations, then commands up to the end token, which it consumes. The same
  // code serves whole actions, with RightDelim, and parentheses, with RightParen.
  std::unique_ptr<PipeNode> pipeline(const std::string& context, Item end) {
    const Token& first = peek_non_space();
    auto pipe = std::make_unique<PipeNode>(first.pos, first.line);
  decls:
    if (const Token& v = peek_non_space(); v.typ == Item::Variable) {
      size_t at_v = i_;
      next_non_space();
      const Token& nx = peek_non_space();
      if (nx.typ == Item::Assign || nx.typ == Item::Declare) {
        pipe->is_assign = nx.typ == Item::Assign;
        next_non_space();
        pipe->decl.push_back(std::make_unique<VariableNode>(v.pos, v.val));
        // The name is visible from here on, including in the value that follows.
        vars_.emplace_back(v.val);
      } else if (nx.typ == Item::Char && nx.val == ",") {
        next_non_space();
        pipe->decl.push_back(std::make_unique<VariableNode>(v.pos, v.val));
        vars_.emplace_back(v.val);
        // {{range $i, $v := .L}} comes through here once, with one name, and jumps back for the
        // second. A comma after the second name, or after the first in another clause, is too
        // many.
        if (context == "range" && pipe->decl.size() < 2) {
          Item k = peek_non_space().typ;
          if (k == Item::Variable || k == Item::RightDelim || k == Item::RightParen) goto decls;
          errorf("range can only initialize variables");
        }
        errorf("too many declarations in " + context);
      } else {
        // The variable was a plain operand. Going back to it also restores the space after it,
        // which tells $x .A, two arguments, from $x.A.
        i_ = at_v;
      }
    }
    for (;;) {
      const Token& t = next_non_space();
      if (t.typ == end) {
        check_pipeline(*pipe, context);
        pipe->operand = lone_operand(*pipe);
        return pipe;
      }
      switch (t.typ) {
        case Item::Bool: case Item::CharConstant: case Item::Complex: case Item::Dot: case Item::Field:
        case Item::Identifier: case Item::Number: case Item::Nil: case Item::RawString: case Item::String:
        case Item::Variable: case Item::LeftParen:
          // command() reads this token again and also consumes the | that ends it, so the loop
          // next meets another command or the end.
          backup();
          pipe->cmds.push_back(command());
          break;
        default:
          unexpected(t, context);
      }
    }
  }

  // Finds pipes that are a single dot, field or variable, such as {{.A}}. A declaration rules this
  // out, since the variable must be set too. The pointer is not owned; the node belongs to the
  // pipe.
  static const Node* lone_operand(const PipeNode& pipe) {
    if (!pipe.decl.empty() || pipe.cmds.size() != 1 || pipe.cmds[0]->args.size() != 1) return nullptr;
    const Node* n = pipe.cmds[0]->args[0].get();
    bool operand = n->type == NodeType::Dot || n->type == NodeType::Field || n->type == NodeType::Variable;
    return operand ? n : nullptr;
  }

  // A constant may start a pipeline but not receive a value: {{.X | 3}} fails at stage 2, counted
  // from 1. args[0] exists because command() refuses empty commands.
  void check_pipeline(const PipeNode& pipe, const std::string& context) {
    if (pipe.cmds.empty()) errorf("missing value for " + context);
    for (size_t i = 1; i < pipe.cmds.size(); i++) {
      switch (pipe.cmds[i]->args[0]->type) {
        case NodeType::Bool: case NodeType::Dot: case NodeType::Nil: case NodeType::Number: case NodeType::String:
          errorf("non executable command in pipeline stage " + std::to_string(i + 1));
        default:
          break;
      }
    }
  }

  std::unique_ptr<CommandNode> command() {
    auto cmd = std::make_unique<CommandNode>(peek_non_space().pos);
    for (;;) {
      peek_non_space();
      if (NodePtr op = operand()) cmd->args.push_back(std::move(op));
      const Token& t = next();
      // A space leads to another operand. A closing token is put back for pipeline() to judge, a |
      // is consumed, and anything directly against an operand, as in (.A)(.B), is an error.
      if (t.typ == Item::Space) continue;
      if (t.typ == Item::RightDelim || t.typ == Item::RightParen) {
        backup();
      } else if (t.typ != Item::Pipe) {
        unexpected(t, "operand");
      }
      break;
    }
    if (cmd->args.empty()) errorf("empty command");
    return cmd;
  }

  // Reads a term and the fields attached to it without a space. Returns null when no term starts
  // here, which is normal after a trailing space.
  NodePtr operand() {
    NodePtr node = term();
    if (!node) return nullptr;
    if (peek().typ == Item::Field) {
      auto chain = std::make_unique<ChainNode>(peek().pos, nullptr);
      while (peek().typ == Item::Field) chain->field.emplace_back(next().val.substr(1));
      // Fields and variables absorb the names, so .A with .B becomes one node {A, B}. Constants,
      // nil and dot have no fields; function names and parenthesized pipes become a chain.
      switch (node->type) {
        case NodeType::Field: {
          std::string s = node->String();
          for (auto& f : chain->field) s += "." + f;
          return std::make_unique<FieldNode>(chain->pos, s);
        }
        case NodeType::Variable: {
          std::string s = node->String();
          for (auto& f : chain->field) s += "." + f;
          return std::make_unique<VariableNode>(chain->pos, s);
        }
        case NodeType::Bool: case NodeType::String: case NodeType::Number: case NodeType::Nil: case NodeType::Dot:
          errorf("unexpected . after term " + QuoteGo(node->String()));
        default:
          chain->node = std::move(node);
          chain->cache = FieldCache(chain->field.size());
          return chain;
      }
    }
    return node;
  }

  NodePtr term() {
    const Token& t = next_non_space();
    switch (t.typ) {
      case Item::Identifier: {
        // The set's own functions are tried first and so hide built-ins of the same name; among
        // duplicates the last wins. The number depends on the place in funcs, so that order must
        // not change afterwards.
        int f = -1;
        for (size_t i = 0; i < set_.funcs.size(); i++)
          if (set_.funcs[i].name == t.val) f = kFirstIntFunc + static_cast<int>(i);
        if (f < 0) f = FunctionIndex(t.val);
        if (f < 0) errorf("function " + QuoteGo(t.val) + " not defined");
        auto n = std::make_unique<IdentifierNode>(t.pos, std::string(t.val));
        n->func = f;
        return n;
      }
      case Item::Dot: return std::make_unique<DotNode>(t.pos);
      case Item::Nil: return std::make_unique<NilNode>(t.pos);
      case Item::Variable: return use_var(t);
      case Item::Field: return std::make_unique<FieldNode>(t.pos, t.val);
      case Item::Bool: return std::make_unique<BoolNode>(t.pos, t.val == "true");
      case Item::CharConstant: case Item::Complex: case Item::Number: return number(t);
      case Item::LeftParen: {
        enter();
        auto p = pipeline("parenthesized pipeline", Item::RightParen);
        depth_--;
        return p;
      }
      case Item::String: case Item::RawString: {
        std::string s = unquote(t);
        return std::make_unique<StringNode>(t.pos, std::string(t.val), std::move(s));
      }
      default:
        backup();
        return nullptr;
    }
  }

  // Only the part before the first dot is looked up, as fields are not declared anywhere.
  NodePtr use_var(const Token& t) {
    auto v = std::make_unique<VariableNode>(t.pos, t.val);
    for (auto& name : vars_)
      if (name == v->ident[0]) return v;
    errorf("undefined variable " + QuoteGo(v->ident[0]));
  }

  // Records each form the constant can take exactly. 1e3 is an integer, an unsigned and a float;
  // -1 is not unsigned; 1.5 is a float only.
  NodePtr number(const Token& t) {
    auto n = std::make_unique<NumberNode>(t.pos, std::string(t.val));
    std::string_view text = t.val;
    if (t.typ == Item::CharConstant) {
      // The opening quote is skipped; after the one character just the closing quote may remain.
      auto r = unquote_char(text.substr(1), '\'');
      if (!r) errorf("invalid syntax");
      if (r->rest != "'") errorf("malformed character constant: " + std::string(text));
      n->is_int = n->is_uint = n->is_float = n->is_rune = true;
      n->int64 = r->rune;
      n->uint64 = r->rune;
      n->float64 = r->rune;
      return n;
    }
    if (t.typ == Item::Complex || text.ends_with('i')) errorf("illegal number syntax: " + QuoteGo(text));
    if (auto u = parse_uint0(text)) {
      n->is_uint = true;
      n->uint64 = *u;
    }
    if (auto i = parse_int0(text)) {
      n->is_int = true;
      n->int64 = *i;
      // "-0" fails as unsigned text because of its sign, yet its value fits.
      if (*i == 0) {
        n->is_uint = true;
        n->uint64 = 0;
      }
    }
    if (n->is_int) {
      n->is_float = true;
      n->float64 = static_cast<double>(n->int64);
    } else if (n->is_uint) {
      n->is_float = true;
      n->float64 = static_cast<double>(n->uint64);
    } else if (auto f = parse_float(text)) {
      // Digits alone that got this far were too large for both integer types, and are refused
      // rather than rounded to a float.
      if (text.find_first_of(".eEpP") == std::string_view::npos) errorf("integer overflow: " + QuoteGo(text));
      n->is_float = true;
      n->float64 = *f;
      // The range test comes first because converting an out-of-range double is undefined. 2^63
      // itself does not fit, hence the strict upper bound.
      if (*f >= -9223372036854775808.0 && *f < 9223372036854775808.0 && static_cast<double>(static_cast<int64_t>(*f)) == *f) {
        n->is_int = true;
        n->int64 = static_cast<int64_t>(*f);
      }
      if (*f >= 0 && *f < 18446744073709551616.0 && static_cast<double>(static_cast<uint64_t>(*f)) == *f) {
        n->is_uint = true;
        n->uint64 = static_cast<uint64_t>(*f);
      }
    }
    if (!n->is_int && !n->is_uint && !n->is_float) errorf("illegal number syntax: " + QuoteGo(text));
    return n;
  }
};

}  // namespace

// Returns null on a parse error, with the message in *err; on success *err is left as it was.
std::shared_ptr<TreeSet> ParseTrees(std::string_view name, std::string_view text, std::string* err,
                                    std::vector<IntFunc> funcs) {
  auto set = std::make_shared<TreeSet>();
  set->funcs = std::move(funcs);
  set->parse_name = std::string(name);
  // Tokens are views, so the lexer gets the set's own copy, which does not go away with the
  // caller's text.
  set->text = std::string(text);
  try {
    Parser p(*set, Lex(set->text));
    p.ParseMain(set->parse_name);
  } catch (const ParseError& e) {
    *err = e.msg;
    return nullptr;
  }
  // Done last, since add() may replace a blank tree while parsing goes on.
  for (auto& [_, tree] : set->trees) make_steps(tree->root.get());
  return set;
}

}  // namespace kelvra::tmpl::parse
