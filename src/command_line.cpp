#include "command_line.h"

namespace command_line {

Status parse(int argc, char** argv, std::span<const Option> options,
             const std::function<Status(std::string_view arg)>& positional) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const Option* matched = nullptr;
    char* value = nullptr;
    for (const Option& option : options) {
      const bool flag = option.form == ValueForm::none || option.form == ValueForm::none_or_equals;
      const bool equals =
          option.form == ValueForm::separate_or_equals || option.form == ValueForm::none_or_equals;
      if (arg == option.name) {
        matched = &option;
        if (!flag) {
          if (i + 1 >= argc) return Error::InvalidArgs;
          value = argv[++i];
        }
        break;
      }
      if (equals && arg.size() > option.name.size() && arg.starts_with(option.name) &&
          arg[option.name.size()] == '=') {
        matched = &option;
        value = argv[i] + option.name.size() + 1;
        break;
      }
    }
    if (matched != nullptr) {
      DNS_TRY(matched->take(value));
    } else {
      DNS_TRY(positional(arg));
    }
  }
  return {};
}

}  // namespace command_line
