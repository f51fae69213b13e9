// Runs a piece of the driver in a forked child, so that code which ends the
// program (bad settings, --help) can be tested for its status and output
// without ending the test binary.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/test_files.h"

namespace drav::test {

struct child_result {
  int status = -1;  // exit status, or -1 when the child did not exit normally
  std::string out;
  std::string err;
};

// Environment changes for the child: a null value unsets the variable.
using env_list = std::vector<std::pair<std::string, const char*>>;

// Runs BODY in a child in directory CWD with ENV applied; BODY's return
// value becomes the exit status unless it ends the program itself.
inline child_result run_in_child(const std::string& cwd, const env_list& env,
                                 const std::function<int()>& body)
{
  child_result result;
  std::string out_path = cwd + "/.child-stdout";
  std::string err_path = cwd + "/.child-stderr";
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0 || chdir(cwd.c_str()) != 0)
      _exit(120);
    dup2(out, 1);
    dup2(err, 2);
    for (const auto& [name, value] : env) {
      if (value)
        setenv(name.c_str(), value, 1);
      else
        unsetenv(name.c_str());
    }
    int status = body();
    std::fflush(nullptr);
    _exit(status);
  }
  int wstatus = 0;
  if (pid > 0 && waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus))
    result.status = WEXITSTATUS(wstatus);
  result.out = read_file(out_path);
  result.err = read_file(err_path);
  std::remove(out_path.c_str());
  std::remove(err_path.c_str());
  return result;
}

// Runs FN in this process with standard error going into a file; returns
// what FN wrote there.
inline std::string capture_stderr(const std::function<void()>& fn)
{
  stderr_capture capture;
  fn();
  return capture.finish();
}

// An argument vector that owns its strings, for the scanners.
class arg_vector {
public:
  explicit arg_vector(std::vector<std::string> args) : args_(std::move(args))
  {
    for (std::string& a : args_)
      ptrs_.push_back(a.data());
    ptrs_.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(args_.size()); }
  char** argv() { return ptrs_.data(); }
  const std::string& operator[](std::size_t i) const { return args_[i]; }

private:
  std::vector<std::string> args_;
  std::vector<char*> ptrs_;
};

}  // namespace drav::test
