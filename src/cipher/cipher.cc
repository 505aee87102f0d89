#include "cipher/cipher.h"

#include <openssl/evp.h>
#include <openssl/md5.h>
#include <openssl/sha.h>

#include <memory>

namespace ovrin::cipher {

namespace {

std::string_view TrimKey(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

bool InAlphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') clean += c;
  }
  if (clean.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  for (size_t i = 0; i < clean.size(); ++i) {
    char c = clean[i];
    if (c == '=') {
      // Padding only in the last two places of the last group, and nothing after it but '='.
      if (i + 2 < clean.size()) return std::nullopt;
      ++pad;
    } else if (pad > 0 || !InAlphabet(c)) {
      return std::nullopt;
    }
  }
  if (clean.empty()) return std::string();
  std::string out(clean.size() / 4 * 3, '\0');
  int n =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(clean.data()), static_cast<int>(clean.size()));
  if (n < 0) return std::nullopt;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

std::string Sha256(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return std::string(reinterpret_cast<char*>(digest), sizeof digest);
}

std::string Md5Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_md5(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

Result<std::string> DecryptPendrel(std::string_view key_text, std::string_view encrypted) {
  key_text = TrimKey(key_text);
  if (key_text.empty()) return Fail("cipher_secret_key vazio", ErrorKind::kInvalid);
  if (encrypted.empty()) return Fail("password_encrypted vazio", ErrorKind::kInvalid);
  std::optional<std::string> raw = Base64Decode(encrypted);
  constexpr size_t kNonce = 12, kTag = 16;
  if (!raw || raw->size() < kNonce + kTag) return Fail("password_encrypted inválido", ErrorKind::kInvalid);

  const std::string key = Sha256(key_text);
  const auto* data = reinterpret_cast<const unsigned char*>(raw->data());
  const unsigned char* nonce = data;
  const unsigned char* tag = data + kNonce;
  const unsigned char* ciphertext = data + kNonce + kTag;
  const int ciphertext_len = static_cast<int>(raw->size() - kNonce - kTag);

  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  auto failed = [] { return Fail("falha ao decifrar senha MySQL local", ErrorKind::kInvalid); };
  if (!ctx) return failed();
  std::string plain(static_cast<size_t>(ciphertext_len) + 16, '\0');
  int len = 0, total = 0;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonce, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                         nonce) != 1) {
    return failed();
  }
  if (ciphertext_len > 0 && EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len,
                                              ciphertext, ciphertext_len) != 1) {
    return failed();
  }
  total = len;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTag, const_cast<unsigned char*>(tag)) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + total, &len) != 1) {
    return failed();
  }
  total += len;
  plain.resize(static_cast<size_t>(total));
  return plain;
}

}  // namespace ovrin::cipher
