#pragma once

// Start-up of the serve program: the command line, the optional
// configuration file with its DNS_ environment overrides, the zone, the query
// engine with its side services, the TCP front end, then the UDP workers,
// which serve until the process is ended by a signal.

namespace serve_main {

// The whole program; returns only when start-up fails, with the exit status
// 1 after "error: " and the error's name.
int main(int argc, char** argv);

}  // namespace serve_main
