#include "support/files.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "support/ascii.h"
#include "support/text.h"

namespace drav {

bool path_exists(const char* path)
{
  struct stat st;
  return ::stat(path, &st) == 0;
}

bool path_is_nondir(const char* path)
{
  struct stat st;
  return ::stat(path, &st) == 0 && !S_ISDIR(st.st_mode);
}

std::int64_t file_length(const char* path)
{
  // Without waiting: a FIFO planted under the name must not hold the run.
  int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    return -1;
  struct stat st;
  std::int64_t size = ::fstat(fd, &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
  ::close(fd);
  return size;
}

int make_path(const char* path)
{
  std::string copy(path);
  std::size_t pos = copy[0] == '/' ? 1 : 0;
  int result = 0;
  while (pos < copy.size()) {
    std::size_t slash = copy.find('/', pos);
    if (slash == std::string::npos)
      slash = copy.size();
    // Repeated or trailing slashes name no new component.
    if (slash > pos) {
      char saved = copy[slash];
      copy[slash] = '\0';
      result = 0;
      if (!path_exists(copy.c_str()))
        result = ::mkdir(copy.c_str(), 0777);
      copy[slash] = saved;
    }
    pos = slash + 1;
  }
  return result;
}

std::string pick_free_name(std::string_view name)
{
  std::string candidate(name);
  if (!path_exists(candidate.c_str()))
    return candidate;
  for (std::int64_t n = 1;; ++n) {
    candidate.assign(name);
    candidate.push_back('.');
    candidate.append(decimal_text(n).c_str());
    if (!path_exists(candidate.c_str()))
      return candidate;
  }
}

std::FILE* open_exclusive(const char* name, bool binary)
{
  // The exclusive mode creates the file as an exclusive open would (mode
  // 0666 before the umask), without the descriptor check that fdopen makes.
  return std::fopen(name, binary ? "wbx" : "wx");
}

std::FILE* create_unique_file(const char* base, bool binary, std::string* chosen)
{
  for (;;) {
    std::string name = pick_free_name(base);
    std::FILE* f = open_exclusive(name.c_str(), binary);
    if (f) {
      if (chosen)
        *chosen = std::move(name);
      return f;
    }
    if (errno != EEXIST)
      return nullptr;
  }
}

std::unique_ptr<file_contents> load_file(const char* name)
{
  bool is_stdin = std::strcmp(name, "-") == 0;
  int fd = is_stdin ? 0 : ::open(name, O_RDONLY);
  if (fd < 0)
    return nullptr;
  auto contents = std::make_unique<file_contents>();
  std::string& buf = contents->data;
  std::size_t used = 0;
  // A regular file is read into one buffer of its size (and a byte to see
  // the end), so that a large page costs its size once, not a doubled
  // buffer and a copy.
  struct stat st;
  if (!is_stdin && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    buf.resize(static_cast<std::size_t>(st.st_size) + 1);
  else
    buf.resize(512);
  for (;;) {
    if (used == buf.size())
      buf.resize(buf.size() * 2);
    ssize_t got = ::read(fd, buf.data() + used, buf.size() - used);
    if (got == 0)
      break;
    if (got < 0) {
      if (errno == EINTR)
        continue;
      if (!is_stdin)
        ::close(fd);
      return nullptr;
    }
    used += static_cast<std::size_t>(got);
  }
  if (!is_stdin)
    ::close(fd);
  buf.resize(used);
  if (buf.capacity() - used > used / 8 + 4096)
    buf.shrink_to_fit();
  contents->byte_count = static_cast<int>(used);
  return contents;
}

std::optional<std::string> read_full_line(std::FILE* stream)
{
  std::string buf(82, '\0');
  std::size_t length = 0;
  for (;;) {
    if (!std::fgets(buf.data() + length, static_cast<int>(buf.size() - length), stream))
      break;
    // fgets cannot say how much it read when the line holds a NUL byte;
    // strlen stops there, as the line reader of the settings files expects.
    length += std::strlen(buf.data() + length);
    if (length == 0)
      continue;
    if (buf[length - 1] == '\n')
      break;
    if (length + 1 < buf.size())
      continue;  // short read without a newline: end of input next time
    buf.resize(buf.size() * 2);
  }
  if (length == 0 || std::ferror(stream))
    return std::nullopt;
  buf.resize(length);
  return buf;
}

bool read_bounded_line(std::FILE* stream, std::size_t max, std::string& line, bool& too_long)
{
  line.clear();
  too_long = false;
  bool any = false;
  char chunk[4096];
  while (std::fgets(chunk, sizeof chunk, stream)) {
    any = true;
    std::size_t n = std::strlen(chunk);
    const bool ended = n > 0 && chunk[n - 1] == '\n';
    if (n > max - line.size()) {
      n = max - line.size();
      too_long = true;
    }
    line.append(chunk, n);
    if (ended)
      break;
  }
  return any && !std::ferror(stream);
}

bool set_file_times(const char* name, std::time_t mtime)
{
  struct utimbuf times;
  times.actime = std::time(nullptr);
  times.modtime = mtime;
  return ::utime(name, &times) == 0;
}

int unlink_if_symlink(const char* name)
{
  struct stat st;
  if (::lstat(name, &st) != 0 || !S_ISLNK(st.st_mode))
    return 0;
  return ::unlink(name);
}

std::optional<std::string> home_directory()
{
  const char* home = std::getenv("HOME");
  if (home && *home)
    return std::string(home);
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir)
    return std::string(pw->pw_dir);
  return std::nullopt;
}

std::string path_beside(std::string_view base, std::string_view name)
{
  std::size_t slash = base.rfind('/');
  if (slash == std::string_view::npos)
    return std::string(name);
  std::string out(base.substr(0, slash + 1));
  out.append(name);
  return out;
}

bool has_html_suffix(std::string_view name)
{
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos)
    return false;
  std::string_view suffix = name.substr(dot + 1);
  return ascii_iequals(suffix, "html") || ascii_iequals(suffix, "htm");
}

}  // namespace drav
