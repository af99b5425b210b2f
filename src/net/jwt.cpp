/*
 * Turns a PEM key and a few claims into a compact signed token of three Base64URL parts joined by
 * dots. The key is parsed first because its type decides the alg written into the header, and the
 * header is part of the text that gets signed. OpenSSL signs that text in two calls, one for the
 * size and one for the bytes; an ECDSA result is then rewritten from DER to fixed width. OpenSSL
 * objects sit in unique_ptrs, so early error returns free them too.
 */
#include "net/jwt.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>

#include <memory>

#include "base/json.h"
#include "net/oauth_encoding.h"

namespace tev {
namespace {

struct BIODeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct PKeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MDCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct ECSigDeleter {
  void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};

// OpenSSL's error queue may hold parts of the key's text; it is dropped, never quoted.
Error keyError(std::string text) {
  ERR_clear_error();
  return Error(std::move(text));
}

// JWS wants R||S, each 32 bytes, where OpenSSL signs in DER.
Result<std::string> derToRawP256(const std::string& der) {
  // d2i_ECDSA_SIG moves the pointer it is given past what it read, so it gets this local copy.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<ECDSA_SIG, ECSigDeleter> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
  if (!sig) return keyError("cannot read the ECDSA signature");
  // Both numbers stay owned by sig: they must not be freed here, nor used once sig is gone.
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  ECDSA_SIG_get0(sig.get(), &r, &s);
  std::string raw(64, '\0');
  // DER drops leading zero bytes, so a number can be shorter than 32 bytes. It is padded on the
  // left: a 31-byte r becomes one zero byte and then its 31 bytes, and s still starts at offset
  // 32. A number too large for 32 bytes fails the call.
  if (BN_bn2binpad(r, reinterpret_cast<unsigned char*>(raw.data()), 32) != 32 ||
      BN_bn2binpad(s, reinterpret_cast<unsigned char*>(raw.data()) + 32, 32) != 32)
    return keyError("cannot write the ECDSA signature");
  return raw;
}

}  // namespace

Result<std::string> SignClientAssertion(std::string_view privateKeyPEM, const std::string& clientID,
                                        const std::string& audience, std::chrono::system_clock::time_point now) {
  // The BIO reads the caller's bytes in place without a copy, so privateKeyPEM must stay valid
  // until the key is parsed.
  std::unique_ptr<BIO, BIODeleter> bio(BIO_new_mem_buf(privateKeyPEM.data(), static_cast<int>(privateKeyPEM.size())));
  if (!bio) return keyError("private key: out of memory");
  std::unique_ptr<EVP_PKEY, PKeyDeleter> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return keyError("private key: not a PEM private key without a passphrase");

  std::string alg;
  if (EVP_PKEY_base_id(key.get()) == EVP_PKEY_RSA) {
    alg = "RS256";
  } else if (EVP_PKEY_base_id(key.get()) == EVP_PKEY_EC) {
    char group[64] = {0};
    size_t len = 0;
    if (EVP_PKEY_get_group_name(key.get(), group, sizeof group, &len) != 1 || std::string_view(group, len) != SN_X9_62_prime256v1)
      return keyError("private key: an EC key must be on curve P-256 (ES256)");
    alg = "ES256";
  } else {
    return keyError("private key: only RSA (RS256) and EC P-256 (ES256) keys can sign");
  }

  auto jti = RandomBytes(16);
  if (!jti) return jti.error().Wrap("client assertion");
  long long iat = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  json header = {{"alg", alg}, {"typ", "JWT"}};
  json claims = {{"iss", clientID}, {"sub", clientID}, {"aud", audience}, {"jti", Base64URL(*jti)},
                 {"iat", iat}, {"exp", iat + 300}};
  std::string signingInput = Base64URL(WriteJSON(header)) + "." + Base64URL(WriteJSON(claims));

  std::unique_ptr<EVP_MD_CTX, MDCtxDeleter> ctx(EVP_MD_CTX_new());
  size_t sigLen = 0;
  // With a null output buffer, EVP_DigestSign only reports the largest size the signature can
  // have.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &sigLen, reinterpret_cast<const unsigned char*>(signingInput.data()),
                     signingInput.size()) != 1)
    return keyError("client assertion: cannot sign with the private key");
  std::string sig(sigLen, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &sigLen,
                     reinterpret_cast<const unsigned char*>(signingInput.data()), signingInput.size()) != 1)
    return keyError("client assertion: cannot sign with the private key");
  // A DER signature is often shorter than the size first reported, for example 70 bytes where 72
  // were allowed; the unused tail must not be encoded with it.
  sig.resize(sigLen);
  if (alg == "ES256") {
    auto raw = derToRawP256(sig);
    if (!raw) return raw.error().Wrap("client assertion");
    sig = std::move(*raw);
  }
  return signingInput + "." + Base64URL(sig);
}

}  // namespace tev
