#include "driver/interrupt.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "log/log.h"

namespace drav {

namespace {

constexpr int held_lines_ms = 2000;

}  // namespace

interrupt_watch::interrupt_watch(run_log& log) : log_(log)
{
  sigemptyset(&watched_);
  for (int sig : {SIGINT, SIGTERM}) {
    struct sigaction now {};
    if (sigaction(sig, nullptr, &now) == 0 && now.sa_handler != SIG_IGN)
      sigaddset(&watched_, sig);
  }
  pthread_sigmask(SIG_BLOCK, &watched_, &previous_mask_);
  int pipe_ends[2];
  signals_ = unique_fd(::signalfd(-1, &watched_, SFD_CLOEXEC));
  if (signals_ && ::pipe2(pipe_ends, O_CLOEXEC) == 0) {
    wake_read_ = unique_fd(pipe_ends[0]);
    wake_write_ = unique_fd(pipe_ends[1]);
    // pthread rather than std::thread: a refused thread is an error value
    // here, where std::thread would throw into code built without exceptions.
    running_ = pthread_create(&thread_, nullptr, run, this) == 0;
  }
  // Without the watch the signals keep their default action: the held
  // lines are lost, as they were before there was one.
  if (!running_)
    pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
}

interrupt_watch::~interrupt_watch()
{
  if (!running_)
    return;
  char byte = 0;
  while (::write(wake_write_.get(), &byte, 1) < 0 && errno == EINTR) {
  }
  pthread_join(thread_, nullptr);
  pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
}

void* interrupt_watch::run(void* self)
{
  static_cast<interrupt_watch*>(self)->watch();
  return nullptr;
}

void* interrupt_watch::write_held_lines(void* self)
{
  auto* watch = static_cast<interrupt_watch*>(self);
  watch->log_.write_held_and_stop();
  char byte = 0;
  ssize_t ignored = ::write(watch->lines_out_, &byte, 1);
  static_cast<void>(ignored);
  return nullptr;
}

void interrupt_watch::watch()
{
  for (;;) {
    pollfd fds[2] = {{signals_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR)
        continue;
      return;
    }
    if (fds[1].revents)
      return;
    signalfd_siginfo info{};
    if (::read(signals_.get(), &info, sizeof info) != static_cast<ssize_t>(sizeof info))
      continue;
    int sig = static_cast<int>(info.ssi_signo);
    // A log stream that blocks (a pipe nobody reads, a terminal stopped
    // with Ctrl-S) must not keep the signal from ending the program: the
    // held lines are written on a thread of their own, given a while or
    // until a second signal comes.
    // Both ends stay open: the process ends below, the writer done or not.
    int done[2];
    bool writing = false;
    if (::pipe2(done, O_CLOEXEC) == 0) {
      lines_out_ = done[1];
      pthread_t writer;
      writing = pthread_create(&writer, nullptr, write_held_lines, this) == 0;
      if (writing) {
        pthread_detach(writer);
        pollfd wait[2] = {{done[0], POLLIN, 0}, {signals_.get(), POLLIN, 0}};
        while (::poll(wait, 2, held_lines_ms) < 0 && errno == EINTR) {
        }
      }
    }
    if (!writing)
      log_.write_held_and_stop();
    // The signal was taken from the queue: sent again, unblocked on this
    // thread, its default action ends the process as it would have at once.
    std::signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(sig);
  }
}

}  // namespace drav
