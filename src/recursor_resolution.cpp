#include "recursor_resolution.h"

#include <algorithm>

#include "recursor_machine.h"
#include "recursor_nameserver.h"
#include "socket_util.h"

namespace recursor {

namespace {

// Marks a question as being resolved for as long as the guard lives.
class InProgress {
 public:
  InProgress(std::vector<OpenQuestion>& open, const OpenQuestion& question) : open_(open) {
    open_.push_back(question);
  }
  ~InProgress() { open_.pop_back(); }
  InProgress(const InProgress&) = delete;
  InProgress& operator=(const InProgress&) = delete;

 private:
  std::vector<OpenQuestion>& open_;
};

// A worker's wait on upstream servers, counted for as long as it lives.
class WaitingOn {
 public:
  explicit WaitingOn(UpstreamWaits& waits) : waits_(waits) {}
  ~WaitingOn() {
    if (entered_) waits_.leave(slot_);
  }
  WaitingOn(const WaitingOn&) = delete;
  WaitingOn& operator=(const WaitingOn&) = delete;

  bool enter(const DnsName& zone, std::span<const SocketAddress> servers, int64_t now_ms,
             int64_t slow_after_ms, NameserverSet* admitted) {
    entered_ = waits_.enter(zone, servers, now_ms, slow_after_ms, admitted, &slot_);
    return entered_;
  }

 private:
  UpstreamWaits& waits_;
  size_t slot_ = 0;
  bool entered_ = false;
};

bool inProgress(const std::vector<OpenQuestion>& open, const OpenQuestion& question) {
  return std::any_of(open.begin(), open.end(), [&](const auto& q) {
    return q.qtype == question.qtype && q.validates == question.validates &&
           q.name.eql(question.name);
  });
}

}  // namespace

Resolution::Resolution(RecursorState& recursor, const UpstreamEngine& upstream)
    : recursor_(recursor),
      upstream_(upstream),
      deadline_ms_(recursor.monotonicMs() + resolution_deadline_ms),
      now_(recursor.cache().now()),
      validation_(&recursor.signatureCheck(), &recursor.validatorVisits()) {
  recursor_.resolving().fetch_add(1, std::memory_order_relaxed);
}

Resolution::~Resolution() { recursor_.resolving().fetch_sub(1, std::memory_order_relaxed); }

Result<ResolveResult> Resolution::resolveFromNetworkWithPolicy(const DnsName& qname, QType qtype,
                                                               const ResolutionPolicy& policy) {
  return resolve(qname, qtype, policy, nullptr);
}

Result<QueryResult> Resolution::lookup(const DnsName& qname, QType qtype,
                                       const ResolutionPolicy& policy) {
  QueryResult reply;
  auto result = resolve(qname, qtype, policy, &reply);
  if (!result) return result.error();
  if (result->verdict == Verdict::bogus) return Error::DnssecBogus;
  return reply;
}

Result<ResolveResult> Resolution::resolve(const DnsName& qname, QType qtype,
                                          const ResolutionPolicy& policy, QueryResult* last_reply) {
  return guardAllocation([&]() -> Result<ResolveResult> {
    // The resolutions open on the stack are the ones this one nests in.
    if (in_progress_.size() > max_recursion_depth) return Error::MaxDepthExceeded;
    // A question already open further up this stack would only ask itself.
    const OpenQuestion question{qname, qtype,
                                policy.validate_answers && recursor_.validationEnabled()};
    if (inProgress(in_progress_, question)) return Error::ServFail;
    InProgress open(in_progress_, question);
    ResolutionMachine machine(*this, qname, qtype, policy);
    auto result = machine.run();
    // A bogus result has no reply to hand on: its caller fails it.
    if (result && last_reply != nullptr && result->verdict != Verdict::bogus) {
      auto reply = machine.takeReply();
      if (!reply) return reply.error();
      *last_reply = std::move(*reply);
    }
    return result;
  });
}

Result<QueryResult> Resolution::exchange(std::span<const SocketAddress> servers,
                                         const DnsName& zone, const DnsName& qname, QType qtype,
                                         const KeepsAnswerOf& keeps_answer_of) {
  if (budget_.datagrams_left == 0) return Error::QueryExhausted;
  int64_t now_ms = recursor_.monotonicMs();
  if (deadline_ms_ - now_ms <= 0) return Error::QueryExhausted;
  // While client queries wait for a worker, a query that has already spent
  // long on slow servers gives its worker up to them.
  if (waited_ms_ > jostle_after_ms && recursor_.workersScarce()) return Error::QueryExhausted;
  // A server the recursor listens on would only pass the query back to it,
  // one the budget allows nothing more is off limits, and one whose data
  // was bogus is not asked again by this query: all are passed over like
  // one the query cannot be sent to.
  NameserverSet allowed;
  for (const SocketAddress& server : servers) {
    if (!recursor_.ownAddresses().isOwn(server) && !validation_.distrusts(server) &&
        budget_.allows(server, upstream_.attempts)) {
      allowed.append(server);
    }
  }
  // Servers silent a moment ago are passed over, but for a probe now and
  // then; when all of them are, the query still has one try of its own.
  uint32_t timeout_ms = 0;
  const NameserverSet awake =
      recursor_.backoff().toAsk(allowed.slice(), now_ms, &backed_off_try_, &timeout_ms);
  if (awake.empty()) {
    return budget_.datagrams_left == 0 ? Error::QueryExhausted : Error::NetworkError;
  }
  // Slow waits on one address, or on one zone's servers, hold at most their
  // share of the workers: past it the query waits its turn a little, then
  // goes to the zone's other servers or fails, so that a slow server costs
  // its own zones' queries, not everyone's.
  WaitingOn waiting(recursor_.upstreamWaits());
  NameserverSet admitted;
  const int64_t slow_after_ms = std::min<int64_t>(timeout_ms, slow_wait_ms);
  const int64_t turn_ends_ms = std::min(now_ms + recursor_.shareTurnMs(), deadline_ms_);
  while (!waiting.enter(zone, awake.slice(), now_ms, slow_after_ms, &admitted)) {
    const int64_t before_ms = now_ms;
    const bool turn =
        now_ms < turn_ends_ms && recursor_.upstreamWaits().awaitTurn(turn_ends_ms - now_ms);
    now_ms = recursor_.monotonicMs();
    // Time in line is time spent on slow servers.
    waited_ms_ += std::max<int64_t>(now_ms - before_ms, 0);
    if (!turn || now_ms >= turn_ends_ms) return Error::QueryExhausted;
  }
  NameserverSet asked;
  for (const SocketAddress& server : admitted.slice()) {
    if (!budget_.take(server, upstream_.attempts)) continue;
    asked.append(server);
  }
  if (asked.empty()) {
    return budget_.datagrams_left == 0 ? Error::QueryExhausted : Error::NetworkError;
  }
  const int64_t left_ms = deadline_ms_ - now_ms;
  if (left_ms <= 0) return Error::QueryExhausted;
  UpstreamEngine wait = upstream_;
  // Each attempt waits the time-out of the servers asked (of a fan-out, the
  // longest of theirs), all of them together ending by the deadline.
  const int64_t attempts = std::max<int64_t>(upstream_.attempts, 1);
  timeout_ms = std::clamp<uint32_t>(timeout_ms, 1, std::max<uint32_t>(upstream_.timeout_ms, 1));
  wait.timeout_ms =
      static_cast<uint32_t>(std::clamp<int64_t>(left_ms / attempts, 1, int64_t{timeout_ms}));
  const bool full_wait = wait.timeout_ms == timeout_ms;
  wait.tcp_timeout_ms = static_cast<uint32_t>(
      std::clamp<int64_t>(left_ms, 1, std::max<uint32_t>(upstream_.timeout_ms, 1)));
  // The TCP retry after a truncated reply is one more datagram to that
  // server, and ends by the deadline like every other wait.
  wait.deadline_ms = socket_util::monotonicMs() + left_ms;
  bool over_tcp = false;
  wait.may_retry_over_tcp = [this, &over_tcp](const SocketAddress& server) {
    over_tcp = true;
    return budget_.take(server, 1);
  };
  // So is the retry without EDNS to a server that refused it.
  wait.may_retry_without_edns = [this](const SocketAddress& server) {
    return budget_.take(server, 1);
  };
  wait.keeps_answer_of = keeps_answer_of;
  auto reply = recursor_.exchange().exchange(wait, asked.slice(), qname, qtype);
  const int64_t end_ms = recursor_.monotonicMs();
  waited_ms_ += end_ms - now_ms;
  if (reply) {
    // A server that answers SERVFAIL or REFUSED is of no more use than a
    // silent one: only a usable reply clears its back-off. Its round trip
    // counts all the same; one over TCP says nothing of UDP's.
    const RCode rcode = reply->response.header.rcode();
    const bool usable = rcode == RCode::no_error || rcode == RCode::nx_domain;
    recursor_.backoff().replied(reply->server, over_tcp ? -1 : end_ms - now_ms, usable);
  } else if (reply.error() == Error::Timeout && !over_tcp && full_wait) {
    // Only a full wait of their own counts against the servers: not one the
    // deadline cut short, nor a TCP retry, which only the server that
    // truncated could fail.
    recursor_.backoff().timedOut(asked.slice(), end_ms);
  }
  return reply;
}

uint32_t DatagramBudget::Sent::to(const recursor_transport::AddressKey& key) const noexcept {
  for (const auto& [k, datagrams] : counts_) {
    if (k == key) return datagrams;
  }
  return 0;
}

void DatagramBudget::Sent::add(const recursor_transport::AddressKey& key, uint32_t datagrams) {
  auto it =
      std::find_if(counts_.begin(), counts_.end(), [&](const auto& c) { return c.first == key; });
  if (it == counts_.end()) it = counts_.insert(it, {key, 0});
  it->second += datagrams;
}

bool DatagramBudget::allows(const SocketAddress& server, uint32_t datagrams) const noexcept {
  return datagrams <= datagrams_left &&
         datagrams <=
             max_datagrams_per_address - per_address_.to(recursor_transport::addressKey(server)) &&
         datagrams <=
             max_datagrams_per_network - per_network_.to(recursor_transport::networkKey(server));
}

bool DatagramBudget::take(const SocketAddress& server, uint32_t datagrams) {
  if (!allows(server, datagrams)) return false;
  per_address_.add(recursor_transport::addressKey(server), datagrams);
  per_network_.add(recursor_transport::networkKey(server), datagrams);
  datagrams_left -= datagrams;
  return true;
}

}  // namespace recursor
