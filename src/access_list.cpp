/*
 * Builds and applies client access lists whose networks are all held as 16 octets plus a prefix
 * length. An IPv4 network is kept in its IPv4-mapped form, with 96 added to its prefix and a v4
 * flag set. defaults() and parse() fill the list; allows() puts an AF_INET client into the same
 * mapped form and tests it only against networks whose flag matches the family the client arrived
 * in. Because parse clears every bit past a prefix, inNetwork can compare the last partial octet
 * against the stored one without masking that side.
 */
#include "access_list.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "ascii.h"
#include "ipv4_text.h"
#include "number.h"

namespace {

constexpr uint8_t mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Compares the prefix's whole octets first, then the top bits of the next octet: prefix 12 gives
// one whole octet and a mask of 0xf0. Prefix 128 returns after the memcmp, before octet 16 would
// be read.
bool inNetwork(const std::array<uint8_t, 16>& address, const std::array<uint8_t, 16>& network,
               uint8_t prefix) noexcept {
  const size_t whole = prefix / 8;
  if (std::memcmp(address.data(), network.data(), whole) != 0) return false;
  const unsigned rest = prefix % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (address[whole] & mask) == network[whole];
}

// A prefix length: decimal digits alone, at most `max`.
std::optional<uint8_t> readPrefix(std::string_view text, unsigned max) {
  // Signs, blanks and empty text are refused here, before the numeric reader runs; values above
  // `max`, such as 33 for IPv4, are refused too.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  auto value = number::parseUnsigned<uint8_t>(text);
  if (!value || *value > max) return std::nullopt;
  return *value;
}

}  // namespace

AccessList::Network AccessList::v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint8_t prefix) {
  Network n;
  std::memcpy(n.octets.data(), mapped_prefix, sizeof mapped_prefix);
  n.octets[12] = a;
  n.octets[13] = b;
  n.octets[14] = c;
  n.octets[15] = d;
  // v4(10, 0, 0, 0, 8) gives prefix 104; parse passes 0 and adds its own length later.
  n.prefix = static_cast<uint8_t>(96 + prefix);
  n.v4 = true;
  return n;
}

AccessList AccessList::defaults() {
  AccessList list;
  list.networks_ = {
      v4(127, 0, 0, 0, 8),    v4(10, 0, 0, 0, 8),     v4(172, 16, 0, 0, 12),
      v4(192, 168, 0, 0, 16), v4(169, 254, 0, 0, 16), v4(100, 64, 0, 0, 10),
  };
  // The IPv6 entries start from all-zero octets with v4 false, giving ::1/128, fc00::/7 and
  // fe80::/10.
  Network loopback;
  loopback.octets[15] = 1;
  loopback.prefix = 128;
  Network unique_local;
  unique_local.octets[0] = 0xfc;
  unique_local.prefix = 7;
  Network link_local;
  link_local.octets[0] = 0xfe;
  link_local.octets[1] = 0x80;
  link_local.prefix = 10;
  list.networks_.push_back(loopback);
  list.networks_.push_back(unique_local);
  list.networks_.push_back(link_local);
  return list;
}

Result<AccessList> AccessList::parse(std::string_view text, std::string* bad_entry) {
  AccessList list;
  const auto refuse = [&](std::string_view entry) -> Result<AccessList> {
    if (bad_entry != nullptr) *bad_entry = std::string(entry);
    return Error::InvalidAddress;
  };
  for (;;) {
    const size_t comma = text.find(',');
    const std::string_view entry = ascii::trim(text.substr(0, comma), ascii::whitespace);
    const size_t slash = entry.find('/');
    const std::string_view host = entry.substr(0, slash);
    Network n;
    unsigned max = 128;
    if (auto o = ipv4_text::parse(host, ipv4_text::LeadingZeros::rejected)) {
      n = v4((*o)[0], (*o)[1], (*o)[2], (*o)[3], 0);
      max = 32;
    } else {
      char buffer[INET6_ADDRSTRLEN];
      // inet_pton needs a NUL-terminated string, so an empty host, or one that cannot fit the
      // buffer, is refused first.
      if (host.empty() || host.size() >= sizeof buffer) return refuse(entry);
      std::memcpy(buffer, host.data(), host.size());
      buffer[host.size()] = '\0';
      if (inet_pton(AF_INET6, buffer, n.octets.data()) != 1) return refuse(entry);
    }
    // Without a slash, the entry is a single address: /32 for IPv4 or /128 for IPv6.
    uint8_t prefix = static_cast<uint8_t>(max);
    if (slash != std::string_view::npos) {
      auto p = readPrefix(entry.substr(slash + 1), max);
      if (!p) return refuse(entry);
      prefix = *p;
    }
    // An IPv4 network's prefix counts from the end of its mapped form's.
    n.prefix = static_cast<uint8_t>(n.prefix + prefix);
    // A mapped network written as IPv6 means those IPv4 addresses.
    n.v4 = n.v4 || (n.prefix >= 96 && std::memcmp(n.octets.data(), mapped_prefix, 12) == 0);
    // Bits past the prefix say nothing.
    for (size_t bit = n.prefix; bit < 128; ++bit) {
      n.octets[bit / 8] = static_cast<uint8_t>(n.octets[bit / 8] & ~(0x80u >> (bit % 8)));
    }
    DNS_TRY(guardAllocation([&] { list.networks_.push_back(n); }));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return list;
}

bool AccessList::allows(const sockaddr& client) const noexcept {
  std::array<uint8_t, 16> address{};
  const bool v4 = client.sa_family == AF_INET;
  if (v4) {
    sockaddr_in in{};
    // The address is copied into a local struct rather than cast, so the caller's object must be
    // at least as large as its family's struct.
    std::memcpy(&in, &client, sizeof in);
    std::memcpy(address.data(), mapped_prefix, sizeof mapped_prefix);
    std::memcpy(address.data() + 12, &in.sin_addr, 4);
  } else if (client.sa_family == AF_INET6) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, &client, sizeof in6);
    std::memcpy(address.data(), &in6.sin6_addr, 16);
  } else {
    return false;
  }
  // An AF_INET6 client with a mapped source never meets the v4 networks, and an AF_INET client
  // never meets the IPv6 ones.
  return std::ranges::any_of(networks_, [&](const Network& n) {
    return n.v4 == v4 && inNetwork(address, n.octets, n.prefix);
  });
}
