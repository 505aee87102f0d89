/*
 * Turns table rows into hashes and sums that two sides can compare, and writes and reads the
 * messages that carry them. A row becomes canonical text, the text a 16-byte hash, and the hashes
 * of a range add up in a RangeDigest whose hex form travels in the request. Keys stay JSON text
 * from the parsed body to the result, so their numbers are not converted on the way. Both readers
 * check the body's tree as they copy it and return either the full list or the first fault found.
 */
#include "webapi/verify.h"

#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "base/text.h"
#include "cipher/cipher.h"
#include "webapi/protocol.h"

namespace ovrin::webapi {

namespace {

using base::RawJson;

constexpr std::string_view kTracking[] = {"sinc_status", "sinc_criado_em", "sinc_erro_msg"};

// Reads up to eight bytes from `at` as a big-endian number, so the bytes 01 02 alone give 0x0102.
// The order fixes the digest's value and must be the same on both sides. A hash that ends early
// gives a number of fewer bytes instead of a read past its end.
uint64_t Half(std::string_view hash, size_t at) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8 && at + i < hash.size(); ++i) v = (v << 8) | static_cast<unsigned char>(hash[at + i]);
  return v;
}

// Absent and null both give none, which for a range's bounds means an open end. The kind of any
// other value is not looked at here: callers run IsKeyArray first.
std::optional<std::string> KeyArray(const RawJson* v) {
  if (v == nullptr || v->kind == RawJson::Kind::kNull) return std::nullopt;
  std::string out;
  base::AppendRawJSON(out, *v, false);
  return out;
}

// A key needs at least one cell, and only numbers and strings may be cells. Null is refused here
// as RowKeyText refuses it when it builds a key.
bool IsKeyArray(const RawJson& v) {
  if (v.kind != RawJson::Kind::kArray || v.items.empty()) return false;
  for (const auto& item : v.items) {
    if (item.kind != RawJson::Kind::kNumber && item.kind != RawJson::Kind::kString) return false;
  }
  return true;
}

std::optional<int64_t> Count(const RawJson* v) {
  if (v == nullptr || v->kind != RawJson::Kind::kNumber) return std::nullopt;
  int64_t n = 0;
  const char* end = v->text.data() + v->text.size();
  auto [at, ec] = std::from_chars(v->text.data(), end, n);
  // The number must be used up to its last character: "1.5" stops at the point and "1e3" at the e,
  // so both give none. A value beyond int64_t fails in from_chars, and negatives are refused
  // because these are row counts.
  if (ec != std::errc() || at != end || n < 0) return std::nullopt;
  return n;
}

// Takes only the form RangeDigest::Hex writes: 32 digits, lower case. Capitals are refused because
// the same digest in another case would differ as text.
bool IsHexDigest(std::string_view s) {
  if (s.size() != 32) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

bool IsTrackingColumn(std::string_view name) {
  for (auto t : kTracking) {
    // The case of ASCII letters is ignored, so a column declared as SINC_STATUS is left out of the
    // hash too.
    if (base::EqualFoldASCII(name, t)) return true;
  }
  return false;
}

// Sixteen bytes are what RangeDigest::Add takes in, eight for each of its sums.
std::string RowHash(std::string_view row_text) { return cipher::Sha256(row_text).substr(0, 16); }

void RangeDigest::Add(std::string_view hash) {
  ++rows;
  // Unsigned addition wraps modulo 2^64 and does not depend on order, so rows may be added as they
  // arrive. Unlike an exclusive or, two equal hashes do not cancel each other out.
  a += Half(hash, 0);
  b += Half(hash, 8);
}

// Each sum is padded to 16 digits, so the text has 32 digits even for small sums; a range without
// rows gives 32 zeros. The row count is not part of it and has to be compared apart.
std::string RangeDigest::Hex() const { return fmt::format("{:016x}{:016x}", a, b); }

std::string CanonicalRowText(const RawJson& row) {
  RawJson kept = RawJson::Object();
  for (const auto& m : row.members) {
    // Members are gathered in the order the row has them; the byte order of the result comes from
    // the AppendRawJSON call below.
    if (!IsTrackingColumn(m.first)) kept.members.push_back(m);
  }
  std::string out;
  base::AppendRawJSON(out, kept, true);
  return out;
}

// The cells follow the order of `keys`, not that of the row: {"a":"x","b":2} with the keys b, a
// gives [2,"x"]. Both sides must pass the same key order or the same row gets two different keys.
Result<std::string> RowKeyText(const RawJson& row, const std::vector<std::string>& keys) {
  std::string out = "[";
  for (size_t i = 0; i < keys.size(); ++i) {
    const RawJson* v = row.Find(keys[i]);
    // A null cell would leave the row without a usable key, and IsKeyArray would refuse the array
    // when it is read back.
    if (v == nullptr || v->kind == RawJson::Kind::kNull)
      return Fail(fmt::format("linha sem a coluna de chave {}", keys[i]), ErrorKind::kInvalid);
    if (i > 0) out += ',';
    base::AppendRawJSON(out, *v, false);
  }
  return out + "]";
}

Result<std::vector<VerifyRange>> ReadVerifyRanges(const RawJson& body) {
  const RawJson* list = body.Find("faixas");
  if (list == nullptr || list->kind != RawJson::Kind::kArray || list->items.empty())
    return Fail("faixas ausentes ou inválidas", ErrorKind::kInvalid);
  if (list->items.size() > kMaxVerifyRanges)
    return Fail(fmt::format("faixas demais ({}; no máximo {})", list->items.size(), kMaxVerifyRanges),
                ErrorKind::kInvalid);
  std::vector<VerifyRange> out;
  // Counted over the whole request, so kMaxVerifySkip limits all ranges together and not each one.
  size_t skipped = 0;
  for (size_t i = 0; i < list->items.size(); ++i) {
    const RawJson& r = list->items[i];
    auto bad = [&](std::string_view why) {
      // Ranges are numbered from 1 in messages: a fault in the first element reads "faixa 1
      // inválida".
      return Fail(fmt::format("faixa {} inválida: {}", i + 1, why), ErrorKind::kInvalid);
    };
    if (!r.is_object()) return bad("não é objeto");
    VerifyRange range;
    // The bounds are checked before KeyArray turns them into text, since KeyArray would write an
    // object or a nested array just as readily.
    for (const char* name : {"de", "ate", "detalhar_depois"}) {
      const RawJson* k = r.Find(name);
      if (k != nullptr && k->kind != RawJson::Kind::kNull && !IsKeyArray(*k)) return bad(name);
    }
    range.after = KeyArray(r.Find("de"));
    range.upto = KeyArray(r.Find("ate"));
    range.detail_after = KeyArray(r.Find("detalhar_depois"));
    auto n = Count(r.Find("linhas"));
    // The row count is required even when a digest is given; the digest may be absent or null,
    // which leaves the comparison to the count.
    if (!n) return bad("linhas");
    range.rows = *n;
    if (const RawJson* d = r.Find("resumo"); d != nullptr && d->kind != RawJson::Kind::kNull) {
      if (d->kind != RawJson::Kind::kString || !IsHexDigest(d->text)) return bad("resumo");
      range.digest = d->text;
    }
    if (const RawJson* s = r.Find("ignorar"); s != nullptr && s->kind != RawJson::Kind::kNull) {
      if (s->kind != RawJson::Kind::kArray) return bad("ignorar");
      // The list's size is added before its keys are turned into text, so a list over the limit is
      // refused without that work.
      skipped += s->items.size();
      if (skipped > kMaxVerifySkip) return bad(fmt::format("chaves a ignorar demais (no máximo {})", kMaxVerifySkip));
      for (const auto& k : s->items) {
        if (!IsKeyArray(k)) return bad("ignorar");
        range.skip.push_back(*KeyArray(&k));
      }
    }
    // A value that is not a boolean reads as false here and is not an error, unlike the members
    // above.
    if (const RawJson* d = r.Find("detalhar"); d != nullptr) range.detail = d->kind == RawJson::Kind::kBool && d->boolean;
    out.push_back(std::move(range));
  }
  return out;
}

// Builds the JSON by hand with the members in byte order. Key texts go in as they are, because
// they already are JSON arrays, and the hashes are quoted without escaping, so callers must pass
// plain hexadecimal.
std::string VerifyAnswerJSON(const std::vector<RangeAnswer>& ranges) {
  std::string out = R"({"faixas":[)";
  for (size_t i = 0; i < ranges.size(); ++i) {
    const RangeAnswer& r = ranges[i];
    if (i > 0) out += ',';
    out += "{";
    // A range that differs carries "detalhe" even when the list is empty; for an equal range any
    // detail held is not written.
    if (!r.same) {
      out += R"("detalhe":[)";
      for (size_t d = 0; d < r.detail.size(); ++d) {
        if (d > 0) out += ',';
        out += '[' + r.detail[d].first + ",\"" + r.detail[d].second + "\"]";
      }
      out += "],";
    }
    out += fmt::format(R"("igual":{},"linhas":{})", r.same, r.rows);
    if (r.more) out += R"(,"mais":true)";
    out += '}';
  }
  return out + R"(],"ok":true})";
}

Result<std::vector<RangeAnswer>> ReadVerifyAnswer(std::string_view body, size_t expected) {
  auto bad = [](std::string_view why) {
    return Fail(fmt::format("resposta de verificação inválida: {}", why), ErrorKind::kInvalid);
  };
  auto parsed = base::ParseRawJSON(body);
  if (!parsed) return bad(parsed.error().message());
  const RawJson* list = parsed->Find("faixas");
  if (list == nullptr || list->kind != RawJson::Kind::kArray) return bad("faixas ausentes");
  // An answer does not name its range: the first belongs to the first range asked for, and so on.
  // With another number of them the pairing would be lost.
  if (list->items.size() != expected)
    return bad(fmt::format("{} faixa(s) em vez de {}", list->items.size(), expected));
  std::vector<RangeAnswer> out;
  for (const auto& r : list->items) {
    if (!r.is_object()) return bad("faixa que não é objeto");
    RangeAnswer a;
    const RawJson* same = r.Find("igual");
    if (same == nullptr || same->kind != RawJson::Kind::kBool) return bad("igual");
    a.same = same->boolean;
    auto n = Count(r.Find("linhas"));
    if (!n) return bad("linhas");
    a.rows = *n;
    if (const RawJson* more = r.Find("mais"); more != nullptr) a.more = more->kind == RawJson::Kind::kBool && more->boolean;
    if (const RawJson* detail = r.Find("detalhe"); detail != nullptr && detail->kind != RawJson::Kind::kNull) {
      // The size is checked before any pair is copied, so an answer cannot make this list grow
      // past kMaxVerifyDetail.
      if (detail->kind != RawJson::Kind::kArray || detail->items.size() > kMaxVerifyDetail) return bad("detalhe");
      for (const auto& item : detail->items) {
        if (item.kind != RawJson::Kind::kArray || item.items.size() != 2 || !IsKeyArray(item.items[0]) ||
            item.items[1].kind != RawJson::Kind::kString || item.items[1].text.size() != 32)
          return bad("detalhe");
        a.detail.emplace_back(*KeyArray(&item.items[0]), item.items[1].text);
      }
    }
    // "mais" says that rows follow those detailed. Without a single pair there is no last key from
    // which to ask for the rest.
    if (a.more && a.detail.empty()) return bad("mais sem detalhe");
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace ovrin::webapi
