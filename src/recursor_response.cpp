/*
 * Classifies an upstream reply for the name and type asked now: first by RCODE, then by the AA bit
 * and the header's answer and authority counts, and last by scanning the records with the three
 * helpers. A cname classification points into the reply itself, so those pointers last only as
 * long as the reply does.
 */
#include "recursor_response.h"

#include <algorithm>

namespace recursor {

namespace recursor_response {

const DnsRecord* findCnameTarget(const DnsMessage& reply, const DnsName& name) noexcept {
  for (const DnsRecord& r : reply.records) {
    // A CNAME whose data did not parse as a CNAME is passed over, so the caller can always read
    // `target`.
    if (r.section == Section::answer && r.rtype == QType::cname && r.name.eql(name) &&
        r.data.getIf<RDataTag::cname>() != nullptr) {
      return &r;
    }
  }
  return nullptr;
}

bool answersName(const DnsMessage& reply, const DnsName& name) noexcept {
  return std::any_of(reply.records.begin(), reply.records.end(), [&](const DnsRecord& r) {
    return r.section == Section::answer && r.name.eql(name);
  });
}

bool hasNegativeSoa(std::span<const DnsRecord> records) noexcept {
  return std::any_of(records.begin(), records.end(), [](const DnsRecord& r) {
    return r.section == Section::authority && r.rtype == QType::soa &&
           r.data.getIf<RDataTag::soa>() != nullptr;
  });
}

ReplyClass classifyReply(const DnsMessage& reply, const DnsName& current_qname, QType qtype) {
  const Header& h = reply.header;
  const RCode rcode = h.rcode();
  // Whatever records come with it, any other RCODE says the server could
  // not answer.
  if (rcode != RCode::no_error && rcode != RCode::nx_domain) return {ReplyKind::failure};
  if (h.aa() && h.anCount() > 0) {
    // A CNAME question takes the CNAME itself as its answer instead of following it.
    if (qtype != QType::cname) {
      if (const DnsRecord* cname = findCnameTarget(reply, current_qname)) {
        return {ReplyKind::cname, cname, &cname->data.getIf<RDataTag::cname>()->target};
      }
    }
    // Answers that are all for other names say nothing about this one.
    if (!answersName(reply, current_qname)) return {ReplyKind::lame};
    return {ReplyKind::answer};
  }
  // The AA check is needed here because an authoritative reply with an answer count of 0 gets no
  // further than this test; without an authority SOA it falls through to the referral or lame
  // test.
  if (h.aa() && h.anCount() == 0 && (rcode == RCode::nx_domain || rcode == RCode::no_error) &&
      hasNegativeSoa(reply.records)) {
    return {rcode == RCode::nx_domain ? ReplyKind::nx_domain : ReplyKind::no_data};
  }
  // This catches non-authoritative replies too. For example, AA clear, ANCOUNT 0 and NSCOUNT 2 is
  // a referral, while AA clear with ANCOUNT 1 is lame.
  if (h.anCount() == 0 && h.nsCount() > 0) return {ReplyKind::referral};
  return {ReplyKind::lame};
}

}  // namespace recursor_response

}  // namespace recursor
