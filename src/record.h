#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "header.h"
#include "name.h"
#include "rdata.h"
#include "result.h"

// One resource record of a parsed message. Octet strings inside `data` are
// views into the packet it was read from; the name is a copy.
struct DnsRecord {
  DnsName name;
  QType rtype = QType::ent;
  QClass rclass = QClass::in;  // for OPT: the advertised UDP payload size
  uint32_t ttl = 0;            // for OPT: extended RCODE, version and flags
  RData data;
  Section section = Section::answer;  // answer, authority or additional
};

// A parsed message: header, the single question (an empty name, type A and
// class IN when there is none) and exactly ANCOUNT + NSCOUNT + ARCOUNT
// records in wire order. The packet must outlive the message.
struct DnsMessage {
  Header header;
  DnsName question_name;
  QType question_type = QType::a;
  QClass question_class = QClass::in;
  std::vector<DnsRecord> records;

  // Strict on the wire form, blind to meaning: flags, opcode, classes and
  // where an OPT record stands are the callers' business. One allocation,
  // bounded by what the packet can hold. PacketTooShort, InvalidQuestion,
  // InvalidLabelType, InvalidCompressionPointer, CompressionLoop,
  // NameTooLong, RdataLengthMismatch, LengthMismatch, UnsupportedVersion,
  // InvalidGatewayType, TruncatedRecord, OutOfMemory.
  static Result<DnsMessage> parse(std::span<const uint8_t> packet) noexcept;
  // As parse, the records kept in `records` (emptied first): with room enough
  // it allocates nothing, so a caller that parses one message after another
  // can hand the list of the last one back each time.
  static Result<DnsMessage> parse(std::span<const uint8_t> packet,
                                  std::vector<DnsRecord>&& records) noexcept;
  // As parse, every record read and checked, but of the records only the
  // first max_kept_opt_records OPT records are kept: for a message answered
  // without its records being looked at, beyond its EDNS. A second OPT record
  // is already an error to whoever reads EDNS. The only allocation is for
  // those two, however many records the packet holds. Errors as parse.
  static constexpr size_t max_kept_opt_records = 2;
  static Result<DnsMessage> parseKeepingOpt(std::span<const uint8_t> packet) noexcept;
  // As parseKeepingOpt, the records kept in `records` as with parse.
  static Result<DnsMessage> parseKeepingOpt(std::span<const uint8_t> packet,
                                            std::vector<DnsRecord>&& records) noexcept;
  // As parse, every record read and checked, but only the records `keep`
  // says yes to are kept, in wire order: a reader that uses few records of
  // a large message builds only those. `keep` sees every record whole (its
  // RDATA viewing the packet), in wire order, and must not throw. The list
  // has room for first_kept_room records, then, when more are kept, for as
  // many as parse would hold: a record left out costs its walk alone.
  // Errors as parse.
  using KeepRecord = std::function<bool(const DnsRecord&)>;
  static constexpr size_t first_kept_room = 16;
  static Result<DnsMessage> parseKeeping(std::span<const uint8_t> packet,
                                         const KeepRecord& keep) noexcept;
  // The header and the question alone, for a message whose records are not
  // to be read: `records` stays empty whatever the counts say. No allocation.
  // PacketTooShort, InvalidQuestion and the name errors of parse.
  static Result<DnsMessage> parseQuestion(std::span<const uint8_t> packet) noexcept;
};
