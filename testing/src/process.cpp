#include "testing/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "ipu-platform/error.hpp"
#include "ipu-platform/files.hpp"

extern char** environ;

namespace testing_support {

namespace {

using ipu::platform::Descriptor;

void must(bool ok, const char* what) {
  if (ok) return;
  const int error = errno;
  throw std::runtime_error(std::string(what) + " failed: " + ipu::platform::os_error_text(error));
}

struct Pipe {
  Descriptor read;
  Descriptor write;
};

Pipe make_pipe() {
  int fds[2];
  must(pipe2(fds, O_CLOEXEC) == 0, "pipe");
  return Pipe{Descriptor(fds[0]), Descriptor(fds[1])};
}

// A started child process. One that was not waited for is killed and reaped when it goes, so a
// failure half-way leaves no process behind.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const noexcept { return pid_; }

  // Waits for the exit and returns the wait status; `usage` receives the child's own use.
  int wait(rusage* usage = nullptr) {
    int status = 0;
    while (::wait4(pid_, &status, 0, usage) < 0) must(errno == EINTR, "wait4");
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_;
};

Child start(const std::function<void()>& in_child) {
  const pid_t pid = fork();
  must(pid >= 0, "fork");
  if (pid == 0) {
    in_child();
    _exit(127);
  }
  return Child(pid);
}

// Reads what is there; false at the end of the output. An interrupted read is not the end.
bool read_some(const Descriptor& from, std::string& to) {
  char buffer[65536];
  ssize_t n = ::read(from.fd(), buffer, sizeof buffer);
  if (n < 0 && errno == EINTR) return true;
  must(n >= 0, "read");
  to.append(buffer, static_cast<std::size_t>(n));
  return n > 0;
}

// Writes what the pipe takes now; false once everything is written or the reader has gone.
bool write_some(const Descriptor& to, std::string_view& rest) {
  ssize_t n = ::write(to.fd(), rest.data(), rest.size());
  if (n < 0 && errno == EINTR) return true;
  if (n <= 0) return false;
  rest.remove_prefix(static_cast<std::size_t>(n));
  return !rest.empty();
}

void feed_and_collect(Descriptor input, std::string_view rest, Descriptor out, Descriptor err,
                      ProcessResult& result) {
  if (rest.empty()) input.close();
  while (input.is_open() || out.is_open() || err.is_open()) {
    pollfd fds[3] = {{out.fd(), POLLIN, 0}, {err.fd(), POLLIN, 0}, {input.fd(), POLLOUT, 0}};
    if (poll(fds, 3, -1) < 0) {
      must(errno == EINTR, "poll");
      continue;
    }
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) && !read_some(out, result.out)) out.close();
    if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) && !read_some(err, result.err)) err.close();
    if ((fds[2].revents & (POLLOUT | POLLHUP | POLLERR)) && !write_some(input, rest)) input.close();
  }
}

int exit_status(int wait_status) {
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

// The descriptor on which measured-run reports.
constexpr int kReportDescriptor = 3;

// Puts `from` at `to` for the program about to be run, open across its exec.
void keep_open_at(const Descriptor& from, int to) {
  if (from.fd() == to) {
    if (::fcntl(to, F_SETFD, 0) != 0) _exit(126);
  } else if (::dup2(from.fd(), to) < 0) {
    _exit(126);
  }
}

// Makes `from` the program's standard stream `to`, or closes `to` when `from` is -1.
void place_stream(int from, int to) {
  if (from < 0 ? ::close(to) != 0 : ::dup2(from, to) < 0) _exit(126);
}

// What measured-run reports of the program: its wait status, peak resident KiB and processor time.
void read_report(const Descriptor& report, ProcessResult& result) {
  std::string text;
  while (read_some(report, text)) {
  }
  int wait_status = 0;
  long long user_us = 0;
  long long system_us = 0;
  if (std::sscanf(text.c_str(), "%d %ld %lld %lld", &wait_status, &result.peak_rss_kib, &user_us, &system_us) != 4)
    throw std::runtime_error("measured-run reported \"" + text + "\"");
  result.status = exit_status(wait_status);
  result.cpu_seconds = static_cast<double>(user_us + system_us) / 1e6;
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  std::vector<std::string> env_storage;
  std::vector<char*> envp;
  if (options.environment) {
    for (const auto& [k, v] : *options.environment) env_storage.push_back(k + "=" + v);
    for (auto& e : env_storage) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  // The program runs under measured-run, so that its peak memory is its own, unless the caller
  // needs the program's own process id.
  const bool measured = !options.started;
  const std::string launcher = TARVEX_TESTING_TOOLS_DIR "/measured-run";
  const std::string report_fd = std::to_string(kReportDescriptor);
  std::vector<char*> args;
  if (measured) {
    args.push_back(const_cast<char*>(launcher.c_str()));
    args.push_back(const_cast<char*>(report_fd.c_str()));
  }
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Writing to a child that stopped reading must fail, not end this process.
  if (!options.input.empty()) signal(SIGPIPE, SIG_IGN);

  Pipe in = make_pipe();
  Pipe out = make_pipe();
  Pipe err = make_pipe();
  Pipe report = make_pipe();
  Child child = start([&] {
    dup2(in.read.fd(), 0);
    if (options.output_path) {
      const int fd = ::open(options.output_path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY, 0600);
      if (fd < 0 || dup2(fd, 1) < 0) _exit(126);
    } else {
      place_stream(options.output_descriptor.value_or(out.write.fd()), 1);
    }
    place_stream(options.error_descriptor.value_or(err.write.fd()), 2);
    if (options.working_directory && chdir(options.working_directory->c_str()) != 0) _exit(126);
    for (const int signal : options.ignored_signals)
      if (::signal(signal, SIG_IGN) == SIG_ERR) _exit(126);
    if (options.file_size_limit) {
      const rlimit limit{*options.file_size_limit, *options.file_size_limit};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
    }
    if (measured) keep_open_at(report.write, kReportDescriptor);
    execve(args[0], args.data(), options.environment ? envp.data() : environ);
  });
  report.write.close();
  in.read.close();
  out.write.close();
  err.write.close();
  if (options.output_path || options.output_descriptor) out.read.close();
  if (options.error_descriptor) err.read.close();
  if (options.started) options.started(static_cast<int>(child.pid()));

  // Feed input and drain both outputs together so neither side blocks on a full pipe.
  ProcessResult result;
  feed_and_collect(std::move(in.write), options.input, std::move(out.read), std::move(err.read), result);
  rusage usage{};
  result.status = exit_status(child.wait(&usage));
  if (measured) {
    if (result.status != 0) throw std::runtime_error("measured-run failed with status " + std::to_string(result.status));
    read_report(report.read, result);
    return result;
  }
  result.peak_rss_kib = usage.ru_maxrss;
  for (const timeval& time : {usage.ru_utime, usage.ru_stime})
    result.cpu_seconds += static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
  return result;
}

std::optional<std::string> run_forked(const std::function<std::string()>& work,
                                      std::optional<std::chrono::milliseconds> limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit.value_or(std::chrono::milliseconds(0));
  Pipe pipe = make_pipe();
  Child child = start([&] {
    pipe.read.close();
    try {
      std::string result = work();
      std::string_view rest = result;
      while (write_some(pipe.write, rest)) {
      }
      _exit(rest.empty() ? 0 : 1);
    } catch (...) {
      _exit(1);
    }
  });
  // Only the child may hold the write end: its exit, however it ends, is the end of the output.
  pipe.write.close();
  std::string output;
  for (;;) {
    if (limit) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd ready{pipe.read.fd(), POLLIN, 0};
      const int n = left.count() > 0 ? ::poll(&ready, 1, static_cast<int>(left.count())) : 0;
      must(n >= 0 || errno == EINTR, "poll");
      // Past the limit: the child is killed as it goes.
      if (n == 0) return std::nullopt;
      if (n < 0) continue;
    }
    if (!read_some(pipe.read, output)) break;
  }
  if (child.wait() != 0) return std::nullopt;
  return output;
}

namespace {

ProcessResult run_with_env(const std::string& binary, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env, ProcessOptions options = {}) {
  std::vector<std::string> argv{binary};
  argv.insert(argv.end(), args.begin(), args.end());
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

ProcessResult run_tarvex(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                         ProcessOptions options) {
  return run_with_env(TARVEX_BINARY, args, env, std::move(options));
}

ProcessResult run_tarvex_sim(const std::vector<std::string>& args,
                             const std::map<std::string, std::string>& env) {
  return run_with_env(TARVEX_SIM_BINARY, args, env);
}

ProcessResult run_tarvex_sim(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                             ProcessOptions options) {
  return run_with_env(TARVEX_SIM_BINARY, args, env, std::move(options));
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

std::size_t open_descriptor_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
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
