#pragma once
// Runs the built quenlo_tool as a child process, the way a user would: in a
// given working directory, with a clean environment (every QUENLO_ variable
// removed, HOME and the per-user paths inside the test's directory), with
// standard output and error captured.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace quenlo_tools::testing {

struct ToolResult {
  int status = -1;  // exit status; 128 + signal number when killed by a signal
  std::string out;
  std::string err;
};

// `env` adds or overrides variables on top of the clean environment.
ToolResult run_tool(const std::filesystem::path& dir, const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env = {},
                    const std::string& stdin_data = {});

// The path of the quenlo_tool binary under test.
std::string tool_path();

// Log records with their time stamps removed: "WARNING - text" per line.
std::vector<std::string> log_lines(const std::string& err);

}  // namespace quenlo_tools::testing
