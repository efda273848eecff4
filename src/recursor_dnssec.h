#pragma once

// DNSSEC validation of authoritative answers, from the built-in root key
// down through DS records.

#include "recursor.h"
#include "resolver.h"
#include "result.h"

namespace recursor_dnssec {

// True when at least one answer RRset verified on an authenticated chain;
// false when nothing was signed on one. DnssecBogus, ServFail, OutOfMemory.
Result<bool> validateResponseWithTransport(Recursor& recursor, const UpstreamEngine& upstream,
                                           const QueryResult& reply, ResolutionBudget& budget);

}  // namespace recursor_dnssec
