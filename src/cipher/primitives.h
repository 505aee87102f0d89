#pragma once

#include <string>
#include <string_view>

// The cryptographic primitives under cipher.h, from the system's own library: OpenSSL on Linux,
// CNG (bcrypt.dll, crypt32.dll) on Windows. Internal to the package.
namespace ovrin::cipher::primitives {

std::string Sha256(std::string_view bytes);  // 32 bytes
std::string Md5(std::string_view bytes);     // 16 bytes

// Base64 of `bytes`, standard alphabet with padding, no line breaks.
std::string Base64Encode(std::string_view bytes);
// Decodes text already checked to be well-formed base64 (alphabet, length, padding).
std::string Base64DecodeChecked(std::string_view text);

// AES-256-GCM with a 12-byte nonce, a 16-byte tag and no additional data. Open fails (false)
// when the tag does not match.
bool AesGcmOpen(std::string_view key, std::string_view nonce, std::string_view tag, std::string_view ciphertext,
                std::string& plain);
void AesGcmSeal(std::string_view key, std::string_view nonce, std::string_view plain, std::string& ciphertext,
                std::string& tag);

// `n` bytes from the system's secure random source.
std::string RandomBytes(size_t n);

}  // namespace ovrin::cipher::primitives
