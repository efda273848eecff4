#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "header.h"
#include "loadbalancer/config.h"
#include "result.h"

// The vantor program: command line, configuration loading (writing the
// default file when none exists), start-up, service until SIGINT or SIGTERM,
// and shutdown in reverse order of construction.
namespace vantor {

inline constexpr std::string_view VERSION = "0.1.0";
inline constexpr std::string_view default_config_path = "vantor.conf";

// Set by the signal handler, polled by the main loop.
extern std::atomic<bool> shutdown_requested;

// The default configuration text, every value its built-in default.
std::string_view defaultConfigText();

// Logs, reads, parses and validates the file at `path`.
Result<loadbalancer::config::Config> loadConfig(const std::string& path);
// Writes the default text to a new file at `path`; never replaces an existing one.
Status createDefaultConfig(const std::string& path);
// loadConfig, writing and then loading the default file when there is none.
Result<loadbalancer::config::Config> loadOrCreateConfig(const std::string& path);

// Builds and starts every component, serves until shutdown_requested is set,
// then stops everything in reverse order.
Status runWithConfig(const loadbalancer::config::Config& config);

// The probe type named by health_check_type: "A", "AAAA", "SOA" or "NS"
// exactly; any other text gives A.
QType parseQueryType(std::string_view text);

void handleSignal(int signal);
void printHelp();
void printVersion();

// The process entry: returns the exit status.
int main(int argc, char** argv);

}  // namespace vantor
