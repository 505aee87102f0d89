/*
 * Checks the password format, the MD5 digest and base64 through the public functions of cipher.h.
 * A fixed sealed text ties the format down, while the other password tests seal their own input
 * with SealPendrel and then open it, whole or altered.
 */
#include "cipher/cipher.h"

#include <gtest/gtest.h>

namespace ovrin::cipher {
namespace {

std::string Seal(const std::string& key_text, const std::string& password) { return SealPendrel(key_text, password); }

// Sealed once by the management system's method with the key "segredo": pins the format, so that
// each platform's cryptography opens what another sealed.
TEST(DecryptPendrel, OpensAFixedSealedPassword) {
  // The text has 56 characters, hence 42 bytes: 12 of nonce, 16 of tag and 14 of ciphertext, the
  // last matching the 14 bytes of the password.
  auto got = DecryptPendrel("segredo", "lHc43q6/bvxV5u2K3IqdHZalIi+uNgySW9tOXZDhDU1ZRx2ai50Cfunq");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, "p\xC3\xA3o-de-queijo");
}

TEST(DecryptPendrel, OpensWhatTheManagementSystemSealed) {
  struct Case {
    const char* name;
    std::string password;
    std::string key_given;
  } cases[] = {
      {"plain", "s3nh@-Forte", "segredo"},
      {"accented", "p\xC3\xA3o", "segredo"},
      {"empty password, 28 bytes", "", "segredo"},
      {"blanks around the key", "x", " \tsegredo\r\n"},
  };
  for (const auto& c : cases) {
    auto got = DecryptPendrel(c.key_given, Seal("segredo", c.password));
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.password) << c.name;
  }
}

TEST(DecryptPendrel, RefusesBadInput) {
  const std::string sealed = Seal("segredo", "abc");
  std::string raw = *Base64Decode(sealed);
  // Flips the lowest bit of one byte and encodes the result again, so the text stays valid base64
  // and only the tag check can refuse it. Indexes 0, 12 and 28 are the first bytes of nonce, tag
  // and ciphertext.
  auto flipped = [&](size_t i) {
    std::string r = raw;
    r[i] ^= 1;
    return Base64Encode(r);
  };
  struct Case {
    const char* name;
    std::string key, text, want;
  } cases[] = {
      {"blank key", " \t", sealed, "cipher_secret_key vazio"},
      {"empty text", "segredo", "", "password_encrypted vazio"},
      {"not base64", "segredo", "@@@@", "password_encrypted inválido"},
      {"27 bytes", "segredo", Base64Encode(std::string(27, 'x')), "password_encrypted inválido"},
      {"wrong key", "outro", sealed, "falha ao decifrar senha MySQL local"},
      {"nonce altered", "segredo", flipped(0), "falha ao decifrar senha MySQL local"},
      {"tag altered", "segredo", flipped(12), "falha ao decifrar senha MySQL local"},
      {"ciphertext altered", "segredo", flipped(28), "falha ao decifrar senha MySQL local"},
  };
  for (const auto& c : cases) {
    auto got = DecryptPendrel(c.key, c.text);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().message(), c.want) << c.name;
  }
}

TEST(Md5Hex, LowerCaseDigest) {
  EXPECT_EQ(Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Md5Hex("pedido_itens").substr(0, 8), "b26613bc");
}

TEST(Base64, StrictStandardAlphabet) {
  EXPECT_EQ(Base64Encode("abc"), "YWJj");
  // These bytes give the 6-bit values 63, 63 and 56, so the case covers "/" and one "=".
  EXPECT_EQ(Base64Encode("\xFF\xFE"), "//4=");
  EXPECT_EQ(Base64Decode("//4="), std::optional<std::string>("\xFF\xFE"));
  EXPECT_EQ(Base64Decode(""), std::optional<std::string>(""));
  // In order: length 3, data after padding, length 5, the URL alphabet, three "=", and a blank,
  // which is not skipped as line breaks are and makes the length 9.
  for (const char* bad : {"YWJ", "YW=j", "YWJj=", "YW-_", "Y===", "YWJj YWJj"}) {
    EXPECT_FALSE(Base64Decode(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace ovrin::cipher
