#include "retrieve/local-file.h"

#include <sys/stat.h>

#include "driver/init.h"

namespace drav {

FILE* document_stream = nullptr;
bool document_stream_is_file = false;
std::int64_t run_total_bytes = 0;
double run_total_seconds = 0;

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
