// The vantor program's command line and configuration failures: none of
// these cases gets as far as binding a socket.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cases.h"
#include "process.h"
#include "test_files.h"

namespace {

using test_support::Process;
using test_support::TempDir;

// Cases run with the temporary directory as working directory, so relative paths such as
// broken.conf and case.conf resolve inside it.
const std::string binary = std::string(DNS_BUILD_DIR) + "/vantor";
// Every expected output begins with this line, even for help, version and argument errors, so it
// is printed before the arguments are read.
const std::string start_line = "info: vantor v0.1.0 starting...\n";
const std::string help_text =
    "vantor v0.1.0 - DNS Load Balancer\n"
    "\n"
    "Usage: vantor [OPTIONS]\n"
    "\n"
    "Options:\n"
    "  -c, --config <file>  Configuration file path (default: vantor.conf)\n"
    "  -v, --version        Show version information\n"
    "  -h, --help           Show this help message\n"
    "\n"
    "Examples:\n"
    "  vantor                      Start with default config (vantor.conf)\n"
    "  vantor -c /etc/vantor.conf   Start with custom config\n";
const std::string broken_config = "policy = Hashed\nbackend = 127.0.0.1:53 1\n";
const std::string bad_probe_name_config =
    "backend = 127.0.0.1:53 1\n\nhealth_check_query = health..check\n";

struct CliCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  std::string output;       // the whole output of the program
  std::string config = "";  // written to case.conf, when not empty
};

// gtest describes a parameter with PrintTo in failure messages; only the case name is printed
// instead of the whole struct.
void PrintTo(const CliCase& c, std::ostream* os) { *os << c.name; }

class VantorCli : public testing::TestWithParam<CliCase> {};

TEST_P(VantorCli, PrintsAndExits) {
  TempDir dir;
  dir.write("broken.conf", broken_config);
  // The file name starts with one dash, so single_dash_value_is_a_path can show that -c takes it
  // as a path, while a value starting with two dashes is refused.
  dir.write("-dash.conf", broken_config);
  dir.write("probe.conf", bad_probe_name_config);
  if (!GetParam().config.empty()) dir.write("case.conf", GetParam().config);
  std::vector<std::string> argv = {binary};
  argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
  // out.log gathers the program's output and is compared whole, so any extra or missing line fails
  // the case.
  Process p(argv, {.cwd = dir.path(), .log_path = dir.file("out.log")});
  ASSERT_TRUE(p.started());
  auto status = p.waitExit(10000);
  // An empty result means the program was still running after 10 seconds.
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, GetParam().status);
  EXPECT_EQ(test_support::readFile(dir.file("out.log")), GetParam().output);
  // A configuration that fails to load is never rewritten.
  EXPECT_EQ(test_support::readFile(dir.file("broken.conf")), broken_config);
}

// What a file whose value check fails writes: the line and key that set the value.
std::string failedCheck(size_t line, const std::string& key, const std::string& error) {
  return start_line +
         "info: Loading configuration from case.conf\n"
         "warning: Invalid setting on line " +
         std::to_string(line) + " of case.conf: error." + error +
         "\n"
         "warning: Failed to load config from case.conf: error." +
         error +
         "\n"
         "error: Configuration file case.conf, line " +
         std::to_string(line) + ", key '" + key +
         "'\n"
         "error: " +
         error + "\n";
}
// Takes a line of its own, so it shifts the line numbers of settings written after it.
const std::string backend_line = "backend = 127.0.0.1:53 1\n";

// Shared by broken_config and later_config_wins: with two config options only the last file is
// loaded, so absent.conf leaves no trace in the output.
const std::string broken_load =
    "info: Loading configuration from broken.conf\n"
    "warning: Invalid setting on line 1 of broken.conf: error.InvalidPolicy\n"
    "warning: Failed to load config from broken.conf: error.InvalidPolicy\n"
    "error: Configuration file broken.conf, line 1, key 'policy'\n"
    "error: InvalidPolicy\n";

INSTANTIATE_TEST_SUITE_P(
    Table, VantorCli,
    testing::Values(
        CliCase{"help", {"-h"}, 0, start_line + help_text},
        CliCase{"long_help", {"--help"}, 0, start_line + help_text},
        CliCase{"version", {"-v"}, 0, start_line + "vantor v0.1.0\n"},
        CliCase{"long_version", {"--version"}, 0, start_line + "vantor v0.1.0\n"},
        CliCase{"help_ends_the_walk", {"-h", "--bogus"}, 0, start_line + help_text},
        CliCase{"unknown_before_help",
                {"--bogus", "-h"},
                1,
                start_line +
                    "error: Unknown option: --bogus\nerror: Use --help for usage information\n"},
        CliCase{
            "positional_argument",
            {"vantor.conf"},
            1,
            start_line +
                "error: Unknown option: vantor.conf\nerror: Use --help for usage information\n"},
        CliCase{"config_without_value",
                {"-c"},
                1,
                start_line + "error: --config requires an argument\n"},
        CliCase{"config_value_is_option",
                {"--config", "--help"},
                1,
                start_line + "error: --config argument cannot be another option: --help\n"},
        CliCase{"broken_config", {"-c", "broken.conf"}, 1, start_line + broken_load},
        CliCase{"later_config_wins",
                {"-c", "absent.conf", "--config", "broken.conf"},
                1,
                start_line + broken_load},
        CliCase{"single_dash_value_is_a_path",
                {"-c", "-dash.conf"},
                1,
                start_line +
                    "info: Loading configuration from -dash.conf\n"
                    "warning: Invalid setting on line 1 of -dash.conf: error.InvalidPolicy\n"
                    "warning: Failed to load config from -dash.conf: error.InvalidPolicy\n"
                    "error: Configuration file -dash.conf, line 1, key 'policy'\n"
                    "error: InvalidPolicy\n"},
        CliCase{"probe_name_not_a_domain_name",
                {"-c", "probe.conf"},
                1,
                start_line +
                    "info: Loading configuration from probe.conf\n"
                    "warning: Invalid setting on line 3 of probe.conf: error.InvalidName\n"
                    "warning: Failed to load config from probe.conf: error.InvalidName\n"
                    "error: Configuration file probe.conf, line 3, key 'health_check_query'\n"
                    "error: InvalidName\n"},
        CliCase{"timeout_zero",
                {"-c", "case.conf"},
                1,
                failedCheck(2, "timeout", "InvalidTimeout"),
                backend_line + "timeout = 0\n"},
        CliCase{"max_connections_zero",
                {"-c", "case.conf"},
                1,
                failedCheck(3, "max_connections", "InvalidMaxConnections"),
                "max_connections = 0\n" + backend_line +
                    "max_connections = 0\n"},  // the last one counts
        CliCase{"idle_timeout_zero",
                {"-c", "case.conf"},
                1,
                failedCheck(1, "idle_timeout", "InvalidIdleTimeout"),
                "idle_timeout = 0\n" + backend_line},
        CliCase{"health_check_interval_zero",
                {"-c", "case.conf"},
                1,
                failedCheck(2, "health_check_interval", "InvalidHealthCheckInterval"),
                "health_check_enabled = true\nhealth_check_interval = 0\n" + backend_line},
        CliCase{"health_check_timeout_not_below_interval",
                {"-c", "case.conf"},
                1,
                failedCheck(4, "health_check_timeout", "HealthCheckTimeoutTooLarge"),
                "health_check_enabled = true\nhealth_check_interval = 1000\n" + backend_line +
                    "health_check_timeout = 1000\n"},
        // The time-out left at its default of 1000: the interval is the line to mend.
        CliCase{"health_check_interval_not_above_default_timeout",
                {"-c", "case.conf"},
                1,
                failedCheck(3, "health_check_interval", "HealthCheckTimeoutTooLarge"),
                backend_line + "health_check_enabled = true\nhealth_check_interval = 1000\n"},
        CliCase{"default_file_cannot_be_created",
                {"-c", "no/such/dir.conf"},
                1,
                start_line +
                    "info: Loading configuration from no/such/dir.conf\n"
                    "warning: Failed to load config from no/such/dir.conf: error.FileNotFound\n"
                    "info: Using default configuration\n"
                    "error: Configuration file no/such/dir.conf\n"
                    "error: FileNotFound\n"}),
    test_support::CaseName());

}  // namespace
