/*
 * Turns the XML text of a Plesk migration manifest into a pleskManifest in one streaming pass,
 * then answers questions about the decoded records. parsePleskManifest feeds the bytes to Expat,
 * whose callbacks land in Parse. Parse runs two decoders over the same events: one fills the
 * dump's own fields from the root down, the other fills a new pleskDomain for each outermost
 * domain element. Stacks of the clients and resellers open around a domain supply its owners when
 * the domain does not name them. The accessors near the end mostly settle where a manifest may
 * hold the same fact in two places.
 */
#include "foreign/plesk_model.hpp"

#include <expat.h>

#include <array>
#include <cstring>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "opreg/failure.hpp"

namespace kelvra::foreign {

namespace pm {

// ---------------------------------------------------------------------------
// Decoding by table. Each record kind has a list of rules naming, by element
// path below the record's own element, what lands in which field: an
// attribute ("a/b@attr", "@attr" for the element itself), an element's own
// character data ("a/b", "" for the element itself), or a nested record
// ("a/b" with a maker). The rules are compiled once into a small tree per
// kind; decoding walks it as the elements open and close.

using Setter = void (*)(void* rec, std::string_view value);
using Maker = void* (*)(void* rec);

// The values index the array in schemas(), so a new kind goes before kKinds and needs its own case
// in rulesOf. kKinds is both the count and the marker for "no nested record".
enum Kind : uint8_t {
  kDump, kDomain, kProperties, kIP, kZone, kParam, kLimit, kDNSRecord, kPhosting, kNamed, kPdir, kCid, kSite,
  kSysuser, kTask, kPassword, kPHPElement, kMailsystem, kDomainKeys, kMailuser, kAutoresponder, kSpam, kDatabase,
  kDBUser, kCert, kKinds
};

// A rule gives either set or make. With make, sub must name the kind whose rules fit the record
// that make returns, since the pointer travels as void* and nothing checks the cast.
struct Rule {
  const char* path;
  Setter set = nullptr;
  Maker make = nullptr;
  Kind sub = kKinds;
};

// Nodes refer to each other by index because the vector holding them grows during compile. A node
// with make is a leaf of its tree: Decoder::start moves on to the tree of sub, so attributes or
// children hung on such a node would not be consulted.
struct Node {
  std::vector<std::pair<std::string, int>> children;  // local name -> node
  std::vector<std::pair<std::string, Setter>> attrs;
  Setter text = nullptr;
  Maker make = nullptr;  // this element starts a record of kind `sub`
  Kind sub = kKinds;
};

struct Schema {
  std::vector<Node> nodes{1};  // nodes[0]: the record's own element
};

// The macros build captureless lambdas, and the leading + turns each into a plain function
// pointer. STR overwrites, so when an element or attribute path occurs twice in one record the
// later value stays.
#define STR(R, F) +[](void* r, std::string_view v) { static_cast<R*>(r)->F.assign(v); }
// Appends instead of overwriting, for elements that may repeat. An empty element still adds an
// empty string.
#define ADD(R, F) +[](void* r, std::string_view v) { static_cast<R*>(r)->F.emplace_back(v); }
// Returns a pointer into the vector. It stays good while the new record is being decoded, because
// a sibling can be appended only after this element has closed.
#define LIST(R, F) +[](void* r) -> void* { return &static_cast<R*>(r)->F.emplace_back(); }
// Creates the record on first sight and reuses it after that, so a repeated element merges into
// the same record. An absent element leaves the field empty, which callers can tell apart from one
// present without content.
#define OPT(R, F) +[](void* r) -> void* { auto& o = static_cast<R*>(r)->F; if (!o) o.emplace(); return &*o; }
// For a record held by value: there is no sign of whether the element was there, only fields that
// stayed empty.
#define SELF(R, F) +[](void* r) -> void* { return &static_cast<R*>(r)->F; }

std::vector<Rule> rulesOf(Kind k) {
  switch (k) {
    // These rules name nothing about domains, so the dump decoder skips over each domain's whole
    // subtree while the domain decoder reads it.
    case kDump:
      return {{"@dump-version", STR(pleskDump, DumpVersion)},
              {"@dump-format", STR(pleskDump, DumpFormat)},
              {"@content-included", STR(pleskDump, ContentIncluded)},
              {"@encryption-type", STR(pleskDump, EncryptionType)},
              {"@agent-name", STR(pleskDump, AgentName)},
              {"dump-info/cp-description/directories@vhosts", STR(pleskDump, Info.Directories.Vhosts)}};
    // Aliases can stand under preferences or under domain-aliases; each place has its own list and
    // domainAliases() joins them. Database users outside a database element go to LooseDBUsers,
    // apart from those nested in a database.
    case kDomain:
      return {{"@name", STR(pleskDomain, Name)},
              {"@www", STR(pleskDomain, WWW)},
              {"@owner-name", STR(pleskDomain, OwnerName)},
              {"@vendor-login", STR(pleskDomain, VendorLogin)},
              {"properties", nullptr, SELF(pleskDomain, Properties), kProperties},
              {"preferences/domain-alias", nullptr, LIST(pleskDomain, Preferences.DomainAliases), kNamed},
              {"limits-and-permissions/limit", nullptr, LIST(pleskDomain, Limits), kLimit},
              {"phosting", nullptr, OPT(pleskDomain, Phosting), kPhosting},
              {"mailsystem", nullptr, OPT(pleskDomain, Mailsystem), kMailsystem},
              {"databases/database", nullptr, LIST(pleskDomain, Databases), kDatabase},
              {"databases/dbusers/dbuser", nullptr, LIST(pleskDomain, LooseDBUsers), kDBUser},
              {"certificates/certificate", nullptr, LIST(pleskDomain, Certificates), kCert},
              {"domain-aliases/domain-alias", nullptr, LIST(pleskDomain, AliasesEl), kNamed}};
    case kProperties:
      return {{"ip", nullptr, LIST(pleskProperties, IPs), kIP},
              {"dns-zone", nullptr, OPT(pleskProperties, Zone), kZone}};
    // The address may be a child element or an attribute of the same name. They land in separate
    // fields so that oldIPs() can prefer the element.
    case kIP:
      return {{"ip-address", STR(pleskIP, Address)},
              {"@ip-address", STR(pleskIP, AddrAttr)},
              {"ip-type", STR(pleskIP, Type)}};
    case kZone:
      return {{"@email", STR(pleskZone, Email)},
              {"@type", STR(pleskZone, Type)},
              {"@ttl", STR(pleskZone, TTL)},
              {"@serial", STR(pleskZone, Serial)},
              {"dns-zone-param", nullptr, LIST(pleskZone, Params), kParam},
              {"dnsrec", nullptr, LIST(pleskZone, Records), kDNSRecord},
              {"status/enabled", STR(pleskZone, Status.Enabled)}};
    case kParam:
      return {{"@name", STR(pleskNameValue, Name)}, {"@value", STR(pleskNameValue, Value)}};
    // The empty path means the element's own text: for a limit the name is an attribute and the
    // value is the character data, unlike kParam, where both are attributes.
    case kLimit:
      return {{"@name", STR(pleskNameValue, Name)}, {"", STR(pleskNameValue, Value)}};
    case kDNSRecord:
      return {{"@type", STR(pleskRecord, Type)},
              {"@src", STR(pleskRecord, Src)},
              {"@dst", STR(pleskRecord, Dst)},
              {"@opt", STR(pleskRecord, Opt)},
              {"@status", STR(pleskRecord, Status)}};
    // Sites and subdomains are both decoded as kSite, and a site may hold a phosting of its own,
    // so these two kinds nest in each other. That works because rules name the sub kind by number
    // and its tree is looked up during decoding, not expanded here.
    case kPhosting:
      return {{"@www-root", STR(pleskPhosting, WWWRoot)},
              {"@certificate", STR(pleskPhosting, CertificateRef)},
              {"@wapp", STR(pleskPhosting, Wapp)},
              {"@https", STR(pleskPhosting, HTTPS)},
              {"@sslRedirect", STR(pleskPhosting, SSLRedirect)},
              {"limits-and-permissions/scripting@php", STR(pleskPhosting, Scripting.PHP)},
              {"limits-and-permissions/scripting@php_version", STR(pleskPhosting, Scripting.PHPVersion)},
              {"limits-and-permissions/scripting@php_handler_id", STR(pleskPhosting, Scripting.HandlerID)},
              {"limits-and-permissions/scripting@php_handler_type", STR(pleskPhosting, Scripting.HandlerType)},
              {"limits-and-permissions/scripting@cgi", STR(pleskPhosting, Scripting.CGI)},
              {"www-root", STR(pleskPhosting, WWWRootEl)},
              {"php-handler-id", STR(pleskPhosting, PHPHandler)},
              {"php", nullptr, OPT(pleskPhosting, PHPElement), kPHPElement},
              {"preferences/sysuser", nullptr, OPT(pleskPhosting, Sysuser), kSysuser},
              {"preferences/pdir", nullptr, LIST(pleskPhosting, Pdirs), kPdir},
              {"content/cid", nullptr, LIST(pleskPhosting, Content), kCid},
              {"sites/site", nullptr, LIST(pleskPhosting, Sites), kSite},
              {"subdomains/subdomain", nullptr, LIST(pleskPhosting, Subdomains), kSite}};
    case kNamed:
      return {{"@name", STR(pleskNamed, Name)}};
    case kPdir:
      return {{"@name", STR(pleskPdir, Name)}, {"pduser", nullptr, LIST(pleskPdir, Users), kNamed}};
    // The text and the size attribute of content-file compile to the same node: the attribute is
    // set when the element opens, the text when it closes.
    case kCid:
      return {{"@type", STR(pleskCid, Type)},
              {"@path", STR(pleskCid, Path)},
              {"@offset", STR(pleskCid, Offset)},
              {"content-file", STR(pleskCid, File.Name)},
              {"content-file@size", STR(pleskCid, File.Size)}};
    case kSite:
      return {{"@name", STR(pleskSite, Name)},
              {"@www", STR(pleskSite, WWW)},
              {"phosting", nullptr, OPT(pleskSite, Phosting), kPhosting},
              {"mailsystem", nullptr, OPT(pleskSite, Mailsystem), kMailsystem},
              {"properties", nullptr, SELF(pleskSite, Properties), kProperties},
              {"certificates/certificate", nullptr, LIST(pleskSite, Certificates), kCert},
              {"www-root", STR(pleskSite, WWWRootEl)}};
    case kSysuser:
      return {{"@name", STR(pleskSysuser, Name)},
              {"@quota", STR(pleskSysuser, Quota)},
              {"@shell", STR(pleskSysuser, Shell)},
              {"password", nullptr, SELF(pleskSysuser, Password), kPassword},
              {"scheduled-tasks/task", nullptr,
               +[](void* r) -> void* {
                 // Written out instead of using LIST because the element name must be stored too,
                 // and the decoder does not pass names to records.
                 auto& t = static_cast<pleskSysuser*>(r)->Tasks.emplace_back();
                 t.XMLName = "task";
                 return &t;
               },
               kTask}};
    // With no rules, a task's attributes and children are ignored; what remains is one entry per
    // task element.
    case kTask:
      return {};
    case kPassword:
      return {{"@type", STR(pleskPassword, Type)}, {"", STR(pleskPassword, Value)}};
    case kPHPElement:
      return {{"@version", STR(pleskPHPElement, Version)}};
    case kMailsystem:
      return {{"content/cid", nullptr, LIST(pleskMailsystem, Content), kCid},
              {"mailusers/mailuser", nullptr, LIST(pleskMailsystem, Users), kMailuser},
              {"preferences/catch-all", STR(pleskMailsystem, Prefs.CatchAll)},
              {"preferences/domain-keys", nullptr, OPT(pleskMailsystem, Prefs.DomainKeys), kDomainKeys},
              {"properties/status/enabled", STR(pleskMailsystem, Status.Enabled)}};
    case kDomainKeys:
      return {{"@state", STR(pleskDomainKeys, State)},
              {"@active-selector", STR(pleskDomainKeys, ActiveSelector)},
              {"content/cid", nullptr, LIST(pleskDomainKeys, Content), kCid},
              {"domain-key/selector", STR(pleskDomainKeys, Key.Selector)},
              {"domain-key/private-key", STR(pleskDomainKeys, Key.PrivateKey)},
              {"domain-key/public-key", STR(pleskDomainKeys, Key.PublicKey)}};
    // A password may stand under properties or directly below the mail user. Both are kept, and
    // password() picks between them.
    case kMailuser:
      return {{"@name", STR(pleskMailuser, Name)},
              {"@mailbox-quota", STR(pleskMailuser, Quota)},
              {"@forwarding-enabled", STR(pleskMailuser, ForwardingEnabled)},
              {"properties/password", nullptr, SELF(pleskMailuser, PasswordProp), kPassword},
              {"password", nullptr, SELF(pleskMailuser, PasswordDirect), kPassword},
              {"preferences/mailbox@enabled", STR(pleskMailuser, Prefs.Mailbox.Enabled)},
              {"preferences/mailbox@delivery", STR(pleskMailuser, Prefs.Mailbox.Delivery)},
              {"preferences/mailbox@type", STR(pleskMailuser, Prefs.Mailbox.Type)},
              {"preferences/mailbox/content/cid", nullptr, LIST(pleskMailuser, Prefs.Mailbox.Content), kCid},
              {"preferences/redirect", ADD(pleskMailuser, Prefs.Redirects)},
              {"preferences/alias", ADD(pleskMailuser, Prefs.Aliases)},
              {"preferences/autoresponders/autoresponder", nullptr, LIST(pleskMailuser, Prefs.Autoresponders),
               kAutoresponder},
              {"preferences/autoresponder", nullptr, LIST(pleskMailuser, Prefs.AutorespondersOld), kAutoresponder},
              {"preferences/spamassassin", nullptr, OPT(pleskMailuser, Prefs.Spamassassin), kSpam}};
    case kAutoresponder:
      return {{"@status", STR(pleskAutoresponder, Status)},
              {"@subject", STR(pleskAutoresponder, Subject)},
              {"@content-type", STR(pleskAutoresponder, ContentType)},
              {"text@charset", STR(pleskAutoresponder, Text.Charset)},
              {"text", STR(pleskAutoresponder, Text.Value)},
              {"autoresponder-limit", nullptr, LIST(pleskAutoresponder, Limits), kLimit}};
    case kSpam:
      return {{"@status", STR(pleskSpam, Status)}};
    case kDatabase:
      return {{"@name", STR(pleskDatabase, Name)},
              {"@type", STR(pleskDatabase, Type)},
              {"@version", STR(pleskDatabase, Version)},
              {"@charset", STR(pleskDatabase, Charset)},
              {"db-server@type", STR(pleskDatabase, Server.Type)},
              {"db-server/host", STR(pleskDatabase, Server.Host)},
              {"db-server/port", STR(pleskDatabase, Server.Port)},
              {"content/cid", nullptr, LIST(pleskDatabase, Content), kCid},
              {"dbuser", nullptr, LIST(pleskDatabase, Users), kDBUser}};
    case kDBUser:
      return {{"@name", STR(pleskDBUser, Name)},
              {"@role", STR(pleskDBUser, Role)},
              {"password", nullptr, SELF(pleskDBUser, Password), kPassword},
              {"acl/allowed-host", ADD(pleskDBUser, Hosts)}};
    case kCert:
      return {{"@name", STR(pleskCert, Name)},
              {"certificate-data", STR(pleskCert, Certificate)},
              {"private-key", STR(pleskCert, PrivateKey)},
              {"ca-certificate", STR(pleskCert, CACert)}};
    case kKinds: break;
  }
  // Reached for kKinds. An empty list compiles to a lone node, which decodes nothing.
  return {};
}

#undef STR
#undef ADD
#undef LIST
#undef OPT
#undef SELF

// Merges rules that share a path prefix. For "db-server@type" and "db-server/host" the first
// creates node 1 for db-server and hangs the attribute on it; the second finds node 1 again and
// adds node 2 for host below it.
Schema compile(const std::vector<Rule>& rules) {
  Schema s;
  for (const Rule& r : rules) {
    std::string_view path = r.path;
    std::string_view attr;
    if (const size_t at = path.find('@'); at != std::string_view::npos) {
      attr = path.substr(at + 1);
      path = path.substr(0, at);
    }
    // Starts at the record's own element. A path such as "@name" or "" has nothing left to walk,
    // so the rule lands on node 0.
    int node = 0;
    while (!path.empty()) {
      const size_t slash = path.find('/');
      const std::string_view name = path.substr(0, slash);
      path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
      int next = -1;
      for (const auto& [n, i] : s.nodes[node].children) {
        if (n == name) next = i;
      }
      if (next < 0) {
        // The index is taken before the node is added, so it equals the new node's position.
        // Growing nodes may move them all, which is why the walk holds an index and takes a
        // reference only once it has ended.
        next = static_cast<int>(s.nodes.size());
        s.nodes[node].children.emplace_back(std::string(name), next);
        s.nodes.emplace_back();
      }
      node = next;
    }
    Node& n = s.nodes[node];
    if (!attr.empty()) {
      n.attrs.emplace_back(std::string(attr), r.set);
    } else if (r.make) {
      n.make = r.make;
      n.sub = r.sub;
    } else {
      n.text = r.set;
    }
  }
  return s;
}

const std::array<Schema, kKinds>& schemas() {
  // Built on the first call and unchanged afterwards, so the decoders may keep pointers to schemas
  // and nodes. Initialisation of a local static is thread-safe.
  static const std::array<Schema, kKinds> all = [] {
    std::array<Schema, kKinds> out;
    for (int k = 0; k < kKinds; ++k) out[k] = compile(rulesOf(static_cast<Kind>(k)));
    return out;
  }();
  return all;
}

// Expat reports a namespaced name as "<uri>\x01<local>".
constexpr char kNSSep = '\x01';

// Drops the namespace, so elements match by local name whatever their URI. The view points into
// Expat's buffer and must be copied if it is to outlive the callback.
std::string_view localName(const XML_Char* name) {
  std::string_view n(name);
  const size_t sep = n.rfind(kNSSep);
  return sep == std::string_view::npos ? n : n.substr(sep + 1);
}

// The value of the first attribute with that local name, if any.
const XML_Char* attrOf(const XML_Char** attrs, std::string_view local) {
  for (; attrs[0]; attrs += 2) {
    if (localName(attrs[0]) == local) return attrs[1];
  }
  return nullptr;
}

// One record being decoded, element by element.
class Decoder {
 public:
  bool active() const { return depth_ > 0; }

  // One decoder serves many records in turn, so both counters are reset here. The record must stay
  // at its address until end() returns true, since the frames hold bare pointers to it.
  void begin(Kind kind, void* rec, const XML_Char** attrs) {
    depth_ = 0;
    skip_ = 0;
    Frame& f = push();
    f.schema = &schemas()[kind];
    f.node = 0;
    f.rec = rec;
    apply(f.schema->nodes[0], rec, attrs);
  }

  void start(std::string_view local, const XML_Char** attrs) {
    // Inside an unknown element only the nesting is counted. For an unknown a holding b the count
    // goes 1, 2 on opening and 1, 0 on closing, and the frames stay as they were, so decoding
    // resumes at the right parent.
    if (skip_ > 0) {
      ++skip_;
      return;
    }
    // Schema and record are copied out of the frame because push() may reallocate frames_; a
    // reference to the parent frame would not survive it.
    const Schema* schema = frames_[depth_ - 1].schema;
    void* rec = frames_[depth_ - 1].rec;
    const Node& at = schema->nodes[frames_[depth_ - 1].node];
    int child = -1;
    for (const auto& [n, i] : at.children) {
      if (n == local) {
        child = i;
        break;
      }
    }
    if (child < 0) {
      skip_ = 1;
      return;
    }
    const Node& c = schema->nodes[child];
    if (c.make) {
      // The nested record starts at node 0 of its own tree, and its attributes are applied by that
      // tree's rules. The parent's frame stays below and takes over again when this element ends.
      void* sub = c.make(rec);
      Frame& f = push();
      f.schema = &schemas()[c.sub];
      f.node = 0;
      f.rec = sub;
      apply(f.schema->nodes[0], sub, attrs);
      return;
    }
    Frame& f = push();
    // A plain path step: the same record and tree, one node further down.
    f.schema = schema;
    f.node = child;
    f.rec = rec;
    apply(c, rec, attrs);
  }

  // Expat may deliver one run of text in several pieces, so it is gathered until the element
  // closes. Elements without a text rule gather nothing, which spares copying the whitespace
  // between children.
  void text(const XML_Char* s, int len) {
    if (skip_ > 0) return;
    Frame& f = frames_[depth_ - 1];
    if (f.schema->nodes[f.node].text) f.text.append(s, static_cast<size_t>(len));
  }

  // True when the element that began the decode has ended.
  bool end() {
    if (skip_ > 0) {
      --skip_;
      return false;
    }
    Frame& f = frames_[depth_ - 1];
    // Runs even if no text came, so an empty element sets an empty string. The text of child
    // elements is not included, since each child has its own frame or is skipped.
    if (const Setter set = f.schema->nodes[f.node].text) set(f.rec, f.text);
    --depth_;
    return depth_ == 0;
  }

 private:
  struct Frame {
    const Schema* schema = nullptr;
    int node = 0;
    void* rec = nullptr;
    std::string text;
  };

  // A reused frame has only its text cleared; the caller must set schema, node and rec. The
  // returned reference holds until the next push().
  Frame& push() {
    if (frames_.size() == depth_) frames_.emplace_back();
    Frame& f = frames_[depth_++];
    f.text.clear();
    return f;
  }

  // Attributes are matched by local name, and those without a rule are ignored.
  static void apply(const Node& n, void* rec, const XML_Char** attrs) {
    if (n.attrs.empty()) return;
    for (; attrs[0]; attrs += 2) {
      const std::string_view local = localName(attrs[0]);
      for (const auto& [name, set] : n.attrs) {
        if (name == local) set(rec, attrs[1]);
      }
    }
  }

  std::vector<Frame> frames_;  // frames_[0, depth_) are open; the rest keep their buffers
  size_t depth_ = 0;
  size_t skip_ = 0;  // elements open inside one the rules do not name
};

// Deeper nesting than any manifest has; it bounds the parser's stacks.
constexpr size_t kMaxDepth = 10000;

// The state shared by the Expat callbacks, which get its address as user data. It must not move
// during the parse, because the dump decoder also points into out.
struct Parse {
  XML_Parser parser = nullptr;
  pleskManifest out;
  bool rootSeen = false;
  size_t depth = 0;
  Decoder dump;
  Decoder domain;
  // Set exactly while the domain decoder is active. Being on the heap, the record keeps its
  // address however out.Domains grows.
  std::shared_ptr<pleskDomain> current;
  // names holds the open elements outside any domain, so that onEnd knows what is closing; clients
  // and resellers hold the logins of those still open, innermost last.
  std::vector<std::string> names, clients, resellers;
  base::Error stopped;  // why the handlers stopped the parser

  // Expat may still make a few callbacks after XML_StopParser, so the error is stored first and
  // the handlers return early once it is set.
  void stop(base::Error err) {
    stopped = std::move(err);
    XML_StopParser(parser, XML_FALSE);
  }

  void onStart(const XML_Char* name, const XML_Char** attrs) {
    if (stopped) return;
    // The 10000th nested element is still accepted and the 10001st stops the parse.
    if (++depth > kMaxDepth) {
      const base::Error deep = base::New("exceeded max depth");
      if (domain.active()) {
        stop(base::Errorf("<domain %q>: %w", current->Name, deep));
      } else {
        stop(base::Errorf("the manifest is not readable as XML: %w", deep));
      }
      return;
    }
    const std::string_view local = localName(name);
    if (!rootSeen) {
      rootSeen = true;
      out.Dump.XMLName = std::string(local);
      dump.begin(kDump, &out.Dump, attrs);
    } else {
      // The dump decoder sees each element, domains included, so that its starts and ends stay in
      // step.
      dump.start(local, attrs);
    }
    // An element named domain inside an open domain goes to the decoder as ordinary content and
    // does not start a second record.
    if (domain.active()) {
      domain.start(local, attrs);
      return;
    }
    if (local == "domain") {
      current = std::make_shared<pleskDomain>();
      domain.begin(kDomain, current.get(), attrs);
      return;
    }
    // The domain element itself is not recorded here; onEnd matches this by returning before the
    // pop when a domain closes.
    names.emplace_back(local);
    // Prefers the login attribute over name. With neither, an empty string is still pushed, so
    // that each closing client or reseller has its own entry to pop.
    const auto login = [&] {
      const XML_Char* v = attrOf(attrs, "login");
      if (!v) v = attrOf(attrs, "name");
      return std::string(v ? v : "");
    };
    if (local == "client") clients.push_back(login());
    if (local == "reseller") resellers.push_back(login());
  }

  void onEnd() {
    if (stopped) return;
    --depth;
    // Goes inactive at the root's end tag, after which no more text is taken.
    if (dump.active()) dump.end();
    if (domain.active()) {
      if (domain.end()) finishDomain();
      return;
    }
    if (names.empty()) return;
    const std::string popped = std::move(names.back());
    names.pop_back();
    if (popped == "client" && !clients.empty()) clients.pop_back();
    if (popped == "reseller" && !resellers.empty()) resellers.pop_back();
  }

  // Called at a domain's end tag, while the clients and resellers around it are still on their
  // stacks. A domain whose hosting has no system user name is dropped and does not appear in
  // out.Domains.
  void finishDomain() {
    std::shared_ptr<pleskDomain> d = std::move(current);
    if (!d->Phosting || !d->Phosting->Sysuser || base::ascii::TrimSpace(d->Phosting->Sysuser->Name).empty()) return;
    pleskDomainEntry e;
    e.Client = d->OwnerName;
    // The domain's own attribute wins; otherwise the innermost enclosing client is used, and the
    // reseller below works the same way.
    if (e.Client.empty() && !clients.empty()) e.Client = clients.back();
    e.Reseller = d->VendorLogin;
    if (e.Reseller.empty() && !resellers.empty()) e.Reseller = resellers.back();
    // Comes last because the lines above still read from d.
    e.Domain = std::move(d);
    out.Domains.push_back(std::move(e));
  }

  void onText(const XML_Char* s, int len) {
    if (stopped) return;
    if (dump.active()) dump.text(s, len);
    if (domain.active()) domain.text(s, len);
  }
};

std::string_view trimmed(std::string_view s) { return base::ascii::TrimSpace(s); }

}  // namespace pm


// Joins directory and file name without doubled slashes: path "/a/b/" and name "x.tar" give
// "a/b/x.tar", while an empty path, "/" or "." gives just "x.tar". Without a file name the key is
// empty.
std::string pleskCid::key() const {
  const std::string_view name = pm::trimmed(File.Name);
  if (name.empty()) return "";
  std::string_view path = pm::trimmed(Path);
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  if (path.empty() || path == ".") return std::string(name);
  return std::string(path) + "/" + std::string(name);
}

// The first match wins and the type must match exactly. The pointer leads into the list, so it
// holds only as long as the list is left unchanged; null means no such content.
const pleskCid* contentOfType(const std::vector<pleskCid>& list, std::string_view kind) {
  for (const pleskCid& c : list) {
    if (c.Type == kind) return &c;
  }
  return nullptr;
}

std::vector<std::string> pleskProperties::oldIPs() const {
  std::vector<std::string> out;
  for (const pleskIP& ip : IPs) {
    const std::string_view a = pm::trimmed(!ip.Address.empty() ? ip.Address : ip.AddrAttr);
    if (!a.empty()) out.emplace_back(a);
  }
  return out;
}

// Returns copies, sites first and then subdomains, so changes to the result do not reach the
// hosting record.
std::vector<pleskSite> pleskPhosting::sites() const {
  std::vector<pleskSite> out = Sites;
  out.insert(out.end(), Subdomains.begin(), Subdomains.end());
  return out;
}

// The properties form wins as soon as it has a type or a value. The result refers into this mail
// user and must not outlive it.
const pleskPassword& pleskMailuser::password() const {
  if (!PasswordProp.Type.empty() || !PasswordProp.Value.empty()) return PasswordProp;
  return PasswordDirect;
}

std::vector<pleskAutoresponder> pleskMailuser::autoresponders() const {
  std::vector<pleskAutoresponder> out = Prefs.Autoresponders;
  out.insert(out.end(), Prefs.AutorespondersOld.begin(), Prefs.AutorespondersOld.end());
  return out;
}

// The first limit of that name counts. An empty result means either that the limit is absent or
// that its value is blank.
std::string pleskDomain::limit(std::string_view name) const {
  for (const pleskNameValue& l : Limits) {
    if (l.Name == name) return std::string(pm::trimmed(l.Value));
  }
  return "";
}

// Lists the aliases under preferences first, then the others. Blank names are left out, but an
// alias named in both places appears twice.
std::vector<std::string> pleskDomain::domainAliases() const {
  std::vector<std::string> out;
  for (const auto* list : {&Preferences.DomainAliases, &AliasesEl}) {
    for (const pleskNamed& a : *list) {
      const std::string_view n = pm::trimmed(a.Name);
      if (!n.empty()) out.emplace_back(n);
    }
  }
  return out;
}

std::string wwwRoot(const pleskPhosting* ph) {
  if (!ph) return "";
  return std::string(pm::trimmed(!ph->WWWRoot.empty() ? ph->WWWRoot : ph->WWWRootEl));
}

// Reads the two digits after the first "php" in a handler id: "plesk-php74-fpm" gives "74" and
// "php8.1" gives "81".
PHPSeries pleskHandlerVersion(std::string_view id) {
  const std::string low = base::ascii::ToLower(pm::trimmed(id));
  const size_t at = low.find("php");
  if (at == std::string::npos) return {};
  std::string digits;
  for (size_t i = at + 3; i < low.size(); ++i) {
    const char c = low[i];
    if (c >= '0' && c <= '9') {
      // A dot is passed over only after the first digit, so "php5.6.40" stops at the second dot
      // with "56".
      digits += c;
    } else if (c == '.' && digits.size() == 1) {
      continue;
    } else {
      break;
    }
  }
  // One digit, as in "php7", or three and more do not name a series, and the result is left not
  // ok.
  if (digits.size() != 2) return {};
  return {digits, true};
}

// Tries the explicit versions first, then the handler ids. A value that is present but cannot be
// read as a version does not end the search; the next source is tried.
PHPSeries phpVersion(const pleskPhosting* ph) {
  if (!ph) return {};
  if (const std::string_view v = pm::trimmed(ph->Scripting.PHPVersion); !v.empty()) {
    if (PHPSeries s = daPHPVersion(v); s.ok) return s;
  }
  if (ph->PHPElement) {
    if (const std::string_view v = pm::trimmed(ph->PHPElement->Version); !v.empty()) {
      if (PHPSeries s = daPHPVersion(v); s.ok) return s;
    }
  }
  if (PHPSeries s = pleskHandlerVersion(ph->Scripting.HandlerID); s.ok) return s;
  return pleskHandlerVersion(ph->PHPHandler);
}

bool hasPHP(const pleskPhosting* ph) {
  if (!ph) return false;
  const std::string v = base::ascii::ToLower(pm::trimmed(ph->Scripting.PHP));
  // A missing or blank attribute counts as PHP being on; a value outside this list, such as
  // "false", turns it off. No hosting at all means no PHP.
  return v.empty() || v == "true" || v == "1" || v == "on";
}

// Searches the raw text before any parsing, so the words also count inside a comment or CDATA
// section. A null result means the manifest may be read.
base::Error pleskRefuseDoctype(std::string_view name, std::string_view data) {
  if (data.find("<!DOCTYPE") == std::string_view::npos && data.find("<!ENTITY") == std::string_view::npos) {
    return nullptr;
  }
  return opreg::Fail("invalid_archive", "file",
                     base::Sprintf("%s declares a DOCTYPE or entities; a Plesk manifest has neither, so it is not read",
                                   name));
}

base::Result<pleskManifest> parsePleskManifest(std::string_view data) {
  pm::Parse p;
  p.parser = XML_ParserCreateNS(nullptr, pm::kNSSep);
  if (!p.parser) return base::Fail(base::New("the manifest is not readable as XML: out of memory"));
  XML_SetParamEntityParsing(p.parser, XML_PARAM_ENTITY_PARSING_NEVER);
  XML_SetUserData(p.parser, &p);
  XML_SetElementHandler(
      p.parser, [](void* u, const XML_Char* n, const XML_Char** a) { static_cast<pm::Parse*>(u)->onStart(n, a); },
      [](void* u, const XML_Char*) { static_cast<pm::Parse*>(u)->onEnd(); });
  // The reader refuses a DOCTYPE before the bytes come here; the parser
  // refuses one too, so no entity is ever declared, let alone expanded.
  XML_SetStartDoctypeDeclHandler(p.parser, [](void* u, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    auto* self = static_cast<pm::Parse*>(u);
    self->stop(base::Errorf("the manifest is not readable as XML: %w",
                            base::Errorf("XML syntax error on line %d: a DOCTYPE is not allowed",
                                         static_cast<int64_t>(XML_GetCurrentLineNumber(self->parser)))));
  });
  XML_SetCharacterDataHandler(p.parser,
                              [](void* u, const XML_Char* s, int len) { static_cast<pm::Parse*>(u)->onText(s, len); });
  // XML_Parse takes its length as an int, so the data goes in pieces of 1 MiB. Elements may
  // straddle two pieces, because Expat keeps its state between calls.
  constexpr size_t kChunk = 1 << 20;
  base::Error err;
  size_t off = 0;
  do {
    const size_t n = std::min(kChunk, data.size() - off);
    // The final piece must be flagged so that Expat reports a document that ends too early. The
    // loop tests at the bottom, so empty input still makes one final call and yields an error
    // instead of an empty manifest.
    const bool last = off + n == data.size();
    if (XML_Parse(p.parser, data.data() + off, static_cast<int>(n), last ? XML_TRUE : XML_FALSE) != XML_STATUS_OK) {
      // A stop from a handler also makes XML_Parse fail, but then Expat knows only that it was
      // aborted; the stored error gives the real reason.
      if (p.stopped) {
        err = p.stopped;
      } else {
        err = base::Errorf("the manifest is not readable as XML: %w",
                           base::Errorf("XML syntax error on line %d: %s",
                                        static_cast<int64_t>(XML_GetCurrentLineNumber(p.parser)),
                                        std::string(XML_ErrorString(XML_GetErrorCode(p.parser)))));
      }
      break;
    }
    off += n;
  } while (off < data.size());
  // Both outcomes of the loop come through here. The line number and error code had to be read
  // earlier, while the parser still existed.
  XML_ParserFree(p.parser);
  if (err) return base::Fail(err);
  // Checked after the whole document was read, so a syntax error is reported ahead of a wrong
  // root. The name is the local one, so a namespace on the root does not matter.
  if (p.out.Dump.XMLName != "migration-dump") {
    return base::Fail(
        base::Errorf("the manifest's root element is <%s>, not <migration-dump>", p.out.Dump.XMLName));
  }
  return std::move(p.out);
}

}  // namespace kelvra::foreign
