# Each library sees its own headers and the public headers of what it links,
# nothing else. This takes the compile command the build really uses for a
# library's source, gives it a one-line file in that source's place, and
# checks that a header across the boundary is not found while a header on
# the right side compiles with the same command.
#   cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK_DIR=... -DWINDOW=ON|OFF -P include_boundaries.cmake

file(READ ${BUILD_DIR}/compile_commands.json commands)
string(JSON entries LENGTH "${commands}")
math(EXPR last "${entries} - 1")

# The compile command of SOURCE (relative to the source tree) as a list, with
# no output and no dependency file: the probe must leave the build as it is.
function(command_for source out)
  foreach(i RANGE ${last})
    string(JSON file GET "${commands}" ${i} file)
    if(file STREQUAL "${SOURCE_DIR}/${source}")
      string(JSON line GET "${commands}" ${i} command)
      string(JSON directory GET "${commands}" ${i} directory)
      separate_arguments(words UNIX_COMMAND "${line}")
      set(kept)
      set(skip FALSE)
      foreach(word IN LISTS words)
        if(skip)
          set(skip FALSE)
        elseif(word MATCHES "^-(o|MF|MT|MQ)$")
          set(skip TRUE)
        elseif(word MATCHES "^-(MD|MMD|c)$" OR word STREQUAL file)
        else()
          list(APPEND kept "${word}")
        endif()
      endforeach()
      set(${out} "${kept}" PARENT_SCOPE)
      set(${out}_directory "${directory}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  message(FATAL_ERROR "no compile command for ${source} in ${BUILD_DIR}/compile_commands.json")
endfunction()

set(failures 0)
# Compiles a file holding only `#include "HEADER"` with SOURCE's command;
# EXPECTED is found or missing.
function(probe source header expected)
  command_for(${source} command)
  file(MAKE_DIRECTORY ${WORK_DIR})
  string(MAKE_C_IDENTIFIER "${source}_${header}" name)
  set(probe ${WORK_DIR}/${name}.cpp)
  file(WRITE ${probe} "#include \"${header}\"\n")
  execute_process(COMMAND ${command} -fsyntax-only ${probe}
    WORKING_DIRECTORY ${command_directory} RESULT_VARIABLE result ERROR_VARIABLE errors OUTPUT_QUIET)
  if(expected STREQUAL "found" AND result EQUAL 0)
    message(STATUS "ok: ${source} may include \"${header}\"")
  elseif(expected STREQUAL "missing" AND NOT result EQUAL 0 AND errors MATCHES "No such file")
    message(STATUS "ok: ${source} cannot include \"${header}\"")
  else()
    message(STATUS "FAIL: ${source} including \"${header}\" should be ${expected}:\n${errors}")
    math(EXPR failures "${failures} + 1")
    set(failures ${failures} PARENT_SCOPE)
  endif()
endfunction()

# The ground floor sees neither the chain nor the files.
probe(base/src/simd_targets.cpp processing/chain.h missing)
probe(base/src/simd_targets.cpp imageio/image_io.h missing)
# The chain knows no files: neither the file library's public headers nor
# its private ones (fits_handle.h lies in imageio/src/).
probe(processing/src/preview.cpp fits_handle.h missing)
probe(processing/src/chain.cpp imageio/image_io.h missing)
probe(processing/src/chain.cpp base/sample_math.h found)
# The safe files know no picture format, and the codecs only the safe
# files' public headers.
probe(files/src/atomic_file.cpp imageio/image_io.h missing)
probe(files/src/atomic_file.cpp opencv2/core.hpp missing)
probe(files/src/atomic_file.cpp base/sample_math.h missing)
probe(imageio/src/image_io.cpp files/atomic_file.h found)
probe(imageio/src/image_io.cpp save_target.h missing)
# Files know the ground floor and nothing of the chain.
probe(imageio/src/image_io.cpp processing/chain.h missing)
probe(imageio/src/image_io.cpp processing/sample_math.h missing)
probe(imageio/src/fits_reader.cpp base/sample_math.h found)
# Both read the memory figures and share the one SIMD target setting, and
# neither sees the finish or the whole run's memory, which stand above them
# both.
probe(processing/src/chain_memory.cpp base/memory_figures.h found)
probe(imageio/src/image_io.cpp base/memory_figures.h found)
probe(processing/src/chain_memory.cpp finish/run_memory.h missing)
probe(imageio/src/image_io.cpp finish/run_memory.h missing)
probe(processing/src/chain.cpp finish/finish.h missing)
probe(imageio/src/image_io.cpp finish/finish.h missing)
probe(imageio/src/image_io.cpp base/simd_targets.h found)
# quor-batch's library sees what the libraries offer, not their insides.
probe(batch/src/pictures.cpp imageio/image_io.h found)
probe(batch/src/pictures.cpp finish/finish.h found)
probe(batch/src/pictures.cpp internal.h missing)
probe(processing/src/chain.cpp batch/options.h missing)
probe(finish/src/finish.cpp batch/options.h missing)
# The window sees what the file library offers, not its insides.
if(WINDOW)
  probe(ui/src/quor.cpp internal.h missing)
  probe(ui/src/quor.cpp fits_handle.h missing)
  probe(ui/src/quor.cpp imageio/image_io.h found)
  probe(ui/src/quor.cpp finish/finish.h found)
  probe(ui/src/quor.cpp batch/run.h missing)
  probe(finish/src/finish.cpp ui/quor.h missing)
endif()
# A test reaches a library's insides through its testing headers only,
# never its private ones.
probe(tests/imageio/save_test.cpp internal.h missing)
probe(tests/files/protection_rules_test.cpp files/testing/protection_rules.h found)
probe(tests/files/protection_rules_test.cpp save_target.h missing)
probe(tests/batch/batch_test.cpp internal.h missing)

if(failures GREATER 0)
  message(FATAL_ERROR "${failures} include boundary check(s) failed")
endif()
