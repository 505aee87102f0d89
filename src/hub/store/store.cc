/*
 * Turns key column names into the JSON text the back ends store, and back.
 */
#include "hub/store/store.h"

#include <nlohmann/json.hpp>

namespace ovrin::hub::store {

std::string KeysJSON(const std::vector<std::string>& keys) { return nlohmann::json(keys).dump(); }

std::vector<std::string> KeysFromJSON(const std::string& text) {
  // Malformed text gives an empty list, not an exception.
  auto j = nlohmann::json::parse(text, nullptr, false);
  std::vector<std::string> out;
  if (j.is_array()) {
    for (const auto& k : j) {
      if (k.is_string()) out.push_back(k.get<std::string>());
    }
  }
  return out;
}

}  // namespace ovrin::hub::store
