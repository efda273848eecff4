#include "header.h"

#include "number.h"

namespace qtype {

const std::array<NameEntry, 65> name_map = {{
    {"A", QType::a},
    {"NS", QType::ns},
    {"CNAME", QType::cname},
    {"SOA", QType::soa},
    {"MB", QType::mb},
    {"MG", QType::mg},
    {"MR", QType::mr},
    {"PTR", QType::ptr},
    {"HINFO", QType::hinfo},
    {"MINFO", QType::minfo},
    {"MX", QType::mx},
    {"TXT", QType::txt},
    {"RP", QType::rp},
    {"AFSDB", QType::afsdb},
    {"SIG", QType::sig},
    {"KEY", QType::key},
    {"AAAA", QType::aaaa},
    {"LOC", QType::loc},
    {"SRV", QType::srv},
    {"NAPTR", QType::naptr},
    {"KX", QType::kx},
    {"CERT", QType::cert},
    {"A6", QType::a6},
    {"DNAME", QType::dname},
    {"OPT", QType::opt},
    {"APL", QType::apl},
    {"DS", QType::ds},
    {"SSHFP", QType::sshfp},
    {"IPSECKEY", QType::ipseckey},
    {"RRSIG", QType::rrsig},
    {"NSEC", QType::nsec},
    {"DNSKEY", QType::dnskey},
    {"DHCID", QType::dhcid},
    {"NSEC3", QType::nsec3},
    {"NSEC3PARAM", QType::nsec3param},
    {"TLSA", QType::tlsa},
    {"SMIMEA", QType::smimea},
    {"RKEY", QType::rkey},
    {"CDS", QType::cds},
    {"CDNSKEY", QType::cdnskey},
    {"OPENPGPKEY", QType::openpgpkey},
    {"CSYNC", QType::csync},
    {"ZONEMD", QType::zonemd},
    {"SVCB", QType::svcb},
    {"HTTPS", QType::https},
    {"SPF", QType::spf},
    {"NID", QType::nid},
    {"L32", QType::l32},
    {"L64", QType::l64},
    {"LP", QType::lp},
    {"EUI48", QType::eui48},
    {"EUI64", QType::eui64},
    {"TKEY", QType::tkey},
    {"TSIG", QType::tsig},
    {"IXFR", QType::ixfr},
    {"AXFR", QType::axfr},
    {"MAILB", QType::mailb},
    {"MAILA", QType::maila},
    {"ANY", QType::any},
    {"URI", QType::uri},
    {"CAA", QType::caa},
    {"DLV", QType::dlv},
    {"ADDR", QType::addr},
    {"ALIAS", QType::alias},
    {"LUA", QType::lua},
}};

std::optional<QType> fromStr(std::string_view token) noexcept {
  if (token.size() > 16) return std::nullopt;
  char upper[16];
  for (size_t i = 0; i < token.size(); ++i) {
    const char c = token[i];
    upper[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 0x20) : c;
  }
  const std::string_view up(upper, token.size());
  for (const NameEntry& e : name_map) {
    if (e.name == up) return e.qtype;
  }
  // The generic form TYPE<n>; the digits are read as written.
  if (token.size() >= 5 && up.substr(0, 4) == "TYPE") {
    auto n = number::parseUnsigned<uint16_t>(token.substr(4));
    if (n) return static_cast<QType>(*n);
  }
  return std::nullopt;
}

}  // namespace qtype

namespace qclass {

std::optional<QClass> fromStr(std::string_view token) noexcept {
  if (token.size() > 8) return std::nullopt;
  char upper[8];
  for (size_t i = 0; i < token.size(); ++i) {
    const char c = token[i];
    upper[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 0x20) : c;
  }
  const std::string_view up(upper, token.size());
  if (up == "IN") return QClass::in;
  if (up == "CH" || up == "CHAOS") return QClass::chaos;
  if (up == "NONE") return QClass::none;
  if (up == "ANY") return QClass::any;
  return std::nullopt;
}

}  // namespace qclass
