#include "recursive/recur.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "fetch/fetch.h"
#include "fetch/job-pool.h"
#include "log/log.h"
#include "log/report.h"
#include "net/host.h"
#include "recursive/convert.h"
#include "recursive/html-url.h"
#include "recursive/res.h"
#include "retrieve/local-file.h"
#include "retrieve/outcome.h"
#include "retrieve/registry.h"
#include "retrieve/result.h"
#include "retrieve/run-context.h"
#include "retrieve/spider.h"
#include "rules/accept.h"
#include "settings/settings.h"
#include "support/ascii.h"
#include "url/url.h"

namespace drav {
namespace {

// Every refusal ends its reason with the same verdict line.
bool refuse()
{
  debug_printf("Decided NOT to load it.\n");
  return false;
}

bool refuse(const char* why)
{
  debug_printf("%s", why);
  return refuse();
}

// A refusal under a named rule, for the report.
bool refuse_as(const char*& slot, const char* rule, const char* why = nullptr)
{
  slot = rule;
  return why ? refuse(why) : refuse();
}

// The robots rules of URL's site, fetched and cached on first use. Null
// allows everything. ORIGIN is the crawl's start, whose credentials only
// its own origin gets.
std::shared_ptr<const robots_rules> rules_for_site(run_context& run, const parsed_url& url,
                                                   const parsed_url& origin,
                                                   const robots_gate* gate = nullptr)
{
  if (std::shared_ptr<const robots_rules> cached = run.robots.get(url.host, url.port))
    return cached;
  if (gate && gate->wait)
    gate->wait(gate->arg, url);
  std::optional<std::string> file;
  std::shared_ptr<const robots_rules> rules;
  if (robots_fetch(run, url.url.c_str(), file, &origin)) {
    rules = robots_parse_file(file->c_str());
    run.robots.note_file(url.host, url.port, *file);
  } else
    rules = std::make_shared<const robots_rules>();
  run.robots.put(url.host, url.port, rules);
  return rules;
}

// Whether URL_TEXT names a style sheet (by its path, before any query).
bool css_name(std::string_view url_text)
{
  std::string_view path = url_text.substr(0, url_text.find_first_of("?#"));
  return path.size() >= 4 && ascii_iequals(path.substr(path.size() - 4), ".css");
}

// Whether the `accept`/`reject` check is waived for an HTML-like name: pages
// that may still lead further are fetched whatever the rules say.
bool name_check_waived(const options& set, const parsed_url& u, int depth)
{
  return html_like_name(u.file) &&
         (set.reclevel == -1 || depth < set.reclevel - 1 || set.pagerequisites);
}

// Everything on a site lies below its root, so a crawl started there with
// `noparent` may still enter subdirectories.
bool below_start_dir(const std::string& start_dir, const std::string& dir, bool fold)
{
  return start_dir.empty() || dir_at_or_below(start_dir, dir, fold);
}

void remove_kept_file(run_context& run, const std::string& file)
{
  const char* reason = run.set.deleteafter ? "--delete-after"
                       : run.set.spider    ? "--spider"
                                           : "recursive rejection criteria";
  debug_printf("Removing file due to %s in recursive_retrieve():\n", reason);
  if (run.set.deleteafter || run.set.spider)
    log_printf(LOGL_VERBOSE, _("Removing %s.\n"), escape_unprintable(file).c_str());
  else
    log_printf(LOGL_VERBOSE, _("Removing %s since it should be rejected.\n"),
               escape_unprintable(file).c_str());
  if (unlink(file.c_str()) != 0)
    log_printf(LOGL_NORMAL, "unlink: %s\n", std::strerror(errno));
  log_puts(LOGL_VERBOSE, "\n");
  run.registry.forget_file(file);
}

struct page_links {
  run_context* run = nullptr;
  const parsed_url* page = nullptr;
  const char* referer = nullptr;
  int depth = 0;
  bool leaf = false;
  const parsed_url* start = nullptr;
  crawl_queue* queue = nullptr;
  crawl_blacklist* blacklist = nullptr;
  retrieval_report* report = nullptr;
  std::unordered_set<const char*>* reported = nullptr;  // refused URLs already recorded
  const robots_gate* gate = nullptr;
};

// A refused link gets one record per crawl, however many pages name it.
void report_refusal(page_links& p, const parsed_url& url, const char* rule)
{
  const char* key = p.run->urls.intern(url.url).data();
  if (!p.reported->insert(key).second)
    return;
  retrieval_record record;
  record.url = url_render(url, URL_MASK_PASSWORD);
  bool robots = std::strcmp(rule, "robots") == 0;
  record.result = robots ? "robots" : "rejected";
  if (!robots)
    record.detail = rule;
  p.report->write(record);
}

void consider_link(urlpos& link, void* arg)
{
  page_links& p = *static_cast<page_links*>(arg);
  if (link.skip_download)
    return;
  if (p.leaf && !link.is_inline)
    return;
  const char* rule = nullptr;
  if (!download_child_p(*p.run, link, *p.page, p.depth, *p.start, *p.blacklist, &rule, p.gate)) {
    if (rule && p.report)
      report_refusal(p, *link.url, rule);
    return;
  }
  const char* child = blacklist_add(*p.blacklist, link.url->url);
  queue_push(*p.queue, child, p.referer, p.depth + 1, link.expect_html);
}

// Queues the acceptable links of the page FILE (downloaded from URL). The
// links are judged as they are found, so a page costs no memory per link
// beyond what the queue keeps.
void queue_page_links(run_context& run, const std::string& file, const std::string& url, int depth,
                      bool leaf, bool sheet, const parsed_url& start, crawl_queue& queue,
                      crawl_blacklist& blacklist, retrieval_report* report,
                      std::unordered_set<const char*>& reported, const robots_gate& gate)
{
  url_ptr page = url_from_text(url);
  if (!page) {
    if (log_debugging())
      debug_printf("Page URL %s does not parse; its links are dropped.\n", shown_url(url).c_str());
    return;
  }
  page_links p;
  p.run = &run;
  p.page = page.get();
  p.referer = run.urls.intern(page->user ? url_render(*page, URL_OMIT_AUTH) : url).data();
  p.depth = depth;
  p.leaf = leaf;
  p.start = &start;
  p.queue = &queue;
  p.blacklist = &blacklist;
  p.report = report;
  p.reported = &reported;
  p.gate = &gate;
  if (sheet)
    visit_css_links(run.set, file.c_str(), url.c_str(), consider_link, &p);
  else
    visit_html_links(run.set, file.c_str(), url.c_str(), run.registry.charset_of(file),
                     run.set.robots, consider_link, &p);
}

// The file another URL of this run already wrote under URL's own local name
// («/» and «/index.html»), or none. Only with the directory structure does a
// name stand for one URL; without it equal names are made unique instead.
std::optional<std::string> file_written_under_same_name(run_context& run, const std::string& url)
{
  if (!run.set.dirstruct)
    return std::nullopt;
  url_ptr parsed = url_from_text(url);
  // A query-string name taken by another URL is numbered instead.
  if (!parsed || (run.set.convertlinks && parsed->query && !parsed->query->empty()))
    return std::nullopt;
  std::string name = url_plain_local_name(run.set, *parsed);
  const std::optional<std::string> owner = run.registry.url_of_file(name);
  if (!owner || *owner == url)
    return std::nullopt;
  if (log_debugging())
    debug_printf("Not fetching %s: its local name %s was already written from %s.\n",
                 shown_url(url).c_str(), name.c_str(), shown_url(*owner).c_str());
  run.registry.note_redirect(url, *owner);
  return name;
}

// Whether FINAL, where the start URL REQUESTED redirected, only adds the
// directory's trailing slash.
bool only_adds_slash(const parsed_url& requested, const std::string& final_url)
{
  return !requested.query && final_url.size() == requested.url.size() + 1 &&
         final_url.back() == '/' && final_url.compare(0, requested.url.size(), requested.url) == 0;
}

}  // namespace

const char* blacklist_add(crawl_blacklist& bl, std::string_view url)
{
  return bl.urls.intern_marked(url, bl.id).data();
}

bool blacklist_has(const crawl_blacklist& bl, std::string_view url)
{
  return bl.urls.mark_of(url) == bl.id;
}

void queue_push(crawl_queue& q, const char* url, const char* referer, int depth, bool html_allowed)
{
  q.entries.push_back(queue_entry{url, referer, depth, html_allowed});
  if (++q.count > q.maxcount)
    q.maxcount = q.count;
  if (log_debugging())
    debug_printf("Enqueuing %s at depth %d\n", shown_url(url).c_str(), depth);
  debug_printf("Queue count %d, maxcount %d.\n", q.count, q.maxcount);
}

bool queue_pop(crawl_queue& q, queue_entry& out)
{
  if (q.entries.empty())
    return false;
  out = q.entries.front();
  q.entries.pop_front();
  --q.count;
  if (log_debugging())
    debug_printf("Dequeuing %s at depth %d\n", shown_url(out.url).c_str(), out.depth);
  debug_printf("Queue count %d, maxcount %d.\n", q.count, q.maxcount);
  return true;
}

bool download_child_p(run_context& run, const urlpos& link, const parsed_url& parent, int depth,
                      const parsed_url& start, crawl_blacklist& blacklist, const char** rule,
                      const robots_gate* gate)
{
  const char* unused = nullptr;
  const char*& refused_by = rule ? *rule : unused;
  refused_by = nullptr;
  const parsed_url& u = *link.url;
  if (log_debugging())
    debug_printf("Deciding whether to enqueue \"%s\".\n", shown_url(u.url).c_str());
  if (blacklist_has(blacklist, u.url)) {
    if (run.set.spider) {
      const std::string referrer = url_render(parent, URL_MASK_PASSWORD);
      debug_printf("download_child_p: parent->url is: `%s'\n", referrer.c_str());
      run.spider.note_visit(u.url, referrer.c_str());
    }
    return refuse("Already on the black list.\n");
  }
  if (scheme_is_http_family(u.scheme)) {
    if (run.set.relativeonly && !link.is_relative)
      return refuse_as(refused_by, "relative-only",
                       "It doesn't really look like a relative link.\n");
  } else if (!(u.scheme == SCH_FTP && run.set.followftp)) {
    return refuse_as(refused_by, "scheme", "Not following non-HTTP schemes.\n");
  }
  if (!domain_allowed(run.set, u))
    return refuse_as(refused_by, "domain", "The domain was not accepted.\n");
  if (run.set.noparent && schemes_share_sites(u.scheme, start.scheme) &&
      ascii_iequals(u.host, start.host) && u.port == start.port &&
      !(run.set.pagerequisites && link.is_inline) &&
      !below_start_dir(start.dir, u.dir, run.set.ignorecase)) {
    debug_printf("Going to \"%s\" would escape \"%s\" with no_parent on.\n", u.dir.c_str(),
                 start.dir.c_str());
    return refuse_as(refused_by, "no-parent");
  }
  if ((!run.set.includedirectories.empty() || !run.set.excludedirectories.empty()) &&
      !directory_allowed(run.set, u.dir)) {
    if (log_debugging())
      debug_printf("%s (%s) is excluded/not-included.\n", shown_url(u.url).c_str(), u.dir.c_str());
    return refuse_as(refused_by, "directories");
  }
  if (!u.file.empty() && !name_check_waived(run.set, u, depth) &&
      !file_name_acceptable(run.set, u.file)) {
    if (log_debugging())
      debug_printf("%s (%s) does not match acc/rej rules.\n", shown_url(u.url).c_str(),
                   u.file.c_str());
    return refuse_as(refused_by, "accept-reject");
  }
  if (schemes_share_sites(u.scheme, parent.scheme) && !run.set.spanhosts &&
      !ascii_iequals(u.host, parent.host)) {
    debug_printf("This is not the same hostname as the parent's (%s and %s).\n", u.host.c_str(),
                 parent.host.c_str());
    return refuse_as(refused_by, "span-hosts");
  }
  if (run.set.robots && scheme_is_http_family(u.scheme)) {
    if (!robots_path_allowed(rules_for_site(run, u, start, gate).get(), u.path)) {
      if (log_debugging())
        debug_printf("Not following %s because robots.txt forbids it.\n", shown_url(u.url).c_str());
      blacklist_add(blacklist, u.url);
      return refuse_as(refused_by, "robots");
    }
  }
  debug_printf("Decided to load it.\n");
  return true;
}

bool redirect_allowed(run_context& run, const char* new_url, const char* requested, int depth,
                      const parsed_url& start, crawl_blacklist& blacklist, const robots_gate* gate)
{
  url_ptr orig_parsed = url_from_text(requested);
  url_ptr new_parsed = url_from_text(new_url);
  if (!orig_parsed || !new_parsed)
    return false;  // both were retrieved, so neither can fail to parse
  urlpos link;
  link.url = std::move(new_parsed);
  if (download_child_p(run, link, *orig_parsed, depth, start, blacklist, nullptr, gate))
    return true;
  if (log_debugging())
    debug_printf("Redirection \"%s\" failed the test.\n", shown_url(new_url).c_str());
  return false;
}

namespace {

// Where the fetches of a crawl run. The crawl hands each fetch over in
// breadth-first order and commits the results in that same order, so that
// what it queues, names and converts cannot depend on which answer came
// back first; only the fetching itself is left to the fetchers.
class crawl_fetchers {
public:
  virtual ~crawl_fetchers() = default;
  // How many fetches may be in flight at once; at least 1.
  [[nodiscard]] virtual int room() const = 0;
  // Runs FETCH with a job's own context: at once, later on another thread,
  // or when the crawl asks for it through run_one.
  virtual void start(std::function<void(run_context&)> fetch) = 0;
  // Runs one started fetch on the calling thread, for fetchers that keep
  // them until asked; false when there is none.
  virtual bool run_one() { return false; }
};

// How many fetches of a crawl may be in flight. Bodies that all go to one
// -O document keep their order only one at a time.
int crawl_jobs(const run_context& run)
{
  if (run.set.outputdocument)
    return 1;
  return std::max(1, run.set.jobs);
}

// Each fetch at once, on the crawl's thread: the crawl is then a plain loop.
class one_at_a_time final : public crawl_fetchers {
public:
  explicit one_at_a_time(run_context& run) : run_(run) {}
  int room() const override { return 1; }
  void start(std::function<void(run_context&)> fetch) override { fetch(run_); }

private:
  run_context& run_;
};

// Each fetch on a worker of a pool, with the worker's own context over the
// run's shared part, under the crawl's settings.
class pool_fetchers final : public crawl_fetchers {
public:
  pool_fetchers(run_context& run, int workers) : pool_(workers)
  {
    for (int i = 0; i < pool_.workers(); ++i)
      jobs_.push_back(std::make_unique<run_context>(run.shared_part, run.set));
  }
  // More started than there are workers: the pool runs them as workers come
  // free, and a slow answer at the head of the order, which holds up the
  // commits, does not hold up the fetches behind it.
  int room() const override { return 4 * pool_.workers(); }
  void start(std::function<void(run_context&)> fetch) override
  {
    pool_.submit([this, fetch = std::move(fetch)](int worker) {
      // One fetch's lines go out together, on the worker's own log.
      run_context& job = *jobs_[static_cast<std::size_t>(worker)];
      log_scope logging(job.log);
      job.log.begin_group();
      fetch(job);
      job.log.end_group();
    });
  }

private:
  std::vector<std::unique_ptr<run_context>> jobs_;
  job_pool pool_;  // after the contexts: its workers end before they go
};

// The started fetches run on the crawl's thread in an order drawn from a
// seeded generator whenever the crawl waits: answers that come back in any
// order, without threads, so that a test can show the crawl's result does
// not depend on that order (and repeat a failing order by its seed).
class shuffled_fetchers final : public crawl_fetchers {
public:
  shuffled_fetchers(run_context& run, int room, unsigned seed) : run_(run), room_(room), draw_(seed)
  {
  }
  int room() const override { return room_; }
  void start(std::function<void(run_context&)> fetch) override
  {
    started_.push_back(std::move(fetch));
  }
  bool run_one() override
  {
    if (started_.empty())
      return false;
    const std::size_t pick =
        std::uniform_int_distribution<std::size_t>(0, started_.size() - 1)(draw_);
    std::function<void(run_context&)> fetch = std::move(started_[pick]);
    started_.erase(started_.begin() + static_cast<std::ptrdiff_t>(pick));
    fetch(run_);
    return true;
  }

private:
  run_context& run_;
  const int room_;
  std::mt19937 draw_;
  std::vector<std::function<void(run_context&)>> started_;
};

// How a fetch tells the crawl it has ended. Made before the fetchers, so
// that it outlives any worker still on its way out of a notify.
struct fetch_endings {
  std::mutex lock;
  std::condition_variable ended;
  const void* awaited = nullptr;  // the fetch the crawl waits for: only its end wakes it
};

// What one fetch found. Written by the fetch, read by the crawl once `done`
// is seen under the lock. Shared: a fetch whose redirection leads to a URL
// another fetch of the crawl has in hand leaves it unfollowed and takes that
// fetch's outcome as its own.
struct fetch_outcome {
  const queue_entry* entry = nullptr;  // what was fetched: the entry of the item that did
  std::optional<std::string> file;
  std::optional<std::string> redirected;  // where the redirections led
  int status = RR_OK;
  int flags = 0;
  bool done = false;
  // The last redirection was left unfollowed: `redirected` is where it led,
  // and TAKEN the outcome of the later fetch that has that URL, or null when
  // an earlier fetch has it, or a fetch of another URL its local name (the
  // crawl then follows it itself once nothing else is in flight).
  bool unfollowed = false;
  std::shared_ptr<fetch_outcome> taken;
  bool took_other = false;  // `unfollowed` was set once: the crawl writes the record
  // A URL before this one in the order took this fetch's outcome as its
  // own, so that this one counts as retrieved earlier in the run, as with
  // one job.
  bool taken_earlier = false;
};

// One dequeued URL on its way from the queue to its commit.
struct crawl_item {
  queue_entry entry;
  long seq = 0;         // place in the order of dispatch
  bool reused = false;  // a file of this run already holds it; nothing fetched
  std::shared_ptr<fetch_outcome> got = std::make_shared<fetch_outcome>();
  // With several at once, what the item holds until its commit: its own
  // URL and local name, and those its redirections led to.
  std::vector<std::string> urls_held;
  std::vector<std::string> names_held;
};

// A URL a fetch in flight has in hand: its own, or one its redirections
// led to.
struct url_in_flight {
  long seq = 0;      // the fetching item's place in the order
  bool own = false;  // the item's own URL, not a redirection's
  std::shared_ptr<fetch_outcome> outcome;
};

class crawl {
public:
  crawl(run_context& run, url_ptr start, retrieval_report* report, crawl_fetchers& fetchers,
        fetch_endings& endings)
      : run_(run), start_(std::move(start)), origin_(*start_), report_(report), fetchers_(fetchers),
        room_(std::max(1, fetchers.room())), blacklist_(run.urls), endings_(endings)
  {
  }

  int run_to_end();

  // Before the robots file of URL's site is fetched: with fetches in
  // flight, it must not be fetched beside them (it is fetched under
  // settings of its own), so they are let to end first.
  void before_robots(const parsed_url& url);

private:
  bool stopping() const { return write_failed_ || quota_exceeded(run_); }
  bool head_name_free();
  void dispatch(crawl_item& item);
  // On the fetch's thread: whether ITEM's fetch may follow its redirection
  // to TARGET, which it then holds until its commit.
  bool may_follow(crawl_item& item, const std::string& target);
  void wait_for(const fetch_outcome& outcome);
  void wait_for_all();
  // Makes an unfollowed redirection's outcome that of the fetch it led to.
  void settle(fetch_outcome& outcome);
  void commit(crawl_item& item);

  run_context& run_;
  url_ptr start_;
  // The start URL as given: its origin alone gets the user's credentials,
  // also once start_ has become the directory a redirection named.
  const parsed_url origin_;
  retrieval_report* report_;
  crawl_fetchers& fetchers_;
  const int room_;
  crawl_queue queue_;
  crawl_blacklist blacklist_;
  std::unordered_set<const char*> reported_;
  std::deque<crawl_item> window_;  // dispatched, not yet committed, oldest first
  bool write_failed_ = false;

  // The local names and URLs of the items in flight, under endings_.lock
  // (redirections reserve theirs from the fetches' threads). A URL whose
  // name an earlier one holds, or that an earlier one's redirection has in
  // hand, waits for that one's commit, so that which of the two gets the
  // name (or its numbered variant), or fetches the URL, follows the queue,
  // not the clock.
  std::unordered_map<std::string, int> held_names_;
  std::unordered_map<std::string, url_in_flight> urls_in_flight_;
  long dispatched_ = 0;
  const char* head_url_ = nullptr;  // the queue's head whose name is in head_name_
  std::string head_name_;

  fetch_endings& endings_;
  const robots_gate gate_{
      [](void* self, const parsed_url& site) { static_cast<crawl*>(self)->before_robots(site); },
      this};
};

bool crawl::head_name_free()
{
  if (room_ == 1)
    return true;
  const queue_entry& head = queue_.entries.front();
  if (head.url != head_url_) {
    head_url_ = head.url;
    url_ptr parsed = url_from_text(head.url);
    head_name_ = parsed ? url_plain_local_name(run_.set, *parsed) : std::string();
  }
  std::lock_guard<std::mutex> hold(endings_.lock);
  if (urls_in_flight_.find(head.url) != urls_in_flight_.end())
    return false;
  return head_name_.empty() || held_names_.find(head_name_) == held_names_.end();
}

void crawl::dispatch(crawl_item& item)
{
  item.seq = dispatched_++;
  fetch_outcome& got = *item.got;
  got.entry = &item.entry;
  std::optional<std::string> file = run_.registry.file_of_url(item.entry.url);
  if (!file)
    file = file_written_under_same_name(run_, item.entry.url);
  if (file) {
    if (log_debugging())
      debug_printf("Already downloaded \"%s\", reusing it from \"%s\".\n",
                   shown_url(item.entry.url).c_str(), file->c_str());
    got.file = std::move(file);
    item.reused = true;
    got.done = true;
    return;
  }
  if (room_ > 1) {
    std::lock_guard<std::mutex> hold(endings_.lock);
    if (!head_name_.empty() && head_url_ == item.entry.url) {
      item.names_held.push_back(head_name_);
      ++held_names_[head_name_];
    }
    item.urls_held.emplace_back(item.entry.url);
    urls_in_flight_[item.entry.url] = url_in_flight{item.seq, true, item.got};
  }
  // What the crawl scans is asked for compressed: pages it may descend into
  // and style sheets.
  got.flags = item.entry.html_allowed || css_name(item.entry.url) ? DT_SCAN : 0;
  fetch_endings& endings = endings_;  // the crawl may be gone once the end is told
  fetchers_.start([this, &item, &endings](run_context& job) {
    std::optional<std::string> saved;
    std::optional<std::string> redirected;
    std::shared_ptr<fetch_outcome> outcome = item.got;
    int flags = outcome->flags;
    const redirect_check check = [this, &item](const std::string& target) {
      return may_follow(item, target);
    };
    const int status = fetch_url(job, item.entry.url, &saved, &redirected, item.entry.referer,
                                 &flags, true, report_, &origin_, room_ > 1 ? &check : nullptr);
    bool wake = false;
    {
      std::lock_guard<std::mutex> hold(endings.lock);
      outcome->file = std::move(saved);
      outcome->redirected = std::move(redirected);
      outcome->flags = flags;
      outcome->status = status;
      outcome->done = true;
      wake = endings.awaited == outcome.get();
    }
    if (wake)
      endings.ended.notify_one();
  });
}

bool crawl::may_follow(crawl_item& item, const std::string& target)
{
  url_ptr parsed = url_from_text(target);
  const std::string name = parsed ? url_plain_local_name(run_.set, *parsed) : std::string();
  std::lock_guard<std::mutex> hold(endings_.lock);
  fetch_outcome& got = *item.got;
  auto found = urls_in_flight_.find(target);
  if (found != urls_in_flight_.end() && found->second.outcome != item.got) {
    got.unfollowed = got.took_other = true;
    if (found->second.seq > item.seq) {
      // With one job this fetch would have come first, and the later one
      // would have found the URL retrieved: this one takes its outcome.
      // Outcomes are only ever taken from later fetches, so no two wait
      // for each other.
      if (log_debugging())
        debug_printf("Not following the redirection to %s: a later fetch of the crawl has it.\n",
                     shown_url(target).c_str());
      got.taken = found->second.outcome;
      if (found->second.own)
        found->second.outcome->taken_earlier = true;
    } else {
      // With one job the earlier fetch would have ended before this one
      // followed its redirection: the crawl follows it once that has ended.
      if (log_debugging())
        debug_printf("Not following the redirection to %s yet: an earlier fetch has it.\n",
                     shown_url(target).c_str());
      got.taken = nullptr;
    }
    return false;
  }
  if (!name.empty()) {
    const auto held = held_names_.find(name);
    const long mine = std::count(item.names_held.begin(), item.names_held.end(), name);
    if (held != held_names_.end() && held->second > mine) {
      if (log_debugging())
        debug_printf("Not following the redirection to %s yet: its local name %s is in use.\n",
                     shown_url(target).c_str(), name.c_str());
      got.unfollowed = got.took_other = true;
      got.taken = nullptr;
      return false;
    }
    item.names_held.push_back(name);
    ++held_names_[name];
  }
  if (found == urls_in_flight_.end()) {
    item.urls_held.push_back(target);
    urls_in_flight_.emplace(target, url_in_flight{item.seq, false, item.got});
  }
  return true;
}

void crawl::wait_for(const fetch_outcome& outcome)
{
  for (;;) {
    {
      std::lock_guard<std::mutex> hold(endings_.lock);
      if (outcome.done)
        return;
    }
    if (!fetchers_.run_one())
      break;
  }
  std::unique_lock<std::mutex> hold(endings_.lock);
  endings_.awaited = &outcome;
  endings_.ended.wait(hold, [&] { return outcome.done; });
  endings_.awaited = nullptr;
}

void crawl::wait_for_all()
{
  for (const crawl_item& item : window_)
    wait_for(*item.got);
}

void crawl::settle(fetch_outcome& outcome)
{
  wait_for(outcome);
  std::shared_ptr<fetch_outcome> taken;
  std::string target;
  {
    std::lock_guard<std::mutex> hold(endings_.lock);
    if (!outcome.unfollowed)
      return;
    taken = outcome.taken;
    target = outcome.redirected.value_or(std::string());
  }
  std::optional<std::string> file;
  std::optional<std::string> redirected;
  int status = RR_OK;
  int flags = 0;
  if (taken) {
    settle(*taken);
    std::lock_guard<std::mutex> hold(endings_.lock);
    file = taken->file;
    redirected = taken->redirected;
    status = taken->status;
    flags = taken->flags;
  } else {
    // An earlier fetch has the target, or a fetch of another URL its local
    // name: once nothing else is in flight, the crawl follows it itself.
    wait_for_all();
    flags = outcome.entry->html_allowed || css_name(target) ? DT_SCAN : 0;
    status = fetch_url(run_, target.c_str(), &file, &redirected, outcome.entry->referer, &flags,
                       true, report_, &origin_);
  }
  std::lock_guard<std::mutex> hold(endings_.lock);
  outcome.file = std::move(file);
  if (redirected)
    outcome.redirected = std::move(redirected);
  outcome.status = status;
  outcome.flags = flags;
  outcome.unfollowed = false;
}

void crawl::before_robots(const parsed_url&)
{
  if (room_ > 1)
    wait_for_all();
}

void crawl::commit(crawl_item& item)
{
  const queue_entry& entry = item.entry;
  std::string url = entry.url;
  fetch_outcome& got = *item.got;
  bool took_other = false;
  if (!item.reused) {
    {
      std::lock_guard<std::mutex> hold(endings_.lock);
      took_other = got.took_other;
    }
    settle(got);
    // The URL an earlier one took as its own counts as retrieved earlier
    // in the run; its own record was written as it was fetched.
    if (got.taken_earlier && got.file)
      item.reused = true;
  }
  std::optional<std::string>& file = got.file;
  bool descend = false;
  bool leaf = false;
  bool sheet = false;
  if (took_other && report_) {
    retrieval_record record;
    record.url = mask_url_password(url);
    if (got.redirected)
      record.final_url = mask_url_password(*got.redirected);
    record.local_file = file;
    record.result = got.status == RR_OK ? "retrieved" : "error";
    if (got.status != RR_OK)
      record.facts.error = result_error_text(got.status);
    report_->write(record);
  }
  if (item.reused) {
    sheet = run_.registry.is_css(*file);
    descend = sheet || (entry.html_allowed && run_.registry.is_html(*file));
    if (report_ && !got.taken_earlier) {
      retrieval_record record;
      record.url = mask_url_password(url);
      record.local_file = file;
      record.result = "already-there";
      record.detail = "retrieved earlier in this run";
      report_->write(record);
    }
  } else {
    const int status = got.status;
    const int flags = got.flags;
    run_.outcome.note(status);
    if (status == RR_FILE_WRITE_ERROR)
      write_failed_ = true;
    sheet = file && status == RR_OK && (flags & DT_RETRIEVED) && run_.registry.is_css(*file);
    descend = sheet || (entry.html_allowed && file && status == RR_OK && (flags & DT_RETRIEVED) &&
                        (flags & DT_HTML));
    if (got.redirected) {
      if (descend) {
        if (!redirect_allowed(run_, got.redirected->c_str(), entry.url, entry.depth, *start_,
                              blacklist_, &gate_))
          descend = false;
        else
          blacklist_add(blacklist_, entry.url);
      }
      // «-np» from «.../dir» means the directory the server names.
      if (entry.depth == 0 && !entry.referer && only_adds_slash(*start_, *got.redirected)) {
        if (url_ptr dir = url_from_text(*got.redirected))
          start_ = std::move(dir);
      }
      url = *got.redirected;
    }
  }
  if (run_.set.spider)
    run_.spider.note_visit(url, entry.referer);
  if (descend && run_.set.reclevel != -1 && entry.depth >= run_.set.reclevel) {
    // What a style sheet pulls in is part of the page that uses it, however
    // deep the chain of imports.
    if (run_.set.pagerequisites && sheet) {
      leaf = true;
    } else if (run_.set.pagerequisites &&
               (entry.depth == run_.set.reclevel || entry.depth == run_.set.reclevel + 1)) {
      leaf = true;
    } else {
      debug_printf("Not descending further; at depth %d, max. %d.\n", entry.depth,
                   run_.set.reclevel);
      descend = false;
    }
  }
  if (descend)
    queue_page_links(run_, *file, url, entry.depth, leaf, sheet, *start_, queue_, blacklist_,
                     report_, reported_, gate_);
  if (file && (run_.set.deleteafter || run_.set.spider || !file_name_acceptable(run_.set, *file)))
    remove_kept_file(run_, *file);
  std::lock_guard<std::mutex> hold(endings_.lock);
  for (const std::string& name : item.names_held) {
    auto held = held_names_.find(name);
    if (held != held_names_.end() && --held->second == 0)
      held_names_.erase(held);
  }
  for (const std::string& held : item.urls_held) {
    auto found = urls_in_flight_.find(held);
    if (found != urls_in_flight_.end() && found->second.outcome == item.got)
      urls_in_flight_.erase(found);
  }
}

int crawl::run_to_end()
{
  if (room_ > 1 && run_.set.robots && scheme_is_http_family(start_->scheme)) {
    // With several jobs every host's robots file comes before anything else
    // asked of it; the start URL's host is the one met before any link.
    (void)rules_for_site(run_, *start_, origin_);
  }
  queue_push(queue_, blacklist_add(blacklist_, start_->url), nullptr, 0, true);
  for (;;) {
    while (static_cast<int>(window_.size()) < room_ && !stopping() && !queue_.entries.empty() &&
           head_name_free()) {
      crawl_item& item = window_.emplace_back();
      if (!queue_pop(queue_, item.entry)) {
        window_.pop_back();
        break;
      }
      dispatch(item);
    }
    if (window_.empty())
      break;
    crawl_item& oldest = window_.front();
    wait_for(*oldest.got);
    commit(oldest);
    window_.pop_front();
  }
  if (quota_exceeded(run_))
    return RR_QUOTA_EXCEEDED;
  if (write_failed_)
    return RR_FILE_WRITE_ERROR;
  return RR_OK;
}

}  // namespace

int recursive_retrieve(run_context& run, const char* start_url, retrieval_report* report)
{
  int error = 0;
  url_ptr start = url_from_text(start_url, &error);
  if (!start) {
    log_printf(LOGL_NORMAL, "%s: %s.\n", escape_unprintable(shown_url(start_url).c_str()).c_str(),
               url_error_text(error));
    return RR_BAD_URL;
  }
  const int jobs = crawl_jobs(run);
  fetch_endings endings;
  // A test's seed: the fetches run on this thread in an order of its own,
  // as many in flight as with eight jobs unless more are asked for.
  const char* seed = std::getenv("DRAV_TEST_CRAWL_ORDER");
  if (seed && !run.set.outputdocument) {
    unsigned order = 0;
    (void)std::from_chars(seed, seed + std::strlen(seed), order);
    shuffled_fetchers fetchers(run, std::max(jobs, 8), order);
    crawl c(run, std::move(start), report, fetchers, endings);
    return c.run_to_end();
  }
  if (jobs <= 1) {
    one_at_a_time fetchers(run);
    crawl c(run, std::move(start), report, fetchers, endings);
    return c.run_to_end();
  }
  pool_fetchers fetchers(run, jobs);
  crawl c(run, std::move(start), report, fetchers, endings);
  return c.run_to_end();
}

}  // namespace drav
