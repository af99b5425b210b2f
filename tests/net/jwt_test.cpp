/*
 * Checks SignClientAssertion from both ends. Supported keys must yield a token that
 * FakeAuthServer::VerifyJWT accepts with the matching public key and rejects with another, while
 * unsupported keys must yield an error that explains the refusal without repeating key text.
 * OpenSSL generates the keys while the tests run, and they are passed on as PEM strings, the form
 * the signer takes.
 */
#include "net/jwt.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

#include "fake_auth_server.h"

namespace tev {
namespace {

struct KeyPair {
  std::string privatePEM, publicPEM;
};

// Copies the text out, since the memory BIO still owns the bytes and frees them with itself.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

// A fresh key of the given kind: "RSA", "EC" with a curve, or "ED25519".
KeyPair makeKey(const char* type, const char* curve = nullptr) {
  EVP_PKEY* raw = nullptr;
  // The size is read from variable arguments as a size_t, so a plain int literal would have the
  // wrong type there.
  if (std::string(type) == "RSA") raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
  else if (curve) raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve);
  else raw = EVP_PKEY_Q_keygen(nullptr, nullptr, type);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(raw, EVP_PKEY_free);
  // EXPECT and not ASSERT: a failing ASSERT returns without a value, which cannot compile in a
  // function that returns a KeyPair.
  EXPECT_TRUE(key);
  std::unique_ptr<BIO, decltype(&BIO_free)> priv(BIO_new(BIO_s_mem()), BIO_free), pub(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PrivateKey(priv.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  PEM_write_bio_PUBKEY(pub.get(), key.get());
  return {bioText(priv.get()), bioText(pub.get())};
}

TEST(ClientAssertionTest, SignsWithRSAAndP256) {
  struct Case {
    const char* name;
    KeyPair key;
    const char* alg;
  } cases[] = {{"RSA", makeKey("RSA"), "RS256"}, {"EC P-256", makeKey("EC", "P-256"), "ES256"}};
  auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto jwt = SignClientAssertion(c.key.privatePEM, "client-1", "https://as.example/", now);
    ASSERT_TRUE(jwt.ok()) << jwt.error().message();
    nlohmann::json claims;
    auto why = testing::FakeAuthServer::VerifyJWT(*jwt, c.key.publicPEM, claims);
    ASSERT_FALSE(why) << *why;
    EXPECT_EQ(claims["iss"], "client-1");
    EXPECT_EQ(claims["sub"], "client-1");
    EXPECT_EQ(claims["aud"], "https://as.example/");
    EXPECT_EQ(claims["iat"], 1700000000);
    // Five minutes after iat: 1700000000 + 300.
    EXPECT_EQ(claims["exp"], 1700000300);
    ASSERT_TRUE(claims["jti"].is_string());
    EXPECT_GE(claims["jti"].get<std::string>().size(), 16u);
    // Same key, client, audience and time, so of the claims checked here only jti may tell the two
    // tokens apart.
    auto again = SignClientAssertion(c.key.privatePEM, "client-1", "https://as.example/", now);
    ASSERT_TRUE(again.ok());
    nlohmann::json claims2;
    ASSERT_FALSE(testing::FakeAuthServer::VerifyJWT(*again, c.key.publicPEM, claims2));
    EXPECT_NE(claims["jti"], claims2["jti"]);
    // A signature that would verify under any key proves nothing.
    KeyPair other = std::string(c.alg) == "RS256" ? makeKey("RSA") : makeKey("EC", "P-256");
    // VerifyJWT gives a reason when it rejects a token, so a true value here means the unrelated
    // key was refused.
    EXPECT_TRUE(testing::FakeAuthServer::VerifyJWT(*jwt, other.publicPEM, claims2));
  }
}

TEST(ClientAssertionTest, RefusesOtherKeysWithoutQuotingThem) {
  KeyPair p384 = makeKey("EC", "P-384");
  KeyPair ed = makeKey("ED25519");
  std::string rsa = makeKey("RSA").privatePEM;
  // The first half keeps the BEGIN line but loses the END line.
  std::string broken = rsa.substr(0, rsa.size() / 2);
  struct Case {
    const char* name;
    std::string pem;
    const char* fragment;
  } cases[] = {
      {"P-384", p384.privatePEM, "P-256"},
      {"Ed25519", ed.privatePEM, "only RSA (RS256) and EC P-256 (ES256)"},
      {"truncated PEM", broken, "not a PEM private key"},
      {"no PEM at all", "hunter2-not-a-key", "not a PEM private key"},
      {"a public key", p384.publicPEM, "not a PEM private key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto jwt = SignClientAssertion(c.pem, "client-1", "aud", std::chrono::system_clock::now());
    ASSERT_FALSE(jwt.ok());
    const std::string& text = jwt.error().message();
    EXPECT_NE(text.find(c.fragment), std::string::npos) << text;
    EXPECT_EQ(text.find("BEGIN"), std::string::npos) << text;
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
    // Any line of the key's base64 body would betray it.
    std::string line = c.pem.substr(c.pem.find('\n') + 1, 20);
    // Without a line feed, find gives npos and npos + 1 wraps to 0, so line would be just the
    // start of the text; that case relies on the hunter2 check above.
    if (c.pem.find('\n') != std::string::npos) {
      EXPECT_EQ(text.find(line), std::string::npos) << text;
    }
  }
}

}  // namespace
}  // namespace tev
