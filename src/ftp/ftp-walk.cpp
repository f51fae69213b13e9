#include "ftp/ftp-walk.h"

#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ftp/ftp-sessions.h"
#include "log/log.h"
#include "log/report.h"
#include "retrieve/local-file.h"
#include "retrieve/outcome.h"
#include "retrieve/result.h"
#include "retrieve/run-context.h"
#include "rules/accept.h"
#include "settings/settings.h"
#include "support/beneath.h"
#include "support/files.h"
#include "support/text.h"
#include "url/url.h"

namespace drav {

namespace {

// Where the link LINK_PATH (a local name) may point: only relative targets
// that stay inside the download directory. The link's directory is taken at
// its real place, since links made earlier may stand in its path, and ".."
// may only lead the target, so that no link inside it can carry the climb
// further.
bool symlink_target_inside(const options& set, const std::string& link_path,
                           const std::string& target)
{
  if (target.empty() || target[0] == '/')
    return false;
  std::string root_name = set.dirprefix ? *set.dirprefix : ".";
  char root[PATH_MAX];
  char dir[PATH_MAX];
  if (!realpath(root_name.c_str(), root))
    return false;
  std::size_t slash = link_path.rfind('/');
  std::string link_dir = slash == std::string::npos ? "." : link_path.substr(0, slash);
  if (link_dir.empty())
    return false;
  if (!realpath(link_dir.c_str(), dir))
    return false;
  std::string_view real_dir(dir);
  std::string_view root_view(root);
  if (root_view == "/")
    root_view = "";
  if (real_dir.substr(0, root_view.size()) != root_view ||
      (real_dir.size() > root_view.size() && real_dir[root_view.size()] != '/'))
    return false;
  int depth = 0;
  for (char c : real_dir.substr(root_view.size()))
    if (c == '/')
      ++depth;
  // The host's own directory is as high as a link may lead: a link climbing
  // into a sibling host's tree would let one server write another's files.
  int floor = 0;
  if (set.dirstruct)
    floor = (set.protocoldirectories ? 1 : 0) + (set.addhostdir ? 1 : 0);
  bool below = false;
  std::size_t pos = 0;
  while (pos <= target.size()) {
    std::size_t end = target.find('/', pos);
    if (end == std::string::npos)
      end = target.size();
    std::string_view part(target.data() + pos, end - pos);
    if (part == "..") {
      if (below || --depth < floor)
        return false;
    } else if (!part.empty() && part != ".") {
      below = true;
    }
    pos = end + 1;
  }
  return true;
}

// An ENTRY_LINK kept as a link (retrsymlinks off).
void make_local_symlink(const options& set, const listing_entry& f, const std::string& target)
{
  if (!f.link_target) {
    log_puts(LOGL_NORMAL, _("Invalid name of the symlink, skipping.\n"));
    return;
  }
  const std::string& to = *f.link_target;
  struct stat st;
  if (lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    std::string have(static_cast<std::size_t>(st.st_size) + 1, '\0');
    ssize_t n = readlink(target.c_str(), have.data(), have.size());
    if (n >= 0 && static_cast<std::size_t>(n) == to.size() && have.compare(0, to.size(), to) == 0) {
      log_printf(LOGL_VERBOSE, _("Already have correct symlink %s -> %s\n\n"), target.c_str(),
                 escape_unprintable(to).c_str());
      return;
    }
  }
  make_dirs_for_file(set, target);
  if (!symlink_target_inside(set, target, to)) {
    log_printf(LOGL_NORMAL,
               _("Not creating symlink %s -> %s: it points outside the download directory.\n"),
               target.c_str(), escape_unprintable(to).c_str());
    return;
  }
  log_printf(LOGL_VERBOSE, _("Creating symlink %s -> %s\n"), target.c_str(),
             escape_unprintable(to).c_str());
  tree_name t = split_tree_name(set, target);
  beneath_parent dir = open_parent_beneath(t.base, t.rel, false);
  if (dir.status != BENEATH_OK) {
    log_printf(LOGL_NORMAL, "%s: %s\n", escape_unprintable(target).c_str(),
               dir.status == BENEATH_ERROR ? std::strerror(errno)
                                           : beneath_status_text(dir.status));
    return;
  }
  (void)::unlinkat(dir.dir.get(), dir.leaf.c_str(), 0);
  if (::symlinkat(to.c_str(), dir.dir.get(), dir.leaf.c_str()) != 0)
    log_printf(LOGL_NORMAL, "symlink: %s\n", std::strerror(errno));
  log_puts(LOGL_VERBOSE, "\n");
}

// The exact time of F from MDTM on the kept control connection, which
// stands in F's directory after the listing.
void refine_time(listing_entry& f, ftp_conn& conn)
{
  if (conn.run.set.verbose > 0 && !conn.run.set.serverresponse)
    log_printf(LOGL_VERBOSE, "==> MDTM %s ... ", escape_unprintable(f.name).c_str());
  std::time_t when = -1;
  retr_result err = ftp_send_mdtm(control_of(conn), f.name.c_str(), when);
  if (err == RR_FTP_BAD_REPLY || err == RR_WRITE_FAILED) {
    log_puts(LOGL_VERBOSE, "\n");
    ftp_close_control(conn);
    conn.status &= ~STATE_CWD_DONE;
    return;
  }
  if (!conn.run.set.serverresponse)
    log_puts(LOGL_VERBOSE, when != -1 ? "done.\n" : _("no time.\n"));
  if (when != -1) {
    f.mod_time = when;
    f.exact_time = true;
  }
}

}  // namespace

bool remote_time_newer(std::time_t remote, bool exact, std::time_t local)
{
  if (!exact || local % 60 != 0)
    return remote > local;
  struct tm lt, rt;
  localtime_r(&local, &lt);
  localtime_r(&remote, &rt);
  if (lt.tm_hour == 0 && lt.tm_min == 0 && lt.tm_sec == 0)
    return rt.tm_year != lt.tm_year ? rt.tm_year > lt.tm_year : rt.tm_yday > lt.tm_yday;
  std::time_t remote_minute = remote - ((remote % 60) + 60) % 60;
  return remote_minute > local;
}

namespace {

// Time-stamping against the listing: false when the
// local copy is current.
bool remote_wanted(const listing_entry& f, const ftp_conn& conn)
{
  struct stat st;
  if (stat(conn.target.c_str(), &st) != 0)
    return true;
  bool sizes_equal = true;
  if (conn.sys_type == FTP_SYS_UNIX || conn.sys_type == FTP_SYS_WINNT || conn.listing_mlsd)
    sizes_equal = f.length == st.st_size;
  if (!sizes_equal) {
    log_printf(LOGL_VERBOSE, _("The sizes do not match (local %s) -- retrieving.\n\n"),
               decimal_text(st.st_size).c_str());
    return true;
  }
  if (remote_time_newer(f.mod_time, f.exact_time, st.st_mtime)) {
    log_printf(LOGL_VERBOSE, _("Remote file is newer than local file `%s' -- retrieving.\n\n"),
               conn.target.c_str());
    return true;
  }
  log_printf(LOGL_VERBOSE, _("Remote file no newer than local file `%s' -- not retrieving.\n"),
             conn.target.c_str());
  return false;
}

// Under -c -N, whether the bytes -c would continue (the file, or the
// replacement an earlier run left beside it) are of an older version than F:
// changed before F's time, or longer than it. Those would get the newer
// version's tail; a part written by an interrupted run of this version is
// continued.
bool older_local_bytes(const listing_entry& f, const ftp_conn& conn)
{
  if (f.mod_time == -1)
    return false;
  std::int64_t size = -1;
  std::time_t changed = -1;
  std::optional<std::string> part = leftover_part_file(conn.run.set, conn.target, size, &changed);
  if (!part) {
    struct stat st;
    if (stat(conn.target.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      return false;
    size = st.st_size;
    changed = st.st_mtime;
  } else if (size < 0) {
    return false;  // a planted object, refused when opened
  }
  bool sizes_known =
      conn.sys_type == FTP_SYS_UNIX || conn.sys_type == FTP_SYS_WINNT || conn.listing_mlsd;
  if (!remote_time_newer(f.mod_time, f.exact_time, changed) && !(sizes_known && size > f.length))
    return false;
  log_printf(LOGL_VERBOSE, _("`%s' holds an older version: starting over.\n"),
             part ? part->c_str() : conn.target.c_str());
  return true;
}

// After an entry of the walk: its remote time and, when asked, its permissions
// go onto the local copy; a symbolic link kept as a link keeps its own.
void stamp_local_file(const listing_entry& f, const ftp_conn& conn, bool wanted)
{
  bool kept_link = f.kind == ENTRY_LINK && !conn.run.set.retrsymlinks;
  if (f.mod_time == -1) {
    log_printf(LOGL_NORMAL, _("%s: corrupt time-stamp.\n"), conn.target.c_str());
  } else if (!kept_link && wanted && path_exists(conn.target.c_str())) {
    const char* name = nullptr;
    if (!conn.run.set.outputdocument)
      name = conn.target.c_str();
    else if (conn.run.document_is_file)
      name = conn.run.set.outputdocument->c_str();
    if (name && !set_file_times(name, f.mod_time))
      log_printf(LOGL_NORMAL, "utime(%s): %s\n", name, std::strerror(errno));
  }
  if (kept_link)
    return;
  if (f.permissions && f.kind == ENTRY_FILE && wanted) {
    if (conn.run.set.preservepermissions)
      chmod(conn.target.c_str(), static_cast<mode_t>(f.permissions));
  } else {
    debug_printf("Unrecognized permissions for %s.\n", conn.target.c_str());
  }
}

// Server-chosen names that could leave the download directory, or that name
// the directory being listed ("./", "a/.."): a walk into one would list the
// same directory again, level after level.
bool unsafe_entry_name(std::string_view name)
{
  if (name.empty() || name[0] == '/')
    return true;
  bool names_entry = false;
  while (!name.empty()) {
    const std::size_t slash = name.find('/');
    const std::string_view part = name.substr(0, slash);
    if (part == "..")
      return true;
    if (!part.empty() && part != ".")
      names_entry = true;
    name = slash == std::string_view::npos ? std::string_view() : name.substr(slash + 1);
  }
  return !names_entry;
}

// The local directory of URL's files when it is a symbolic link: one the
// walk made for a link entry (`esc -> ..` beside a directory `esc`) or one
// planted before the run. Walking into it would write where it points.
std::optional<std::string> local_dir_link(const options& set, const parsed_url& url)
{
  if (!set.dirstruct)
    return std::nullopt;
  std::string name = url_plain_local_name(set, url);
  const std::size_t slash = name.rfind('/');
  if (slash == std::string::npos || slash == 0)
    return std::nullopt;
  name.resize(slash);
  struct stat st;
  if (::lstat(name.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    return name;
  return std::nullopt;
}

// One entry of a listing: URL names it and conn.target is its local name.
retr_result walk_entry(parsed_url& url, listing_entry& f, ftp_conn& conn)
{
  bool wanted = true;
  retr_result entry_err = RR_OK;

  // Files named outside a recursion take their time from MDTM when the
  // listing's is rounded; a tree keeps the listing's rather than ask
  // once more for every file.
  if (conn.run.set.timestamping && f.kind == ENTRY_FILE && !f.exact_time &&
      !conn.run.set.recursive && conn.features.mdtm && conn.control.is_open())
    refine_time(f, conn);
  if (conn.run.set.timestamping && f.kind == ENTRY_FILE)
    wanted = remote_wanted(f, conn);
  conn.older_local = wanted && conn.run.set.continue_ && conn.run.set.timestamping &&
                     f.kind == ENTRY_FILE && older_local_bytes(f, conn);

  switch (f.kind) {
    case ENTRY_DIR:
      if (!conn.run.set.recursive)
        log_printf(LOGL_NORMAL, _("Skipping directory `%s'.\n"),
                   escape_unprintable(f.name).c_str());
      break;
    case ENTRY_LINK:
      if (!conn.run.set.retrsymlinks) {
        make_local_symlink(conn.run.set, f, conn.target);
        break;
      }
      [[fallthrough]];
    case ENTRY_FILE:
      if (wanted)
        entry_err = ftp_loop_internal(url, &f, conn);
      break;
    default:
      log_printf(LOGL_NORMAL, _("%s: unknown/unsupported file type.\n"),
                 escape_unprintable(f.name).c_str());
      break;
  }

  if (conn.refused_full)
    return entry_err;
  conn.run.outcome.note(entry_err);
  stamp_local_file(f, conn, wanted);
  return entry_err;
}

// Failures after which the rest of a listing is left alone.
bool ends_listing(retr_result err)
{
  return err == RR_QUOTA_EXCEEDED || err == RR_HOST_NOT_FOUND || err == RR_FILE_WRITE_ERROR;
}

// The file F of the listing of URL's directory (URL naming F) as a job for
// a session; what the walker knew when it met F goes with it.
ftp_session_job file_job(const parsed_url& url, const listing_entry& f, const ftp_conn& walker,
                         const std::shared_ptr<std::atomic<bool>>& listing_ended)
{
  ftp_sessions& sessions = *walker.sessions;
  const std::uint64_t serial = sessions.next_serial();
  const int sys_type = walker.sys_type;
  const bool listing_mlsd = walker.listing_mlsd;
  ftp_session_job job{url, walker.target, {}};
  job.run = [&sessions, serial, sys_type, listing_mlsd, url, f, target = walker.target,
             listing_ended](ftp_conn& session) mutable {
    if (listing_ended->load() || quota_exceeded(session.run))
      return true;
    // The walker's own session may run the job between two entries of its
    // walk: what the walk goes on with is put back after.
    transfer_facts facts;
    transfer_facts* saved_facts = session.facts;
    std::string saved_target = std::move(session.target);
    const bool saved_mlsd = session.listing_mlsd;
    const int saved_cmd = session.cmd;
    session.facts = &facts;
    session.target = target;
    // The time-stamping test reads what the walker's listing was.
    session.listing_mlsd = listing_mlsd;
    if (!session.control.is_open())
      session.sys_type = sys_type;
    session.status &= ~STATE_SINGLE_FILE;
    session.cmd = DO_RETR | KEEP_CONTROL;
    if (!(session.status & STATE_CWD_DONE))
      session.cmd |= DO_CWD;
    if (!session.control.is_open())
      session.cmd |= DO_LOGIN;
    parsed_url file_url = url;
    listing_entry entry = f;
    retr_result err = walk_entry(file_url, entry, session);
    session.facts = saved_facts;
    session.target = std::move(saved_target);
    session.listing_mlsd = saved_mlsd;
    session.cmd = saved_cmd;
    if (session.refused_full)
      return false;
    sessions.commit_facts(serial, facts);
    if (ends_listing(err))
      listing_ended->store(true);
    return true;
  };
  return job;
}

// Runs OP, a transfer on the walker's own session, with what it learns for
// the report merged in walk order when sessions fetch files beside it.
template <typename Op> retr_result walker_transfer(ftp_conn& conn, Op op)
{
  if (!conn.sessions)
    return op();
  transfer_facts facts;
  const std::uint64_t serial = conn.sessions->next_serial();
  conn.sessions->walker_moved();
  conn.facts = &facts;
  // Its lines go out whole, between the groups of the files.
  conn.run.log.begin_group();
  retr_result err = op();
  conn.run.log.end_group();
  conn.facts = nullptr;
  conn.sessions->commit_facts(serial, facts);
  return err;
}

// An endless chain of directories (a server making up `d/d/d/...`) ends
// here under -l inf, however short its names; no real tree is that deep.
void refuse_deeper(const parsed_url& url, const listing& list, ftp_conn& conn)
{
  for (const listing_entry& f : list) {
    if (f.kind != ENTRY_DIR)
      continue;
    log_printf(LOGL_NORMAL,
               _("Not descending below `/%s': the tree is more than %d levels deep "
                 "(-l sets a deeper limit).\n"),
               escape_unprintable(url.dir).c_str(), FTP_TREE_DEPTH_MAX);
    conn.run.outcome.note_status(EXIT_PROTOCOL);
    return;
  }
}

}  // namespace

retr_result ftp_select_and_fetch(parsed_url& url, ftp_conn& conn, int action)
{
  conn.cmd |= KEEP_CONTROL;
  listing list;
  retr_result err = walker_transfer(conn, [&] { return ftp_fetch_listing(url, conn, list); });
  if (err != RR_OK) {
    // A directory deep in the walk that cannot be listed fails the run too.
    conn.run.outcome.note(err);
    return err;
  }

  bool filter = !conn.run.set.accept.empty() || !conn.run.set.reject.empty();
  for (auto it = list.begin(); it != list.end();) {
    bool reject = unsafe_entry_name(it->name) || (filter && it->kind != ENTRY_DIR &&
                                                  !file_name_acceptable(conn.run.set, it->name));
    if (reject) {
      log_printf(LOGL_VERBOSE, _("Rejecting `%s'.\n"), escape_unprintable(it->name).c_str());
      it = listing_remove_entry(it, list);
    } else {
      ++it;
    }
  }

  if (!url.file.empty() && (action == SELECT_BY_PATTERN || action == SELECT_NAMED)) {
    int flags = conn.run.set.ignorecase ? FNM_CASEFOLD : 0;
    for (auto it = list.begin(); it != list.end();) {
      int m = fnmatch(url.file.c_str(), it->name.c_str(), flags);
      if (m == -1) {
        log_printf(LOGL_NORMAL, "%s: %s\n", conn.target.c_str(), std::strerror(errno));
        return RR_BAD_PATTERN;
      }
      it = m == 0 ? std::next(it) : listing_remove_entry(it, list);
    }
  }

  if (!list.empty()) {
    // The directories below share what this listing leaves of the budget.
    const listing_budget budget = conn.walk_budget;
    conn.walk_budget = budget_after(budget, list);
    err = ftp_walk_list(url, list, conn);
    (void)err;
    conn.walk_budget = budget;
  } else if (action == SELECT_BY_PATTERN) {
    log_printf(LOGL_VERBOSE, _("No matches on pattern `%s'.\n"),
               escape_unprintable(url.file).c_str());
  } else {
    conn.status |= STATE_SINGLE_FILE;
    return walker_transfer(conn, [&] { return ftp_loop_internal(url, nullptr, conn); });
  }
  return quota_exceeded(conn.run) ? RR_QUOTA_EXCEEDED : RR_OK;
}

retr_result ftp_walk_list(parsed_url& url, listing& list, ftp_conn& conn)
{
  ++conn.run.ftp_depth;
  if (conn.run.set.reclevel != -1 && conn.run.ftp_depth > conn.run.set.reclevel) {
    debug_printf(_("Recursion depth %d exceeded max. depth %d.\n"), conn.run.ftp_depth,
                 conn.run.set.reclevel);
    --conn.run.ftp_depth;
    return RR_RECURSION_LIMIT;
  }
  conn.status &= ~STATE_SINGLE_FILE;
  if (!(conn.status & STATE_CWD_DONE))
    conn.cmd |= DO_CWD;
  conn.cmd |= DO_RETR | KEEP_CONTROL;
  conn.cmd = !conn.control.is_open() ? conn.cmd | DO_LOGIN : conn.cmd & ~DO_LOGIN;

  retr_result err = RR_OK;
  // The files of this listing that sessions beside the walk's own fetch
  // stop being started once one of them meets a failure that ends the
  // listing, as the rest of the listing would be left in order.
  std::shared_ptr<std::atomic<bool>> listing_ended;
  if (conn.sessions)
    listing_ended = std::make_shared<std::atomic<bool>>(false);
  for (listing_entry& f : list) {
    if (quota_exceeded(conn.run)) {
      --conn.run.ftp_depth;
      return RR_QUOTA_EXCEEDED;
    }
    if (listing_ended && listing_ended->load())
      break;
    std::string saved_file = url.file;
    url_replace_file(url, f.name);
    std::string saved_target = std::move(conn.target);
    conn.target = ftp_local_name(url, conn);
    retr_result entry_err = RR_OK;
    const bool fetched =
        f.kind == ENTRY_FILE || (f.kind == ENTRY_LINK && conn.run.set.retrsymlinks);
    if (conn.sessions && fetched) {
      conn.sessions->hand_over(file_job(url, f, conn, listing_ended));
    } else {
      if (conn.sessions)
        conn.sessions->wait_for_name(conn.target);
      entry_err = walk_entry(url, f, conn);
    }

    conn.target = std::move(saved_target);
    url_replace_file(url, saved_file);

    if (ends_listing(entry_err)) {
      err = entry_err;
      break;
    }
    conn.cmd &= ~(DO_CWD | DO_LOGIN);
    err = entry_err;
  }

  if (conn.run.set.recursive) {
    if (conn.run.set.reclevel == -1 && conn.run.ftp_depth >= FTP_TREE_DEPTH_MAX)
      refuse_deeper(url, list, conn);
    else if (conn.run.set.reclevel == -1 || conn.run.ftp_depth < conn.run.set.reclevel)
      err = ftp_walk_subdirs(url, list, conn);
    else
      debug_printf(_("Will not retrieve dirs since depth is %d (max %d).\n"), conn.run.ftp_depth,
                   conn.run.set.reclevel);
  }
  --conn.run.ftp_depth;
  return err;
}

retr_result ftp_walk_subdirs(parsed_url& url, listing& list, ftp_conn& conn)
{
  for (const listing_entry& f : list) {
    if (quota_exceeded(conn.run))
      break;
    if (f.kind != ENTRY_DIR)
      continue;
    std::string odir = url.dir;
    std::string newdir = odir.empty() || odir == "/" ? odir + f.name : odir + "/" + f.name;
    debug_printf("Composing new CWD relative to the initial directory.\n");
    debug_printf("  odir = '%s'\n  f->name = '%s'\n  newdir = '%s'\n\n", odir.c_str(),
                 f.name.c_str(), newdir.c_str());
    if (!directory_allowed(conn.run.set, newdir)) {
      log_printf(LOGL_VERBOSE, _("Not descending to `%s' as it is excluded/not-included.\n"),
                 escape_unprintable(newdir).c_str());
      continue;
    }
    url_replace_dir(url, newdir);
    if (std::optional<std::string> link = local_dir_link(conn.run.set, url)) {
      log_printf(LOGL_NORMAL,
                 _("Not descending to `%s': %s is a symbolic link in the download directory.\n"),
                 escape_unprintable(newdir).c_str(), escape_unprintable(*link).c_str());
      conn.run.outcome.note(RR_FILE_OPEN_ERROR);
      url_replace_dir(url, odir);
      continue;
    }
    conn.status &= ~STATE_CWD_DONE;
    retr_result err = ftp_select_and_fetch(url, conn, SELECT_ALL);
    (void)err;
    url_replace_dir(url, odir);
  }
  return quota_exceeded(conn.run) ? RR_QUOTA_EXCEEDED : RR_OK;
}

retr_result ftp_retrieve_url(run_context& run, parsed_url& url, int& flags, const parsed_url* proxy,
                             bool recursive, bool glob, transfer_facts* facts,
                             bool users_credentials, const parsed_url* naming_url)
{
  flags = 0;
  ftp_conn conn{run};
  conn.facts = facts;
  conn.users_credentials = users_credentials;
  conn.naming_url = naming_url;
  conn.named_path = url.path;
  conn.status = STATE_SINGLE_FILE;
  conn.proxy_url = proxy;

  retr_result err;
  if (url.file.empty() && !recursive) {
    listing list;
    err = ftp_fetch_listing(url, conn, list);
    if (err == RR_OK && run.set.htmlify && !run.set.spider) {
      std::string file =
          run.set.outputdocument ? *run.set.outputdocument : ftp_local_name(url, conn);
      err = ftp_write_index(run.set, run.document, file.c_str(), url, list);
      if (err == RR_FTP_OK) {
        err = RR_OK;
        if (run.set.verbose > 0) {
          if (run.set.outputdocument)
            log_printf(LOGL_NORMAL, _("Wrote HTML-ized index to `%s'.\n"), file.c_str());
          else
            log_printf(LOGL_NORMAL, _("Wrote HTML-ized index to `%s' [%s].\n"), file.c_str(),
                       decimal_text(file_length(file.c_str())).c_str());
        }
      }
    }
  } else {
    std::size_t slash = url.path.rfind('/');
    std::string_view last = slash == std::string::npos
                                ? std::string_view(url.path)
                                : std::string_view(url.path).substr(slash + 1);
    const bool pattern = glob && contains_wildcards(last);
    if (pattern || recursive || run.set.timestamping) {
      // Several files may be selected: with several jobs, sessions beside
      // this one fetch them.
      std::optional<ftp_sessions> sessions;
      const int spare = ftp_spare_sessions(run);
      if (spare > 0 && (pattern || recursive)) {
        sessions.emplace(conn, facts, spare);
        conn.sessions = &*sessions;
        conn.facts = nullptr;
      }
      err = ftp_select_and_fetch(url, conn, pattern ? SELECT_BY_PATTERN : SELECT_NAMED);
      if (sessions) {
        sessions->finish();
        conn.sessions = nullptr;
        conn.facts = facts;
        if (err == RR_OK && quota_exceeded(run))
          err = RR_QUOTA_EXCEEDED;
      }
    } else {
      err = ftp_loop_internal(url, nullptr, conn);
    }
  }

  if (err == RR_FTP_OK)
    err = RR_OK;
  if (err == RR_OK)
    flags |= DT_RETRIEVED;
  ftp_close_control(conn);
  return err;
}

}  // namespace drav
