/*
 * Parses incoming queries into a QueryParseContext and builds the error, header-only and BADVERS
 * replies sent back for them. parseQuery first rejects packets with record counts a query should
 * not carry. It then parses, keeping the OPT record for opcodes other than QUERY, and reads EDNS.
 * buildErrorResponse repeats that screening on its own so it can answer even input that will not
 * parse, falling back to a bare FORMERR header. Replies echo the question only when the packet
 * held exactly one, and carry an OPT record only when EDNS information was read from the request.
 */
#include "query_protocol.h"

#include <new>

#include "udp_truncation.h"
#include "writer.h"

namespace query_protocol {

namespace {

// ID and opcode of a packet whose header can be read; ID 0 and QUERY
// otherwise.
Header readHeader(std::span<const uint8_t> packet) {
  if (packet.size() < header::header_size) return Header{};
  return Header::fromSlice(packet);
}

// The message without the writer's spare room: header-only replies are
// tiny next to its initial buffer.
Result<Octets> finishExact(PacketWriter& pw) {
  auto out = pw.finish();
  if (out) out->shrink_to_fit();
  return out;
}

// ID, the query's opcode, QR and RCODE on the writer's zeroed header: AA,
// TC, RD, RA, Z, AD and CD stay clear.
void setErrorHeader(PacketWriter& pw, uint16_t id, Opcode opcode, RCode rcode) {
  HeaderView h = pw.getHeader();
  h.setId(id);
  h.setOpcode(opcode);
  h.setQr(true);
  h.setRcode(rcode);
}

Result<QueryParseContext> makeContext(DnsMessage&& msg, std::optional<edns::EdnsInfo> edns_info) {
  QueryParseContext ctx;
  ctx.qtype = msg.question_type;
  ctx.qclass = msg.question_class;
  ctx.query_id = msg.header.id();
  ctx.qname = msg.question_name;
  // Any QDCOUNT other than 1 marks the question as unusable, so error replies for it are
  // header-only.
  ctx.valid_question = msg.header.qdCount() == 1;
  ctx.edns_info = edns_info;
  // The message is moved last, after every field copied out of it above.
  ctx.msg = std::move(msg);
  return ctx;
}

// The question echoed, then an OPT record (payload size our own 1232) when
// `opt` is given.
Result<Octets> buildWithQuestion(const QueryParseContext& ctx, RCode rcode,
                                 const std::optional<edns::AddOptOptions>& opt) {
  auto pw = PacketWriter::init(ctx.qname, ctx.qtype, ctx.qclass);
  if (!pw) return pw.error();
  setErrorHeader(*pw, ctx.query_id, ctx.msg.header.opcode(), rcode);
  if (opt) {
    DNS_TRY(edns::addOpt(*pw, edns::reply_udp_payload_size, *opt));
  }
  return pw->finish();
}

// True unless the header says another opcode than QUERY. A packet too short
// for a header counts as a QUERY: its parse fails all the same.
bool isQuery(std::span<const uint8_t> packet) noexcept {
  return packet.size() < header::header_size || Header::fromSlice(packet).opcode() == Opcode::query;
}

}  // namespace

bool carriesExcessRecords(std::span<const uint8_t> packet) noexcept {
  if (!isQuery(packet) || packet.size() < header::header_size) return false;
  const Header h = Header::fromSlice(packet);
  // Any answer record, or more additional records than max_query_additional_records, counts as
  // excess.
  if (h.anCount() != 0 || h.arCount() > max_query_additional_records) return true;
  if (h.nsCount() == 0) return false;
  if (h.nsCount() > 1) return true;
  // An IXFR carries the client's SOA in its authority section.
  auto head = DnsMessage::parseQuestion(packet);
  // Only an IXFR with exactly one question may carry its single authority record; a failed
  // question parse also counts as excess.
  return !head || head->header.qdCount() != 1 || head->question_type != QType::ixfr;
}

Result<QueryParseContext> parseQuery(std::span<const uint8_t> packet) {
  return parseQuery(packet, {});
}

Result<QueryParseContext> parseQuery(std::span<const uint8_t> packet,
                                     std::vector<DnsRecord>&& records) {
  // The header counts are screened before the full parse runs.
  if (carriesExcessRecords(packet)) return Error::InvalidHeader;
  auto msg = isQuery(packet) ? DnsMessage::parse(packet, std::move(records))
                             : DnsMessage::parseKeepingOpt(packet, std::move(records));
  if (!msg) return msg.error();
  // A failure to read EDNS fails the whole parse with that error.
  auto edns_info = edns::EdnsInfo::fromQuery(*msg);
  if (!edns_info) return edns_info.error();
  return makeContext(std::move(*msg), *edns_info);
}

// True for errors about the shape of names, headers, records or EDNS; OutOfMemory and every other
// error give false.
bool isMalformedPacketError(Error e) noexcept {
  switch (e) {
    case Error::NameTooLong:
    case Error::LabelTooLong:
    case Error::PacketTooShort:
    case Error::InvalidCompressionPointer:
    case Error::InvalidLabelType:
    case Error::CompressionLoop:
    case Error::InvalidHeader:
    case Error::InvalidQuestion:
    case Error::TruncatedRecord:
    case Error::RdataLengthMismatch:
    case Error::LengthMismatch:
    case Error::UnsupportedVersion:
    case Error::InvalidGatewayType:
    case Error::MalformedEdns: return true;
    default: return false;
  }
}

Result<Octets> buildErrorResponse(std::span<const uint8_t> packet, RCode rcode) {
  // With excess records, only the header and question are parsed and no EDNS is read, so the reply
  // carries no OPT record.
  const bool records_unread = carriesExcessRecords(packet);
  auto msg = records_unread    ? DnsMessage::parseQuestion(packet)
             : isQuery(packet) ? DnsMessage::parse(packet)
                               : DnsMessage::parseKeepingOpt(packet);
  if (!msg) {
    // Running out of memory is passed back. Any other parse failure still gets a FORMERR reply
    // built from whatever header can be read.
    if (msg.error() == Error::OutOfMemory) return Error::OutOfMemory;
    const Header h = readHeader(packet);
    return buildMinimalHeaderErrorResponse(h.id(), h.opcode());
  }
  std::optional<edns::EdnsInfo> edns_info;
  if (!records_unread) edns_info = edns::EdnsInfo::fromResponse(*msg);
  auto ctx = makeContext(std::move(*msg), edns_info);
  if (!ctx) return ctx.error();
  return buildErrorResponseFromContext(*ctx, rcode);
}

Result<Octets> buildErrorResponseFromContext(const QueryParseContext& context, RCode rcode) {
  // Without exactly one question there is nothing to echo, so only the header and any OPT record
  // are sent.
  if (!context.valid_question) {
    return buildHeaderOnlyErrorResponse(context.query_id, context.msg.header.opcode(), rcode,
                                        context.edns_info);
  }
  std::optional<edns::AddOptOptions> opt;
  if (context.edns_info) {
    opt.emplace();
    // ext_rcode 0 leaves the whole code to the header's RCODE field; the EDNS version and DO bit
    // are copied from the request.
    opt->ext_rcode = 0;
    opt->version = context.edns_info->version;
    opt->dnssec_ok = context.edns_info->dnssec_ok;
  }
  return buildWithQuestion(context, rcode, opt);
}

Result<Octets> buildHeaderOnlyErrorResponse(uint16_t id, Opcode opcode, RCode rcode,
                                            const std::optional<edns::EdnsInfo>& edns_info) {
  auto pw = PacketWriter::initWithoutQuestion();
  if (!pw) return pw.error();
  setErrorHeader(*pw, id, opcode, rcode);
  if (edns_info) {
    edns::AddOptOptions opt;
    opt.version = edns_info->version;
    opt.dnssec_ok = edns_info->dnssec_ok;
    DNS_TRY(edns::addOpt(*pw, edns::reply_udp_payload_size, opt));
  }
  // Only header-only replies are shrunk; replies that echo a question keep the writer's buffer.
  return finishExact(*pw);
}

Result<Octets> buildMinimalHeaderErrorResponse(uint16_t id, Opcode opcode) {
  // FORMERR with no OPT record, used when the packet could not be parsed.
  return buildHeaderOnlyErrorResponse(id, opcode, RCode::form_err, std::nullopt);
}

Result<Octets> buildBadVersResponse(const QueryParseContext& context) {
  edns::AddOptOptions opt;
  opt.ext_rcode = 1;
  opt.version = 0;
  // Version 0 is the version this reply offers; DO is set only when the query had EDNS with DO
  // set.
  opt.dnssec_ok = context.edns_info && context.edns_info->dnssec_ok;
  // Extended RCODE 1 over header RCODE 0 reads as BADVERS (16).
  return buildWithQuestion(context, RCode::no_error, opt);
}

Result<std::optional<Octets>> checkEdnsBadVers(const QueryParseContext& context) {
  // An empty optional lets the query go on; only a nonzero EDNS version gets a BADVERS reply, and
  // a failure to build that reply is returned as an error.
  if (!context.edns_info || context.edns_info->version == 0) return std::optional<Octets>{};
  auto reply = buildBadVersResponse(context);
  if (!reply) return reply.error();
  return std::optional<Octets>{std::move(*reply)};
}

uint16_t responseUdpLimit(const std::optional<edns::EdnsInfo>& edns_info) noexcept {
  return udp_truncation::replyLimit(edns_info);
}

}  // namespace query_protocol
