#include "recursor_machine.h"

#include <optional>
#include <utility>

#include "recursor.h"

QueryContext::QueryContext(const DnsName& qname, QType qtype, uint8_t depth,
                           const ResolutionPolicy& policy, const Delegation& start)
    : nameservers(start.nameservers),
      zone(start.zone),
      qtype(qtype),
      qname(qname),
      current_qname(qname),
      depth(depth),
      policy(policy) {}

void QueryContext::resetStep() noexcept {
  got_response = false;
  advanced = false;
}

void QueryContext::adoptDelegation(const NameserverSet& set, const DnsName& new_zone) noexcept {
  nameservers = set;
  zone = new_zone;
  advanced = true;
}

Status QueryContext::followCname(const DnsRecord& cname, const DnsName& target,
                                 const Delegation& start) {
  cname_count = static_cast<uint8_t>(cname_count + 1);
  if (cname_count > recursor::max_cname_count) return Error::CnameLoop;
  DnsRecord copy = cname;
  auto data = cname.data.copyOwned();
  if (!data) return data.error();
  copy.data = std::move(*data);
  cname_chain.push_back(std::move(copy));
  nameservers = start.nameservers;
  zone = start.zone;
  current_qname = target;
  advanced = true;
  return {};
}

ResolutionMachine::ResolutionMachine(Recursor& recursor, const DnsName& qname, QType qtype,
                                     uint8_t depth, const ResolutionPolicy& policy,
                                     ResolutionBudget& budget)
    : ResolutionMachine(recursor, qname, qtype, depth, policy, budget,
                        recursor_delegation::initialNameserversFor(
                            recursor.cache, qname, qtype, recursor.default_nameserver_port)) {}

ResolutionMachine::ResolutionMachine(Recursor& recursor, const DnsName& qname, QType qtype,
                                     uint8_t depth, const ResolutionPolicy& policy,
                                     ResolutionBudget& budget, const Delegation& start)
    : recursor_(recursor), budget_(budget), ctx_(qname, qtype, depth, policy, start) {}

std::span<const SocketAddress> ResolutionMachine::nextPlan() const noexcept {
  return ctx_.nameservers.slice();
}

Result<NetworkAction> ResolutionMachine::applyResponse(const UpstreamEngine& upstream,
                                                       const QueryResult& reply) {
  return recursor_response::handleNetworkResponse(recursor_, ctx_, upstream, reply, budget_);
}

Result<ResolveResult> ResolutionMachine::run(const UpstreamEngine& upstream) {
  if (ctx_.depth > recursor::max_recursion_depth) return Error::MaxDepthExceeded;

  std::span<const SocketAddress> servers;
  std::optional<QueryResult> reply;
  Step step = Step::plan;
  for (;;) {
    switch (step) {
      case Step::plan:
        ctx_.resetStep();
        servers = nextPlan();
        if (servers.empty()) return Error::ServFail;
        step = Step::exchange;
        break;

      case Step::exchange: {
        // Every exchange is paid from the client query's one budget.
        if (budget_.exchanges_left == 0) return Error::ServFail;
        --budget_.exchanges_left;
        auto r = recursor_.exchange().exchange(upstream, servers, ctx_.current_qname, ctx_.qtype);
        if (r) {
          reply.emplace(std::move(*r));
          ctx_.got_response = true;
          step = Step::apply;
        } else if (r.error() == Error::OutOfMemory) {
          return Error::OutOfMemory;
        } else {
          // A lone server gets no second chance; a set is asked again.
          step = servers.size() == 1 ? Step::check : Step::count;
        }
        break;
      }

      case Step::apply: {
        auto action = applyResponse(upstream, *reply);
        if (!action) return action.error();
        if (auto* result = std::get_if<ResolveResult>(&*action)) return std::move(*result);
        step = std::holds_alternative<FollowDelegation>(*action) ? Step::follow : Step::check;
        break;
      }

      case Step::follow: {
        const auto zone = recursor_delegation::followableZone(
            reply->response.records, ctx_.zone, ctx_.current_qname, ctx_.qtype);
        if (zone) {
          auto set = recursor_delegation::lookupDelegationNameservers(
              recursor_, upstream, *reply, *zone, ctx_.depth, ctx_.policy, budget_);
          if (!set) return set.error();
          if (*set) ctx_.adoptDelegation(**set, *zone);
        }
        step = Step::check;
        break;
      }

      case Step::check:
        reply.reset();
        if (!ctx_.got_response || !ctx_.advanced) return Error::ServFail;
        step = Step::count;
        break;

      case Step::count:
        reply.reset();
        ctx_.iteration = static_cast<uint8_t>(ctx_.iteration + 1);
        step = ctx_.iteration < recursor::max_steps ? Step::plan : Step::exhausted;
        break;

      case Step::exhausted:
        return Error::ServFail;
    }
  }
}
