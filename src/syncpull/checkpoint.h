#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/rawjson.h"

// The restore checkpoint: "pull-checkpoint.json" in the kit's log folder, with the tables fully
// imported and, for each table in progress, the web service's cursor for its next page. The
// restore program alone uses it.
namespace ovrin::syncpull {

// Where a table in progress stands.
struct tableResume {
  base::RawJson Cursor;   // the "next_cursor" of the last stored page, exactly as received
  int64_t Imported = 0;   // rows imported so far, earlier runs included
  int64_t LastBatch = 0;  // number of the last page stored (pages count from 1)
};

// Which restore a checkpoint belongs to: the shop, the service's pull address, and the local
// server and database.
struct CheckpointIdentity {
  int64_t shop = 0;
  std::string service;
  std::string server;  // "host:port"
  std::string database;
  bool operator==(const CheckpointIdentity&) const = default;
  // "loja 7, http://..., 127.0.0.1:3306/loja", for a message.
  std::string Describe() const;
};

// Thread-safe: every operation holds the checkpoint's lock for its whole duration, and the file is
// written only under it. Two processes restoring one kit folder at once are not coordinated.
class Checkpoint {
 public:
  // Reads the checkpoint of kit folder `kit`. Never fails: a missing, unreadable or damaged file
  // gives a checkpoint without progress (a member of the wrong type is skipped, the others read;
  // a resume record whose counts are not whole numbers in range, or whose page number is below 1,
  // is left out whole).
  static Checkpoint LoadCheckpoint(const std::string& kit);

  Checkpoint(Checkpoint&& other) noexcept;

  const std::string& Path() const { return path_; }
  // Whether a table is finished or in progress.
  bool HasProgress() const;
  bool IsTableCompleted(const std::string& table) const;
  // The table's resume record, when it has one with a cursor object.
  std::optional<tableResume> TableResume(const std::string& table) const;
  std::vector<std::string> CompletedTables() const;

  // The identity the file holds; nullopt for a file without one (written before identities were
  // kept), which is taken as this restore's.
  std::optional<CheckpointIdentity> Identity() const;
  // The identity written into the file from now on.
  void SetIdentity(CheckpointIdentity identity);
  // Keeps the file under another name beside it, "pull-checkpoint.outro-AAAAMMDD-HHMMSS.json"
  // (never deleting it: it may be another restore's only record), and forgets everything. Returns
  // the new path. Errors: the rename's.
  [[nodiscard]] Result<std::string> SetAside();

  // Records the position after a stored page: a cursor with at least one member is stored with
  // the counts; any other cursor removes the table's record. Then writes the file.
  [[nodiscard]] Status SaveBatch(const std::string& table, const base::RawJson& cursor, int64_t imported,
                                 int64_t last_batch);
  // Moves the table from in progress to finished (listed once), then writes the file.
  [[nodiscard]] Status MarkTableCompleted(const std::string& table);
  // Forgets everything and removes the file (a missing file is success).
  [[nodiscard]] Status Clear();
  // "%d tabela(s) concluída(s)" and "%d tabela(s) em andamento", the non-empty parts joined by
  // "; "; empty without progress.
  std::string Summary() const;

 private:
  // The file's text for the current data (lock held): two-space indentation, one member per line,
  // "completed_tables" then "resume" then, once set, "identidade", resume records as cursor,
  // imported, last_batch, the names of "resume" and of cursor objects in byte order, no line
  // break at the end.
  std::string Encode() const;
  explicit Checkpoint(std::string path) : path_(std::move(path)) {}
  Status persistLocked();

  std::string path_;
  mutable std::mutex mu_;
  // nullopt: the list reads and writes as null (no table finished, and the file held none).
  std::optional<std::vector<std::string>> completed_;
  std::map<std::string, tableResume> resume_;
  std::optional<CheckpointIdentity> stored_identity_;  // as read from the file
  std::optional<CheckpointIdentity> identity_;         // as written
};

}  // namespace ovrin::syncpull
