// The executor: walks a parsed tree over described data, as Go's
// text/template/exec.go does.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "base/duration.hpp"
#include "base/fmt.hpp"
#include "tmpl/funcs.hpp"
#include "tmpl/methods.hpp"
#include "tmpl/parse.hpp"
#include "tmpl/template.hpp"
#include "tmpl/utf8.hpp"
#include "tmpl/value.hpp"

namespace kelvra::tmpl {

using base::Kind;
using base::TypeDesc;
using detail::Value;
using namespace parse;

namespace {

// Deep enough for any real template; bounded so that recursion cannot
// exhaust the stack of a worker thread.
constexpr int kMaxExecDepth = 1000;

// Thrown by errorf and caught in run, which turns it into a failed Result. An error thus leaves
// however many nested walk and eval calls are active without each of them checking for it.
struct ExecError {
  std::string msg;
};

// What walking a node tells the list around it. Break and Continue end each list they pass through
// until walk_range takes them up.
enum class Flow { Normal, Break, Continue };

// The name is a view, either of the literal "$" or of an identifier in the tree, so the tree must
// outlive the run.
struct Var {
  std::string_view name;
  Value value;
};

// The string a run appends to, written in place: while the run lasts the
// string is kept at its whole capacity and [cur_, end_) is the room left in
// it, so text is copied without a call into std::string for each piece. Its
// size is set back to what was written whenever another writer needs the
// string, and when the run ends, also by an error.
class Output {
 public:
  explicit Output(std::string& s) : s_(s) { open(s.size()); }
  ~Output() { close(); }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // The text must not lie in the output string itself: growing may move the string's storage and
  // leave the view dangling before the copy.
  [[gnu::always_inline]] void put(std::string_view t) {
    if (static_cast<size_t>(end_ - cur_) < t.size()) grow(t.size());
    copy(cur_, t.data(), t.size());
    cur_ += t.size();
  }
  // The string itself, at what was written, for a writer that appends to it.
  template <class Write>
  void append(Write&& write) {
    // The writer must see the real length, since the string otherwise counts its unwritten room as
    // content. Afterwards cur_ and end_ are taken anew, because the writer may have moved the
    // storage.
    close();
    write(s_);
    open(s_.size());
  }

 private:
  std::string& s_;
  char* cur_;
  char* end_;

  // memcpy, with the short pieces most text comes in copied in place: the
  // first and the last w bytes, overlapping, for w of n/2 to n.
  template <size_t w>
  static void copy_ends(char* d, const char* s, size_t n) {
    // For n = 11 and w = 8, bytes 0 to 7 and bytes 3 to 10 are read, and bytes 3 to 7 are written
    // twice with the same values. The size w is known at compile time, so each memcpy can become a
    // plain load or store. It needs w <= n <= 2w.
    char first[w], last[w];
    std::memcpy(first, s, w);
    std::memcpy(last, s + n - w, w);
    std::memcpy(d, first, w);
    std::memcpy(d + n - w, last, w);
  }
  static void copy(char* d, const char* s, size_t n) {
    // Each branch keeps n within twice its width: 32 still fits two pieces of 16, 15 two of 8, and
    // 7 two of 4. Lengths 0 to 3 go byte by byte, so an empty view, even with a null pointer,
    // copies nothing.
    if (n > 32) std::memcpy(d, s, n);
    else if (n >= 16) copy_ends<16>(d, s, n);
    else if (n >= 8) copy_ends<8>(d, s, n);
    else if (n >= 4) copy_ends<4>(d, s, n);
    else for (size_t i = 0; i < n; i++) d[i] = s[i];
  }

  // The string at its whole capacity, `used` bytes of it written.
  void open(size_t used) {
    // The callback accepts the full length without filling the new bytes, which a plain resize
    // would first set to zero. Bytes past `used` therefore have no defined content until put
    // writes them.
    s_.resize_and_overwrite(s_.capacity(), [](char*, size_t n) { return n; });
    cur_ = s_.data() + used;
    end_ = s_.data() + s_.size();
  }
  void close() { s_.resize(static_cast<size_t>(cur_ - s_.data())); }
  [[gnu::noinline]] void grow(size_t n) {
    // The offset is taken before reserve, which may move the storage and make cur_ stale. Closing
    // first means only written bytes are carried over. With capacity 100, 90 bytes used and 30 to
    // add, it asks for max(200, 120) = 200; with 500 to add, for max(200, 590) = 590. Doubling
    // keeps the number of moves low.
    size_t used = static_cast<size_t>(cur_ - s_.data());
    close();
    s_.reserve(std::max(2 * s_.capacity(), used + n));
    open(used);
  }
};

class State {
 public:
  State(const TreeSet& set, const Tree* tmpl, std::string& out) : set_(set), tmpl_(tmpl), out_(out) {
    vars_.reserve(16);
  }

  // The variable $ is the data the run began with. It sits at index 0, where vars_base_ starts, so
  // the top template finds it by the same lookup as its other variables.
  void Run(const Value& dot) {
    vars_.push_back({"$", dot});
    walk(dot, tmpl_->root.get());
  }

 private:
  const TreeSet& set_;
  const Tree* tmpl_;
  Output out_;
  // A stack for all active templates together. Blocks remember its height with mark and cut it
  // back with pop, and lookups run from the top down to vars_base_.
  std::vector<Var> vars_;
  size_t vars_base_ = 0;  // the first variable of the current template
  // The node that errorf reports. Code that can fail sets it through at() first, and evaluating an
  // argument moves it, so it has to be set again where a later error should name the outer node.
  const Node* node_ = nullptr;
  int depth_ = 0;

  void at(const Node* n) { node_ = n; }

  [[noreturn]] void errorf(const std::string& msg) {
    std::string head;
    if (!node_) {
      head = "template: " + tmpl_->name + ": ";
    } else {
      // Only the text before the node counts. In "ab\n{{.X}}" with the node at offset 5, the
      // newline is at 2, so the line is 2 and the column 5 - 2 - 1 = 2. Lines count from 1,
      // columns from 0 and in bytes.
      std::string_view text = std::string_view(set_.text).substr(0, static_cast<size_t>(node_->pos));
      size_t nl = text.rfind('\n');
      size_t col = nl == std::string_view::npos ? text.size() : text.size() - nl - 1;
      size_t line = 1 + static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
      head = "template: " + set_.parse_name + ":" + std::to_string(line) + ":" + std::to_string(col) +
             ": executing " + QuoteGo(tmpl_->name) + " at <" + node_->String() + ">: ";
    }
    throw ExecError{head + msg};
  }

  // ---- variables ----

  size_t mark() const { return vars_.size(); }
  // Drops what was pushed since the mark. A stack already at or below that height is left alone,
  // so it never grows here.
  void pop(size_t m) {
    if (vars_.size() > m) vars_.resize(m);
  }
  void push(std::string_view name, Value v) { vars_.push_back({name, std::move(v)}); }
  // Assigns to the innermost variable of that name and never creates one. The search stops at
  // vars_base_, so a called template cannot change its caller's variables.
  void set_var(std::string_view name, Value v) {
    for (size_t i = vars_.size(); i-- > vars_base_;) {
      if (vars_[i].name == name) {
        vars_[i].value = std::move(v);
        return;
      }
    }
    errorf("undefined variable: " + std::string(name));
  }
  // Counts from the top, starting at 1: n = 1 is the variable pushed last. The stack must hold at
  // least n variables.
  void set_top_var(size_t n, Value v) { vars_[vars_.size() - n].value = std::move(v); }
  // The innermost declaration wins, so an inner $x hides an outer one. The reference points into
  // vars_ and is good only until the next push, which may move the elements.
  const Value& var_value(std::string_view name) {
    for (size_t i = vars_.size(); i-- > vars_base_;)
      if (vars_[i].name == name) return vars_[i].value;
    errorf("undefined variable: " + std::string(name));
  }

  // ---- walking ----

  Flow walk_list(const Value& dot, const ListNode* list) {
    for (const Step& step : list->steps) {
      // Text and the actions printing a lone operand are most of a template:
      // they are done here, without the call.
      if (step.op == Step::Op::Text) {
        out_.put(step.text);
        continue;
      }
      const Node* n = step.node;
      Operand o;
      at(n);
      // A false result means only that the shortcut doesn't apply. Nothing has been printed or
      // declared by then, so walk can evaluate the same node from the start.
      bool lone = step.op == Step::Op::Fields
                      ? field_operand(dot, step.fields, o)
                      : n->type == NodeType::Action &&
                            lone_operand(dot, static_cast<const ActionNode*>(n)->pipe.get(), o);
      if (lone) {
        print_operand(n, o);
        continue;
      }
      // A break or continue leaves the rest of this list undone and goes up unchanged. Variables
      // declared in the list stay on the stack here; the enclosing if, with, range or template
      // call pops them.
      Flow f = walk(dot, n);
      if (f != Flow::Normal) return f;
    }
    return Flow::Normal;
  }

  Flow walk(const Value& dot, const Node* node) {
    at(node);
    switch (node->type) {
      case NodeType::Text:
        out_.put(static_cast<const TextNode*>(node)->text);
        return Flow::Normal;
      case NodeType::Action: {
        auto* a = static_cast<const ActionNode*>(node);
        Value v = eval_pipeline(dot, a->pipe.get());
        // An action that declares or assigns, such as {{$x := .A}}, prints nothing.
        if (a->pipe->decl.empty()) print_value(node, v);
        return Flow::Normal;
      }
      case NodeType::Break: return Flow::Break;
      case NodeType::Continue: return Flow::Continue;
      case NodeType::Comment: return Flow::Normal;
      case NodeType::List: return walk_list(dot, static_cast<const ListNode*>(node));
      case NodeType::If: case NodeType::With: return walk_if_or_with(dot, static_cast<const BranchNode*>(node));
      case NodeType::Range: return walk_range(dot, static_cast<const BranchNode*>(node));
      case NodeType::Template: return walk_template(dot, static_cast<const TemplateNode*>(node));
      default: errorf("unknown node: " + node->String());
    }
  }

  Flow walk_if_or_with(const Value& dot, const BranchNode* n) {
    // Marked before the condition is evaluated, so that a variable declared in it is visible in
    // both branches and gone after the end.
    size_t m = mark();
    Operand o;
    bool lone = lone_operand(dot, n->pipe.get(), o);
    if (lone && n->type == NodeType::If && o.plain()) {
      // The condition alone is needed, not its value.
      Flow f = Flow::Normal;
      // The operand may point into vars_, which the branch can move by declaring variables. It is
      // read here, before the branch is walked, and not used after that.
      if (detail::IsTrue(detail::Of(o.p, o.t))) f = walk_list(dot, n->list.get());
      else if (n->else_list) f = walk_list(dot, n->else_list.get());
      pop(m);
      return f;
    }
    // `with` needs the value itself, because it becomes dot. The copy in val lives until the
    // branch has been walked, since walk_list gets it by reference.
    Value val = lone ? operand_value(o) : eval_pipeline(dot, n->pipe.get());
    bool truth = detail::IsTrue(detail::IndirectInterface(val));
    Flow f = Flow::Normal;
    if (truth) {
      f = walk_list(n->type == NodeType::With ? val : dot, n->list.get());
    } else if (n->else_list) {
      // The else branch keeps the outer dot, for `with` as well: the false value does not become
      // dot.
      f = walk_list(dot, n->else_list.get());
    }
    pop(m);
    return f;
  }

  Flow walk_range(const Value& dot, const BranchNode* r) {
    at(r);
    size_t outer = mark();
    bool is_nil;
    // Evaluating the pipeline also pushes the loop variables, each at first holding the whole
    // collection. The slots must exist before the first iteration, which overwrites them.
    Value val = detail::Indirect(eval_pipeline(dot, r->pipe.get()), &is_nil);
    // A second mark, above the loop variables. Popping to it after each iteration removes what the
    // body declared but keeps the loop's own variables; the mark in `outer` removes those at the
    // end.
    size_t m = mark();
    const auto& decl = r->pipe->decl;
    bool stop = false;
    // Runs the body for one element. In {{range $i, $e := .L}}, $i is pushed first and $e second,
    // so $e is slot 1 from the top and $i slot 2. With a single variable, slot 1 gets the element,
    // not the index. When assigning with =, the variables may lie anywhere on the stack and are
    // found by name.
    auto one = [&](const Value& index, const Value& elem) {
      if (!decl.empty()) {
        if (r->pipe->is_assign) set_var(decl[0]->ident[0], decl.size() > 1 ? index : elem);
        else set_top_var(1, elem);
      }
      if (decl.size() > 1) {
        if (r->pipe->is_assign) set_var(decl[1]->ident[0], elem);
        else set_top_var(2, index);
      }
      Flow f = walk_list(elem, r->list.get());
      pop(m);
      // Continue needs no handling: the body has already ended early and the loop goes on to the
      // next element.
      if (f == Flow::Break) stop = true;
    };
    bool ran = false;
    if (val.valid()) {
      switch (val.kind()) {
        case Kind::List: {
          size_t n = detail::Len(val);
          // Only a list with elements needs access by index. An empty one without it is no error
          // and goes to the else branch.
          if (n > 0 && !val.type->index) errorf("range can't iterate over " + format(val));
          for (size_t i = 0; i < n && !stop; i++) {
            ran = true;
            one(detail::Int(static_cast<int64_t>(i)), detail::ListIndex(val, i));
          }
          break;
        }
        case Kind::Map: {
          struct Entry {
            const void* k;
            const void* v;
          };
          // The entries are gathered first, as pointers into the map, because the callback returns
          // nothing and so could not end the visit on a break. The body then sees them in the
          // order in which `each` gave them.
          std::vector<Entry> entries;
          entries.reserve(detail::Len(val));
          val.type->each(val.data(), &entries, [](void* c, const void* k, const void* v) {
            static_cast<std::vector<Entry>*>(c)->push_back({k, v});
          });
          const TypeDesc* kt = val.type->key();
          const TypeDesc* et = val.type->elem();
          for (auto& e : entries) {
            if (stop) break;
            ran = true;
            Value k = detail::Of(e.k, kt), v = detail::Of(e.v, et);
            // Key and value point into the map, so they take along what the map's value holds.
            k.hold = v.hold = val.hold;
            one(k, v);
          }
          break;
        }
        case Kind::Int: case Kind::Uint: {
          if (decl.size() > 1) errorf("can't use " + format(val) + " to iterate over more than one variable");
          // An unsigned count above INT64_MAX is cut to it, so the cast cannot turn negative and
          // skip the loop. A signed count of zero or less runs no iteration and leads to the else
          // branch.
          int64_t n = val.kind() == Kind::Int ? val.get_int() : static_cast<int64_t>(std::min<uint64_t>(val.get_uint(), INT64_MAX));
          for (int64_t i = 0; i < n && !stop; i++) {
            ran = true;
            Value x = detail::Int(i);
            one(x, x);
          }
          break;
        }
        default:
          errorf("range can't iterate over " + range_operand(val));
      }
    }
    Flow f = Flow::Normal;
    // Taken when the body never ran: an invalid value, an empty collection or a count of zero. A
    // break or continue in here is returned, as it belongs to a loop further out; those of the
    // body were dealt with above.
    if (!ran && r->else_list) f = walk_list(dot, r->else_list.get());
    pop(outer);
    return f == Flow::Normal ? Flow::Normal : f;
  }

  Flow walk_template(const Value& dot0, const TemplateNode* t) {
    at(t);
    auto it = set_.trees.find(t->name);
    if (it == set_.trees.end()) errorf("template " + QuoteGo(t->name) + " not defined");
    // Checked before the count goes up, so 1000 nested calls run and the one inside the 1000th
    // fails.
    if (depth_ == kMaxExecDepth) errorf("exceeded maximum template depth (" + std::to_string(kMaxExecDepth) + ")");
    // Evaluated before the switch to the called template, so that variables are looked up in the
    // caller's scope and errors carry the caller's name. Without a pipeline, dot is an invalid
    // value in the called template.
    Value dot = t->pipe ? eval_pipeline(dot0, t->pipe.get()) : Value{};
    const Tree* saved_tmpl = tmpl_;
    size_t saved_base = vars_base_;
    size_t m = mark();
    depth_++;
    tmpl_ = it->second.get();
    // From here on, lookups stop at the called template's own $, which is pushed next and lands
    // exactly at this index. The caller's variables stay on the stack below it, out of reach.
    vars_base_ = m;
    push("$", dot);
    walk(dot, tmpl_->root.get());
    pop(m);
    vars_base_ = saved_base;
    tmpl_ = saved_tmpl;
    depth_--;
    // The flow of the called template is dropped, so nothing in it can end a loop of the caller.
    return Flow::Normal;
  }

  // ---- printing ----

  // Go's %v of what range met: an error is the struct behind its pointer.
  std::string range_operand(const Value& v) {
    // An error with the message "eof" is written as {eof}, in place of the plain text that format
    // is asked for otherwise.
    if (v.valid() && v.kind() == Kind::Error && v.type->has(v.data()))
      return "{" + v.type->get_error(v.data())->Message() + "}";
    return format(v);
  }

  std::string format(const Value& v) {
    std::string s;
    if (!v.valid()) return "<nil>";
    detail::AppendFormat(s, v);
    return s;
  }

  void print_value(const Node* n, const Value& v) {
    at(n);
    if (!v.valid()) {
      out_.put("<no value>");
      return;
    }
    // Plain strings go straight to the output. A string type with a text form of its own has to
    // pass through AppendFormat below, or that form would be skipped.
    if (v.kind() == Kind::String && !v.type->to_string) {
      out_.put(v.get_string());
      return;
    }
    out_.append([&](std::string& s) {
      // What the pointer leads to is printed, not the pointer. A nil one gives <nil>, which
      // differs from the <no value> of something that was not there at all.
      if (v.kind() == Kind::Optional || v.kind() == Kind::Pointer) {
        bool is_nil;
        Value e = detail::Indirect(v, &is_nil);
        if (is_nil) s += "<nil>";
        else if (!e.valid()) s += "<no value>";
        else detail::AppendFormat(s, e);
        return;
      }
      detail::AppendFormat(s, v);
    });
  }

  // ---- evaluation ----

  // The common pipeline of one operand alone, {{.A.B}}, {{.}} or {{$x.A}}, where
  // it names fields of records (or no field at all): where it points, found
  // in place. Everything else (map keys, methods, pointers on the way,
  // errors, an invalid value) is left to eval_pipeline.
  struct Operand {
    const Value* from;  // dot or the variable
    const void* p;
    const TypeDesc* t;
    bool field;  // p is a field below `from`, not `from` itself
    // Its value needs no unboxing, and no dereference to print.
    bool plain() const { return t->kind != Kind::Any && t->kind != Kind::Optional && t->kind != Kind::Pointer; }
  };

  // Returns true only when `o` is completely filled. False leaves the work to the general path,
  // and `o` may then be half written and must not be read. An undefined variable is the one case
  // that raises its error right here.
  bool lone_operand(const Value& dot, const PipeNode* pipe, Operand& o) {
    const Node* n = pipe->operand;
    if (!n) return false;
    switch (n->type) {
      case NodeType::Dot:
        o.from = &dot;
        return fields_of(nullptr, 0, nullptr, o);
      case NodeType::Field:
        return field_operand(dot, static_cast<const FieldNode*>(n), o);
      case NodeType::Variable: {
        auto* var = static_cast<const VariableNode*>(n);
        at(n);
        o.from = &var_value(var->ident[0]);
        // The variable's own name has the first slot.
        return fields_of(var->ident.data() + 1, var->ident.size() - 1, var->cache.data() + 1, o);
      }
      default:
        return false;  // not an operand
    }
  }

  bool field_operand(const Value& dot, const FieldNode* f, Operand& o) {
    o.from = &dot;
    return fields_of(f->ident.data(), f->ident.size(), f->cache.data(), o);
  }

  // The fields `names` below o.from, through their slots of the cache.
  bool fields_of(const std::string* names, size_t count, FieldSlot* slots, Operand& o) {
    // Walks down by pointer alone, building no Value on the way. For .A.B, p and t first move to A
    // and then to B. If A is a pointer, the second round finds a kind other than Record and gives
    // up; if only B is one, the walk succeeds and plain() tells the caller.
    if (!o.from->valid()) return false;
    o.t = o.from->type;
    o.p = o.from->data();
    o.field = count > 0;
    for (size_t i = 0; i < count; i++) {
      if (o.t->kind != Kind::Record) return false;
      const base::FieldDesc* f = cached_field(o.t, names[i], slots[i]);
      if (!f) return false;
      o.p = f->Get(o.p);
      o.t = f->type();
    }
    return true;
  }

  // The operand's value, as eval_pipeline gives it.
  Value operand_value(const Operand& o) {
    Value v = *o.from;
    if (o.field) {
      v = detail::Of(o.p, o.t);
      // A field points into the data of the value it came from, so it takes that value's hold
      // along. An empty hold isn't worth copying.
      if (o.from->hold.HasValue()) v.hold = o.from->hold;
    }
    if (v.kind() == Kind::Any) return detail::IndirectInterface(v);
    return v;
  }

  // An integer as AppendFormat writes it.
  void put_int(int64_t i) {
    // The longest int64, -9223372036854775808, has 20 characters, so the buffer always suffices
    // and the error code of to_chars needs no look.
    char buf[24];
    out_.put(std::string_view(buf, std::to_chars(buf, buf + sizeof buf, i).ptr));
  }

  // Prints an action's lone operand, as print_value would.
  void print_operand(const Node* action, const Operand& o) {
    static const TypeDesc* const string_type = base::TypeOf<std::string>();  // most fields', looked up once
    if (o.t == string_type) out_.put(*static_cast<const std::string*>(o.p));
    else if (o.t->kind == Kind::String && !o.t->to_string) out_.put(o.t->get_string(o.p));
    else if (o.t->kind == Kind::Int && !o.t->to_string) put_int(o.t->get_int(o.p));
    else if (o.t->kind == Kind::Bool && !o.t->to_string) out_.put(o.t->get_bool(o.p) ? "true" : "false");
    else if (o.plain()) out_.append([&](std::string& s) { detail::AppendFormat(s, detail::Of(o.p, o.t)); });
    else print_value(action, operand_value(o));
  }

  Value eval_pipeline(const Value& dot, const PipeNode* pipe) {
    if (!pipe) return Value{};
    at(pipe);
    // The usual case, with the same result as the loop below but no pipeline value to carry along
    // and no variables to set.
    if (pipe->cmds.size() == 1 && pipe->decl.empty()) {
      Value value = eval_command(dot, pipe->cmds[0].get(), nullptr);
      if (value.valid() && value.kind() == Kind::Any) return detail::IndirectInterface(value);
      return value;
    }
    Value value;
    bool have = false;
    for (auto& cmd : pipe->cmds) {
      // The result of one command becomes the last argument of the next: with a caller's function
      // add, {{.N | add 1}} calls add(1, N). The first command gets a null pointer, which means no
      // such argument. That is not the same as an invalid value, which does count as one.
      value = eval_command(dot, cmd.get(), have ? &value : nullptr);
      have = true;
      // Unboxed after each command, so the next one and the variables see the value itself and not
      // the interface around it.
      if (value.valid() && value.kind() == Kind::Any) value = detail::IndirectInterface(value);
    }
    for (auto& v : pipe->decl) {
      if (pipe->is_assign) set_var(v->ident[0], value);
      else push(v->ident[0], value);
    }
    return value;
  }

  // The list includes the operand itself, so more than one entry means that something follows it.
  // A value piped in counts as an argument too.
  void not_a_function(const std::vector<NodePtr>& args, const Value* final) {
    if (args.size() > 1 || final) errorf("can't give argument to non-function " + args[0]->String());
  }

  // The first word decides what the command is. Fields, chains, variables and functions deal with
  // their arguments themselves; the rest cannot take one and is checked first. The command must
  // have at least one word.
  Value eval_command(const Value& dot, const CommandNode* cmd, const Value* final) {
    const Node* first = cmd->args[0].get();
    switch (first->type) {
      case NodeType::Field:
        return eval_field_node(dot, static_cast<const FieldNode*>(first), cmd->args, final);
      case NodeType::Chain:
        return eval_chain_node(dot, static_cast<const ChainNode*>(first), cmd->args, final);
      case NodeType::Identifier:
        return eval_function(dot, static_cast<const IdentifierNode*>(first), cmd, cmd->args, final);
      case NodeType::Pipe:
        not_a_function(cmd->args, final);
        return eval_pipeline(dot, static_cast<const PipeNode*>(first));
      case NodeType::Variable:
        return eval_variable_node(dot, static_cast<const VariableNode*>(first), &cmd->args, final);
      default:
        break;
    }
    at(first);
    not_a_function(cmd->args, final);
    switch (first->type) {
      case NodeType::Bool: return detail::Bool(static_cast<const BoolNode*>(first)->value);
      case NodeType::Dot: return dot;
      case NodeType::Nil: errorf("nil is not a command");
      case NodeType::Number: return ideal_constant(static_cast<const NumberNode*>(first));
      case NodeType::String: return detail::StringRef(&static_cast<const StringNode*>(first)->text);
      default: errorf("can't evaluate command " + QuoteGo(first->String()));
    }
  }

  Value ideal_constant(const NumberNode* c) {
    at(c);
    // An e can be a hex digit: 0x1e is the integer 30, while 1e3 is meant as a float. Hex numbers,
    // with or without a sign, and runes are therefore kept away from the test for float
    // characters. Setting bit 0x20 makes X and x equal.
    bool hex_or_rune = c->is_rune || (c->text.size() > 2 && c->text[0] == '0' && (c->text[1] | 0x20) == 'x') ||
                       (c->text.size() > 3 && (c->text[0] == '-' || c->text[0] == '+') && c->text[1] == '0' &&
                        (c->text[2] | 0x20) == 'x');
    // Being representable as a float is not enough, the number must also be written like one: 1.0
    // becomes a float, 1 stays an integer.
    if (c->is_float && !hex_or_rune && c->text.find_first_of(".eEpP") != std::string::npos)
      return detail::Float(c->float64);
    if (c->is_int) return detail::Int(c->int64);
    // Reached by a number that fits only the unsigned range, above INT64_MAX. Template integers
    // are signed, so it is refused and not wrapped.
    if (c->is_uint) errorf(c->text + " overflows int");
    return Value{};
  }

  Value eval_field_node(const Value& dot, const FieldNode* f, const std::vector<NodePtr>& args, const Value* final) {
    at(f);
    return eval_field_chain(dot, dot, f, f->ident, f->cache, 0, &args, final);
  }

  Value eval_chain_node(const Value& dot, const ChainNode* c, const std::vector<NodePtr>& args, const Value* final) {
    at(c);
    if (c->node->type == NodeType::Nil) errorf("indirection through explicit nil in " + c->String());
    // The operand in front of the first dot is evaluated on its own, without arguments. Those of
    // the command belong to the last field of the chain.
    Value pipe = eval_arg(dot, detail::Param::Value, c->node.get());
    return eval_field_chain(dot, pipe, c, c->field, c->cache, 0, &args, final);
  }

  Value eval_variable_node(const Value& dot, const VariableNode* v, const std::vector<NodePtr>* args,
                           const Value* final) {
    at(v);
    const Value& value = var_value(v->ident[0]);
    if (v->ident.size() == 1) {
      // Null args means the variable is itself an argument, so there is nothing behind it to
      // refuse.
      if (args) not_a_function(*args, final);
      return value;
    }
    // Starts at index 1, since ident[0] is the variable's name and not a field of its value.
    return eval_field_chain(dot, value, v, v->ident, v->cache, 1, args, final);
  }

  // Only the last name may be a method taking arguments, so only it gets args and final. In .A.B.C
  // 5, A and B are evaluated without any and C receives the 5. At least one name must remain from
  // `from` on.
  Value eval_field_chain(const Value& dot, const Value& receiver, const Node* node,
                         const std::vector<std::string>& ident, FieldCache& cache, size_t from,
                         const std::vector<NodePtr>* args, const Value* final) {
    size_t n = ident.size();
    if (from + 1 == n) return eval_field(dot, ident[from], cache[from], args, final, receiver);
    Value r = eval_field(dot, ident[from], cache[from], nullptr, nullptr, receiver);
    for (size_t i = from + 1; i + 1 < n; i++) r = eval_field(dot, ident[i], cache[i], nullptr, nullptr, r);
    return eval_field(dot, ident[n - 1], cache[n - 1], args, final, r);
  }

  // A direct public field of a record by name, through the node's cache:
  // the field kept there serves the record it is a field of.
  static const base::FieldDesc* cached_field(const TypeDesc* t, const std::string& name, FieldSlot& slot) {
    const base::FieldDesc* c = slot.load(std::memory_order_relaxed);
    const base::FieldDesc* fields = t->fields.data();
    // A record's fields lie in one array, so a pointer within its bounds proves that the kept
    // field belongs to this type. The name needs no check, as a slot serves one name of one node.
    // std::less orders pointers into different arrays too, where a bare < would not be reliable.
    if (c && !std::less{}(c, fields) && std::less{}(c, fields + t->fields.size())) return c;
    for (auto& f : t->fields) {
      if (f.name != name) continue;
      // A non-public field is never stored, so a hit above needs no check of its own. Null here
      // sends the caller on to the slow path, which finds the field again and reports it.
      if (!f.Public()) return nullptr;
      // Relaxed order suffices, since only a pointer is kept and each reader tests it against its
      // own type. If a node meets records of different types in turn, the newest replaces the one
      // before, which costs a search but never gives a wrong field.
      slot.store(&f, std::memory_order_relaxed);
      return &f;
    }
    return nullptr;
  }

  // A record's own fields come before those of its embedded records, so an outer name hides an
  // inner one. The embedded ones are then searched depth first in declaration order. `out`
  // receives the address inside the given record, and non-public fields are found as well.
  static const base::FieldDesc* find_field(const TypeDesc* t, std::string_view name, const void* rec,
                                           const void** out) {
    for (auto& f : t->fields) {
      if (f.name == name) {
        *out = f.Get(rec);
        return &f;
      }
    }
    for (auto& f : t->fields) {
      if (f.embedded && f.type()->kind == Kind::Record) {
        if (auto* g = find_field(f.type(), name, f.Get(rec), out)) return g;
      }
    }
    return nullptr;
  }

  // The same search on the type alone, for a nil pointer, where there is no record whose fields
  // could be addressed.
  static bool has_field(const TypeDesc* t, std::string_view name) {
    const void* dummy;
    for (auto& f : t->fields)
      if (f.name == name) return true;
    (void)dummy;
    for (auto& f : t->fields)
      if (f.embedded && f.type()->kind == Kind::Record && has_field(f.type(), name)) return true;
    return false;
  }

  Value eval_field(const Value& dot, const std::string& name, FieldSlot& slot,
                   const std::vector<NodePtr>* args, const Value* final, const Value& receiver) {
    // An invalid value stays invalid through the rest of a chain and raises no error, so {{.A.B}}
    // prints <no value> when A gave nothing.
    if (!receiver.valid()) return Value{};
    bool has_args = (args && args->size() > 1) || final;
    if (receiver.kind() == Kind::Record && !has_args) {
      // The common case: a field of a record, straight through the cache.
      if (const base::FieldDesc* f = cached_field(receiver.type, name, slot)) {
        Value v = detail::Of(f->Get(receiver.data()), f->type());
        if (receiver.hold.HasValue()) v.hold = receiver.hold;
        return v;
      }
    }
    // A map type with its own text form is left out, because for it the name String means that
    // form and not a key.
    if (receiver.kind() == Kind::Map && !has_args && receiver.type->key()->kind == Kind::String && !receiver.type->to_string)
      return detail::MapLookup(receiver, name, &name);
    return eval_field_slow(dot, name, slot, args, final, receiver, has_args);
  }

  // Methods, fields through pointers and embedded records, map keys, and the errors.
  [[gnu::noinline]] Value eval_field_slow(const Value& dot, const std::string& name, FieldSlot& slot,
                                          const std::vector<NodePtr>* args, const Value* final,
                                          const Value& receiver, bool has_args) {
    // Taken from the receiver before it is dereferenced, so that messages name the type the
    // template was working on.
    const std::string& typ = receiver.type->name;
    bool is_nil;
    Value r = detail::Indirect(receiver, &is_nil);
    if ((is_nil && r.kind() == Kind::Any) || (r.kind() == Kind::Error && !r.type->has(r.data())))
      errorf("nil pointer evaluating " + typ + "." + name);
    if (!is_nil && r.valid()) {
      // Methods are tried before fields and map keys, and on the dereferenced value.
      if (const detail::Method* m = detail::FindMethod(r.type, name)) return eval_method(dot, r, *m, name, args, final);
    }
    // Methods: a type's own text form and an error's message.
    if (!is_nil && ((r.type->to_string && name == "String") || (r.kind() == Kind::Error && name == "Error"))) {
      if (has_args) {
        size_t got = (args ? args->size() - 1 : 0) + (final ? 1 : 0);
        errorf("wrong number of args for " + name + ": want 0 got " + std::to_string(got));
      }
      return detail::String(r.kind() == Kind::Error ? r.type->get_error(r.data())->Message()
                                                    : r.type->to_string(r.data()));
    }
    switch (r.kind()) {
      case Kind::Record: {
        const void* p = nullptr;
        const base::FieldDesc* f = cached_field(r.type, name, slot);
        // The cache knows only direct public fields. Embedded and non-public ones are found by the
        // full search, and the checks after it tell the two apart.
        if (f) p = f->Get(r.data());
        else f = find_field(r.type, name, r.data(), &p);
        if (f) {
          if (!f->Public()) errorf(name + " is an unexported field of struct type " + typ);
          if (has_args) errorf(name + " has arguments but cannot be invoked as function");
          Value v = detail::Of(p, f->type());
          v.hold = r.hold;
          return v;
        }
        break;
      }
      case Kind::Map:
        if (r.type->key()->kind == Kind::String) {
          if (has_args) errorf(name + " is not a method but has arguments");
          return detail::MapLookup(r, name, &name);
        }
        break;
      case Kind::Optional: case Kind::Pointer: {
        // Still a pointer after Indirect. If the record behind it has no such field, the message
        // at the end about the unknown field says more than one about nil, so it is preferred.
        const TypeDesc* et = r.type->elem();
        if (et->kind == Kind::Record && !has_field(et, name)) break;
        if (is_nil) errorf("nil pointer evaluating " + typ + "." + name);
        break;
      }
      default:
        break;
    }
    errorf("can't evaluate field " + name + " in type " + typ);
  }

  // ---- method calls ----

  Value eval_method(const Value& dot, const Value& receiver, const detail::Method& m, const std::string& name,
                    const std::vector<NodePtr>* args, const Value* final) {
    const size_t nargs = args && args->size() > 1 ? args->size() - 1 : 0;
    const size_t num_in = nargs + (final ? 1 : 0);
    // The count must match before any argument is evaluated, because the loop below indexes
    // m.params by argument.
    if (num_in != m.params.size())
      errorf("wrong number of args for " + name + ": want " + std::to_string(m.params.size()) + " got " +
             std::to_string(num_in));
    // By now num_in equals the number of parameters, so a method reached from here may have at
    // most four. A fifth would need a larger array.
    Value argv[4];
    for (size_t i = 0; i < nargs; i++) argv[i] = eval_typed_arg(dot, m.params[i], (*args)[i + 1].get());
    if (final) argv[nargs] = validate_typed(*final, m.params[nargs]);
    return m.fn(receiver, std::span<const Value>(argv, num_in));
  }

  // Go's validateType for a parameter of a named type.
  Value validate_typed(const Value& v, detail::MethodParam p) {
    const TypeDesc* want = detail::ParamType(p);
    const std::string wname(detail::ParamTypeName(p));
    if (!v.valid()) errorf("invalid value; expected " + wname);
    // Types are compared by descriptor, not by kind: another type with the same underlying integer
    // is not accepted. Only an interface or one level of pointer is looked through.
    if (v.type == want) return v;
    if (v.kind() == Kind::Any && v.type->has(v.data())) {
      Value e = detail::IndirectInterface(v);
      if (e.type == want) return e;
    }
    if ((v.kind() == Kind::Optional || v.kind() == Kind::Pointer) && v.type->elem() == want) {
      if (!v.type->has(v.data())) errorf("dereference of nil pointer of type " + wname);
      Value e = detail::Of(v.type->deref(const_cast<void*>(v.data())), want);
      // The target belongs to what the pointer's value holds, so that is passed on with it.
      e.hold = v.hold;
      return e;
    }
    errorf("wrong type for value; expected " + wname + "; got " + v.type->name);
  }

  // Go's evalArg for a parameter of a named type: constants of its kind,
  // anything else evaluated and checked.
  Value eval_typed_arg(const Value& dot, detail::MethodParam p, const Node* n) {
    at(n);
    const std::string wname(detail::ParamTypeName(p));
    switch (n->type) {
      case NodeType::Nil: errorf("cannot assign nil to " + wname);
      case NodeType::Dot: case NodeType::Field: case NodeType::Variable: case NodeType::Pipe:
      case NodeType::Identifier: case NodeType::Chain:
        // These yield values whose type is known only after evaluation, so they are checked then.
        // The switch below handles literals, where the parameter decides how the number or string
        // is read.
        return validate_typed(eval_arg(dot, detail::Param::Value, n), p);
      default: break;
    }
    switch (p) {
      case detail::MethodParam::Int: case detail::MethodParam::Duration: {
        auto* num = n->type == NodeType::Number ? static_cast<const NumberNode*>(n) : nullptr;
        if (!num || !num->is_int) errorf("expected integer; found " + n->String());
        if (p == detail::MethodParam::Int) return detail::Int(num->int64);
        // The Duration is created here and lies in no data of the template, so the value has to
        // adopt the box it sits in.
        return detail::Adopt(base::Any::Of(base::Duration(num->int64)));
      }
      case detail::MethodParam::String:
        if (n->type != NodeType::String) errorf("expected string; found " + n->String());
        return detail::StringRef(&static_cast<const StringNode*>(n)->text);
      case detail::MethodParam::Time: break;
    }
    errorf("can't handle " + n->String() + " for arg of type " + wname);
  }

  // ---- function calls ----

  Value eval_function(const Value& dot, const IdentifierNode* id, const Node* cmd, const std::vector<NodePtr>& args,
                      const Value* final) {
    at(id);
    // One number range covers both kinds of function: those below kFirstIntFunc are builtins, the
    // rest index the set's own list. kFirstIntFunc + 2 is funcs[2].
    if (id->func >= kFirstIntFunc) return eval_int_func(dot, set_.funcs[id->func - kFirstIntFunc], args, final);
    return eval_call(dot, detail::BuiltinAt(id->func), cmd, id->ident, args, final);
  }

  // A caller's function: each argument must be an integer (a constant or an
  // integer value), like Go's conversion to an int parameter.
  Value eval_int_func(const Value& dot, const IntFunc& fn, const std::vector<NodePtr>& all_args, const Value* final) {
    const size_t nargs = all_args.empty() ? 0 : all_args.size() - 1;
    const size_t num_in = nargs + (final ? 1 : 0);
    if (num_in != static_cast<size_t>(fn.arity))
      errorf("wrong number of args for " + fn.name + ": want " + std::to_string(fn.arity) + " got " +
             std::to_string(num_in));
    std::vector<int64_t> ints;
    auto take = [&](const Value& v) {
      Value e = v.valid() && v.kind() == Kind::Any ? detail::IndirectInterface(v) : v;
      if (!e.valid()) errorf("invalid value; expected int");
      if (e.kind() == Kind::Int) return ints.push_back(e.get_int());
      // An unsigned value is accepted as long as int64 can hold it; above that the cast would make
      // it negative, so it is reported as a wrong type.
      if (e.kind() == Kind::Uint && e.get_uint() <= static_cast<uint64_t>(INT64_MAX))
        return ints.push_back(static_cast<int64_t>(e.get_uint()));
      errorf("wrong type for value; expected int; got " + e.type->name);
    };
    for (size_t i = 1; i <= nargs; i++) {
      const Node* n = all_args[i].get();
      if (n->type == NodeType::Number) {
        auto* num = static_cast<const NumberNode*>(n);
        if (!num->is_int) errorf("expected integer; found " + n->String());
        ints.push_back(num->int64);
        continue;
      }
      take(eval_arg(dot, detail::Param::Value, n));
    }
    // The piped value comes last, behind the written arguments, as in each other kind of call.
    if (final) take(*final);
    auto r = fn.fn(std::span<const int64_t>(ints));
    if (!r) errorf("error calling " + fn.name + ": " + r.error().Message());
    return detail::Int(*r);
  }

  Value eval_call(const Value& dot, const detail::Builtin& fn, const Node* node, const std::string& name,
                  const std::vector<NodePtr>& all_args, const Value* final) {
    // The zeroth argument is the function's name.
    size_t nargs = all_args.empty() ? 0 : all_args.size() - 1;
    const NodePtr* args = all_args.empty() ? nullptr : all_args.data() + 1;
    size_t num_in = nargs + (final ? 1 : 0);
    size_t num_fixed = nargs;
    size_t want = static_cast<size_t>(fn.fixed);
    // A variadic function has only a lower limit, and the piped value counts toward it. With one
    // fixed parameter, a call with nothing but a piped value passes.
    if (fn.variadic) {
      num_fixed = want;
      if (num_in < num_fixed)
        errorf("wrong number of args for " + name + ": want at least " + std::to_string(want) + " got " +
               std::to_string(nargs));
    } else if (num_in != want) {
      errorf("wrong number of args for " + name + ": want " + std::to_string(want) + " got " + std::to_string(num_in));
    }
    auto param = [&](size_t i) { return i == 0 && fn.fixed > 0 ? fn.first : fn.rest; };

    // and, or: evaluate lazily, stop at the first false (true) value.
    if (fn.name == "and" || fn.name == "or") {
      bool is_or = fn.name == "or";
      Value v;
      for (size_t i = 0; i < nargs; i++) {
        v = eval_arg(dot, detail::Param::Value, args[i].get());
        // The deciding argument itself is returned, not a bool: `or "" "b"` gives "b", and `and 0
        // .X` gives 0 without evaluating .X, which therefore cannot fail.
        if (detail::IsTrue(detail::IndirectInterface(v)) == is_or) return v;
      }
      // The piped value was evaluated before the call. It is the result when no written argument
      // decided, and needs no test, since the last one is returned either way.
      if (final) v = *final;
      return v;
    }

    // Up to four arguments stay on the stack; only longer calls allocate.
    Value small[4];
    std::vector<Value> big;
    Value* argv = small;
    if (num_in > 4) {
      big.resize(num_in);
      argv = big.data();
    }
    size_t i = 0;
    for (; i < num_fixed && i < nargs; i++) argv[i] = eval_arg(dot, param(i), args[i].get());
    for (; i < nargs; i++) argv[i] = eval_arg(dot, fn.rest, args[i].get());
    // Here i equals nargs, the last place. The piped value may still fill a fixed parameter, so
    // its kind is looked up by position: with no written arguments it is checked as the first one.
    if (final) argv[i] = validate_type(*final, param(num_in - 1));
    auto r = fn.fn(std::span<const Value>(argv, num_in));
    if (!r) {
      // Evaluating the arguments has moved the current node, so it is set back for the error to
      // point at the call.
      at(node);
      errorf("error calling " + name + ": " + r.error().Message());
    }
    return std::move(*r);
  }

  Value validate_type(const Value& v, detail::Param p) {
    // A string parameter is the only kind checked here; other arguments go to the function as they
    // are, even invalid ones.
    if (p != detail::Param::String) return v;
    if (!v.valid()) errorf("invalid value; expected string");
    if (v.kind() == Kind::String) return v;
    if (v.kind() == Kind::Any && v.type->has(v.data())) {
      Value e = detail::IndirectInterface(v);
      if (e.kind() == Kind::String) return e;
    }
    if ((v.kind() == Kind::Optional || v.kind() == Kind::Pointer) && v.type->elem()->kind == Kind::String) {
      if (!v.type->has(v.data())) errorf("dereference of nil pointer of type string");
      Value e = detail::Of(v.type->deref(const_cast<void*>(v.data())), v.type->elem());
      e.hold = v.hold;
      return e;
    }
    errorf("wrong type for value; expected string; got " + v.type->name);
  }

  Value eval_arg(const Value& dot, detail::Param p, const Node* n) {
    at(n);
    switch (n->type) {
      case NodeType::Dot:
        return validate_type(dot, p);
      case NodeType::Nil:
        if (p == detail::Param::String) errorf("cannot assign nil to string");
        return Value{};
      case NodeType::Field:
        return validate_type(eval_field_node(dot, static_cast<const FieldNode*>(n), {}, nullptr), p);
      case NodeType::Variable:
        return validate_type(eval_variable_node(dot, static_cast<const VariableNode*>(n), nullptr, nullptr), p);
      case NodeType::Pipe:
        return validate_type(eval_pipeline(dot, static_cast<const PipeNode*>(n)), p);
      case NodeType::Identifier: {
        auto* id = static_cast<const IdentifierNode*>(n);
        // A function name used as an argument is a call with no arguments. The calls accept an
        // empty list for that, without the name in front.
        static const std::vector<NodePtr> kNone;
        at(id);
        if (id->func >= kFirstIntFunc)
          return validate_type(eval_int_func(dot, set_.funcs[id->func - kFirstIntFunc], kNone, nullptr), p);
        return validate_type(eval_call(dot, detail::BuiltinAt(id->func), id, id->ident, kNone, nullptr), p);
      }
      case NodeType::Chain:
        return validate_type(eval_chain_node(dot, static_cast<const ChainNode*>(n), {}, nullptr), p);
      default:
        break;
    }
    if (p == detail::Param::String) {
      if (n->type == NodeType::String) return detail::StringRef(&static_cast<const StringNode*>(n)->text);
      errorf("expected string; found " + n->String());
    }
    switch (n->type) {
      case NodeType::Bool: return detail::Bool(static_cast<const BoolNode*>(n)->value);
      case NodeType::Number: return ideal_constant(static_cast<const NumberNode*>(n));
      case NodeType::String: return detail::StringRef(&static_cast<const StringNode*>(n)->text);
      default: errorf("can't handle " + n->String() + " for arg of type interface {}");
    }
  }
};

base::Result<void> run(const TreeSet& set, const Tree* tree, std::string& out, base::Ref data) {
  // Declared outside the try block, so its destructor sets the string back to its true size when
  // this function returns, on success and on error alike. Text written before an error stays in
  // the string.
  State s(set, tree, out);
  try {
    // Data without a type gives an invalid dot, on which fields evaluate to nothing.
    Value dot = data.type ? detail::Of(data.ptr, data.type) : Value{};
    s.Run(dot);
  } catch (const ExecError& e) {
    return base::Fail(base::New(e.msg));
  }
  return base::Ok();
}

// A run starts with room for as much as the last run of the set wrote.
base::Result<void> execute(const TreeSet& set, const Tree* tree, std::string& out, base::Ref data) {
  // Output is appended, so what the caller already had in the string is left out of the size to
  // remember.
  size_t start = out.size();
  out.reserve(start + set.last_size.load(std::memory_order_relaxed));
  base::Result<void> r = run(set, tree, out, data);
  // Correct only after run has returned, since until then the string's size is its whole capacity.
  // The number is merely a hint for reserve, so runs on several threads may overwrite each other's
  // with relaxed order.
  set.last_size.store(out.size() - start, std::memory_order_relaxed);
  return r;
}

}  // namespace

base::Result<Template> Template::Parse(std::string_view name, std::string_view text) {
  return Parse(name, text, {});
}

base::Result<Template> Template::Parse(std::string_view name, std::string_view text, std::vector<IntFunc> funcs) {
  std::string err;
  auto set = parse::ParseTrees(name, text, &err, std::move(funcs));
  if (!set) return base::Fail(base::New(std::move(err)));
  Template t;
  t.set_ = std::move(set);
  return t;
}

const std::string& Template::Name() const { return set_->parse_name; }

base::Result<void> Template::Execute(std::string& out, base::Ref data) const {
  // Parsing can succeed without a tree under the template's own name, for example when the set has
  // trees under other names only, so this is checked on each call.
  auto it = set_->trees.find(set_->parse_name);
  if (it == set_->trees.end())
    return base::Fail(base::New("template: " + set_->parse_name + ": " + QuoteGo(set_->parse_name) +
                                " is an incomplete or empty template"));
  return execute(*set_, it->second.get(), out, data);
}

base::Result<void> Template::ExecuteTemplate(std::string& out, std::string_view name, base::Ref data) const {
  auto it = set_->trees.find(name);
  if (it == set_->trees.end())
    return base::Fail(base::New("template: no template " + QuoteGo(name) + " associated with template " +
                                QuoteGo(set_->parse_name)));
  return execute(*set_, it->second.get(), out, data);
}

}  // namespace kelvra::tmpl
