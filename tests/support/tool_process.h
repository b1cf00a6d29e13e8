// tool_process.h - the datalink program, and other programs the tests drive
// (tshark, prometheus, chromium), run as child processes with their output
// in files: bounded waits, and a kill of whatever is still running when the
// object goes.
#ifndef DATALINK_TOOL_PROCESS_H
#define DATALINK_TOOL_PROCESS_H

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

struct ToolRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

inline std::string slurp(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

inline std::string temp_path(const std::string& name) {
  return "/tmp/datalink-tool-" + std::to_string(getpid()) + "-" + name;
}

// A running datalink process with its output in files.
class Process {
 public:
  // The datalink tool, or another program found on PATH.
  explicit Process(const std::vector<std::string>& args, const char* program = DATALINK_TOOL) {
    static int serial = 0;
    std::string tag = std::to_string(++serial);
    out_path_ = temp_path("out" + tag);
    err_path_ = temp_path("err" + tag);
    pid_ = fork();
    if (pid_ == 0) {
      freopen(out_path_.c_str(), "w", stdout);
      freopen(err_path_.c_str(), "w", stderr);
      std::vector<char*> argv{const_cast<char*>(program)};
      for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
      argv.push_back(nullptr);
      execvp(program, argv.data());
      _exit(127);
    }
  }
  ~Process() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    unlink(out_path_.c_str());
    unlink(err_path_.c_str());
  }

  // Waits for the end, killing the process after `seconds`.
  ToolRun wait(int seconds) {
    ToolRun run;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        ADD_FAILURE() << "datalink did not finish within " << seconds << " s";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
    if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
    run.out = slurp(out_path_);
    run.err = slurp(err_path_);
    return run;
  }

  // Waits until the process has written `text` to stderr.
  bool wait_for_stderr(const std::string& text, int seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      if (slurp(err_path_).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  void interrupt() { kill(pid_, SIGINT); }

  // SIGKILL: the process gets no chance to finish anything.
  void kill_now() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  std::string out_path_;
  std::string err_path_;
};

inline ToolRun run_tool(const std::vector<std::string>& args, int seconds = 60) { return Process(args).wait(seconds); }

// Whether program runs here at all (its --version ends well).
inline bool have_program(const char* program) { return Process({"--version"}, program).wait(30).exit_code == 0; }

}  // namespace testsupport

#endif  // DATALINK_TOOL_PROCESS_H
