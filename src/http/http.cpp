#include "http/http.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "cookies/cookies.h"
#include "http/http-exchange.h"
#include "http/http-header.h"
#include "http/http-message.h"
#include "log/log.h"
#include "log/rate.h"
#include "log/report.h"
#include "retrieve/local-file.h"
#include "retrieve/registry.h"
#include "retrieve/result.h"
#include "retrieve/run-context.h"
#include "retrieve/spider.h"
#include "retrieve/tries.h"
#include "settings/settings.h"
#include "support/files.h"
#include "support/stopwatch.h"
#include "support/text.h"
#include "url/url.h"

namespace drav {

namespace {

bool path_has_wildcards(std::string_view path)
{
  return path.find_first_of("*?[]") != std::string_view::npos;
}

// Whether another try may follow TRY_COUNT.
bool tries_left(const options& set, int try_count)
{
  return set.tries == 0 || try_count < set.tries;
}

void count_saved_file(run_context& run, const http_status& hs, int flags)
{
  count_download(run.totals, hs.length_got);
  run.registry.download_kind((flags & DT_HTML_SUFFIX_ADDED) ? DK_HTML_EXT_ADDED : DK_NORMAL,
                             *hs.save_name);
}

// The time-stamping check after the HEAD answer. Returns true when the local
// copy is current and nothing more is to be done.
bool local_copy_is_current(const http_status& hs, std::time_t remote_time)
{
  if (!hs.local_copy_name || !hs.last_modified || remote_time == -1)
    return false;
  if (hs.local_copy_time >= remote_time) {
    if (hs.content_length == -1 || hs.content_length == hs.local_copy_size) {
      log_printf(LOGL_VERBOSE,
                 _("Server file no newer than local file `%s' -- not retrieving.\n\n"),
                 hs.local_copy_name->c_str());
      return true;
    }
    log_printf(LOGL_VERBOSE, _("The sizes do not match (local %s) -- retrieving.\n"),
               decimal_text(hs.local_copy_size).c_str());
    log_puts(LOGL_VERBOSE, "\n");
    return false;
  }
  log_puts(LOGL_VERBOSE, _("Remote file is newer, retrieving.\n"));
  log_puts(LOGL_VERBOSE, "\n");
  return false;
}

enum first_answer_verdict : int {
  FA_FINISH,    // a plain answer: go on with the saved-file lines
  FA_NEXT_TRY,  // the HEAD phase is over and a GET follows
  FA_DONE,      // nothing more to do: RR_OK
};

// Decides what the first answer of a URL means for time-stamping, `continue`
// and spider mode.
int judge_first_answer(const options& set, http_status& hs, int& flags, bool& name_known,
                       std::time_t& remote_time)
{
  bool was_head = (flags & DT_HEAD_ONLY) != 0;
  bool need_get = false;
  if (set.timestamping && !hs.last_modified)
    log_puts(LOGL_NORMAL, _("Last-modified header missing -- time-stamps turned off.\n"));
  if (hs.last_modified) {
    remote_time = parse_http_date(hs.last_modified->c_str());
    if (remote_time == -1)
      log_puts(LOGL_VERBOSE, _("Last-modified header invalid -- time-stamp ignored.\n"));
  }
  if (set.timestamping) {
    if (local_copy_is_current(hs, remote_time)) {
      hs.skipped = "not-modified";
      return FA_DONE;
    }
    hs.local_copy_checked = true;
    need_get = true;
  }
  if (set.continue_) {
    name_known = true;
    need_get = true;
  }
  if (set.spider) {
    if (!set.recursive) {
      log_puts(LOGL_VERBOSE,
               _("Remote file exists but recursion is disabled -- not retrieving.\n\n"));
      return FA_DONE;
    }
    if (flags & DT_HTML) {
      log_puts(LOGL_VERBOSE, _("Remote file exists and could contain links to other "
                               "resources -- retrieving.\n\n"));
      need_get = true;
    } else {
      log_puts(LOGL_VERBOSE,
               _("Remote file exists but does not contain any link -- not retrieving.\n\n"));
      return FA_DONE;
    }
  }
  flags &= ~DT_HEAD_ONLY;
  return was_head && need_get ? FA_NEXT_TRY : FA_FINISH;
}

// The state of one URL's tries.
struct try_state {
  run_context& run;
  http_status hs{};
  bool name_known = false;
  bool head_done = false;
  std::time_t remote_time = -1;
  int try_count = 0;
  std::string shown_url{};       // the URL with its password hidden
  std::string last_error{};      // why the last try failed, for the report
  int last_status = 0;           // the status of the last try's answer; 0: none came
  bool waited = false;           // the server's Retry-After was waited for
  bool started_over = false;     // a try was given back for another version of the document
  bool version_checked = false;  // -c -N: whether the local bytes may be continued was decided
};

// Under -c with time-stamping, whether the bytes -c would continue (the file,
// or the replacement an earlier run left beside it) can be the head of the
// remote document: changed no earlier than its Last-Modified and no longer
// than its length. Bytes of an older version would get the newer one's tail.
// A part written by an interrupted run of this version passes; a clock
// behind the server's errs towards starting over, which loses nothing.
bool continuable_version(const try_state& t, std::time_t changed, std::int64_t size)
{
  if (t.remote_time == -1)
    return true;
  if (changed < t.remote_time)
    return false;
  return t.hs.announced_total < 0 || size <= t.hs.announced_total;
}

// A busy server's Retry-After is honoured when it is within the waits the
// settings allow (a minute, or `waitretry` when longer) and tries are left:
// then it waits and returns true. A longer wait is reported, and the answer
// stands as the failure it is.
bool wait_as_asked(try_state& t)
{
  long limit = t.run.set.waitretry > 60 ? static_cast<long>(t.run.set.waitretry) : 60;
  long wait = t.hs.retry_after;
  if (wait > limit) {
    log_printf(LOGL_NORMAL,
               dngettext("drav",
                         "Server asks to retry after %ld second, longer than the wait limit.\n",
                         "Server asks to retry after %ld seconds, longer than the wait limit.\n",
                         static_cast<unsigned long>(wait)),
               wait);
    return false;
  }
  if (!tries_left(t.run.set, t.try_count))
    return false;
  log_printf(LOGL_NORMAL,
             dngettext("drav", "Server asks to retry after %ld second.\n",
                       "Server asks to retry after %ld seconds.\n",
                       static_cast<unsigned long>(wait)),
             wait);
  sleep_seconds(static_cast<double>(wait));
  t.waited = true;
  return true;
}

void log_try_header(const try_state& t)
{
  if (t.run.set.spider && !t.head_done)
    log_puts(LOGL_VERBOSE, _("Spider mode enabled. Check if remote file exists.\n"));
  if (t.run.set.verbose <= 0)
    return;
  std::string started = clock_text(std::time(nullptr));
  if (t.try_count == 1) {
    log_printf(LOGL_NORMAL, "--%s--  %s\n", started.c_str(), t.shown_url.c_str());
  } else {
    std::string tries = text_printf(_("(try:%2d)"), t.try_count);
    log_printf(LOGL_NORMAL, "--%s--  %s  %s\n", started.c_str(), tries.c_str(),
               t.shown_url.c_str());
  }
}

// Chooses HEAD or GET, the restart offset and the cache request of a try.
void prepare_try(try_state& t, int& flags, const parsed_url* proxy)
{
  http_status& hs = t.hs;
  if ((t.run.set.spider || t.run.set.timestamping) && !t.head_done)
    flags |= DT_HEAD_ONLY;
  else if (t.run.set.continue_ && !t.name_known)
    flags |= DT_HEAD_ONLY;
  else
    flags &= ~DT_HEAD_ONLY;
  // -c continues the replacement an earlier run left beside the file, when
  // there is one: the file itself may be a complete older copy.
  std::int64_t part_length = -1;
  std::time_t part_time = -1;
  if (t.run.set.continue_ && t.name_known && hs.save_name && !t.run.document) {
    std::optional<std::string> left =
        leftover_part_file(t.run.set, *hs.save_name, part_length, &part_time);
    if (!hs.part_name)
      hs.part_name = std::move(left);
  }
  // Once, before the first body: later tries continue what this run wrote.
  bool older = false;
  if (t.run.set.continue_ && t.run.set.timestamping && t.head_done && !t.version_checked &&
      t.name_known && hs.save_name && !t.run.document) {
    t.version_checked = true;
    struct stat st;
    if (hs.part_name)
      older = !continuable_version(t, part_time, part_length);
    else if (stat(hs.save_name->c_str(), &st) == 0 && S_ISREG(st.st_mode))
      older = !continuable_version(t, st.st_mtime, st.st_size);
    if (older)
      log_printf(LOGL_VERBOSE, _("`%s' holds an older version: starting over.\n"),
                 hs.part_name ? hs.part_name->c_str() : hs.save_name->c_str());
  }
  if (hs.start_over || older)
    hs.restart_at = 0;
  else if (t.run.set.continue_ && t.name_known && hs.part_name)
    hs.restart_at = part_length;
  else if (t.run.set.continue_ && t.name_known && hs.save_name &&
           path_is_nondir(hs.save_name->c_str()))
    hs.restart_at = file_length(hs.save_name->c_str());
  else if (t.try_count > 1)
    // A decoded body has no offset in what the server sends: start over.
    hs.restart_at = hs.decoded_body ? 0 : hs.length_got;
  else
    hs.restart_at = 0;
  if (hs.restart_at < 0)
    hs.restart_at = 0;
  hs.start_over = false;
  if ((proxy && t.try_count > 1) || !t.run.set.cache)
    flags |= DT_NO_CACHE;
  else
    flags &= ~DT_NO_CACHE;
}

// What an exchange's result means for the loop: an end with a result, or
// another try (LOOP_RETRY) or a look at the answer (LOOP_ANSWER).
constexpr int LOOP_RETRY = -1;
constexpr int LOOP_ANSWER = -2;
constexpr int LOOP_START_OVER = -3;  // another version came: all of it is asked for

int judge_exchange(const try_state& t, int err)
{
  const http_status& hs = t.hs;
  switch (err) {
    case RR_FILE_OPEN_ERROR:
    case RR_FILE_WRITE_ERROR: {
      int saved = errno;
      log_puts(LOGL_VERBOSE, "\n");
      log_printf(LOGL_NORMAL, _("Cannot write to `%s' (%s).\n"),
                 hs.save_name ? hs.save_name->c_str() : "", std::strerror(saved));
      return err;
    }
    case RR_HOST_NOT_FOUND:
    case RR_CONN_IMPOSSIBLE:
    case RR_AUTH_FAILED:
      return err;
    case RR_REDIRECTED:
      if (!hs.new_location) {
        log_printf(LOGL_NORMAL, _("ERROR: Redirection (%d) without location.\n"), hs.status_code);
        return RR_WRONG_STATUS;
      }
      return RR_REDIRECTED;
    case RR_NOTHING_TO_DO:
      return RR_OK;
    case RR_BODY_ERROR:
      return err;
    case RR_TRANSFER_DONE:
      return LOOP_ANSWER;
    case RR_RANGE_ERROR:
      if (hs.start_over && !t.started_over)
        return LOOP_START_OVER;
      retry_notice(t.try_count, t.run.set.tries);
      return LOOP_RETRY;
    default:  // connection, head, range and creation races: try again
      retry_notice(t.try_count, t.run.set.tries);
      return LOOP_RETRY;
  }
}

int report_error_status(const try_state& t, const parsed_url& url, const std::string& finished)
{
  if (t.run.set.verbose <= 0)
    log_printf(LOGL_BRIEF, "%s:\n", t.shown_url.c_str());
  if (t.run.set.spider) {
    t.run.spider.note_broken(url.url);
    log_puts(LOGL_NORMAL, _("Remote file does not exist -- broken link!!!\n"));
  } else {
    log_printf(LOGL_NORMAL, _("%s ERROR %d: %s.\n"), finished.c_str(), t.hs.status_code,
               escape_unprintable(t.hs.status_text).c_str());
  }
  log_puts(LOGL_VERBOSE, "\n");
  return RR_WRONG_STATUS;
}

void set_remote_time(const try_state& t)
{
  const http_status& hs = t.hs;
  bool complete =
      hs.length_got == hs.content_length || (hs.read_result == 0 && hs.content_length == -1);
  if (t.remote_time == -1 || !complete)
    return;
  if (t.run.document) {
    if (t.run.document_is_file && t.run.set.outputdocument)
      if (!set_file_times(t.run.set.outputdocument->c_str(), t.remote_time))
        log_printf(LOGL_NORMAL, "utime(%s): %s\n", t.run.set.outputdocument->c_str(),
                   std::strerror(errno));
  } else if (hs.save_name) {
    if (!set_file_times(hs.save_name->c_str(), t.remote_time))
      log_printf(LOGL_NORMAL, "utime(%s): %s\n", hs.save_name->c_str(), std::strerror(errno));
  }
}

// Logs the outcome of a body transfer. Returns RR_OK for a complete file,
// LOOP_RETRY when the transfer broke off.
int finish_transfer(try_state& t, int flags, const std::string& finished)
{
  http_status& hs = t.hs;
  bool complete =
      !hs.body_cut && hs.read_result != -3 &&
      (hs.length_got == hs.content_length || (hs.read_result == 0 && hs.content_length == -1));
  if (complete && hs.part_name && hs.save_name && (flags & DT_RETRIEVED)) {
    if (!commit_part_file(t.run.set, *hs.part_name, *hs.save_name)) {
      int saved = errno;
      log_printf(LOGL_NORMAL, _("Cannot rename `%s' to `%s' (%s).\n"), hs.part_name->c_str(),
                 hs.save_name->c_str(), std::strerror(saved));
      return RR_FILE_WRITE_ERROR;
    }
    hs.part_name.reset();
  }
  set_remote_time(t);
  std::string rate = rate_text(hs.bytes_read, hs.download_seconds);
  t.run.totals.seconds += hs.download_seconds;
  const char* name = hs.save_name ? hs.save_name->c_str() : "";
  std::string got = decimal_text(hs.length_got);
  if (hs.read_result == -3) {
    log_printf(LOGL_NORMAL, _("%s (%s) - Giving up at byte %s: %s.\n"), finished.c_str(),
               rate.c_str(), got.c_str(), hs.read_error_text.c_str());
    return RR_BODY_ERROR;
  }
  if (complete) {
    if (hs.decoded_body && (flags & DT_RETRIEVED)) {
      std::string received = decimal_text(hs.bytes_read);
      log_printf(LOGL_VERBOSE, _("%s (%s) - `%s' saved [%s] (%s received)\n\n"), finished.c_str(),
                 rate.c_str(), name, got.c_str(), received.c_str());
      log_printf(LOGL_BRIEF, "%s URL:%s [%s] -> \"%s\" [%d]\n", finished.c_str(),
                 t.shown_url.c_str(), got.c_str(), name, t.try_count);
    } else if (flags & DT_RETRIEVED) {
      if (hs.content_length != -1) {
        std::string total = decimal_text(hs.content_length);
        log_printf(LOGL_VERBOSE, _("%s (%s) - `%s' saved [%s/%s]\n\n"), finished.c_str(),
                   rate.c_str(), name, got.c_str(), total.c_str());
        log_printf(LOGL_BRIEF, "%s URL:%s [%s/%s] -> \"%s\" [%d]\n", finished.c_str(),
                   t.shown_url.c_str(), got.c_str(), total.c_str(), name, t.try_count);
      } else {
        log_printf(LOGL_VERBOSE, _("%s (%s) - `%s' saved [%s]\n\n"), finished.c_str(), rate.c_str(),
                   name, got.c_str());
        log_printf(LOGL_BRIEF, "%s URL:%s [%s] -> \"%s\" [%d]\n", finished.c_str(),
                   t.shown_url.c_str(), got.c_str(), name, t.try_count);
      }
    }
    count_saved_file(t.run, hs, flags);
    return RR_OK;
  }
  if (hs.read_result == 0) {
    log_printf(LOGL_VERBOSE, _("%s (%s) - Connection closed at byte %s. "), finished.c_str(),
               rate.c_str(), got.c_str());
  } else if (hs.content_length == -1) {
    log_printf(LOGL_VERBOSE, _("%s (%s) - Read error at byte %s (%s)."), finished.c_str(),
               rate.c_str(), got.c_str(), hs.read_error_text.c_str());
  } else {
    log_printf(LOGL_VERBOSE, _("%s (%s) - Read error at byte %s/%s (%s). "), finished.c_str(),
               rate.c_str(), got.c_str(), decimal_text(hs.content_length).c_str(),
               hs.read_error_text.c_str());
  }
  retry_notice(t.try_count, t.run.set.tries);
  return LOOP_RETRY;
}

// Keeps the words for what went wrong in a try, while errno still tells.
void note_try_error(try_state& t, int err, int saved_errno)
{
  const http_status& hs = t.hs;
  t.last_error.clear();
  t.last_status = hs.status_code > 0 ? hs.status_code : 0;
  switch (err) {
    case RR_CONN_ERROR:
    case RR_CONN_IMPOSSIBLE:
      t.last_status = 0;
      t.last_error = saved_errno ? std::strerror(saved_errno) : result_error_text(err);
      break;
    case RR_HOST_NOT_FOUND:
    case RR_HTTP_NO_DATA:
    case RR_HTTP_HEAD_ERROR:
      t.last_status = 0;
      t.last_error = result_error_text(err);
      break;
    case RR_OK:
    case RR_NOTHING_TO_DO:
    case RR_REDIRECTED:
      break;
    case RR_TRANSFER_DONE:
      if (hs.status_code >= 400)
        t.last_error = std::to_string(hs.status_code) + " " + hs.status_text;
      else if (hs.read_result < 0 && !hs.read_error_text.empty())
        t.last_error = hs.read_error_text;
      else if (hs.read_result == 0 && hs.content_length != -1 && hs.length_got != hs.content_length)
        t.last_error = "connection closed at byte " + std::to_string(hs.length_got);
      break;
    default:
      t.last_error = result_error_text(err);
      break;
  }
}

// Runs the tries of one URL; returns the loop's result.
int run_tries(try_state& t, const parsed_url& url, std::optional<std::string>* new_location,
              int& flags, const parsed_url* proxy)
{
  for (;;) {
    ++t.try_count;
    if (!t.waited)
      pause_between_tries(t.run, t.try_count, url.host);
    t.waited = false;
    log_try_header(t);
    prepare_try(t, flags, proxy);
    int err = http_transact(t.run, url, t.hs, flags, proxy);
    note_try_error(t, err, errno);
    std::string finished = clock_text(std::time(nullptr));
    if (t.hs.new_location && new_location)
      *new_location = t.hs.new_location;

    int verdict = judge_exchange(t, err);
    if (verdict == LOOP_START_OVER) {
      // Not the try's fault: the document changed under it. Once per URL,
      // so that a server changing it on every answer still runs out of tries.
      t.started_over = true;
      --t.try_count;
      continue;
    }
    if (verdict == LOOP_ANSWER) {
      if (!(flags & DT_RETRIEVED) && t.hs.retry_after >= 0) {
        if (wait_as_asked(t))
          continue;
        return report_error_status(t, url, finished);
      }
      if (!(flags & DT_RETRIEVED))
        return report_error_status(t, url, finished);
      if (!t.head_done) {
        bool was_head = (flags & DT_HEAD_ONLY) != 0;
        int first = judge_first_answer(t.run.set, t.hs, flags, t.name_known, t.remote_time);
        t.head_done = true;
        if (first == FA_DONE)
          return RR_OK;
        // Only the HEAD phase gives its try back: a plain GET answered at
        // once is still try 1 in the brief line and for the retry notice.
        if (was_head)
          t.try_count = 0;
        if (first == FA_NEXT_TRY)
          continue;
      }
      verdict = finish_transfer(t, flags, finished);
    }
    if (verdict != LOOP_RETRY)
      return verdict;
    if (!tries_left(t.run.set, t.try_count))
      return RR_TRIES_EXCEEDED;
  }
}

}  // namespace

retr_result http_retrieve_loop(run_context& run, const parsed_url& url,
                               std::optional<std::string>* new_location,
                               std::optional<std::string>* local_file, const char* referer,
                               int& flags, const parsed_url* proxy, bool post,
                               const parsed_url* naming_url, transfer_facts* facts,
                               const parsed_url* auth_origin)
{
  if (new_location)
    new_location->reset();
  if (run.set.cookies)
    run.cookies.prepare(run.set);
  if (run.set.glob && path_has_wildcards(url.path))
    log_puts(LOGL_VERBOSE, _("Warning: wildcards not supported in HTTP.\n"));
  // Only the crawl's request bit survives from the caller.
  flags &= DT_SCAN;
  try_state t{run};
  t.hs.referring_url = referer;
  t.hs.naming_url = naming_url;
  t.hs.post = post;
  t.hs.auth_origin = auth_origin;
  if (run.set.outputdocument) {
    t.hs.save_name = *run.set.outputdocument;
    t.name_known = true;
  }
  t.shown_url = url_render(url, URL_MASK_PASSWORD);
  // The loop ends only with a result code; its other verdicts stay inside it.
  auto result = static_cast<retr_result>(run_tries(t, url, new_location, flags, proxy));
  if (facts) {
    const http_status& hs = t.hs;
    facts->status = t.last_status;
    facts->bytes_received = hs.read_result == -1 && hs.bytes_read == 0 ? -1 : hs.bytes_read;
    facts->bytes_saved = hs.length_got;
    facts->content_length = hs.content_length;
    facts->tries = std::max(t.try_count, 1);
    facts->error = result == RR_OK ? std::string() : t.last_error;
    if (result != RR_OK && facts->error.empty() && hs.status_code >= 400)
      facts->error = std::to_string(hs.status_code) + " " + hs.status_text;
    facts->skipped = result == RR_OK ? hs.skipped : nullptr;
  }
  if (result == RR_OK && local_file) {
    if (run.set.outputdocument)
      *local_file = *run.set.outputdocument == "-" ? std::nullopt : run.set.outputdocument;
    else
      *local_file = t.hs.save_name;
  }
  return result;
}

}  // namespace drav
