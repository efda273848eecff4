#pragma once

// Readers of the RDATA text of one record, as written in a zone file. Each
// takes the whole RDATA text of the record and reads it strictly: anything
// left over is an error. The zone parser turns every failure here into
// InvalidRdata.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "name.h"
#include "number.h"
#include "rdata.h"
#include "result.h"

namespace text {

// Four dotted decimal parts of digits only, each worth at most 255 (leading
// zeros allowed). InvalidFormat otherwise.
Result<std::array<uint8_t, 4>> parseA(std::string_view text);

// An IPv6 address in the text forms of RFC 4291 2.2: hexadecimal groups, one
// "::" for a run of zero groups, a dotted IPv4 tail only in the IPv4-mapped
// form ::ffff:a.b.c.d. No zone suffix. InvalidFormat otherwise.
Result<std::array<uint8_t, 16>> parseAAAA(std::string_view text);

// A name's dotted text with its final dot, for log lines.
std::string nameText(const DnsName& name);

// A type's mnemonic (CAA), or TYPE and its number for a type without one.
std::string typeText(QType type);

// The whole text as one name, absolute as written (no origin is appended).
// Errors of DnsName::fromStr: InvalidName, LabelTooLong, NameTooLong.
Result<DnsName> parseName(std::string_view text);

// "<preference> <exchange>": the text up to the first blank is the
// preference, all after that blank the exchange name. InvalidFormat when there
// is no blank, the blank comes first or nothing follows it; InvalidNumber; name
// errors.
Result<MX> parseMX(std::string_view text);

// "<priority> <weight> <port> <target>", exactly four parts separated by
// single blanks. InvalidFormat for any other count; InvalidNumber; name errors.
Result<SRV> parseSRV(std::string_view text);

// An unsigned decimal of type T read by the shared number reader;
// InvalidNumber for every reading failure.
template <std::unsigned_integral T>
Result<T> parseIntOrError(std::string_view text) {
  auto r = number::parseUnsigned<T>(text);
  if (!r) return Error::InvalidNumber;
  return *r;
}

// TXT presentation text to RFC 1035 character-strings (each a length octet and
// up to 255 octets): every double-quoted string and every bare token becomes
// one character-string. Backslash escapes (\DDD with DDD at most 255, and \X
// for any other X, X taken literally) are honoured in both. A blank or tab
// ends a bare token; a double quote inside a bare token is literal.
// InvalidRdata for text without any string, a string over 255 octets, an
// unterminated quote, a bad \DDD or a trailing lone backslash.
Result<std::vector<uint8_t>> parseTxt(std::string_view text);

// Walks text by the quoting rules of parseTxt and stops at each character
// that stands outside double-quoted strings and is not escaped by a
// backslash: a double quote opens a string only where a token starts, and an
// unclosed string runs to the end. Blanks, tabs and parentheses end a token.
class SyntaxScanner {
 public:
  explicit SyntaxScanner(std::string_view text) : text_(text) {}
  // Position of the next such character, or npos at the end of the text.
  size_t next();

 private:
  std::string_view text_;
  size_t pos_ = 0;
  bool token_start_ = true;
};

// The first `c` that SyntaxScanner stops at, or npos.
size_t findSyntax(std::string_view text, char c);

}  // namespace text
