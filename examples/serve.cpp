// serve: an authoritative DNS server for one zone over UDP and TCP.
//
//   serve [options] ZONE_NAME ZONE_FILE
//     -c, --config PATH           configuration file (and DNS_* environment overrides)
//     --control-socket[=]PATH     Unix-domain control socket (PING, STATS, RELOAD, LIST_ZONES)
//     --cache-strategy[=]none|response
//     --cookie-secret-hex[=]HEX   DNS cookie secret; prefer the configuration file or
//                                 DNS_COOKIE_SECRET_HEX, which other users cannot see
//
// The process runs until a signal ends it; a start-up failure prints
// "error: " and the error's name and exits with status 1.

#include "serve_main.h"
#include "signals.h"

int main(int argc, char** argv) {
  signals::catchQuietly();
  return serve_main::main(argc, argv);
}
