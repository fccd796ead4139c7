// measured-run FD PROGRAM ARGS...: runs PROGRAM and writes, to descriptor FD, its wait status,
// peak resident KiB and user and system microseconds, then exits 0.
//
// A child's peak resident memory (ru_maxrss) counts what its process held before it ran the
// program: a child forked from a large test process starts as large as that process. Forked from
// this small program instead, the program's peak is its own. Built without sanitizers, so that it
// stays small.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc < 3) return 125;
  const int report = std::atoi(argv[1]);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return 125;
  if (pid == 0) {
    // The program goes with this one, as a test that gives up kills only this one.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(125);
    ::close(report);
    ::execv(argv[2], argv + 2);
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0)
    if (errno != EINTR) return 125;
  char line[128];
  const int length = std::snprintf(
      line, sizeof line, "%d %ld %lld %lld\n", status, usage.ru_maxrss,
      static_cast<long long>(usage.ru_utime.tv_sec) * 1000000 + usage.ru_utime.tv_usec,
      static_cast<long long>(usage.ru_stime.tv_sec) * 1000000 + usage.ru_stime.tv_usec);
  return ::write(report, line, static_cast<std::size_t>(length)) == length ? 0 : 125;
}
