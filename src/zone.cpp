/*
 * Turns zone-file text into ZoneRecords whose RDATA text and typed RDATA sit in one shared
 * payload. Parser::run cuts the text into lines and strips each line's comment. Each line is then
 * gathered into a parenthesized multi-line buffer, read as a $ORIGIN or $TTL directive, or read as
 * a record. A record gets its owner, TTL, class and type, has its RDATA text joined and typed, may
 * raise warnings, and is appended. The current origin, default TTL, last owner and multi-line
 * buffer carry over from line to line. parse returns the records only if every line reads.
 */
#include "zone.h"

#include <algorithm>
#include <utility>

#include "ascii.h"
#include "log.h"
#include "text.h"

// ---------------------------------------------------------------------------
// ZoneRecord

struct ZoneRecord::Payload {
  // Fixed at construction and matching the dynamic type: typed() casts to TypedPayload whenever
  // this is not text.
  PayloadKind kind;
  std::string text;
};

struct ZoneRecord::TypedPayload : ZoneRecord::Payload {
  RData data;
};

// Field order does not matter; the text is moved into a fresh payload that copies of the record
// share.
ZoneRecord ZoneRecord::initOwnedText(std::string text, const DnsName& name, uint32_t ttl,
                                     QClass rclass, QType rtype, std::optional<RData> typed_rdata) {
  ZoneRecord r;
  r.name = name;
  r.ttl = ttl;
  r.rtype = rtype;
  r.rclass = rclass;
  if (typed_rdata) {
    auto p = std::make_shared<TypedPayload>();
    p->kind = PayloadKind::typed_borrowed;
    p->text = std::move(text);
    p->data = std::move(*typed_rdata);
    r.payload_ = std::move(p);
  } else {
    auto p = std::make_shared<Payload>();
    p->kind = PayloadKind::text;
    p->text = std::move(text);
    r.payload_ = std::move(p);
  }
  return r;
}

ZoneRecord ZoneRecord::initOwnedData(std::string text, RData data, const DnsName& name,
                                     uint32_t ttl, QClass rclass, QType rtype) {
  ZoneRecord r;
  r.name = name;
  r.ttl = ttl;
  r.rtype = rtype;
  r.rclass = rclass;
  auto p = std::make_shared<TypedPayload>();
  p->kind = PayloadKind::typed_owned;
  p->text = std::move(text);
  p->data = std::move(data);
  r.payload_ = std::move(p);
  return r;
}

// A default-constructed record reads as an empty text record.
ZoneRecord::PayloadKind ZoneRecord::kind() const noexcept {
  return payload_ ? payload_->kind : PayloadKind::text;
}

std::string_view ZoneRecord::text() const noexcept {
  // No payload reads as an empty string, not a null view.
  return payload_ ? std::string_view(payload_->text) : "";
}

const RData* ZoneRecord::typed() const noexcept {
  // The static_cast depends on kind being text only for a plain Payload.
  if (!payload_ || payload_->kind == PayloadKind::text) return nullptr;
  return &static_cast<const TypedPayload&>(*payload_).data;
}

Status ZoneRecord::writeTo(PacketWriter& pw, Section section) const {
  // DNS_TRY returns at once here, since nothing has been started to roll back.
  DNS_TRY(pw.startRecord(name, rtype, rclass, ttl, section));
  const RData* data = typed();
  // Text-only records have no wire form.
  Status s = data ? data->writeTo(pw) : Status(Error::InvalidRdata);
  // Commit only after the RDATA wrote; a failure of either step rolls back the started record.
  if (s) s = pw.commit();
  if (!s) {
    pw.rollback();
    return s.error();
  }
  return {};
}

// ---------------------------------------------------------------------------
// Parser

namespace zone {

namespace {

using ascii::isBlank;

std::string_view trim(std::string_view s) { return ascii::trim(s, ascii::blanks); }

// Splits text at runs of blanks and tabs.
class Tokens {
 public:
  explicit Tokens(std::string_view text) : rest_(text) {}
  // Skips leading blanks; with none left it empties rest_ and leaves token untouched. "  NS  x"
  // yields "NS" and leaves "  x".
  bool next(std::string_view& token) {
    size_t b = 0;
    while (b < rest_.size() && isBlank(rest_[b])) ++b;
    if (b == rest_.size()) {
      rest_ = {};
      return false;
    }
    size_t e = b;
    while (e < rest_.size() && !isBlank(rest_[e])) ++e;
    token = rest_.substr(b, e - b);
    // Only the token is removed, so rest() starts right after it, blanks included.
    rest_.remove_prefix(e);
    return true;
  }
  // The text after the last token taken.
  std::string_view rest() const noexcept { return rest_; }

 private:
  std::string_view rest_;
};

// The RDATA text: its tokens joined by single blanks. What stands inside
// double quotes, or is escaped by a backslash, is kept exactly as written:
// blanks there are data.
std::string joinRdata(std::string_view text) {
  // Pieces between blanks the scanner reports are appended with one blank before each piece after
  // the first. "10   mail." becomes "10 mail."; leading and trailing blanks add nothing.
  std::string out;
  bool gap = false;
  size_t from = 0;
  auto take = [&](size_t to) {
    // A run of blanks yields empty pieces, which add neither text nor an extra blank.
    if (to == from) return;
    if (gap && !out.empty()) out += ' ';
    gap = false;
    out.append(text.substr(from, to - from));
  };
  text::SyntaxScanner scanner(text);
  for (size_t at; (at = scanner.next()) != std::string_view::npos;) {
    if (!isBlank(text[at])) continue;
    take(at);
    gap = true;
    from = at + 1;
  }
  take(text.size());
  return out;
}

// The names inside typed RDATA text that reads, as written: NS, CNAME and
// PTR targets, the MX exchange, the SRV target, the SOA's mname and rname.
size_t dataNames(QType rtype, std::string_view rdata, std::string_view (&out)[2]) {
  // Relies on rdata being joined by single blanks. MX "10 mail." gives "mail."; SRV "0 5 5060
  // sip." drops three fields to give "sip."; an SOA with fewer than two tokens gives 0.
  switch (rtype) {
    case QType::ns:
    case QType::cname:
    case QType::ptr: out[0] = rdata; return 1;
    case QType::mx: out[0] = rdata.substr(rdata.find(' ') + 1); return 1;
    case QType::srv:
      out[0] = rdata;
      for (int i = 0; i < 3; ++i) out[0].remove_prefix(out[0].find(' ') + 1);
      return 1;
    case QType::soa: {
      Tokens tokens(rdata);
      return tokens.next(out[0]) && tokens.next(out[1]) ? 2 : 0;
    }
    default: return 0;
  }
}

// Whether a name as written in record data has a label that is "@" alone,
// which DnsName::fromStr reads as that one octet rather than the origin.
bool hasAtLabel(std::string_view name) {
  size_t start = 0;
  // Walks labels between dots; start may equal the size, so a trailing empty label is checked too.
  // "a.@.b." is true.
  for (size_t dot = 0; start <= name.size(); start = dot + 1) {
    dot = std::min(name.find('.', start), name.size());
    if (name.substr(start, dot - start) == "@") return true;
  }
  return false;
}

// An owner whose first label is "*": a wildcard elsewhere, a plain name here.
bool isWildcard(const DnsName& name) {
  const auto wire = name.wireBytes();
  // Wire form starts with the length octet 1 and then '*'; the root name alone is one octet and
  // fails the size test.
  return wire.size() > 2 && wire[0] == 1 && wire[1] == '*';
}

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // ASCII letters only; other bytes pass through.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Text quoted for an error line; a long one is cut.
std::string quoted(std::string_view text) {
  constexpr size_t shown = 64;
  // A 100-character text shows its first 64 characters followed by "...".
  if (text.size() <= shown) return diag::cat("'", text, "'");
  return diag::cat("'", text.substr(0, shown), "...'");
}

class Parser {
 public:
  // zone_ stays the initial origin for the warnings, while origin_ follows $ORIGIN; last_name_
  // starts as the origin so a first record may omit its owner.
  Parser(const DnsName& origin, uint32_t ttl, ZoneWarnings* warnings)
      : zone_(origin), origin_(origin), ttl_(ttl), last_name_(origin), warnings_(warnings) {}

  // On failure `failed.line` is the line of the record or directive that did
  // not read (1 for the first line); a record over several lines counts from
  // the line with its "(".
  Status run(std::string_view text, ParseFailure& failed) {
    // A final line without '\n' is still read. Text ending in '\n' gives an empty last line, and
    // empty text gives one empty line; both are skipped.
    size_t pos = 0;
    for (size_t number = 1;; ++number) {
      size_t lf = text.find('\n', pos);
      std::string_view line =
          text.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
      // Held while a record is open, so any error points at its "(" line.
      if (!in_multiline_) record_line_ = number;
      if (Status st = processLine(line); !st) {
        failed.line = record_line_;
        failed.detail = std::move(detail_);
        return st;
      }
      if (lf == std::string_view::npos) break;
      pos = lf + 1;
    }
    // A record whose ")" never came is incomplete: dropping it would lose data
    // silently.
    if (in_multiline_) {
      failed.line = record_line_;
      failed.detail = "its '(' is not closed by the end of the file";
      return Error::InvalidRecord;
    }
    return {};
  }

  std::vector<ZoneRecord> records;

 private:
  Status processLine(std::string_view raw) {
    // Comments go first, so a "(" or ")" after a ";" changes nothing.
    std::string_view line = stripComment(raw);
    if (in_multiline_) {
      size_t close = text::findSyntax(line, ')');
      // Keeps the last token of one line from running into the first of the next.
      multiline_buf_ += ' ';
      if (close == std::string_view::npos) {
        multiline_buf_ += trim(line);
        return {};
      }
      // Whatever follows the ")" is ignored.
      multiline_buf_ += trim(line.substr(0, close));
      in_multiline_ = false;
      // The owner rule comes from the record's first line, not this continuation.
      return processRecord(multiline_buf_, multiline_owner_omitted_);
    }

    std::string_view trimmed = trim(line);
    if (trimmed.empty()) return {};
    // Tested on the untrimmed line: a leading blank or tab means no owner.
    bool owner_omitted = isBlank(line.front());

    size_t open = text::findSyntax(trimmed, '(');
    if (open != std::string_view::npos) {
      std::string_view after = trim(trimmed.substr(open + 1));
      // Text before "(" and after it, with a blank between: "@ SOA (ns." gathers as "@ SOA  ns.".
      multiline_buf_.assign(trimmed.substr(0, open));
      multiline_buf_ += ' ';
      multiline_buf_ += after;
      if (text::findSyntax(after, ')') == std::string_view::npos) {
        in_multiline_ = true;
        multiline_owner_omitted_ = owner_omitted;
        return {};
      }
      // Opened and closed on this line: drop every ")" outside quotes.
      std::string_view gathered = trim(multiline_buf_);
      single_line_buf_.clear();
      text::SyntaxScanner scanner(gathered);
      size_t from = 0;
      for (size_t at; (at = scanner.next()) != std::string_view::npos;) {
        if (gathered[at] != ')') continue;
        single_line_buf_.append(gathered.substr(from, at - from));
        from = at + 1;
      }
      single_line_buf_.append(gathered.substr(from));
      return processRecord(single_line_buf_, owner_omitted);
    }

    // A "$" only starts a directive outside parentheses.
    if (trimmed.front() == '$') return processDirective(trimmed);
    // Untrimmed, so that the last token is read with whatever trails it.
    return processRecord(line, owner_omitted);
  }

  // The error of the line being read, with what to say about it.
  Error fail(Error error, std::string detail) {
    // Kept until run copies it into ParseFailure; only the failing line's detail is used.
    detail_ = std::move(detail);
    return error;
  }

  Status processDirective(std::string_view trimmed) {
    // The keyword always exists, since the line is not blank; tokens after the value are not read.
    Tokens tokens(trimmed);
    std::string_view keyword;
    std::string_view argument;
    (void)tokens.next(keyword);
    const bool known = keyword == "$ORIGIN" || keyword == "$TTL";
    if (!known)
      return fail(Error::InvalidDirective, diag::cat(quoted(keyword), " is not $ORIGIN or $TTL"));
    if (!tokens.next(argument))
      return fail(Error::InvalidDirective, diag::cat(keyword, " without its value"));
    if (keyword == "$ORIGIN") {
      auto name = DnsName::fromStr(argument);
      if (!name) return fail(name.error(), diag::cat("$ORIGIN ", quoted(argument)));
      // Affects later "@" and relative owners only; zone_ keeps the initial origin.
      origin_ = *name;
      return {};
    }
    auto ttl = parseTtl(argument);
    if (!ttl) return fail(ttl.error(), diag::cat("$TTL ", quoted(argument)));
    ttl_ = *ttl;
    return {};
  }

  // One record's text. The owner is left out when the record's first line
  // began with a blank or tab.
  Status processRecord(std::string_view record_text, bool owner_omitted) {
    Tokens tokens(record_text);
    std::string_view token;
    // With no owner, last_name_ is the previous record's owner, or the initial origin for the
    // first record.
    if (!owner_omitted) {
      if (!tokens.next(token)) return fail(Error::InvalidRecord, "no owner");
      auto owner = makeFqdn(token, origin_);
      if (!owner) return fail(owner.error(), diag::cat("owner ", quoted(token)));
      last_name_ = *owner;
    }

    uint32_t ttl = ttl_;
    std::optional<QType> rtype;
    std::string_view type_token;
    // TTL and class may come in either order before the type, three tokens at most. parseTtl is
    // tried first: "NS" fails it, since its "N" is no number, and reaches the type lookup. A
    // second TTL overrides the first.
    for (int i = 0; i < 3 && !rtype; ++i) {
      if (!tokens.next(token)) return fail(Error::InvalidRecord, "no type");
      if (auto t = parseTtl(token)) {
        ttl = *t;
      } else if (auto c = qclass::fromStr(token)) {
        if (*c != QClass::in) {
          return fail(Error::InvalidRecord,
                      diag::cat("class ", quoted(token), ": only IN is served"));
        }
      } else if (auto t = qtype::fromStr(token)) {
        rtype = *t;
        type_token = token;
      } else {
        return fail(Error::InvalidRecord, diag::cat(quoted(token), " is not a TTL, class or type"));
      }
    }
    // token is the third field read, none of them a type.
    if (!rtype)
      return fail(Error::InvalidRecord, diag::cat("no type by the third field ", quoted(token)));

    std::string rdata_text = joinRdata(tokens.rest());

    // An error fails the line. Otherwise an empty result keeps only the text, a result without
    // owned data becomes typed_borrowed, and one with owned data becomes typed_owned.
    auto typed = parseTypedRData(*rtype, rdata_text);
    if (!typed)
      return fail(typed.error(), diag::cat(upper(type_token), " data ", quoted(rdata_text)));
    // Runs before the record is stored, with last_name_ already set as its owner.
    if (warnings_) warn(*rtype, type_token, rdata_text, typed->has_value());
    if (!*typed) {
      records.push_back(ZoneRecord::initOwnedText(std::move(rdata_text), last_name_, ttl,
                                                  QClass::in, *rtype, std::nullopt));
    } else if (!(*typed)->owned) {
      records.push_back(ZoneRecord::initOwnedText(std::move(rdata_text), last_name_, ttl,
                                                  QClass::in, *rtype, std::move(**typed)));
    } else {
      records.push_back(ZoneRecord::initOwnedData(std::move(rdata_text), std::move(**typed),
                                                  last_name_, ttl, QClass::in, *rtype));
    }
    return {};
  }

  // What loads but is likely a mistake in the record just read: one line for
  // each name and record it concerns.
  void warn(QType rtype, std::string_view type_token, std::string_view rdata_text, bool typed) {
    using Kind = ZoneWarnings::Kind;
    // A name with an "@" label gets only that warning, not the relative one too. An MX "10 mail"
    // warns that "mail" is taken as "mail.".
    std::string type = upper(type_token);
    std::string_view names[2];
    for (size_t i = 0, n = dataNames(rtype, rdata_text, names); i < n; ++i) {
      const std::string_view name = names[i];
      if (name.empty()) continue;
      const bool absolute = name.back() == '.';
      if (hasAtLabel(name)) {
        warnings_->add(Kind::at_label_in_data, record_line_,
                       diag::cat("name ", name, " in ", type,
                                 " data has @ as a literal one-octet label, not the origin: "
                                 "taken as ",
                                 name, absolute ? "" : "."));
      } else if (!absolute) {
        warnings_->add(
            Kind::relative_data_name, record_line_,
            diag::cat("name ", name, " in ", type, " data has no trailing dot: taken as ", name,
                      "., not completed with the origin"));
      }
    }
    if (isWildcard(last_name_)) {
      warnings_->add(Kind::wildcard_owner, record_line_,
                     diag::cat("owner ", text::nameText(last_name_),
                               " is served only as the literal name *, not as a wildcard: "
                               "no other name matches it"));
    }
    if (!typed) {
      warnings_->add(Kind::text_only_type, record_line_,
                     diag::cat(type, " record at ", text::nameText(last_name_),
                               " is kept as text only: queries for it are answered SERVFAIL"));
    }
    // Checked against the initial origin, not a later $ORIGIN.
    if (!last_name_.isPartOf(zone_)) {
      warnings_->add(Kind::owner_outside_zone, record_line_,
                     diag::cat("owner ", text::nameText(last_name_), " is outside the zone ",
                               text::nameText(zone_), ": queries for it are answered REFUSED"));
    }
  }

  const DnsName zone_;
  DnsName origin_;
  uint32_t ttl_;
  DnsName last_name_;
  ZoneWarnings* warnings_;
  // processRecord reads a view into this buffer, which stays unchanged until that call returns.
  std::string multiline_buf_;
  bool in_multiline_ = false;
  bool multiline_owner_omitted_ = false;
  // 1-based line where the current record began; warnings use it too.
  size_t record_line_ = 0;
  std::string single_line_buf_;
  std::string detail_;  // what to say about the line that failed
};

}  // namespace

Result<ZoneFile> parse(std::string_view text, const DnsName& initial_origin, uint32_t default_ttl,
                       ParseFailure* failed, ZoneWarnings* warnings) {
  // A local copy, written out only on failure; *failed is cleared first so that a success leaves
  // it empty.
  ParseFailure where;
  if (failed) *failed = {};
  return guardAllocation([&]() -> Result<ZoneFile> {
    Parser parser(initial_origin, default_ttl, warnings);
    // At most one record per line: reserving that avoids regrowing a large
    // array of records several times over.
    parser.records.reserve(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
    if (Status st = parser.run(text, where); !st) {
      if (failed) *failed = std::move(where);
      return st.error();
    }
    ZoneFile file;
    file.records = std::move(parser.records);
    return file;
  });
}

// A final digit means plain seconds. Otherwise the last letter is a unit, lowered by the 0x20 bit,
// so "2h" and "2H" both give 7200.
Result<uint32_t> parseTtl(std::string_view text) {
  if (text.empty()) return Error::InvalidTtl;
  char last = text.back();
  if (last >= '0' && last <= '9') {
    auto n = number::parseUnsigned<uint32_t>(text);
    if (!n) return Error::InvalidTtl;
    return *n;
  }
  uint64_t unit;
  switch (last | 0x20) {
    case 's': unit = 1; break;
    case 'm': unit = 60; break;
    case 'h': unit = 3600; break;
    case 'd': unit = 86400; break;
    case 'w': unit = 604800; break;
    default: return Error::InvalidTtl;
  }
  auto n = number::parseUnsigned<uint32_t>(text.substr(0, text.size() - 1));
  if (!n) return Error::InvalidTtl;
  // The product is formed in 64 bits so it cannot wrap before the check: "50000d" is
  // 4,320,000,000, over UINT32_MAX, and is refused.
  uint64_t seconds = *n * unit;
  if (seconds > UINT32_MAX) return Error::InvalidTtl;
  return static_cast<uint32_t>(seconds);
}

std::string_view stripComment(std::string_view line) {
  // Without a ";" the position is npos and the whole line is kept.
  return line.substr(0, text::findSyntax(line, ';'));
}

Result<DnsName> makeFqdn(std::string_view token, const DnsName& origin) {
  if (token == "@") return origin;
  auto name = DnsName::fromStr(token);
  if (!name) return name.error();
  if (token.back() == '.') return name;
  auto wire = origin.wireBytes();
  // Steps over each label by its length octet plus one, stopping at the zero root octet.
  for (size_t pos = 0; pos < wire.size() && wire[pos] != 0; pos += wire[pos] + 1u) {
    DNS_TRY(name->appendRawLabel(wire.subspan(pos + 1, wire[pos])));
  }
  return name;
}

Result<std::optional<RData>> parseTypedRData(QType rtype, std::string_view rdata_text) {
  auto typed = [](auto&& value) -> Result<std::optional<RData>> {
    return std::optional<RData>(RData(std::forward<decltype(value)>(value)));
  };
  switch (rtype) {
    case QType::a: {
      auto addr = text::parseA(rdata_text);
      // A break in any case falls through to InvalidRdata at the end.
      if (!addr) break;
      return typed(A{*addr});
    }
    case QType::aaaa: {
      auto addr = text::parseAAAA(rdata_text);
      if (!addr) break;
      return typed(AAAA{*addr});
    }
    case QType::ns:
    case QType::cname:
    case QType::ptr: {
      auto name = text::parseName(rdata_text);
      if (!name) break;
      if (rtype == QType::ns) return typed(NS{*name});
      if (rtype == QType::cname) return typed(CNAME{*name});
      return typed(PTR{*name});
    }
    case QType::soa: {
      auto soa = parseZoneSOA(rdata_text);
      if (!soa) break;
      return typed(*soa);
    }
    case QType::mx: {
      auto mx = text::parseMX(rdata_text);
      if (!mx) break;
      return typed(*mx);
    }
    case QType::srv: {
      auto srv = text::parseSRV(rdata_text);
      if (!srv) break;
      return typed(*srv);
    }
    case QType::txt: {
      auto strings = text::parseTxt(rdata_text);
      if (!strings) break;
      // The character-strings are made from the text, not views of it: the
      // record owns them.
      auto owned = std::make_shared<const std::vector<uint8_t>>(std::move(*strings));
      // The view points into *owned, and data keeps a reference to it, so the octets live as long
      // as the RData.
      RData data(TXT{OctetView(*owned)});
      data.owned = std::move(owned);
      return std::optional<RData>(std::move(data));
    }
    // Other types read successfully as text only, without being checked.
    default: return std::optional<RData>();
  }
  return Error::InvalidRdata;
}

Result<SOA> parseZoneSOA(std::string_view rdata_text) {
  // Exactly seven tokens; an eighth is an error.
  Tokens tokens(rdata_text);
  std::string_view f[7];
  for (auto& field : f) {
    if (!tokens.next(field)) return Error::InvalidRdata;
  }
  std::string_view extra;
  if (tokens.next(extra)) return Error::InvalidRdata;

  // Read with DnsName::fromStr rather than makeFqdn, so these names are never completed with the
  // origin.
  auto mname = DnsName::fromStr(f[0]);
  auto rname = DnsName::fromStr(f[1]);
  // The serial takes no unit letters; the four timers do, so "1h" gives 3600.
  auto serial = text::parseIntOrError<uint32_t>(f[2]);
  if (!mname || !rname || !serial) return Error::InvalidRdata;
  uint32_t timers[4];
  for (size_t i = 0; i < 4; ++i) {
    auto t = parseTtl(f[3 + i]);
    if (!t) return Error::InvalidRdata;
    timers[i] = *t;
  }
  SOA soa{};
  soa.mname = *mname;
  soa.rname = *rname;
  soa.serial = *serial;
  soa.refresh = timers[0];
  soa.retry = timers[1];
  soa.expire = timers[2];
  soa.minimum = timers[3];
  return soa;
}

}  // namespace zone
