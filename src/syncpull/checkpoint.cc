/*
 * Keeps a restore's progress in memory and mirrors it in one JSON file, so that a later run can go
 * on from the last stored page. LoadCheckpoint reads the file leniently; SaveBatch and
 * MarkTableCompleted change the data under the lock and end in persistLocked, which replaces the
 * file with the whole text from Encode. The identity read from the file and the one to be written
 * are separate fields, so a caller can compare the stored one, and call SetAside if it differs,
 * before its own goes into later writes.
 */
#include "syncpull/checkpoint.h"

#include <algorithm>
#include <charconv>
#include <filesystem>

#include <fmt/format.h>

#include "base/json.h"
#include "logx/logx.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/times.h"

namespace ovrin::syncpull {

namespace {

using base::RawJson;

// Counts past this are no real restore's (a page a second for a thousand years is far less).
constexpr int64_t kMaxCount = int64_t{1} << 50;

// True only when the whole text is a decimal integer that fits 64 bits. from_chars stops at the
// dot of "1.5" or the e of "1e30", so the end check turns both down, and a value out of range sets
// ec. `out` may have changed even when the answer is false: "1.5" leaves 1 in it.
bool ReadInt(const RawJson* v, int64_t& out) {
  if (v == nullptr || v->kind != RawJson::Kind::kNumber) return false;
  const char* end = v->text.data() + v->text.size();
  auto r = std::from_chars(v->text.data(), end, out);
  return r.ec == std::errc() && r.ptr == end;
}

// `v` indented by two spaces per level from `depth`, one member or item per line, object members
// in byte order of their names.
void AppendIndented(std::string& out, const RawJson& v, int depth) {
  // The caller has already placed the opening bracket, so only items and the closing one are
  // padded: at depth 1, items get four spaces and the bracket two.
  const std::string pad(2 * (depth + 1), ' ');
  const std::string close(2 * depth, ' ');
  // Empty arrays and objects pass both branches by and are written at the end, like plain values.
  if (v.kind == RawJson::Kind::kArray && !v.items.empty()) {
    out += "[\n";
    for (size_t i = 0; i < v.items.size(); ++i) {
      out += pad;
      AppendIndented(out, v.items[i], depth + 1);
      out += i + 1 < v.items.size() ? ",\n" : "\n";
    }
    out += close + "]";
    return;
  }
  if (v.kind == RawJson::Kind::kObject && !v.members.empty()) {
    // The map gives the byte order and holds one entry per name, so of two members with the same
    // name the later value is written. Its pointers lead into `v`, which outlives the loop.
    std::map<std::string, const RawJson*> sorted;
    for (const auto& [name, value] : v.members) sorted[name] = &value;
    out += "{\n";
    size_t i = 0;
    for (const auto& [name, value] : sorted) {
      out += pad;
      base::AppendJSONString(out, name);
      out += ": ";
      AppendIndented(out, *value, depth + 1);
      out += ++i < sorted.size() ? ",\n" : "\n";
    }
    out += close + "}";
    return;
  }
  base::AppendRawJSON(out, v, true);
}

}  // namespace

std::string CheckpointIdentity::Describe() const {
  return fmt::format("loja {}, {}, {}/{}", shop, service, server, database);
}

// A mutex cannot be moved, so the new object starts with its own and takes over only the data. The
// lock of `other` is not taken: no other thread may be using it during the move.
Checkpoint::Checkpoint(Checkpoint&& other) noexcept
    : path_(std::move(other.path_)),
      completed_(std::move(other.completed_)),
      resume_(std::move(other.resume_)),
      stored_identity_(std::move(other.stored_identity_)),
      identity_(std::move(other.identity_)) {}

Checkpoint Checkpoint::LoadCheckpoint(const std::string& kit) {
  // The path is set before anything is read, so a checkpoint without progress still knows where
  // its first save goes.
  Checkpoint cp(platform::JoinPath(logx::LogDir(kit), "pull-checkpoint.json"));
  auto text = platform::ReadFile(cp.path_);
  if (!text) return cp;
  auto root = base::ParseRawJSON(*text);
  if (!root || !root->is_object()) return cp;
  if (const RawJson* list = root->Find("completed_tables");
      list != nullptr && list->kind == RawJson::Kind::kArray) {
    // Items that are not strings are dropped singly: ["a", 7, "b"] gives a and b. Once the member
    // is an array, the list counts as present even when nothing is left in it, and is written back
    // as an array and not as null.
    std::vector<std::string> tables;
    for (const auto& item : list->items) {
      if (item.kind == RawJson::Kind::kString) tables.push_back(item.text);
    }
    cp.completed_ = std::move(tables);
  }
  if (const RawJson* resume = root->Find("resume"); resume != nullptr && resume->is_object()) {
    for (const auto& [table, record] : resume->members) {
      if (!record.is_object()) continue;
      tableResume r;
      // The cursor's type is not checked here. A record with valid counts and a null cursor is
      // kept and counts in HasProgress, but TableResume does not hand it out.
      if (const RawJson* cursor = record.Find("cursor")) r.Cursor = *cursor;
      // Counts that a damaged or foreign file holds out of range would overflow the page numbers.
      if (!ReadInt(record.Find("imported"), r.Imported) || !ReadInt(record.Find("last_batch"), r.LastBatch) ||
          r.Imported < 0 || r.LastBatch < 1 || r.LastBatch > kMaxCount || r.Imported > kMaxCount)
        continue;
      cp.resume_[table] = std::move(r);
    }
  }
  if (const RawJson* id = root->Find("identidade"); id != nullptr && id->is_object()) {
    CheckpointIdentity identity;
    const RawJson* shop = id->Find("empresa_vok_codigo");
    auto text = [&](const char* key, std::string& out) {
      const RawJson* v = id->Find(key);
      if (v == nullptr || v->kind != RawJson::Kind::kString) return false;
      out = v->text;
      return true;
    };
    // An identity that cannot be read is another restore's as well.
    if (!ReadInt(shop, identity.shop) || !text("servico", identity.service) || !text("servidor", identity.server) ||
        !text("banco", identity.database))
      identity.shop = -1;
    // Stored even when damaged, with shop -1, so that it differs from any identity with another
    // shop number. Leaving it out would make the file look like one from before identities were
    // kept.
    cp.stored_identity_ = std::move(identity);
  }
  return cp;
}

std::optional<CheckpointIdentity> Checkpoint::Identity() const {
  std::lock_guard<std::mutex> guard(mu_);
  return stored_identity_;
}

// Nothing is written yet: the next SaveBatch or MarkTableCompleted puts it into the file, and
// Identity() goes on giving what was read.
void Checkpoint::SetIdentity(CheckpointIdentity identity) {
  std::lock_guard<std::mutex> guard(mu_);
  identity_ = std::move(identity);
}

Result<std::string> Checkpoint::SetAside() {
  std::lock_guard<std::mutex> guard(mu_);
  const auto now = platform::LocalTime(std::chrono::system_clock::now()).tm;
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 give 202401.
  const std::string aside = platform::JoinPath(
      platform::FromPath(platform::ToPath(path_).parent_path()), fmt::format("pull-checkpoint.outro-{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}.json",
                                            now.tm_year + 1900, now.tm_mon + 1, now.tm_mday, now.tm_hour,
                                            now.tm_min, now.tm_sec));
  std::error_code ec;
  std::filesystem::rename(platform::ToPath(path_), platform::ToPath(aside), ec);
  if (ec) return Fail(fmt::format("renomear {}: {}", path_, ec.message()), ErrorKind::kIO, ec.value());
  // Reached only after the rename worked; on failure memory still matches the file left in place.
  // identity_ stays, because it belongs to the restore now running and goes into the next write.
  completed_.reset();
  resume_.clear();
  stored_identity_.reset();
  return aside;
}

bool Checkpoint::HasProgress() const {
  std::lock_guard<std::mutex> guard(mu_);
  // A list that is present but empty is no progress.
  return (completed_ && !completed_->empty()) || !resume_.empty();
}

bool Checkpoint::IsTableCompleted(const std::string& table) const {
  std::lock_guard<std::mutex> guard(mu_);
  return completed_ && std::find(completed_->begin(), completed_->end(), table) != completed_->end();
}

std::optional<tableResume> Checkpoint::TableResume(const std::string& table) const {
  std::lock_guard<std::mutex> guard(mu_);
  auto it = resume_.find(table);
  if (it == resume_.end() || !it->second.Cursor.is_object()) return std::nullopt;
  return it->second;
}

std::vector<std::string> Checkpoint::CompletedTables() const {
  std::lock_guard<std::mutex> guard(mu_);
  return completed_ ? *completed_ : std::vector<std::string>{};
}

Status Checkpoint::SaveBatch(const std::string& table, const RawJson& cursor, int64_t imported,
                             int64_t last_batch) {
  std::lock_guard<std::mutex> guard(mu_);
  if (cursor.is_object() && !cursor.members.empty()) {
    resume_[table] = tableResume{cursor, imported, last_batch};
  } else {
    resume_.erase(table);
  }
  // The data changed before this write, so after a failure memory is ahead of the file; the next
  // save that succeeds writes everything again.
  return persistLocked();
}

Status Checkpoint::MarkTableCompleted(const std::string& table) {
  std::lock_guard<std::mutex> guard(mu_);
  // Both changes go out in the one write below, so the file does not show the table as finished
  // and in progress at once.
  resume_.erase(table);
  if (!completed_) completed_.emplace();
  if (std::find(completed_->begin(), completed_->end(), table) == completed_->end())
    completed_->push_back(table);
  return persistLocked();
}

Status Checkpoint::Clear() {
  std::lock_guard<std::mutex> guard(mu_);
  completed_.reset();
  resume_.clear();
  std::error_code ec;
  // With an error_code, remove reports no error for a file that does not exist, which is why
  // clearing twice succeeds.
  std::filesystem::remove(platform::ToPath(path_), ec);
  if (ec) return Fail(fmt::format("remove {}: {}", path_, ec.message()), ErrorKind::kIO, ec.value());
  return {};
}

std::string Checkpoint::Summary() const {
  std::lock_guard<std::mutex> guard(mu_);
  std::vector<std::string> parts;
  if (completed_ && !completed_->empty())
    parts.push_back(fmt::format("{} tabela(s) concluída(s)", completed_->size()));
  if (!resume_.empty()) parts.push_back(fmt::format("{} tabela(s) em andamento", resume_.size()));
  return fmt::format("{}", fmt::join(parts, "; "));
}

std::string Checkpoint::Encode() const {
  // The top level is put together by hand because AppendIndented sorts names, which would move
  // "identidade" ahead of "resume". Depth 1 in the calls below is the level of these members.
  std::string out = "{\n  \"completed_tables\": ";
  if (!completed_) {
    out += "null";
  } else {
    RawJson list;
    list.kind = RawJson::Kind::kArray;
    for (const auto& t : *completed_) list.items.push_back(RawJson::String(t));
    AppendIndented(out, list, 1);
  }
  out += ",\n  \"resume\": ";
  RawJson resume = RawJson::Object();
  for (const auto& [table, r] : resume_) {
    RawJson record = RawJson::Object();
    // Raw JSON keeps a number as its text, so an id past 64 bits, such as 18446744073709551617,
    // goes back out digit for digit.
    record.members.emplace_back("cursor", r.Cursor);
    record.members.emplace_back("imported", RawJson::Number(std::to_string(r.Imported)));
    record.members.emplace_back("last_batch", RawJson::Number(std::to_string(r.LastBatch)));
    resume.members.emplace_back(table, std::move(record));
  }
  AppendIndented(out, resume, 1);
  if (identity_) {
    // AppendIndented sorts these names: the file shows banco, empresa_vok_codigo, servico,
    // servidor, whatever the order here.
    RawJson id = RawJson::Object();
    id.members.emplace_back("empresa_vok_codigo", RawJson::Number(std::to_string(identity_->shop)));
    id.members.emplace_back("servico", RawJson::String(identity_->service));
    id.members.emplace_back("servidor", RawJson::String(identity_->server));
    id.members.emplace_back("banco", RawJson::String(identity_->database));
    out += ",\n  \"identidade\": ";
    AppendIndented(out, id, 1);
  }
  out += "\n}";
  return out;
}

// Call with mu_ held. Encode reads the fields without locking, and taking the lock again here
// would deadlock, as std::mutex is not recursive.
Status Checkpoint::persistLocked() { return platform::ReplaceFile(path_, Encode()); }

}  // namespace ovrin::syncpull
