#include "filterdriver/netfilter/ruleset_removal.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace filterdriver::netfilter {
namespace {

using Json = nlohmann::json;

// What one mangle table of the listing holds, as far as removal cares.
struct Mangle {
  std::vector<uint64_t> jumps;  // rule handles in OUTPUT that jump to our chain
  bool has_chain = false;       // our chain exists
  bool others = false;          // anything of anyone else's
};

// A string member of a listing's object; empty when it is missing or not a string.
std::string Text(const Json& object, const char* key) {
  const auto member = object.find(key);
  return member != object.end() && member->is_string() ? member->get<std::string>() : std::string();
}

// Whether a rule's statements jump to `chain`.
bool JumpsTo(const Json& rule, const std::string& chain) {
  const auto statements = rule.find("expr");
  if (statements == rule.end() || !statements->is_array()) return false;
  for (const Json& statement : *statements) {
    const auto jump = statement.find("jump");
    if (jump != statement.end() && Text(*jump, "target") == chain) return true;
  }
  return false;
}

// Files one chain, rule or other object of a mangle table.
void FileMangleObject(const std::string& kind, const Json& object, const std::string& chain,
                      Mangle& mangle) {
  if (kind == "chain") {
    if (Text(object, "name") == chain) {
      mangle.has_chain = true;
    } else if (!object.contains("hook") || Text(object, "policy") != "accept") {
      mangle.others = true;
    }
    return;
  }
  if (kind == "rule") {
    const std::string in = Text(object, "chain");
    if (in == chain) return;
    const auto handle = object.find("handle");
    if (in == "OUTPUT" && JumpsTo(object, chain) && handle != object.end() &&
        handle->is_number_unsigned()) {
      mangle.jumps.push_back(handle->get<uint64_t>());
      return;
    }
  }
  mangle.others = true;
}

std::string MangleCommands(const std::string& family, const Mangle& m, const std::string& chain) {
  if (!m.others) return "delete table " + family + " mangle\n";
  std::string commands;
  for (const uint64_t handle : m.jumps) {
    commands += "delete rule " + family + " mangle OUTPUT handle " + std::to_string(handle) + "\n";
  }
  if (m.has_chain) {
    commands += "flush chain " + family + " mangle " + chain + "\n";
    commands += "delete chain " + family + " mangle " + chain + "\n";
  }
  return commands;
}

}  // namespace

std::optional<std::string> RemovalBatch(const std::string& listing, const std::string& table,
                                        const std::string& chain) {
  const Json document = Json::parse(listing, nullptr, /*allow_exceptions=*/false);
  const auto objects = document.find("nftables");
  if (document.is_discarded() || objects == document.end() || !objects->is_array()) {
    return std::nullopt;
  }
  bool ours = false;
  std::map<std::string, Mangle> mangles;  // by family: "ip", "ip6"
  for (const Json& entry : *objects) {
    if (!entry.is_object() || entry.size() != 1) continue;
    const std::string kind = entry.begin().key();
    const Json& object = entry.begin().value();
    const std::string family = Text(object, "family");
    if (kind == "table") {
      if (family == "inet" && Text(object, "name") == table) ours = true;
      continue;
    }
    if ((family == "ip" || family == "ip6") && Text(object, "table") == "mangle") {
      FileMangleObject(kind, object, chain, mangles[family]);
    }
  }
  std::string commands = ours ? "delete table inet " + table + "\n" : std::string();
  for (const auto& [family, mangle] : mangles) {
    if (mangle.has_chain || !mangle.jumps.empty())
      commands += MangleCommands(family, mangle, chain);
  }
  return commands;
}

}  // namespace filterdriver::netfilter
