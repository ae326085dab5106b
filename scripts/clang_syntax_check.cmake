# Runs clang's front end alone (-fsyntax-only: every diagnostic, no code
# generated) over the units of our own code in a build tree configured with
# clang++ and CMAKE_EXPORT_COMPILE_COMMANDS=ON, with the flags that tree
# compiles them with: those whose path under the source tree matches UNITS
# (scripts/test.sh gives the plug-in units, which its clang build does not
# compile). JUCE's module sources are left out, as the build leaves them out
# of warnings as errors, and so are the tests and benchmarks.
#
#   cmake -DBUILD_DIR=<tree> -DJOBS=<n> [-DUNITS=<regex>] -P scripts/clang_syntax_check.cmake
#
# The units run in parallel from a ninja file written into the tree; each
# unit's diagnostics are printed together, and any error fails the script.
cmake_minimum_required(VERSION 3.22)
get_filename_component(source_dir "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
get_filename_component(build_dir "${BUILD_DIR}" ABSOLUTE BASE_DIR "${source_dir}")
if(NOT JOBS)
  set(JOBS 2)
endif()
if(NOT UNITS)
  set(UNITS ".")
endif()
file(READ "${build_dir}/compile_commands.json" units)

set(ninja "builddir = ${build_dir}/syntax_check\nrule syntax\n  command = $cmd\n  description = clang -fsyntax-only $unit\n")
set(count 0)
string(JSON last LENGTH "${units}")
math(EXPR last "${last} - 1")
foreach(i RANGE ${last})
  string(JSON file GET "${units}" ${i} file)
  string(JSON dir GET "${units}" ${i} directory)
  string(JSON command GET "${units}" ${i} command)
  # Ours: a source of the tree or a unity unit the build generated from them.
  string(FIND "${file}" "${source_dir}/" in_source)
  string(FIND "${file}" "${build_dir}/" in_build)
  if(NOT (in_source EQUAL 0 OR in_build EQUAL 0) OR file MATCHES "/juce_modules/")
    continue()
  endif()
  file(RELATIVE_PATH unit "${source_dir}" "${file}")
  if(unit MATCHES "^(tests|bench)/" OR NOT unit MATCHES "${UNITS}")
    continue()
  endif()
  string(REPLACE "$" "$$" command "${command}")
  string(APPEND ninja "build unit_${count}: syntax\n  cmd = cd ${dir} && ${command} -fsyntax-only\n  unit = ${unit}\n")
  math(EXPR count "${count} + 1")
endforeach()
if(count EQUAL 0)
  message(FATAL_ERROR "${build_dir}/compile_commands.json lists no unit of ${source_dir} matching ${UNITS}")
endif()
file(WRITE "${build_dir}/syntax_check.ninja" "${ninja}")

message(STATUS "clang front end over ${count} units")
execute_process(COMMAND ninja -f "${build_dir}/syntax_check.ninja" -j ${JOBS} -k 0 RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "clang refused or warned about our code (above)")
endif()
