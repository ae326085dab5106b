# JUCE 7.0.5's VST3 wrapper copies each input bus's channel mapping by value
# while it sets up the input channels of every block
# (juce_audio_processors/format_types/juce_VST3Common.h,
# ClientRemappedBuffer::setUpInputChannels), and the copy allocates its
# std::vector<int> on the audio thread: once per input bus per block. Later
# JUCE takes that element by const reference.
#
# Debian's modules stay the source. Where the faulty line is found, every JUCE
# target compiles the modules from one folder in the build tree: a copy of
# juce_audio_processors with that line taken by reference, beside links to
# every other module. Where the reference form is found already, the modules
# are used as they are. Where neither is, configuring stops: the wrapper is
# then not the code this change was made for, and needs looking at again.
#
# Call after find_package(JUCE) and before juce_add_plugin().
function(tessaro_use_patched_juce_modules)
  set(modules "${JUCE_MODULES_DIR}")
  set(header "juce_audio_processors/format_types/juce_VST3Common.h")
  set(by_value "const auto mapping = map[busIndex];")
  set(by_reference "const auto& mapping = map[busIndex];")

  # A new JUCE package brings a new header: configure again then.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${modules}/${header}")
  file(READ "${modules}/${header}" text)
  string(FIND "${text}" "${by_value}" first)
  string(FIND "${text}" "${by_value}" last REVERSE)
  if(first EQUAL -1)
    string(FIND "${text}" "${by_reference}" fixed)
    if(fixed EQUAL -1)
      message(FATAL_ERROR "${modules}/${header} holds neither \"${by_value}\" nor \"${by_reference}\": "
                          "check how this JUCE sets up the VST3 input channels of a block, then adapt ${CMAKE_CURRENT_FUNCTION_LIST_FILE}.")
    endif()
    message(STATUS "JUCE's VST3 wrapper takes the input bus mappings by reference: modules used as they are")
    return()
  endif()
  if(NOT first EQUAL last)
    message(FATAL_ERROR "${modules}/${header} holds \"${by_value}\" more than once: "
                        "check each place, then adapt ${CMAKE_CURRENT_FUNCTION_LIST_FILE}.")
  endif()

  set(root "${CMAKE_BINARY_DIR}/juce_modules")
  file(MAKE_DIRECTORY "${root}")
  file(GLOB names RELATIVE "${modules}" "${modules}/*")
  foreach(name IN LISTS names)
    if(name STREQUAL "juce_audio_processors")
      # Timestamps are kept, so a second configure copies nothing and rebuilds nothing.
      file(COPY "${modules}/${name}" DESTINATION "${root}" PATTERN juce_VST3Common.h EXCLUDE)
    elseif(NOT IS_SYMLINK "${root}/${name}")
      file(CREATE_LINK "${modules}/${name}" "${root}/${name}" SYMBOLIC)
    endif()
  endforeach()
  string(REPLACE "${by_value}" "${by_reference}" text "${text}")
  file(WRITE "${CMAKE_CURRENT_BINARY_DIR}/juce_VST3Common.h.patched" "${text}")
  file(COPY_FILE "${CMAKE_CURRENT_BINARY_DIR}/juce_VST3Common.h.patched" "${root}/${header}" ONLY_IF_DIFFERENT)

  # JUCE's package has made one interface library per module (and the VST3
  # SDK's headers and the plug-in client's wrappers) with sources, include
  # and link folders under the modules' folder: each now points at the
  # build tree's, so no target sees the unpatched header.
  get_property(targets DIRECTORY PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      continue()
    endif()
    foreach(property INTERFACE_SOURCES INTERFACE_INCLUDE_DIRECTORIES INTERFACE_LINK_DIRECTORIES
                     INTERFACE_JUCE_MODULE_PATH INTERFACE_JUCE_MODULE_SOURCES INTERFACE_JUCE_MODULE_HEADERS)
      get_target_property(value ${target} ${property})
      if(value)
        string(REPLACE "${modules}" "${root}" value "${value}")
        set_target_properties(${target} PROPERTIES ${property} "${value}")
      endif()
    endforeach()
  endforeach()
  message(STATUS "JUCE's VST3 wrapper copied the input bus mappings by value: modules compiled from ${root}, "
                 "juce_audio_processors patched to take them by reference")
endfunction()
