#include "filterdriver/netfilter/ruleset_removal.h"

#include <sstream>
#include <vector>

namespace filterdriver::netfilter {
namespace {

// What one mangle table of the listing holds, as far as removal cares.
struct Mangle {
  std::string family;
  std::vector<std::string> jumps;  // rule handles in OUTPUT that jump to our chain
  bool has_chain = false;          // our chain exists
  bool others = false;             // anything of anyone else's
};

std::string Trim(const std::string& line) {
  const size_t start = line.find_first_not_of(" \t");
  return start == std::string::npos ? std::string() : line.substr(start);
}

// The handle at the end of a line of `nft -a` ("... # handle 7").
std::string Handle(const std::string& line) {
  const size_t at = line.rfind("# handle ");
  return at == std::string::npos ? std::string() : line.substr(at + 9);
}

std::string MangleCommands(const Mangle& m, const std::string& chain) {
  if (!m.others) return "delete table " + m.family + " mangle\n";
  std::string commands;
  for (const std::string& handle : m.jumps) {
    commands += "delete rule " + m.family + " mangle OUTPUT handle " + handle + "\n";
  }
  if (m.has_chain) {
    commands += "flush chain " + m.family + " mangle " + chain + "\n";
    commands += "delete chain " + m.family + " mangle " + chain + "\n";
  }
  return commands;
}

}  // namespace

std::string RemovalBatch(const std::string& listing, const std::string& table,
                         const std::string& chain) {
  std::string commands;
  std::vector<Mangle> mangles;
  mangles.reserve(2);        // ip and ip6: `mangle` stays valid
  Mangle* mangle = nullptr;  // the mangle table being read, in `mangles`
  std::string current_chain;
  bool ours = false;  // inside a mangle table, a line of our chain or a jump to it
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    const std::string text = Trim(line);
    if (text.rfind("table ", 0) == 0) {
      mangle = nullptr;
      if (text.rfind("table inet " + table + " ", 0) == 0) {
        commands += "delete table inet " + table + "\n";
      }
      for (const char* family : {"ip", "ip6"}) {
        if (mangles.size() < 2 && text.rfind(std::string("table ") + family + " mangle ", 0) == 0) {
          mangles.push_back({family, {}, false, false});
          mangle = &mangles.back();
        }
      }
      continue;
    }
    // A closing brace may carry the tool's warning about tables the xtables layer manages.
    if (mangle == nullptr || text.empty() || text[0] == '}' || text[0] == '#') continue;
    if (text.rfind("chain ", 0) == 0) {
      current_chain = text.substr(6, text.find(' ', 6) - 6);
      if (current_chain == chain) mangle->has_chain = true;
      continue;
    }
    if (text.rfind("type ", 0) == 0) {
      if (text.find("policy accept;") == std::string::npos) mangle->others = true;
      continue;
    }
    ours = current_chain == chain;
    if (current_chain == "OUTPUT" && text.find("jump " + chain + " ") != std::string::npos) {
      mangle->jumps.push_back(Handle(text));
      ours = true;
    }
    if (!ours) mangle->others = true;
  }
  for (const Mangle& m : mangles) {
    if (m.has_chain || !m.jumps.empty()) commands += MangleCommands(m, chain);
  }
  return commands;
}

}  // namespace filterdriver::netfilter
