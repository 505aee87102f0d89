#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

// Digests, base64 and the decryption of the management system's encrypted password.
namespace ovrin::cipher {

// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks).
std::string Base64Encode(std::string_view bytes);
// Decodes standard base64 with padding. Line breaks are ignored; any other character outside the
// alphabet, a bad length or misplaced padding gives nullopt.
std::optional<std::string> Base64Decode(std::string_view text);

// The 32-byte SHA-256 digest of `bytes`.
std::string Sha256(std::string_view bytes);

// The MD5 digest of `bytes` as 32 lower-case hexadecimal digits.
std::string Md5Hex(std::string_view bytes);
// `bytes` as lower-case hexadecimal digits, two per byte.
std::string Hex(std::string_view bytes);

// Decrypts the management system's "password_encrypted": base64 of nonce (12 bytes), tag (16) and
// ciphertext, sealed with AES-256-GCM under SHA-256(trimmed key text), no additional data.
// Errors: "cipher_secret_key vazio", "password_encrypted vazio", "password_encrypted inválido",
// "falha ao decifrar senha MySQL local".
[[nodiscard]] Result<std::string> DecryptPendrel(std::string_view key_text, std::string_view encrypted);

// The inverse, as the management system seals a password (a fresh random nonce each time): for
// preparing a kit's configuration and for the tests.
std::string SealPendrel(std::string_view key_text, std::string_view password);

}  // namespace ovrin::cipher
