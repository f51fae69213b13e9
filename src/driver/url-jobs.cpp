#include "driver/url-jobs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fetch/job-pool.h"
#include "log/log.h"
#include "retrieve/outcome.h"
#include "retrieve/run-context.h"
#include "rules/accept.h"
#include "settings/settings.h"
#include "support/i18n.h"
#include "url/url.h"

namespace drav {
namespace {

// A body held back under -O until the bodies listed before it have joined
// the target.
struct spooled_body {
  std::FILE* file = nullptr;
  bool done = false;
};

// An unnamed file in TMPDIR (or /tmp) for one body: it goes away with the
// last descriptor, so an interrupted run leaves none behind.
std::FILE* open_spool()
{
  const char* dir = std::getenv("TMPDIR");
  std::string name = dir && *dir ? dir : "/tmp";
  name += "/drav-spool-XXXXXX";
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0)
    return nullptr;
  ::unlink(name.c_str());
  std::FILE* f = ::fdopen(fd, "w+b");
  if (!f) {
    int saved = errno;
    ::close(fd);
    errno = saved;
  }
  return f;
}

// Appends what SPOOL holds to TARGET and closes SPOOL; false (errno set)
// when reading or writing failed.
bool join_spool(std::FILE* spool, std::FILE* target)
{
  bool ok = std::fflush(spool) == 0 && std::fseek(spool, 0, SEEK_SET) == 0;
  char buffer[64 * 1024];
  while (ok) {
    std::size_t n = std::fread(buffer, 1, sizeof buffer, spool);
    if (n == 0) {
      ok = !std::ferror(spool);
      break;
    }
    ok = std::fwrite(buffer, 1, n, target) == n;
  }
  ok = ok && std::fflush(target) == 0;
  int saved = errno;
  std::fclose(spool);
  errno = saved;
  return ok;
}

// What the workers hand back, under one lock.
struct list_state {
  std::mutex lock;
  std::condition_variable finished;
  std::vector<spooled_body> spools;     // one per index under -O with several jobs
  std::map<int, listed_names> writing;  // the names of the indices running
  int last_index = -1;
  retr_result last = RR_OK;
};

// Joins the finished spools that are next in order to the target; with
// WAIT, first waits for the next one to finish. JOINED counts those done.
void join_finished(run_shared& shared, list_state& state, int& joined, int submitted, bool wait)
{
  std::unique_lock<std::mutex> hold(state.lock);
  if (wait && joined < submitted)
    state.finished.wait(hold, [&] { return state.spools[joined].done; });
  while (joined < submitted && state.spools[joined].done) {
    std::FILE* spool = state.spools[joined].file;
    state.spools[joined].file = nullptr;
    ++joined;
    if (!spool)
      continue;
    hold.unlock();
    if (!join_spool(spool, shared.document)) {
      log_printf(LOGL_ALWAYS, _("Cannot write to the output document (%s).\n"),
                 std::strerror(errno));
      shared.outcome.note_status(EXIT_LOCAL_FILE);
    }
    hold.lock();
  }
}

// Waits until no running index could write what NAMES may.
void wait_for_names(list_state& state, const listed_names& names)
{
  std::unique_lock<std::mutex> hold(state.lock);
  state.finished.wait(hold, [&] {
    for (const auto& running : state.writing)
      if (listed_names_collide(running.second, names))
        return false;
    return true;
  });
}

}  // namespace

listed_names names_of_listed_url(const options& set, std::string_view url_text)
{
  listed_names names;
  if (set.outputdocument)
    return names;
  url_ptr url = url_from_text(url_text);
  if (!url)
    return names;
  names.name = url_plain_local_name(set, *url);
  const std::size_t slash = names.name.rfind('/');
  names.dir = slash == std::string::npos ? std::string() : names.name.substr(0, slash);
  // Which files an FTP listing brings, and its own ".listing", are known only
  // once it is in.
  names.whole_dir = url->scheme == SCH_FTP && (url->file.empty() || set.timestamping ||
                                               (set.glob && contains_wildcards(url->file)));
  return names;
}

bool listed_names_collide(const listed_names& a, const listed_names& b)
{
  if (a.name.empty() || b.name.empty())
    return false;
  if (a.whole_dir || b.whole_dir)
    return a.dir == b.dir;
  return a.name == b.name;
}

retr_result retrieve_listed_urls(run_shared& shared, int count, const listed_retrieval& retrieve,
                                 const std::function<bool()>& stop,
                                 const std::function<listed_names(int index)>& names)
{
  job_pool pool(shared.set.jobs);
  std::vector<std::unique_ptr<run_context>> contexts;
  contexts.reserve(static_cast<std::size_t>(pool.workers()));
  for (int i = 0; i < pool.workers(); ++i)
    contexts.push_back(std::make_unique<run_context>(shared));
  const bool spooling = shared.document && pool.workers() > 1;
  list_state state;
  if (spooling)
    state.spools.resize(static_cast<std::size_t>(count));
  // Bodies finished ahead of a slow one each hold a descriptor until it
  // ends; past this many the list waits for it.
  const int window = pool.workers() * 4 > 32 ? pool.workers() * 4 : 32;
  int submitted = 0;
  int joined = 0;

  for (int i = 0; i < count; ++i) {
    listed_names writes;
    if (names && pool.workers() > 1) {
      writes = names(i);
      wait_for_names(state, writes);
    }
    if (stop && stop())
      break;
    pool.wait_for_room();
    if (spooling) {
      join_finished(shared, state, joined, submitted, false);
      while (submitted - joined >= window)
        join_finished(shared, state, joined, submitted, true);
    }
    ++submitted;
    if (!writes.name.empty()) {
      std::lock_guard<std::mutex> hold(state.lock);
      state.writing.emplace(i, std::move(writes));
    }
    pool.submit([&, i](int worker) {
      run_context& run = *contexts[static_cast<std::size_t>(worker)];
      // The URL's lines, retries and redirections included, go out as one
      // group when it ends, so that no other job's lines come between.
      log_scope logging(run.log);
      run.log.begin_group();
      std::FILE* spool = nullptr;
      retr_result result = RR_FILE_OPEN_ERROR;
      if (spooling) {
        spool = open_spool();
        if (!spool) {
          log_printf(LOGL_ALWAYS, _("Cannot make a temporary file for the output document: %s.\n"),
                     std::strerror(errno));
          shared.outcome.note_status(EXIT_LOCAL_FILE);
        }
      }
      if (!spooling || spool) {
        run.document = spooling ? spool : shared.document;
        result = retrieve(run, i);
        run.document = shared.document;
      }
      run.log.end_group();
      {
        std::lock_guard<std::mutex> hold(state.lock);
        if (i > state.last_index) {
          state.last_index = i;
          state.last = result;
        }
        if (spooling) {
          state.spools[static_cast<std::size_t>(i)].file = spool;
          state.spools[static_cast<std::size_t>(i)].done = true;
        }
        state.writing.erase(i);
      }
      state.finished.notify_all();
    });
  }
  if (spooling)
    while (joined < submitted)
      join_finished(shared, state, joined, submitted, true);
  pool.wait_idle();
  return state.last;
}

}  // namespace drav
