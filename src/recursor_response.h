#pragma once

// The reading of an upstream reply: what it says about the question asked
// now, and the records each kind of reply brings. Nothing here acts on it.

#include <cstdint>
#include <span>

#include "header.h"
#include "name.h"
#include "record.h"

namespace recursor {

// What a reply means for the question asked now.
enum class ReplyKind : uint8_t {
  answer,     // authoritative, with answers: the result
  cname,      // authoritative, with a CNAME of the name asked: restart at its target
  nx_domain,  // authoritative name error, no answers, an SOA
  no_data,    // authoritative NOERROR, no answers, an SOA
  referral,   // no answers, authority records: servers closer to the name
  lame,       // nothing to use (non-authoritative answers, empty)
  failure,    // an RCODE other than NOERROR and NXDOMAIN: the server failed
};

struct ReplyClass {
  ReplyKind kind = ReplyKind::lame;
  const DnsRecord* cname = nullptr;  // for `cname`: the record in the reply
  const DnsName* target = nullptr;   // for `cname`: the name it points at, in the reply
};

namespace recursor_response {

// The one place a reply is classified, from its header (AA, RCODE and the
// counts as written) and its records, for the name and type asked now.
ReplyClass classifyReply(const DnsMessage& reply, const DnsName& current_qname, QType qtype);

// The first answer-section CNAME owned by `name`; null without one.
const DnsRecord* findCnameTarget(const DnsMessage& reply, const DnsName& name) noexcept;

// Some answer-section record is owned by `name` (letter case ignored).
bool answersName(const DnsMessage& reply, const DnsName& name) noexcept;

// Some authority-section record is an SOA.
bool hasNegativeSoa(std::span<const DnsRecord> records) noexcept;

}  // namespace recursor_response

}  // namespace recursor
