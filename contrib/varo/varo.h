/* varo: an asynchronous DNS stub resolver for callers with their own event loop.
 *
 * A channel never blocks and owns no thread. The caller asks it which sockets
 * to watch (varo_select_sets) and how long to wait (varo_wait_time), waits in
 * select, and hands the ready sets back (varo_process). Every lookup reports
 * exactly once through its callback, possibly before the starting call
 * returns; one that a lookup's callback starts and that ends at once reports
 * after that callback has returned. Answer bytes and host entries are lent
 * to the callback and released by the library when it returns. A callback
 * may start and cancel lookups on its channel and shut it down
 * (varo_shutdown); it must not call varo_process*, which do nothing from a
 * callback run at the end of a varo call. A socket callback must not call
 * into its channel (below).
 *
 * Instead of fd_sets, a caller's poll, epoll or event library can be told of
 * each socket as it opens, changes interest and closes
 * (varo_set_socket_callback), hand over one ready socket at a time
 * (varo_process_socket), handle deadlines (varo_process_timeouts) and wait
 * varo_wait_ms. Such a channel works with descriptors of any number. */
#ifndef VARO_H
#define VARO_H

#include <stddef.h>
#include <stdint.h>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <sys/select.h>
#include <sys/time.h>
#endif

#if defined(_WIN32) && defined(VARO_BUILDING_SHARED)
#define VARO_API __declspec(dllexport)
#elif defined(__GNUC__)
#define VARO_API __attribute__((visibility("default")))
#else
#define VARO_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Statuses: returned, or passed to a callback. This one list gives the
 * constants, their names (varo_status_name) and their texts (varo_strerror):
 * X(constant, value, text). The values are fixed; new statuses go at the end.
 * The constants are enumerators, so they work in switch statements and as
 * int, but not in #if. */
#define VARO_STATUS_MAP(X)                                                     \
  X(VARO_OK, 0, "success")                                                     \
  X(VARO_ERR_NO_DATA, 1, "no address or record of the asked type")             \
  X(VARO_ERR_FORMAT, 2, "server reported a format error")                      \
  X(VARO_ERR_SERVER_FAIL, 3, "server failure")                                 \
  X(VARO_ERR_NOT_FOUND, 4, "name not found")                                   \
  X(VARO_ERR_NOT_IMPL, 5, "not implemented")                                   \
  X(VARO_ERR_REFUSED, 6, "server refused the query")                           \
  X(VARO_ERR_BAD_QUERY, 7, "malformed query")                                  \
  X(VARO_ERR_BAD_NAME, 8, "malformed domain name")                             \
  X(VARO_ERR_BAD_FAMILY, 9, "unsupported address family")                      \
  X(VARO_ERR_BAD_RESPONSE, 10, "malformed answer")                             \
  X(VARO_ERR_CONN_REFUSED, 11, "could not contact any name server")            \
  X(VARO_ERR_TIMEOUT, 12, "timed out")                                         \
  X(VARO_ERR_EOF, 13, "end of file")                                           \
  X(VARO_ERR_FILE, 14, "error reading file")                                   \
  X(VARO_ERR_NO_MEMORY, 15, "out of memory")                                   \
  X(VARO_ERR_DESTROYED, 16, "channel destroyed")                              \
  X(VARO_ERR_CANCELLED, 17, "lookup cancelled")                                \
  X(VARO_ERR_FD_LIMIT, 18, "socket number beyond what select can watch")       \
  X(VARO_ERR_BUSY, 19, "call not allowed from inside a socket callback")

#define VARO_STATUS_ENUMERATOR_(constant, value, text) constant = value,
enum {
  VARO_STATUS_MAP(VARO_STATUS_ENUMERATOR_)
  /* One past the highest status: the statuses are 0 to VARO_STATUS_COUNT - 1. */
  VARO_STATUS_COUNT
};
#undef VARO_STATUS_ENUMERATOR_

/* Channel flags. */
#define VARO_FLAG_ALWAYS_TCP 0x1
#define VARO_FLAG_FIRST_SERVER_ONLY 0x2
#define VARO_FLAG_ACCEPT_TRUNCATED 0x4
#define VARO_FLAG_CLEAR_RD 0x8
#define VARO_FLAG_KEEP_SOCKETS 0x10 /* sockets stay open while idle; without it UDP sockets linger 1 s (docs/api.md) */
#define VARO_FLAG_SKIP_DOMAINS 0x20
#define VARO_FLAG_IGNORE_HOSTALIASES 0x40
#define VARO_FLAG_ACCEPT_ANY_ANSWER 0x80
#define VARO_FLAG_ROTATE 0x100 /* each query starts at the next server in turn */
#define VARO_FLAG_EDNS 0x200   /* queries carry an EDNS0 OPT record (1232-byte answers over UDP) */
/* no automatic re-check of resolv.conf when lookups start (varo_reload still reloads) */
#define VARO_FLAG_NO_AUTO_RELOAD 0x400
#define VARO_FLAG_COALESCE 0x1000 /* a lookup asking a question already in flight waits on that query */

/* Which fields of varo_options varo_init_ex applies. */
#define VARO_SET_FLAGS 0x1
#define VARO_SET_TIMEOUT 0x2
#define VARO_SET_TRIES 0x4
#define VARO_SET_NDOTS 0x8
#define VARO_SET_UDP_PORT 0x10
#define VARO_SET_TCP_PORT 0x20
#define VARO_SET_SERVERS 0x40
#define VARO_SET_DOMAINS 0x80
#define VARO_SET_LOOKUPS 0x100
#define VARO_SET_SERVER_LIST 0x200

typedef struct varo_channel varo_channel;

/* Explicit settings. Addresses and ports are in network byte order. The
 * channel copies what it takes; the record stays the caller's. */
typedef struct varo_options {
  int flags;
  int timeout;                /* seconds per try */
  int tries;                  /* passes over the server list */
  int ndots;
  uint16_t udp_port;
  uint16_t tcp_port;
  const uint32_t *servers;    /* IPv4 addresses */
  int server_count;
  const char *const *domains; /* search domains */
  int domain_count;
  const char *lookup_order;   /* "b" DNS, "f" hosts database */
  /* VARO_SET_SERVER_LIST: servers as text, separated by commas or white
   * space, in order: "192.0.2.1", "192.0.2.1:5353", "2001:db8::1",
   * "[2001:db8::1]:5353". A port given here replaces the channel's for that
   * server. Taken before the servers array when both are set; an entry that
   * is no address fails creation with VARO_ERR_BAD_NAME. */
  const char *server_list;
} varo_options;

/* An address matches when (address & mask) == addr; both in network order. */
typedef struct varo_sort_entry {
  uint32_t addr;
  uint32_t mask;
} varo_sort_entry;

/* answer is the whole DNS message on VARO_OK; from varo_lookup_record also
 * with VARO_ERR_NO_DATA, VARO_ERR_FORMAT and VARO_ERR_NOT_FOUND, and from
 * varo_search_record with VARO_ERR_FORMAT (a search whose every candidate
 * failed ends without it); otherwise null with length 0. Answers with
 * response code 2, 4 or 5 move the query on to the next server and are not
 * passed, except under VARO_FLAG_ACCEPT_ANY_ANSWER. The bytes are valid only
 * during the call. */
typedef void (*varo_query_callback)(void *arg, int status, const unsigned char *answer, int answer_len);

/* host is present only with VARO_OK and is released when the callback returns. */
typedef void (*varo_host_callback)(void *arg, int status, struct hostent *host);

/* Creates a channel from the explicit options (fields selected by mask),
 * then LOCALDOMAIN and RES_OPTIONS, then the machine's defaults. On VARO_OK
 * *channel holds the new channel; on failure it is left untouched and nothing
 * is held. The time-out, tries and ndots, from whichever source, are kept
 * within 1-30 seconds, 1-5 and 0-15. Statuses: VARO_OK, VARO_ERR_NO_MEMORY,
 * VARO_ERR_NOT_IMPL (no name-server source; on Windows also: Windows Sockets
 * 2.2 cannot be started), VARO_ERR_NO_DATA (the source failed). On Windows
 * each channel starts Windows Sockets itself (WSAStartup) and varo_shutdown
 * balances it (WSACleanup); a caller's own WSAStartup is neither needed nor
 * disturbed. */
VARO_API int varo_init(varo_channel **channel);
VARO_API int varo_init_ex(varo_channel **channel, const varo_options *options, int mask);

/* Ends every outstanding query with VARO_ERR_DESTROYED (newest first), closes
 * every socket and releases the channel (on Windows, with its hold on Windows
 * Sockets). Called from a lookup's callback, the teardown waits until the
 * outermost varo call on the channel returns, so nothing is freed under a
 * running call; the channel must not be used after that call. Lookups
 * started meanwhile that need a server end with VARO_ERR_DESTROYED. A socket
 * callback must not call it. */
VARO_API void varo_shutdown(varo_channel *channel);

/* Reads the machine's configuration again (the environment, resolv.conf and
 * nsswitch.conf, or the IP Helper, and the defaults; the fields varo_init_ex
 * took from its options, and a sort list given with varo_set_sort_list,
 * are kept) and makes it the channel's in one step. Queries already sent
 * finish on the servers they started on; every query sent from then on
 * (the next candidate of a search in flight included) uses the new
 * servers. A server in both lists keeps its health and figures. Without a
 * call, a lookup's start looks at resolv.conf's identity at most every 5
 * seconds and reloads when it changed (VARO_FLAG_NO_AUTO_RELOAD turns that
 * off; a failure there keeps the old configuration and fails no lookup).
 * Allowed from a query callback. Statuses: VARO_OK, VARO_ERR_NO_MEMORY or
 * VARO_ERR_NO_DATA (a source could not be read; the old configuration is
 * kept whole), VARO_ERR_BAD_QUERY (null channel), VARO_ERR_BUSY (from a
 * socket or trace callback), VARO_ERR_DESTROYED (from a callback the
 * teardown runs). */
VARO_API int varo_reload(varo_channel *channel);

/* A short English text for a status; "unknown status" for a value that is
 * none. Never null; the text is static. */
VARO_API const char *varo_strerror(int status);

/* The status constant's name as text ("VARO_ERR_NOT_FOUND"), for logs and
 * machine-read output; "VARO_ERR_UNKNOWN" (not a status) for a value that is
 * none. Never null; the text is static. */
VARO_API const char *varo_status_name(int status);

/* Library-wide settings; each keeps its own copy of the text, and a null path
 * goes back to the system's file. An empty hosts path disables the hosts
 * database. The hosts file is read into one parsed copy shared by all
 * channels (and threads), read again when the file changes; a path naming no
 * regular file (a directory, device or FIFO), an unreadable file, a line over
 * 64 KiB or a file over 64 MiB makes its lookups VARO_ERR_FILE. Statuses:
 * VARO_OK, VARO_ERR_NO_MEMORY (setting kept). */
VARO_API int varo_set_hosts_path(const char *path);
VARO_API int varo_set_resolv_conf_path(const char *path);
/* The name-service switch file whose first "hosts:" line gives the default
 * lookup order ("files" "f", "dns" "b", in the order they appear; other
 * services and [...] actions are ignored) for channels made without
 * VARO_SET_LOOKUPS; "bf" when the line names neither, or the file is
 * missing or unreadable. POSIX only; read as resolv.conf is. Statuses as
 * above. */
VARO_API int varo_set_nsswitch_path(const char *path);

/* Replaces the channel's address sort list with a copy of the entries; a
 * count of 0 empties it. Statuses: VARO_OK, VARO_ERR_NO_MEMORY (list kept),
 * VARO_ERR_BAD_QUERY (null channel), VARO_ERR_BUSY (from a socket callback),
 * VARO_ERR_DESTROYED (from a callback the teardown runs; nothing kept). */
VARO_API int varo_set_sort_list(varo_channel *channel, const varo_sort_entry *entries, int count);

/* Builds a one-question query. On VARO_OK the message (caller's, release
 * with varo_free_query) and its length are stored. Statuses: VARO_OK,
 * VARO_ERR_BAD_NAME, VARO_ERR_NO_MEMORY. */
VARO_API int varo_build_query(const char *name, int query_class, int type, unsigned short id,
                              int recursion_desired, unsigned char **message, int *length);
VARO_API void varo_free_query(unsigned char *message);

/* Expands the possibly compressed name at position into dotted text (dots and
 * backslashes inside labels escaped with a backslash). The text is the
 * caller's, to release with varo_free_string. Statuses: VARO_OK,
 * VARO_ERR_BAD_NAME, VARO_ERR_NO_MEMORY. */
VARO_API int varo_expand_domain_name(const unsigned char *position, const unsigned char *message,
                                     int length, char **name, uint32_t *encoded_length);

/* Releases a text the library gave the caller; null is allowed. The library
 * allocates with malloc, so free works too, but this call releases through
 * whatever allocator made the text. */
VARO_API void varo_free_string(char *text);

/* Parse an answer into a host entry released with varo_free_host. *host is
 * null after every failure. Statuses: VARO_OK, VARO_ERR_NO_DATA,
 * VARO_ERR_BAD_NAME, VARO_ERR_BAD_RESPONSE, VARO_ERR_NO_MEMORY. */
VARO_API int varo_parse_address_reply(const unsigned char *answer, int length, struct hostent **host);
/* The same for AAAA answers: an AF_INET6 entry with 16-byte addresses, by
 * the same rules for CNAME chains, owners and aliases. */
VARO_API int varo_parse_aaaa_reply(const unsigned char *answer, int length, struct hostent **host);
VARO_API int varo_parse_pointer_reply(const unsigned char *answer, int length, const void *address,
                                      int address_len, int family, struct hostent **host);
VARO_API void varo_free_host(struct hostent *host);

/* Sends a prebuilt query. The message is copied; each try goes out with a
 * fresh random identifier, unique among the tries on its socket, and only a
 * message on that socket with that identifier and the query's question is
 * its answer; the answer the callback sees carries the message's own
 * identifier again. The callback runs once with the raw answer
 * (any response code) or a failure status. Submitted while other queries are
 * on the wire, the query goes out at the next varo_select_sets,
 * varo_wait_time or varo_process. */
VARO_API void varo_submit(varo_channel *channel, const unsigned char *message, int length,
                          varo_query_callback callback, void *arg);

/* Queries one name, class and type; the response code becomes the status
 * (0 with no answer record VARO_ERR_NO_DATA, 1 VARO_ERR_FORMAT, 3
 * VARO_ERR_NOT_FOUND, each with the answer; 2, 4 and 5 end as in
 * varo_submit, without it). */
VARO_API void varo_lookup_record(varo_channel *channel, const char *name, int query_class, int type,
                                 varo_query_callback callback, void *arg);

/* As varo_lookup_record, trying the name with the search domains under the
 * ndots rule, or its replacement from the HOSTALIASES file. */
VARO_API void varo_search_record(varo_channel *channel, const char *name, int query_class, int type,
                                 varo_query_callback callback, void *arg);

/* Host lookups through the channel's lookup order. family is AF_INET or
 * AF_INET6 (else VARO_ERR_NOT_IMPL); address is 4 or 16 bytes in network
 * order, as address_len says. The status is VARO_ERR_NOT_FOUND only when
 * every source asked said the name (or address) has no entry; when a source
 * could not answer and no later one found it, that source's failure
 * (VARO_ERR_TIMEOUT, VARO_ERR_CONN_REFUSED, VARO_ERR_SERVER_FAIL,
 * VARO_ERR_REFUSED, ...). VARO_ERR_DESTROYED, VARO_ERR_NO_MEMORY,
 * VARO_ERR_CANCELLED, VARO_ERR_FD_LIMIT and VARO_ERR_BUSY end the lookup at
 * once. By name, an empty name is VARO_ERR_BAD_NAME and every numeric form
 * inet_aton reads is an address; the hosts file gives every line naming the
 * name. By address, an IPv4-mapped or IPv4-compatible AF_INET6 address is
 * asked of DNS under its IPv4 name and answered with an AF_INET entry, as
 * glibc answers it (docs/api.md). */
VARO_API void varo_host_by_name(varo_channel *channel, const char *name, int family,
                                varo_host_callback callback, void *arg);
VARO_API void varo_host_by_address(varo_channel *channel, const void *address, int address_len,
                                   int family, varo_host_callback callback, void *arg);

/* Every address of a name, IPv6 and IPv4 at once (family AF_UNSPEC), or of
 * one family (AF_INET, AF_INET6): numeric literals at once, then the lookup
 * order, each search candidate asked for A and AAAA in parallel, the first
 * candidate with any address ending the search. The callback runs exactly
 * once; with VARO_OK, result is a list the caller owns and releases with
 * varo_free_addresses: ai_family, ai_addr (port 0) and ai_addrlen per
 * address, ai_canonname on the first, ai_socktype and ai_protocol 0, ordered
 * by the system's default destination policy (docs/api.md). Otherwise result
 * is null. Statuses: VARO_OK, VARO_ERR_NOT_FOUND and VARO_ERR_NO_DATA (every
 * source answered), VARO_ERR_TIMEOUT, VARO_ERR_CONN_REFUSED,
 * VARO_ERR_SERVER_FAIL, VARO_ERR_REFUSED, VARO_ERR_FILE (a source could not
 * answer), VARO_ERR_BAD_NAME, VARO_ERR_NOT_IMPL (family), VARO_ERR_NO_MEMORY,
 * VARO_ERR_DESTROYED, VARO_ERR_CANCELLED, VARO_ERR_FD_LIMIT, VARO_ERR_BUSY. */
struct addrinfo; /* <netdb.h>, <ws2tcpip.h>; strict C needs _POSIX_C_SOURCE 200112L for its fields */
typedef void (*varo_addrinfo_callback)(void *arg, int status, struct addrinfo *result);
VARO_API void varo_get_addresses(varo_channel *channel, const char *name, int family,
                                 varo_addrinfo_callback callback, void *arg);
VARO_API void varo_free_addresses(struct addrinfo *result);

/* Sends the queries queued since the last call, then adds the channel's
 * sockets to the caller's (cleared) sets; returns the highest socket plus 1,
 * or 0 when there is nothing to watch. Runs no callback. */
VARO_API int varo_select_sets(varo_channel *channel, fd_set *read_set, fd_set *write_set);

/* Sends the queries queued since the last call; returns how long the caller
 * may wait: max_wait (which may be null, no limit) or buffer filled with the
 * time to the nearest deadline in whole seconds, rounded up (0 when a
 * callback is due). Runs no callback. */
VARO_API struct timeval *varo_wait_time(varo_channel *channel, struct timeval *max_wait,
                                        struct timeval *buffer);

/* Writes queued TCP data, reads ready sockets, expires deadlines and runs
 * callbacks. Call it after select, also when select reported nothing. */
VARO_API void varo_process(varo_channel *channel, fd_set *read_set, fd_set *write_set);

/* ------------------------------------------------------------------------
 * Driving a channel from any event loop.
 *
 * Called once per change of one of the channel's sockets: when it opens
 * (with the interest it starts with), when the interest changes (a TCP
 * connection wants writing while it has bytes queued), and when it closes
 * (want_read and want_write both 0), just before it is closed, so the
 * descriptor can be deregistered. It runs inside varo calls on the channel:
 * those that start, cancel or process lookups, varo_wait_ms, varo_wait_time,
 * varo_select_sets, varo_set_socket_callback, varo_shutdown. It must not call
 * any varo function on the channel; register or deregister and return. The
 * transport is mid-step then; calls made anyway are refused: varo_cancel,
 * varo_set_lookup_limit, varo_set_socket_callback and varo_set_sort_list
 * return VARO_ERR_BUSY, varo_cancel_all and varo_process* do nothing,
 * varo_select_sets returns 0, varo_wait_time and varo_wait_ms the caller's
 * maximum, and a lookup started there sends nothing: where it needs a server
 * it ends with VARO_ERR_BUSY. varo_shutdown is not to be called from it. */
typedef void (*varo_socket_callback)(void *arg, int fd, int want_read, int want_write);

/* Sets (or, with a null callback, clears) the channel's socket callback.
 * When set, it is called at once for every socket already open, and the
 * channel accepts sockets of any descriptor number. Without one, a socket
 * that select cannot watch (FD_SETSIZE and above) is not used: the query
 * tries its next server and, when none is left, ends with VARO_ERR_FD_LIMIT;
 * clearing the callback fails any such socket already open, as a read error
 * would. Statuses: VARO_OK; VARO_ERR_BAD_QUERY for a null channel;
 * VARO_ERR_BUSY from a socket callback; VARO_ERR_DESTROYED from a callback
 * the teardown runs. */
VARO_API int varo_set_socket_callback(varo_channel *channel, varo_socket_callback callback, void *arg);

/* Handles one socket the caller's loop found ready: writes queued TCP data
 * when writable, reads answers when readable, and runs the callbacks of
 * every query that ended. A descriptor that is not the channel's is ignored,
 * and a stale readiness does no harm. Queries it makes room for, or that
 * callbacks start, go out at the round's varo_process_timeouts or the next
 * varo_wait_ms, in one batch for all the sockets handled. */
VARO_API void varo_process_socket(varo_channel *channel, int fd, int readable, int writable);

/* Retries or ends every query whose deadline has passed, ends lookups whose
 * time limit passed, and runs the callbacks. Call it after every wait, after
 * the ready sockets. */
VARO_API void varo_process_timeouts(varo_channel *channel);

/* Milliseconds the caller may wait before calling varo_process_timeouts: 0
 * when something is due, -1 when nothing is (wait for a socket), and never
 * more than max_ms when max_ms >= 0. With nothing outstanding and UDP
 * sockets lingering (no VARO_FLAG_KEEP_SOCKETS), the time until the linger
 * ends, when varo_process_timeouts closes them. It also sends what lookups started
 * since the last call queued, so call it before every wait. Deadlines are
 * kept to the millisecond. */
VARO_API int varo_wait_ms(varo_channel *channel, int max_ms);

/* ------------------------------------------------------------------------
 * Naming, cancelling and limiting lookups.
 *
 * Every call that starts a lookup (varo_host_by_name, varo_host_by_address,
 * varo_get_addresses, varo_search_record, varo_lookup_record, varo_submit,
 * varo_query, varo_get_address_list)
 * gives it an id, unique
 * for the channel's life and never 0. varo_last_lookup returns the id of the
 * lookup the most recent such call started, or 0 when that lookup ended
 * inside the starting call (it has reported or, started from a callback,
 * reports once that callback returns): there is nothing to cancel. */
VARO_API uint64_t varo_last_lookup(varo_channel *channel);

/* Ends the lookup with VARO_ERR_CANCELLED through its callback, exactly
 * once, before varo_cancel returns (or, from inside a callback, when that
 * callback's own varo call finishes delivering). No later answer is matched
 * to it. Statuses: VARO_OK; VARO_ERR_NOT_FOUND when the lookup has already
 * reported (or the id was never given); VARO_ERR_BUSY from a socket
 * callback; VARO_ERR_DESTROYED from a callback run by the teardown, where
 * every lookup ends with that status. */
VARO_API int varo_cancel(varo_channel *channel, uint64_t id);

/* Cancels every lookup outstanding on the channel, as varo_cancel does
 * (nothing from a socket callback or a callback run by the teardown). */
VARO_API void varo_cancel_all(varo_channel *channel);

/* Limits the whole life of a lookup (all tries, servers and search names)
 * to milliseconds from now; when it passes, the
 * lookup ends with VARO_ERR_TIMEOUT. The channel's timeout and tries still
 * pace the retries within it. id 0 sets the channel's default for lookups
 * started afterwards, counted from their start; 0 milliseconds means no
 * limit. Statuses: VARO_OK; VARO_ERR_NOT_FOUND (no such outstanding lookup);
 * VARO_ERR_BAD_QUERY (negative milliseconds, null channel); VARO_ERR_BUSY
 * (from a socket callback). */
VARO_API int varo_set_lookup_limit(varo_channel *channel, uint64_t id, int milliseconds);

/* ------------------------------------------------------------------------
 * Parsed replies.
 *
 * varo_parse_reply reads a whole DNS message into one block the caller
 * frees with varo_free_reply: the header, the question, and each section's
 * records with a typed view of their data. Every pointer in it points into
 * that block (names are dotted text as varo_expand_domain_name writes them,
 * without the final dot, "" for the root; byte strings carry their length
 * and may hold any byte, including 0). */

/* A byte string of the record's data: TXT and HINFO strings, CAA tag and
 * value, NAPTR flags, services and regexp, URI target. */
typedef struct varo_bytes {
  const unsigned char *data;
  size_t length;
} varo_bytes;

/* One SVCB or HTTPS parameter, its value as on the wire. */
typedef struct varo_svc_param {
  uint16_t key;
  const unsigned char *value;
  size_t length;
} varo_svc_param;

/* One EDNS option of an OPT record, its data as on the wire. */
typedef struct varo_edns_option {
  uint16_t code;
  const unsigned char *data;
  size_t length;
} varo_edns_option;

typedef struct varo_record {
  const char *name; /* owner */
  uint16_t type;
  uint16_t dns_class; /* for OPT: the advertised payload size */
  uint32_t ttl;       /* for OPT: extended rcode, version and flags as on the wire */
  const unsigned char *rdata;
  size_t rdata_length;
  union {
    struct { unsigned char address[4]; } a;
    struct { unsigned char address[16]; } aaaa;
    struct { const char *target; } name; /* NS, CNAME, DNAME, PTR */
    struct { uint16_t preference; const char *exchange; } mx;
    struct { const varo_bytes *strings; size_t count; } txt;
    struct {
      const char *mname;
      const char *rname;
      uint32_t serial, refresh, retry, expire, minimum;
    } soa;
    struct { uint16_t priority, weight, port; const char *target; } srv;
    struct {
      uint16_t order, preference;
      varo_bytes flags, services, regexp;
      const char *replacement;
    } naptr;
    struct { uint8_t flags; varo_bytes tag, value; } caa;
    struct { uint8_t usage, selector, matching_type; const unsigned char *data; size_t length; } tlsa;
    struct { uint8_t algorithm, fingerprint_type; const unsigned char *fingerprint; size_t length; } sshfp;
    struct { uint16_t priority, weight; varo_bytes target; } uri;
    struct { uint16_t priority; const char *target; const varo_svc_param *params; size_t count; } svcb; /* SVCB, HTTPS */
    struct { uint16_t key_tag; uint8_t algorithm, digest_type; const unsigned char *digest; size_t length; } ds;
    struct { uint16_t flags; uint8_t protocol, algorithm; const unsigned char *key; size_t length; } dnskey;
    struct {
      uint16_t type_covered;
      uint8_t algorithm, labels;
      uint32_t original_ttl, expiration, inception;
      uint16_t key_tag;
      const char *signer;
      const unsigned char *signature;
      size_t length;
    } rrsig;
    struct { const char *next; const uint16_t *types; size_t count; } nsec; /* types in ascending order */
    struct { varo_bytes cpu, os; } hinfo;
    struct {
      uint16_t payload;
      uint8_t extended_rcode; /* the upper 8 bits of the rcode */
      uint8_t version;
      int dnssec_ok;
      const varo_edns_option *options;
      size_t count;
      int ede_code;        /* Extended DNS Error (option 15) info code; -1 when none */
      varo_bytes ede_text; /* its extra text, UTF-8 as received; empty when none */
    } opt;
  } data; /* by type; any other type has only rdata */
} varo_record;

typedef struct varo_reply {
  uint16_t id;
  int qr, opcode, aa, tc, rd, ra, ad, cd;
  int rcode; /* 12 bits: the header's 4 and an OPT record's extended 8 */
  const char *question_name; /* null when the message asks no question */
  uint16_t question_type;
  uint16_t question_class;
  const varo_record *answer;
  size_t answer_count;
  const varo_record *authority;
  size_t authority_count;
  const varo_record *additional; /* the OPT record included */
  size_t additional_count;
  const varo_record *opt; /* the OPT record among the additional ones, or null */
} varo_reply;

/* Parses length bytes of a DNS message. On VARO_OK *reply is the caller's,
 * released with varo_free_reply. VARO_ERR_BAD_RESPONSE when the message is
 * malformed anywhere: a header short of 12 bytes, a count beyond the bytes
 * given, a bad or looping name, a record whose data does not fit its type
 * (short, too long, a bad name inside), more than one OPT record or one
 * outside the additional section; VARO_ERR_NO_MEMORY. *reply is set only
 * on VARO_OK. One allocation per reply. */
VARO_API int varo_parse_reply(const unsigned char *message, int length, varo_reply **reply);
VARO_API void varo_free_reply(varo_reply *reply);

/* Presentation text, in the forms kdig (Knot DNS 3.2) prints. Both write
 * the text into buffer, cut to size bytes with the NUL included (nothing
 * when size is 0; buffer may then be null), and return the length of the
 * whole text without the NUL, as snprintf does: a result of size or more
 * means the text was cut. -1 only for a null record or reply (or a text
 * past INT_MAX bytes, which no parsed message gives). Neither allocates;
 * names are written as they are (no IDN decoding). */

/* The record's data as kdig +short prints it: names absolute ("." for the
 * root), character strings in quotes with \" \\ and \DDD escapes, digests
 * and fingerprints in upper-case hex, keys and signatures in unbroken
 * base64, RRSIG times as YYYYMMDDHHmmSS in UTC (the value as it stands;
 * kdig reads one over 68 years ahead as before 1970), SVCB and HTTPS
 * parameters by name (keyNNNNN for others). Data of a type with no form
 * here, or that does not fit its type, is written in the generic form
 * "\# length HEX". */
VARO_API int varo_record_text(const varo_record *record, char *buffer, size_t size);

/* The reply as kdig prints it, for tools: the ->>HEADER<<- line, the flags
 * and counts line, the EDNS pseudosection (version, flags, UDP size,
 * extended rcode, one line per option), then the question, answer,
 * authority and additional sections, one record a line (owner, TTL, class,
 * type, data), each section ending with a blank line. kdig's closing lines
 * (bytes received, time, server) are left out; so is the header's Z bit,
 * which the reply does not keep. */
VARO_API int varo_reply_text(const varo_reply *reply, char *buffer, size_t size);

/* ------------------------------------------------------------------------
 * Typed lookups: answers handed over parsed (docs/api.md, "Typed lookups"). */

/* varo_query flags. */
#define VARO_QUERY_SEARCH 0x1    /* the search list and ndots apply, as for varo_search_record */
#define VARO_QUERY_DNSSEC_OK 0x2 /* an OPT record with the DO bit (asks for DNSSEC records) */
#define VARO_QUERY_AD 0x4        /* the AD bit set in the query */
#define VARO_QUERY_CD 0x8        /* the CD bit set in the query */

/* reply is lent for the call only: the library frees it when the callback
 * returns. */
typedef void (*varo_reply_callback)(void *arg, int status, const varo_reply *reply);

/* Queries one name, class and type, as varo_lookup_record does (or, with
 * VARO_QUERY_SEARCH, as varo_search_record does), with the flags in the
 * query sent; the answer reaches the callback parsed, as varo_parse_reply
 * reads it. A server that does not speak EDNS is asked again without the
 * OPT record, so without DO. The status is varo_lookup_record's (VARO_OK,
 * VARO_ERR_NO_DATA, VARO_ERR_NOT_FOUND, VARO_ERR_FORMAT, VARO_ERR_TIMEOUT,
 * ...); reply is set whenever an answer came and parsed, with VARO_ERR_NO_DATA
 * and VARO_ERR_NOT_FOUND too (the authority section's SOA, the TTLs), and
 * null otherwise, as after a search whose every candidate failed. An
 * answer that does not parse ends it with VARO_ERR_BAD_RESPONSE, a
 * shortage while parsing with VARO_ERR_NO_MEMORY, both without a reply;
 * flags outside the four above, or a class or type outside 0-65535, with
 * VARO_ERR_BAD_QUERY (nothing sent). One lookup for
 * varo_last_lookup, varo_cancel and varo_set_lookup_limit. The callback
 * runs exactly once, possibly before varo_query returns; a null callback
 * starts nothing. */
VARO_API void varo_query(varo_channel *channel, const char *name, int dns_class, int type, int flags,
                         varo_reply_callback callback, void *arg);

/* One address with the TTL of the record that gave it (0 for a literal). */
typedef struct varo_address {
  int family; /* AF_INET or AF_INET6 */
  unsigned char address[16]; /* network order; the first 4 bytes for AF_INET */
  uint32_t ttl;
} varo_address;

/* One CNAME record the answer went through: name is an alias of target. */
typedef struct varo_cname_step {
  const char *name;
  const char *target;
  uint32_t ttl;
} varo_cname_step;

typedef struct varo_address_list {
  const char *name; /* the canonical name (the last CNAME target, or the name asked) */
  const varo_address *addresses; /* IPv6 first, then IPv4, each in the answer's order */
  size_t count;
  const varo_cname_step *chain; /* the CNAME steps, in order, with their TTLs */
  size_t chain_count;
} varo_address_list;

/* list is lent for the call only, and set only with VARO_OK. */
typedef void (*varo_address_list_callback)(void *arg, int status, const varo_address_list *list);

/* Every address of a name for family AF_INET, AF_INET6 or AF_UNSPEC (both),
 * from DNS, with the TTL of each address and of each CNAME step: a numeric
 * literal at once (TTL 0, no chain), else varo_query with
 * VARO_QUERY_SEARCH for each family at once. The hosts database is not
 * read (its entries have no TTL). When the families' searches end at
 * different candidates, the list holds those of the candidate tried first,
 * as varo_get_addresses would. Statuses as varo_get_addresses: VARO_OK,
 * VARO_ERR_NOT_FOUND and VARO_ERR_NO_DATA (every family answered so),
 * VARO_ERR_TIMEOUT, VARO_ERR_CONN_REFUSED, VARO_ERR_SERVER_FAIL,
 * VARO_ERR_REFUSED, VARO_ERR_BAD_RESPONSE (no family's answer was of use),
 * VARO_ERR_BAD_NAME, VARO_ERR_NOT_IMPL (family), VARO_ERR_NO_MEMORY,
 * VARO_ERR_DESTROYED, VARO_ERR_CANCELLED, VARO_ERR_FD_LIMIT, VARO_ERR_BUSY.
 * One lookup, as for varo_query; the callback runs exactly once, possibly
 * before the call returns; a null callback starts nothing. */
VARO_API void varo_get_address_list(varo_channel *channel, const char *name, int family,
                                    varo_address_list_callback callback, void *arg);

/* ------------------------------------------------------------------------
 * Statistics and trace, for daemons that log or export metrics. */

/* What one server of the channel saw. */
typedef struct varo_server_stats {
  uint64_t tries;    /* tries sent to it, both transports */
  uint64_t answers;  /* answers from it, whatever their rcode, a truncated one included */
  uint64_t failures; /* tries it let pass their deadline, refused, or failed over TCP */
  uint32_t rtt_ms;   /* smoothed round-trip time of its answers (7/8 old + 1/8 new); 0 before any */
} varo_server_stats;

#define VARO_STATS_SERVERS 16 /* servers reported; a channel with more reports its first 16 */

typedef struct varo_stats {
  uint64_t udp_queries;   /* tries sent over UDP */
  uint64_t tcp_queries;   /* tries queued on a TCP connection */
  uint64_t answers;       /* answers taken (an error rcode that moves the query on included; a truncated one not) */
  uint64_t timeouts;      /* tries that passed their deadline */
  uint64_t retries;       /* tries after a query's first */
  uint64_t tcp_fallbacks; /* queries moved to TCP by a truncated answer */
  uint64_t truncations;   /* truncated or over-long UDP answers received */
  uint64_t dropped;       /* packets matched to no try, or asking another question: forged or stray */
  int server_count;       /* entries of servers filled */
  varo_server_stats servers[VARO_STATS_SERVERS];
  /* The answer cache (varo_set_cache) and shared queries (VARO_FLAG_COALESCE). */
  uint64_t cache_hits;      /* queries answered from the cache */
  uint64_t cache_misses;    /* queries the cache was asked for and did not hold (or held expired) */
  uint64_t cache_evictions; /* entries dropped to stay under the byte bound */
  uint64_t cache_entries;   /* entries held now */
  uint64_t cache_bytes;     /* bytes the cache holds now, its index included */
  uint64_t joined_lookups;  /* queries that waited on one in flight instead of sending */
} varo_stats;

/* Copies the channel's counters, since it was made, into *stats: at most
 * size bytes of the record (pass sizeof(varo_stats); a smaller size from an
 * older header gets the fields it knows). VARO_OK; VARO_ERR_BAD_QUERY for a
 * null channel or stats; VARO_ERR_BUSY from a socket or trace callback. */
VARO_API int varo_get_stats(varo_channel *channel, varo_stats *stats, size_t size);

/* One finished try, as the trace callback is told of it. */
typedef struct varo_trace {
  int server;       /* index in the channel's server list */
  int via_tcp;      /* 1 over TCP, 0 over UDP */
  uint16_t id;      /* the identifier it carried on the wire */
  int rtt_ms;       /* from its sending to its end */
  int outcome;      /* VARO_OK (answered), VARO_ERR_TIMEOUT, VARO_ERR_CONN_REFUSED (refused or no
                       connection), VARO_ERR_REFUSED/VARO_ERR_SERVER_FAIL/VARO_ERR_NOT_IMPL (the
                       server's rcode), or VARO_ERR_BAD_RESPONSE (truncated: asked again over TCP) */
} varo_trace;

typedef void (*varo_trace_callback)(void *arg, const varo_trace *trace);

/* Sets (or, with a null callback, clears) the channel's trace callback,
 * called once per finished try, at the moment it ends, inside the varo call
 * that ended it. Like the socket callback it must not call into the
 * channel (such calls get VARO_ERR_BUSY). VARO_OK; VARO_ERR_BAD_QUERY for a
 * null channel; VARO_ERR_BUSY from a socket or trace callback. */
VARO_API int varo_set_trace_callback(varo_channel *channel, varo_trace_callback callback, void *arg);

/* The answer cache, per channel, off by default. With max_bytes > 0 it is
 * on (or its bounds change; entries past a smaller bound are evicted, least
 * recently used first); 0 turns it off and frees it. Every query a lookup
 * sends (record, search steps, host and address lookups, varo_query) is
 * served from it while an entry lives; varo_submit never is, nor is its
 * answer kept. Kept: a whole answer (no TC) to the same question with
 * NOERROR and records, for their lowest TTL; NOERROR without records or
 * NXDOMAIN, for the lower of the authority SOA's TTL and MINIMUM (no SOA,
 * not kept). That lifetime is clamped to [min_ttl, max_ttl] seconds, and 0
 * keeps nothing (so max_ttl 0 keeps nothing). A SERVFAIL, a time-out or
 * any answer the engine did not match to its query is never kept, nor
 * anything under VARO_FLAG_ACCEPT_ANY_ANSWER. A served answer is a copy
 * with its TTLs lowered by its age in whole seconds and the identifier of
 * the query asked; its callback runs from the completion list as any
 * immediate result does. VARO_OK; VARO_ERR_BAD_QUERY for a null channel;
 * VARO_ERR_NO_MEMORY (the cache stays off); VARO_ERR_BUSY from a socket or
 * trace callback; VARO_ERR_DESTROYED while the channel is torn down. */
VARO_API int varo_set_cache(varo_channel *channel, size_t max_bytes, unsigned min_ttl, unsigned max_ttl);

/* Drops the cache's entries for name (any case, every type and class), or
 * every entry with a null name. VARO_OK (also with the cache off); the
 * query builder's status for a name it cannot encode; VARO_ERR_BAD_QUERY
 * for a null channel; VARO_ERR_BUSY from a socket or trace callback. */
VARO_API int varo_cache_flush(varo_channel *channel, const char *name);

/* ------------------------------------------------------------------------
 * The earlier, unprefixed type names, kept for existing callers. Define
 * VARO_NO_SHORT_NAMES before including this header to leave them out, so
 * that a program may use these names for its own types. */
#ifndef VARO_NO_SHORT_NAMES
typedef varo_sort_entry sort_entry;
typedef varo_query_callback query_callback;
typedef varo_host_callback host_callback;
typedef varo_addrinfo_callback addrinfo_callback;
typedef varo_reply_callback reply_callback;
typedef varo_address_list_callback address_list_callback;
#endif

#ifdef __cplusplus
}
#endif

#endif /* VARO_H */
