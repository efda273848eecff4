#include "recursor_machine.h"

#include <algorithm>
#include <string>
#include <utility>

#include "log.h"
#include "recursor_dnssec.h"
#include "recursor_result_builder.h"

namespace recursor {

namespace {

// Root server addresses a warning names; the others are only counted.
constexpr size_t root_addresses_named = 3;

// Without a route out (a firewall, a machine off the Internet) every query
// that starts at the root fails at once: said once in a while, not per
// query, with what was asked.
void warnRootsSilent(QueryScope& scope, std::span<const SocketAddress> asked) {
  if (!scope.rootSilenceWarning().due(scope.now(), root_silence_warning_interval)) return;
  std::string named;
  for (size_t i = 0; i < asked.size() && i < root_addresses_named; ++i) {
    if (i != 0) named += ", ";
    named += asked[i].toString();
  }
  if (asked.size() > root_addresses_named) named += ", ...";
  diag::warning("no root server answered: tried ", asked.size(),
                asked.size() == 1 ? " address (" : " addresses (", named, ")");
}

// The reply's signatures over the CNAME RRset of `owner`.
std::vector<const DnsRecord*> cnameSignatures(const DnsMessage& reply, const DnsName& owner) {
  std::vector<const DnsRecord*> sigs;
  for (const DnsRecord& r : reply.records) {
    const auto* sig = r.data.getIf<RDataTag::rrsig>();
    if (r.section == Section::answer && sig != nullptr &&
        sig->type_covered == static_cast<uint16_t>(QType::cname) && r.name.eql(owner)) {
      sigs.push_back(&r);
    }
  }
  return sigs;
}

// The result's packet, and its form for clients that did not set DO when
// the records hold some that only those who set it get and the two differ.
template <typename Build>
Status buildForms(ResolveResult& result, bool has_dnssec_only, Build build) {
  auto packet = build(recursor_result_builder::Form::with_dnssec);
  if (!packet) return packet.error();
  result.packet = std::move(*packet);
  if (has_dnssec_only) {
    auto plain = build(recursor_result_builder::Form::plain);
    if (!plain) return plain.error();
    if (*plain != result.packet) result.plain_packet = std::move(*plain);
  }
  result.answer_count = Header::fromSlice(result.packet).anCount();
  return {};
}

}  // namespace

QueryContext::QueryContext(const DnsName& qname, QType qtype, const ResolutionPolicy& policy,
                           const Delegation& start)
    : nameservers(start.nameservers),
      zone(start.zone),
      qtype(qtype),
      qname(qname),
      current_qname(qname),
      policy(policy) {}

void QueryContext::resetStep() noexcept {
  got_response = false;
  resent = false;
  advanced = false;
}

void QueryContext::adoptDelegation(const NameserverSet& set, const DnsName& new_zone) noexcept {
  nameservers = set;
  zone = new_zone;
  advanced = true;
}

Status QueryContext::followCname(const DnsRecord& cname,
                                 std::span<const DnsRecord* const> signatures,
                                 const DnsName& target, const Delegation& start) {
  cname_count = static_cast<uint8_t>(cname_count + 1);
  if (cname_count > max_cname_count) return Error::CnameLoop;
  const auto keep = [this](const DnsRecord& r) -> Status {
    DnsRecord copy = r;
    auto data = r.data.copyOwned();
    if (!data) return data.error();
    copy.data = std::move(*data);
    cname_chain.push_back(std::move(copy));
    return {};
  };
  DNS_TRY(keep(cname));
  for (const DnsRecord* sig : signatures) DNS_TRY(keep(*sig));
  nameservers = start.nameservers;
  zone = start.zone;
  current_qname = target;
  advanced = true;
  return {};
}

ResolutionMachine::ResolutionMachine(QueryScope& scope, const DnsName& qname, QType qtype,
                                     const ResolutionPolicy& policy)
    : ResolutionMachine(scope, qname, qtype, policy,
                        recursor_delegation::initialNameserversFor(scope.cache(), qname, qtype,
                                                                   scope.nameserverPort())) {}

ResolutionMachine::ResolutionMachine(QueryScope& scope, const DnsName& qname, QType qtype,
                                     const ResolutionPolicy& policy, const Delegation& start)
    : scope_(scope), ctx_(qname, qtype, policy, start) {}

Result<QueryResult> ResolutionMachine::takeReply() noexcept {
  if (!reply_) return Error::ServFail;
  QueryResult reply = std::move(*reply_);
  reply_.reset();
  return reply;
}

std::span<const SocketAddress> ResolutionMachine::nextPlan() const noexcept {
  return ctx_.nameservers.slice();
}

Result<ResolveResult> ResolutionMachine::run() {
  Step step = Step::plan;
  for (;;) {
    auto next = enter(step);
    // A retry after a bogus verdict that gets nowhere leaves that verdict.
    if (!next && next.error() == Error::ServFail && ctx_.bogus_retried) {
      return ResolveResult::bogus();
    }
    if (!next) return next.error();
    if (auto* result = std::get_if<ResolveResult>(&*next)) return std::move(*result);
    step = std::get<Step>(*next);
  }
}

Result<ResolutionMachine::Next> ResolutionMachine::enter(Step step) {
  switch (step) {
    case Step::plan: return onPlan();
    case Step::exchange: return onExchange();
    case Step::classify: return onClassify();
    case Step::answer: return onAnswer();
    case Step::cname: return onCname();
    case Step::negative: return onNegative();
    case Step::referral: return onReferral();
    case Step::check: return onCheck();
    case Step::count: return onCount();
    case Step::exhausted: break;
  }
  return Error::ServFail;
}

Result<ResolutionMachine::Next> ResolutionMachine::onPlan() {
  ctx_.resetStep();
  servers_ = nextPlan();
  if (servers_.empty()) return Error::ServFail;
  return Next{Step::exchange};
}

Result<ResolutionMachine::Next> ResolutionMachine::onExchange() {
  // No step looks at an answer record of a name outside the chain (the
  // answer and CNAME steps drop them first, the others have no answer), so
  // a reply is not made to build thousands of them.
  auto r = scope_.exchange(
      servers_, ctx_.zone, ctx_.current_qname, ctx_.qtype, [this](const DnsName& owner) {
        return recursor_result_builder::belongsToAnswer(owner, ctx_.qname, ctx_.cname_chain);
      });
  if (r) {
    reply_.emplace(std::move(*r));
    ctx_.got_response = true;
    return Next{Step::classify};
  }
  if (r.error() == Error::OutOfMemory) return r.error();
  if (r.error() == Error::QueryExhausted) return Error::ServFail;
  // One lost datagram would fail every name of a zone with one server: it
  // is asked once more, with a time-out from what it has shown.
  if (r.error() == Error::Timeout && servers_.size() == 1 && !ctx_.resent) {
    ctx_.resent = true;
    return Next{Step::exchange};
  }
  if (ctx_.zone.isRoot() && (r.error() == Error::Timeout || r.error() == Error::NetworkError)) {
    warnRootsSilent(scope_, servers_);
  }
  return exchangeFailed();
}

// A lone server gets no third chance; a set is asked again.
ResolutionMachine::Next ResolutionMachine::exchangeFailed() noexcept {
  ctx_.got_response = false;
  return Next{servers_.size() == 1 ? Step::check : Step::count};
}

Result<ResolutionMachine::Next> ResolutionMachine::onClassify() {
  reply_class_ = recursor_response::classifyReply(reply_->response, ctx_.current_qname, ctx_.qtype);
  switch (reply_class_.kind) {
    case ReplyKind::answer: return Next{Step::answer};
    case ReplyKind::cname: return Next{Step::cname};
    case ReplyKind::nx_domain:
    case ReplyKind::no_data: return Next{Step::negative};
    case ReplyKind::referral: return Next{Step::referral};
    case ReplyKind::lame: break;
    case ReplyKind::failure: return exchangeFailed();
  }
  return Next{Step::check};
}

// The answer for the caller's question: the CNAME chain, then the reply's
// answers; cached when the policy says so.
Result<ResolutionMachine::Next> ResolutionMachine::onAnswer() {
  // Records for names outside the question's chain are dropped before
  // anything reads the answer: the client, the cache, nested lookups that
  // take addresses from it, and validation.
  std::erase_if(reply_->response.records, [this](const DnsRecord& r) {
    return r.section == Section::answer &&
           !recursor_result_builder::belongsToAnswer(r.name, ctx_.qname, ctx_.cname_chain);
  });
  auto reply_verdict = validateAuthoritativeResponse();
  if (!reply_verdict) return reply_verdict.error();
  if (*reply_verdict == Verdict::bogus) return bogusOrRetry();
  // AD covers the CNAMEs of earlier replies too.
  const Verdict verdict = withCnameChain(ctx_.cname_chain_verdict, *reply_verdict);
  const DnsMessage& message = reply_->response;
  const RCode rcode = message.header.rcode();
  ResolveResult result;
  result.rcode = rcode;
  result.verdict = verdict;
  const auto build = [&](recursor_result_builder::Form form) {
    return recursor_result_builder::buildResult(ctx_.qname, ctx_.qtype, rcode, verdict,
                                                ctx_.cname_chain, message.records, form);
  };
  const bool has_dnssec_only =
      recursor_result_builder::hasDnssecOnlyRecords(ctx_.qtype, ctx_.cname_chain, message.records);
  if (auto st = buildForms(result, has_dnssec_only, build); !st) {
    return outOfMemoryOr(st.error(), Error::ServFail);
  }
  const uint32_t ttl =
      recursor_result_builder::extractAnswerTtl(ctx_.qname, ctx_.cname_chain, message.records);
  DNS_TRY(keepResult(result, recursor_cache::keptTtl(result.answer_count, ttl)));
  return Next{std::move(result)};
}

// The reply is validated for its errors alone; its other records, even the
// target's own, are not used: the target is always resolved anew, from its
// own closest delegation.
Result<ResolutionMachine::Next> ResolutionMachine::onCname() {
  // Only the CNAME of the name asked is used, so only its owner's records
  // are validated.
  std::erase_if(reply_->response.records, [this](const DnsRecord& r) {
    return r.section == Section::answer && !r.name.eql(ctx_.current_qname);
  });
  // The records moved: find the CNAME again, the first of the name as before.
  reply_class_ = recursor_response::classifyReply(reply_->response, ctx_.current_qname, ctx_.qtype);
  auto verdict = validateAuthoritativeResponse();
  if (!verdict) return verdict.error();
  if (*verdict == Verdict::bogus) return bogusOrRetry();
  ctx_.cname_chain_verdict = withCnameChain(ctx_.cname_chain_verdict, *verdict);
  if (reply_class_.kind != ReplyKind::cname) return Error::ServFail;
  const DnsName& target = *reply_class_.target;
  std::vector<const DnsRecord*> sigs;
  DNS_TRY(guardAllocation([&] { sigs = cnameSignatures(reply_->response, ctx_.current_qname); }));
  DNS_TRY(ctx_.followCname(*reply_class_.cname, sigs, target,
                           recursor_delegation::initialNameserversFor(
                               scope_.cache(), target, ctx_.qtype, scope_.nameserverPort())));
  return Next{Step::check};
}

// A name error or no data for the caller's question: the reply's authority
// records under its RCODE, cached for the SOA's negative TTL when the policy
// says so.
Result<ResolutionMachine::Next> ResolutionMachine::onNegative() {
  const DnsMessage& message = reply_->response;
  const RCode rcode = message.header.rcode();
  ResolveResult result;
  result.rcode = rcode;
  // No proof of non-existence is checked: never secure.
  result.verdict = recursor_result_builder::unprovenVerdict(message.records);
  const auto build = [&](recursor_result_builder::Form form) {
    return recursor_result_builder::buildNegativePacket(ctx_.qname, ctx_.qtype, rcode,
                                                        ctx_.cname_chain, message.records, form);
  };
  const bool has_dnssec_only =
      recursor_result_builder::hasDnssecOnlyRecords(ctx_.qtype, ctx_.cname_chain, message.records);
  if (auto st = buildForms(result, has_dnssec_only, build); !st) {
    return outOfMemoryOr(st.error(), Error::ServFail);
  }
  // A denial at the end of a chain is kept no longer than the chain's CNAMEs.
  const uint32_t ttl =
      recursor_result_builder::extractNegativeTtl(ctx_.cname_chain, message.records);
  DNS_TRY(keepResult(result, recursor_cache::keptTtl(0, ttl)));
  return Next{std::move(result)};
}

// Only a zone below the servers' own that holds the name is followed.
Result<ResolutionMachine::Next> ResolutionMachine::onReferral() {
  const auto zone = recursor_delegation::followableZone(reply_->response.records, ctx_.zone,
                                                        ctx_.current_qname, ctx_.qtype);
  if (zone) {
    auto set =
        recursor_delegation::lookupDelegationNameservers(scope_, *reply_, *zone, ctx_.policy);
    if (!set) return set.error();
    if (*set) ctx_.adoptDelegation(**set, *zone);
  }
  return Next{Step::check};
}

// One server of a zone can make a verdict bogus (a stale or corrupting
// secondary, a spoofed reply that won the race): the step is asked once
// more of the zone's other servers, without those whose data was bogus,
// and only a second bogus verdict is the answer's.
ResolutionMachine::Next ResolutionMachine::bogusOrRetry() {
  auto& validation = scope_.validation();
  if (ctx_.bogus_retried || !validation.distrustBlamed()) return Next{ResolveResult::bogus()};
  const auto servers = nextPlan();
  const bool others = std::any_of(servers.begin(), servers.end(),
                                  [&](const SocketAddress& a) { return !validation.distrusts(a); });
  if (!others) return Next{ResolveResult::bogus()};
  ctx_.bogus_retried = true;
  return Next{Step::count};
}

Result<ResolutionMachine::Next> ResolutionMachine::onCheck() {
  reply_.reset();
  if (!ctx_.got_response || !ctx_.advanced) return Error::ServFail;
  return Next{Step::count};
}

Result<ResolutionMachine::Next> ResolutionMachine::onCount() {
  reply_.reset();
  ctx_.iteration = static_cast<uint8_t>(ctx_.iteration + 1);
  return Next{ctx_.iteration < max_steps ? Step::plan : Step::exhausted};
}

Status ResolutionMachine::keepResult(ResolveResult& result, uint32_t kept) {
  recursor_cache::capTtls(result.packet, kept);
  recursor_cache::capTtls(result.plain_packet, kept);
  // A TTL of 0 allows this one use and no keeping.
  if (!ctx_.policy.cache_answers || kept == 0) return {};
  return scope_.cache().putAnswer(ctx_.qname, ctx_.qtype, result.rcode, result.answer_count,
                                  result.verdict, kept, result.packet, result.plain_packet);
}

Result<Verdict> ResolutionMachine::validateAuthoritativeResponse() {
  if (!ctx_.policy.validate_answers || !scope_.validationEnabled()) {
    return recursor_result_builder::unprovenVerdict(reply_->response.records);
  }
  auto v = recursor_dnssec::validateResponseWithTransport(scope_, *reply_);
  if (!v) return outOfMemoryOr(v.error(), Error::ServFail);
  return v;
}

}  // namespace recursor
