/*
 * Builds a kernel by running external tools: the compiler turns a source into a .gp file, then the
 * object dumper runs twice on that file, once to extract the object and once for metadata, each
 * time with its standard output redirected into a newly created file. `run` starts each tool with
 * posix_spawn, using RAII wrappers for the spawn attributes and file actions, waits for it and
 * turns any outcome other than exit status 0 into a tool error. Failures of the operating system
 * and of the platform file helpers all become Io errors. The finished object is then read back
 * whole to give a view, a digest or a summary.
 */
#include "ipu-elf/toolchain.hpp"

#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "ipu-elf/error.hpp"
#include "ipu-platform/log.hpp"
#include "ipu-platform/files.hpp"

// Passed to posix_spawn so that each tool inherits this process's environment.
extern char** environ;

namespace ipu::elf {

namespace {

constexpr std::string_view kTarget = "ipu_elf";

// The platform's file helpers fail with the OS error alone; here it becomes an Io error.
template <class Operation>
auto os_io(Operation&& operation) {
  try {
    return operation();
  } catch (const platform::Error& error) {
    throw ElfError::io(error);
  }
}

std::vector<std::uint8_t> read_whole(const std::filesystem::path& path) {
  // Reads at most `kObjectFileBound` bytes; a failure of the platform helper is rethrown as an Io
  // error.
  return os_io([&] { return platform::read_bounded_file(path, kObjectFileBound); });
}

// An output file for a tool's standard output.
platform::Descriptor create_output(const std::filesystem::path& path) {
  return os_io([&] { return platform::Descriptor::create(path); });
}

// Spawn attributes that restore the default actions of SIGPIPE and SIGXFSZ in the child.
class SpawnAttributes {
 public:
  SpawnAttributes() {
    // Only a failed init throws; the destructor runs only once the constructor has completed, so
    // destroy is never called on uninitialised attributes.
    if (int e = posix_spawnattr_init(&attributes_); e != 0) throw ElfError::io(e);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGXFSZ);
    posix_spawnattr_setsigdefault(&attributes_, &defaults);
    posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

// Frees the file actions of posix_spawn when it goes.
class SpawnActions {
 public:
  SpawnActions() {
    if (int e = posix_spawn_file_actions_init(&actions_); e != 0) throw ElfError::io(e);
  }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// Creates `dir` and its missing parents; a failure carries mkdir's own error (an existing file
// in the way is "File exists", not a made-up "Not a directory").
void make_directories(const std::filesystem::path& dir) {
  // For a/b/c with only the root present, the first mkdir fails with ENOENT, the recursion creates
  // a and then a/b, and the retry then creates a/b/c.
  if (::mkdir(dir.c_str(), 0777) == 0) return;
  int error = errno;
  // `has_relative_path` is false for a root such as "/", which ends the recursion there.
  if (error == ENOENT && dir.has_relative_path()) {
    make_directories(dir.parent_path());
    if (::mkdir(dir.c_str(), 0777) == 0) return;
    error = errno;
  }
  std::error_code ignored;
  // A directory that already exists (EEXIST) counts as success; the error code is discarded so
  // that a failed status check falls through to the original mkdir error.
  if (std::filesystem::is_directory(dir, ignored)) return;
  throw ElfError::io(error);
}

}  // namespace

// Exit 3 gives "exit status: 3"; death by signal 9 gives "signal: 9 (SIGKILL)", plus " (core
// dumped)" when a core was written.
std::string exit_status_text(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    std::string text = fmt::format("signal: {}", signal);
    if (const char* name = sigabbrev_np(signal)) text += fmt::format(" (SIG{})", name);
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  return fmt::format("unrecognised wait status: {}", status);
}

// The pointers in `argv` point into `strings`, so `strings` must stay unchanged and alive until
// posix_spawn returns; argv[0] is the program path and the list ends in nullptr.
void run(const ToolCommand& command, std::string_view name) {
  std::vector<std::string> strings;
  strings.reserve(command.arguments.size() + 1);
  strings.push_back(command.program.native());
  strings.insert(strings.end(), command.arguments.begin(), command.arguments.end());
  std::vector<char*> argv;
  argv.reserve(strings.size() + 1);
  for (auto& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  SpawnActions actions;
  // A negative descriptor leaves the child with this process's standard output.
  if (command.standard_output >= 0) {
    if (int e = posix_spawn_file_actions_adddup2(actions.get(), command.standard_output, STDOUT_FILENO); e != 0)
      throw ElfError::io(e);
  }
  // The front end ignores SIGPIPE and SIGXFSZ to see write errors; the tools get the defaults back.
  SpawnAttributes attributes;
  pid_t pid;
  if (int e = posix_spawn(&pid, command.program.c_str(), actions.get(), attributes.get(), argv.data(), environ);
      e != 0)
    throw ElfError::io(e);
  int status = 0;
  // Waiting is retried after EINTR so that a signal delivered to this process does not abandon the
  // child.
  while (::waitpid(pid, &status, 0) < 0) {
    if (const int error = errno; error != EINTR) throw ElfError::io(error);
  }
  // Only a normal exit with status 0 succeeds; death by a signal is also a tool error.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
  throw ElfError::tool(fmt::format("{} exited with {}", name, exit_status_text(status)));
}

Toolchain Toolchain::from_sdk(const std::filesystem::path& sdk) {
  return Toolchain{sdk / "bin" / "ipu-cc", sdk / "bin" / "ipu-objdump", "ipu21"};
}

// Builds the same files as `compile_inspected` and discards the object view.
KernelArtifact Toolchain::compile(const std::filesystem::path& source, const std::filesystem::path& output_dir,
                                  const std::string& name, const std::vector<std::string>& flags) const {
  return compile_inspected(source, output_dir, name, flags).artifact;
}

CompiledKernel Toolchain::compile_inspected(const std::filesystem::path& source,
                                            const std::filesystem::path& output_dir, const std::string& name,
                                            const std::vector<std::string>& flags) const {
  IPU_INFO(kTarget, "compiling kernel", {"source", platform::log::display(platform::display_path(source))}, {"name", name},
           {"target", platform::log::display(target)});
  // Steps run in order: output directory, compile to .gp, extract the object, extract the
  // metadata, then read the object back; each tool works on the .gp file the compiler wrote.
  make_directories(output_dir);

  KernelArtifact artifact{output_dir / (name + ".gp"), output_dir / (name + ".o"), output_dir / (name + ".json")};

  ToolCommand compile{ipu_cc, {"--target", target, "-O2"}};
  compile.arguments.insert(compile.arguments.end(), flags.begin(), flags.end());
  compile.arguments.insert(compile.arguments.end(), {source.native(), "-o", artifact.gp.native()});
  run(compile, "ipu-cc");
  {
    // The Descriptor lives only for this block, which ends as soon as the dumper has exited.
    const platform::Descriptor object = create_output(artifact.object);
    run({ipu_objdump, {"extract", target, artifact.gp.native()}, object.fd()}, "ipu-objdump extract");
  }
  {
    const platform::Descriptor metadata = create_output(artifact.metadata);
    run({ipu_objdump, {"metadata", target, artifact.gp.native()}, metadata.fd()}, "ipu-objdump metadata");
  }
  // Views, not copies: the names an object lists may come to far more than its bytes.
  InspectedObject object = artifact.view();
  IPU_INFO(kTarget, "kernel artifact created", {"object", platform::log::display(platform::display_path(artifact.object))},
           {"metadata", platform::log::display(platform::display_path(artifact.metadata))});
  return CompiledKernel{std::move(artifact), std::move(object)};
}

// Each of these three methods rereads the object file from disk, so it reflects whatever the file
// holds at the time of the call.
platform::Digest KernelArtifact::digest() const { return platform::sha256(read_whole(object)); }

ObjectSummary KernelArtifact::inspect() const { return inspect_object(read_whole(object)); }

InspectedObject KernelArtifact::view() const { return view_owned_object(read_whole(object)); }

}  // namespace ipu::elf
