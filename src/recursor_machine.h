#pragma once

// One resolution as a state machine: the step state of a question and one
// handler per state, from picking the servers to the finished result.

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "header.h"
#include "name.h"
#include "record.h"
#include "recursor_delegation.h"
#include "recursor_nameserver.h"
#include "recursor_policy.h"
#include "recursor_resolve_result.h"
#include "recursor_response.h"
#include "recursor_scope.h"
#include "recursor_verdict.h"
#include "result.h"

namespace recursor {

// Steps one resolution takes at most.
inline constexpr uint8_t max_steps = 20;
// CNAMEs one resolution follows at most.
inline constexpr uint8_t max_cname_count = 10;
// Seconds between two warnings that no root server answered.
inline constexpr int64_t root_silence_warning_interval = 60;

// The step state of one resolution, private to it.
struct QueryContext {
  NameserverSet nameservers;  // the servers of the next step
  DnsName zone;               // the zone those servers were asked as
  // Followed so far, in order, each CNAME with its signatures; owned.
  std::vector<DnsRecord> cname_chain;
  QType qtype = QType::a;
  DnsName qname;          // the caller's question name: the result's question
  DnsName current_qname;  // asked upstream now: the last CNAME target, or qname
  ResolutionPolicy policy;
  uint8_t iteration = 0;  // steps finished
  uint8_t cname_count = 0;
  // The replies whose CNAMEs the chain took: secure while every one was.
  Verdict cname_chain_verdict = Verdict::secure;
  // A bogus verdict had the step asked again of other servers.
  bool bogus_retried = false;
  bool got_response = false;
  bool resent = false;    // this step's lone server was asked again
  bool advanced = false;  // this step gave new servers or a new name

  QueryContext(const DnsName& qname, QType qtype, const ResolutionPolicy& policy,
               const Delegation& start);

  void resetStep() noexcept;
  void adoptDelegation(const NameserverSet& set, const DnsName& zone) noexcept;
  // Restarts at the CNAME's target from `start`, the CNAME and its
  // signatures added to the chain. CnameLoop for the 11th CNAME, OutOfMemory.
  Status followCname(const DnsRecord& cname, std::span<const DnsRecord* const> signatures,
                     const DnsName& target, const Delegation& start);
};

// The engine's states, in the order a step meets them; each has one handler.
enum class Step : uint8_t {
  plan,       // start a step: pick the servers
  exchange,   // ask them
  classify,   // read the reply
  answer,     // an answer: validate it, build the result and cache it
  cname,      // a CNAME of the name asked: validate it, restart at its target
  negative,   // a name error or no data: build the result and cache it
  referral,   // look up the servers of a referral
  check,      // did the step move the resolution on?
  count,      // one more step taken; stop at the limit
  exhausted,  // every step taken without a result
};

class ResolutionMachine {
 public:
  // Starts at the closest known delegation of the question.
  ResolutionMachine(QueryScope& scope, const DnsName& qname, QType qtype,
                    const ResolutionPolicy& policy);
  // Starts at the given servers.
  ResolutionMachine(QueryScope& scope, const DnsName& qname, QType qtype,
                    const ResolutionPolicy& policy, const Delegation& start);

  // ServFail, MaxDepthExceeded, CnameLoop, OutOfMemory. A bogus answer is
  // a result with that verdict.
  Result<ResolveResult> run();

  // The servers of the next step: none, one, or all of the set in order.
  std::span<const SocketAddress> nextPlan() const noexcept;

  // After run() gave a result: the reply it was built from, once. ServFail
  // when there is none: a bogus result, or one a failed retry after a bogus
  // verdict left without a reply.
  Result<QueryResult> takeReply() noexcept;

 private:
  // Where a handler leads: the next state, or the finished result.
  using Next = std::variant<Step, ResolveResult>;

  Result<Next> enter(Step step);
  Result<Next> onPlan();
  Result<Next> onExchange();
  Result<Next> onClassify();
  Result<Next> onAnswer();
  Result<Next> onCname();
  Result<Next> onNegative();
  Result<Next> onReferral();
  Result<Next> onCheck();
  Result<Next> onCount();
  // The step's exchange gave nothing to use.
  Next exchangeFailed() noexcept;
  // A bogus verdict: the step again without the servers to blame, once,
  // when the zone has others; else the bogus result.
  Next bogusOrRetry();

  // The reply's verdict: validated when the policy and the recursor ask
  // for it, else unproven. OutOfMemory, ServFail.
  Result<Verdict> validateAuthoritativeResponse();
  // The result's TTLs cut to `kept`, what the cache keeps of it, and the
  // result cached when the policy says so and `kept` allows any keeping.
  Status keepResult(ResolveResult& result, uint32_t kept);

  QueryScope& scope_;
  QueryContext ctx_;
  // This step's servers, reply and what the reply says.
  std::span<const SocketAddress> servers_;
  std::optional<QueryResult> reply_;
  ReplyClass reply_class_;
};

}  // namespace recursor
