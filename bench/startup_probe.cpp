// Start to first /health answer, measured without a scripting runtime in the way: posix_spawn
// the program, then connect to its port every 100 µs until GET /health answers 200.
// Usage: startup_probe RUNS PORT PROGRAM [ARGS...]; prints one time in milliseconds per run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

bool healthAnswers(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string req = "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
    if (::send(fd, req.data(), req.size(), 0) == static_cast<ssize_t>(req.size())) {
      char buf[512];
      ssize_t n = ::recv(fd, buf, sizeof buf - 1, 0);
      ok = n > 12 && std::strncmp(buf, "HTTP/1.1 200", 12) == 0;
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s RUNS PORT PROGRAM [ARGS...]\n", argv[0]);
    return 2;
  }
  int runs = std::atoi(argv[1]);
  int port = std::atoi(argv[2]);
  std::vector<char*> args(argv + 3, argv + argc);
  args.push_back(nullptr);
  for (int r = 0; r < runs; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid;
    if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) {
      std::perror("posix_spawn");
      return 1;
    }
    bool up = false;
    while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(5)) {
      if (healthAnswers(port)) {
        up = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    if (!up) {
      std::fprintf(stderr, "no /health answer within 5 s\n");
      return 1;
    }
    std::printf("%.3f\n", ms);
    std::fflush(stdout);
  }
  return 0;
}
