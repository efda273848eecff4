#pragma once

// What one resolution gives its caller: the finished response message and
// what the client service needs to know about it.

#include <cstdint>
#include <vector>

#include "header.h"
#include "recursor_verdict.h"

namespace recursor {

// The outcome of one resolution: a complete response message, the final
// client answer apart from the client's ID, RD bit and UDP size fitting;
// or, with a bogus verdict, no message: the client gets SERVFAIL.
struct ResolveResult {
  std::vector<uint8_t> packet;
  // The same reply without the DNSSEC records a client that did not set DO
  // must not get (RRSIG, NSEC, NSEC3); empty when `packet` has none of them.
  // A cache hit holds only the form the client asked for, in `packet`.
  std::vector<uint8_t> plain_packet;
  uint16_t answer_count = 0;
  RCode rcode = RCode::no_error;
  bool from_cache = false;
  Verdict verdict = Verdict::indeterminate;  // AD in `packet` exactly when secure

  // A bogus answer's: nothing of it reaches the client or the cache.
  static ResolveResult bogus() noexcept {
    ResolveResult result;
    result.rcode = RCode::serv_fail;
    result.verdict = Verdict::bogus;
    return result;
  }
};

}  // namespace recursor
