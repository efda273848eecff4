#include "dnssec/crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <array>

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

const EVP_MD* mdOf(DigestKind kind) noexcept {
  switch (kind) {
    case DigestKind::sha1: return EVP_sha1();
    case DigestKind::sha256: return EVP_sha256();
    case DigestKind::sha384: return EVP_sha384();
    case DigestKind::sha512: return EVP_sha512();
  }
  return nullptr;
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
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                        1 + 2 * coordinate),
      OSSL_PARAM_construct_end(),
  };
  return keyFromParams("EC", params.data());
}

// r and s, big-endian halves, as the DER structure libcrypto verifies.
Result<std::vector<uint8_t>> ecdsaDer(Octets signature) noexcept {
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
  try {
    out.assign(der, der + len);
  } catch (const std::bad_alloc&) {
    OPENSSL_free(der);
    return Error::OutOfMemory;
  }
  OPENSSL_free(der);
  return out;
}

// Verifies a signature over an already computed digest.
Result<bool> verifyDigest(EVP_PKEY* pkey, const EVP_MD* rsa_md, Octets digest,
                          Octets signature) noexcept {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr));
  if (!ctx) return quiet(Error::OutOfMemory);
  if (EVP_PKEY_verify_init(ctx.get()) != 1) return quiet(Error::OpenSSLError);
  if (rsa_md != nullptr) {
    if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_CTX_set_signature_md(ctx.get(), rsa_md) != 1) {
      return quiet(Error::OpenSSLError);
    }
  }
  const int rc = EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), digest.data(),
                                 digest.size());
  if (rc == 1) return true;
  if (rc == 0) return quiet(false);
  return quiet(Error::OpenSSLError);
}

Result<bool> verifyEd25519(const PublicKey& key, Octets message, Octets signature) noexcept {
  if (key.key.size() != 32) return Error::InvalidPublicKey;
  PkeyPtr pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
  if (!pkey) return quiet(Error::InvalidPublicKey);
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx) return quiet(Error::OutOfMemory);
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return quiet(Error::OpenSSLError);
  }
  const int rc =
      EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size());
  if (rc == 1) return true;
  if (rc == 0) return quiet(false);
  return quiet(Error::OpenSSLError);
}

}  // namespace

void Digest::CtxFree::operator()(evp_md_ctx_st* ctx) const noexcept { EVP_MD_CTX_free(ctx); }

Result<Digest> Digest::start(DigestKind kind) noexcept {
  std::unique_ptr<evp_md_ctx_st, CtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx) return quiet(Error::OutOfMemory);
  if (EVP_DigestInit_ex(ctx.get(), mdOf(kind), nullptr) != 1) return quiet(Error::OpenSSLError);
  return Digest(std::move(ctx), kind);
}

void Digest::update(Octets octets) noexcept {
  if (failed_ || octets.empty()) return;
  if (EVP_DigestUpdate(ctx_.get(), octets.data(), octets.size()) != 1) failed_ = true;
}

Result<std::vector<uint8_t>> Digest::finish() noexcept {
  if (failed_ || !ctx_) return quiet(Error::OpenSSLError);
  std::vector<uint8_t> out;
  try {
    out.resize(digestSize(kind_));
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  unsigned int len = 0;
  const int rc = EVP_DigestFinal_ex(ctx_.get(), out.data(), &len);
  ctx_.reset();
  if (rc != 1 || len != out.size()) return quiet(Error::OpenSSLError);
  return out;
}

Result<std::vector<uint8_t>> digest(DigestKind kind, Octets octets) noexcept {
  auto state = Digest::start(kind);
  if (!state) return state.error();
  state->update(octets);
  return state->finish();
}

Result<bool> verify(Scheme scheme, const PublicKey& key, Octets input, Octets signature) noexcept {
  switch (scheme) {
    case Scheme::rsa_pkcs1_sha256:
    case Scheme::rsa_pkcs1_sha512: {
      auto pkey = rsaKey(key);
      if (!pkey) return pkey.error();
      const EVP_MD* md = scheme == Scheme::rsa_pkcs1_sha256 ? EVP_sha256() : EVP_sha512();
      return verifyDigest(pkey->get(), md, input, signature);
    }
    case Scheme::ecdsa_p256_sha256:
    case Scheme::ecdsa_p384_sha384: {
      const bool p256 = scheme == Scheme::ecdsa_p256_sha256;
      const size_t coordinate = p256 ? 32 : 48;
      auto pkey = ecKey(p256 ? "P-256" : "P-384", coordinate, key);
      if (!pkey) return pkey.error();
      if (signature.size() != 2 * coordinate) return Error::InvalidSignature;
      auto der = ecdsaDer(signature);
      if (!der) return der.error();
      return verifyDigest(pkey->get(), nullptr, input, *der);
    }
    case Scheme::ed25519:
      return verifyEd25519(key, input, signature);
  }
  return Error::OpenSSLError;
}

}  // namespace dnssec::crypto
