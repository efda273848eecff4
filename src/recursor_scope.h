#pragma once

// One client query as the steps of its resolution see it: the machine, the
// referral following and the validator reach the network, nested lookups
// and what the query shares only through it, so that they do not depend on
// the resolution that runs them.

#include <cstdint>
#include <span>

#include "dnssec/trust_anchor.h"
#include "header.h"
#include "log_limit.h"
#include "name.h"
#include "recursor_cache.h"
#include "recursor_dnssec_state.h"
#include "recursor_key_cache.h"
#include "recursor_policy.h"
#include "resolver.h"
#include "result.h"
#include "socket_address.h"

namespace recursor {

class QueryScope {
 public:
  // The nested lookup of NS addresses and DNSSEC records, done under
  // `policy` for the resolution open on top of the stack, one level deeper:
  // the reply its result was built from, parsed once, whose answer records
  // are the result's after any CNAME chain. ServFail (also for a question
  // already open on the stack, or a spent budget), MaxDepthExceeded,
  // CnameLoop, DnssecBogus for a bogus answer (which has no reply to use),
  // OutOfMemory.
  virtual Result<QueryResult> lookup(const DnsName& qname, QType qtype,
                                     const ResolutionPolicy& policy) = 0;

  // Sends one step's query to those of `servers` the query may still ask
  // (NetworkError, nothing sent, when none is left); they are `zone`'s
  // servers. QueryExhausted when the query may send no more, or none to
  // `zone`'s servers, which ends the resolution; any other error is this
  // exchange's failure alone. Of the reply's answer records only those
  // `keeps_answer_of` keeps are built (empty: all).
  virtual Result<QueryResult> exchange(std::span<const SocketAddress> servers, const DnsName& zone,
                                       const DnsName& qname, QType qtype,
                                       const KeepsAnswerOf& keeps_answer_of = {}) = 0;

  // Wall-clock seconds when the query's resolution began.
  virtual int64_t now() const noexcept = 0;
  // The validator's state for this query: checks left, zone keys found.
  virtual recursor_dnssec::Validation& validation() noexcept = 0;

  // What the recursor shares with every query.
  virtual Cache& cache() noexcept = 0;
  virtual uint16_t nameserverPort() const noexcept = 0;
  virtual bool validationEnabled() const noexcept = 0;
  virtual const TrustAnchorStore& trustStore() const noexcept = 0;
  // Paces the warning that the root's keys do not verify with the anchor.
  virtual recursor_dnssec::WarningGate& anchorWarning() noexcept = 0;
  // Zone keys the validator found for earlier queries.
  virtual recursor_dnssec::KeyCache& keyCache() noexcept = 0;
  // Paces the warning that no root server answered.
  virtual diag::IntervalGate& rootSilenceWarning() noexcept = 0;

 protected:
  QueryScope() = default;
  ~QueryScope() = default;
  QueryScope(const QueryScope&) = default;
  QueryScope& operator=(const QueryScope&) = default;
};

}  // namespace recursor
