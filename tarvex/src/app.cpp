#include "tarvex/app.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "ipu-platform/error.hpp"
#include "ipu-platform/io_wait.hpp"
#include "ipu-platform/log.hpp"
#include "tarvex/cli.hpp"
#include "tarvex/procedures.hpp"

namespace tarvex {

namespace {

namespace log = ipu::platform::log;
constexpr std::string_view kTarget = "tarvex";

// A report that cannot be written is lost; the exit status still tells.
void write_stderr(std::string_view text) {
  (void)ipu::platform::write_fully(STDERR_FILENO, text);
}

void install_logging() {
  log::Config config;
  const char* format = std::getenv("IPU_LOG_FORMAT");
  config.json = format != nullptr && std::strcmp(format, "json") == 0;
  const char* no_colour = std::getenv("NO_COLOR");
  config.colour = no_colour == nullptr || *no_colour == '\0';
  config.filter = log::Filter::from_environment(std::getenv("TARVEX_LOG"));
  log::install(std::move(config));
}

// A standard stream that is closed at start stays failing: /dev/null opened against the stream's
// direction takes its number, so no file the procedure opens can take it and receive its output,
// and every write to it fails as it would have on the closed stream.
void hold_closed_standard_streams() {
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int opened = ::open("/dev/null", (fd == STDIN_FILENO ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
    if (opened >= 0 && opened != fd) {
      ::dup3(opened, fd, O_CLOEXEC);
      ::close(opened);
    }
  }
}

// A record that could not be written fails the command like a result line would.
void check_log_writes() {
  if (const auto failure = log::take_write_error(); !failure.ok()) ipu::platform::throw_io_outcome(failure);
}

}  // namespace

int main(int argc, char** argv) {
  // A closed pipe on standard output, or a file beyond the file-size limit, is reported as the
  // write's error, not as a silent death.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  hold_closed_standard_streams();
  try {
    install_logging();
    Arguments arguments = parse_arguments(argc, argv, std::getenv("IPU_SDK_ENABLED"));
    const Command& command = arguments.command;
    {
      log::Span span(log::Level::Info, kTarget, "command", {{"command", command.name()}});
      IPU_INFO(kTarget, "starting command");
      // Nothing runs once standard output has failed.
      check_log_writes();
      std::visit([](const auto& variant) { run(variant); }, command.value);
      IPU_INFO(kTarget, "command completed");
    }
    check_log_writes();
    return 0;
  } catch (const std::bad_alloc&) {
    write_stderr("Error: out of memory\n");
  } catch (const std::exception& error) {
    write_stderr(ipu::platform::format_report(error));
  } catch (...) {
    write_stderr("Error: unexpected failure of an unknown kind\n");
  }
  return 1;
}

}  // namespace tarvex
