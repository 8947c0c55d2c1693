/*
 * Runs a script in a Python child process and hands back its standard output, or an error text
 * that carries its standard error. Both streams go through pipes that are read to the end before
 * the child is reaped.
 */
#include "zorvadb/testing/python.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

extern char** environ;

namespace zorvadb::testing {

namespace {

std::string drain(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

}  // namespace

Result<std::string, std::string> run_python(const std::string& script,
                                            const std::vector<std::string>& args) {
  const char* py = std::getenv("PYTHON");
  std::string exe = py != nullptr ? py : "python3";
  std::vector<std::string> argv_s = {exe, "-c", script};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into argv_s, which must not change until the spawn is done.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out_pipe[2], err_pipe[2];
  // The child keeps only the copies on descriptors 1 and 2, as dup2 clears close-on-exec on them.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0)
    return Err(std::string("pipe failed"));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  pid_t pid;
  int rc = posix_spawnp(&pid, exe.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return Err("cannot start " + exe);
  }
  // Outputs here are small; reading one pipe after the other cannot stall.
  std::string out = drain(out_pipe[0]);
  std::string err = drain(err_pipe[0]);
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The text shows the raw wait status: on Linux an exit code of 1 appears as 256.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return Err("python failed (status " + std::to_string(status) + "): " + err);
  return out;
}

}  // namespace zorvadb::testing
