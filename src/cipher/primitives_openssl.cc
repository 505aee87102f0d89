/*
 * Implements the cryptographic primitives with OpenSSL, mostly through its EVP interface. SHA-256
 * keeps its digest object for the whole process and one context per thread, while the AES-GCM
 * functions create a fresh context on each call. Buffers are made large enough first, then cut to
 * the lengths OpenSSL reports.
 */
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <memory>

#include "cipher/primitives.h"

namespace ovrin::cipher::primitives {

namespace {

const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
// A non-const std::string picks this overload and gives a writable buffer; views and const strings
// pick the read-only one above.
unsigned char* U(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

using Ctx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

}  // namespace

std::string Sha256(std::string_view bytes) {
  // The digest is looked up once and a context kept per thread: SHA256() looks both up on every
  // call, which costs more than hashing a row of a few hundred bytes.
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  // A context holds the running state of a hash, so two threads must not share one.
  // EVP_DigestInit_ex2 resets it at the start of each call.
  thread_local const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  unsigned int len = 0;
  if (md == nullptr || ctx == nullptr || EVP_DigestInit_ex2(ctx.get(), md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1 || EVP_DigestFinal_ex(ctx.get(), U(out), &len) != 1) {
    // If any step above fails, the one-shot function computes the digest again from the start and
    // overwrites all 32 bytes.
    SHA256(U(bytes), bytes.size(), U(out));
  }
  return out;
}

std::string Md5(std::string_view bytes) {
  // Room for the largest digest OpenSSL has; the resize below cuts it to the 16 bytes of MD5.
  std::string out(EVP_MAX_MD_SIZE, '\0');
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), U(out), &len, EVP_md5(), nullptr);
  out.resize(len);
  return out;
}

std::string Base64Encode(std::string_view bytes) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock writes but does not count. For 2 bytes the buffer has 5 and `n` is 4.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(U(out), U(bytes), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string Base64DecodeChecked(std::string_view text) {
  if (text.empty()) return {};
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(U(out), U(text), static_cast<int>(text.size()));
  // EVP_DecodeBlock counts padding as zero bytes, so its result is a multiple of 3 and the "="
  // must be taken off: "//4=" gives 3, less 1, so 2 bytes.
  size_t pad = 0;
  for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) ++pad;
  out.resize(n < 0 ? 0 : static_cast<size_t>(n) - pad);
  return out;
}

bool AesGcmOpen(std::string_view key, std::string_view nonce, std::string_view tag, std::string_view ciphertext,
                std::string& plain) {
  Ctx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx) return false;
  plain.assign(ciphertext.size() + 16, '\0');
  int len = 0, total = 0;
  // The order matters: cipher first, then the nonce length, and only then the key and the nonce,
  // which is read with that length.
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, U(key), U(nonce)) != 1)
    return false;
  // Empty ciphertext skips the update, leaving `len` and `total` at 0; the tag is still checked
  // below.
  if (!ciphertext.empty() &&
      EVP_DecryptUpdate(ctx.get(), U(plain), &len, U(ciphertext), static_cast<int>(ciphertext.size())) != 1)
    return false;
  total = len;
  std::string tag_copy(tag);
  // The tag must be set before EVP_DecryptFinal_ex, the call that compares it. Until that
  // succeeds, the bytes in `plain` are not authenticated.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()), tag_copy.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), U(plain) + total, &len) != 1)
    return false;
  plain.resize(static_cast<size_t>(total + len));
  return true;
}

void AesGcmSeal(std::string_view key, std::string_view nonce, std::string_view plain, std::string& ciphertext,
                std::string& tag) {
  Ctx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  ciphertext.assign(plain.size() + 16, '\0');
  tag.assign(16, '\0');
  int len = 0, total = 0;
  EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr);
  EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, U(key), U(nonce));
  if (!plain.empty()) {
    EVP_EncryptUpdate(ctx.get(), U(ciphertext), &len, U(plain), static_cast<int>(plain.size()));
    total = len;
  }
  EVP_EncryptFinal_ex(ctx.get(), U(ciphertext) + total, &len);
  ciphertext.resize(static_cast<size_t>(total + len));
  // The tag exists only after EVP_EncryptFinal_ex, so it is fetched last.
  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, tag.data());
}

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  RAND_bytes(U(out), static_cast<int>(n));
  return out;
}

}  // namespace ovrin::cipher::primitives
