// File fixtures shared by the unit tests: whole-file reads and writes, a
// private temporary directory, a change of the current directory that is
// undone, the capture of standard error, and the process's open descriptors.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace drav::test {

// The descriptors the process has open, for tests that check nothing leaks.
inline std::set<int> open_descriptors()
{
  std::set<int> fds;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir)
    return fds;
  const int own = dirfd(dir);
  while (const dirent* e = readdir(dir))
    if (e->d_name[0] != '.' && std::atoi(e->d_name) != own)
      fds.insert(std::atoi(e->d_name));
  closedir(dir);
  return fds;
}

// The whole content of PATH; empty when it cannot be read.
inline std::string read_file(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const std::string& path, const std::string& data)
{
  std::ofstream out(path, std::ios::binary);
  out << data;
}

// Everything written to FILE so far, read from its start; the stream is
// left positioned at the end of what was read.
inline std::string read_stream(std::FILE* file)
{
  std::fflush(file);
  std::rewind(file);
  std::string text;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, file)) > 0)
    text.append(buf, n);
  return text;
}

// A fresh directory under the system's temporary directory, removed with
// everything in it at the end. path() is empty when it could not be made.
class temp_dir {
public:
  explicit temp_dir(const char* prefix = "drav-test")
  {
    std::string pattern =
        (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()))
      path_ = buf.data();
  }
  ~temp_dir()
  {
    std::error_code ec;
    if (!path_.empty())
      std::filesystem::remove_all(path_, ec);
  }
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
  std::string path_;
};

// Makes DIR the current directory until the guard ends; ok() says whether
// the change happened.
class scoped_chdir {
public:
  explicit scoped_chdir(const std::string& dir)
  {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd))
      old_ = cwd;
    ok_ = !old_.empty() && chdir(dir.c_str()) == 0;
  }
  ~scoped_chdir()
  {
    if (ok_) {
      [[maybe_unused]] int back = chdir(old_.c_str());
    }
  }
  scoped_chdir(const scoped_chdir&) = delete;
  scoped_chdir& operator=(const scoped_chdir&) = delete;
  bool ok() const { return ok_; }

private:
  std::string old_;
  bool ok_ = false;
};

// Sends standard error into a temporary file from construction until
// finish(), which restores it and returns what was written meanwhile.
class stderr_capture {
public:
  stderr_capture()
  {
    std::fflush(stderr);
    file_ = std::tmpfile();
    saved_ = dup(2);
    if (file_)
      dup2(fileno(file_), 2);
  }
  ~stderr_capture() { static_cast<void>(finish()); }
  stderr_capture(const stderr_capture&) = delete;
  stderr_capture& operator=(const stderr_capture&) = delete;
  std::string finish()
  {
    if (saved_ < 0)
      return text_;
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
    if (file_) {
      text_ = read_stream(file_);
      std::fclose(file_);
      file_ = nullptr;
    }
    return text_;
  }

private:
  std::FILE* file_ = nullptr;
  int saved_ = -1;
  std::string text_;
};

}  // namespace drav::test
