#include "recursor_response.h"

#include "recursor.h"
#include "recursor_delegation.h"
#include "recursor_dnssec.h"
#include "recursor_machine.h"
#include "recursor_result_builder.h"

namespace recursor_response {

namespace {

Error builderError(Error e) noexcept {
  return e == Error::OutOfMemory ? Error::OutOfMemory : Error::ServFail;
}

}  // namespace

const DnsRecord* findCnameTarget(const DnsMessage& reply, const DnsName& name) noexcept {
  for (const DnsRecord& r : reply.records) {
    if (r.section == Section::answer && r.rtype == QType::cname && r.name.eql(name) &&
        r.data.getIf<RDataTag::cname>() != nullptr) {
      return &r;
    }
  }
  return nullptr;
}

ReplyClass classifyReply(const DnsMessage& reply, const DnsName& current_qname, QType qtype) {
  const Header& h = reply.header;
  const RCode rcode = h.rcode();
  if (h.aa() && h.anCount() > 0) {
    if (qtype != QType::cname) {
      if (const DnsRecord* cname = findCnameTarget(reply, current_qname)) {
        return {ReplyKind::cname, cname};
      }
    }
    return {ReplyKind::answer};
  }
  if (h.aa() && h.anCount() == 0 && (rcode == RCode::nx_domain || rcode == RCode::no_error) &&
      recursor_result_builder::hasNegativeSoa(reply.records)) {
    return {ReplyKind::negative};
  }
  if (h.anCount() == 0 && h.nsCount() > 0) return {ReplyKind::referral};
  return {ReplyKind::other};
}

Result<NetworkAction> handleNetworkResponse(recursor::Resolution& resolution, QueryContext& ctx,
                                            const QueryResult& reply) {
  Recursor& recursor = resolution.recursor;
  const DnsMessage& message = reply.response;
  const ReplyClass what = classifyReply(message, ctx.current_qname, ctx.qtype);
  switch (what.kind) {
    case ReplyKind::answer:
    case ReplyKind::cname: {
      bool validated = false;
      if (ctx.policy.validate_answers && recursor.validationEnabled()) {
        auto v = validateAuthoritativeResponse(resolution, reply);
        if (!v) return v.error();
        validated = *v;
      }
      if (what.kind == ReplyKind::cname) {
        // The target is always resolved anew, from its own closest delegation.
        const DnsName target = what.cname->data.getIf<RDataTag::cname>()->target;
        DNS_TRY(ctx.followCname(*what.cname, target,
                                recursor_delegation::initialNameserversFor(
                                    recursor.cache(), target, ctx.qtype,
                                    recursor.defaultNameserverPort())));
        return NetworkAction{ContinueLoop{}};
      }
      auto result = buildCachedResult(recursor, ctx, reply, validated);
      if (!result) return result.error();
      return NetworkAction{std::move(*result)};
    }
    case ReplyKind::negative: {
      auto result = buildNegativeResult(recursor, ctx.qname, ctx.qtype, message.header.rcode(),
                                        message, ctx.policy.cache_answers);
      if (!result) return result.error();
      return NetworkAction{std::move(*result)};
    }
    case ReplyKind::referral:
      return NetworkAction{FollowDelegation{}};
    case ReplyKind::other:
      break;
  }
  return NetworkAction{ContinueLoop{}};
}

Result<bool> validateAuthoritativeResponse(recursor::Resolution& resolution,
                                           const QueryResult& reply) {
  auto v = recursor_dnssec::validateResponseWithTransport(resolution, reply);
  if (!v && v.error() != Error::DnssecBogus && v.error() != Error::OutOfMemory) {
    return Error::ServFail;
  }
  return v;
}

Result<ResolveResult> buildCachedResult(Recursor& recursor, const QueryContext& ctx,
                                        const QueryResult& reply, bool validated) {
  const DnsMessage& message = reply.response;
  const RCode rcode = message.header.rcode();
  ResolveResult result;
  result.rcode = rcode;
  result.validated = validated;
  result.has_dnssec_records = recursor_result_builder::responseHasDnssecRecords(message.records);
  auto packet = recursor_result_builder::buildResult(ctx.qname, ctx.qtype, rcode, validated,
                                                     ctx.cname_chain, message.records);
  if (!packet) return builderError(packet.error());
  result.packet = std::move(*packet);
  result.answer_count = Header::fromSlice(result.packet).anCount();
  if (ctx.policy.cache_answers) {
    const uint32_t ttl = recursor_result_builder::extractAnswerTtl(ctx.cname_chain,
                                                                   message.records);
    DNS_TRY(recursor.cache().putAnswer(ctx.qname, ctx.qtype, rcode, result.answer_count, validated,
                                     result.has_dnssec_records, ttl, result.packet));
  }
  return result;
}

Result<ResolveResult> buildNegativeResult(Recursor& recursor, const DnsName& qname, QType qtype,
                                          RCode rcode, const DnsMessage& reply,
                                          bool cache_answers) {
  ResolveResult result;
  result.rcode = rcode;
  result.has_dnssec_records = recursor_result_builder::responseHasDnssecRecords(reply.records);
  auto packet = recursor_result_builder::buildNegativePacket(qname, qtype, rcode, reply.records);
  if (!packet) return builderError(packet.error());
  result.packet = std::move(*packet);
  if (cache_answers) {
    DNS_TRY(recursor.cache().putAnswer(qname, qtype, rcode, 0, false, result.has_dnssec_records,
                                     recursor_result_builder::extractNegativeTtl(reply.records),
                                     result.packet));
  }
  return result;
}

}  // namespace recursor_response
