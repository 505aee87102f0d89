/*
 * Turns a sealed password into plain text and back, on top of the digest, base64, AES-GCM and
 * random primitives of the platform. Opening runs the checks first, then splits the decoded bytes
 * into nonce, tag and ciphertext; sealing joins them in the same order. Both derive the AES key
 * from the trimmed key text, so a change to the trimming or the layout must be made on both sides.
 */
#include "cipher/cipher.h"

#include "cipher/primitives.h"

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

std::string Base64Encode(std::string_view bytes) { return primitives::Base64Encode(bytes); }

std::optional<std::string> Base64Decode(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') clean += c;
  }
  // Measured after the line breaks are dropped, so wrapped text passes as long as its real
  // characters form whole groups of four.
  if (clean.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  for (size_t i = 0; i < clean.size(); ++i) {
    char c = clean[i];
    if (c == '=') {
      // Padding only in the last two places of the last group, and nothing after it but '='.
      if (i + 2 < clean.size()) return std::nullopt;
      // Once a "=" is counted, only another "=" may follow: in "YW=j" the "=" at index 2 is
      // accepted, then "j" is refused because `pad` is 1.
      ++pad;
    } else if (pad > 0 || !InAlphabet(c)) {
      return std::nullopt;
    }
  }
  return primitives::Base64DecodeChecked(clean);
}

std::string Sha256(std::string_view bytes) { return primitives::Sha256(bytes); }

std::string Md5Hex(std::string_view bytes) { return Hex(primitives::Md5(bytes)); }

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type matters: with a signed char, a byte such as 0xE3 would be negative and index
  // outside the digits. Here it gives "e3".
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

Result<std::string> DecryptPendrel(std::string_view key_text, std::string_view encrypted) {
  key_text = TrimKey(key_text);
  if (key_text.empty()) return Fail("cipher_secret_key vazio", ErrorKind::kInvalid);
  if (encrypted.empty()) return Fail("password_encrypted vazio", ErrorKind::kInvalid);
  std::optional<std::string> raw = Base64Decode(encrypted);
  constexpr size_t kNonce = 12, kTag = 16;
  // 28 bytes is the least a sealed text can have; exactly 28 means an empty password, which is
  // valid.
  if (!raw || raw->size() < kNonce + kTag) return Fail("password_encrypted inválido", ErrorKind::kInvalid);
  const std::string_view all(*raw);
  std::string plain;
  if (!primitives::AesGcmOpen(Sha256(key_text), all.substr(0, kNonce), all.substr(kNonce, kTag),
                              all.substr(kNonce + kTag), plain))
    return Fail("falha ao decifrar senha MySQL local", ErrorKind::kInvalid);
  return plain;
}

std::string SealPendrel(std::string_view key_text, std::string_view password) {
  const std::string nonce = primitives::RandomBytes(12);
  std::string ciphertext, tag;
  primitives::AesGcmSeal(Sha256(TrimKey(key_text)), nonce, password, ciphertext, tag);
  return Base64Encode(nonce + tag + ciphertext);
}

}  // namespace ovrin::cipher
