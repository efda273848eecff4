/*
 * Checks `command_line::parse` against a table of argument lists. Each case builds an argv of
 * "prog" plus its arguments and parses it with four options and a positional handler, all of which
 * append what they received to `seen`. On failure the test also appends the error name and the
 * place text that `start_failure::report` prints as its first stderr line. The whole list is
 * compared at once, so both the order of calls and the point where the walk stops are checked.
 */
#include "command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "start_failure.h"
#include "test_files.h"

namespace {

using command_line::ValueForm;

struct ArgsCase {
  const char* name;
  std::vector<std::string> args;  // after the program name
  // What the walk saw, in order: "file=V", "mode=V", "flag", "switch", "switch=V"
  // or "pos=ARG"; then "error=NAME" and the place noted for the error line
  // ("note=...") on failure.
  std::vector<std::string> seen;
};

class CommandLine : public testing::TestWithParam<ArgsCase> {};

// Four options: --file (separate value only), --mode (either form; "bad"
// is refused by its handler), --flag (no value) and --switch (no value, or
// one after "="); the argument "refused" is refused.
TEST_P(CommandLine, WalksTheArguments) {
  const ArgsCase& c = GetParam();
  // `storage` owns the strings and `argv` holds pointers into them, so `storage` must stay alive
  // and unresized until `parse` returns. The "none" case, which expects nothing seen, shows that
  // the leading "prog" is never passed to a handler.
  std::vector<std::string> storage{"prog"};
  storage.insert(storage.end(), c.args.begin(), c.args.end());
  std::vector<char*> argv;
  for (auto& s : storage) argv.push_back(s.data());

  std::vector<std::string> seen;
  const command_line::Option options[] = {
      {"--file", ValueForm::separate,
       [&](char* v) -> Status {
         seen.push_back(std::string("file=") + v);
         return {};
       }},
      {"--mode", ValueForm::separate_or_equals,
       [&](char* v) -> Status {
         // Returning before the push keeps a refused value out of `seen`, so the failing cases
         // expect only the error and its note.
         if (std::string_view(v) == "bad") return Error::InvalidCacheStrategy;
         seen.push_back(std::string("mode=") + v);
         return {};
       },
       [](std::string_view v, Error e) {
         // The expected notes show this text after "Option --mode: ", so the prefix comes from the
         // report and not from this formatter.
         return "'" + std::string(v) + "' gave " + std::string(errorName(e));
       }},
      {"--flag", ValueForm::none,
       [&](char* v) -> Status {
         // A `none` option must receive null. "flag with a value" would show up only if `parse`
         // handed it one, and no case expects that.
         seen.push_back(v == nullptr ? "flag" : "flag with a value");
         return {};
       }},
      {"--switch", ValueForm::none_or_equals,
       [&](char* v) -> Status {
         seen.push_back(v == nullptr ? std::string("switch") : std::string("switch=") + v);
         return {};
       }},
  };
  // This is called before each parse so that the report below reflects only this case.
  start_failure::clear();
  Status st = command_line::parse(static_cast<int>(argv.size()), argv.data(), options,
                                  [&](std::string_view arg) -> Status {
                                    if (arg == "refused") return Error::InvalidArgs;
                                    seen.push_back("pos=" + std::string(arg));
                                    return {};
                                  });
  if (!st) {
    seen.push_back("error=" + std::string(errorName(st.error())));
    test_support::StderrCapture log;
    start_failure::report(st.error());
    const std::string text = log.text();
    const size_t lf = text.find('\n');
    // A note is recorded only when the output starts with "error: " and has at least two lines.
    // For "error: Argument refused: no such option\n..." the 7-character prefix is dropped and the
    // text up to the first newline is kept.
    if (text.starts_with("error: ") && lf != std::string::npos &&
        text.find('\n', lf + 1) != std::string::npos) {
      seen.push_back("note=" + text.substr(7, lf - 7));
    }
  }
  EXPECT_EQ(seen, c.seen);
}

// "handler_error_ends_the_walk" expects the trailing "y" to go unseen, so the first error stops
// the walk. "equals_not_taken_by_separate_only" shows that a `separate` option's "=" form falls
// through to the positional handler.
const ArgsCase kCases[] = {
    {"none", {}, {}},
    {"separate_values", {"--file", "a", "--mode", "b"}, {"file=a", "mode=b"}},
    {"equals_value", {"--mode=b"}, {"mode=b"}},
    {"empty_equals_value", {"--mode="}, {"mode="}},
    {"value_that_looks_like_an_option", {"--file", "--mode"}, {"file=--mode"}},
    {"equals_not_taken_by_separate_only", {"--file=a"}, {"pos=--file=a"}},
    {"longer_name_is_not_the_option", {"--modes=b", "--modeb"}, {"pos=--modes=b", "pos=--modeb"}},
    {"repeated_option_seen_each_time", {"--mode", "a", "--mode=b"}, {"mode=a", "mode=b"}},
    {"positional_between_options", {"x", "--mode", "a", "y"}, {"pos=x", "mode=a", "pos=y"}},
    {"missing_value",
     {"x", "--file"},
     {"pos=x", "error=InvalidArgs", "note=Option --file: needs a value after it"}},
    {"handler_error_ends_the_walk",
     {"--mode", "bad", "y"},
     {"error=InvalidCacheStrategy", "note=Option --mode: 'bad' gave InvalidCacheStrategy"}},
    {"handler_error_after_equals",
     {"--mode=bad"},
     {"error=InvalidCacheStrategy", "note=Option --mode: 'bad' gave InvalidCacheStrategy"}},
    {"refused_argument",
     {"--flag", "refused", "y"},
     {"flag", "error=InvalidArgs", "note=Argument refused: no such option"}},
    {"flag_takes_no_value", {"--flag", "x", "--flag"}, {"flag", "pos=x", "flag"}},
    {"flag_has_no_equals_form", {"--flag=1"}, {"pos=--flag=1"}},
    {"switch_alone_or_with_value",
     {"--switch", "y", "--switch=off", "--switch="},
     {"switch", "pos=y", "switch=off", "switch="}},
};

// Each case's `name` becomes its test name, so names must be unique and made of identifier
// characters.
INSTANTIATE_TEST_SUITE_P(Table, CommandLine, testing::ValuesIn(kCases),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
