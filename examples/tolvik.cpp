// tolvik: a small example that serves a fixed sample zone over TCP alone, on
// 127.0.0.1 port 5353, with the shared query engine and TCP front end.
//
//   tolvik [--cookie-secret-hex[=]HEX]
//
// It writes the sample zone to /tmp/example.com.zone, loads it and sleeps
// until a signal ends it; a start-up failure prints "error: " and the error's
// name and exits with status 1.

#include "signals.h"
#include "tolvik_main.h"

int main(int argc, char** argv) {
  signals::catchQuietly();
  return tolvik_main::main(argc, argv);
}
