// The public channel calls: creation from the configuration sources, the
// sort list, and teardown.
#include "lookups.h"

// The public varo_ functions below stay outside the internal namespace.
using namespace varo_internal;

int varo_init(varo_channel **channel) { return varo_init_ex(channel, nullptr, 0); }

int varo_init_ex(varo_channel **out, const varo_options *options, int mask) {
  auto *channel = static_cast<varo_channel *>(mem_calloc(1, sizeof(varo_channel)));
  if (!channel) return VARO_ERR_NO_MEMORY;
  // Before the configuration: the machine's host name needs sockets started.
  int status = sockets_start();
  if (status != VARO_OK) {
    mem_free(channel);
    return status;
  }
  status = configure_channel(channel, options, mask);
  if (status == VARO_OK && channel_start_engine(channel) != VARO_OK) {
    release_configuration(channel);
    status = VARO_ERR_NO_MEMORY;
  }
  if (status != VARO_OK) {
    sockets_stop();
    mem_free(channel);
    return status;
  }

  // Nothing fails from here on.
  channel->next_query_id = static_cast<std::uint16_t>(take_query_id() & 0xFFFF);
  *out = channel;
  return VARO_OK;
}

// From inside a call on the channel (a query or socket callback) the
// teardown waits until the outermost call returns.
void varo_shutdown(varo_channel *channel) {
  if (!channel || channel->closing) return;
  if (channel->call_depth > 0) {
    channel->shutdown_requested = true;
    return;
  }
  channel_teardown(channel);
}

int varo_set_sort_list(varo_channel *channel, const sort_entry *entries, int count) {
  if (!channel) return VARO_ERR_BAD_QUERY;
  if (in_socket_callback(channel)) return VARO_ERR_BUSY;
  if (channel->closing) return VARO_ERR_DESTROYED;
  if (!entries) count = 0;
  sort_entry *copy = nullptr;
  if (count > 0) {
    copy = static_cast<sort_entry *>(mem_calloc(static_cast<std::size_t>(count), sizeof(sort_entry)));
    if (!copy) return VARO_ERR_NO_MEMORY;
    std::memcpy(copy, entries, static_cast<std::size_t>(count) * sizeof(sort_entry));
  }
  mem_free(channel->sort_list);
  channel->sort_list = copy;
  channel->sort_count = count > 0 ? count : 0;
  channel->explicit_mask |= CONFIG_SORT_SET;
  return VARO_OK;
}

