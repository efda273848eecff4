// recursor: a recursive DNS resolver for clients on UDP.
//
//   recursor [options]   (recursor --help lists them)
//
// It runs until the control command SHUTDOWN; a start-up failure prints
// "error: " and the error's name and exits with status 1.

#include "recursor_main.h"
#include "signals.h"

int main(int argc, char** argv) {
  signals::catchQuietly();
  return recursor_main::main(argc, argv);
}
