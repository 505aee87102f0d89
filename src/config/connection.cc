/*
 * Turns the loaded settings into what is needed to reach the local database. LocalConnSpec takes
 * the password from ResolvePassword and hands it to MySQLDSN, which gets host, port and database
 * name from parseMySQLDSN. LocalDatabaseName uses the same parser as its fallback. Connection text
 * quoted in an error passes through MaskDSN first.
 */
#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "base/text.h"
#include "cipher/cipher.h"
#include "config/config.h"
#include "platform/env.h"

namespace ovrin::config {

Result<std::string> Config::ResolvePassword() const {
  std::string encrypted = base::TrimCopy(LocalPDO.PasswordEncrypted);
  // A non-blank encrypted password settles the choice: if its key is missing or decryption fails,
  // the error is returned and the plain password is not tried.
  if (!encrypted.empty()) {
    // DecryptPendrel trims the key text itself; here it only decides which one is used.
    std::string key = CipherSecretKey;
    if (base::Trim(key).empty()) key = platform::GetEnv("PENDREL_SECRET_KEY");
    if (base::Trim(key).empty()) {
      return Fail("defina cipher_secret_key ou PENDREL_SECRET_KEY para password_encrypted",
                  ErrorKind::kInvalid);
    }
    return cipher::DecryptPendrel(key, encrypted);
  }
  // Tested and returned untrimmed, because spaces can be part of a password.
  if (!LocalPDO.Password.empty()) return LocalPDO.Password;
  return Fail("senha MySQL local ausente (password ou password_encrypted)", ErrorKind::kInvalid);
}

namespace {

// The connection text as it may be shown: the values of password pairs and the password of a
// "user:password@" part replaced by "***".
std::string MaskDSN(std::string_view text) {
  std::string out;
  std::string_view rest = text;
  while (true) {
    const size_t semi = rest.find(';');
    // On the last piece semi is npos, so substr takes all that remains. Separators and empty
    // pieces are copied through, so the shown text keeps its shape: "host=h;pwd = x" becomes
    // "host=h;pwd =***".
    std::string piece(rest.substr(0, semi));
    const size_t eq = piece.find('=');
    if (eq != std::string::npos) {
      const std::string name = base::ToLowerASCII(base::Trim(std::string_view(piece).substr(0, eq)));
      if (name == "password" || name == "pwd" || name == "passwd" || name == "senha") {
        piece = piece.substr(0, eq + 1) + "***";
      }
    }
    // The last "@" ends the password, so one that itself holds "@" is covered whole:
    // "//loja:a@b@h" becomes "//loja:***@h".
    if (const size_t at = piece.rfind('@'); at != std::string::npos) {
      if (const size_t colon = piece.find(':'); colon != std::string::npos && colon < at) {
        piece = piece.substr(0, colon + 1) + "***" + piece.substr(at);
      }
    }
    out += piece;
    if (semi == std::string_view::npos) break;
    out += ';';
    rest.remove_prefix(semi + 1);
  }
  return out;
}

}  // namespace

Result<DSNTarget> parseMySQLDSN(std::string_view dsn) {
  std::string_view rest = base::Trim(dsn);
  if (rest.empty()) return Fail("DSN MySQL vazio", ErrorKind::kInvalid);
  if (base::HasPrefixFold(rest, "mysql:")) {
    rest = base::Trim(rest.substr(6));
  } else if (auto scheme = rest.find("://"); scheme != std::string_view::npos) {
    rest = base::Trim(rest.substr(scheme + 3));
  }
  DSNTarget t;
  std::string_view pieces = rest;
  while (true) {
    size_t semi = pieces.find(';');
    std::string_view piece = base::Trim(pieces.substr(0, semi));
    size_t eq = piece.find('=');
    if (!piece.empty() && eq != std::string_view::npos && eq != 0) {
      std::string name = base::ToLowerASCII(base::Trim(piece.substr(0, eq)));
      std::string_view value = base::Trim(piece.substr(eq + 1));
      if (name == "host") {
        t.host = value;
      } else if (name == "port") {
        unsigned long long port = 0;
        auto r = std::from_chars(value.data(), value.data() + value.size(), port);
        // The whole value must be a number from 1 to 65535. "abc", "-5", "0" and "3307x" are
        // passed over without an error, and the port stays as it was, 3306 unless an earlier pair
        // set it.
        if (r.ec == std::errc() && r.ptr == value.data() + value.size() && port > 0 && port <= 65535) {
          t.port = static_cast<unsigned>(port);
        }
      } else if (name == "dbname" || name == "database") {
        t.dbname = value;
      }
    }
    if (semi == std::string_view::npos) break;
    pieces.remove_prefix(semi + 1);
  }
  if (t.host.empty() || t.dbname.empty()) {
    return Fail(fmt::format("DSN MySQL inválido: {}", MaskDSN(rest)), ErrorKind::kInvalid);
  }
  return t;
}

Result<db::ConnSpec> Config::MySQLDSN(const std::string& user, const std::string& password) const {
  auto target = parseMySQLDSN(LocalPDO.DSN);
  if (!target) return Fail(std::move(target.error()));
  // Fields not assigned here keep the defaults of ConnSpec.
  db::ConnSpec spec;
  spec.user = user;
  spec.password = password;
  spec.host = target->host;
  spec.port = target->port;
  spec.database = target->dbname;
  return spec;
}

Result<db::ConnSpec> Config::LocalConnSpec() const {
  auto password = ResolvePassword();
  // The password comes first, so when both it and the connection text are bad, the password error
  // is the one reported.
  if (!password) return Fail(std::move(password.error()));
  return MySQLDSN(LocalPDO.User, *password);
}

std::string Config::LocalDatabaseName() const {
  std::string name = base::TrimCopy(LocalPDO.DBName);
  if (!name.empty()) return name;
  auto target = parseMySQLDSN(LocalPDO.DSN);
  return target ? target->dbname : "";
}

}  // namespace ovrin::config
