# Benchmark peers written in Faust: each .dsp file under bench/faust/ becomes a
# C++ class at build time (the generated code is never checked in).
#
#   tessaro_add_faust_peers(<target> <file.dsp>...)
#
# A file bench/faust/<stem>.dsp gives the class `Faust_<stem>` in the header
# "faust/<stem>.h" (double precision inside, float at the ports), compiled
# against the small base classes in bench/faust/faust_peer.h.
find_program(FAUST_PROGRAM faust REQUIRED)

function(tessaro_add_faust_peers target)
  set(out_dir ${CMAKE_BINARY_DIR}/faust_peers/faust)
  set(arch ${CMAKE_SOURCE_DIR}/bench/faust/peer_arch.cpp)
  # A peer is generated again when a library it may import changes.
  file(GLOB libs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bench/faust/*.lib)
  foreach(dsp IN LISTS ARGN)
    get_filename_component(dsp_path ${dsp} ABSOLUTE)
    get_filename_component(stem ${dsp} NAME_WE)
    set(header ${out_dir}/${stem}.h)
    add_custom_command(OUTPUT ${header}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${out_dir}
      COMMAND ${FAUST_PROGRAM} -lang cpp -double -cn Faust_${stem} -a ${arch} ${dsp_path} -o ${header}
      DEPENDS ${dsp_path} ${arch} ${libs}
      COMMENT "Faust peer ${stem}"
      VERBATIM)
    target_sources(${target} PRIVATE ${header})
  endforeach()
  target_include_directories(${target} PRIVATE ${CMAKE_BINARY_DIR}/faust_peers ${CMAKE_SOURCE_DIR}/bench/faust)
  # The generated classes are not ours to keep warning-free.
  target_compile_options(${target} PRIVATE -Wno-unused-parameter)
endfunction()
