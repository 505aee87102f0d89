/*
 * Builds a RawJson tree from reader events and writes it back with the numbers untouched.
 * Containers still open sit on a stack: a start event pushes one, and an end event pops it and
 * hands it to Value, which places it, like a scalar, in its parent or as the root. ParseRawJSON
 * drives the builder through ReadJSONEvents and moves the root out.
 */
#include "base/rawjson.h"

#include <algorithm>
#include <map>
#include <new>

#include "base/json.h"
#include "base/rapidjson_reader.h"

namespace ovrin::base {

bool RawJsonBuilder::Bool(bool b) {
  RawJson v;
  v.kind = RawJson::Kind::kBool;
  v.boolean = b;
  return Value(std::move(v));
}

bool RawJsonBuilder::StartObject() {
  if (!Deeper()) return false;
  stack_.push_back(RawJson::Object());
  // Objects of a list tend to have the same members (rows of a page): room for as many as the last
  // one had saves growing the list member by member.
  stack_.back().members.reserve(last_object_size_);
  return true;
}

bool RawJsonBuilder::EndObject(unsigned members) {
  last_object_size_ = members;
  return Close();
}

bool RawJsonBuilder::StartArray() {
  if (!Deeper()) return false;
  RawJson v;
  v.kind = RawJson::Kind::kArray;
  stack_.push_back(std::move(v));
  return true;
}

bool RawJsonBuilder::Value(RawJson v) {
  if (stack_.empty()) {
    root_ = std::move(v);
    return true;
  }
  RawJson& parent = stack_.back();
  if (parent.kind == RawJson::Kind::kObject) {
    // Names are a stack too: a nested object has used up its own keys by the time it closes, so
    // the last one left belongs to this value. In {"a":{"b":1}} the 1 takes b, then the closed
    // inner object takes a.
    parent.members.emplace_back(std::move(keys_.back()), std::move(v));
    keys_.pop_back();
  } else {
    parent.items.push_back(std::move(v));
  }
  return true;
}

bool RawJsonBuilder::Deeper() {
  if (stack_.size() < kMaxJSONDepth) return true;
  // Returning false stops the reader; this flag lets ReadJSONEvents tell the refusal from a syntax
  // error.
  too_deep_ = true;
  return false;
}

bool RawJsonBuilder::Close() {
  // The container must leave the stack before Value runs, because Value takes the top of the stack
  // as the parent.
  RawJson done = std::move(stack_.back());
  stack_.pop_back();
  return Value(std::move(done));
}

const RawJson* RawJson::Find(std::string_view key) const {
  if (kind != Kind::kObject) return nullptr;
  // Searching from the back meets the last of equal names first. The pointer returned leads into
  // `members` and holds until that vector changes.
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

Result<RawJson> ParseRawJSON(std::string_view text) {
  RawJsonBuilder builder;
  if (auto st = ReadJSONEvents(text, builder); !st) return Fail(std::move(st.error()));
  return std::move(builder.result());
}

void AppendRawJSON(std::string& out, const RawJson& v, bool sort_keys) {
  switch (v.kind) {
    case RawJson::Kind::kNull:
      out += "null";
      return;
    case RawJson::Kind::kBool:
      out += v.boolean ? "true" : "false";
      return;
    case RawJson::Kind::kNumber:
      out += v.text;
      return;
    case RawJson::Kind::kString:
      AppendJSONString(out, v.text);
      return;
    case RawJson::Kind::kArray:
      out += '[';
      for (size_t i = 0; i < v.items.size(); ++i) {
        if (i > 0) out += ',';
        AppendRawJSON(out, v.items[i], sort_keys);
      }
      out += ']';
      return;
    case RawJson::Kind::kObject: {
      out += '{';
      bool first = true;
      auto member = [&](const std::string& name, const RawJson& value) {
        if (!first) out += ',';
        first = false;
        AppendJSONString(out, name);
        out += ':';
        AppendRawJSON(out, value, sort_keys);
      };
      if (sort_keys) {
        std::map<std::string, const RawJson*> sorted;
        // A later member overwrites the pointer of an earlier one with the same name, so
        // {"k":1,"k":2} is written as {"k":2}. Pointers spare copying whole subtrees.
        for (const auto& [name, value] : v.members) sorted[name] = &value;
        for (const auto& [name, value] : sorted) member(name, *value);
      } else {
        for (const auto& [name, value] : v.members) member(name, value);
      }
      out += '}';
      return;
    }
  }
}

std::string WriteRawJSON(const RawJson& v, bool sort_keys) {
  std::string out;
  AppendRawJSON(out, v, sort_keys);
  return out;
}

}  // namespace ovrin::base
