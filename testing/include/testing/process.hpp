#pragma once

#include <chrono>
#include <filesystem>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

struct ProcessResult {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or 128 + signal number
  // The program's own peak resident memory. Where the caller takes the program's process id
  // (ProcessOptions::started), it also counts what the test process held when it started the
  // program: an upper bound.
  long peak_rss_kib = 0;
  double cpu_seconds = 0;  // the child's user and system time, less swayed by a busy machine than its wall time
};

struct ProcessOptions {
  // Replaces the whole environment when set; otherwise the environment is inherited.
  std::optional<std::map<std::string, std::string>> environment;
  std::optional<std::filesystem::path> working_directory;
  std::string input;  // written to standard input, which is then closed
  // The child's file-size limit in bytes (ulimit -f), when set.
  std::optional<std::uint64_t> file_size_limit;
  // Standard output goes to this file, opened for writing in the child, instead of being
  // collected (`out` stays empty). A terminal (a pseudo-terminal's name) does not become the
  // child's controlling terminal.
  std::optional<std::filesystem::path> output_path;
  // Standard output, or standard error, is this descriptor of the test process instead of being
  // collected (`out` or `err` stays empty): a socket, or a pseudo-terminal's master, which no name
  // reaches. -1 starts the program with it closed.
  std::optional<int> output_descriptor;
  std::optional<int> error_descriptor;
  // Signals the child starts with ignored, as under nohup (SIGHUP) or in a shell's background job
  // (SIGINT).
  std::vector<int> ignored_signals;
  // Called with the child's process id once it has started, before its output is collected.
  std::function<void(int pid)> started;
};

// Runs a program directly (no shell) and collects its output and exit status.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// Runs `work` in a forked child and returns the text it returned, once the child exited with
// status 0; nothing when the child failed, died or could not be started. For measurements that
// must start from a fresh process. A child that has not ended `limit` after it started is killed
// and returns nothing, so that a case that would hang fails by its own limit.
std::optional<std::string> run_forked(const std::function<std::string()>& work,
                                      std::optional<std::chrono::milliseconds> limit = std::nullopt);

// Runs the built tarvex with a clean, fixed environment (NO_COLOR set, no log filter) plus `env`.
ProcessResult run_tarvex(const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env = {});
// The same with further options (its environment is made as above).
ProcessResult run_tarvex(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                         ProcessOptions options);
// The same against the simulated device.
ProcessResult run_tarvex_sim(const std::vector<std::string>& args,
                             const std::map<std::string, std::string>& env = {});
ProcessResult run_tarvex_sim(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                             ProcessOptions options);

// A fresh temporary directory, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);

// How many descriptors this process has open.
std::size_t open_descriptor_count();

// Strips the timestamp of log records so tests can compare lines exactly.
std::string strip_timestamps(const std::string& text);

}  // namespace testing_support
