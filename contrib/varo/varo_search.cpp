// Searched lookups: a name tried as it is and with each search domain under
// the ndots rule, or replaced by its entry in the HOSTALIASES file.
#include "lookups.h"

// The public varo_ functions below stay outside the internal namespace.
using namespace varo_internal;

namespace varo_internal {

// The most a question's name may take on the wire, the root included.
constexpr std::size_t QUESTION_NAME_MAX = 255;

// One search that tries more than one candidate name; at most one attempt
// is outstanding at a time.
struct search_state {
  varo_channel *channel;  // not owned
  char *name;             // owned copy of the caller's name
  int query_class;
  int type;
  query_callback callback;
  void *arg;
  int as_is_status;   // -1 until the attempt with the name itself has failed
  int domain_index;   // next search domain to try
  int as_is_pending;  // 1 while the outstanding attempt is the name itself
  int server_failed;  // 1 once any candidate ended with VARO_ERR_SERVER_FAIL
  int query_flags;    // for every candidate's query
};

static bool white(char c) { return is_white(static_cast<unsigned char>(c)); }

static char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The replacement for name on one host-aliases line: the line must begin with
// the name (any case), then whitespace, then the replacement word. Returns
// the replacement's start and stores its length, or null when the line does
// not match. Reads nothing past the line's terminating NUL.
static const char *alias_on_line(const char *line, const char *name, std::size_t len, std::size_t *replacement_len) {
  for (std::size_t i = 0; i < len; i++) {
    // A line shorter than the name meets its NUL here and does not match.
    if (lower(line[i]) != lower(name[i]) || line[i] == '\0') return nullptr;
  }
  if (!white(line[len])) return nullptr;
  const char *start = line + len;
  while (*start && white(*start)) start++;
  if (*start == '\0') return nullptr;
  const char *end = start;
  while (*end && !white(*end)) end++;
  *replacement_len = static_cast<std::size_t>(end - start);
  return start;
}

// Looks the name up in the file HOSTALIASES names. On VARO_OK *result is the
// owned replacement, or null when no line applies (no variable, nothing at
// the path, no match). VARO_ERR_FILE (no regular file, unreadable, a line or
// the file over its limit) and VARO_ERR_NO_MEMORY stop the lookup.
static int host_alias(const char *name, std::size_t len, char **result) {
  *result = nullptr;
  const char *path = read_environment("HOSTALIASES");
  if (!path || path[0] == '\0') return VARO_OK;
  std::FILE *file = nullptr;
  file_identity identity;
  int status = open_regular_file(path, &file, &identity);
  if (status != VARO_OK) return status == VARO_ERR_NOT_FOUND ? VARO_OK : status;
  if (identity.size > ALIASES_FILE_MAX) {
    std::fclose(file);
    return VARO_ERR_FILE;
  }
  char *line = nullptr;
  std::size_t size = 0;
  std::size_t budget = ALIASES_FILE_MAX;
  while ((status = read_whole_line(file, &line, &size, &budget)) == VARO_OK) {
    std::size_t replacement_len = 0;
    const char *replacement = alias_on_line(line, name, len, &replacement_len);
    if (replacement) {
      *result = mem_strndup(replacement, replacement_len);
      if (!*result) status = VARO_ERR_NO_MEMORY;
      break;
    }
  }
  mem_free(line);
  std::fclose(file);
  return status == VARO_ERR_EOF ? VARO_OK : status;
}

// Decides whether the name is queried as one single name: *single says so,
// and *alias is then an owned HOSTALIASES replacement, or null for the name
// itself. On failure nothing is stored.
int single_name(varo_channel *channel, const char *name, bool *single, char **alias) {
  std::size_t len = std::strlen(name);
  if (!(len > 0 && name[len - 1] == '.')) {
    // An empty name is no alias: every line beginning with whitespace would
    // otherwise match it.
    if (!(channel->flags & VARO_FLAG_IGNORE_HOSTALIASES) && len > 0 && !std::strchr(name, '.')) {
      char *replacement = nullptr;
      int status = host_alias(name, len, &replacement);
      if (status != VARO_OK) return status;
      if (replacement) {
        *single = true;
        *alias = replacement;
        return VARO_OK;
      }
    }
    if (!(channel->flags & VARO_FLAG_SKIP_DOMAINS) && channel->domain_count > 0) {
      *single = false;
      *alias = nullptr;
      return VARO_OK;
    }
  }
  *single = true;
  *alias = nullptr;
  return VARO_OK;
}

// Decides whether the name is queried as one single name. On VARO_OK
// *result is the owned name to query, or null to run the search; on failure
// *result is left as it was.
int as_is_name(varo_channel *channel, const char *name, char **result) {
  bool single;
  char *alias;
  int status = single_name(channel, name, &single, &alias);
  if (status != VARO_OK) return status;
  if (single && !alias) {
    alias = mem_strdup(name);
    if (!alias) return VARO_ERR_NO_MEMORY;
  }
  *result = alias;
  return VARO_OK;
}

// The bytes the dotted name takes in a question, its root included: an
// escaped byte counts once, each label adds its length byte.
static std::size_t encoded_length(const char *name) {
  std::size_t n = 1;
  bool in_label = false;
  for (const char *p = name; *p; p++) {
    if (*p == '.') {
      in_label = false;
      continue;
    }
    if (!in_label) n++;
    in_label = true;
    if (*p == '\\' && p[1] != '\0') p++;
    n++;
  }
  return n;
}

// Writes name, a dot and domain into a new owned text; *result is left as
// it was on failure. VARO_ERR_BAD_NAME when the joined name is past the 255
// bytes a question holds: that candidate is skipped, the others still asked.
int join_domain(const char *name, const char *domain, char **result) {
  std::size_t name_len = std::strlen(name), domain_len = std::strlen(domain);
  if (encoded_length(name) - 1 + encoded_length(domain) > QUESTION_NAME_MAX) return VARO_ERR_BAD_NAME;
  auto *joined = static_cast<char *>(mem_alloc(name_len + domain_len + 2));
  if (!joined) return VARO_ERR_NO_MEMORY;
  std::memcpy(joined, name, name_len);
  joined[name_len] = '.';
  std::memcpy(joined + name_len + 1, domain, domain_len + 1);
  *result = joined;
  return VARO_OK;
}

static void end_search(search_state *search, int status, const unsigned char *answer, int answer_len) {
  report_answer(search->channel, search->callback, search->arg, status, answer, answer_len);
  mem_free(search->name);
  mem_free(search);
}

static void search_attempt_done(void *arg, int status, const unsigned char *answer, int answer_len);
static void ask_as_is_or_end(search_state *search);

// Starts the attempt with the first search domain from index on whose
// joined name a question can hold; the search may have ended when this
// returns. VARO_ERR_BAD_NAME (nothing started) when no domain is left.
static int start_domain_attempt(search_state *search, int index) {
  char *joined = nullptr;
  int status = VARO_ERR_BAD_NAME;
  for (; index < search->channel->domain_count && status == VARO_ERR_BAD_NAME; index++)
    status = join_domain(search->name, search->channel->domains[index], &joined);
  if (status != VARO_OK) return status;
  search->as_is_pending = 0;
  search->domain_index = index;
  lookup_record(search->channel, joined, search->query_class, search->type, search_attempt_done, search,
                search->query_flags);
  mem_free(joined);
  return VARO_OK;
}

// An answer and every failure but three end the search with that status.
// Not found and no data are definite for their candidate; a server failure
// says nothing of the name, so it leads on too but is what the search ends
// with when no candidate answers: "not found" only when every candidate was
// said not to exist or to hold no such record.
static void search_attempt_done(void *arg, int status, const unsigned char *answer, int answer_len) {
  auto *search = static_cast<search_state *>(arg);
  // A cancelled lookup, or one out of time, tries no other name.
  if ((status != VARO_ERR_NO_DATA && status != VARO_ERR_SERVER_FAIL && status != VARO_ERR_NOT_FOUND) ||
      lookup_over(search->channel)) {
    end_search(search, status, answer, answer_len);
    return;
  }
  if (search->as_is_pending) search->as_is_status = status;
  if (status == VARO_ERR_SERVER_FAIL) search->server_failed = 1;

  if (search->domain_index < search->channel->domain_count) {
    int started = start_domain_attempt(search, search->domain_index);
    if (started == VARO_OK) return;
    if (started == VARO_ERR_NO_MEMORY) {
      end_search(search, VARO_ERR_NO_MEMORY, nullptr, 0);
      return;
    }
    search->domain_index = search->channel->domain_count;  // every domain left was too long
  }
  ask_as_is_or_end(search);
}

// After the last domain: the name itself when it has not been asked yet,
// else the end of the search.
static void ask_as_is_or_end(search_state *search) {
  if (search->as_is_status == -1) {
    search->as_is_pending = 1;
    lookup_record(search->channel, search->name, search->query_class, search->type, search_attempt_done, search,
                  search->query_flags);
    return;
  }
  end_search(search, search->server_failed ? VARO_ERR_SERVER_FAIL : search->as_is_status, nullptr, 0);
}

void search_record(varo_channel *channel, const char *name, int query_class, int type, query_callback callback,
                   void *arg, int query_flags) {
  if (!callback) return;
  if (!channel || channel->closing) {
    report_answer(channel, callback, arg, VARO_ERR_DESTROYED, nullptr, 0);
    return;
  }
  // An empty name would become the root, or a search domain alone.
  if (!name || name[0] == '\0') {
    report_answer(channel, callback, arg, VARO_ERR_BAD_NAME, nullptr, 0);
    return;
  }
  bool single;
  char *alias;
  int status = single_name(channel, name, &single, &alias);
  if (status != VARO_OK) {
    report_answer(channel, callback, arg, status, nullptr, 0);
    return;
  }
  if (single) {
    // The query holds the name it asks: no copy of the caller's.
    lookup_record(channel, alias ? alias : name, query_class, type, callback, arg, query_flags);
    mem_free(alias);
    return;
  }

  auto *search = static_cast<search_state *>(mem_alloc(sizeof(search_state)));
  if (!search) {
    report_answer(channel, callback, arg, VARO_ERR_NO_MEMORY, nullptr, 0);
    return;
  }
  search->channel = channel;
  search->name = mem_strdup(name);
  if (!search->name) {
    mem_free(search);
    report_answer(channel, callback, arg, VARO_ERR_NO_MEMORY, nullptr, 0);
    return;
  }
  search->query_class = query_class;
  search->type = type;
  search->callback = callback;
  search->arg = arg;
  search->as_is_status = -1;
  search->server_failed = 0;
  search->query_flags = query_flags;

  int dots = 0;
  for (const char *p = name; *p; p++) {
    if (*p == '.') dots++;
  }
  if (dots >= channel->ndots) {
    search->domain_index = 0;
    search->as_is_pending = 1;
    lookup_record(channel, search->name, query_class, type, search_attempt_done, search, query_flags);
    return;
  }
  status = start_domain_attempt(search, 0);
  if (status == VARO_ERR_NO_MEMORY) {
    mem_free(search->name);
    mem_free(search);
    report_answer(channel, callback, arg, VARO_ERR_NO_MEMORY, nullptr, 0);
    return;
  }
  if (status != VARO_OK) {
    // No domain makes an askable name: the name itself is the one candidate.
    search->domain_index = channel->domain_count;
    search->as_is_pending = 1;
    lookup_record(channel, search->name, query_class, type, search_attempt_done, search, query_flags);
  }
}

}  // namespace varo_internal

void varo_search_record(varo_channel *channel, const char *name, int query_class, int type,
                        query_callback callback, void *arg) {
  lookup_scope scope(channel);
  search_record(channel, name, query_class, type, callback, arg);
}
