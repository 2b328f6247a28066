/*
 * Helpers for the lab tests: commands run through env, log tails are read by offset, process
 * liveness is read from /proc, and lab scripts run with a pair's namespace names. These pieces let
 * a run take down labs whose owning process has ended.
 */
#include "tests/lab/lab_pair.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace lab_testing {

testing_support::ChildOutput RunCommand(std::vector<std::string> argv) {
  // env applies the leading NAME=value items and finds the command on the PATH.
  argv.insert(argv.begin(), "/usr/bin/env");
  return testing_support::RunProgram(argv);
}

std::string ReadFrom(const std::string& path, size_t offset) {
  std::ifstream file(path, std::ios::binary);
  file.seekg(static_cast<std::streamoff>(offset));
  return std::string(std::istreambuf_iterator<char>(file), {});
}

size_t SizeOf(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 ? static_cast<size_t>(info.st_size) : 0;
}

bool Running(pid_t pid) {
  std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat_file, line)) return false;
  // The name in parentheses may itself contain ") ", so the last one marks where the state letter
  // starts.
  const size_t end_of_name = line.rfind(") ");
  return end_of_name != std::string::npos && line.compare(end_of_name + 2, 1, "Z") != 0;
}

std::string LocationServer() {
  const char* chosen = getenv("ZD_LAB_SERVER");
  // An empty value counts as unset.
  return chosen != nullptr && *chosen != '\0' ? chosen : LOCATION_SERVER_PATH;
}

testing_support::ChildOutput Pair::Script(const std::string& script,
                                          const std::vector<std::string>& env) const {
  std::vector<std::string> argv = {"ZD_LAB_CLIENT=" + client, "ZD_LAB_WORLD=" + world,
                                   "ZD_LAB_SERVER=" + LocationServer()};
  argv.insert(argv.end(), env.begin(), env.end());
  argv.insert(argv.end(), {"bash", std::string(LAB_DIR) + "/" + script});
  return RunCommand(argv);
}

void RemoveLabsOfEndedRuns(const std::string& prefix) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/run/zudere-lab", error)) {
    const std::string name = entry.path().filename();
    // Only world names, made of the prefix, then digits, then w, are taken, so each pair is
    // visited once. With prefix zdt, zdt4242w gives id 4242.
    if (name.size() < prefix.size() + 2 || name.rfind(prefix, 0) != 0 || name.back() != 'w') {
      continue;
    }
    const std::string id = name.substr(prefix.size(), name.size() - prefix.size() - 1);
    if (id.find_first_not_of("0123456789") != std::string::npos) continue;
    if (!Running(std::stoi(id))) Pair(prefix, id).Script("down.sh");
  }
}

}  // namespace lab_testing
