/*
 * Turns raw records, fixture zone files and PEM keys into what DNSSEC tests need. RecordSet puts
 * records into the answer section of one packet and parses it with DnsMessage::parse. It keeps the
 * packet alive beside the message because the parsed RDATA refers into it. The signing helpers use
 * OpenSSL's one-shot EVP signing for Ed25519 and RSA SHA-256, and base64 decodes key text. Every
 * failure ends in fail(), which aborts, so callers never receive a partial result.
 */
#include "dnssec_records.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "packet.h"

namespace test_support {

namespace {

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "dnssec test records: %s\n", what.c_str());
  std::abort();
}

}  // namespace

// All records go into the answer section of a response (0x84 sets QR and AA), so the resolver's
// own parser reads them.
RecordSet::RecordSet(const std::vector<RawRecord>& raw) {
  PacketBuilder b(1);
  b.flags(0x84);
  for (const RawRecord& r : raw) {
    b.record(1, wireName(r.owner), r.type, r.rclass, r.ttl, r.rdata);
  }
  // Shared pointers let copies of the set share one packet. packet_ is declared before msg_, so
  // the message is destroyed first.
  packet_ = std::make_shared<Bytes>(b.bytes());
  auto msg = DnsMessage::parse(*packet_);
  if (!msg) fail("records do not parse: " + std::string(errorName(msg.error())));
  msg_ = std::make_shared<DnsMessage>(std::move(*msg));
}

RecordSet RecordSet::fromFixture(std::string_view relative_path) {
  const std::string path =
      std::string(DNS_SOURCE_DIR) + "/tests/fixtures/" + std::string(relative_path);
  std::ifstream in(path);
  if (!in.good()) fail("cannot read " + path);
  std::vector<RawRecord> raw;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == ';') continue;
    std::istringstream fields(line);
    RawRecord r;
    std::string rclass, type, generic, hex_text;
    size_t length = 0;
    // The hex is read as one token with no spaces inside, and it must decode to exactly LENGTH
    // octets. Example: "TYPE48" gives type 48 from the digits after "TYPE".
    fields >> r.owner >> r.ttl >> rclass >> type >> generic >> length >> hex_text;
    if (rclass != "IN" || type.rfind("TYPE", 0) != 0 || generic != "\\#") fail("bad line: " + line);
    r.type = static_cast<uint16_t>(std::stoul(type.substr(4)));
    r.rdata = hex(hex_text);
    if (r.rdata.size() != length) fail("bad length: " + line);
    raw.push_back(std::move(r));
  }
  return RecordSet(raw);
}

std::vector<DnsRecord> RecordSet::rrset(std::string_view owner, QType type) const {
  const DnsName name = dn(owner);
  std::vector<DnsRecord> out;
  for (const DnsRecord& r : all()) {
    if (r.rtype == type && r.name.eql(name)) out.push_back(r);
  }
  return out;
}

RRSIG RecordSet::rrsig(std::string_view owner, QType covered) const {
  // type_covered is compared as a numeric type, and the first match in file order is returned.
  for (const DnsRecord& r : rrset(owner, QType::rrsig)) {
    const RRSIG* sig = r.data.getIf<RRSIG>();
    if (sig != nullptr && sig->type_covered == static_cast<uint16_t>(covered)) return *sig;
  }
  fail("no RRSIG at " + std::string(owner));
}

DNSKEY RecordSet::dnskey(std::string_view owner) const {
  for (const DnsRecord& r : rrset(owner, QType::dnskey)) {
    if (const DNSKEY* key = r.data.getIf<RDataTag::dnskey>()) return *key;
  }
  fail("no DNSKEY at " + std::string(owner));
}

namespace {

EVP_PKEY* ed25519Key(std::span<const uint8_t> seed) {
  // The seed is used as the raw private key; a seed OpenSSL rejects aborts the run.
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
  if (key == nullptr) fail("bad Ed25519 seed");
  return key;
}

}  // namespace

Bytes ed25519Sign(std::span<const uint8_t> seed, std::span<const uint8_t> message) {
  EVP_PKEY* key = ed25519Key(seed);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Bytes sig(64);
  size_t len = sig.size();
  // Ed25519 takes no digest (null) and signs in a single call; its signatures are 64 octets.
  if (ctx == nullptr || EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) != 1 ||
      EVP_DigestSign(ctx, sig.data(), &len, message.data(), message.size()) != 1) {
    fail("Ed25519 signing failed");
  }
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return sig;
}

Bytes ed25519Public(std::span<const uint8_t> seed) {
  EVP_PKEY* key = ed25519Key(seed);
  Bytes pub(32);
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key, pub.data(), &len) != 1) fail("no Ed25519 public key");
  EVP_PKEY_free(key);
  return pub;
}

namespace {

EVP_PKEY* pemKey(std::string_view relative_path) {
  const std::string path =
      std::string(DNS_SOURCE_DIR) + "/tests/fixtures/" + std::string(relative_path);
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) fail("cannot read " + path);
  EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (key == nullptr) fail("no key in " + path);
  return key;
}

Bytes bigNumber(EVP_PKEY* key, const char* name) {
  BIGNUM* n = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &n) != 1) fail(std::string("no RSA ") + name);
  // BN_bn2bin writes big-endian with no leading zeros, so out has the minimal length.
  Bytes out(static_cast<size_t>(BN_num_bytes(n)));
  BN_bn2bin(n, out.data());
  BN_free(n);
  return out;
}

}  // namespace

Bytes rsaPublicDnskey(std::string_view relative_path) {
  EVP_PKEY* key = pemKey(relative_path);
  const Bytes e = bigNumber(key, OSSL_PKEY_PARAM_RSA_E);
  const Bytes n = bigNumber(key, OSSL_PKEY_PARAM_RSA_N);
  EVP_PKEY_free(key);
  Bytes out;
  // RFC 3110 puts the exponent length first: one octet if below 256, otherwise a zero octet and
  // then a 16-bit length. Example: exponent 65537 is 3 octets, giving 03 01 00 01 before the
  // modulus.
  if (e.size() < 256) {
    out.push_back(static_cast<uint8_t>(e.size()));
  } else {
    out = {0, static_cast<uint8_t>(e.size() >> 8), static_cast<uint8_t>(e.size())};
  }
  out.insert(out.end(), e.begin(), e.end());
  out.insert(out.end(), n.begin(), n.end());
  return out;
}

Bytes rsaSha256Sign(std::string_view relative_path, std::span<const uint8_t> message) {
  EVP_PKEY* key = pemKey(relative_path);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t len = 0;
  // This first DigestSign call, with null output, only reports the maximum signature size.
  if (ctx == nullptr || EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(ctx, nullptr, &len, message.data(), message.size()) != 1) {
    fail("RSA signing failed");
  }
  Bytes sig(len);
  if (EVP_DigestSign(ctx, sig.data(), &len, message.data(), message.size()) != 1) {
    fail("RSA signing failed");
  }
  // Trimmed to the length actually written.
  sig.resize(len);
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return sig;
}

Bytes base64(std::string_view text) {
  std::string clean;
  for (char c : text) {
    if (c != ' ' && c != '\n' && c != '\t') clean += c;
  }
  if (clean.size() % 4 != 0) fail("bad base64 " + clean);
  // EVP_DecodeBlock turns each 4 characters into 3 octets and counts padding as zero octets, so
  // trailing '=' characters are subtracted afterwards. Example: "AQ==" decodes to 3 octets, minus
  // 2 for padding, leaving 1.
  Bytes out(clean.size() / 4 * 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(clean.data()),
                                static_cast<int>(clean.size()));
  if (n < 0) fail("bad base64 " + clean);
  size_t pad = 0;
  while (pad < clean.size() && clean[clean.size() - 1 - pad] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

}  // namespace test_support
