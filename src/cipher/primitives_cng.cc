/*
 * Implements the cryptographic primitives with the Windows API: CNG for digests, AES-GCM and
 * random bytes, and the CryptoAPI string functions for base64. The two digests go through one
 * helper that takes an open provider, and sealing and opening share one AES-GCM routine that
 * differs only in the final call. Provider handles are owned by a small class that closes them.
 */
#include <windows.h>
// windows.h first
#include <bcrypt.h>
#include <wincrypt.h>

#include "cipher/primitives.h"

namespace ovrin::cipher::primitives {

namespace {

// CNG declares its input buffers as non-const pointers, hence the const_cast. Digest also uses
// this to get a writable pointer, which is valid there because the view is of its own non-const
// string.
PUCHAR U(std::string_view s) { return reinterpret_cast<PUCHAR>(const_cast<char*>(s.data())); }

// An algorithm provider of CNG, closed when it goes.
class Algorithm {
 public:
  // A failed open leaves the handle null; users of get() test for that before they go on.
  explicit Algorithm(LPCWSTR id) {
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&h_, id, nullptr, 0))) h_ = nullptr;
  }
  ~Algorithm() {
    if (h_ != nullptr) BCryptCloseAlgorithmProvider(h_, 0);
  }
  BCRYPT_ALG_HANDLE get() const { return h_; }

 private:
  BCRYPT_ALG_HANDLE h_ = nullptr;
};

// `size` must be the digest length of `alg`, 32 for SHA-256 and 16 for MD5, because
// BCryptFinishHash expects a buffer of exactly that length.
std::string Digest(const Algorithm& alg, size_t size, std::string_view bytes) {
  std::string out(size, '\0');
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (alg.get() == nullptr || !BCRYPT_SUCCESS(BCryptCreateHash(alg.get(), &hash, nullptr, 0, nullptr, 0, 0)))
    return out;
  BCryptHashData(hash, U(bytes), static_cast<ULONG>(bytes.size()), 0);
  BCryptFinishHash(hash, U(out), static_cast<ULONG>(out.size()), 0);
  BCryptDestroyHash(hash);
  return out;
}

// AES-256-GCM through CNG: encrypt (seal) or decrypt (open) with the tag in `tag`.
bool Gcm(bool seal, std::string_view key, std::string_view nonce, std::string& tag, std::string_view in,
         std::string& out) {
  Algorithm alg(BCRYPT_AES_ALGORITHM);
  if (alg.get() == nullptr) return false;
  // The chaining mode is set on the provider before the key is generated from it, so that the key
  // works in GCM mode.
  if (!BCRYPT_SUCCESS(BCryptSetProperty(alg.get(), BCRYPT_CHAINING_MODE, (PUCHAR)BCRYPT_CHAIN_MODE_GCM,
                                        sizeof(BCRYPT_CHAIN_MODE_GCM), 0)))
    return false;
  BCRYPT_KEY_HANDLE k = nullptr;
  if (!BCRYPT_SUCCESS(
          BCryptGenerateSymmetricKey(alg.get(), &k, nullptr, 0, U(key), static_cast<ULONG>(key.size()), 0)))
    return false;
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
  // The macro fills in the structure's size and version and clears the rest, so it must run before
  // the fields below are set.
  BCRYPT_INIT_AUTH_MODE_INFO(info);
  info.pbNonce = U(nonce);
  info.cbNonce = static_cast<ULONG>(nonce.size());
  // The tag goes both ways: CNG writes it when sealing and compares against it when opening. Its
  // size is taken from the string, so the caller must give it the full 16 bytes beforehand.
  info.pbTag = reinterpret_cast<PUCHAR>(tag.data());
  info.cbTag = static_cast<ULONG>(tag.size());
  // GCM adds no padding, so the output is as long as the input; the tag is kept apart.
  out.assign(in.size(), '\0');
  ULONG done = 0;
  // CNG wants a buffer even for empty text.
  unsigned char empty = 0;
  PUCHAR in_ptr = in.empty() ? &empty : U(in);
  PUCHAR out_ptr = out.empty() ? &empty : reinterpret_cast<PUCHAR>(out.data());
  NTSTATUS st = seal ? BCryptEncrypt(k, in_ptr, static_cast<ULONG>(in.size()), &info, nullptr, 0, out_ptr,
                                     static_cast<ULONG>(out.size()), &done, 0)
                     : BCryptDecrypt(k, in_ptr, static_cast<ULONG>(in.size()), &info, nullptr, 0, out_ptr,
                                     static_cast<ULONG>(out.size()), &done, 0);
  // Released before the status is looked at, so success and failure both free the key, and before
  // `alg` closes its provider on return.
  BCryptDestroyKey(k);
  if (!BCRYPT_SUCCESS(st)) return false;
  out.resize(done);
  return true;
}

}  // namespace

std::string Sha256(std::string_view bytes) {
  // Opened once: a verification hashes every row of a table, and opening a provider costs more
  // than hashing a row. A provider's handle may be used by several threads at once.
  static const Algorithm sha256(BCRYPT_SHA256_ALGORITHM);
  return Digest(sha256, 32, bytes);
}
// The temporary provider lives until the end of the full expression, so it is still open while
// Digest uses it.
std::string Md5(std::string_view bytes) { return Digest(Algorithm(BCRYPT_MD5_ALGORITHM), 16, bytes); }

std::string Base64Encode(std::string_view bytes) {
  if (bytes.empty()) return {};
  DWORD n = 0;
  const DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
  // With a null buffer the call only reports the size needed, which includes the ending NUL. The
  // second call fills the buffer and sets `n` again, and the resize and the loop below cut what is
  // not base64 text.
  CryptBinaryToStringA(reinterpret_cast<const BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size()), flags,
                       nullptr, &n);
  std::string out(n, '\0');
  CryptBinaryToStringA(reinterpret_cast<const BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size()), flags,
                       out.data(), &n);
  out.resize(n);
  while (!out.empty() && (out.back() == '\0' || out.back() == '\r' || out.back() == '\n')) out.pop_back();
  return out;
}

std::string Base64DecodeChecked(std::string_view text) {
  if (text.empty()) return {};
  DWORD n = 0;
  // First call for the size, second for the bytes: "//4=" needs a buffer of 2.
  if (!CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64, nullptr, &n,
                            nullptr, nullptr))
    return {};
  std::string out(n, '\0');
  CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64,
                       reinterpret_cast<BYTE*>(out.data()), &n, nullptr, nullptr);
  out.resize(n);
  return out;
}

bool AesGcmOpen(std::string_view key, std::string_view nonce, std::string_view tag, std::string_view ciphertext,
                std::string& plain) {
  // Gcm takes the tag by non-const reference because sealing writes to it, so opening works on a
  // copy.
  std::string tag_copy(tag);
  return Gcm(false, key, nonce, tag_copy, ciphertext, plain);
}

void AesGcmSeal(std::string_view key, std::string_view nonce, std::string_view plain, std::string& ciphertext,
                std::string& tag) {
  tag.assign(16, '\0');
  Gcm(true, key, nonce, tag, plain, ciphertext);
}

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  // With a null provider handle, this flag is what makes CNG pick the system's own generator.
  BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data()), static_cast<ULONG>(n),
                  BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  return out;
}

}  // namespace ovrin::cipher::primitives
