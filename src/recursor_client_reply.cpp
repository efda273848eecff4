#include "recursor_client_reply.h"

#include <algorithm>
#include <utility>

#include "edns.h"
#include "udp_response.h"
#include "writer.h"

namespace recursor {

namespace client_reply {

namespace {

// What an error reply repeats of the query: its header, its question when it
// has exactly one, and its EDNS.
struct QueryEcho {
  Header header;
  DnsName qname;
  QType qtype = QType::a;
  QClass qclass = QClass::in;
  bool has_question = false;
  std::optional<edns::EdnsInfo> edns_info;
};

// The recursor's OPT record, BADVERS when `ext_rcode` is 1.
Status addOwnOpt(PacketWriter& pw, bool dnssec_ok, uint8_t ext_rcode) noexcept {
  edns::AddOptOptions opt;
  opt.ext_rcode = ext_rcode;
  opt.version = 0;
  opt.dnssec_ok = dnssec_ok;
  return edns::addOpt(pw, udp_payload_size, opt);
}

Result<Octets> buildFromEcho(const QueryEcho& echo, RCode rcode, uint8_t ext_rcode = 0) {
  auto pw = echo.has_question ? PacketWriter::init(echo.qname, echo.qtype, echo.qclass)
                              : PacketWriter::initWithoutQuestion();
  if (!pw) return pw.error();
  HeaderView h = pw->getHeader();
  h.setFlags(0);
  h.setId(echo.header.id());
  h.setOpcode(echo.header.opcode());
  h.setQr(true);
  h.setRd(echo.header.rd());
  h.setCd(echo.header.cd());
  h.setRa(true);
  h.setRcode(rcode);
  if (echo.edns_info) DNS_TRY(addOwnOpt(*pw, echo.edns_info->dnssec_ok, ext_rcode));
  auto out = pw->finish();
  if (out) out->shrink_to_fit();
  return out;
}

QueryEcho echoOf(const QueryParseContext& context) {
  QueryEcho echo;
  echo.header = context.msg.header;
  echo.has_question = context.valid_question;
  echo.qname = context.qname;
  echo.qtype = context.qtype;
  echo.qclass = context.qclass;
  echo.edns_info = context.edns_info;
  return echo;
}

// From a packet that may not parse: a query that reads whole is echoed with
// its EDNS; else its header and question, when they read, without OPT (its
// OPT record cannot be trusted); else the header alone.
Result<Octets> buildFromPacket(std::span<const uint8_t> packet, RCode rcode) {
  auto context = query_protocol::parseQuery(packet);
  if (context) return buildFromEcho(echoOf(*context), rcode);
  if (context.error() == Error::OutOfMemory) return Error::OutOfMemory;
  QueryEcho echo;
  auto head = DnsMessage::parseQuestion(packet);
  if (head) {
    echo.header = head->header;
    echo.has_question = head->header.qdCount() == 1;
    echo.qname = head->question_name;
    echo.qtype = head->question_type;
    echo.qclass = head->question_class;
  } else if (packet.size() >= header::header_size) {
    echo.header = Header::fromSlice(packet);
  } else {
    // Not even a header: nothing says what was asked.
    rcode = RCode::form_err;
  }
  return buildFromEcho(echo, rcode);
}

// The client's own spelling of the question name over the cached one: the
// two differ at most in letter case, and names compressed against the
// question take the client's spelling with it.
void spellQuestionAsAsked(Octets& reply, const QueryParseContext& context) noexcept {
  const auto asked = context.qname.wireBytes();
  if (reply.size() < header::header_size + asked.size()) return;
  if (Header::fromSlice(reply).qdCount() != 1) return;
  auto at = reply.begin() + header::header_size;
  // Same length and equal ignoring case, as the cache's key guarantees; the
  // check keeps a reply that is not so untouched.
  for (size_t i = 0; i < asked.size(); ++i) {
    const auto fold = [](uint8_t c) {
      return static_cast<uint8_t>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    };
    if (fold(at[static_cast<std::ptrdiff_t>(i)]) != fold(asked[i])) return;
  }
  std::copy(asked.begin(), asked.end(), at);
}

// The OPT record appended to a finished reply that has none.
Status appendOwnOpt(Octets& reply, bool dnssec_ok) {
  const uint8_t opt[] = {0,
                         0,
                         static_cast<uint8_t>(QType::opt),
                         static_cast<uint8_t>(udp_payload_size >> 8),
                         static_cast<uint8_t>(udp_payload_size & 0xff),
                         0,
                         0,
                         static_cast<uint8_t>(dnssec_ok ? 0x80 : 0),
                         0,
                         0,
                         0};
  DNS_TRY(guardAllocation([&] { reply.insert(reply.end(), std::begin(opt), std::end(opt)); }));
  HeaderView h = HeaderView::of(reply);
  h.setArCount(static_cast<uint16_t>(Header::fromSlice(reply).arCount() + 1));
  return {};
}

bool isMetaType(QType qtype) noexcept {
  switch (qtype) {
    case QType::ent:
    case QType::opt:
    case QType::tsig:
    case QType::tkey: return true;
    default: return false;
  }
}

}  // namespace

Result<Octets> buildFormErrResponse(std::span<const uint8_t> packet) {
  return buildFromPacket(packet, RCode::form_err);
}

Result<Octets> buildRefusedResponse(std::span<const uint8_t> packet) {
  return buildFromPacket(packet, RCode::refused);
}

Result<Octets> buildErrorResponse(const QueryParseContext& context, RCode rcode) {
  return buildFromEcho(echoOf(context), rcode);
}

Result<Octets> buildServfailResponse(const QueryParseContext& context) {
  return buildErrorResponse(context, RCode::serv_fail);
}

Result<Octets> replyToFailure(metrics::Metrics& metrics, const QueryParseContext& context,
                              Error err) {
  if (err == Error::OutOfMemory) return Error::OutOfMemory;
  metrics.recordQuery(RCode::serv_fail);
  return buildServfailResponse(context);
}

bool wantsDnssec(const QueryParseContext& context) noexcept {
  return context.edns_info && context.edns_info->dnssec_ok;
}

Result<Octets> replyToResult(metrics::Metrics& metrics, const QueryParseContext& context,
                             ResolveResult& result, Transport transport) {
  if (result.verdict == Verdict::bogus) {
    metrics.recordDnssecValidation(metrics::DnssecValidationResult::bogus);
    return replyToFailure(metrics, context, Error::ServFail);
  }
  if (result.from_cache) {
    metrics.cache_hits.fetch_add(1);
  } else {
    metrics.cache_misses.fetch_add(1);
  }
  metrics.recordQuery(result.rcode);
  switch (result.verdict) {
    case Verdict::secure:
      metrics.recordDnssecValidation(metrics::DnssecValidationResult::secure);
      break;
    case Verdict::insecure:
      metrics.recordDnssecValidation(metrics::DnssecValidationResult::insecure);
      break;
    case Verdict::indeterminate:
    case Verdict::bogus: break;
  }
  const bool dnssec_ok = wantsDnssec(context);
  Octets reply = !dnssec_ok && !result.plain_packet.empty() ? std::move(result.plain_packet)
                                                            : std::move(result.packet);
  if (reply.size() < header::header_size) return Error::BufferTooSmall;
  const Header asked = context.msg.header;
  // The client's ID, opcode, RD and CD bits; AD only for a client that
  // shows it understands it; everything else as resolved.
  HeaderView h = HeaderView::of(reply);
  h.setId(context.query_id);
  h.setOpcode(asked.opcode());
  h.setRd(asked.rd());
  h.setCd(asked.cd());
  h.setAd(result.verdict == Verdict::secure && (dnssec_ok || asked.ad()));
  spellQuestionAsAsked(reply, context);
  if (context.edns_info) DNS_TRY(appendOwnOpt(reply, dnssec_ok));
  if (transport == Transport::tcp) return reply;
  return udp_response::buildUdpResponse(context, std::move(reply));
}

Result<std::optional<Octets>> screenQuery(metrics::Metrics& metrics,
                                          std::span<const uint8_t> packet,
                                          const Result<QueryParseContext>& context) {
  const auto answer = [&](Result<Octets> reply, unsigned counted) -> Result<std::optional<Octets>> {
    if (!reply) return reply.error();
    metrics.recordQuery(counted);
    return std::optional<Octets>(std::move(*reply));
  };
  if (!context) {
    if (context.error() == Error::OutOfMemory) return Error::OutOfMemory;
    return answer(buildFormErrResponse(packet), static_cast<unsigned>(RCode::form_err));
  }
  const auto reject = [&](RCode rcode, uint8_t ext_rcode = 0) {
    const unsigned counted = static_cast<unsigned>(rcode) | (unsigned{ext_rcode} << 4);
    return answer(buildFromEcho(echoOf(*context), rcode, ext_rcode), counted);
  };
  // Nothing but a plain query is resolved: an UPDATE answered as one would
  // read as applied.
  if (context->msg.header.opcode() != Opcode::query) return reject(RCode::not_imp);
  if (!context->valid_question) return reject(RCode::form_err);
  // Extended RCODE 1 over header RCODE 0 reads as BADVERS (16).
  if (context->edns_info && context->edns_info->version != 0) return reject(RCode::no_error, 1);
  // Only the Internet class is resolved: the answer to another would be IN
  // data under that class's question.
  if (context->qclass != QClass::in) return reject(RCode::refused);
  switch (context->qtype) {
    case QType::axfr:
    case QType::ixfr: return reject(RCode::refused);
    case QType::maila:
    case QType::mailb: return reject(RCode::not_imp);
    default: break;
  }
  // A type that only a message's own records have is no question.
  if (isMetaType(context->qtype)) return reject(RCode::form_err);
  return std::optional<Octets>();
}

}  // namespace client_reply

}  // namespace recursor
