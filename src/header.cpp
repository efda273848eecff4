#include "header.h"

#include "number.h"

namespace qtype {

namespace {

constexpr bool ascending() {
  for (size_t i = 1; i < name_map.size(); ++i) {
    if (name_map[i - 1].qtype >= name_map[i].qtype) return false;
  }
  return true;
}
static_assert(ascending(), "the type list is kept in ascending numeric order");

// The enumerator is the mnemonic in lower case.
constexpr bool sameFolded(std::string_view enumerator, std::string_view mnemonic) {
  if (enumerator.size() != mnemonic.size()) return false;
  for (size_t i = 0; i < enumerator.size(); ++i) {
    const char m = mnemonic[i];
    if (enumerator[i] != ((m >= 'A' && m <= 'Z') ? static_cast<char>(m + 0x20) : m)) return false;
  }
  return true;
}
#define DNS_QTYPE_SPELLING(id, mnemonic, number) \
  static_assert(sameFolded(#id, #mnemonic), "enumerator and mnemonic differ");
DNS_QTYPES(DNS_QTYPE_SPELLING)
#undef DNS_QTYPE_SPELLING

}  // namespace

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
  // The generic form TYPE<n>; the digits are read as written. A type number
  // takes a leading "+" and single "_" between digits, narrower than the
  // shared reader, which also reads "-0" and runs of "_".
  if (token.size() >= 5 && up.substr(0, 4) == "TYPE") {
    const std::string_view digits = token.substr(4);
    if (digits.front() == '-' || digits.find("__") != std::string_view::npos) return std::nullopt;
    auto n = number::parseUnsigned<uint16_t>(digits);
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
