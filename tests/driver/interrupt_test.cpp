#include "driver/interrupt.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "common/test_files.h"
#include "log/log.h"

namespace drav {
namespace {

struct child_end {
  int signal = 0;   // the signal that ended it, or 0
  int status = -1;  // its exit status when it exited
  double seconds = 0;
};

// Runs BODY in a child, which is then sent SIGINT and given half a minute
// to end.
child_end interrupted_child(const std::function<void()>& body)
{
  auto start = std::chrono::steady_clock::now();
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    alarm(30);
    body();
    ::kill(::getpid(), SIGINT);
    std::this_thread::sleep_for(std::chrono::seconds(20));
    _exit(0);
  }
  child_end end;
  int wstatus = 0;
  if (pid > 0 && waitpid(pid, &wstatus, 0) == pid) {
    if (WIFSIGNALED(wstatus))
      end.signal = WTERMSIG(wstatus);
    else if (WIFEXITED(wstatus))
      end.status = WEXITSTATUS(wstatus);
  }
  end.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return end;
}

// The groups each job held are in the log, whole, and the program ends by
// the signal that interrupted it.
TEST(InterruptWatch, WritesTheHeldGroupsAndEndsByTheSignal)
{
  test::temp_dir dir;
  const std::string path = dir.path() + "/log";
  child_end end = interrupted_child([&] {
    auto* log = new run_log;
    log->reset_for_test(std::fopen(path.c_str(), "w"), false);
    log->set_jobs(2);
    auto* watch = new interrupt_watch(*log);
    static_cast<void>(watch);
    auto* mine = new job_log(*log);
    mine->begin_group();
    mine->put(LOGL_ALWAYS, "first job\nstill going ");
    std::thread other([log] {
      job_log theirs(*log);
      theirs.begin_group();
      theirs.put(LOGL_ALWAYS, "second job\n");
      std::this_thread::sleep_for(std::chrono::seconds(20));
    });
    other.detach();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  });
  EXPECT_EQ(end.signal, SIGINT);
  EXPECT_EQ(test::read_file(path), "first job\nstill going \nsecond job\n");
}

// A log nobody reads keeps the lines from going out, but not the program
// from ending; a signal ignored from the start stays ignored.
TEST(InterruptWatch, NeitherAStalledLogNorAnIgnoredSignalHangs)
{
  child_end end = interrupted_child([] {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    fcntl(ends[1], F_SETFL, O_NONBLOCK);
    char block[4096] = {};
    while (write(ends[1], block, sizeof block) > 0) {
    }
    fcntl(ends[1], F_SETFL, 0);
    auto* log = new run_log;
    log->reset_for_test(fdopen(ends[1], "w"), false);
    log->set_jobs(2);
    auto* watch = new interrupt_watch(*log);
    static_cast<void>(watch);
    auto* mine = new job_log(*log);
    mine->begin_group();
    mine->put(LOGL_ALWAYS, "held\n");
  });
  EXPECT_EQ(end.signal, SIGINT);
  EXPECT_LT(end.seconds, 10);

  end = interrupted_child([] {
    std::signal(SIGINT, SIG_IGN);
    auto* log = new run_log;
    auto* watch = new interrupt_watch(*log);
    static_cast<void>(watch);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::kill(::getpid(), SIGINT);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    _exit(7);
  });
  EXPECT_EQ(end.signal, 0);
  EXPECT_EQ(end.status, 7);
}

}  // namespace
}  // namespace drav
