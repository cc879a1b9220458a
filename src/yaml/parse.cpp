// libyaml's event parser into a base::Node.
#include <yaml.h>

#include <cstring>
#include <map>
#include <string>

#include "base/strconv.hpp"
#include "yaml/yaml.hpp"

namespace kelvra::yaml {
namespace {

using base::Error;
using base::Node;
using base::Result;

// libyaml hands over the short forms !!str and !!binary expanded to these full names, so the
// comparison has to use them.
constexpr char kStrTag[] = "tag:yaml.org,2002:str";
constexpr char kBinaryTag[] = "tag:yaml.org,2002:binary";
// Bounds the nodes an alias may copy in, against alias bombs.
constexpr size_t kMaxNodes = 250'000;
// Bounds nesting, so a hostile document cannot exhaust the stack.
constexpr int kMaxDepth = 1000;

// Puts the common prefix on the messages made here, so callers pass only the rest.
Error Failf(std::string msg) { return base::New("yaml: " + msg); }

// Standard base64 (with or without padding, blanks skipped) for !!binary.
Result<std::string> DecodeBase64(std::string_view in) {
  // Each character adds six bits, and a byte is taken off the top as soon as eight are there.
  // "TQ==" gives 19 and 16, so buf is 1232 with 12 bits; 1232 >> 4 is 77, the letter M, and the
  // four bits left over are dropped. Old bits shifted out of the unsigned buf do no harm.
  std::string out;
  unsigned buf = 0;
  int bits = 0;
  for (char c : in) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else if (c == '=' || c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
    else return base::Fail(Failf("!!binary value contains invalid base64 data"));
    buf = (buf << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buf >> bits) & 0xff));
    }
  }
  return out;
}

// Pulls events from libyaml one at a time and builds the tree by recursive descent. ev_ is the
// single current event, shared by all methods.
class Parser {
 public:
  explicit Parser(std::string_view text) {
    yaml_parser_initialize(&p_);
    // libyaml keeps a pointer to the input and does not copy it, so the text must outlive the
    // parser.
    yaml_parser_set_input_string(&p_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  }
  ~Parser() {
    if (have_event_) yaml_event_delete(&ev_);
    yaml_parser_delete(&p_);
  }
  // p_ and ev_ own memory that the destructor frees through libyaml; a copy would free it twice.
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  Result<Node> Document() {
    if (auto r = Next(); !r) return base::Fail(r.error());
    if (ev_.type != YAML_STREAM_START_EVENT) return base::Fail(Failf("did not find expected stream start"));
    if (auto r = Next(); !r) return base::Fail(r.error());
    // A text without any document, such as an empty one or one with only comments, is null and not
    // an error.
    if (ev_.type == YAML_STREAM_END_EVENT) return Node::Null();
    if (ev_.type != YAML_DOCUMENT_START_EVENT) return base::Fail(Failf("did not find expected document start"));
    if (auto r = Next(); !r) return base::Fail(r.error());
    auto root = Value(0);
    if (!root) return root;
    if (auto r = Next(); !r) return base::Fail(r.error());
    if (ev_.type != YAML_DOCUMENT_END_EVENT) return base::Fail(Failf("did not find expected document end"));
    // Reading stops after the first document; anything behind it is not parsed.
    return root;
  }

 private:
  // Advances to the next event; a parser failure becomes yaml.v3's message.
  Result<void> Next() {
    // The old event is freed before the next is read, so pointers into it end here. The flag is
    // cleared at once, so that after a failed read the destructor does not free the event again.
    if (have_event_) {
      yaml_event_delete(&ev_);
      have_event_ = false;
    }
    if (!yaml_parser_parse(&p_, &ev_)) return base::Fail(ParseError());
    have_event_ = true;
    return base::Ok();
  }

  Error ParseError() const {
    size_t line = 0;
    if (p_.context_mark.line != 0) {
      line = p_.context_mark.line;
      if (p_.error == YAML_SCANNER_ERROR) line++;
    } else if (p_.problem_mark.line != 0) {
      line = p_.problem_mark.line;
      if (p_.error == YAML_SCANNER_ERROR) line++;
    }
    std::string where = line != 0 ? "line " + std::to_string(line) + ": " : "";
    std::string msg = p_.problem ? p_.problem : "unknown problem parsing YAML content";
    return Failf(where + msg);
  }

  static std::string Anchor(const unsigned char* a) { return a ? reinterpret_cast<const char*>(a) : ""; }

  struct Anchored {
    Node node;
    size_t size = 0;  // nodes in its tree, aliases expanded
  };

  // `before` is the node count from when the value began, so the difference is the size of its
  // whole tree. An anchor defined again replaces the earlier one for the aliases that follow.
  void Keep(const std::string& anchor, const Node& n, size_t before) {
    if (!anchor.empty()) anchors_[anchor] = Anchored{n, nodes_ - before};
  }

  // Builds the node whose first event is the current one.
  Result<Node> Value(int depth) {
    if (depth > kMaxDepth) return base::Fail(Failf("exceeded max depth of " + std::to_string(kMaxDepth)));
    const size_t before = nodes_;
    Node n;
    n.line = static_cast<int>(ev_.start_mark.line) + 1;
    switch (ev_.type) {
      case YAML_SCALAR_EVENT: {
        auto& s = ev_.data.scalar;
        n.kind = Node::Kind::String;
        // The length is given explicitly because a scalar may contain NUL bytes.
        n.text.assign(reinterpret_cast<const char*>(s.value), s.length);
        n.quoted = s.style != YAML_PLAIN_SCALAR_STYLE;
        if (s.tag) {
          const char* tag = reinterpret_cast<const char*>(s.tag);
          if (std::strcmp(tag, kStrTag) == 0) {
            // An explicit !!str makes a bare 123 count as quoted text. Tags other than these two
            // are ignored.
            n.quoted = true;
          } else if (std::strcmp(tag, kBinaryTag) == 0) {
            auto bytes = DecodeBase64(n.text);
            if (!bytes) return base::Fail(bytes.error());
            n.text = std::move(*bytes);
            n.quoted = true;
          }
        }
        nodes_++;
        Keep(Anchor(s.anchor), n, before);
        return n;
      }
      case YAML_ALIAS_EVENT: {
        // An anchor is stored only once its node is complete, so an alias inside its own anchored
        // node does not find it and no cycle can arise.
        auto it = anchors_.find(Anchor(ev_.data.alias.anchor));
        if (it == anchors_.end())
          return base::Fail(Failf("line " + std::to_string(n.line) + ": unknown anchor '" +
                                  Anchor(ev_.data.alias.anchor) + "' referenced"));
        // The size is added before anything is copied, so an oversized expansion is refused
        // without building it. An alias to the list [a, b] adds 3 nodes: the list and its two
        // items. Without this, a few levels of lists that each repeat the one before would grow
        // exponentially.
        nodes_ += it->second.size;
        if (nodes_ > kMaxNodes) return base::Fail(Failf("document contains excessive aliasing"));
        Node copy = it->second.node;
        // The copy reports the line of the alias; the nodes inside it keep the lines where they
        // were written.
        copy.line = n.line;
        return copy;
      }
      case YAML_SEQUENCE_START_EVENT: {
        // Copied before the loop, because the first Next frees the event that holds the name.
        std::string anchor = Anchor(ev_.data.sequence_start.anchor);
        n.kind = Node::Kind::List;
        for (;;) {
          if (auto r = Next(); !r) return base::Fail(r.error());
          if (ev_.type == YAML_SEQUENCE_END_EVENT) break;
          auto item = Value(depth + 1);
          if (!item) return item;
          n.items.push_back(std::move(*item));
        }
        nodes_++;
        Keep(anchor, n, before);
        return n;
      }
      case YAML_MAPPING_START_EVENT: {
        std::string anchor = Anchor(ev_.data.mapping_start.anchor);
        n.kind = Node::Kind::Map;
        std::map<std::string, int, std::less<>> seen;  // key -> its line
        for (;;) {
          if (auto r = Next(); !r) return base::Fail(r.error());
          if (ev_.type == YAML_MAPPING_END_EVENT) break;
          auto key = Value(depth + 1);
          if (!key) return key;
          // An alias to a scalar is accepted as a key, since it has been replaced by a copy by
          // now.
          if (key->kind != Node::Kind::String)
            return base::Fail(Failf("unmarshal errors:\n  line " + std::to_string(key->line) +
                                    ": invalid map key: a key must be a scalar"));
          // Keys are compared by their text alone, so 1 and "1" in one map are duplicates. The
          // text is copied into `seen` and only later moved into the member.
          auto [it, fresh] = seen.emplace(key->text, key->line);
          if (!fresh)
            return base::Fail(Failf("unmarshal errors:\n  line " + std::to_string(key->line) + ": mapping key " +
                                    base::Quote(key->text) + " already defined at line " +
                                    std::to_string(it->second)));
          if (auto r = Next(); !r) return base::Fail(r.error());
          auto value = Value(depth + 1);
          if (!value) return value;
          n.members.emplace_back(std::move(key->text), std::move(*value));
        }
        nodes_++;
        Keep(anchor, n, before);
        return n;
      }
      default:
        return base::Fail(Failf("line " + std::to_string(n.line) + ": unexpected event"));
    }
  }

  yaml_parser_t p_;
  yaml_event_t ev_{};
  bool have_event_ = false;
  std::map<std::string, Anchored, std::less<>> anchors_;
  size_t nodes_ = 0;
};

}  // namespace

// Each call has its own parser, so anchors and the node count never carry over from one text to
// the next.
Result<Node> Parse(std::string_view text) {
  Parser p(text);
  return p.Document();
}

}  // namespace kelvra::yaml
