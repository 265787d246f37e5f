# Runs cmake/check_layers.cmake on copies of a three-layer tree (tree/), each
# with one change, and checks that it passes the clean tree and fails each
# broken one with a message naming the file, the header and both layers.
#
#   cmake -DSCRIPT=<check_layers.cmake> -DTREE=<tree> -DWORK_DIR=<scratch dir> -P check_fixtures.cmake

# Each row: the file changed (appended to, or created), the line added, and
# the message expected; no message means the check must pass.
set(rows clean file_above_its_layer relative_include_above layer_header_of_its_own_layer
    header_of_one_file_elsewhere file_in_no_row includes_no_file)

set(file_clean "")
set(file_file_above_its_layer low.cpp)
set(line_file_above_its_layer "#include \"high.h\"")
set(expect_file_above_its_layer
    "low\\.cpp \\(layer low, rank 1\\) includes \"high\\.h\" \\(layer high, rank 2\\): a file includes only")
set(file_relative_include_above sub/part.cpp)
set(line_relative_include_above "  #  include \"../high.h\"")
set(expect_relative_include_above
    "sub/part\\.cpp \\(layer low, rank 1\\) includes \"\\.\\./high\\.h\" \\(layer high, rank 2\\)")
set(file_layer_header_of_its_own_layer low.h)
set(line_layer_header_of_its_own_layer "#include \"low_types.h\"")
set(expect_layer_header_of_its_own_layer
    "low\\.h \\(layer low, rank 1\\) includes \"low_types\\.h\" \\(layer low, rank 1\\): a layer's header includes only")
set(file_header_of_one_file_elsewhere high.cpp)
set(line_header_of_one_file_elsewhere "#include \"secret.h\"")
set(expect_header_of_one_file_elsewhere "high\\.cpp \\(layer high, rank 2\\) includes \"secret\\.h\" .*only owner\\.cpp may")
set(file_file_in_no_row extra.cpp)
set(line_file_in_no_row "#include \"low.h\"")
set(expect_file_in_no_row "tree/extra\\.cpp is in no row of the layer table")
set(file_includes_no_file owner.cpp)
set(line_includes_no_file "#include \"gone.h\"")
set(expect_includes_no_file "owner\\.cpp \\(layer low, rank 1\\) includes \"gone\\.h\", which is no file")

set(failures "")
foreach(row ${rows})
  set(dir "${WORK_DIR}/${row}")
  file(REMOVE_RECURSE "${dir}")
  file(COPY "${TREE}/" DESTINATION "${dir}")
  if(file_${row})
    file(APPEND "${dir}/${file_${row}}" "${line_${row}}\n")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${dir} -DSHOWN_AS=tree -DTABLE=${dir}/layers.cmake
                          -DSTAMP=${dir}/passed.stamp -P ${SCRIPT}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  string(REGEX REPLACE "\n *" " " flat "${out}")  # CMake wraps its messages
  if(NOT expect_${row})
    if(NOT status EQUAL 0 OR NOT EXISTS "${dir}/passed.stamp")
      string(APPEND failures "${row}: the check refused the tree:\n${out}\n")
    else()
      message(STATUS "${row}: passed as expected")
    endif()
  elseif(status EQUAL 0 OR EXISTS "${dir}/passed.stamp")
    string(APPEND failures "${row}: the check passed a tree it must refuse\n")
  elseif(NOT flat MATCHES "${expect_${row}}")
    string(APPEND failures "${row}: no message matching ${expect_${row}} in:\n${out}\n")
  elseif(NOT flat MATCHES "1 problem")
    string(APPEND failures "${row}: more than the one problem made:\n${out}\n")
  else()
    message(STATUS "${row}: refused as expected")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
