/*
 * Walks argv once, trying each argument against the option table in order until one matches
 * exactly or, for the equals forms, as "name=value". Values are pointers into argv itself. The
 * first missing or refused value, or rejected positional argument, is noted for the start-up error
 * line and ends the walk.
 */
#include "command_line.h"

#include "start_failure.h"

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
          if (i + 1 >= argc) {
            start_failure::note(start_failure::option(option.name, "needs a value after it"));
            return Error::InvalidArgs;
          }
          // The next argument is taken as the value even if it looks like an option.
          value = argv[++i];
        }
        break;
      }
      // "--port=53" against "--port" matches, with the value pointing at "53" inside argv. A
      // separate-only option never matches this way, so the whole text reaches `positional` unless
      // another option takes it.
      if (equals && arg.size() > option.name.size() && arg.starts_with(option.name) &&
          arg[option.name.size()] == '=') {
        matched = &option;
        value = argv[i] + option.name.size() + 1;
        break;
      }
    }
    if (matched != nullptr) {
      if (Status st = matched->take(value); !st) {
        std::string why;
        if (matched->explain != nullptr)
          why = matched->explain(value != nullptr ? value : "", st.error());
        start_failure::note(start_failure::option(matched->name, why));
        return st;
      }
    } else if (Status st = positional(arg); !st) {
      start_failure::note(start_failure::argument(arg));
      return st;
    }
  }
  return {};
}

}  // namespace command_line
