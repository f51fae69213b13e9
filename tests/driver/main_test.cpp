#include "driver/main.h"

#include <getopt.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "common/child_run.h"
#include "common/shell_completion.h"
#include "driver/init.h"
#include "retrieve/run-context.h"

namespace drav {
namespace {

using test::arg_vector;
using test::child_result;
using test::fish_completion;
using test::read_file;
using test::run_in_child;
using test::temp_dir;
using test::zsh_completion;

TEST(OptionTables, DerivedFromTheOptionTable)
{
  EXPECT_STREQ(short_option_string(),
               "A:a:bKB:ckdP:D:X:e:xFhEI:46i:j:l:mn:O:o:pY:qQ:rR:LSHT:Nt:U:vVw:");
  // Every long option plus a "no-" form for each flag option.
  EXPECT_EQ(long_option_count(), 171);
}

class OptionsTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    invoked_name = "drav";
    load_defaults();
  }
  void TearDown() override { load_defaults(); }

  // Scans ARGS (after the program name) into `opt`; returns what remains.
  std::vector<std::string> scan(std::vector<std::string> args)
  {
    args.insert(args.begin(), "drav");
    arg_vector argv(args);
    EXPECT_EQ(scan_options(argv.argc(), argv.argv()), std::nullopt);
    std::vector<std::string> rest;
    for (int i = optind; i < argv.argc(); ++i)
      rest.emplace_back(argv.argv()[i]);
    return rest;
  }
};

TEST_F(OptionsTest, FlagForms)
{
  struct row {
    std::vector<std::string> args;
    std::function<bool()> holds;
    const char* what;
  } rows[] = {
      {{"-N"}, [] { return opt.timestamping; }, "-N on"},
      {{"-N", "--no-timestamping"}, [] { return !opt.timestamping; }, "--no- form"},
      {{"-N", "--timestamping=off"}, [] { return !opt.timestamping; }, "=off"},
      {{"--timestamping=YES"}, [] { return opt.timestamping; }, "=YES"},
      {{"--clobber"}, [] { return !opt.noclobber; }, "--clobber"},
      {{"-nc", "--clobber"}, [] { return !opt.noclobber; }, "--clobber after -nc"},
      {{"--clobber=no"}, [] { return opt.noclobber; }, "--clobber=no"},
      {{"--clobber=On"}, [] { return !opt.noclobber; }, "--clobber=On"},
      {{"--no-clobber"}, [] { return opt.noclobber; }, "--no-clobber"},
      {{"-nc"}, [] { return opt.noclobber; }, "-nc"},
      {{"--no-no-clobber"}, [] { return !opt.noclobber; }, "--no-no-clobber"},
      {{"-np", "--parent=yes"}, [] { return !opt.noparent; }, "--parent=yes"},
      {{"--parent=0"}, [] { return opt.noparent; }, "--parent=0"},
      {{"-np"}, [] { return opt.noparent; }, "-np"},
      {{"-nvH"}, [] { return opt.verbose == 0 && !opt.addhostdir; }, "-nvH"},
      {{"--no=dc"}, [] { return opt.dirstruct_off && opt.noclobber; }, "--no=dc"},
      {{"-Y", "off"}, [] { return !opt.useproxy; }, "-Y off"},
      {{"--no-proxy"}, [] { return !opt.useproxy; }, "--no-proxy"},
      {{"--no-proxy", "--proxy"}, [] { return opt.useproxy; }, "--proxy"},
      {{"--dont-remove-listing"}, [] { return !opt.removelisting; }, "keep listing"},
      {{"-e", "robots=off"}, [] { return !opt.robots; }, "-e robots=off"},
      {{"-x"}, [] { return opt.dirstruct && !opt.dirstruct_off; }, "-x"},
      {{"--no-directories", "-r"}, [] { return opt.recursive && !opt.dirstruct; }, "-nd -r"},
      {{"-r"}, [] { return opt.recursive && opt.dirstruct; }, "-r"},
      {{"-m"}, [] { return opt.reclevel == -1 && opt.timestamping; }, "-m"},
      {{"-v", "--no-verbose"}, [] { return opt.verbose == 0; }, "--no-verbose"},
      {{"-q", "--no-quiet"}, [] { return !opt.quiet; }, "--no-quiet"},
      {{"--trust-server-names"}, [] { return opt.trustservernames; }, "trust names"},
      {{"-a", "x.log"}, [] { return opt.logfile == "x.log" && log_append_requested(); }, "-a"},
      {{"--egd-file=/x", "--random-file", "/y"}, [] { return true; }, "entropy options"},
      {{"--backups=3"}, [] { return opt.backups == 3; }, "--backups=3"},
      {{"-l", "inf"}, [] { return opt.reclevel == 0; }, "-l inf"},
      {{"-Q", "1.5m"}, [] { return opt.quota == 1572864; }, "-Q"},
      {{"-U", "Agent", "--header=X-A: 1", "--header", "X-B: 2"},
       [] { return opt.useragent == "Agent" && opt.header.size() == 2; },
       "values"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    load_defaults();
    EXPECT_TRUE(scan(r.args).empty());
    EXPECT_TRUE(r.holds());
  }
}

// Every option of the table in one command line, in its long form, so that
// no option is mistaken for a scanning error or lost on the way.
TEST(OptionScan, EveryLongOptionIsAccepted)
{
  const std::vector<std::string> args = {"--accept=gif",
                                         "--append-output=a.log",
                                         "--auth-all-hosts",
                                         "--background",
                                         "--backup-converted",
                                         "--backups=2",
                                         "--base=http://b/",
                                         "--bind-address=127.0.0.1",
                                         "--ca-certificate=ca.pem",
                                         "--ca-directory=cadir",
                                         "--cache",
                                         "--certificate=c.pem",
                                         "--check-certificate",
                                         "--clobber",
                                         "--compression=gzip",
                                         "--connect-timeout=5",
                                         "--continue",
                                         "--convert-links",
                                         "--content-disposition",
                                         "--cookies",
                                         "--cut-dirs=1",
                                         "--debug",
                                         "--delete-after",
                                         "--directories",
                                         "--directory-prefix=d",
                                         "--dns-cache",
                                         "--dns-timeout=1",
                                         "--domains=a.example",
                                         "--dont-remove-listing",
                                         "--dot-style=binary",
                                         "--egd-file=e",
                                         "--exclude-directories=/x",
                                         "--exclude-domains=c.example",
                                         "--execute=robots=off",
                                         "--follow-ftp",
                                         "--follow-tags=a",
                                         "--force-directories",
                                         "--force-html",
                                         "--ftp-password=fp",
                                         "--ftp-user=fu",
                                         "--glob",
                                         "--header=X-A: b",
                                         "--host-directories",
                                         "--html-extension",
                                         "--htmlify",
                                         "--http-keep-alive",
                                         "--http-passwd=hp",
                                         "--http-password=hp2",
                                         "--http-user=hu",
                                         "--http1.0",
                                         "--ignore-case",
                                         "--ignore-length",
                                         "--ignore-tags=img",
                                         "--include-directories=/y",
                                         "--inet4-only",
                                         "--inet6-only",
                                         "--input-file=list",
                                         "--jobs=2",
                                         "--keep-session-cookies",
                                         "--level=3",
                                         "--limit-rate=1k",
                                         "--load-cookies=c",
                                         "--max-connections-per-host=2",
                                         "--max-redirect=3",
                                         "--mirror",
                                         "--no=v",
                                         "--no-clobber",
                                         "--no-parent",
                                         "--output-document=out",
                                         "--output-file=o.log",
                                         "--page-requisites",
                                         "--parent",
                                         "--passive-ftp",
                                         "--password=pw",
                                         "--post-data=a=b",
                                         "--post-file=f",
                                         "--prefer-family=IPv6",
                                         "--preserve-permissions",
                                         "--private-key=k.pem",
                                         "--progress=dot",
                                         "--protocol-directories",
                                         "--proxy",
                                         "--proxy__compat=on",
                                         "--proxy-passwd=pp",
                                         "--proxy-password=pp2",
                                         "--proxy-user=pu",
                                         "--quiet",
                                         "--quota=1m",
                                         "--random-file=r",
                                         "--random-wait",
                                         "--read-timeout=9",
                                         "--recursive",
                                         "--referer=http://r/",
                                         "--reject=iso",
                                         "--relative",
                                         "--remove-listing",
                                         "--report=rep",
                                         "--restrict-file-names=windows",
                                         "--retr-symlinks",
                                         "--retry-connrefused",
                                         "--save-cookies=s",
                                         "--save-headers",
                                         "--server-response",
                                         "--span-hosts",
                                         "--spider",
                                         "--strict-comments",
                                         "--timeout=3",
                                         "--timestamping",
                                         "--tries=4",
                                         "--trust-server-names",
                                         "--user=u",
                                         "--user-agent=A",
                                         "--verbose",
                                         "--wait=1",
                                         "--waitretry=2"};
  for (int i = 0; i < option_row_count(); ++i) {
    std::string name = option_long_name(i);
    if (name == "help" || name == "version")
      continue;
    bool listed = false;
    for (const std::string& a : args)
      listed |= a == "--" + name || a.rfind("--" + name + "=", 0) == 0;
    EXPECT_TRUE(listed) << "--" << name;
  }
  temp_dir dir;
  child_result r = run_in_child(dir.path(), {}, [&] {
    invoked_name = "drav";
    load_defaults();
    std::vector<std::string> all = {"drav"};
    all.insert(all.end(), args.begin(), args.end());
    arg_vector argv(all);
    if (stop_status stop = scan_options(argv.argc(), argv.argv()))
      return *stop;
    std::printf("%s %s %s %d %d %d %d\n", opt.password.value_or("-").c_str(),
                opt.httppassword.value_or("-").c_str(), opt.user.value_or("-").c_str(),
                opt.prefer_family, opt.tries, opt.compression, opt.http10);
    return 0;
  });
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "pw hp2 u 1 4 1 1\n");
}

TEST_F(OptionsTest, OptionsAfterUrlsAreHonoured)
{
  std::vector<std::string> rest = scan({"http://a/", "-t", "3", "http://b/", "--spider"});
  EXPECT_EQ(rest, (std::vector<std::string>{"http://a/", "http://b/"}));
  EXPECT_EQ(opt.tries, 3);
  EXPECT_TRUE(opt.spider);
  // A second scan in the same process starts afresh.
  rest = scan({"-t", "4", "u"});
  EXPECT_EQ(rest, (std::vector<std::string>{"u"}));
  EXPECT_EQ(opt.tries, 4);
}

// The process list shows the argument bytes to every user: each secret is
// overwritten once read, whatever form the option takes, and the settings
// keep what was read.
TEST_F(OptionsTest, SecretsAreBlankedInTheArgumentsOnceRead)
{
  struct row {
    const char* arg;
    const char* left;
  } rows[] = {
      {"--http-password=pw1", "--http-password=***"},
      {"--http-passwd=pw1", "--http-passwd=***"},
      {"--proxy-passwo=pw3", "--proxy-passwo=***"},  // an abbreviation getopt takes
      {"--ftp-password=pw2", "--ftp-password=***"},
      {"--proxy-password=pw3", "--proxy-password=***"},
      {"--header=Authorization: Basic pw4", "--header=Authorization:**********"},
      {"--header=X-Plain: kept", "--header=X-Plain: kept"},
      {"-ehttppassword = pw5", "-ehttppassword = ***"},
      {"-ehttp_proxy=http://u:pw6@p:3128/", "-ehttp_proxy=http://u:***@p:3128/"},
      {"--referer=http://u:pw7@r/", "--referer=http://u:***@r/"},
      {"--http-user=alice", "--http-user=alice"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.arg);
    arg_vector argv({"drav", r.arg});
    EXPECT_EQ(scan_options(argv.argc(), argv.argv()), std::nullopt);
    EXPECT_STREQ(argv[1].c_str(), r.left);
  }
  EXPECT_EQ(opt.httppassword, "pw5");
  EXPECT_EQ(opt.ftppassword, "pw2");
  EXPECT_EQ(opt.proxypassword, "pw3");

  // A value in the next argument is blanked all the same.
  arg_vector split({"drav", "--password", "pw8", "http://h/"});
  EXPECT_EQ(scan_options(split.argc(), split.argv()), std::nullopt);
  EXPECT_EQ(split[2], "***");
  EXPECT_EQ(opt.password, "pw8");
}

// ---------------------------------------------------------------------------
// The entry, run in a child.

child_result run_drav(const temp_dir& dir, std::vector<std::string> args,
                      const std::function<void()>& after = nullptr,
                      const std::function<void()>& before = nullptr)
{
  std::string home = dir / "home";
  std::filesystem::create_directories(home);
  std::string no_system = dir / "no-system-rc";
  return run_in_child(dir.path(), {{"HOME", home.c_str()}, {"DRAVRC", nullptr}}, [&] {
    system_startup_file = no_system;
    if (before)
      before();
    args.insert(args.begin(), "/some/dir/drav");
    arg_vector argv(args);
    int status = drav_main(argv.argc(), argv.argv());
    if (after)
      after();
    return status;
  });
}

TEST(Entry, HelpMatchesTheCheckedInText)
{
  temp_dir dir;
  child_result r = run_drav(dir, {"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  std::string expected = std::string("Drav ") + DRAV_VERSION +
                         ", a non-interactive network retriever.\n"
                         "Usage: drav [OPTION]... [URL]...\n" +
                         read_file(DRAV_TEST_SOURCE_DIR "/driver/help.expected");
  EXPECT_EQ(r.out, expected);
}

TEST(Entry, SettingsAfterPostProcessing)
{
  struct row {
    std::vector<std::string> args;
    const char* expected;  // reclevel dirstruct verbose
  } rows[] = {
      {{"--level=0"}, "-1 0 1"}, {{"--level=inf"}, "-1 0 1"}, {{"-r"}, "5 1 1"},
      {{"-p"}, "0 1 1"},         {{"-p", "-nd"}, "0 0 1"},    {{"-p", "-r", "-l", "2"}, "2 1 1"},
      {{"-q"}, "5 0 0"},         {{"-nv"}, "5 0 0"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.expected);
    temp_dir dir;
    std::vector<std::string> args = r.args;
    args.push_back("http://127.0.0.1:1/");
    child_result c = run_drav(dir, args, [] {
      std::printf("[%d %d %d]\n", opt.reclevel, opt.dirstruct ? 1 : 0, opt.verbose);
    });
    EXPECT_EQ(c.out, std::string("[") + r.expected + "]\n");
  }
}

TEST(Entry, RefusedConnectionsEndWithTheNetworkStatus)
{
  temp_dir dir;
  child_result r = run_drav(dir, {"-q", "http://127.0.0.1:1/", "http://127.0.0.1:1/b"});
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.out, "");
}

TEST(Entry, UrlPasswordsAreBlankedInTheArgumentsOnceRead)
{
  temp_dir dir;
  std::string home = dir / "home";
  std::filesystem::create_directories(home);
  child_result r = run_in_child(dir.path(), {{"HOME", home.c_str()}, {"DRAVRC", nullptr}}, [&] {
    system_startup_file = dir / "no-system-rc";
    arg_vector argv({"drav", "-q", "http://u:pw1@127.0.0.1:1/a", "v:pw2@127.0.0.1:1/b"});
    int status = drav_main(argv.argc(), argv.argv());
    std::printf("%s %s\n", argv[2].c_str(), argv[3].c_str());
    return status;
  });
  EXPECT_EQ(r.out, "http://u:***@127.0.0.1:1/a v:***@127.0.0.1:1/b\n");
}

TEST(Entry, SignalHandlers)
{
  // A parent that ignores SIGHUP keeps it ignored; otherwise both signals
  // request the log redirection.
  for (bool ignored : {true, false}) {
    SCOPED_TRACE(ignored);
    temp_dir dir;
    child_result r = run_drav(
        dir, {"-q", "http://127.0.0.1:1/"},
        [] {
          auto hup = std::signal(SIGHUP, SIG_DFL);
          auto usr1 = std::signal(SIGUSR1, SIG_DFL);
          auto pipe = std::signal(SIGPIPE, SIG_DFL);
          std::printf("[%s %s %s]\n",
                      hup == SIG_IGN                   ? "ign"
                      : hup == redirect_signal_handler ? "redirect"
                                                       : "other",
                      usr1 == redirect_signal_handler ? "redirect" : "other",
                      pipe == SIG_IGN ? "ign" : "other");
        },
        [ignored] { std::signal(SIGHUP, ignored ? SIG_IGN : SIG_DFL); });
    EXPECT_EQ(r.out, ignored ? "[ign redirect ign]\n" : "[redirect redirect ign]\n");
  }
}

TEST(Entry, FinishedSummaryAndQuota)
{
  const char* finished = R"(FINISHED --\d\d:\d\d:\d\d--\nDownloaded: 3 files, )";
  struct row {
    int url_count;
    bool recursive;
    std::int64_t quota;
    std::int64_t bytes;
    double seconds;
    std::string expected;  // regex over the whole log; empty: no summary at all
  } rows[] = {
      {2, false, 0, 2048, 2.0, std::string(finished) + R"(2\.0K in 2\.0s \(1\.00 KB/s\)\n$)"},
      {3, false, 0, 1000, 125.2, std::string(finished) + R"(1000 in 2m 5s \()"},
      {1, true, 0, 10, 1, std::string(finished) + "10 in "},
      {2, false, 1024, 2048, 2.0, R"(\)\nDownload quota of 1\.0K EXCEEDED!\n$)"},
      {2, false, 4096, 2048, 2.0, R"(KB/s\)\n$)"},
      {1, false, 0, 2048, 2.0, ""},
      {1, false, 1024, 2048, 2.0, ""},
      {2, false, 0, 0, 0, ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.expected);
    options set;
    set.recursive = r.recursive;
    set.quota = r.quota;
    run_context run(set);
    run.totals.bytes = r.bytes;
    run.totals.seconds = r.seconds;
    run.totals.files = 3;
    ::testing::internal::CaptureStderr();
    print_summary(run, r.url_count);
    std::string err = ::testing::internal::GetCapturedStderr();
    if (r.expected.empty())
      EXPECT_EQ(err.find("FINISHED"), std::string::npos) << err;
    else
      EXPECT_TRUE(std::regex_search(err, std::regex(r.expected))) << err;
  }
}

TEST(Entry, SummaryOfSeveralJobsTakesTheRunsOwnTime)
{
  // Eight bodies of 100 s each, downloaded side by side in a run that has
  // only just begun: the summary must not claim 13 minutes.
  options set;
  set.jobs = 8;
  run_context run(set);
  run.totals.bytes = 8000;
  run.totals.seconds = 800;
  run.totals.files = 8;
  ::testing::internal::CaptureStderr();
  print_summary(run, 8);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::regex_search(err, std::regex(R"(7\.8K in [0-9.]+s \()"))) << err;
}

TEST(Entry, SummaryDuration)
{
  struct row {
    double seconds;
    const char* text;
  } rows[] = {
      {0.4, "0.4s"},        {12.3, "12s"},      {59.4, "59s"},          {59.6, "1m 0s"},
      {3599.5, "1h 0m 0s"}, {3725, "1h 2m 5s"}, {90061, "1d 1h 1m 1s"}, {172800, "2d 0h 0m 0s"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.seconds);
    EXPECT_EQ(summary_duration(r.seconds), r.text);
  }
}

// ---------------------------------------------------------------------------
// Documentation.

TEST(Documentation, ManPageNamesEveryOptionAndCommand)
{
  std::string page = read_file(DRAV_TEST_SOURCE_DIR "/../doc/drav.1");
  ASSERT_FALSE(page.empty());
  std::set<std::string> seen;
  for (int i = 0; i < option_row_count(); ++i) {
    std::string name = option_long_name(i);
    // The row that only carries -Y is documented with --proxy.
    if (name.find("__") != std::string::npos || !seen.insert(name).second)
      continue;
    std::string roff;
    for (char c : name)
      roff += c == '-' ? std::string("\\-") : std::string(1, c);
    EXPECT_NE(page.find("\\-\\-" + roff), std::string::npos) << "--" << name;
  }
  for (int i = 0; i < command_count(); ++i)
    EXPECT_NE(page.find(std::string("\n.B ") + command_name(i) + "\n"), std::string::npos)
        << command_name(i);
}

TEST(Documentation, CompletionOffersEveryLongOption)
{
  std::string script = read_file(DRAV_TEST_SOURCE_DIR "/../doc/drav.bash-completion");
  ASSERT_FALSE(script.empty());
  for (int i = 0; i < option_row_count(); ++i) {
    std::string name = option_long_name(i);
    if (name.find("__") == std::string::npos) {
      EXPECT_NE(script.find(" --" + name + " "), std::string::npos) << "--" << name;
    }
  }
}

TEST(Documentation, HelpAndOptionTableAgree)
{
  // Rows kept out of the help: spellings of options it shows, entropy
  // options accepted only for old scripts, and the -n letter group (shown
  // through its letters, as -nv, -nc...).
  const std::set<std::string> unlisted = {"dont-remove-listing", "egd-file",     "random-file",
                                          "http-passwd",         "proxy-passwd", "no"};
  std::string help = read_file(DRAV_TEST_SOURCE_DIR "/driver/help.expected");
  std::set<std::string> table;
  for (int i = 0; i < option_row_count(); ++i) {
    std::string name = option_long_name(i);
    if (name.find("__") != std::string::npos)
      continue;
    table.insert(name);
    if (option_row_shape(i).negatable)
      table.insert("no-" + name);
    if (unlisted.count(name) == 0) {
      EXPECT_TRUE(help.find("--" + name) != std::string::npos ||
                  help.find("--no-" + name) != std::string::npos)
          << "--" << name << " is missing from --help";
    }
  }
  std::regex named(R"(--([a-z][a-z0-9.-]*[a-z0-9]))");
  for (std::sregex_iterator it(help.begin(), help.end(), named), end; it != end; ++it)
    EXPECT_EQ(table.count((*it)[1].str()), 1U) << "--help names --" << (*it)[1].str();
}

// DRAV_UPDATE_COMPLETIONS=1 rewrites the scripts instead of comparing them.
TEST(Documentation, ZshAndFishCompletionsFollowTheOptionTable)
{
  std::string help = read_file(DRAV_TEST_SOURCE_DIR "/driver/help.expected");
  struct row {
    const char* file;
    std::string text;
  } rows[] = {
      {DRAV_TEST_SOURCE_DIR "/../doc/drav.zsh-completion", zsh_completion(help)},
      {DRAV_TEST_SOURCE_DIR "/../doc/drav.fish-completion", fish_completion(help)},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.file);
    if (std::getenv("DRAV_UPDATE_COMPLETIONS")) {
      std::ofstream(r.file, std::ios::binary) << r.text;
      continue;
    }
    EXPECT_EQ(read_file(r.file), r.text)
        << "run the unit tests with DRAV_UPDATE_COMPLETIONS=1 to rewrite it";
  }
}

std::string shell_output(const std::string& command)
{
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p)
    return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
    out.append(buf, n);
  pclose(p);
  return out;
}

// The shells themselves load the scripts and offer what a user types for.
TEST(Documentation, ShellsAcceptTheCompletions)
{
  const std::string doc = DRAV_TEST_SOURCE_DIR "/../doc/";
  if (std::system("command -v fish >/dev/null 2>&1 && command -v zsh >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "needs fish and zsh (tools/setup.sh test installs them)";
  auto complete = [&](const std::string& typed) {
    return shell_output("HOME=/nonexistent fish --no-config -c 'source " + doc +
                        "drav.fish-completion; complete -C \"" + typed + "\"' 2>&1");
  };
  EXPECT_EQ(complete("drav --max-red"), "--max-redirect\tmaximum redirections allowed per page\n");
  std::string progress = complete("drav --progress=");
  EXPECT_NE(progress.find("--progress=dot:giga\t"), std::string::npos) << progress;
  EXPECT_NE(complete("drav --no-content-disp").find("--no-content-disposition\t"),
            std::string::npos);
  EXPECT_NE(complete("drav -").find("-A\t"), std::string::npos);
  EXPECT_EQ(shell_output("zsh -n " + doc + "drav.zsh-completion 2>&1"), "");
  EXPECT_EQ(shell_output("bash -n " + doc + "drav.bash-completion 2>&1"), "");
}

}  // namespace
}  // namespace drav
