// varo::asio::resolver: name lookups for programs on standalone Asio
// (<asio.hpp>, Debian libasio-dev), with no thread: the channel's sockets
// are watched with posix::stream_descriptor and its deadlines with one
// steady_timer, all on the resolver's executor (docs/cpp.md).
//
// Every operation completes exactly once, never inside the call that
// starts it (the completion is posted to the handler's executor), with a
// std::error_code of varo::category(). Per-operation cancellation (a bound
// cancellation slot, as use_awaitable's operator|| and parallel_group bind)
// and cancel() end operations with varo::errc::cancelled; destroying the
// resolver ends them with varo::errc::destroyed. The resolver is used from
// its executor's thread only (one io_context run by one thread).
#ifndef VARO_ASIO_HPP
#define VARO_ASIO_HPP

#include "varo.hpp"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <poll.h>

#include <chrono>
#include <memory>
#include <unordered_map>

namespace varo {
namespace asio {

class resolver {
 public:
  using executor_type = ::asio::any_io_executor;

  // From a channel made with varo::channel::create; the resolver takes it
  // over and sets its socket callback.
  resolver(const executor_type &executor, channel owned)
      : state_(std::make_shared<state>(executor, std::move(owned))) {
    state_->channel.set_socket_watcher(state_.get());
  }
  resolver(::asio::io_context &context, channel owned) : resolver(context.get_executor(), std::move(owned)) {}

  resolver(const resolver &) = delete;
  resolver &operator=(const resolver &) = delete;
  // Ends every outstanding operation with errc::destroyed (posted) and
  // closes the channel's sockets.
  ~resolver() {
    state_->destroying = true;
    state_->channel.reset();
    state_->timer.cancel();
  }

  executor_type get_executor() const noexcept { return state_->executor; }
  varo_channel *native_handle() const noexcept { return state_->channel.get(); }

  // Addresses of a name, with TTLs: completion void(std::error_code,
  // varo::addresses). family AF_UNSPEC (both), AF_INET or AF_INET6.
  template <class Token>
  auto async_resolve(std::string_view name, int family, Token &&token) {
    return ::asio::async_initiate<Token, void(std::error_code, varo::addresses)>(
        [this](auto handler, std::string n, int f) {
          start<varo::addresses>(std::move(handler), [&](auto *op, auto on_done) {
            state_->channel.resolve(n, f, [op, on_done](std::error_code ec, varo::addresses a) {
              on_done(op, ec, std::move(a));
            });
          });
        },
        token, std::string(name), family);
  }
  template <class Token>
  auto async_resolve(std::string_view name, Token &&token) {
    return async_resolve(name, AF_UNSPEC, std::forward<Token>(token));
  }

  // One name and type, class IN: completion void(std::error_code,
  // varo::reply), the reply an owning copy (empty when none came).
  template <class Token>
  auto async_query(std::string_view name, int type, Token &&token, int flags = 0) {
    return ::asio::async_initiate<Token, void(std::error_code, varo::reply)>(
        [this](auto handler, std::string n, int t, int fl) {
          start<varo::reply>(std::move(handler), [&](auto *op, auto on_done) {
            state_->channel.query(
                n, t,
                [op, on_done](std::error_code ec, varo::reply_view view) {
                  on_done(op, ec, view ? view.copy() : varo::reply());
                },
                fl);
          });
        },
        token, std::string(name), type, flags);
  }

  // Ends every outstanding operation with errc::cancelled.
  void cancel() noexcept {
    state_->channel.cancel_all();
    state_->schedule();
  }
  // Limits the whole life of each operation started afterwards (0: none).
  std::error_code set_limit(std::chrono::milliseconds limit) noexcept {
    return state_->channel.set_default_limit(static_cast<int>(limit.count()));
  }

 private:
  // One watched socket. Shared with its pending waits, which find it closed
  // when varo has let go of the descriptor meanwhile.
  struct watched_socket {
    ::asio::posix::stream_descriptor descriptor;
    bool want_read = false, want_write = false;
    bool reading = false, writing = false;
    bool open = true;
    explicit watched_socket(const executor_type &executor) : descriptor(executor) {}
  };

  struct state final : varo::socket_watcher, std::enable_shared_from_this<state> {
    state(const executor_type &e, channel c) : executor(e), channel(std::move(c)), timer(e) {}
    ~state() {
      for (auto &entry : watches) drop(*entry.second);
    }

    executor_type executor;
    varo::channel channel;
    ::asio::steady_timer timer;
    std::unordered_map<int, std::shared_ptr<watched_socket>> watches;
    bool round_posted = false;
    bool destroying = false;

    // The descriptor stays varo's: released, never closed here.
    static void drop(watched_socket &w) {
      w.open = false;
      ::asio::error_code ignored;
      w.descriptor.cancel(ignored);
      (void)w.descriptor.release();
    }

    // From inside varo's calls: register and wait, or let go; no varo call.
    void watch(int fd, bool want_read, bool want_write) override {
      auto found = watches.find(fd);
      if (!want_read && !want_write) {
        if (found != watches.end()) {
          drop(*found->second);
          watches.erase(found);
        }
        return;
      }
      if (found == watches.end()) {
        auto fresh = std::make_shared<watched_socket>(executor);
        // A descriptor the reactor refuses is not watched: its queries time out.
        std::error_code ec;
        fresh->descriptor.assign(fd, ec);
        if (ec) return;
        found = watches.emplace(fd, std::move(fresh)).first;
      }
      auto w = found->second;
      w->want_read = want_read;
      w->want_write = want_write;
      arm(w, fd);
    }

    void arm(const std::shared_ptr<watched_socket> &w, int fd) {
      std::weak_ptr<state> self = shared_from_this();
      if (w->want_read && !w->reading) {
        w->reading = true;
        w->descriptor.async_wait(::asio::posix::descriptor_base::wait_read, [self, w, fd](std::error_code ec) {
          w->reading = false;
          auto s = self.lock();
          if (!s || !w->open || ec) return;
          s->ready(w, fd, true);
        });
      }
      if (w->want_write && !w->writing) {
        w->writing = true;
        w->descriptor.async_wait(::asio::posix::descriptor_base::wait_write, [self, w, fd](std::error_code ec) {
          w->writing = false;
          auto s = self.lock();
          if (!s || !w->open || ec) return;
          s->ready(w, fd, false);
        });
      }
    }

    // varo handles a bounded number of reads or writes per call, and the
    // reactor reports only changes of readiness: while the socket is still
    // ready, hand it over again from a fresh handler.
    void ready(const std::shared_ptr<watched_socket> &w, int fd, bool readable) {
      channel.process_socket(fd, readable, !readable);
      schedule();
      if (!w->open) return;
      pollfd p{fd, static_cast<short>(readable ? POLLIN : POLLOUT), 0};
      bool still = ::poll(&p, 1, 0) == 1 && (p.revents & (readable ? POLLIN : POLLOUT));
      if (!still || !(readable ? w->want_read : w->want_write)) {
        arm(w, fd);
        return;
      }
      (readable ? w->reading : w->writing) = true;
      std::weak_ptr<state> self = shared_from_this();
      ::asio::post(executor, [self, w, fd, readable] {
        (readable ? w->reading : w->writing) = false;
        auto s = self.lock();
        if (s && w->open) s->ready(w, fd, readable);
      });
    }

    // A round (deadlines, then what to send and how long to wait) once the
    // present handler returns; several requests share one round.
    void schedule() {
      if (round_posted || destroying) return;
      round_posted = true;
      std::weak_ptr<state> self = shared_from_this();
      ::asio::post(executor, [self] {
        if (auto s = self.lock()) {
          s->round_posted = false;
          if (!s->destroying) s->round();
        }
      });
    }

    void round() {
      channel.process_timeouts();
      int ms = channel.wait_ms(-1);
      if (ms < 0) {
        timer.cancel();
        return;
      }
      if (ms == 0) {
        schedule();
        return;
      }
      timer.expires_after(std::chrono::milliseconds(ms));
      std::weak_ptr<state> self = shared_from_this();
      timer.async_wait([self](std::error_code ec) {
        auto s = self.lock();
        if (s && !ec && !s->destroying) s->round();
      });
    }
  };

  // An operation in flight: its handler, the work that keeps the handler's
  // executor busy, and its lookup for cancellation.
  template <class Handler, class Result>
  struct operation {
    Handler handler;
    ::asio::executor_work_guard<::asio::associated_executor_t<Handler, executor_type>> work;
    varo::lookup lookup;
    bool starting = true;
    bool done = false;

    executor_type io;

    operation(Handler h, const executor_type &e)
        : handler(std::move(h)), work(::asio::get_associated_executor(handler, e)), io(e) {}

    // Exactly once, as Asio's own objects complete: posted to the resolver's
    // executor, and from there dispatched to the handler's. A handler with
    // an executor of its own that may run inline (use_future's) thus runs
    // on this thread, not on the system executor's threads.
    void complete(std::error_code ec, Result value) {
      auto slot = ::asio::get_associated_cancellation_slot(handler);
      if (slot.is_connected()) slot.clear();
      ::asio::post(io, [h = std::move(handler), w = std::move(work), io = io, ec, v = std::move(value)]() mutable {
        auto executor = ::asio::get_associated_executor(h, io);
        ::asio::dispatch(executor, [h = std::move(h), ec, v = std::move(v)]() mutable { h(ec, std::move(v)); });
        w.reset();
      });
    }
  };

  template <class Result, class Handler, class Begin>
  void start(Handler handler, Begin begin) {
    using op_type = operation<Handler, Result>;
    auto *op = new op_type(std::move(handler), state_->executor);
    auto on_done = [](op_type *o, std::error_code ec, Result value) {
      o->done = true;
      o->complete(ec, std::move(value));
      if (!o->starting) delete o;
    };
    begin(op, on_done);
    op->starting = false;
    if (op->done) {
      delete op;
      return;
    }
    op->lookup = varo::lookup(state_->channel.get(), varo_last_lookup(state_->channel.get()));
    auto slot = ::asio::get_associated_cancellation_slot(op->handler);
    if (slot.is_connected()) {
      std::weak_ptr<state> self = state_;
      // Posted: the cancellation ends the operation, which clears this slot,
      // and the handler must not be destroyed while it runs.
      slot.assign([self, id = op->lookup](::asio::cancellation_type) {
        if (auto s = self.lock())
          ::asio::post(s->executor, [self, id] {
            if (auto again = self.lock()) {
              if (again->destroying) return;
              (void)id.cancel();
              again->schedule();
            }
          });
      });
    }
    state_->schedule();
  }

  std::shared_ptr<state> state_;
};

}  // namespace asio
}  // namespace varo

#endif  // VARO_ASIO_HPP
