/*
 * Checks the checkpoint through its file: which contents count as no progress, the exact bytes
 * written, and what a second object reads back from them. The first test feeds damaged files to
 * LoadCheckpoint; the second follows one checkpoint through saving, finishing, reloading and
 * clearing, so each of its steps depends on those before it.
 */
#include "syncpull/checkpoint.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/tempdir.h"

namespace ovrin::syncpull {
namespace {

using testing::ReadFile;
using testing::TempDir;

// The result is dereferenced at once, so `json` must parse.
base::RawJson Cursor(const char* json) { return *base::ParseRawJSON(json); }

TEST(Checkpoint, DamagedOrMissingFilesHoldNoProgress) {
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
  } cases[] = {
      {"missing", nullptr},
      {"empty", ""},
      {"not JSON", "{quebrado"},
      {"nulls", R"({"completed_tables": null, "resume": null})"},
      {"wrong types", R"({"completed_tables": "a", "resume": [1]})"},
      {"cursor null", R"({"resume": {"t": {"cursor": null, "imported": 5, "last_batch": 1}}})"},
      // Counts out of range or of the wrong type leave the whole record out: a page number built
      // on them would overflow.
      {"page at the bottom of 64 bits",
       R"({"resume": {"t": {"cursor": {"id": 1}, "imported": 5, "last_batch": -9223372036854775808}}})"},
      {"page at the top of 64 bits",
       R"({"resume": {"t": {"cursor": {"id": 1}, "imported": 5, "last_batch": 9223372036854775807}}})"},
      {"count past 64 bits", R"({"resume": {"t": {"cursor": {"id": 1}, "imported": 1e30, "last_batch": 2}}})"},
      {"negative count", R"({"resume": {"t": {"cursor": {"id": 1}, "imported": -1, "last_batch": 2}}})"},
      {"counts as text", R"({"resume": {"t": {"cursor": {"id": 1}, "imported": "5", "last_batch": "2"}}})"},
      {"page number missing", R"({"resume": {"t": {"cursor": {"id": 1}, "imported": 5}}})"},
  };
  for (const auto& c : cases) {
    TempDir kit;
    // The file goes into the kit's "log" folder, the place where LoadCheckpoint looks for it.
    if (c.content != nullptr) kit.Write("log/pull-checkpoint.json", c.content);
    Checkpoint cp = Checkpoint::LoadCheckpoint(kit.path());
    EXPECT_FALSE(cp.TableResume("t").has_value()) << c.name;
    // This record has valid counts and is therefore kept: HasProgress and Summary count it,
    // although TableResume gives nothing for lack of a cursor object.
    if (std::string(c.name) != "cursor null") {
      EXPECT_FALSE(cp.HasProgress()) << c.name;
      EXPECT_EQ(cp.Summary(), "") << c.name;
    }
  }
  // A member of the wrong type is skipped, the others still read.
  TempDir kit;
  // The 7 is left out of the list, and "t" is skipped because its record is not an object.
  kit.Write("log/pull-checkpoint.json", R"({"completed_tables": ["a", 7, "b"], "resume": {"t": 3}})");
  EXPECT_EQ(Checkpoint::LoadCheckpoint(kit.path()).CompletedTables(), (std::vector<std::string>{"a", "b"}));
}

TEST(Checkpoint, FileBytesAndExactCursors) {
  TempDir kit;
  Checkpoint cp = Checkpoint::LoadCheckpoint(kit.path());
  EXPECT_EQ(cp.Path(), kit.file("log/pull-checkpoint.json"));
  // The id is 2^64 + 1 and z has more digits than a double can hold, so passing through a number
  // type would change them. The names are out of byte order, and the escape in t must come back as
  // the character itself.
  const char* cursor =
      R"({"z":123456789012345678901234567890.123456789,"id":18446744073709551617,"t":"Jo\u00e3o"})";
  ASSERT_TRUE(cp.SaveBatch("Pedidos", Cursor(cursor), 10, 2).has_value());
  ASSERT_TRUE(cp.MarkTableCompleted("clientes").has_value());
  // Marking a table a second time must still leave it listed once.
  ASSERT_TRUE(cp.MarkTableCompleted("clientes").has_value());
  EXPECT_EQ(ReadFile(cp.Path()),
            "{\n"
            "  \"completed_tables\": [\n"
            "    \"clientes\"\n"
            "  ],\n"
            "  \"resume\": {\n"
            "    \"Pedidos\": {\n"
            "      \"cursor\": {\n"
            "        \"id\": 18446744073709551617,\n"
            "        \"t\": \"Jo\xC3\xA3o\",\n"
            "        \"z\": 123456789012345678901234567890.123456789\n"
            "      },\n"
            "      \"imported\": 10,\n"
            "      \"last_batch\": 2\n"
            "    }\n"
            "  }\n"
            "}");
  // Replacing the file must leave no temporary one beside it.
  EXPECT_FALSE(std::filesystem::exists(cp.Path() + ".tmp"));

  // A fresh object, so what follows comes from the file and not from the memory of `cp`.
  Checkpoint again = Checkpoint::LoadCheckpoint(kit.path());
  auto r = again.TableResume("Pedidos");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(base::WriteRawJSON(r->Cursor, true),
            R"({"id":18446744073709551617,"t":"João","z":123456789012345678901234567890.123456789})");
  EXPECT_EQ(r->Imported, 10);
  EXPECT_EQ(r->LastBatch, 2);
  EXPECT_FALSE(again.TableResume("pedidos").has_value()) << "names are compared exactly";
  EXPECT_TRUE(again.IsTableCompleted("clientes"));
  EXPECT_EQ(again.Summary(), "1 tabela(s) concluída(s); 1 tabela(s) em andamento");

  // An empty cursor removes the record; finishing moves the table; clearing removes the file.
  ASSERT_TRUE(again.SaveBatch("Pedidos", Cursor("{}"), 11, 3).has_value());
  EXPECT_EQ(again.Summary(), "1 tabela(s) concluída(s)");
  ASSERT_TRUE(again.Clear().has_value());
  EXPECT_FALSE(std::filesystem::exists(again.Path()));
  EXPECT_TRUE(again.Clear().has_value()) << "clearing without a file succeeds";
  ASSERT_TRUE(again.SaveBatch("x", Cursor(R"({"id":1})"), 1, 1).has_value());
  // Clear returned the list to nullopt, so it is written as null and not as an empty array. The
  // expected text is exactly 30 bytes, 2 for the first line and 28 for the second.
  EXPECT_EQ(ReadFile(again.Path()).substr(0, 30), "{\n  \"completed_tables\": null,\n");
}

}  // namespace
}  // namespace ovrin::syncpull
