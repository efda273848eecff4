#pragma once

// Zone records and the zone-file parser.
//
// The parser reads the master-file subset we support: ";" comments,
// parentheses over several lines (neither counts inside a double-quoted
// string or after a backslash, as the TXT reader has it), $ORIGIN and $TTL, "@",
// relative owners, a left-out owner (line starting with a blank or tab), an
// optional TTL (one unit letter s/m/h/d/w) and class IN before the type.
// A, NS, CNAME, SOA, PTR, MX, TXT, AAAA and SRV get typed RDATA; every other
// type keeps only its RDATA text and cannot be written to the wire. Names
// inside RDATA are absolute as written, never completed with the origin.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "header.h"
#include "name.h"
#include "rdata.h"
#include "result.h"
#include "writer.h"

// One resource record of a loaded zone. The payload (RDATA text, and the typed
// RDATA for the types that have a reader) is immutable and shared by copies of
// the record, so the store can index copies cheaply; it lives as long as the
// last copy.
class ZoneRecord {
 public:
  enum class PayloadKind : uint8_t {
    text,            // RDATA text only: no wire form
    typed_borrowed,  // text + RData whose octet strings (if any) view the text
    typed_owned,     // text + RData whose octet strings view octets the record owns
  };

  DnsName name;  // owner, absolute, letter case as written
  uint32_t ttl = 0;
  QType rtype{};
  QClass rclass = QClass::in;

  // Takes over `text`; the payload is typed_borrowed when `typed_rdata` is
  // given, else text.
  static ZoneRecord initOwnedText(std::string text, const DnsName& name, uint32_t ttl,
                                  QClass rclass, QType rtype, std::optional<RData> typed_rdata);
  // typed_owned: `data` carries its own octet strings (RData::owned), made
  // from the text rather than viewing it.
  static ZoneRecord initOwnedData(std::string text, RData data, const DnsName& name, uint32_t ttl,
                                  QClass rclass, QType rtype);

  PayloadKind kind() const noexcept;
  // The RDATA text as read from the zone file: tokens joined by single blanks,
  // quoted text as written.
  std::string_view text() const noexcept;
  // The typed RDATA, or nullptr for a text payload.
  const RData* typed() const noexcept;

  // Appends the record to `section` of the message in `pw`. A failure after
  // the record was started rolls it back, leaving the message and its counts as
  // they were; a failure of startRecord itself is returned as it is.
  // InvalidRdata for a text payload; writer errors otherwise.
  Status writeTo(PacketWriter& pw, Section section) const;

 private:
  struct Payload;
  struct TypedPayload;
  std::shared_ptr<const Payload> payload_;
};

// The records of one zone file, in file order.
struct ZoneFile {
  std::vector<ZoneRecord> records;

  // Hands the records to the caller and leaves this file empty.
  std::vector<ZoneRecord> release() noexcept {
    std::vector<ZoneRecord> out;
    out.swap(records);
    return out;
  }
};

// What a zone file holds that loads but is probably not what its author
// meant. The parse still succeeds.
struct ZoneWarnings {
  enum class Kind : uint8_t {
    relative_data_name,  // a name in record data without a trailing dot
    at_label_in_data,    // "@" as a label of a name in record data: not the origin
    wildcard_owner,      // an owner whose first label is "*": no wildcard matching
    text_only_type,      // a type kept as text only: queries for it get SERVFAIL
    owner_outside_zone,  // an owner that queries for the zone never reach
  };

  struct Line {
    Kind kind;
    size_t line;  // from 1; the first line of a record over several lines
    std::string message;
  };
  std::vector<Line> lines;  // every one, in file order

  void add(Kind kind, size_t line, std::string message) {
    lines.push_back({kind, line, std::move(message)});
  }
};

namespace zone {

// Where a parse stopped, for the operator.
struct ParseFailure {
  // From 1; the first line of a record over several lines; 0 when no line
  // is to blame.
  size_t line = 0;
  // The text that did not read, quoted, and why ("'FOO' is not a TTL, class
  // or type"); empty when there is nothing to add to the error's name.
  std::string detail;
};

// Reads a whole zone file. `initial_origin` is the origin for "@" and relative
// owners until a $ORIGIN, and the owner of a leading left-out owner;
// `default_ttl` applies until a $TTL. The first line that cannot be read ends
// the parse with its error; no partial result is returned, and `failed`, when
// given, says where and what. Errors:
// InvalidDirective, InvalidName, InvalidRdata, InvalidRecord, InvalidTtl,
// LabelTooLong, NameTooLong, OutOfMemory. `warnings`, when given, gets what
// loads but is likely a mistake, `initial_origin` taken as the zone.
Result<ZoneFile> parse(std::string_view text, const DnsName& initial_origin, uint32_t default_ttl,
                       ParseFailure* failed = nullptr, ZoneWarnings* warnings = nullptr);

// Seconds from a TTL: a decimal u32, or a decimal followed by one unit letter
// (s, m, h, d, w in either case) whose product fits 32 bits. InvalidTtl.
Result<uint32_t> parseTtl(std::string_view text);

// The line up to its first ";" that is neither inside a double-quoted string
// nor escaped by a backslash (text::SyntaxScanner).
std::string_view stripComment(std::string_view line);

// An owner token to an absolute name: "@" is the origin, a token ending in "."
// is absolute, any other token gets the origin's labels appended.
// InvalidName, LabelTooLong, NameTooLong.
Result<DnsName> makeFqdn(std::string_view token, const DnsName& origin);

// The typed RDATA of one of the nine typed types, or nullopt for every other
// type (stored as text). TXT data owns its character-strings (RData::owned);
// the other eight hold only numbers, addresses and names. InvalidRdata when
// the text does not read.
Result<std::optional<RData>> parseTypedRData(QType rtype, std::string_view rdata_text);

// SOA RDATA text: exactly seven tokens, mname rname serial refresh retry
// expire minimum; the four timers take TTL units. InvalidRdata.
Result<SOA> parseZoneSOA(std::string_view rdata_text);

}  // namespace zone
