// Reload: the configuration read afresh and swapped in whole. Queries keep
// the server indexes and skip marks of the list they started on, so the
// replaced configuration keeps its own engine ("retired") until its last
// query has been delivered; new queries go to a new engine on the new list.
// The caller's loop is given both engines' sockets and deadlines.
#include "lookups.h"

namespace varo_internal {

bool any_delivering(const varo_channel *channel) {
  if (channel->engine && channel->engine->delivering) return true;
  for (const retired_config *r = channel->retired; r; r = r->next)
    if (r->engine->delivering) return true;
  return false;
}

bool any_on_wire(const varo_channel *channel) {
  if (channel->engine && channel->engine->transport.on_wire > 0) return true;
  for (const retired_config *r = channel->retired; r; r = r->next)
    if (r->engine->transport.on_wire > 0) return true;
  return false;
}

// Retired engines first: their callbacks may start lookups on the current
// one. A callback of the current one may end queries of a retired one
// (a cancel), so the round repeats while a retired list holds entries; each
// round delivers what is there, and queries are finite.
void deliver_all(varo_channel *channel, bool send_first) {
  for (;;) {
    for (retired_config *r = channel->retired; r; r = r->next) engine_deliver(r->engine, send_first);
    if (channel->engine) engine_deliver(channel->engine, send_first);
    bool more = false;
    for (retired_config *r = channel->retired; r && !more; r = r->next) more = !queue_empty(&r->engine->done);
    if (!more || channel->closing) return;
  }
}

static void free_retired(retired_config *r) {
  engine_shutdown(r->engine);
  mem_free(r->engine);
  release_configuration(&r->config);
  mem_free(r);
}

// Its counters join the current engine's before it goes, so the channel's
// totals stay whole.
void reap_retired(varo_channel *channel) {
  for (retired_config **link = &channel->retired; *link;) {
    retired_config *r = *link;
    if (!engine_idle(r->engine)) {
      link = &r->next;
      continue;
    }
    *link = r->next;
    if (channel->engine) {
      varo_stats total = channel->engine->stats;
      engine_add_counters(r->engine, &total);
      std::memcpy(&channel->engine->stats, &total, sizeof total);
    }
    free_retired(r);
  }
}

void shutdown_retired(varo_channel *channel) {
  while (channel->retired) {
    retired_config *r = channel->retired;
    channel->retired = r->next;
    free_retired(r);
  }
}

int reload_configuration(varo_channel *channel) {
  channel_config fresh;
  std::memset(&fresh, 0, sizeof fresh);
  int status = reconfigure_channel(&fresh, channel);
  if (status != VARO_OK) return status;
  auto *retired = static_cast<retired_config *>(mem_alloc(sizeof(retired_config)));
  engine_state *engine = retired ? channel_new_engine(channel, &fresh) : nullptr;
  if (!engine) {
    mem_free(retired);
    release_configuration(&fresh);
    return VARO_ERR_NO_MEMORY;
  }

  // Nothing fails from here on. The old record moves, with its engine, to
  // the retired list; an explicit lookup order stays with the channel, as
  // host lookups in flight hold a place in it.
  channel_config &current = *channel;
  retired->config = current;
  retired->engine = channel->engine;
  engine_use_config(retired->engine, &retired->config);
  if (current.explicit_mask & VARO_SET_LOOKUPS) {
    fresh.lookup_order = current.lookup_order;
    retired->config.lookup_order = nullptr;
  }
  current = fresh;
  engine_use_config(engine, channel);
  engine_take_over(engine, retired->engine);
  retired->next = channel->retired;
  channel->retired = retired;
  channel->engine = engine;
  // Answers the old servers gave may not be what the new ones say (a VPN's
  // split view): the cache starts again.
  if (channel->cache) cache_flush(channel->cache, nullptr, 0);
  return VARO_OK;
}

// The identity now at resolv.conf's path against the one read: a file that
// appeared, went, or changed in device, inode, size or times.
static bool resolv_conf_changed(const channel_config *config) {
  file_identity now;
  bool present = regular_file_identity(resolv_conf_path(), &now) == VARO_OK;
  if (present != config->resolv_conf_present) return true;
  return present && !same_identity(now, config->resolv_conf_identity);
}

void check_configuration(varo_channel *channel) {
  if (!channel->resolv_conf_read || (channel->flags & VARO_FLAG_NO_AUTO_RELOAD) || channel->closing ||
      !channel->engine || in_socket_callback(channel))
    return;
  clock_ms now = channel->start_now;  // read by the lookup's start call
  if (now < channel->next_config_check) return;
  channel->next_config_check = now + CONFIG_CHECK_MS;
  if (resolv_conf_changed(channel)) reload_configuration(channel);
}

}  // namespace varo_internal

using namespace varo_internal;

int varo_reload(varo_channel *channel) {
  if (!channel) return VARO_ERR_BAD_QUERY;
  if (in_socket_callback(channel)) return VARO_ERR_BUSY;
  if (channel->closing) return VARO_ERR_DESTROYED;
  channel_call call(channel);
  hosts_look_again(channel);
  int status = reload_configuration(channel);
  channel->next_config_check = clock_now() + CONFIG_CHECK_MS;
  return status;
}
