#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "hex.h"
#include "record.h"

// Signed records for DNSSEC tests: zones signed by an independent signer
// (tests/fixtures/dnssec/) and records made by hand, all read the way the
// resolver reads an answer (through DnsMessage::parse, RDATA as views).
namespace test_support {

struct RawRecord {
  std::string owner;  // dotted text
  uint16_t type = 0;
  uint16_t rclass = 1;
  uint32_t ttl = 3600;
  Bytes rdata;
};

// Parsed records whose packet lives as long as the set (and its copies).
class RecordSet {
 public:
  explicit RecordSet(const std::vector<RawRecord>& raw);
  // A zone below tests/fixtures/ written one record a line in the generic
  // form: "OWNER TTL CLASS TYPEnn \# LENGTH HEX".
  static RecordSet fromFixture(std::string_view relative_path);

  const std::vector<DnsRecord>& all() const { return msg_->records; }
  // The records of one owner (ASCII case ignored) and type, in file order.
  std::vector<DnsRecord> rrset(std::string_view owner, QType type) const;
  // The first RRSIG of the owner covering `covered`; aborts when none.
  RRSIG rrsig(std::string_view owner, QType covered) const;
  // The first DNSKEY of the owner; aborts when none.
  DNSKEY dnskey(std::string_view owner) const;

 private:
  std::shared_ptr<Bytes> packet_;
  std::shared_ptr<DnsMessage> msg_;
};

// An Ed25519 signature of `message` by the key with the 32-octet `seed`,
// and that key's public half.
Bytes ed25519Sign(std::span<const uint8_t> seed, std::span<const uint8_t> message);
Bytes ed25519Public(std::span<const uint8_t> seed);

// An RSA key from a PEM file below tests/fixtures/: its public half in the
// DNSKEY form of RFC 3110, and PKCS #1 v1.5 SHA-256 signatures by it.
Bytes rsaPublicDnskey(std::string_view relative_path);
Bytes rsaSha256Sign(std::string_view relative_path, std::span<const uint8_t> message);

// Octets from base64 text (blanks skipped); bad text aborts.
Bytes base64(std::string_view text);

}  // namespace test_support
