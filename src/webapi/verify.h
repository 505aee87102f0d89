#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/rawjson.h"

// What the shop and the service compare of a table's rows when one verifies the other (the
// verification call, protocol.h): each row as it travels, without its tracking columns, hashed;
// the rows of a key range summed into a digest that does not depend on their order. Both sides
// use this code, so that a row the copy holds as it was sent hashes as the shop's row does.
namespace ovrin::webapi {

// The tracking columns (sinc_status, sinc_criado_em, sinc_erro_msg), which a push carries but
// which are left out of a row's hash: they change on the shop without the row changing.
bool IsTrackingColumn(std::string_view name);

// The hash of a row's text (16 bytes of its SHA-256).
std::string RowHash(std::string_view row_text);

// The rows of a range: how many, and the sums of their hashes' two halves (modulo 2^64).
struct RangeDigest {
  int64_t rows = 0;
  uint64_t a = 0, b = 0;
  void Add(std::string_view hash);  // a RowHash
  std::string Hex() const;           // 32 lower-case hexadecimal digits of a and b
  bool operator==(const RangeDigest&) const = default;
};

// A row object as the copy holds it (members as sent), as its hashed text: the tracking columns
// left out, members in byte order, compact, as a push writes a row.
std::string CanonicalRowText(const base::RawJson& row);

// The key of a row object: the JSON array of the cells of `keys`, in that order, as written.
// Error "linha sem a coluna de chave %s" when one is missing or null.
[[nodiscard]] Result<std::string> RowKeyText(const base::RawJson& row, const std::vector<std::string>& keys);

// ---- The call's request and answer ---------------------------------------------------------------

struct VerifyRange {
  std::optional<std::string> after{}, upto{};  // key arrays as JSON text; none: open
  int64_t rows = 0;
  std::optional<std::string> digest{};  // RangeDigest::Hex; none: by count alone
  std::vector<std::string> skip{};    // key arrays as JSON text
  bool detail = false;
  std::optional<std::string> detail_after{};
};

struct RangeAnswer {
  bool same = false;
  int64_t rows = 0;
  std::vector<std::pair<std::string, std::string>> detail{};  // key array text, row hash in hex
  bool more = false;
};

// The ranges of a verification request, from its body's tree. Errors: "faixas ausentes ou
// inválidas", "faixas demais (%d; no máximo %d)", "faixa %d inválida: %s".
[[nodiscard]] Result<std::vector<VerifyRange>> ReadVerifyRanges(const base::RawJson& body);

// The answer's body.
std::string VerifyAnswerJSON(const std::vector<RangeAnswer>& ranges);

// The answer's ranges, `expected` of them. Errors: "resposta de verificação inválida: %s".
[[nodiscard]] Result<std::vector<RangeAnswer>> ReadVerifyAnswer(std::string_view body, size_t expected);

}  // namespace ovrin::webapi
