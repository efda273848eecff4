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

ResolutionMachine::ResolutionMachine(recursor::Resolution& resolution, const DnsName& qname,
                                     QType qtype, uint8_t depth, const ResolutionPolicy& policy)
    : ResolutionMachine(resolution, qname, qtype, depth, policy,
                        recursor_delegation::initialNameserversFor(
                            resolution.recursor.cache(), qname, qtype,
                            resolution.recursor.defaultNameserverPort())) {}

ResolutionMachine::ResolutionMachine(recursor::Resolution& resolution, const DnsName& qname,
                                     QType qtype, uint8_t depth, const ResolutionPolicy& policy,
                                     const Delegation& start)
    : resolution_(resolution), ctx_(qname, qtype, depth, policy, start) {}

std::span<const SocketAddress> ResolutionMachine::nextPlan() const noexcept {
  return ctx_.nameservers.slice();
}

Result<NetworkAction> ResolutionMachine::applyResponse(const QueryResult& reply) {
  return recursor_response::handleNetworkResponse(resolution_, ctx_, reply);
}

Result<ResolveResult> ResolutionMachine::run() {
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
        auto r = resolution_.exchange(servers, ctx_.current_qname, ctx_.qtype);
        if (r) {
          reply.emplace(std::move(*r));
          ctx_.got_response = true;
          step = Step::apply;
        } else if (r.error() == Error::OutOfMemory || r.error() == Error::ServFail) {
          return r.error();  // out of memory, or the query may send no more
        } else {
          // A lone server gets no second chance; a set is asked again.
          step = servers.size() == 1 ? Step::check : Step::count;
        }
        break;
      }

      case Step::apply: {
        auto action = applyResponse(*reply);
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
              resolution_, *reply, *zone, ctx_.depth, ctx_.policy);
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
