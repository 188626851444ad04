/*
 * Ties the name of each extension function to its call form, its parameter and result types and a
 * small evaluator, all in one constant table. A caller gets an entry from find() or functions()
 * and passes it to call(), which checks the number and kinds of the arguments and then runs the
 * evaluator. Evaluators index and unpack their arguments without checks of their own, so they
 * depend on call() having run first. Text that does not parse and arithmetic that overflows end in
 * an EvalError that names the function.
 */
#include "cedar/ext/functions.hpp"

#include <cstdio>

#include "cedar/authorizer.hpp"

namespace cedar::ext {
namespace {

using Args = std::vector<Value>;

// Since this never returns, callers may dereference their optional right after `if (!v)
// fail(...)`.
[[noreturn, gnu::cold]] void fail(const Function& f, const std::string& msg) {
  throw EvalError("error while evaluating `" + std::string(f.name) + "` extension function: " + msg);
}

// T has to agree with the parameter kind in the table row of the calling evaluator, because call()
// checks against that row and not against T.
template <class T>
const T& arg(const Args& a, std::size_t i) {
  return std::get<T>(a[i].as_ext().v);
}

template <class T>
Value ext_value(T v) {
  return Value::extension(ExtValue{v});
}

// Reads the string argument as a T, or fails with the message `what` gives.
template <class T, class What>
Value construct(const Function& f, const Args& a, What what) {
  const std::string& s = a[0].as_string();
  auto v = T::parse(s);
  // `what` is a callable so that the message text is built only when parsing fails.
  if (!v) fail(f, what(s));
  return ext_value(*v);
}

Value decimal(const Function& f, const Args& a) {
  return construct<Decimal>(f, a, [](const std::string& s) { return "failed to parse decimal value `" + s + "`"; });
}
Value ip(const Function& f, const Args& a) {
  return construct<IpAddr>(f, a, [](const std::string& s) { return "invalid IP address: " + s; });
}
Value datetime(const Function& f, const Args& a) {
  return construct<Datetime>(f, a, [](const std::string& s) { return "failed to parse datetime value `" + s + "`"; });
}
Value duration(const Function& f, const Args& a) {
  return construct<Duration>(f, a, [](const std::string& s) { return "failed to parse duration value `" + s + "`"; });
}

// decimal
Value less_than(const Function&, const Args& a) {
  // Both sides carry the same factor of 10000, so comparing the scaled integers is exact: "1.5"
  // and "1.50" are both 15000.
  return Value::boolean(arg<Decimal>(a, 0).scaled < arg<Decimal>(a, 1).scaled);
}
Value less_than_or_equal(const Function&, const Args& a) {
  return Value::boolean(arg<Decimal>(a, 0).scaled <= arg<Decimal>(a, 1).scaled);
}
Value greater_than(const Function&, const Args& a) {
  return Value::boolean(arg<Decimal>(a, 0).scaled > arg<Decimal>(a, 1).scaled);
}
Value greater_than_or_equal(const Function&, const Args& a) {
  return Value::boolean(arg<Decimal>(a, 0).scaled >= arg<Decimal>(a, 1).scaled);
}

// ipaddr
Value is_ipv4(const Function&, const Args& a) { return Value::boolean(arg<IpAddr>(a, 0).is_ipv4()); }
Value is_ipv6(const Function&, const Args& a) { return Value::boolean(arg<IpAddr>(a, 0).is_ipv6()); }
Value is_loopback(const Function&, const Args& a) { return Value::boolean(arg<IpAddr>(a, 0).is_loopback()); }
Value is_multicast(const Function&, const Args& a) { return Value::boolean(arg<IpAddr>(a, 0).is_multicast()); }
Value is_in_range(const Function&, const Args& a) {
  return Value::boolean(arg<IpAddr>(a, 0).in_range(arg<IpAddr>(a, 1)));
}

// datetime
Value offset(const Function& f, const Args& a) {
  auto r = arg<Datetime>(a, 0).offset(arg<Duration>(a, 1));
  if (!r) fail(f, "overflow when adding " + a[1].to_string() + " to " + a[0].to_string());
  return ext_value(*r);
}
// Receiver minus argument, so the result is negative when the receiver is the earlier instant.
Value duration_since(const Function& f, const Args& a) {
  auto r = arg<Datetime>(a, 0).duration_since(arg<Datetime>(a, 1));
  if (!r) fail(f, "overflow when computing the duration between " + a[0].to_string() + " and " + a[1].to_string());
  return ext_value(*r);
}
Value to_date(const Function& f, const Args& a) {
  auto r = arg<Datetime>(a, 0).to_date();
  if (!r) fail(f, "overflow when computing the date of " + a[0].to_string());
  return ext_value(*r);
}
// Has no failure path, as the time of day lies below one day; the Function parameter is there only
// to fit the Evaluate signature.
Value to_time(const Function&, const Args& a) { return ext_value(arg<Datetime>(a, 0).to_time()); }

// duration
Value to_milliseconds(const Function&, const Args& a) { return Value::integer(arg<Duration>(a, 0).to_milliseconds()); }
// This and the larger units drop the remainder toward zero: -1500 ms gives -1 second, and 5400000
// ms gives 90 minutes or 1 hour.
Value to_seconds(const Function&, const Args& a) { return Value::integer(arg<Duration>(a, 0).to_seconds()); }
Value to_minutes(const Function&, const Args& a) { return Value::integer(arg<Duration>(a, 0).to_minutes()); }
Value to_hours(const Function&, const Args& a) { return Value::integer(arg<Duration>(a, 0).to_hours()); }
Value to_days(const Function&, const Args& a) { return Value::integer(arg<Duration>(a, 0).to_days()); }

// Readable values for the `method` column of the table.
constexpr bool kFunction = false, kMethod = true;

// A row's arity must equal the number of kinds listed, because call() checks params[0] up to arity
// - 1. An entry left out is zero-initialized, which reads as Kind::Bool, and goes unchecked only
// because arity stops short of it. Names must stay distinct, as find() returns the first match. A
// third parameter would need a larger `params` array.
constexpr Function kFunctions[] = {
    // name, form, arity, parameters, result, evaluator
    {"decimal", kFunction, 1, {Kind::String}, Kind::Decimal, decimal},
    {"ip", kFunction, 1, {Kind::String}, Kind::IpAddr, ip},
    {"datetime", kFunction, 1, {Kind::String}, Kind::Datetime, datetime},
    {"duration", kFunction, 1, {Kind::String}, Kind::Duration, duration},
    {"lessThan", kMethod, 2, {Kind::Decimal, Kind::Decimal}, Kind::Bool, less_than},
    {"lessThanOrEqual", kMethod, 2, {Kind::Decimal, Kind::Decimal}, Kind::Bool, less_than_or_equal},
    {"greaterThan", kMethod, 2, {Kind::Decimal, Kind::Decimal}, Kind::Bool, greater_than},
    {"greaterThanOrEqual", kMethod, 2, {Kind::Decimal, Kind::Decimal}, Kind::Bool, greater_than_or_equal},
    {"isIpv4", kMethod, 1, {Kind::IpAddr}, Kind::Bool, is_ipv4},
    {"isIpv6", kMethod, 1, {Kind::IpAddr}, Kind::Bool, is_ipv6},
    {"isLoopback", kMethod, 1, {Kind::IpAddr}, Kind::Bool, is_loopback},
    {"isMulticast", kMethod, 1, {Kind::IpAddr}, Kind::Bool, is_multicast},
    {"isInRange", kMethod, 2, {Kind::IpAddr, Kind::IpAddr}, Kind::Bool, is_in_range},
    {"offset", kMethod, 2, {Kind::Datetime, Kind::Duration}, Kind::Datetime, offset},
    {"durationSince", kMethod, 2, {Kind::Datetime, Kind::Datetime}, Kind::Duration, duration_since},
    {"toDate", kMethod, 1, {Kind::Datetime}, Kind::Datetime, to_date},
    {"toTime", kMethod, 1, {Kind::Datetime}, Kind::Duration, to_time},
    {"toMilliseconds", kMethod, 1, {Kind::Duration}, Kind::Long, to_milliseconds},
    {"toSeconds", kMethod, 1, {Kind::Duration}, Kind::Long, to_seconds},
    {"toMinutes", kMethod, 1, {Kind::Duration}, Kind::Long, to_minutes},
    {"toHours", kMethod, 1, {Kind::Duration}, Kind::Long, to_hours},
    {"toDays", kMethod, 1, {Kind::Duration}, Kind::Long, to_days},
};

}  // namespace

// The span views a table with static storage, so it stays valid for the whole run.
std::span<const Function> functions() { return kFunctions; }

// Linear scan with an exact, case-sensitive comparison. The pointer refers to the static table, so
// callers may keep it and must not free it.
const Function* find(std::string_view name) {
  for (const auto& f : kFunctions)
    if (f.name == name) return &f;
  return nullptr;
}

// Extension values share ValueKind::Ext, so those cases test it first and call as_ext() only once
// it holds; the ExtKind then tells them apart.
bool has_kind(const Value& v, Kind k) {
  switch (k) {
    case Kind::Bool:
      return v.kind() == ValueKind::Bool;
    case Kind::Long:
      return v.kind() == ValueKind::Long;
    case Kind::String:
      return v.kind() == ValueKind::String;
    case Kind::Decimal:
      return v.kind() == ValueKind::Ext && v.as_ext().kind() == ExtKind::Decimal;
    case Kind::IpAddr:
      return v.kind() == ValueKind::Ext && v.as_ext().kind() == ExtKind::IpAddr;
    case Kind::Datetime:
      return v.kind() == ValueKind::Ext && v.as_ext().kind() == ExtKind::Datetime;
    case Kind::Duration:
      return v.kind() == ValueKind::Ext && v.as_ext().kind() == ExtKind::Duration;
  }
  // Reached only by a value outside the enumerators. Without a `default`, compilers can warn when
  // a new Kind has no case.
  return false;
}

const char* kind_name(Kind k) {
  switch (k) {
    case Kind::Bool:
      return "bool";
    case Kind::Long:
      return "long";
    case Kind::String:
      return "string";
    case Kind::Decimal:
      return "decimal";
    case Kind::IpAddr:
      return "ipaddr";
    case Kind::Datetime:
      return "datetime";
    case Kind::Duration:
      return "duration";
  }
  return "?";
}

Value call(const Function& f, const std::vector<Value>& args) {
  // The count is checked before the loop, which uses the argument index to read f.params, an array
  // of two.
  if (args.size() != f.arity) {
    char buf[200];
    // The name is a string_view, which need not end in a null character, so its length is passed
    // as the precision.
    std::snprintf(buf, sizeof buf,
                  "wrong number of arguments in extension function application: `%.*s` expects %u, got %zu",
                  static_cast<int>(f.name.size()), f.name.data(), static_cast<unsigned>(f.arity), args.size());
    throw EvalError(buf);
  }
  // Stops at the first mismatch from the left, so a wrong receiver is reported before a wrong
  // argument.
  for (std::size_t i = 0; i < args.size(); ++i)
    if (!has_kind(args[i], f.params[i]))
      throw EvalError(std::string("type error: expected ") + kind_name(f.params[i]) + ", got " + type_name(args[i]));
  // The entry itself is passed along so that an evaluator can put its name in an error.
  return f.eval(f, args);
}

}  // namespace cedar::ext
