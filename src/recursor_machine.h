#pragma once

// One resolution as a state machine: the step state of a question and the
// loop that plans, exchanges, applies replies and follows referrals.

#include <cstdint>
#include <span>
#include <vector>

#include "header.h"
#include "name.h"
#include "record.h"
#include "recursor_delegation.h"
#include "recursor_nameserver.h"
#include "recursor_policy.h"
#include "recursor_response.h"
#include "result.h"

namespace recursor {
struct Resolution;
}

// The step state of one resolution, private to it.
struct QueryContext {
  NameserverSet nameservers;  // the servers of the next step
  DnsName zone;               // the zone those servers were asked as
  std::vector<DnsRecord> cname_chain;  // followed so far, in order, owned
  QType qtype = QType::a;
  DnsName qname;          // the caller's question name: the result's question
  DnsName current_qname;  // asked upstream now: the last CNAME target, or qname
  uint8_t depth = 0;
  ResolutionPolicy policy;
  uint8_t iteration = 0;  // steps finished
  uint8_t cname_count = 0;
  bool got_response = false;
  bool advanced = false;  // this step gave new servers or a new name

  QueryContext(const DnsName& qname, QType qtype, uint8_t depth, const ResolutionPolicy& policy,
               const Delegation& start);

  void resetStep() noexcept;
  void adoptDelegation(const NameserverSet& set, const DnsName& zone) noexcept;
  // Restarts at the CNAME's target from `start`. CnameLoop for the 11th
  // CNAME, OutOfMemory.
  Status followCname(const DnsRecord& cname, const DnsName& target, const Delegation& start);
};

// The engine's states; one dispatch moves between them.
enum class Step : uint8_t {
  plan,      // start a step: pick the servers
  exchange,  // ask them
  apply,     // turn the reply into an action
  follow,    // look up the servers of a referral
  check,     // did the step move the resolution on?
  count,     // one more step taken; stop at the limit
  exhausted, // every step taken without a result
};

class ResolutionMachine {
 public:
  // Starts at the closest known delegation of the question.
  ResolutionMachine(recursor::Resolution& resolution, const DnsName& qname, QType qtype,
                    uint8_t depth, const ResolutionPolicy& policy);
  // Starts at the given servers.
  ResolutionMachine(recursor::Resolution& resolution, const DnsName& qname, QType qtype,
                    uint8_t depth, const ResolutionPolicy& policy, const Delegation& start);

  // ServFail, MaxDepthExceeded, CnameLoop, DnssecBogus, OutOfMemory.
  Result<ResolveResult> run();

  // The servers of the next step: none, one, or all of the set in order.
  std::span<const SocketAddress> nextPlan() const noexcept;

  // CnameLoop, DnssecBogus, ServFail, OutOfMemory.
  Result<NetworkAction> applyResponse(const QueryResult& reply);

 private:
  recursor::Resolution& resolution_;
  QueryContext ctx_;
};
