#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "result.h"

// Reading a program's options: flags ("--name"), "--name VALUE", and where an
// option allows it also "--name=VALUE".
namespace command_line {

enum class ValueForm {
  none,                // a flag: no value (take gets a null pointer)
  separate,            // the value is the next argument only
  separate_or_equals,  // or follows "=" in the same argument
  none_or_equals,      // a flag, or a value after "=" in the same argument
};

struct Option {
  std::string_view name;
  ValueForm form;
  // Gets the value's text in place, so that a secret can be overwritten;
  // null for a flag given without a value.
  std::function<Status(char* value)> take;
  // What was wrong with a value that `take` refused with `error`, for the
  // operator's error line; none: the option is named alone (so a secret
  // is never shown).
  std::string (*explain)(std::string_view value, Error error) = nullptr;
};

// Walks argv[1..argc-1] in order. An argument that names an option hands its
// value to the option (a repeated option sees each value in turn); every other
// argument goes to `positional`. InvalidArgs when an option is the last
// argument and has no value; the first failing handler ends the walk with its
// error. A failure notes the option or argument for the program's error
// line (start_failure).
Status parse(int argc, char** argv, std::span<const Option> options,
             const std::function<Status(std::string_view arg)>& positional);

}  // namespace command_line
