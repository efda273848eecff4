/*
 * Reads the RDATA text of single records (IPv4 and IPv6 addresses, names, MX, SRV and TXT) and
 * turns names and types back into text for log lines. parseAAAA splits the address at its one "::"
 * and hands each side to readGroups, which fills 16-bit groups and accepts a dotted IPv4 tail.
 * parseTxt skips blanks and hands each string to readCharacterString, which writes a length octet
 * and then the octets. SyntaxScanner and findSyntax follow the same quote and backslash rules to
 * find characters that stand outside quoted strings.
 */
#include "text.h"

#include <algorithm>
#include <cstddef>

#include "ascii.h"
#include "ipv4_text.h"

namespace text {

namespace {

using ascii::hexValue;
using ascii::isBlank;
using ascii::isDigit;

// Appends the 16-bit groups of one colon-separated run of an IPv6 address.
// A dotted IPv4 tail counts as two groups and is allowed only as the very last
// piece of the address (`last_run`).
bool readGroups(std::string_view run, bool last_run, uint16_t* groups, size_t& count,
                bool& v4_tail) {
  // An empty run adds no groups, as for the empty side of "::" in "::1"; a whole address without
  // "::" that is empty ends with zero groups and fails the caller's count of eight.
  if (run.empty()) return true;
  for (;;) {
    size_t colon = run.find(':');
    std::string_view piece = run.substr(0, colon);
    // An empty piece comes from two colons in a row or a colon at an end: the run "a:" reads "a",
    // then finds an empty piece and fails.
    if (piece.empty()) return false;
    if (piece.find('.') != std::string_view::npos) {
      if (!last_run || colon != std::string_view::npos || count + 2 > 8) return false;
      auto v4 = parseA(piece);
      if (!v4) return false;
      groups[count++] = static_cast<uint16_t>((*v4)[0] << 8 | (*v4)[1]);
      groups[count++] = static_cast<uint16_t>((*v4)[2] << 8 | (*v4)[3]);
      v4_tail = true;
      return true;
    }
    // More than four hex digits, or a ninth group, fails; the count check also keeps the writes
    // inside the caller's eight slots.
    if (piece.size() > 4 || count == 8) return false;
    uint16_t g = 0;
    for (char c : piece) {
      int v = hexValue(c);
      if (v < 0) return false;
      // Each hex digit is shifted in from the right: "2001" gives 0x2001.
      g = static_cast<uint16_t>(g << 4 | v);
    }
    groups[count++] = g;
    if (colon == std::string_view::npos) return true;
    run.remove_prefix(colon + 1);
  }
}

// Reads one character-string, quoted (starting after the opening quote) or
// bare, from `text` at `pos` into `out`; leaves `pos` after it.
Status readCharacterString(std::string_view text, size_t& pos, bool quoted,
                           std::vector<uint8_t>& out) {
  // The length octet is reserved now and filled in once the string's size is known.
  size_t len_at = out.size();
  out.push_back(0);
  size_t len = 0;
  for (;;) {
    if (pos == text.size()) {
      if (quoted) return Error::InvalidRdata;  // unterminated quote
      break;
    }
    char c = text[pos];
    if (quoted && c == '"') {
      ++pos;
      break;
    }
    // A bare token stops before the blank and leaves pos on it; the caller skips the blank.
    if (!quoted && isBlank(c)) break;
    uint8_t octet;
    if (c == '\\') {
      ++pos;
      if (pos == text.size()) return Error::InvalidRdata;
      // \DDD needs exactly three digits: "\065" gives 65, while "\65" at the end of the text
      // fails.
      if (isDigit(text[pos])) {
        if (pos + 3 > text.size() || !isDigit(text[pos + 1]) || !isDigit(text[pos + 2])) {
          return Error::InvalidRdata;
        }
        unsigned v = (text[pos] - '0') * 100u + (text[pos + 1] - '0') * 10u + (text[pos + 2] - '0');
        // Three digits can reach 999, so any value above 255 is refused.
        if (v > 255) return Error::InvalidRdata;
        octet = static_cast<uint8_t>(v);
        pos += 3;
      } else {
        octet = static_cast<uint8_t>(text[pos]);
        ++pos;
      }
    } else {
      octet = static_cast<uint8_t>(c);
      ++pos;
    }
    // Octets are counted, not source characters, so "\065" counts one; the 256th octet fails
    // before it is stored.
    if (++len > 255) return Error::InvalidRdata;
    out.push_back(octet);
  }
  out[len_at] = static_cast<uint8_t>(len);
  return {};
}

}  // namespace

Result<std::array<uint8_t, 4>> parseA(std::string_view text) {
  auto addr = ipv4_text::parse(text, ipv4_text::LeadingZeros::allowed);
  if (!addr) return Error::InvalidFormat;
  return *addr;
}

Result<std::array<uint8_t, 16>> parseAAAA(std::string_view text) {
  uint16_t head[8];
  uint16_t tail[8];
  size_t head_count = 0;
  size_t tail_count = 0;
  bool v4_tail = false;
  // Only the first "::" splits the address; a second one in the rest is refused below.
  size_t gap = text.find("::");
  if (gap == std::string_view::npos) {
    if (!readGroups(text, true, head, head_count, v4_tail) || head_count != 8) {
      return Error::InvalidFormat;
    }
  } else {
    std::string_view before = text.substr(0, gap);
    std::string_view after = text.substr(gap + 2);
    if (after.find("::") != std::string_view::npos) return Error::InvalidFormat;
    // "::" stands for at least one zero group.
    if (!readGroups(before, false, head, head_count, v4_tail) ||
        !readGroups(after, true, tail, tail_count, v4_tail) || head_count + tail_count > 7) {
      return Error::InvalidFormat;
    }
  }
  uint16_t groups[8] = {};
  for (size_t i = 0; i < head_count; ++i) groups[i] = head[i];
  // The tail is right-aligned: for "1::2" the head puts 1 at index 0, the tail puts 2 at index 7,
  // and indexes 1 to 6 stay zero.
  for (size_t i = 0; i < tail_count; ++i) groups[8 - tail_count + i] = tail[i];
  if (v4_tail) {
    // Only the IPv4-mapped form carries a dotted tail.
    for (size_t i = 0; i < 5; ++i) {
      if (groups[i] != 0) return Error::InvalidFormat;
    }
    if (groups[5] != 0xffff) return Error::InvalidFormat;
  }
  std::array<uint8_t, 16> addr{};
  for (size_t i = 0; i < 8; ++i) {
    // Each group is stored big-endian, its high byte first.
    addr[2 * i] = static_cast<uint8_t>(groups[i] >> 8);
    addr[2 * i + 1] = static_cast<uint8_t>(groups[i]);
  }
  return addr;
}

std::string nameText(const DnsName& name) {
  // The buffer holds the longest name plus one byte; a failed conversion gives an empty string.
  char buf[name::max_name_length + 1];
  auto t = name.toStr(buf);
  return t ? std::string(*t) : std::string();
}

std::string typeText(QType type) {
  // A linear search of qtype::name_map; the first entry with this type gives its name.
  for (const qtype::NameEntry& e : qtype::name_map) {
    if (e.qtype == type) return std::string(e.name);
  }
  // A type with no entry, say 65280, gives "TYPE65280".
  return "TYPE" + std::to_string(static_cast<uint16_t>(type));
}

Result<DnsName> parseName(std::string_view text) { return DnsName::fromStr(text); }

Result<MX> parseMX(std::string_view text) {
  // Only the first blank splits: "10 mail.example.com." gives preference "10"; any later blank is
  // passed to parseName as part of the name text.
  size_t blank = text.find(' ');
  if (blank == std::string_view::npos || blank == 0 || blank + 1 == text.size()) {
    return Error::InvalidFormat;
  }
  auto preference = parseIntOrError<uint16_t>(text.substr(0, blank));
  if (!preference) return preference.error();
  auto exchange = parseName(text.substr(blank + 1));
  if (!exchange) return exchange.error();
  MX mx{};
  mx.preference = *preference;
  mx.exchange = *exchange;
  return mx;
}

Result<SRV> parseSRV(std::string_view text) {
  std::string_view parts[4];
  size_t count = 0;
  size_t pos = 0;
  for (;;) {
    size_t blank = text.find(' ', pos);
    // The count is checked before storing, so a fifth part fails with InvalidFormat without
    // writing past the four slots; two blanks in a row give an empty part.
    if (count == 4) return Error::InvalidFormat;
    parts[count++] =
        text.substr(pos, blank == std::string_view::npos ? std::string_view::npos : blank - pos);
    if (blank == std::string_view::npos) break;
    pos = blank + 1;
  }
  if (count != 4) return Error::InvalidFormat;
  uint16_t numbers[3];
  // Priority, weight and port, in that order, each read as a uint16_t.
  for (size_t i = 0; i < 3; ++i) {
    auto n = parseIntOrError<uint16_t>(parts[i]);
    if (!n) return n.error();
    numbers[i] = *n;
  }
  auto target = parseName(parts[3]);
  if (!target) return target.error();
  SRV srv{};
  srv.priority = numbers[0];
  srv.weight = numbers[1];
  srv.port = numbers[2];
  srv.target = *target;
  return srv;
}

Result<std::vector<uint8_t>> parseTxt(std::string_view text) {
  std::vector<uint8_t> out;
  out.reserve(text.size() + 1);
  size_t pos = 0;
  size_t strings = 0;
  for (;;) {
    while (pos < text.size() && isBlank(text[pos])) ++pos;
    if (pos == text.size()) break;
    // A quote opens a quoted string only at the start of a token; in the middle of a bare token,
    // as in a"b, it is a literal octet.
    bool quoted = text[pos] == '"';
    if (quoted) ++pos;
    DNS_TRY(readCharacterString(text, pos, quoted, out));
    ++strings;
  }
  // Empty or blank-only text holds no string.
  if (strings == 0) return Error::InvalidRdata;
  return out;
}

// Returns each unescaped character outside quoted strings in turn; token_start_ records whether
// the last returned character ended a token, which decides whether a following quote opens a
// string.
size_t SyntaxScanner::next() {
  while (pos_ < text_.size()) {
    char c = text_[pos_];
    if (c == '\\') {
      // A backslash and the character it escapes are skipped together; std::min keeps pos_ inside
      // the text when the backslash is last.
      pos_ = std::min(pos_ + 2, text_.size());
      token_start_ = false;
      continue;
    }
    if (c == '"' && token_start_) {
      // Inside the string a backslash skips the next character, so an escaped quote does not close
      // it.
      for (++pos_; pos_ < text_.size() && text_[pos_] != '"'; ++pos_) {
        if (text_[pos_] == '\\') ++pos_;
      }
      // The closing quote; a string right after it is a new one.
      pos_ = std::min(pos_ + 1, text_.size());
      continue;
    }
    // A blank or parenthesis lets a quote right after it open a string, and any other character
    // does not: in a"b" both quotes are returned.
    token_start_ = isBlank(c) || c == '(' || c == ')';
    return pos_++;
  }
  return std::string_view::npos;
}

size_t findSyntax(std::string_view text, char c) {
  SyntaxScanner scanner(text);
  // Stops at the first returned position holding c.
  for (size_t pos; (pos = scanner.next()) != std::string_view::npos;) {
    if (text[pos] == c) return pos;
  }
  return std::string_view::npos;
}

}  // namespace text
