#include "support/credentials.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/test_files.h"

namespace drav {
namespace {

class NetrcTest : public ::testing::Test {
protected:
  // Parses TEXT as a credentials file of MODE; its warnings go to WARNINGS.
  std::vector<netrc_entry> parse(const std::string& text, std::string* warnings = nullptr,
                                 mode_t mode = 0600)
  {
    std::string path = dir_ + "/netrc";
    std::ofstream(path, std::ios::binary) << text;
    chmod(path.c_str(), mode);
    netrc_parsed parsed = netrc_parse_file(path.c_str());
    if (warnings)
      *warnings = parsed.warnings;
    return parsed.entries;
  }
  std::string path() const { return dir_ + "/netrc"; }
  test::temp_dir tmp_{"drav-netrc"};
  const std::string dir_ = tmp_.path();
};

const char* const sample =
    "# credentials for the tests\n"
    "machine Files.Example.com login alice password secret\n"
    "machine nopass.example.com login bob\n"
    "machine passonly.example.com password orphan\n"
    "machine \"quoted host\" login \"carol q\" password \"p w\\\"d\"\n"
    "machine escaped.example.com login dave\\ d password a\\\\b # trailing comment\n"
    "macdef init\n"
    "machine macro.example.com login mallory password evil\n"
    "\n"
    "machine multi.example.com\n"
    "  login erin\n"
    "  account ignored password e-pass\n"
    "default login anonymous password guest@\n";

TEST_F(NetrcTest, LookupTable)
{
  std::vector<netrc_entry> entries = parse(sample);
  struct row {
    const char* host;
    const char* user;      // null: none given
    const char* password;  // null: none given
    bool use_default;
    const char* want_user;
    const char* want_password;
  };
  const row rows[] = {
      // Machine match in any case; no user: login and password filled in.
      {"files.example.com", nullptr, nullptr, false, "alice", "secret"},
      {"FILES.EXAMPLE.COM", nullptr, nullptr, false, "alice", "secret"},
      // Same user: the password; another user: no password from the file.
      {"files.example.com", "alice", nullptr, false, "alice", "secret"},
      {"files.example.com", "zed", nullptr, false, "zed", nullptr},
      {"files.example.com", "zed", "mine", false, "zed", "mine"},  // both set: untouched
      // A password without a user: the entry's login and password replace it.
      {"files.example.com", nullptr, "mine", false, "alice", "secret"},
      {"nopass.example.com", nullptr, "mine", false, "bob", "mine"},
      {"nopass.example.com", "bob", "x", false, "bob", "x"},
      {"nopass.example.com", "bob", nullptr, false, "bob", nullptr},
      // A machine without a login is dropped.
      {"passonly.example.com", nullptr, nullptr, false, nullptr, nullptr},
      // Quotes and backslashes.
      {"quoted host", nullptr, nullptr, false, "carol q", "p w\"d"},
      {"escaped.example.com", nullptr, nullptr, false, "dave d", "a\\b"},
      // Lines of a macro definition are skipped up to the empty line.
      {"macro.example.com", nullptr, nullptr, false, nullptr, nullptr},
      {"multi.example.com", nullptr, nullptr, false, "erin", "e-pass"},
      // The default entry only with the flag (FTP), and only without a user.
      {"other.example.com", nullptr, nullptr, false, nullptr, nullptr},
      {"other.example.com", nullptr, nullptr, true, "anonymous", "guest@"},
      {"other.example.com", nullptr, "mine", true, "anonymous", "mine"},
      {"other.example.com", "someone", nullptr, true, "someone", nullptr},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.host) + " " + (r.user ? r.user : "-") + " " +
                 (r.password ? r.password : "-") + (r.use_default ? " default" : ""));
    std::optional<std::string> user, password;
    if (r.user)
      user = r.user;
    if (r.password)
      password = r.password;
    netrc_lookup_in(entries, r.host, user, password, r.use_default);
    EXPECT_EQ(user.value_or("(none)"), r.want_user ? r.want_user : "(none)");
    EXPECT_EQ(password.value_or("(none)"), r.want_password ? r.want_password : "(none)");
  }
}

TEST_F(NetrcTest, EntriesInFileOrder)
{
  std::vector<netrc_entry> entries = parse(sample);
  std::vector<std::string> users;
  for (const netrc_entry& e : entries)
    users.push_back(e.entry_user);
  EXPECT_EQ(users,
            (std::vector<std::string>{"alice", "bob", "carol q", "dave d", "erin", "anonymous"}));
  EXPECT_FALSE(entries.back().entry_host.has_value());
}

TEST_F(NetrcTest, Warnings)
{
  std::string warnings;
  std::vector<netrc_entry> entries = parse("login early password pw\n"
                                           "machine m.example.com login u bogus\n"
                                           "   # login commented\n"
                                           "macdef x\n"
                                           "  nonsense here\n"
                                           "   \n"
                                           "frob\n",
                                           &warnings);
  const std::string p = path();
  EXPECT_EQ(warnings, "drav: " + p +
                          ":1: warning: \"login\" token appears before any machine name\n"
                          "drav: " +
                          p +
                          ":1: warning: \"password\" token appears before any machine name\n"
                          "drav: " +
                          p +
                          ":2: unknown token \"bogus\"\n"
                          "drav: " +
                          p + ":7: unknown token \"frob\"\n");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].entry_user, "u");
}

// Other users (group or world) who can write the file could send our
// passwords anywhere: such a file is not used. One they can read is used,
// with a warning, when it holds passwords.
TEST_F(NetrcTest, PermissionsOfOtherUsers)
{
  const std::string with_password = "machine h login u password p\n";
  const std::string without_password = "machine h login u\n";
  const std::string p = path();
  const std::string refused =
      "drav: " + p + " can be written by other users; its credentials are not used.\n";
  const std::string readable =
      "drav: Warning: " + p + " holds passwords that other users can read (chmod 600 " + p + ").\n";
  struct row {
    mode_t mode;
    const std::string* text;
    std::size_t entries;
    const std::string* warning;  // null: none
  } rows[] = {
      {0600, &with_password, 1, nullptr},     {0400, &with_password, 1, nullptr},
      {0640, &with_password, 1, &readable},   {0604, &with_password, 1, &readable},
      {0644, &without_password, 1, nullptr},  {0620, &with_password, 0, &refused},
      {0602, &without_password, 0, &refused}, {0666, &with_password, 0, &refused},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.mode);
    std::string warnings;
    EXPECT_EQ(parse(*r.text, &warnings, r.mode).size(), r.entries);
    EXPECT_EQ(warnings, r.warning ? *r.warning : "");
  }
}

TEST_F(NetrcTest, UnreadableFileIsReported)
{
  if (geteuid() == 0)
    GTEST_SKIP() << "root reads every file";
  std::string p = path();
  std::ofstream(p) << "machine h login u\n";
  chmod(p.c_str(), 0);
  netrc_parsed parsed = netrc_parse_file(p.c_str());
  EXPECT_TRUE(parsed.entries.empty());
  EXPECT_EQ(parsed.warnings, "drav: Cannot read " + p + " (Permission denied).\n");
}

std::string reported;  // what the run's reporter was handed

TEST_F(NetrcTest, LookupReadsTheHomeFileOnceAndOnlyWhenOn)
{
  options set;
  const char* old_home = std::getenv("HOME");
  std::string saved_home = old_home ? old_home : "";
  setenv("HOME", dir_.c_str(), 1);
  std::ofstream(dir_ + "/.netrc") << "machine h.example.com login u password p frob\n";
  chmod((dir_ + "/.netrc").c_str(), 0600);

  // The warnings of the one reading go to the run's reporter, once.
  reported.clear();
  netrc_file netrc([](const std::string& lines) { reported += lines; });
  std::optional<std::string> user, password;
  set.netrc = false;
  netrc.lookup(set, "h.example.com", user, password, false);
  EXPECT_FALSE(user.has_value());

  set.netrc = true;
  netrc.lookup(set, "h.example.com", user, password, false);
  EXPECT_EQ(user.value_or(""), "u");
  EXPECT_EQ(password.value_or(""), "p");
  EXPECT_EQ(reported, "drav: " + dir_ + "/.netrc:1: unknown token \"frob\"\n");

  // Changes during the run are not seen.
  std::ofstream(dir_ + "/.netrc") << "machine h.example.com login other\n";
  user.reset();
  password.reset();
  netrc.lookup(set, "h.example.com", user, password, false);
  EXPECT_EQ(user.value_or(""), "u");
  EXPECT_EQ(reported.find("frob", reported.find("frob") + 1), std::string::npos);
  // Another run reads the file anew.
  netrc_file next_run;
  user.reset();
  next_run.lookup(set, "h.example.com", user, password, false);
  EXPECT_EQ(user.value_or(""), "other");

  if (old_home)
    setenv("HOME", saved_home.c_str(), 1);
  else
    unsetenv("HOME");
}

// The jobs of a run ask at once before anyone has read the file: each job
// waits for the one reading and gets whole entries.
class NetrcThreads : public NetrcTest {};

TEST_F(NetrcThreads, JobsLookUpAtOnceBeforeTheFileWasRead)
{
  const char* old_home = std::getenv("HOME");
  std::string saved_home = old_home ? old_home : "";
  setenv("HOME", dir_.c_str(), 1);
  std::string text;
  for (int i = 0; i < 200; ++i)
    text += "machine m" + std::to_string(i) + " login u" + std::to_string(i) + " password p" +
            std::to_string(i) + "\n";
  std::ofstream(dir_ + "/.netrc") << text;
  options set;
  set.netrc = true;
  netrc_file netrc;
  constexpr int jobs = 8;
  std::vector<std::thread> threads;
  for (int j = 0; j < jobs; ++j)
    threads.emplace_back([&, j] {
      for (int i = j; i < 200; i += 3) {
        std::optional<std::string> user, password;
        netrc.lookup(set, "M" + std::to_string(i), user, password, true);
        EXPECT_EQ(user.value_or(""), "u" + std::to_string(i));
        EXPECT_EQ(password.value_or(""), "p" + std::to_string(i));
      }
    });
  for (std::thread& t : threads)
    t.join();
  if (old_home)
    setenv("HOME", saved_home.c_str(), 1);
  else
    unsetenv("HOME");
}

}  // namespace
}  // namespace drav
