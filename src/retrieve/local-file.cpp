/*
 * Opens the local files that download bodies go into, moves finished ones into place, and reports
 * lengths and totals. Names are split into a base and a relative part and resolved through the
 * beneath helpers, so renames, unlinks and rotations act on an opened parent directory and a last
 * name component. open_body_file picks the open mode or a replacement file; when a replacement was
 * used, the caller finishes with commit_part_file. Errors travel in errno, with ELOOP and EINVAL
 * marking refusals that were already logged.
 */
#include "retrieve/local-file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "log/log.h"
#include "settings/settings.h"
#include "support/beneath.h"
#include "support/files.h"
#include "support/text.h"
#include "url/url.h"

namespace drav {

bool local_name_reused(const options& set)
{
  return existing_names_kept(set) || set.outputdocument.has_value();
}

std::FILE* open_tree_file(const options& set, const std::string& name, int flags,
                          const char* stdio_mode)
{
  tree_name t = split_tree_name(set, name);
  beneath_status status = BENEATH_OK;
  std::string removed;
  int fd = open_beneath(t.base, t.rel, flags, 0666, status, &removed);
  if (!removed.empty())
    debug_printf("Removing %s because of directory danger!\n", removed.c_str());
  if (fd < 0) {
    // Logging below may change errno, so it is saved first and put back before returning.
    int saved = errno;
    // BENEATH_ERROR leaves the system's own errno for the caller to report. Any other status is a
    // refusal, logged here and turned into an errno that open_body_file takes as already told.
    if (status != BENEATH_ERROR) {
      log_printf(LOGL_NORMAL, "%s: %s\n", escape_unprintable(name).c_str(),
                 beneath_status_text(status));
      // The callers' own messages must not call it missing or taken.
      saved = status == BENEATH_NOT_REGULAR ? EINVAL : ELOOP;
    }
    errno = saved;
    return nullptr;
  }
  std::FILE* fp = fdopen(fd, stdio_mode);
  // When fdopen fails the descriptor still belongs to this function and would leak unless closed;
  // close may itself change errno.
  if (!fp) {
    int saved = errno;
    ::close(fd);
    errno = saved;
  }
  return fp;
}

namespace {

// The directory of NAME beneath the download directory, or a closed one.
beneath_parent tree_parent(const options& set, const std::string& name)
{
  tree_name t = split_tree_name(set, name);
  return open_parent_beneath(t.base, t.rel, false);
}

}  // namespace

int rename_in_tree(const options& set, const std::string& from, const std::string& to)
{
  beneath_parent a = tree_parent(set, from);
  beneath_parent b = tree_parent(set, to);
  // Both parents must open before anything is renamed. A refusal is reported as ELOOP, since no
  // system call need have set errno for it.
  if (a.status != BENEATH_OK || b.status != BENEATH_OK) {
    if ((a.status != BENEATH_OK ? a.status : b.status) != BENEATH_ERROR)
      errno = ELOOP;
    return -1;
  }
  // The rename uses the directories already opened, so neither path is walked a second time.
  return ::renameat(a.dir.get(), a.leaf.c_str(), b.dir.get(), b.leaf.c_str());
}

int unlink_in_tree(const options& set, const std::string& name)
{
  beneath_parent p = tree_parent(set, name);
  if (p.status != BENEATH_OK) {
    if (p.status != BENEATH_ERROR)
      errno = ELOOP;
    return -1;
  }
  return ::unlinkat(p.dir.get(), p.leaf.c_str(), 0);
}

std::string part_file_name(const std::string& name)
{
  std::string out = name;
  out.append(PART_SUFFIX);
  return out;
}

namespace {

// Whether NAME is a regular file beneath the download directory, looked at
// without following a link.
bool regular_file_in_tree(const options& set, const std::string& name)
{
  beneath_parent dir = tree_parent(set, name);
  if (dir.status != BENEATH_OK)
    return false;
  struct stat st;
  // Without AT_SYMLINK_NOFOLLOW a link to a regular file would pass as one.
  return fstatat(dir.dir.get(), dir.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(st.st_mode);
}

}  // namespace

std::optional<std::string> leftover_part_file(const options& set, const std::string& name,
                                              std::int64_t& length, std::time_t* mtime)
{
  // Set before the first return, so length is -1 both when nothing is there and when the object is
  // not a regular file. Only the returned name tells the two apart; mtime is written for a regular
  // file only.
  length = -1;
  std::string part = part_file_name(name);
  beneath_parent dir = tree_parent(set, part);
  struct stat st;
  if (dir.status != BENEATH_OK ||
      fstatat(dir.dir.get(), dir.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return std::nullopt;
  if (S_ISREG(st.st_mode)) {
    length = st.st_size;
    if (mtime)
      *mtime = st.st_mtime;
  }
  return part;
}

std::FILE* open_body_file(const options& set, const std::string& name, bool append,
                          bool created_before, retr_result& result, bool* created,
                          std::optional<std::string>* part)
{
  // The directories must exist before any of the branches below tries to create the file.
  make_dirs_for_file(set, name);
  std::FILE* fp = nullptr;
  bool exclusive = false;
  const std::string* opened = &name;
  std::string chosen;  // the replacement chosen now, kept for the message
  // A replacement chosen by an earlier try is still held in part, so a later try comes here and
  // never reaches the rotation or the exclusive open.
  if (part && *part) {
    // The replacement is this run's own: continued, or started again.
    opened = &**part;
    fp = open_tree_file(set, **part,
                        append ? O_WRONLY | O_CREAT | O_APPEND : O_WRONLY | O_CREAT | O_TRUNC,
                        append ? "ab" : "wb");
  } else if (append) {
    // Rotating now would move the very bytes the body continues.
    fp = open_tree_file(set, name, O_WRONLY | O_CREAT | O_APPEND, "ab");
  } else if (part && !created_before && local_name_reused(set) && regular_file_in_tree(set, name)) {
    // A copy that may be complete is kept until its replacement is.
    chosen = part_file_name(name);
    opened = &chosen;
    fp = open_tree_file(set, chosen, O_WRONLY | O_CREAT | O_TRUNC, "wb");
    // Stored only after a successful open, so a failure leaves the caller with no replacement to
    // commit.
    if (fp)
      *part = chosen;
  } else {
    // Each try of the same download would otherwise rotate its own start away.
    if (set.backups != 0 && !created_before)
      rotate_backup_files(set, name);
    // Truncation is allowed when the settings reuse names or an earlier try made this file;
    // otherwise the name must still be free.
    if (local_name_reused(set) || created_before) {
      fp = open_tree_file(set, name, O_WRONLY | O_CREAT | O_TRUNC, "wb");
    } else {
      // O_EXCL makes the open fail with EEXIST when anything has taken the name meanwhile, which
      // becomes RR_FILE_APPEARED below.
      fp = open_tree_file(set, name, O_WRONLY | O_CREAT | O_EXCL, "wb");
      exclusive = true;
    }
  }
  // Reports true for a successful exclusive open only, so appending, truncating and replacement
  // files all give false.
  if (created)
    *created = fp && exclusive;
  if (fp)
    return fp;
  int saved = errno;
  // open_tree_file sets these two after logging its own message; a second line would repeat the
  // refusal.
  if (saved == ELOOP || saved == EINVAL) {
    result = RR_FILE_OPEN_ERROR;  // already told
  } else if (saved == EEXIST) {
    log_printf(LOGL_NORMAL, _("%s has sprung into existence.\n"), opened->c_str());
    result = RR_FILE_APPEARED;
  } else {
    log_printf(LOGL_NORMAL, "%s: %s\n", opened->c_str(), std::strerror(saved));
    result = RR_FILE_OPEN_ERROR;
  }
  errno = saved;
  return nullptr;
}

bool commit_part_file(const options& set, const std::string& part, const std::string& name)
{
  // The rename replaces whatever stands at the name, so the old copy has to be moved to its backup
  // name first or it would be lost.
  if (set.backups != 0)
    rotate_backup_files(set, name);
  return rename_in_tree(set, part, name) == 0;
}

void log_length_line(std::int64_t total, std::int64_t remaining, const char* unknown_text,
                     const std::string* type, const char* tail)
{
  log_puts(LOGL_VERBOSE, _("Length: "));
  // An unknown total also suppresses the remaining count. A total of 500 is logged as the number
  // alone, while one of 1024 or more also gets its size in brackets.
  if (total < 0) {
    log_puts(LOGL_VERBOSE, unknown_text);
  } else {
    log_puts(LOGL_VERBOSE, decimal_text(total).c_str());
    if (total >= 1024)
      log_printf(LOGL_VERBOSE, " (%s)", human_size(total).c_str());
    if (remaining >= 0) {
      if (remaining >= 1024)
        log_printf(LOGL_VERBOSE, _(", %s (%s) remaining"), decimal_text(remaining).c_str(),
                   human_size(remaining).c_str());
      else
        log_printf(LOGL_VERBOSE, _(", %s remaining"), decimal_text(remaining).c_str());
    }
  }
  if (type)
    log_printf(LOGL_VERBOSE, " [%s]", escape_unprintable(type->c_str()).c_str());
  log_puts(LOGL_VERBOSE, tail);
}

void count_download(run_totals& totals, std::int64_t bytes)
{
  ++totals.files;
  totals.bytes += bytes;
}

bool quota_exceeded(const run_context& run)
{
  // A quota of 0 means no limit, and reaching the quota exactly does not exceed it: with a quota
  // of 1000, 1000 bytes give false and 1001 give true.
  return run.set.quota != 0 && run.totals.bytes > run.set.quota;
}

// Callers check that backups is not 0 first, because with 0 the last rename would still move the
// file to its .1 name.
void rotate_backup_files(const options& set, const std::string& name)
{
  // All the copies share NAME's directory: one walk to it serves them all.
  beneath_parent dir = tree_parent(set, name);
  if (dir.status != BENEATH_OK)
    return;
  struct stat st;
  // A link, directory or other object that is not a regular file is left where it is, and no older
  // copy is shifted.
  if (fstatat(dir.dir.get(), dir.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      !S_ISREG(st.st_mode))
    return;
  // Runs from the highest number down so that each target has already been moved on. With backups
  // at 3, .2 replaces .3, then .1 becomes .2, and the file itself becomes .1 last. Gaps in the
  // series only make a rename fail, which is ignored.
  for (int i = set.backups; i > 1; --i) {
    std::string from = dir.leaf + "." + std::to_string(i - 1);
    std::string to = dir.leaf + "." + std::to_string(i);
    (void)::renameat(dir.dir.get(), from.c_str(), dir.dir.get(), to.c_str());
  }
  std::string first = dir.leaf + ".1";
  (void)::renameat(dir.dir.get(), dir.leaf.c_str(), dir.dir.get(), first.c_str());
}

}  // namespace drav
