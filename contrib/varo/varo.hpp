// varo for C++17: the C interface of varo.h with owned channels, callables
// for callbacks, std::error_code statuses and value results (docs/cpp.md).
//
// Header only, over the C calls alone. Every lookup reports exactly once,
// through the callable it was given, possibly before the starting call
// returns; the channel's rules for callbacks hold unchanged (a callable may
// start and cancel lookups; it must not drive the channel's loop). Views
// passed to a callable (reply_view, record_view, their string_views) point
// into the library's reply and are valid only while it runs; copy() makes
// an owning reply. This layer allocates with the standard allocator: a
// shortage while a lookup starts throws std::bad_alloc from the starting
// call, before anything is started; one while building the values handed to
// a callable cannot pass through the library's frames and calls
// std::terminate. The library's own shortages arrive as errc::no_memory. A
// callable must not throw either, for the same reason.
#ifndef VARO_HPP
#define VARO_HPP

#include "varo.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#ifndef _WIN32
#include <arpa/inet.h>
#include <sys/socket.h>
#endif

namespace varo {

// ---------------------------------------------------------------------------
// Statuses as std::error_code: the values of varo.h's statuses, with the
// texts of varo_strerror.

enum class errc {
  no_data = VARO_ERR_NO_DATA,
  format = VARO_ERR_FORMAT,
  server_fail = VARO_ERR_SERVER_FAIL,
  not_found = VARO_ERR_NOT_FOUND,
  not_impl = VARO_ERR_NOT_IMPL,
  refused = VARO_ERR_REFUSED,
  bad_query = VARO_ERR_BAD_QUERY,
  bad_name = VARO_ERR_BAD_NAME,
  bad_family = VARO_ERR_BAD_FAMILY,
  bad_response = VARO_ERR_BAD_RESPONSE,
  conn_refused = VARO_ERR_CONN_REFUSED,
  timeout = VARO_ERR_TIMEOUT,
  eof = VARO_ERR_EOF,
  file = VARO_ERR_FILE,
  no_memory = VARO_ERR_NO_MEMORY,
  destroyed = VARO_ERR_DESTROYED,
  cancelled = VARO_ERR_CANCELLED,
  fd_limit = VARO_ERR_FD_LIMIT,
  busy = VARO_ERR_BUSY,
};

namespace detail {
class status_category final : public std::error_category {
 public:
  const char *name() const noexcept override { return "varo"; }
  std::string message(int status) const override { return varo_strerror(status); }
};
}  // namespace detail

// One object for the program: categories compare by address.
inline const std::error_category &category() noexcept {
  static const detail::status_category instance;
  return instance;
}

inline std::error_code make_error_code(errc value) noexcept {
  return std::error_code(static_cast<int>(value), category());
}

// A status of varo.h as an error_code; VARO_OK is the empty one
// (std::error_code()), so that it compares equal to "no error".
inline std::error_code to_error_code(int status) noexcept {
  return status == VARO_OK ? std::error_code() : std::error_code(status, category());
}

}  // namespace varo

namespace std {
template <>
struct is_error_code_enum<varo::errc> : true_type {};
}  // namespace std

namespace varo {

// A value or the error that stopped it; C++17 has no std::expected.
template <class T>
class result {
 public:
  result(T value) : value_(std::move(value)) {}  // NOLINT: implicit, as a return value
  result(std::error_code error) : error_(error) {}  // NOLINT
  explicit operator bool() const noexcept { return value_.has_value(); }
  bool has_value() const noexcept { return value_.has_value(); }
  std::error_code error() const noexcept { return error_; }
  // Only with has_value().
  T &value() & { return *value_; }
  T &&value() && { return std::move(*value_); }
  T &operator*() & { return *value_; }
  T *operator->() { return &*value_; }

 private:
  std::optional<T> value_;
  std::error_code error_;
};

// ---------------------------------------------------------------------------
// Values.

// One address, with the TTL of the record that gave it (0 for a literal or
// a hosts entry).
struct address {
  int family = 0;                      // AF_INET or AF_INET6
  std::array<unsigned char, 16> bytes{};  // network order; the first 4 for AF_INET
  std::uint32_t ttl = 0;

  std::string to_string() const {
    char text[64] = "";
    inet_ntop(family, bytes.data(), text, sizeof text);
    return text;
  }
  friend bool operator==(const address &a, const address &b) {
    return a.family == b.family && a.bytes == b.bytes && a.ttl == b.ttl;
  }
  friend bool operator!=(const address &a, const address &b) { return !(a == b); }
};

// One CNAME record the answer went through: name is an alias of target.
struct cname_step {
  std::string name;
  std::string target;
  std::uint32_t ttl = 0;
};

// The addresses of a name, IPv6 first and then IPv4, with its canonical name
// and the CNAME steps that led there.
class addresses {
 public:
  using value_type = address;
  using const_iterator = std::vector<address>::const_iterator;

  addresses() = default;
  explicit addresses(const varo_address_list &list) : canonical_name_(list.name ? list.name : "") {
    list_.reserve(list.count);
    for (std::size_t i = 0; i < list.count; i++) {
      address a;
      a.family = list.addresses[i].family;
      std::memcpy(a.bytes.data(), list.addresses[i].address, a.bytes.size());
      a.ttl = list.addresses[i].ttl;
      list_.push_back(a);
    }
    for (std::size_t i = 0; i < list.chain_count; i++)
      chain_.push_back({list.chain[i].name, list.chain[i].target, list.chain[i].ttl});
  }

  std::size_t size() const noexcept { return list_.size(); }
  bool empty() const noexcept { return list_.empty(); }
  const address &operator[](std::size_t i) const { return list_[i]; }
  const_iterator begin() const noexcept { return list_.begin(); }
  const_iterator end() const noexcept { return list_.end(); }
  const std::string &canonical_name() const noexcept { return canonical_name_; }
  const std::vector<cname_step> &chain() const noexcept { return chain_; }

 private:
  std::string canonical_name_;
  std::vector<address> list_;
  std::vector<cname_step> chain_;
};

// A host entry (varo_host_by_name, varo_host_by_address), copied.
struct host_entry {
  std::string name;
  std::vector<std::string> aliases;
  int family = 0;
  std::vector<address> addresses;  // TTL 0: a host entry carries none

  explicit host_entry(const struct hostent &host) : name(host.h_name ? host.h_name : ""), family(host.h_addrtype) {
    for (char **alias = host.h_aliases; alias && *alias; alias++) aliases.emplace_back(*alias);
    std::size_t length = host.h_length > 16 ? 16 : static_cast<std::size_t>(host.h_length);
    for (char **a = host.h_addr_list; a && *a; a++) {
      address value;
      value.family = family;
      std::memcpy(value.bytes.data(), *a, length);
      addresses.push_back(value);
    }
  }
  host_entry() = default;
};

// ---------------------------------------------------------------------------
// Typed records. Each type is a template over its text: std::string_view in
// the views lent to a callback, std::string in an owning copy.

namespace records {
template <class S>
struct a {
  std::array<unsigned char, 4> address;
};
template <class S>
struct aaaa {
  std::array<unsigned char, 16> address;
};
template <class S>
struct name {  // NS, CNAME, DNAME, PTR
  S target;
};
template <class S>
struct mx {
  std::uint16_t preference;
  S exchange;
};
template <class S>
struct txt {
  std::vector<S> strings;  // each may hold any byte
};
template <class S>
struct soa {
  S mname, rname;
  std::uint32_t serial, refresh, retry, expire, minimum;
};
template <class S>
struct srv {
  std::uint16_t priority, weight, port;
  S target;
};
template <class S>
struct caa {
  std::uint8_t flags;
  S tag, value;
};
template <class S>
struct other {  // any other type: the data as on the wire
  S rdata;
};
}  // namespace records

template <class S>
using basic_record_data = std::variant<records::a<S>, records::aaaa<S>, records::name<S>, records::mx<S>,
                                       records::txt<S>, records::soa<S>, records::srv<S>, records::caa<S>,
                                       records::other<S>>;

template <class S>
struct basic_record {
  S name;  // owner, dotted, without the final dot
  std::uint16_t type = 0;
  std::uint16_t dns_class = 0;
  std::uint32_t ttl = 0;
  basic_record_data<S> data;
};

using record_view = basic_record<std::string_view>;
using record = basic_record<std::string>;

namespace detail {
inline std::string_view text(const char *s) { return s ? std::string_view(s) : std::string_view(); }
inline std::string_view bytes(const unsigned char *data, std::size_t length) {
  return std::string_view(reinterpret_cast<const char *>(data), length);
}
inline std::string_view bytes(const varo_bytes &b) { return bytes(b.data, b.length); }

inline record_view view_of(const varo_record &r) {
  namespace rc = records;
  using sv = std::string_view;
  record_view v{text(r.name), r.type, r.dns_class, r.ttl, rc::other<sv>{bytes(r.rdata, r.rdata_length)}};
  switch (r.type) {
    case 1: {
      rc::a<sv> d{};
      std::memcpy(d.address.data(), r.data.a.address, 4);
      v.data = d;
      break;
    }
    case 28: {
      rc::aaaa<sv> d{};
      std::memcpy(d.address.data(), r.data.aaaa.address, 16);
      v.data = d;
      break;
    }
    case 2: case 5: case 12: case 39:
      if (r.data.name.target) v.data = rc::name<sv>{text(r.data.name.target)};
      break;
    case 15:
      if (r.data.mx.exchange) v.data = rc::mx<sv>{r.data.mx.preference, text(r.data.mx.exchange)};
      break;
    case 16: {
      rc::txt<sv> d;
      for (std::size_t i = 0; i < r.data.txt.count; i++) d.strings.push_back(bytes(r.data.txt.strings[i]));
      v.data = std::move(d);
      break;
    }
    case 6:
      if (r.data.soa.mname)
        v.data = rc::soa<sv>{text(r.data.soa.mname), text(r.data.soa.rname), r.data.soa.serial, r.data.soa.refresh,
                             r.data.soa.retry,        r.data.soa.expire,       r.data.soa.minimum};
      break;
    case 33:
      if (r.data.srv.target)
        v.data = rc::srv<sv>{r.data.srv.priority, r.data.srv.weight, r.data.srv.port, text(r.data.srv.target)};
      break;
    case 257:
      if (r.data.caa.tag.data)
        v.data = rc::caa<sv>{r.data.caa.flags, bytes(r.data.caa.tag), bytes(r.data.caa.value)};
      break;
    default:
      break;
  }
  return v;
}

inline std::string own(std::string_view s) { return std::string(s); }

inline record copy_of(const record_view &v) {
  namespace rc = records;
  record r{own(v.name), v.type, v.dns_class, v.ttl, rc::other<std::string>{}};
  r.data = std::visit(
      [](const auto &d) -> basic_record_data<std::string> {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, rc::a<std::string_view>>) return rc::a<std::string>{d.address};
        else if constexpr (std::is_same_v<T, rc::aaaa<std::string_view>>) return rc::aaaa<std::string>{d.address};
        else if constexpr (std::is_same_v<T, rc::name<std::string_view>>) return rc::name<std::string>{own(d.target)};
        else if constexpr (std::is_same_v<T, rc::mx<std::string_view>>)
          return rc::mx<std::string>{d.preference, own(d.exchange)};
        else if constexpr (std::is_same_v<T, rc::txt<std::string_view>>)
          return rc::txt<std::string>{std::vector<std::string>(d.strings.begin(), d.strings.end())};
        else if constexpr (std::is_same_v<T, rc::soa<std::string_view>>)
          return rc::soa<std::string>{own(d.mname), own(d.rname), d.serial, d.refresh, d.retry, d.expire, d.minimum};
        else if constexpr (std::is_same_v<T, rc::srv<std::string_view>>)
          return rc::srv<std::string>{d.priority, d.weight, d.port, own(d.target)};
        else if constexpr (std::is_same_v<T, rc::caa<std::string_view>>)
          return rc::caa<std::string>{d.flags, own(d.tag), own(d.value)};
        else
          return rc::other<std::string>{own(d.rdata)};
      },
      v.data);
  return r;
}
}  // namespace detail

// An answer, owned.
struct reply {
  int rcode = 0;
  bool aa = false, tc = false, ad = false;
  std::string question_name;
  std::uint16_t question_type = 0;
  std::vector<record> answer, authority, additional;
};

// An answer lent to a callback: records are read as views on demand. It may
// be empty (no answer came, or it did not parse): test it before use.
class reply_view {
 public:
  explicit reply_view(const varo_reply *r) noexcept : reply_(r) {}

  explicit operator bool() const noexcept { return reply_ != nullptr; }
  const varo_reply &c_reply() const noexcept { return *reply_; }
  int rcode() const noexcept { return reply_->rcode; }
  std::string_view question_name() const noexcept { return detail::text(reply_->question_name); }
  std::vector<record_view> answer() const { return section(reply_->answer, reply_->answer_count); }
  std::vector<record_view> authority() const { return section(reply_->authority, reply_->authority_count); }
  std::vector<record_view> additional() const { return section(reply_->additional, reply_->additional_count); }

  reply copy() const {
    reply r;
    r.rcode = reply_->rcode;
    r.aa = reply_->aa != 0;
    r.tc = reply_->tc != 0;
    r.ad = reply_->ad != 0;
    r.question_name = std::string(question_name());
    r.question_type = reply_->question_type;
    for (const auto &v : answer()) r.answer.push_back(detail::copy_of(v));
    for (const auto &v : authority()) r.authority.push_back(detail::copy_of(v));
    for (const auto &v : additional()) r.additional.push_back(detail::copy_of(v));
    return r;
  }

 private:
  static std::vector<record_view> section(const varo_record *records, std::size_t count) {
    std::vector<record_view> out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; i++) out.push_back(detail::view_of(records[i]));
    return out;
  }
  const varo_reply *reply_;
};

// ---------------------------------------------------------------------------
// Channels.

// Settings beyond the machine's: each one given replaces its source's.
// Ports are in host order; servers is a list as VARO_SET_SERVER_LIST reads it
// ("127.0.0.1:5353, ::1").
struct options {
  std::optional<int> flags, timeout, tries, ndots;
  std::optional<std::uint16_t> udp_port, tcp_port;
  std::optional<std::string> servers;
  std::optional<std::vector<std::string>> domains;
  std::optional<std::string> lookup_order;
};

// The handle of one started lookup. It does not own the lookup: once it
// has reported, cancel() and limit() return errc::not_found.
class lookup {
 public:
  lookup() = default;
  lookup(varo_channel *channel, std::uint64_t id) noexcept : channel_(channel), id_(id) {}
  std::uint64_t id() const noexcept { return id_; }
  // Ends the lookup with errc::cancelled, through its callable, before this
  // returns (from inside a callable, once that callable's call delivers).
  std::error_code cancel() const noexcept {
    return id_ ? to_error_code(varo_cancel(channel_, id_)) : make_error_code(errc::not_found);
  }
  // Limits the lookup's whole life to milliseconds from now (errc::timeout).
  std::error_code limit(int milliseconds) const noexcept {
    return id_ ? to_error_code(varo_set_lookup_limit(channel_, id_, milliseconds))
               : make_error_code(errc::not_found);
  }

 private:
  varo_channel *channel_ = nullptr;
  std::uint64_t id_ = 0;  // 0: it ended inside the starting call
};

// Told of each change of a channel's sockets, from inside the channel's
// calls: register, update or (both false) deregister fd, and return without
// calling into the channel. A loop adapter implements this one function.
class socket_watcher {
 public:
  virtual void watch(int fd, bool want_read, bool want_write) = 0;

 protected:
  ~socket_watcher() = default;
};

namespace detail {
// The callable of one lookup, on the heap from its start to its one report.
template <class F>
struct call {
  F f;
  static call *make(F &&f) { return new call{std::move(f)}; }
};

template <class F>
void on_address_list(void *arg, int status, const varo_address_list *list) noexcept {
  auto *c = static_cast<call<F> *>(arg);
  F f = std::move(c->f);
  delete c;
  if (status == VARO_OK && list) f(std::error_code(), addresses(*list));
  else f(to_error_code(status), addresses());
}

template <class F>
void on_reply(void *arg, int status, const varo_reply *r) noexcept {
  auto *c = static_cast<call<F> *>(arg);
  F f = std::move(c->f);
  delete c;
  f(to_error_code(status), reply_view(r));
}

template <class F>
void on_host(void *arg, int status, struct hostent *host) noexcept {
  auto *c = static_cast<call<F> *>(arg);
  F f = std::move(c->f);
  delete c;
  if (status == VARO_OK && host) f(std::error_code(), host_entry(*host));
  else f(to_error_code(status), host_entry());
}

inline void on_socket(void *arg, int fd, int want_read, int want_write) noexcept {
  static_cast<socket_watcher *>(arg)->watch(fd, want_read != 0, want_write != 0);
}
}  // namespace detail

// Owns one varo_channel; move-only. The destructor shuts it down, which ends
// every outstanding lookup with errc::destroyed.
class channel {
 public:
  channel() = default;
  explicit channel(varo_channel *adopted) noexcept : channel_(adopted) {}
  channel(channel &&other) noexcept : channel_(std::exchange(other.channel_, nullptr)) {}
  channel &operator=(channel &&other) noexcept {
    if (this != &other) {
      reset();
      channel_ = std::exchange(other.channel_, nullptr);
    }
    return *this;
  }
  channel(const channel &) = delete;
  channel &operator=(const channel &) = delete;
  ~channel() { reset(); }

  // varo_init_ex with the settings given (the machine's for the rest).
  static result<channel> create(const options &o = {}) {
    varo_options c{};
    int mask = 0;
    if (o.flags) c.flags = *o.flags, mask |= VARO_SET_FLAGS;
    if (o.timeout) c.timeout = *o.timeout, mask |= VARO_SET_TIMEOUT;
    if (o.tries) c.tries = *o.tries, mask |= VARO_SET_TRIES;
    if (o.ndots) c.ndots = *o.ndots, mask |= VARO_SET_NDOTS;
    if (o.udp_port) c.udp_port = htons(*o.udp_port), mask |= VARO_SET_UDP_PORT;
    if (o.tcp_port) c.tcp_port = htons(*o.tcp_port), mask |= VARO_SET_TCP_PORT;
    if (o.servers) c.server_list = o.servers->c_str(), mask |= VARO_SET_SERVER_LIST;
    std::vector<const char *> domains;
    if (o.domains) {
      for (const auto &d : *o.domains) domains.push_back(d.c_str());
      c.domains = domains.data();
      c.domain_count = static_cast<int>(domains.size());
      mask |= VARO_SET_DOMAINS;
    }
    if (o.lookup_order) c.lookup_order = o.lookup_order->c_str(), mask |= VARO_SET_LOOKUPS;
    varo_channel *made = nullptr;
    int status = varo_init_ex(&made, &c, mask);
    if (status != VARO_OK) return to_error_code(status);
    return channel(made);
  }

  varo_channel *get() const noexcept { return channel_; }
  varo_channel *release() noexcept { return std::exchange(channel_, nullptr); }
  void reset() noexcept {
    if (channel_) varo_shutdown(std::exchange(channel_, nullptr));
  }
  explicit operator bool() const noexcept { return channel_ != nullptr; }

  // Addresses of a name from DNS, with TTLs (varo_get_address_list):
  // f(std::error_code, varo::addresses).
  template <class F>
  lookup resolve(std::string_view name, int family, F &&f) {
    using C = std::decay_t<F>;
    return started([&] {
      varo_get_address_list(channel_, std::string(name).c_str(), family, &detail::on_address_list<C>,
                            detail::call<C>::make(C(std::forward<F>(f))));
    });
  }

  // One name and type, parsed (varo_query): f(std::error_code,
  // varo::reply_view). The view lives while f runs; it is set whenever an
  // answer came and parsed (with errc::not_found and errc::no_data too).
  template <class F>
  lookup query(std::string_view name, int type, F &&f, int flags = 0, int dns_class = 1) {
    using C = std::decay_t<F>;
    return started([&] {
      varo_query(channel_, std::string(name).c_str(), dns_class, type, flags, &detail::on_reply<C>,
                 detail::call<C>::make(C(std::forward<F>(f))));
    });
  }

  // A host entry through the lookup order (varo_host_by_name):
  // f(std::error_code, varo::host_entry).
  template <class F>
  lookup host_by_name(std::string_view name, int family, F &&f) {
    using C = std::decay_t<F>;
    return started([&] {
      varo_host_by_name(channel_, std::string(name).c_str(), family, &detail::on_host<C>,
                        detail::call<C>::make(C(std::forward<F>(f))));
    });
  }

  void cancel_all() noexcept { varo_cancel_all(channel_); }
  // The default limit for lookups started afterwards; 0 for none.
  std::error_code set_default_limit(int milliseconds) noexcept {
    return to_error_code(varo_set_lookup_limit(channel_, 0, milliseconds));
  }

  // Loop integration (varo.h, "Driving a channel from any event loop"). The
  // watcher must outlive the channel or be cleared (nullptr) first.
  std::error_code set_socket_watcher(socket_watcher *watcher) noexcept {
    return to_error_code(watcher ? varo_set_socket_callback(channel_, &detail::on_socket, watcher)
                                 : varo_set_socket_callback(channel_, nullptr, nullptr));
  }
  void process_socket(int fd, bool readable, bool writable) noexcept {
    varo_process_socket(channel_, fd, readable, writable);
  }
  void process_timeouts() noexcept { varo_process_timeouts(channel_); }
  int wait_ms(int max_ms = -1) noexcept { return varo_wait_ms(channel_, max_ms); }

 private:
  // Runs start, which hands the callable over to the library: from then on
  // the library reports to it exactly once, even on failure to start.
  template <class Start>
  lookup started(Start &&start) {
    start();
    return lookup(channel_, varo_last_lookup(channel_));
  }

  varo_channel *channel_ = nullptr;
};

}  // namespace varo

#endif  // VARO_HPP
