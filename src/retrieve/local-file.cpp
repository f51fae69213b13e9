#include "retrieve/local-file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "driver/init.h"
#include "log/log.h"
#include "support/utils.h"
#include "url/url.h"

namespace drav {

FILE* document_stream = nullptr;
bool document_stream_is_file = false;
std::int64_t run_total_bytes = 0;
double run_total_seconds = 0;

bool local_name_reused()
{
  return existing_names_kept() || opt.outputdocument.has_value();
}

std::FILE* open_body_file(const std::string& name, bool append, bool created_before,
                          retr_result& result, bool* created)
{
  make_dirs_for_file(name);
  if (opt.backups != 0)
    rotate_backup_files(name);
  std::FILE* fp = nullptr;
  bool exclusive = false;
  if (append) {
    fp = std::fopen(name.c_str(), "ab");
  } else if (local_name_reused() || created_before) {
    fp = std::fopen(name.c_str(), "wb");
  } else {
    fp = open_exclusive(name.c_str(), true);
    exclusive = true;
  }
  if (created)
    *created = fp && exclusive;
  if (fp)
    return fp;
  int saved = errno;
  if (saved == EEXIST) {
    log_printf(LOGL_NORMAL, _("%s has sprung into existence.\n"), name.c_str());
    result = RR_FILE_APPEARED;
  } else {
    log_printf(LOGL_NORMAL, "%s: %s\n", name.c_str(), std::strerror(saved));
    result = RR_FILE_OPEN_ERROR;
  }
  errno = saved;
  return nullptr;
}

void log_length_line(std::int64_t total, std::int64_t remaining, const char* unknown_text,
                     const std::string* type, const char* tail)
{
  log_puts(LOGL_VERBOSE, _("Length: "));
  if (total < 0) {
    log_puts(LOGL_VERBOSE, unknown_text);
  } else {
    log_puts(LOGL_VERBOSE, decimal_text(total));
    if (total >= 1024)
      log_printf(LOGL_VERBOSE, " (%s)", human_size(total));
    if (remaining >= 0) {
      if (remaining >= 1024)
        log_printf(LOGL_VERBOSE, _(", %s (%s) remaining"), decimal_text(remaining),
                   human_size(remaining));
      else
        log_printf(LOGL_VERBOSE, _(", %s remaining"), decimal_text(remaining));
    }
  }
  if (type)
    log_printf(LOGL_VERBOSE, " [%s]", escape_unprintable(type->c_str()));
  log_puts(LOGL_VERBOSE, tail);
}

void count_download(std::int64_t bytes)
{
  ++opt.files_downloaded;
  run_total_bytes += bytes;
}

bool quota_exceeded()
{
  return opt.quota != 0 && run_total_bytes > opt.quota;
}

void rotate_backup_files(const std::string& name)
{
  struct stat st;
  if (lstat(name.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return;
  for (int i = opt.backups; i > 1; --i) {
    std::string from = name + "." + std::to_string(i - 1);
    std::string to = name + "." + std::to_string(i);
    std::rename(from.c_str(), to.c_str());
  }
  std::string first = name + ".1";
  std::rename(name.c_str(), first.c_str());
}

}  // namespace drav
