// Runs the Velmora program as a process with its console streams collected.
#pragma once

#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace velmora_test {

// The code -1000 lies outside the 0 to 255 of a normal exit, so it tells a failed pipe, a failed
// spawn or a death by signal from anything the program itself returns.
struct Result {
  int exit_code = -1000;
  std::string out, err;
};

// Runs the program with these arguments and extra environment entries, collecting both streams.
inline Result RunVelmora(const std::vector<std::string>& args, const std::vector<std::string>& extra_env = {}) {
  int out_pipe[2], err_pipe[2];
  if (::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
  posix_spawn_file_actions_addclose(&actions, err_pipe[0]);
  // The program's path serves as argv[0]. The pointers below point into these strings, so the
  // vector must not change once they are taken.
  std::vector<std::string> all{VELMORA_PATH};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  // An inherited VELMORA_ENGINE_SCRIPT is dropped, so only `extra_env` can set it for the program.
  std::vector<std::string> env_text = extra_env;
  for (char** e = environ; *e; ++e) {
    if (std::string(*e).rfind("VELMORA_ENGINE_SCRIPT=", 0) != 0) env_text.push_back(*e);
  }
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, VELMORA_PATH, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  Result result;
  if (rc != 0) return result;
  // Both pipes are polled together: draining one first could leave the program blocked on the
  // other once that is full.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  while (open > 0 && ::poll(fds, 2, -1) > 0) {
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !fds[i].revents) continue;
      char chunk[4096];
      const ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
      if (n > 0) {
        sinks[i]->append(chunk, static_cast<size_t>(n));
      } else {
        ::close(fds[i].fd);
        // poll skips a negative descriptor, so a finished stream no longer wakes the loop, which
        // ends when both are closed.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1000;
  return result;
}

}  // namespace velmora_test
