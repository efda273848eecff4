#include "dnssec/crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace dnssec::crypto {

namespace {

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const noexcept { Free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;
using EcdsaSigPtr = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG, ECDSA_SIG_free>>;

using MdPtr = std::unique_ptr<EVP_MD, Deleter<EVP_MD, EVP_MD_free>>;

// The digests fetched from the provider once: handing libcrypto its
// built-in EVP_sha256() and the like makes every start fetch again, which
// takes a lock and a name lookup each time. Null when a fetch failed, and
// then every start fails.
const EVP_MD* mdOf(DigestKind kind) noexcept {
  static const std::array<MdPtr, 4> fetched = {
      MdPtr(EVP_MD_fetch(nullptr, "SHA1", nullptr)),
      MdPtr(EVP_MD_fetch(nullptr, "SHA256", nullptr)),
      MdPtr(EVP_MD_fetch(nullptr, "SHA384", nullptr)),
      MdPtr(EVP_MD_fetch(nullptr, "SHA512", nullptr)),
  };
  return fetched[static_cast<size_t>(kind)].get();
}

// A failed check leaves reasons on the thread's error queue; they say
// nothing the result does not, and must not pile up on a long-lived worker.
template <typename T>
T quiet(T result) noexcept {
  ERR_clear_error();
  return result;
}

// Builds a public key from parameters; a key the provider refuses is not
// a usable key.
Result<PkeyPtr> keyFromParams(const char* type, OSSL_PARAM* params) noexcept {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  if (!ctx) return quiet(Error::OutOfMemory);
  if (EVP_PKEY_fromdata_init(ctx.get()) != 1) return quiet(Error::OpenSSLError);
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1 || raw == nullptr) {
    return quiet(Error::InvalidPublicKey);
  }
  return PkeyPtr(raw);
}

Result<PkeyPtr> rsaKey(const PublicKey& key) noexcept {
  BnPtr n(BN_bin2bn(key.key.data(), static_cast<int>(key.key.size()), nullptr));
  BnPtr e(BN_bin2bn(key.exponent.data(), static_cast<int>(key.exponent.size()), nullptr));
  if (!n || !e) return quiet(Error::OutOfMemory);
  if (BN_is_zero(n.get()) || BN_is_zero(e.get())) return Error::InvalidPublicKey;
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!bld) return quiet(Error::OutOfMemory);
  if (OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
    return quiet(Error::OutOfMemory);
  }
  ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
  if (!params) return quiet(Error::OutOfMemory);
  return keyFromParams("RSA", params.get());
}

Result<PkeyPtr> ecKey(const char* group, size_t coordinate, const PublicKey& key) noexcept {
  if (key.key.size() != 2 * coordinate) return Error::InvalidPublicKey;
  // The uncompressed point form: 04, x, y.
  std::array<uint8_t, 1 + 2 * 48> point{};
  point[0] = 0x04;
  std::copy(key.key.begin(), key.key.end(), point.begin() + 1);
  std::array<OSSL_PARAM, 3> params = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(group), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), 1 + 2 * coordinate),
      OSSL_PARAM_construct_end(),
  };
  return keyFromParams("EC", params.data());
}

// r and s, big-endian halves, as the DER structure libcrypto verifies.
Result<std::vector<uint8_t>> ecdsaDer(OctetView signature) noexcept {
  const size_t half = signature.size() / 2;
  BnPtr r(BN_bin2bn(signature.data(), static_cast<int>(half), nullptr));
  BnPtr s(BN_bin2bn(signature.data() + half, static_cast<int>(half), nullptr));
  EcdsaSigPtr sig(ECDSA_SIG_new());
  if (!r || !s || !sig) return quiet(Error::OutOfMemory);
  if (ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) return quiet(Error::OpenSSLError);
  (void)r.release();
  (void)s.release();
  unsigned char* der = nullptr;
  const int len = i2d_ECDSA_SIG(sig.get(), &der);
  if (len <= 0 || der == nullptr) return quiet(Error::OutOfMemory);
  std::vector<uint8_t> out;
  const Status copied = guardAllocation([&] { out.assign(der, der + len); });
  OPENSSL_free(der);
  DNS_TRY(copied);
  return out;
}

// A public key made ready for checks. Turning the octets into a libcrypto
// key, and for RSA the Montgomery form of the modulus that the key keeps
// once computed, cost as much as a check or more, while a zone's few keys
// sign many RRsets. The key is only another encoding of its octets: keeping
// it decides nothing about whether those octets are trusted.
struct ReadyKey {
  Scheme scheme{};
  size_t exponent_len = 0;
  std::vector<uint8_t> octets;  // the exponent, then the key
  PkeyPtr pkey;
  // Set up for checks over a digest, with RSA's padding and digest; null
  // for Ed25519, whose checks take the message.
  PkeyCtxPtr verify_ctx;
  uint64_t last_use = 0;

  bool holds(Scheme s, const PublicKey& key) const noexcept {
    return scheme == s && exponent_len == key.exponent.size() &&
           octets.size() == key.exponent.size() + key.key.size() &&
           std::equal(key.exponent.begin(), key.exponent.end(), octets.begin()) &&
           std::equal(key.key.begin(), key.key.end(), octets.begin() + exponent_len);
  }
};

Result<PkeyPtr> parseKey(Scheme scheme, const PublicKey& key) noexcept {
  switch (scheme) {
    case Scheme::rsa_pkcs1_sha256:
    case Scheme::rsa_pkcs1_sha512: return rsaKey(key);
    case Scheme::ecdsa_p256_sha256: return ecKey("P-256", 32, key);
    case Scheme::ecdsa_p384_sha384: return ecKey("P-384", 48, key);
    case Scheme::ed25519: {
      if (key.key.size() != 32) return Error::InvalidPublicKey;
      PkeyPtr pkey(
          EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
      if (!pkey) return quiet(Error::InvalidPublicKey);
      return pkey;
    }
  }
  return Error::OpenSSLError;
}

Result<ReadyKey> makeReady(Scheme scheme, const PublicKey& key) noexcept {
  auto pkey = parseKey(scheme, key);
  if (!pkey) return pkey.error();
  ReadyKey ready;
  DNS_TRY(guardAllocation([&] {
    ready.octets.reserve(key.exponent.size() + key.key.size());
    ready.octets.assign(key.exponent.begin(), key.exponent.end());
    ready.octets.insert(ready.octets.end(), key.key.begin(), key.key.end());
  }));
  ready.scheme = scheme;
  ready.exponent_len = key.exponent.size();
  ready.pkey = std::move(*pkey);
  if (scheme == Scheme::ed25519) return ready;
  ready.verify_ctx.reset(EVP_PKEY_CTX_new_from_pkey(nullptr, ready.pkey.get(), nullptr));
  if (!ready.verify_ctx) return quiet(Error::OutOfMemory);
  if (EVP_PKEY_verify_init(ready.verify_ctx.get()) != 1) return quiet(Error::OpenSSLError);
  if (scheme == Scheme::rsa_pkcs1_sha256 || scheme == Scheme::rsa_pkcs1_sha512) {
    const EVP_MD* md =
        mdOf(scheme == Scheme::rsa_pkcs1_sha256 ? DigestKind::sha256 : DigestKind::sha512);
    if (md == nullptr ||
        EVP_PKEY_CTX_set_rsa_padding(ready.verify_ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_CTX_set_signature_md(ready.verify_ctx.get(), md) != 1) {
      return quiet(Error::OpenSSLError);
    }
  }
  return ready;
}

// The keys this thread checked with most recently. One per thread: no
// lock, and no libcrypto context is ever used by two threads.
class KeyCache {
 public:
  static constexpr size_t kCapacity = 32;

  // The ready key for these octets, made and kept when missing (replacing
  // the one used least recently once full). A key that cannot be made is
  // not kept: its error comes back each time. Errors as makeReady.
  Result<ReadyKey*> get(Scheme scheme, const PublicKey& key) noexcept {
    ++uses_;
    for (ReadyKey& k : keys_) {
      if (k.holds(scheme, key)) {
        k.last_use = uses_;
        return &k;
      }
    }
    auto made = makeReady(scheme, key);
    if (!made) return made.error();
    made->last_use = uses_;
    if (keys_.size() < kCapacity) {
      DNS_TRY(guardAllocation([&] { keys_.push_back(std::move(*made)); }));
      return &keys_.back();
    }
    auto oldest = std::min_element(
        keys_.begin(), keys_.end(),
        [](const ReadyKey& a, const ReadyKey& b) { return a.last_use < b.last_use; });
    *oldest = std::move(*made);
    return &*oldest;
  }

 private:
  std::vector<ReadyKey> keys_;
  uint64_t uses_ = 0;
};

thread_local KeyCache key_cache;

Result<bool> outcome(int rc) noexcept {
  if (rc == 1) return true;
  if (rc == 0) return quiet(false);
  return quiet(Error::OpenSSLError);
}

// Verifies a signature over an already computed digest.
Result<bool> verifyDigest(ReadyKey& key, OctetView digest, OctetView signature) noexcept {
  return outcome(EVP_PKEY_verify(key.verify_ctx.get(), signature.data(), signature.size(),
                                 digest.data(), digest.size()));
}

Result<bool> verifyEd25519(ReadyKey& key, OctetView message, OctetView signature) noexcept {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx) return quiet(Error::OutOfMemory);
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.pkey.get()) != 1) {
    return quiet(Error::OpenSSLError);
  }
  return outcome(EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                                  message.size()));
}

}  // namespace

void Digest::CtxFree::operator()(evp_md_ctx_st* ctx) const noexcept { EVP_MD_CTX_free(ctx); }

Result<Digest> Digest::start(DigestKind kind) noexcept {
  std::unique_ptr<evp_md_ctx_st, CtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx) return quiet(Error::OutOfMemory);
  if (EVP_DigestInit_ex(ctx.get(), mdOf(kind), nullptr) != 1) return quiet(Error::OpenSSLError);
  return Digest(std::move(ctx), kind);
}

void Digest::update(OctetView octets) noexcept {
  if (failed_ || octets.empty()) return;
  if (EVP_DigestUpdate(ctx_.get(), octets.data(), octets.size()) != 1) failed_ = true;
}

Result<std::vector<uint8_t>> Digest::finish() noexcept {
  if (failed_ || !ctx_) return quiet(Error::OpenSSLError);
  std::vector<uint8_t> out;
  DNS_TRY(guardAllocation([&] { out.resize(digestSize(kind_)); }));
  unsigned int len = 0;
  const int rc = EVP_DigestFinal_ex(ctx_.get(), out.data(), &len);
  ctx_.reset();
  if (rc != 1 || len != out.size()) return quiet(Error::OpenSSLError);
  return out;
}

Result<std::vector<uint8_t>> digest(DigestKind kind, OctetView octets) noexcept {
  auto state = Digest::start(kind);
  if (!state) return state.error();
  state->update(octets);
  return state->finish();
}

Result<bool> verify(Scheme scheme, const PublicKey& key, OctetView input,
                    OctetView signature) noexcept {
  auto ready = key_cache.get(scheme, key);
  if (!ready) return ready.error();
  switch (scheme) {
    case Scheme::rsa_pkcs1_sha256:
    case Scheme::rsa_pkcs1_sha512: return verifyDigest(**ready, input, signature);
    case Scheme::ecdsa_p256_sha256:
    case Scheme::ecdsa_p384_sha384: {
      const size_t coordinate = scheme == Scheme::ecdsa_p256_sha256 ? 32 : 48;
      if (signature.size() != 2 * coordinate) return Error::InvalidSignature;
      auto der = ecdsaDer(signature);
      if (!der) return der.error();
      return verifyDigest(**ready, input, *der);
    }
    case Scheme::ed25519: return verifyEd25519(**ready, input, signature);
  }
  return Error::OpenSSLError;
}

}  // namespace dnssec::crypto
