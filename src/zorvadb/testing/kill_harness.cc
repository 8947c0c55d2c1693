/*
 * Forks a child, follows its progress lines through a pipe and kills it after a chosen number of
 * finished steps. One read loop sorts the lines into steps, sends the kill and runs on to end of
 * file. Only then is the child reaped and the way it died checked.
 */
#include "zorvadb/testing/kill_harness.h"

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <sstream>

namespace zorvadb::testing {

namespace {

void sleep_micros(uint64_t us) {
  // nanosleep wants the nanoseconds below one billion: 2500000 us become 2 s and 500000000 ns.
  timespec ts{static_cast<time_t>(us / 1000000), static_cast<long>((us % 1000000) * 1000)};
  ::nanosleep(&ts, nullptr);
}

std::vector<std::string> words_of(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> w;
  for (std::string x; in >> x;) w.push_back(x);
  return w;
}

}  // namespace

void report_line(int fd, const std::string& line) {
  const std::string l = line + "\n";
  size_t done = 0;
  while (done < l.size()) {
    const ssize_t n = ::write(fd, l.data() + done, l.size() - done);
    if (n <= 0) _exit(3);
    done += static_cast<size_t>(n);
  }
}

Result<KillRound, std::string> run_until_killed(const std::function<void(int fd)>& child,
                                                size_t kill_after_acks, uint64_t delay_micros) {
  int fds[2];
  if (::pipe(fds) != 0) return Err(std::string("pipe failed"));
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return Err(std::string("fork failed"));
  }
  if (pid == 0) {
    ::close(fds[0]);
    child(fds[1]);
    _exit(1);
  }
  ::close(fds[1]);

  KillRound round;
  std::optional<std::string> problem;
  bool killed = false;
  std::string buffered;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // End of file needs every write end closed; the parent has closed its own, so the child's
    // death ends the loop.
    if (n <= 0) break;
    buffered.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    // A read may stop inside a line: from "B put 1\nA\nB pu" two lines are handled, 10 bytes are
    // erased and "B pu" waits for the rest.
    for (size_t end; (end = buffered.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string line = buffered.substr(start, end - start);
      std::vector<std::string> w = words_of(line);
      if (problem || w.empty()) continue;
      if (w[0] == "E") {
        problem = "child could not start:" + line.substr(1);
      } else if (w[0] == "B") {
        w.erase(w.begin());
        round.in_flight = std::move(w);
      } else if (w[0] == "A" && w.size() == 1 && !round.in_flight.empty()) {
        round.acknowledged.push_back(std::move(round.in_flight));
        round.in_flight.clear();
        // Steps finished during the delay are still read afterwards, so acknowledged can end up
        // longer than kill_after_acks.
        if (round.acknowledged.size() == kill_after_acks && !killed) {
          sleep_micros(delay_micros);
          ::kill(pid, SIGKILL);
          killed = true;  // keep reading what the child said before it died
        }
      } else {
        problem = "unexpected line from child: " + line;
      }
    }
    buffered.erase(0, start);
    if (problem && !killed) {
      ::kill(pid, SIGKILL);
      killed = true;
    }
  }
  ::close(fds[0]);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Err(std::string("waitpid failed"));
  }
  // Must come before the status check, since a child killed over a problem also died by SIGKILL.
  if (problem) return Err(*problem);
  if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL) {
    return Err(WIFEXITED(status) ? "child exited with status " + std::to_string(WEXITSTATUS(status))
                                 : "child ended by signal " + std::to_string(WTERMSIG(status)));
  }
  return round;
}

}  // namespace zorvadb::testing
