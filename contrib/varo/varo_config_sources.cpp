// Where the machine's configuration comes from on this platform: the
// resolver configuration file and nsswitch.conf on POSIX systems; on Windows the IP Helper for
// the servers and nothing for the options, as there is no resolver file (the
// domain comes from the host name).
#include "config.h"

namespace varo_internal {

#ifdef _WIN32
int platform_resolver_options(channel_config *) { return VARO_OK; }

int platform_name_servers(channel_config *channel) { return iphelper_servers(channel); }
#else
int platform_resolver_options(channel_config *channel) {
  int status = resolv_conf_options(channel);
  return status == VARO_OK ? nsswitch_lookup_order(channel) : status;
}

int platform_name_servers(channel_config *channel) { return resolv_conf_servers(channel); }
#endif

}  // namespace varo_internal
