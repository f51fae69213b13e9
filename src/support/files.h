// Files and directories: existence and size, creating paths and free
// names, exclusive creation, whole-file and whole-line reading, times and
// symbolic links.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace drav {

// Closes a stream owned through file_ptr.
struct file_closer {
  void operator()(std::FILE* f) const
  {
    if (f)
      std::fclose(f);
  }
};
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

// True when the status call succeeds on PATH (links followed).
bool path_exists(const char* path);
// True when PATH exists and is not a directory.
bool path_is_nondir(const char* path);
// Size of the file in bytes, or -1 when it cannot be opened.
std::int64_t file_length(const char* path);

// Creates every missing directory of PATH (mode 0777 under the umask).
// Returns 0 when the last component exists or was created, -1 otherwise.
int make_path(const char* path);

// NAME when no such file exists, otherwise the first free NAME.1, NAME.2 ...
std::string pick_free_name(std::string_view name);

// A stream for writing on a newly created file (create + fail-if-exists,
// mode 0666 under the umask), or null with errno kept (EEXIST when the
// file is already there).
std::FILE* open_exclusive(const char* name, bool binary);

// Creates a file with a free name derived from BASE (BASE, BASE.1, ...),
// retrying when another process takes the name in between. On success the
// chosen name goes to CHOSEN (when not null). Returns null with errno kept.
std::FILE* create_unique_file(const char* base, bool binary, std::string* chosen);

// A whole file in memory; `mapped` is always false (the bytes are read).
struct file_contents {
  std::string data;  // the file's bytes, not terminated by anything of ours
  int byte_count = 0;
  bool mapped = false;
};

// Reads the whole of NAME ("-": standard input, left open). Null when the
// file cannot be opened or a read fails.
std::unique_ptr<file_contents> load_file(const char* name);
inline void free_file_contents(std::unique_ptr<file_contents> contents)
{
  contents.reset();
}

// One whole line of any length, its newline kept when present. Empty
// optional at end of input or on a stream error.
std::optional<std::string> read_full_line(std::FILE* stream);

// One line into LINE, its newline kept when present, of which at most MAX
// bytes are kept: a longer line is still read to its end, so the next call
// starts on the next line, and TOO_LONG tells that it was cut. False at end
// of input or on a stream error.
[[nodiscard]] bool read_bounded_line(std::FILE* stream, std::size_t max, std::string& line,
                                     bool& too_long);

// Access time now, modification time MTIME; false with errno kept when the
// times cannot be set.
[[nodiscard]] bool set_file_times(const char* name, std::time_t mtime);

// Removes NAME when it is a symbolic link, so that nothing is written
// through it. Returns 0 when nothing was removed or removal worked,
// otherwise the failing unlink result (errno kept).
int unlink_if_symlink(const char* name);

// HOME, else the account's home directory; none when neither is set. An
// empty HOME counts as unset, so that "~/name" never turns into "/name".
std::optional<std::string> home_directory();

// The directory of BASE (through its last "/") followed by NAME; just NAME
// when BASE has no "/".
std::string path_beside(std::string_view base, std::string_view name);

// True when the part of NAME after its last "." is "html" or "htm", in any
// letter case.
bool has_html_suffix(std::string_view name);

}  // namespace drav
