#include "testing/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace testing_support {

namespace {

void must(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string(what) + " failed");
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  int in[2], out[2], err[2];
  must(pipe2(in, O_CLOEXEC) == 0 && pipe2(out, O_CLOEXEC) == 0 && pipe2(err, O_CLOEXEC) == 0, "pipe");

  std::vector<std::string> env_storage;
  std::vector<char*> envp;
  if (options.environment) {
    for (const auto& [k, v] : *options.environment) env_storage.push_back(k + "=" + v);
    for (auto& e : env_storage) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = fork();
  must(pid >= 0, "fork");
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    if (options.working_directory && chdir(options.working_directory->c_str()) != 0) _exit(126);
    execve(args[0], args.data(), options.environment ? envp.data() : environ);
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);

  // Feed input and drain both outputs together so neither side blocks on a full pipe.
  ProcessResult result;
  std::size_t written = 0;
  int in_fd = in[1];
  if (options.input.empty()) {
    close(in_fd);
    in_fd = -1;
  } else {
    signal(SIGPIPE, SIG_IGN);
  }
  int open_outputs = 2;
  char buffer[65536];
  while (open_outputs > 0 || in_fd >= 0) {
    pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in_fd, POLLOUT, 0}};
    must(poll(fds, 3, -1) >= 0, "poll");
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
      } else {
        close(fds[i].fd);
        (i == 0 ? out[0] : err[0]) = -1;
        --open_outputs;
      }
    }
    if (in_fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = write(in_fd, options.input.data() + written, options.input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      if (n <= 0 || written == options.input.size()) {
        close(in_fd);
        in_fd = -1;
      }
    }
  }
  int status = 0;
  must(waitpid(pid, &status, 0) == pid, "waitpid");
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

namespace {

ProcessResult run_with_env(const std::string& binary, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env) {
  std::vector<std::string> argv{binary};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions options;
  std::map<std::string, std::string> environment{{"NO_COLOR", "1"}};
  if (const char* path = std::getenv("PATH")) environment["PATH"] = path;
  // Sanitizer settings must reach the child so that its reports stay the same.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* v = std::getenv(name)) environment[name] = v;
  for (const auto& [k, v] : env) environment[k] = v;
  for (auto it = environment.begin(); it != environment.end();) {
    // An entry with the value "\x01unset" removes the variable.
    it = it->second == "\x01unset" ? environment.erase(it) : std::next(it);
  }
  options.environment = environment;
  return run_process(argv, options);
}

}  // namespace

ProcessResult run_tarvex(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
  return run_with_env(TARVEX_BINARY, args, env);
}

ProcessResult run_tarvex_sim(const std::vector<std::string>& args,
                             const std::map<std::string, std::string>& env) {
  return run_with_env(TARVEX_SIM_BINARY, args, env);
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tarvex-test-XXXXXX").string();
  must(mkdtemp(pattern.data()) != nullptr, "mkdtemp");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path.string());
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string strip_timestamps(const std::string& text) {
  // Timestamps look like 2026-01-02T03:04:05.123456Z.
  static constexpr std::string_view shape = "dddd-dd-ddTdd:dd:dd.ddddddZ";
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    bool match = i + shape.size() <= text.size();
    for (std::size_t k = 0; match && k < shape.size(); ++k) {
      char c = text[i + k];
      match = shape[k] == 'd' ? (c >= '0' && c <= '9') : c == shape[k];
    }
    if (match) {
      out += "TIMESTAMP";
      i += shape.size();
    } else {
      out += text[i++];
    }
  }
  return out;
}

}  // namespace testing_support
