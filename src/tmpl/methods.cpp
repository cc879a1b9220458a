/*
 * Looks up and runs the methods that templates may call on time and duration values. FindMethod
 * picks one of two static tables by the value's type descriptor and searches it by name; the entry
 * found carries its parameter kinds and a function taking the receiver and the arguments. Those
 * functions read the receiver and a[0] without checking them, so a caller must first match the
 * arguments against params, with ParamType. Results are new values; months and weekdays get
 * integer types that print as names.
 */
#include "tmpl/methods.hpp"

#include <cmath>

#include "base/duration.hpp"
#include "base/time.hpp"

namespace kelvra::tmpl::detail {

using base::Duration;
using base::Kind;
using base::Time;
using base::TypeDesc;

namespace {

// time.Month and time.Weekday: integers that print as their names.
struct Month {
  // Counts from 1, so January is 1.
  int64_t v = 0;
};
struct Weekday {
  // Counts from 0, so Sunday is 0.
  int64_t v = 0;
};

// Builds one descriptor per T, on the first call, and returns the same address from then on. Later
// calls ignore name and text, so two Go types need two C++ types even if both are plain integers.
template <class T>
const TypeDesc* named_int(const char* name, std::string (*text)(const void*)) {
  static const TypeDesc d = [&] {
    TypeDesc t;
    t.kind = Kind::Int;
    t.bits = 64;
    t.name = name;
    // T must have an integer member v; the descriptor reads and writes the value through it.
    t.get_int = [](const void* p) { return static_cast<const T*>(p)->v; };
    t.set_int = [](void* p, int64_t v) { static_cast<T*>(p)->v = v; };
    t.to_string = text;
    base::detail::FillLifecycle<T>(t);
    return t;
  }();
  return &d;
}

const TypeDesc* month_type() {
  return named_int<Month>("time.Month", [](const void* p) -> std::string {
    static constexpr const char* k[] = {"January", "February", "March",     "April",   "May",      "June",
                                        "July",    "August",   "September", "October", "November", "December"};
    int64_t m = static_cast<const Month*>(p)->v;
    // Outside 1 to 12 there is no name to index, so 13 prints as "%!Month(13)".
    return m >= 1 && m <= 12 ? k[m - 1] : "%!Month(" + std::to_string(m) + ")";
  });
}

const TypeDesc* weekday_type() {
  return named_int<Weekday>("time.Weekday", [](const void* p) -> std::string {
    static constexpr const char* k[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
    int64_t d = static_cast<const Weekday*>(p)->v;
    return d >= 0 && d <= 6 ? k[d] : "%!Weekday(" + std::to_string(d) + ")";
  });
}

// Puts a copy of v on the heap and hands its ownership to the Any. t must describe T, because the
// descriptor's functions cast the untyped pointer back.
template <class T>
Value make(const T& v, const TypeDesc* t) {
  return Adopt(base::Any::Adopt(new T(v), t));
}
Value of_time(const Time& t) { return make(t, base::TypeOf<Time>()); }
Value of_duration(Duration d) { return make(d, base::TypeOf<Duration>()); }
Value of_int64(int64_t i) { return make(i, base::TypeOf<int64_t>()); }

// The cast is unchecked: v must hold a time.Time. The reference points into v and is good only as
// long as v's data.
const Time& time_of(const Value& v) { return *static_cast<const Time*>(v.data()); }
Duration duration_of(const Value& v) { return Duration(v.get_int()); }

// Go's Duration.Round and Truncate.
Duration truncate(Duration d, Duration m) { return m.ns <= 0 ? d : Duration(d.ns - d.ns % m.ns); }
// Rounds to the nearest multiple of m, halves away from zero. With m = 3, -7 leaves r = 1 and
// gives -6, while -8 leaves r = 2 and gives -9. An m of zero or less returns d unchanged.
Duration round(Duration d, Duration m) {
  if (m.ns <= 0) return d;
  int64_t r = d.ns % m.ns;
  if (d.ns < 0) {
    r = -r;
    if (r + r < m.ns) return Duration(d.ns + r);
    if (int64_t d1 = d.ns - m.ns + r; d1 < d.ns) return Duration(d1);
    return Duration(INT64_MIN);
  }
  if (r + r < m.ns) return Duration(d.ns - r);
  if (int64_t d1 = d.ns + m.ns - r; d1 > d.ns) return Duration(d1);
  return Duration(INT64_MAX);
}

// Go's Time.Round: half away from zero on the time since the zero time.
Time time_round(const Time& t, Duration d) {
  if (d.ns <= 0) return t;
  Time down = t.Truncate(d);
  Duration r = t.Sub(down);
  // With d of one hour, 29 minutes past the multiple doubles to 58 and goes down; 30 doubles to
  // 60, is not below d, and goes up.
  if (r.ns + r.ns < d.ns) return down;
  return down.Add(d);
}

// C++ has no arrays of length zero, hence the one element that kNoArgs leaves out.
constexpr MethodParam kNone[] = {MethodParam::Int};  // an empty span is taken from it
// Method keeps spans of these arrays, not copies, so they must live as long as the tables.
constexpr MethodParam kDur[] = {MethodParam::Duration};
constexpr MethodParam kTime[] = {MethodParam::Time};
constexpr MethodParam kStr[] = {MethodParam::String};
constexpr std::span<const MethodParam> kNoArgs(kNone, 0);

using Args = std::span<const Value>;

// An entry that reads a[0] lists exactly one parameter, and the two must be kept in step. Calendar
// parts are returned as int, the Unix family as int64.
const Method kTimeMethods[] = {
    {"Year", kNoArgs, [](const Value& r, Args) { return Int(time_of(r).Year()); }},
    {"Month", kNoArgs, [](const Value& r, Args) { return make(Month{time_of(r).Month()}, month_type()); }},
    {"Day", kNoArgs, [](const Value& r, Args) { return Int(time_of(r).Day()); }},
    {"Hour", kNoArgs, [](const Value& r, Args) { return Int(time_of(r).Hour()); }},
    {"Minute", kNoArgs, [](const Value& r, Args) { return Int(time_of(r).Minute()); }},
    {"Second", kNoArgs, [](const Value& r, Args) { return Int(time_of(r).Second()); }},
    {"Nanosecond", kNoArgs, [](const Value& r, Args) { return Int(time_of(r).Nanosecond()); }},
    {"YearDay", kNoArgs, [](const Value& r, Args) { return Int(time_of(r).YearDay()); }},
    {"Weekday", kNoArgs, [](const Value& r, Args) { return make(Weekday{time_of(r).Weekday()}, weekday_type()); }},
    {"Unix", kNoArgs, [](const Value& r, Args) { return of_int64(time_of(r).Unix()); }},
    {"UnixMilli", kNoArgs,
     [](const Value& r, Args) {
       const Time& t = time_of(r);
       // 5 s and 123456789 ns give 5123.
       return of_int64(t.Unix() * 1000 + t.Nanosecond() / 1000000);
     }},
    {"UnixMicro", kNoArgs,
     [](const Value& r, Args) {
       const Time& t = time_of(r);
       return of_int64(t.Unix() * 1000000 + t.Nanosecond() / 1000);
     }},
    {"UnixNano", kNoArgs, [](const Value& r, Args) { return of_int64(time_of(r).UnixNano()); }},
    {"IsZero", kNoArgs, [](const Value& r, Args) { return Bool(time_of(r).IsZero()); }},
    {"UTC", kNoArgs, [](const Value& r, Args) { return of_time(time_of(r).UTC()); }},
    {"Local", kNoArgs, [](const Value& r, Args) { return of_time(time_of(r).Local()); }},
    {"Format", kStr, [](const Value& r, Args a) { return String(time_of(r).Format(a[0].get_string())); }},
    {"Add", kDur, [](const Value& r, Args a) { return of_time(time_of(r).Add(duration_of(a[0]))); }},
    {"Sub", kTime, [](const Value& r, Args a) { return of_duration(time_of(r).Sub(time_of(a[0]))); }},
    {"Before", kTime, [](const Value& r, Args a) { return Bool(time_of(r).Before(time_of(a[0]))); }},
    {"After", kTime, [](const Value& r, Args a) { return Bool(time_of(r).After(time_of(a[0]))); }},
    {"Equal", kTime, [](const Value& r, Args a) { return Bool(time_of(r).Equal(time_of(a[0]))); }},
    {"Truncate", kDur, [](const Value& r, Args a) { return of_time(time_of(r).Truncate(duration_of(a[0]))); }},
    {"Round", kDur, [](const Value& r, Args a) { return of_time(time_round(time_of(r), duration_of(a[0]))); }},
};

// The receiver is read as its count of nanoseconds. The integer results divide toward zero, so
// -1.5 ms gives -1 for Milliseconds.
const Method kDurationMethods[] = {
    {"Hours", kNoArgs,
     [](const Value& r, Args) {
       // Whole hours and the rest are converted separately, which loses less precision than
       // converting the full count. 90 minutes is h = 1 and a rest of half an hour, so 1.5.
       int64_t d = r.get_int(), h = d / Duration::Hour, ns = d % Duration::Hour;
       return Float(static_cast<double>(h) + static_cast<double>(ns) / (60 * 60 * 1e9));
     }},
    {"Minutes", kNoArgs,
     [](const Value& r, Args) {
       int64_t d = r.get_int(), m = d / Duration::Minute, ns = d % Duration::Minute;
       return Float(static_cast<double>(m) + static_cast<double>(ns) / (60 * 1e9));
     }},
    {"Seconds", kNoArgs,
     [](const Value& r, Args) {
       int64_t d = r.get_int(), s = d / Duration::Second, ns = d % Duration::Second;
       return Float(static_cast<double>(s) + static_cast<double>(ns) / 1e9);
     }},
    {"Milliseconds", kNoArgs, [](const Value& r, Args) { return of_int64(r.get_int() / Duration::Millisecond); }},
    {"Microseconds", kNoArgs, [](const Value& r, Args) { return of_int64(r.get_int() / Duration::Microsecond); }},
    {"Nanoseconds", kNoArgs, [](const Value& r, Args) { return of_int64(r.get_int()); }},
    {"Round", kDur, [](const Value& r, Args a) { return of_duration(round(duration_of(r), duration_of(a[0]))); }},
    {"Truncate", kDur, [](const Value& r, Args a) { return of_duration(truncate(duration_of(r), duration_of(a[0]))); }},
    {"Abs", kNoArgs,
     [](const Value& r, Args) {
       int64_t d = r.get_int();
       // INT64_MIN has no positive counterpart, so it gives INT64_MAX.
       return of_duration(Duration(d >= 0 ? d : d == INT64_MIN ? INT64_MAX : -d));
     }},
};

// The table's length comes from its type, so adding an entry needs no other change. The pointer
// returned stays valid for the whole run.
template <size_t N>
const Method* find_in(const Method (&table)[N], std::string_view name) {
  for (auto& m : table)
    if (m.name == name) return &m;
  return nullptr;
}

}  // namespace

// Types are told apart by descriptor address. Month and Weekday results have descriptors of their
// own and so find no methods here.
const Method* FindMethod(const TypeDesc* t, std::string_view name) {
  if (t == base::TypeOf<Time>()) return find_in(kTimeMethods, name);
  if (t == base::TypeOf<Duration>()) return find_in(kDurationMethods, name);
  return nullptr;
}

// Has to cover the same kinds as ParamType: one names the type, the other describes it.
std::string_view ParamTypeName(MethodParam p) {
  switch (p) {
    case MethodParam::Int: return "int";
    case MethodParam::Duration: return "time.Duration";
    case MethodParam::Time: return "time.Time";
    case MethodParam::String: return "string";
  }
  // Reached only by a value that is not one of the enumerators.
  return "";
}

const TypeDesc* ParamType(MethodParam p) {
  switch (p) {
    case MethodParam::Int: return IntType();
    case MethodParam::Duration: return base::TypeOf<Duration>();
    case MethodParam::Time: return base::TypeOf<Time>();
    case MethodParam::String: return base::TypeOf<std::string>();
  }
  return nullptr;
}

}  // namespace kelvra::tmpl::detail
