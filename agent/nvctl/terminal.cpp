// Answers typed at the terminal. Secrets: echo is off while they are read,
// and back on whatever happens (an interrupt included).
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "cli.h"

namespace nv::ctl {
namespace {

struct termios g_saved;
volatile sig_atomic_t g_echo_off = 0;

void RestoreAndDie(int sig) {
  if (g_echo_off) ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
  ::write(STDERR_FILENO, "\n", 1);
  std::signal(sig, SIG_DFL);
  ::raise(sig);
}

// One line from standard input, without its line ending; nullopt at once
// at end of input.
std::optional<std::string> ReadLineFromStdin() {
  std::string line;
  int c;
  bool any = false;
  while ((c = std::fgetc(stdin)) != EOF) {
    any = true;
    if (c == '\n') break;
    line.push_back(static_cast<char>(c));
  }
  if (!any) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

std::optional<std::string> ReadSecret(const std::string& prompt) {
  if (!::isatty(STDIN_FILENO)) return ReadLineFromStdin();
  // Echo goes off before the prompt shows: the terminal echoes what arrives
  // as it arrives, so anything typed after the prompt must find it off.
  auto prompt_user = [&] {
    std::fputs(prompt.c_str(), stderr);
    std::fflush(stderr);
  };
  struct termios t;
  bool quiet = ::tcgetattr(STDIN_FILENO, &t) == 0;
  if (quiet) {
    g_saved = t;
    auto old_int = std::signal(SIGINT, RestoreAndDie);
    auto old_term = std::signal(SIGTERM, RestoreAndDie);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    t.c_lflag |= ECHONL;
    g_echo_off = ::tcsetattr(STDIN_FILENO, TCSANOW, &t) == 0;
    prompt_user();
    auto line = ReadLineFromStdin();
    if (g_echo_off) ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
    g_echo_off = 0;
    std::signal(SIGINT, old_int);
    std::signal(SIGTERM, old_term);
    return line;
  }
  prompt_user();
  return ReadLineFromStdin();
}

std::optional<std::string> ReadAnswer(const std::string& prompt) {
  // Piped in, the answer comes without a question: a script has nobody to
  // show it to.
  if (::isatty(STDIN_FILENO)) {
    std::fputs(prompt.c_str(), stderr);
    std::fflush(stderr);
  }
  return ReadLineFromStdin();
}

}  // namespace nv::ctl
