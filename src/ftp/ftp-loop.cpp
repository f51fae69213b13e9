/*
 * Fetches one remote item, a file or a directory listing, by running FTP transactions in a loop
 * until one completes, a final error comes back or the tries run out. Each pass settles which
 * commands the control connection still needs and at which byte to restart, then reads the outcome
 * from the shared ftp_conn, whose cmd and status bits carry state from one try to the next. A
 * listing takes the same path as a file under a temporary target name, and is afterwards trimmed,
 * parsed within the walk's budget and perhaps deleted. Success ends in one report that also does
 * the counting.
 */
#include "ftp/ftp-loop.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "log/log.h"
#include "log/rate.h"
#include "log/report.h"
#include "retrieve/local-file.h"
#include "retrieve/outcome.h"
#include "retrieve/registry.h"
#include "retrieve/result.h"
#include "retrieve/run-context.h"
#include "retrieve/tries.h"
#include "settings/settings.h"
#include "support/files.h"
#include "support/text.h"
#include "url/url.h"

namespace drav {

// The naming URL applies only while the path still equals conn.named_path; any other file met
// under the same connection is named from its own URL.
std::string ftp_local_name(const parsed_url& url, const ftp_conn& conn)
{
  if (conn.naming_url && url.path == conn.named_path)
    return url_local_name(conn.run.set, *conn.naming_url);
  return url_local_name(conn.run.set, url);
}

namespace {

std::string listing_name(const parsed_url& url, const ftp_conn& conn)
{
  return path_beside(ftp_local_name(url, conn), ".listing");
}

// The report of a file saved by ftp_loop_internal.
void report_saved(parsed_url& url, ftp_conn& conn, const std::string& local_file,
                  std::int64_t length, std::int64_t restart, double seconds, int try_number)
{
  std::string rate;
  // The rate covers only what the last try moved: with a length of 1000 and a restart at 400, 600
  // bytes are set against that try's seconds.
  if (!conn.run.set.spider)
    rate = rate_text(length - restart, seconds);
  conn.run.registry.download_kind(DK_NORMAL, local_file);
  if (conn.status & STATE_SINGLE_FILE)
    ftp_close_control(conn);
  std::string when = clock_text(std::time(nullptr));
  if (!conn.run.set.spider)
    log_printf(LOGL_VERBOSE, _("%s (%s) - `%s' saved [%s]\n\n"), when.c_str(), rate.c_str(),
               local_file.c_str(), decimal_text(length).c_str());
  if (conn.run.set.verbose <= 0 && !conn.run.set.quiet) {
    std::string shown = url_render(url, URL_MASK_PASSWORD);
    log_printf(LOGL_BRIEF, _("%s URL: %s [%s] -> \"%s\" [%d]\n"), when.c_str(),
               escape_unprintable(shown).c_str(), decimal_text(length).c_str(), local_file.c_str(),
               try_number);
  }
  // A listing counts as a download only when it is kept. Returning here also keeps deleteafter
  // away from it, as ftp_fetch_listing still has to parse the file.
  if (conn.cmd & DO_LIST) {
    if (!conn.run.set.removelisting)
      count_download(conn.run.totals, length);
    return;
  }
  if (conn.run.set.spider)
    return;
  count_download(conn.run.totals, length);
  if (conn.run.set.deleteafter) {
    debug_printf("Removing file due to --delete-after in ftp_loop_internal():\n");
    log_printf(LOGL_VERBOSE, _("Removing %s.\n"), local_file.c_str());
    if (unlink(local_file.c_str()) != 0)
      log_printf(LOGL_NORMAL, "unlink: %s\n", std::strerror(errno));
  }
}

// True for errors that end the loop at once, whatever tries remain; any result not named here is
// tried again.
bool result_is_final(int err)
{
  switch (err) {
    case RR_HOST_NOT_FOUND:
    case RR_CONN_IMPOSSIBLE:
    case RR_FTP_LOGIN_INCORRECT:
    case RR_FTP_NO_SUCH_FILE:
    case RR_FILE_OPEN_ERROR:
    case RR_FILE_WRITE_ERROR:
    case RR_FTP_NO_PASV:
      return true;
    default:
      return false;
  }
}

}  // namespace

retr_result ftp_loop_internal(parsed_url& url, const listing_entry* entry, ftp_conn& conn)
{
  // Read and cleared in one step, so the mark holds for this file alone and not for the next one
  // on the same connection.
  const bool older = std::exchange(conn.older_local, false);
  if (conn.target.empty())
    conn.target = ftp_local_name(url, conn);
  if (conn.run.set.noclobber && path_exists(conn.target.c_str())) {
    log_printf(LOGL_VERBOSE, _("File `%s' already there; not retrieving.\n"), conn.target.c_str());
    if (conn.facts) {
      conn.facts->skipped = "already-there";
      conn.facts->local_file = conn.target;
    }
    return RR_OK;
  }
  // A symbolic link at the target is removed first, so that the download does not write through it
  // into the file it points to.
  if (unlink_if_symlink(conn.target.c_str()) != 0)
    log_printf(LOGL_VERBOSE, _("Failed to unlink symlink `%s': %s\n"), conn.target.c_str(),
               std::strerror(errno));
  conn.target_created = false;
  conn.part_name.reset();
  // -c continues the replacement an earlier run left beside the file: the
  // file itself may be a complete older copy.
  if (conn.run.set.continue_ && !conn.run.set.outputdocument) {
    std::int64_t part_length = -1;
    conn.part_name = leftover_part_file(conn.run.set, conn.target, part_length);
  }
  // Evaluated at each call rather than once, because conn.target can change between tries.
  auto local_file = [&conn]() {
    return conn.run.set.outputdocument ? *conn.run.set.outputdocument : conn.target;
  };
  // Drops the other status bits, such as STATE_CWD_DONE, left by earlier use of the connection.
  if (conn.status & STATE_SINGLE_FILE)
    conn.status = STATE_SINGLE_FILE;
  bool kept_control = (conn.cmd & KEEP_CONTROL) != 0;

  std::int64_t length = 0;
  std::int64_t restart = 0;
  retr_result err = RR_OK;
  ftp_transfer learnt;  // what the last try learnt
  int count = 1;
  for (;; ++count) {
    pause_between_tries(conn.run, count, url.host);
    // A single file has its commands rebuilt for each try, with login and directory change only
    // when the connection is closed. Otherwise the caller's cmd is kept and just these two bits
    // follow the connection's state.
    if (conn.status & STATE_SINGLE_FILE) {
      conn.cmd = DO_RETR | KEEP_CONTROL;
      if (!conn.control.is_open())
        conn.cmd |= DO_LOGIN | DO_CWD;
    } else {
      conn.cmd = !conn.control.is_open() ? conn.cmd | DO_LOGIN : conn.cmd & ~DO_LOGIN;
      conn.cmd = (conn.status & STATE_CWD_DONE) ? conn.cmd & ~DO_CWD : conn.cmd | DO_CWD;
    }
    struct stat st;
    std::int64_t part_length = -1;
    // The order of these cases matters. A leftover replacement file goes before the target, which
    // may be a complete older copy. With -c and no replacement, a regular target of 700 bytes
    // gives a restart at 700. Without -c the first try starts at 0 and a later one where the last
    // stopped: a length of 300 restarts at 300. This must run before length is reset below.
    if (older && count == 1)
      restart = 0;  // into the replacement: the old copy stays whole until it is done
    else if (conn.run.set.continue_ && conn.part_name &&
             leftover_part_file(conn.run.set, conn.target, part_length))
      restart = part_length < 0 ? 0 : part_length;
    else if (conn.run.set.continue_ && conn.part_name)
      restart = 0;
    else if (conn.run.set.continue_ && !older && stat(conn.target.c_str(), &st) == 0 &&
             S_ISREG(st.st_mode))
      restart = st.st_size;
    else if (count == 1)
      restart = 0;
    else
      restart = length;

    if (conn.run.set.verbose > 0) {
      std::string shown = url_render(url, URL_MASK_PASSWORD);
      char tries[16] = "        ";
      if (count > 1)
        std::snprintf(tries, sizeof tries, _("(try:%2d)"), count);
      log_printf(LOGL_VERBOSE, "--%s--  %s\n  %s => `%s'\n", clock_text(std::time(nullptr)).c_str(),
                 escape_unprintable(shown).c_str(), tries, local_file().c_str());
    }

    length = entry ? entry->length : 0;
    err = ftp_transaction(url, length, restart, conn, learnt);
    // Leaves before the facts are filled in or the try is judged, so a session refused as full
    // does not use up the file's tries.
    if (conn.refused_full)
      return err;
    if (conn.facts) {
      conn.facts->tries = count;
      conn.facts->status = learnt.reply_code;
      if (!conn.run.set.outputdocument || *conn.run.set.outputdocument != "-")
        conn.facts->local_file = local_file();
      conn.facts->bytes_received = learnt.bytes_read;
      conn.facts->bytes_saved = length;
      conn.facts->content_length = entry && entry->length > 0 ? entry->length : -1;
    }
    // A directory change lasts only as long as its control connection; once that is closed, the
    // next try must do it again.
    if (conn.control.is_open())
      conn.status |= STATE_CWD_DONE;
    else
      conn.status &= ~STATE_CWD_DONE;

    // An interrupted transfer still counts as complete when the size matches the listing: 1000
    // bytes saved for an entry of 1000 need no further try.
    bool done = err == RR_TRANSFER_DONE ||
                (err == RR_FTP_TRANSFER_INTERRUPTED && entry && length == entry->length);
    if (done && conn.part_name && !conn.run.set.spider) {
      if (!commit_part_file(conn.run.set, *conn.part_name, conn.target)) {
        log_printf(LOGL_NORMAL, _("Cannot rename `%s' to `%s' (%s).\n"), conn.part_name->c_str(),
                   conn.target.c_str(), std::strerror(errno));
        return RR_FILE_WRITE_ERROR;
      }
      conn.part_name.reset();
    }
    if (done)
      break;
    if (result_is_final(err))
      return err;
    retry_notice(count, conn.run.set.tries);
    // The new name may differ from the old one, so what belonged to the old target, the created
    // mark and the replacement's name, is forgotten with it.
    if (err == RR_FILE_APPEARED) {
      conn.target = ftp_local_name(url, conn);
      conn.target_created = false;
      conn.part_name.reset();
    }
    // A setting of 0 means no limit; with 3, the third failed try ends the loop.
    if (conn.run.set.tries != 0 && count >= conn.run.set.tries) {
      if (conn.status & STATE_SINGLE_FILE)
        ftp_close_control(conn);
      return RR_TRIES_EXCEEDED;
    }
  }

  // Only a retrieval without a listing entry gets its time here, and only when the server told
  // one; an output document must be a real file to take it.
  if (!entry && learnt.remote_time != -1 && (conn.cmd & DO_RETR) && !conn.run.set.spider) {
    const char* name = nullptr;
    if (!conn.run.set.outputdocument)
      name = conn.target.c_str();
    else if (conn.run.document_is_file)
      name = conn.run.set.outputdocument->c_str();
    if (name && !set_file_times(name, learnt.remote_time))
      log_printf(LOGL_NORMAL, "utime(%s): %s\n", name, std::strerror(errno));
  }
  report_saved(url, conn, local_file(), length, restart, learnt.seconds, count);
  if (kept_control)
    conn.cmd |= KEEP_CONTROL;
  else
    conn.cmd &= ~KEEP_CONTROL;
  return RR_OK;
}

namespace {

// The listing FILE stopped at its bound: the line it stopped in is cut off
// and goes, lest a piece of a name be taken for a file.
void drop_partial_line(const std::string& file)
{
  file_ptr f(std::fopen(file.c_str(), "rb"));
  if (!f || std::fseek(f.get(), 0, SEEK_END) != 0)
    return;
  long end = std::ftell(f.get());
  long keep = 0;
  char piece[4096];
  // Searches backwards in pieces of up to 4096 bytes for the last newline. In a file of 10000
  // bytes with it at offset 5000, the first piece starts at 5904 and finds none, the second starts
  // at 1808 and sets keep to 5001. Without any newline keep stays 0 and the file is emptied.
  for (long at = end; at > 0 && keep == 0;) {
    const long from =
        at > static_cast<long>(sizeof piece) ? at - static_cast<long>(sizeof piece) : 0;
    if (std::fseek(f.get(), from, SEEK_SET) != 0)
      return;
    const std::size_t n = std::fread(piece, 1, static_cast<std::size_t>(at - from), f.get());
    for (std::size_t i = n; i > 0; --i)
      if (piece[i - 1] == '\n') {
        keep = from + static_cast<long>(i);
        break;
      }
    at = from;
  }
  f.reset();
  if (::truncate(file.c_str(), keep) != 0)
    log_printf(LOGL_NORMAL, "%s: %s\n", file.c_str(), std::strerror(errno));
}

}  // namespace

retr_result ftp_fetch_listing(parsed_url& url, ftp_conn& conn, listing& list)
{
  // With this bit set, ftp_loop_internal would replace cmd by a file retrieval and lose DO_LIST.
  conn.status &= ~STATE_SINGLE_FILE;
  conn.cmd = (conn.cmd | DO_LIST | KEEP_CONTROL) & ~DO_RETR;
  // The caller's target is put aside while the listing's name stands in its place, and is restored
  // whatever the result.
  std::string saved_target = std::move(conn.target);
  conn.target = listing_name(url, conn);
  debug_printf(_("Using `%s' as listing tmp file.\n"), conn.target.c_str());
  conn.listing_cut = false;
  retr_result err = ftp_loop_internal(url, nullptr, conn);
  std::string listing_file = std::move(conn.target);
  conn.target = std::move(saved_target);
  list.clear();
  if (err == RR_OK) {
    if (conn.listing_cut)
      drop_partial_line(listing_file);
    // A copy is spent by the parser; conn.walk_budget itself is not changed here.
    listing_budget left = conn.walk_budget;
    list = conn.listing_mlsd ? ftp_parse_mlsd(listing_file.c_str(), &left)
                             : ftp_parse_listing(listing_file.c_str(), conn.sys_type, &left);
    if (left.cut || conn.listing_cut) {
      // Files left out are files not retrieved: the status says so.
      log_printf(LOGL_NORMAL,
                 dngettext("drav",
                           "Listing of `/%s' cut off after %s entry; the rest is left out.\n",
                           "Listing of `/%s' cut off after %s entries; the rest is left out.\n",
                           static_cast<unsigned long>(list.size())),
                 escape_unprintable(url.dir).c_str(),
                 decimal_text(static_cast<std::int64_t>(list.size())).c_str());
      conn.run.outcome.note_status(EXIT_PROTOCOL);
    }
  }
  if (conn.run.set.removelisting) {
    // After a failed fetch the file may never have been created, so its absence is reported only
    // when the fetch succeeded.
    if (unlink(listing_file.c_str()) == 0)
      log_printf(LOGL_VERBOSE, _("Removed `%s'.\n"), listing_file.c_str());
    else if (errno != ENOENT || err == RR_OK)
      log_printf(LOGL_NORMAL, "unlink: %s\n", std::strerror(errno));
  }
  conn.cmd &= ~DO_LIST;
  return err;
}

}  // namespace drav
