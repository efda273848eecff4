#pragma once

// The recursor's entry to resolution: the answer cache, then the bad cache
// of questions found bogus, then one resolution of the question from the
// network.

#include <optional>

#include "header.h"
#include "name.h"
#include "recursor_dnssec_state.h"
#include "recursor_resolution.h"
#include "recursor_resolve_result.h"
#include "recursor_state.h"
#include "resolver.h"
#include "result.h"

namespace recursor {

class Recursor : public RecursorState {
 public:
  explicit Recursor(RecursorOptions options = {});
  ~Recursor();
  Recursor(const Recursor&) = delete;
  Recursor& operator=(const Recursor&) = delete;

  // The answer cache first, then the bad cache of questions found bogus,
  // then the network. A bogus answer is a result with that verdict.
  // ServFail, MaxDepthExceeded, CnameLoop, OutOfMemory. A cache hit holds
  // the form `with_dnssec` asks for (ResolveResult::plain_packet).
  Result<ResolveResult> resolveWithTransport(const UpstreamEngine& upstream, const DnsName& qname,
                                             QType qtype, bool with_dnssec = true);
  // The answer cache alone: a hit as a result, in the form `with_dnssec`
  // asks for; none on a miss. OutOfMemory.
  Result<std::optional<ResolveResult>> cachedAnswer(const DnsName& qname, QType qtype,
                                                    bool with_dnssec = true);
  // Every policy switch on, a resolution of its own.
  Result<ResolveResult> resolveFromNetwork(const UpstreamEngine& upstream, const DnsName& qname,
                                           QType qtype);

 private:
  recursor_dnssec::BadCache bad_cache_;
};

}  // namespace recursor
