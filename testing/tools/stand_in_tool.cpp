// A stand-in for the SDK's ipu-cc or ipu-objdump, driven by files in its own folder:
//   <tool>.calls           every run appends its arguments, one line, separated by 0x1f
//   <tool>[.<mode>].behaviour  "exit N" or "signal N" ends the run that way after the
//                          arguments are recorded (mode: extract or metadata)
//   object.o, metadata.json  what ipu-objdump's "extract" and "metadata" runs print
// ipu-cc writes "{source bytes}" to the file after -o and prints nothing.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string folder_of(const std::string& program) {
  auto slash = program.rfind('/');
  return slash == std::string::npos ? "." : program.substr(0, slash);
}

bool read(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

[[maybe_unused]] void write_stdout(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
    if (n <= 0) std::exit(70);
    done += static_cast<std::size_t>(n);
  }
}

void behave(const std::string& path) {
  std::string text;
  if (!read(path, text)) return;
  std::istringstream in(text);
  std::string what;
  int number = 0;
  in >> what >> number;
  if (what == "exit") std::exit(number);
  if (what == "signal") {
    ::signal(number, SIG_DFL);
    ::kill(::getpid(), number);
    ::pause();
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string folder = folder_of(argv[0]);
#ifdef STAND_IN_IPU_CC
  const std::string tool = "ipu-cc";
#else
  const std::string tool = "ipu-objdump";
#endif
  std::vector<std::string> args(argv + 1, argv + argc);
  {
    std::ofstream calls(folder + "/" + tool + ".calls", std::ios::app | std::ios::binary);
    for (std::size_t i = 0; i < args.size(); ++i) calls << (i ? "\x1f" : "") << args[i];
    calls << '\n';
  }
  behave(folder + "/" + tool + ".behaviour");
#ifdef STAND_IN_IPU_CC
  std::string output, source;
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "-o") output = args[i + 1];
  if (output.empty() || args.size() < 3 || !read(args[args.size() - 3], source)) {
    std::fprintf(stderr, "ipu-cc: cannot read the source\n");
    return 1;
  }
  std::ofstream(output, std::ios::binary) << "GP:" << source;
  return 0;
#else
  if (args.size() != 3) {
    std::fprintf(stderr, "ipu-objdump: expected MODE TARGET FILE\n");
    return 2;
  }
  behave(folder + "/" + tool + "." + args[0] + ".behaviour");
  std::string content;
  const std::string source = args[0] == "extract" ? "/object.o" : "/metadata.json";
  if (!read(folder + source, content)) content = args[0] == "extract" ? "" : "{}";
  write_stdout(content);
  return 0;
#endif
}
