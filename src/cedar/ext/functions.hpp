// The extension functions and methods of Cedar (decimal, ipaddr, datetime,
// duration), in one table that the parser, the evaluator and the validator
// read: name, call form, parameter and result types, and the evaluator.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "cedar/value.hpp"

namespace cedar::ext {

// The types of parameters and results.
enum class Kind : std::uint8_t { Bool, Long, String, Decimal, IpAddr, Datetime, Duration };

struct Function;
using Evaluate = Value (*)(const Function& f, const std::vector<Value>& args);

struct Function {
  std::string_view name;
  bool method;         // written `receiver.name(...)`; the receiver is the first parameter
  std::uint8_t arity;  // parameters, the receiver included
  Kind params[2];      // the first `arity` are used
  Kind result;
  Evaluate eval;  // arguments already checked by call()
};

// Every entry, the functions (constructors) first.
std::span<const Function> functions();

// The entry of that name, function or method (the names are distinct); nullptr
// when there is none.
const Function* find(std::string_view name);

// Checks the number and the types of the arguments (a method's receiver is
// args[0]) and evaluates; throws EvalError.
Value call(const Function& f, const std::vector<Value>& args);

// Whether the value has the type.
bool has_kind(const Value& v, Kind k);

// The type's name in evaluation errors: "bool", "long", "string", "decimal"...
const char* kind_name(Kind k);

}  // namespace cedar::ext
