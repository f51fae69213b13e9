#include "support/beneath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>

#include "support/i18n.h"

#ifdef __linux__
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define DRAV_UNDER_MEMORY_CHECKER() (RUNNING_ON_VALGRIND != 0)
#else
#define DRAV_UNDER_MEMORY_CHECKER() false
#endif

namespace drav {

unique_fd& unique_fd::operator=(unique_fd&& o) noexcept
{
  if (this != &o) {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

unique_fd::~unique_fd()
{
  if (fd_ >= 0)
    ::close(fd_);
}

namespace {

unique_fd open_base(const std::string& base)
{
  return unique_fd(::open(base.empty() ? "." : base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

// What stands at NAME in DIR, links not followed; 0 when nothing does.
mode_t kind_at(int dir, const char* name)
{
  struct stat st;
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
    return 0;
  return st.st_mode & S_IFMT;
}

// Steps from DIR into its subdirectory NAME, never through a link.
beneath_status step_into(unique_fd& dir, const std::string& name, bool make, std::string& removed)
{
  for (int attempt = 0; attempt < 3; ++attempt) {
    int fd = ::openat(dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      dir = unique_fd(fd);
      return BENEATH_OK;
    }
    int saved = errno;
    mode_t kind = kind_at(dir.get(), name.c_str());
    if (kind == S_IFLNK)
      return BENEATH_SYMLINK;
    if (!make) {
      errno = saved;
      return BENEATH_ERROR;
    }
    if (kind == S_IFREG) {
      // A file where the tree needs a directory is an older download of the
      // same site whose name has since become a directory.
      if (::unlinkat(dir.get(), name.c_str(), 0) != 0)
        return BENEATH_ERROR;
      removed = name;
    } else if (kind != 0) {
      errno = saved;
      return BENEATH_NOT_REGULAR;
    }
    if (::mkdirat(dir.get(), name.c_str(), 0777) != 0 && errno != EEXIST)
      return BENEATH_ERROR;
  }
  errno = ELOOP;
  return BENEATH_ERROR;
}

#ifdef __linux__
// One call for the whole name where the kernel can refuse links and climbs
// itself. -1 with errno ENOSYS when it cannot.
int open_whole_name(int base, const std::string& rel, int flags, mode_t mode)
{
  struct open_how how = {};
  how.flags = static_cast<unsigned long long>(flags);
  how.mode = (flags & O_CREAT) != 0 ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd = ::syscall(SYS_openat2, base, rel.c_str(), &how, sizeof how);
  return static_cast<int>(fd);
}
#endif

// Keeps a descriptor only when it is a regular file, and makes it blocking
// again (the open itself must not wait on a FIFO).
int keep_regular(int fd, beneath_status& status)
{
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    status = BENEATH_NOT_REGULAR;
    errno = EINVAL;
    return -1;
  }
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0)
    (void)::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  status = BENEATH_OK;
  return fd;
}

}  // namespace

beneath_parent open_parent_beneath(const std::string& base, const std::string& rel, bool make)
{
  beneath_parent p;
  p.dir = open_base(base);
  if (!p.dir)
    return p;
  std::string_view rest = rel;
  std::string part;
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view comp = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (comp.empty() || comp == ".")
      continue;
    if (comp == "..") {
      p.status = BENEATH_OUTSIDE;
      return p;
    }
    if (rest.find_first_not_of("/.") == std::string_view::npos && rest.find("..") == rest.npos) {
      p.leaf.assign(comp);
      break;
    }
    part.assign(comp);
    p.status = step_into(p.dir, part, make, p.removed);
    if (p.status != BENEATH_OK)
      return p;
  }
  if (p.leaf.empty()) {
    p.status = BENEATH_OUTSIDE;
    errno = EINVAL;
    return p;
  }
  p.status = BENEATH_OK;
  return p;
}

int open_beneath(const std::string& base, const std::string& rel, int flags, mode_t mode,
                 beneath_status& status, std::string* removed)
{
  flags |= O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
#ifdef __linux__
  // A memory checker that does not know the call warns on each one; the walk
  // below is as strict, one step at a time.
  if (!DRAV_UNDER_MEMORY_CHECKER()) {
    unique_fd dir = open_base(base);
    if (!dir) {
      status = BENEATH_ERROR;
      return -1;
    }
    int fd = open_whole_name(dir.get(), rel, flags, mode);
    if (fd >= 0)
      return keep_regular(fd, status);
    switch (errno) {
      case ELOOP:
        status = BENEATH_SYMLINK;
        return -1;
      case EXDEV:
        status = BENEATH_OUTSIDE;
        return -1;
      case ENOENT:
      case ENOTDIR:
      case ENOSYS:
      case EPERM:
      case E2BIG:
      case EINVAL:
      case ENXIO:
        break;  // the walk below creates directories and tells what is in the way
      default:
        status = BENEATH_ERROR;
        return -1;
    }
  }
#endif
  beneath_parent p = open_parent_beneath(base, rel, (flags & O_CREAT) != 0);
  if (removed)
    *removed = std::move(p.removed);
  status = p.status;
  if (status != BENEATH_OK)
    return -1;
  int fd = ::openat(p.dir.get(), p.leaf.c_str(), flags, mode);
  if (fd >= 0)
    return keep_regular(fd, status);
  int saved = errno;
  mode_t kind = kind_at(p.dir.get(), p.leaf.c_str());
  if (kind == S_IFLNK)
    status = BENEATH_SYMLINK;
  else if (kind != 0 && kind != S_IFREG)
    status = BENEATH_NOT_REGULAR;
  else
    status = BENEATH_ERROR;
  errno = saved;
  return -1;
}

const char* beneath_status_text(beneath_status status)
{
  switch (status) {
    case BENEATH_SYMLINK:
      return _("refusing to follow a symbolic link in the download directory");
    case BENEATH_OUTSIDE:
      return _("the name leads outside the download directory");
    case BENEATH_NOT_REGULAR:
      return _("not a regular file");
    case BENEATH_OK:
    case BENEATH_ERROR:
      break;
  }
  return "";
}

}  // namespace drav
