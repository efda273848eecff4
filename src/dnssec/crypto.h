#pragma once

// The one door to libcrypto for DNSSEC: a streaming digest and a single
// signature check. Nothing else in the validator includes OpenSSL headers.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "octets.h"
#include "result.h"

struct evp_md_ctx_st;

namespace dnssec::crypto {

enum class DigestKind : uint8_t { sha1, sha256, sha384, sha512 };

// Octets of the digest kind's output.
constexpr size_t digestSize(DigestKind kind) noexcept {
  switch (kind) {
    case DigestKind::sha1: return 20;
    case DigestKind::sha256: return 32;
    case DigestKind::sha384: return 48;
    case DigestKind::sha512: return 64;
  }
  return 0;
}

// A hash state fed piece by piece; an octet sink for the signed data.
class Digest {
 public:
  // OutOfMemory, OpenSSLError.
  static Result<Digest> start(DigestKind kind) noexcept;

  Digest(Digest&&) noexcept = default;
  Digest& operator=(Digest&&) noexcept = default;

  // Feeding never fails loudly: a failed update makes finish fail.
  void update(OctetView octets) noexcept;
  // The digest (digestSize octets); the state cannot be fed afterwards.
  // OpenSSLError when any update or the final step failed.
  Result<std::vector<uint8_t>> finish() noexcept;

 private:
  struct CtxFree {
    void operator()(evp_md_ctx_st* ctx) const noexcept;
  };
  Digest(std::unique_ptr<evp_md_ctx_st, CtxFree> ctx, DigestKind kind) noexcept
      : ctx_(std::move(ctx)), kind_(kind) {}

  std::unique_ptr<evp_md_ctx_st, CtxFree> ctx_;
  DigestKind kind_;
  bool failed_ = false;
};

// One-shot digest of `octets`; errors as Digest.
Result<std::vector<uint8_t>> digest(DigestKind kind, OctetView octets) noexcept;

enum class Scheme : uint8_t {
  rsa_pkcs1_sha256,   // input: the SHA-256 digest
  rsa_pkcs1_sha512,   // input: the SHA-512 digest
  ecdsa_p256_sha256,  // input: the SHA-256 digest
  ecdsa_p384_sha384,  // input: the SHA-384 digest
  ed25519,            // input: the message itself
};

// The public key as each scheme takes it: RSA the big-endian modulus and
// exponent; ECDSA the big-endian x and y coordinates (exponent empty);
// Ed25519 the 32-octet encoding in `key` alone.
struct PublicKey {
  OctetView key;
  OctetView exponent;
};

// Verifies `signature` over `input`. RSA signatures are PKCS #1 v1.5 over a
// DigestInfo; ECDSA signatures are r then s, each as long as a coordinate.
// True or false; InvalidPublicKey (no usable key: an ECDSA point off the
// curve, a zero RSA modulus), OpenSSLError, OutOfMemory.
Result<bool> verify(Scheme scheme, const PublicKey& key, OctetView input,
                    OctetView signature) noexcept;

}  // namespace dnssec::crypto
