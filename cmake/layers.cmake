# The library's layers and the file each of contrib/varo belongs to. A file
# includes only headers of its own layer and those below; a layer's header
# includes only headers below its own layer. cmake/check_layers.cmake reads
# this table (it holds only set() calls and one function, so it also loads in
# script mode) and the library does not build while a file breaks it.
# Paths are relative to contrib/varo.

# Bottom first: a layer's rank is its place in this list. The public header
# is below them all; every file may include it.
set(VARO_LAYERS public internal platform wire hosts config transport engine cache lookups)

# Each layer's own header.
set(VARO_LAYER_HEADERS
  public=varo.h
  internal=internal.h
  platform=platform/platform.h
  wire=wire.h
  hosts=hosts.h
  config=config.h
  transport=transport.h
  engine=engine.h
  cache=cache.h
  lookups=lookups.h)

# Every other file and its layer. A new file needs a row before the library
# builds again.
set(VARO_LAYER_FILES
  varo_util.cpp=internal
  varo_settings.cpp=platform
  platform/posix.cpp=platform
  platform/windows.cpp=platform
  platform/iphelper_records.h=platform
  varo_codec.cpp=wire
  varo_reply.cpp=wire
  varo_reply_text.cpp=wire
  varo_hosts_file.cpp=hosts
  varo_config.cpp=config
  varo_config_sources.cpp=config
  varo_resolv_conf.cpp=config
  platform/iphelper.cpp=config
  transport.cpp=transport
  engine.cpp=engine
  varo_cache.cpp=cache
  varo_init.cpp=lookups
  varo_submit.cpp=lookups
  varo_process.cpp=lookups
  varo_host.cpp=lookups
  varo_addrinfo.cpp=lookups
  varo_search.cpp=lookups
  varo_query.cpp=lookups
  varo_reload.cpp=lookups
  varo_flight.cpp=lookups
  varo.hpp=public
  varo_asio.hpp=public)

# Headers one file alone may include: header=file.
set(VARO_LAYER_ONLY_FOR platform/iphelper_records.h=platform/iphelper.cpp)


# Runs the check before the target compiles, and again whenever a file of
# contrib/varo or the table changes: its stamp is a source of the target, so
# the target does not build while the check fails.
function(varo_add_layer_check target)
  set(root ${PROJECT_SOURCE_DIR}/contrib/varo)
  file(GLOB_RECURSE inputs CONFIGURE_DEPENDS ${root}/*.h ${root}/*.hpp ${root}/*.c ${root}/*.cc ${root}/*.cpp)
  set(stamp ${PROJECT_BINARY_DIR}/varo_layers.stamp)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DROOT=${root} -DSHOWN_AS=contrib/varo -DTABLE=${PROJECT_SOURCE_DIR}/cmake/layers.cmake
            -DSTAMP=${stamp} -P ${PROJECT_SOURCE_DIR}/cmake/check_layers.cmake
    DEPENDS ${inputs} ${PROJECT_SOURCE_DIR}/cmake/layers.cmake ${PROJECT_SOURCE_DIR}/cmake/check_layers.cmake
    COMMENT "Checking the includes of contrib/varo against its layers"
    VERBATIM)
  target_sources(${target} PRIVATE ${stamp})
endfunction()
