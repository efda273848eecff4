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

// The workers waiting on the addresses of one exchange, counted for as long
// as it lives.
class WaitingOn {
 public:
  explicit WaitingOn(WaitingWorkers& workers) : workers_(workers) {}
  ~WaitingOn() {
    for (const SocketAddress& server : held_.slice()) workers_.leave(server);
  }
  WaitingOn(const WaitingOn&) = delete;
  WaitingOn& operator=(const WaitingOn&) = delete;

  bool enter(const SocketAddress& server) {
    if (!workers_.enter(server)) return false;
    held_.append(server);
    return true;
  }

 private:
  WaitingWorkers& workers_;
  NameserverSet held_;
};

// A worker's wait under the zone that delegated to its servers, counted for
// as long as it lives.
class WaitingUnder {
 public:
  explicit WaitingUnder(SlowWaits& waits) : waits_(waits) {}
  ~WaitingUnder() {
    if (entered_) waits_.leave(slot_);
  }
  WaitingUnder(const WaitingUnder&) = delete;
  WaitingUnder& operator=(const WaitingUnder&) = delete;

  bool enter(const DnsName& referrer, int64_t now_ms) {
    entered_ = waits_.enter(referrer, now_ms, &slot_);
    return entered_;
  }

 private:
  SlowWaits& waits_;
  size_t slot_ = 0;
  bool entered_ = false;
};

// The exchange's settings with every attempt's wait cut so that all of them
// together end within `left_ms`.
UpstreamEngine waitingAtMost(const UpstreamEngine& upstream, int64_t left_ms) {
  UpstreamEngine cut = upstream;
  const int64_t attempts = std::max<int64_t>(upstream.attempts, 1);
  const int64_t per_attempt = std::max<int64_t>(left_ms / attempts, 1);
  cut.timeout_ms = static_cast<uint32_t>(std::min<int64_t>(upstream.timeout_ms, per_attempt));
  return cut;
}

bool inProgress(const std::vector<OpenQuestion>& open, const OpenQuestion& question) {
  return std::any_of(open.begin(), open.end(), [&](const auto& q) {
    return q.qtype == question.qtype && q.validates == question.validates &&
           q.name.eql(question.name);
  });
}

}  // namespace

Resolution::Resolution(RecursorState& recursor, const UpstreamEngine& upstream)
    : recursor(recursor),
      upstream(upstream),
      deadline_ms(recursor.monotonicMs() + resolution_deadline_ms),
      now_(recursor.cache().now()),
      validation_(&recursor.signatureCheck(), &recursor.validatorVisits()) {}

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
    if (in_progress.size() > max_recursion_depth) return Error::MaxDepthExceeded;
    // A question already open further up this stack would only ask itself.
    const OpenQuestion question{qname, qtype,
                                policy.validate_answers && recursor.validationEnabled()};
    if (inProgress(in_progress, question)) return Error::ServFail;
    InProgress open(in_progress, question);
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
                                         const DnsName& referrer, const DnsName& qname,
                                         QType qtype) {
  if (budget.datagrams_left == 0) return Error::QueryExhausted;
  const int64_t now_ms = recursor.monotonicMs();
  const int64_t left_ms = deadline_ms - now_ms;
  if (left_ms <= 0) return Error::QueryExhausted;
  // A zone that hands out delegations to servers that answer late, or
  // never, fresh ones each time, holds no more than its share of the
  // workers through them: beyond it, the names it delegates fail at once.
  WaitingUnder under(recursor.slowWaits());
  if (!under.enter(referrer, now_ms)) return Error::QueryExhausted;
  // A server the recursor listens on would only pass the query back to it,
  // one the budget allows nothing more is off limits, and one whose data
  // was bogus is not asked again by this query: all are passed over like
  // one the query cannot be sent to.
  NameserverSet allowed;
  for (const SocketAddress& server : servers) {
    if (!recursor.ownAddresses().isOwn(server) && !validation_.distrusts(server) &&
        budget.allows(server, upstream.attempts)) {
      allowed.append(server);
    }
  }
  // Servers silent a moment ago are passed over, but for a probe now and
  // then; when all of them are, the query still has one try of its own.
  const NameserverSet awake = recursor.backoff().toAsk(allowed.slice(), now_ms, &backed_off_try);
  // An address that holds its share of the workers already is passed over
  // too: a slow server costs its own zones' queries, not everyone's.
  WaitingOn waiting(recursor.waitingWorkers());
  NameserverSet asked;
  for (const SocketAddress& server : awake.slice()) {
    if (!budget.allows(server, upstream.attempts) || !waiting.enter(server)) continue;
    budget.take(server, upstream.attempts);
    asked.append(server);
  }
  if (asked.empty()) {
    return budget.datagrams_left == 0 ? Error::QueryExhausted : Error::NetworkError;
  }
  UpstreamEngine wait = waitingAtMost(upstream, left_ms);
  // The TCP retry after a truncated reply is one more datagram to that
  // server, and ends by the deadline like every other wait.
  wait.deadline_ms = socket_util::monotonicMs() + left_ms;
  bool over_tcp = false;
  wait.may_retry_over_tcp = [this, &over_tcp](const SocketAddress& server) {
    over_tcp = true;
    return budget.take(server, 1);
  };
  auto reply = recursor.exchange().exchange(wait, asked.slice(), qname, qtype);
  if (reply) {
    // A server that answers SERVFAIL or REFUSED is of no more use than a
    // silent one: only a usable reply clears its back-off.
    const RCode rcode = reply->response.header.rcode();
    if (rcode == RCode::no_error || rcode == RCode::nx_domain) {
      recursor.backoff().replied(reply->server);
    }
  } else if (reply.error() == Error::Timeout && !over_tcp &&
             wait.timeout_ms == upstream.timeout_ms) {
    // Only a full wait of their own counts against the servers: not one the
    // deadline cut short, nor a TCP retry, which only the server that
    // truncated could fail.
    recursor.backoff().timedOut(asked.slice(), recursor.monotonicMs());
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
