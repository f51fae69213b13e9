// Files opened beneath a directory: no symbolic link on the way is followed
// and no name climbs above it, whatever a server chose or whatever was
// planted there before the run.
#pragma once

#include <sys/types.h>

#include <string>

namespace drav {

// Why a name beneath the directory could not be used.
enum beneath_status {
  BENEATH_OK,
  BENEATH_SYMLINK,      // a component is a symbolic link
  BENEATH_OUTSIDE,      // the name climbs above the directory
  BENEATH_NOT_REGULAR,  // the file is a FIFO, socket, device or directory
  BENEATH_ERROR         // any other failure; errno tells which
};

// Owns one descriptor.
class unique_fd {
public:
  unique_fd() = default;
  explicit unique_fd(int fd) : fd_(fd) {}
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;
  unique_fd(unique_fd&& o) noexcept : fd_(o.release()) {}
  unique_fd& operator=(unique_fd&& o) noexcept;
  ~unique_fd();
  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] int release()
  {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  [[nodiscard]] explicit operator bool() const { return fd_ >= 0; }

private:
  int fd_ = -1;
};

// The directory that holds the last component of REL beneath BASE, and that
// component's name. BASE itself is trusted as given. When MAKE, missing
// directories are created (mode 0777 under the umask), and a regular file
// standing where a directory must go is removed first: REMOVED names it
// (one at most: all below it is new), for the caller to report.
struct beneath_parent {
  unique_fd dir;
  std::string leaf;
  beneath_status status = BENEATH_ERROR;
  std::string removed;
};
[[nodiscard]] beneath_parent open_parent_beneath(const std::string& base, const std::string& rel,
                                                 bool make);

// Opens REL beneath BASE with open(2) FLAGS (O_NOFOLLOW and O_CLOEXEC are
// added). The file must be a regular one: a FIFO is opened without waiting
// and refused. Returns the descriptor, or -1 with STATUS telling why and
// errno kept. With O_CREAT a file in the way of a directory is removed as
// by open_parent_beneath, and named in REMOVED when given.
[[nodiscard]] int open_beneath(const std::string& base, const std::string& rel, int flags,
                               mode_t mode, beneath_status& status, std::string* removed = nullptr);

// A sentence for a status other than BENEATH_OK and BENEATH_ERROR.
[[nodiscard]] const char* beneath_status_text(beneath_status status);

}  // namespace drav
