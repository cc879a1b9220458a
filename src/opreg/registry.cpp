#include "opreg/registry.hpp"

#include "opreg/panic.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "base/strconv.hpp"
#include "opreg/registry_testing.hpp"

namespace kelvra::opreg {

namespace {

// An index from names to records: open addressing in one flat array, kept
// at most three quarters full, so registering an operation costs a hash and a probe
// or two rather than a tree node's allocation and a dozen comparisons. A slot
// holds which record (its place in the registration list) and which of its
// keys it is, and that key's hash: 8 bytes, so the index of a full start
// fits two pages.
class Index {
 public:
  using Records = std::vector<const Op*>;
  // Form 0 is the record's name, 1 its command-line form, 2 on its aliases.
  static constexpr uint32_t kForms = 16;
  static std::string_view keyOf(const Op* op, uint32_t form) {
    if (form == 0) return op->Name;
    if (form == 1) return op->CLI;
    return op->Aliases[form - 2];
  }
  const Op* find(std::string_view key, const Records& records) const {
    if (slots_.empty()) return nullptr;
    const uint32_t h = hash(key);
    for (size_t i = h & mask();; i = (i + 1) & mask()) {
      const Slot& s = slots_[i];
      if (!s.ref) return nullptr;
      if (s.hash == h && keyOf(s, records) == key) return recordOf(s, records);
    }
  }
  // Keeps the first record of a key; returns the record the key has now.
  // `at` is the record's place in `records`.
  const Op* emplace(size_t at, uint32_t form, const Records& records) {
    if ((size_ + 1) * 4 > slots_.size() * 3) resize(slots_.empty() ? kFirst : slots_.size() * 2, records);
    const Slot in{static_cast<uint32_t>((at + 1) * kForms + form), hash(keyOf(records[at], form))};
    const Op* holder = place(slots_, in, records);
    if (holder == records[at]) size_++;
    return holder;
  }

 private:
  // Room for the 768 keys of about 500 operations before it first grows.
  static constexpr size_t kFirst = 1024;
  struct Slot {
    uint32_t ref = 0;  // (place + 1) * kForms + form; 0: empty
    uint32_t hash = 0;
  };
  static const Op* recordOf(const Slot& s, const Records& records) { return records[s.ref / kForms - 1]; }
  static std::string_view keyOf(const Slot& s, const Records& records) {
    return keyOf(recordOf(s, records), s.ref % kForms);
  }
  static uint32_t hash(std::string_view key) { return static_cast<uint32_t>(std::hash<std::string_view>{}(key)); }
  size_t mask() const { return slots_.size() - 1; }
  static const Op* place(std::vector<Slot>& slots, const Slot& in, const Records& records) {
    const std::string_view key = keyOf(in, records);
    for (size_t i = in.hash & (slots.size() - 1);; i = (i + 1) & (slots.size() - 1)) {
      Slot& s = slots[i];
      if (!s.ref) {
        s = in;
        return recordOf(in, records);
      }
      if (s.hash == in.hash && keyOf(s, records) == key) return recordOf(s, records);
    }
  }
  void resize(size_t n, const Records& records) {
    std::vector<Slot> bigger(n);
    for (const Slot& s : slots_)
      if (s.ref) place(bigger, s, records);
    slots_ = std::move(bigger);
  }
  std::vector<Slot> slots_;  // a power of two long
  size_t size_ = 0;
};

// The records live in chunks that are filled but never grown, so a record
// never moves once made: `list` and the indexes' keys point into them.
struct Tables {
  // Sized for the operations a full start registers, with room to spare.
  static constexpr size_t kExpected = 1024;
  static constexpr size_t kChunk = 128;
  Tables() { list.reserve(kExpected); }
  Op* keep(Op&& op) {
    if (chunks.empty() || chunks.back().size() == chunks.back().capacity()) {
      chunks.emplace_back();
      chunks.back().reserve(kChunk);
    }
    Op* rec = &chunks.back().emplace_back(std::move(op));
    list.push_back(rec);
    return rec;
  }
  std::vector<std::vector<Op>> chunks;
  std::vector<const Op*> list;  // registration order
  Index by_name;
  Index by_command;
};

// Never destroyed: the records live as long as the process, and an exit
// does not spend its time freeing them.
Tables& tables() {
  static Tables* t = new Tables;
  return *t;
}

// The field lists of registered operations, each derived on the operation's
// first use rather than at registration, so a start-up pays only for the
// operations it runs. Read by any thread; `mu` guards `derived`.
struct FieldLists {
  std::shared_mutex mu;
  std::map<const Op*, std::vector<Field>> derived;
};

FieldLists& fieldLists() {
  static FieldLists* f = new FieldLists;
  return *f;
}

[[noreturn]] void stop(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace

void ResetRegistryForTesting() {
  tables() = Tables{};
  std::unique_lock lock(fieldLists().mu);
  fieldLists().derived.clear();
}

bool Op::AllowsRole(std::string_view role) const {
  if (role.empty() || role == "admin") return true;
  return std::find(Roles.begin(), Roles.end(), role) != Roles.end();
}

base::Result<std::vector<Field>> Op::Fields() const {
  if (!state_.params) return base::Fail(base::Errorf("%s: operation is not registered", Name));
  // Only the registry's own records are kept: a copy's address may later be
  // another operation's. A failed derivation is not kept either.
  const bool registered = Lookup(Name) == this;
  FieldLists& lists = fieldLists();
  if (registered) {
    std::shared_lock lock(lists.mu);
    if (auto it = lists.derived.find(this); it != lists.derived.end()) return it->second;
  }
  auto fields = opreg::Fields(Params());
  if (fields && registered) {
    std::unique_lock lock(lists.mu);
    lists.derived.emplace(this, *fields);
  }
  return fields;
}

std::string Op::Group() const { return Name.substr(0, Name.find('.')); }

base::Result<base::Any> Op::Invoke(Ctx& ctx, const base::Any& params) const {
  if (!state_.handler.call) return base::Fail(base::Errorf("%s: operation is not registered", Name));
  try {
    return state_.handler.call(state_.handler.ref, *this, ctx, params);
  } catch (const std::exception& e) {
    return base::Fail(base::MakeError<Panic>(Name, e.what(), StackTrace()));
  } catch (...) {
    return base::Fail(base::MakeError<Panic>(Name, "unknown exception", StackTrace()));
  }
}

namespace detail {

base::Error WrongParams(std::string_view op, const base::Any& got, const base::TypeDesc* want) {
  // %T of the value given: its dynamic type, or <nil> for no value.
  std::string got_type = got.HasValue() && got.Type() ? got.Type()->name : "<nil>";
  return base::Errorf("%s: parameters are %s, want %s", op, got_type, want->name);
}

// Neither the types' descriptors nor the fields are built here, but on the
// operation's first use (Params, Result, Fields).
const void* KeepHandler(const void* copy) {
  static std::mutex mu;
  static auto* kept = new std::vector<const void*>;
  std::lock_guard lock(mu);
  kept->push_back(copy);
  return copy;
}

void AddOp(Op&& op, base::TypeFn params, base::TypeFn result, Handler handler) {
  Tables& t = tables();
  Op* rec = t.keep(std::move(op));
  rec->state_.params = params;
  rec->state_.result = result;
  rec->state_.handler = handler;

  // Each key is hashed once: a key another record holds already is a
  // duplicate, which stops the program before it serves anything.
  const Op* p = rec;
  const size_t at = t.list.size() - 1;
  if (t.by_name.emplace(at, 0, t.list) != p) stop("opreg: duplicate operation name " + base::Quote(p->Name));
  if (!p->CLI.empty()) {
    if (p->Aliases.size() + 2 > Index::kForms)
      stop("opreg: " + base::Quote(p->Name) + " has more command-line aliases than the index keeps");
    // A repeat within one operation keeps the first.
    if (t.by_command.emplace(at, 1, t.list) != p) stop("opreg: duplicate CLI command " + base::Quote(p->CLI));
    for (uint32_t i = 0; i < p->Aliases.size(); i++)
      if (t.by_command.emplace(at, i + 2, t.list) != p)
        stop("opreg: duplicate CLI command " + base::Quote(p->Aliases[i]));
  }
}

}  // namespace detail

std::vector<const Op*> Registered() { return tables().list; }

std::vector<const Op*> Ops() {
  auto out = Registered();
  std::sort(out.begin(), out.end(), [](const Op* a, const Op* b) { return a->Name < b->Name; });
  return out;
}

const Op* Lookup(std::string_view name) { return tables().by_name.find(name, tables().list); }

const Op* LookupCommand(std::string_view form) { return tables().by_command.find(form, tables().list); }

}  // namespace kelvra::opreg
