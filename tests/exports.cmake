# The libraries offer only varo_ names: the shared library exports nothing
# else and carries a SONAME; the static archive defines no global name a
# caller could collide with (internal C++ names live in varo_internal::).
# Run as: cmake -DLIBRARY=<so> -DARCHIVE=<a> -DNM=<nm> -DOBJDUMP=<objdump> -P exports.cmake

# Checks every defined global symbol that nm lists; names its offenders.
function(check_symbols what)
  execute_process(COMMAND ${NM} ${ARGN} OUTPUT_VARIABLE symbols RESULT_VARIABLE nm_status)
  if(NOT nm_status EQUAL 0)
    message(FATAL_ERROR "nm ${ARGN} failed")
  endif()
  string(REPLACE "\n" ";" lines "${symbols}")
  set(count 0)
  foreach(line ${lines})
    # "<address> <type> <name>[@version]"; lower-case types are local.
    if(line MATCHES "^[0-9a-fA-F]* +([A-Z]) +(.+)$")
      set(type ${CMAKE_MATCH_1})
      set(name ${CMAKE_MATCH_2})
      string(REGEX REPLACE "@.*" "" name "${name}")
      # Weak copies of the standard library's own inline code (what an
      # unoptimised build leaves out of line) are the same in every object
      # and collide with nothing; anything else must be varo_.
      if(type MATCHES "^[WV]$" AND (name MATCHES "^([^(]* )?(std|__gnu_cxx)::" OR name MATCHES "^operator (new|delete)"))
        continue()
      endif()
      if(NOT name MATCHES "^varo_")
        message(SEND_ERROR "${what}: global symbol outside the varo_ prefix: ${name}")
      endif()
      math(EXPR count "${count} + 1")
    endif()
  endforeach()
  if(NOT symbols MATCHES " varo_init\n")
    message(SEND_ERROR "${what}: varo_init is not defined")
  endif()
  message(STATUS "${what}: ${count} global symbols, all varo_")
endfunction()

check_symbols("shared library" -D --defined-only ${LIBRARY})
# Demangled, so that internal C++ names show their namespace.
check_symbols("static archive" -g -C --defined-only ${ARCHIVE})

execute_process(COMMAND ${OBJDUMP} -p ${LIBRARY} OUTPUT_VARIABLE headers)
if(NOT headers MATCHES "SONAME +libvaro\\.so\\.[0-9]+")
  message(SEND_ERROR "no SONAME libvaro.so.<major> in ${LIBRARY}")
endif()
