# Debian's JUCE 7.0.5 modules stay the source, but four of their faults reach
# the plug-ins, and each is corrected in a copy compiled from the build tree:
#
# - juce_audio_processors: the VST3 wrapper copies each input bus's channel
#   mapping by value while it sets up the input channels of every block
#   (format_types/juce_VST3Common.h, ClientRemappedBuffer::setUpInputChannels);
#   the copy allocates its std::vector<int> on the audio thread, once per input
#   bus per block. Later JUCE takes that element by const reference.
# - juce_gui_extra: XEmbedComponent answers a ConfigureNotify of its client
#   window (the web view helper's window) with a message that calls back into
#   the component through a raw pointer. A host that closes the window before
#   the message loop runs that message had the loop call into a deleted
#   component. The message now holds a SafePointer and does nothing once the
#   component is gone; deletion and the message loop never run at once (the
#   VST3 wrapper deletes the editor on the message thread or under the
#   MessageManagerLock).
# - juce_events: a MessageManagerLock taken off the message thread is granted
#   when the message thread sets the Lock's abortWait flag, and only then does
#   the message thread signal the Lock's lockedEvent. The waiting thread can
#   see the flag, run its locked work, release the lock and destroy the Lock
#   before that signal: the message thread then signals a destroyed event. The
#   release now first takes the blocking message's ownerCriticalSection,
#   which the message thread holds for as long as it touches the Lock. The
#   VST3 wrapper takes that lock off the message thread when it creates,
#   rescales or deletes the editor and when the host releases the plug-in,
#   and JUCE's VST3 hosting when it asks a plug-in for a parameter's text.
# - juce_gui_basics: setting up its desktop (in the plug-in: when the window
#   first shows after a load) JUCE reads the desktop's theme and scale by
#   starting /usr/bin/gsettings, or /usr/bin/dconf, and waits 200 ms for each
#   (native/x11/juce_linux_XWindowSystem.cpp: isDarkModeActive and
#   DisplayHelpers::getDisplayScale). One still running then was abandoned,
#   never waited for, and stayed a zombie in the host's process. It is now
#   killed and reaped at once: waiting for it to finish would hold the message
#   thread, and the host's window with it, for as long as the program takes.
#
# Each patch names a file of the modules, its faulty text and its fixed text
# (several pairs where the fix takes more than one edit).
# Where the faulty text is found (once), every JUCE target compiles the modules
# from one folder in the build tree: copies of the patched modules beside links
# to every other module. Where the fixed text is found already, that file is
# used as it is. Where neither is, configuring stops: the module is then not
# the code the patch was made for, and needs looking at again.
#
# Call after find_package(JUCE) and before juce_add_plugin().

# Checks one file of JUCE's modules for a patch's faulty and fixed texts (the
# file is read with LF line ends, and so is its copy written): one pair of
# them, or several where the fix takes more than one edit, each checked on its
# own. When a faulty text is there, writes the patched file into the folder
# `staging` and adds the file's path (relative to the modules' folder) to the
# caller's list `patched`.
function(tessaro_juce_patch file what faulty fixed)
  set(modules "${JUCE_MODULES_DIR}")
  # A new JUCE package brings new sources: configure again then.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${modules}/${file}")
  file(READ "${modules}/${file}" text)
  math(EXPR odd "${ARGC} % 2")
  if(odd)
    message(FATAL_ERROR "The patch for ${what} has a faulty text without its fixed text.")
  endif()
  math(EXPR last_faulty "${ARGC} - 2")
  set(edited FALSE)
  # ARGV<n>, not ARGN: the texts are code, whose semicolons would split a list.
  foreach(index RANGE 2 ${last_faulty} 2)
    math(EXPR fixed_index "${index} + 1")
    set(faulty "${ARGV${index}}")
    set(fixed "${ARGV${fixed_index}}")
    # The fixed text first: an insertion's holds its faulty text.
    string(FIND "${text}" "${fixed}" found)
    if(NOT found EQUAL -1)
      continue()
    endif()
    string(FIND "${text}" "${faulty}" first)
    string(FIND "${text}" "${faulty}" last REVERSE)
    if(first EQUAL -1)
      message(FATAL_ERROR "${modules}/${file} holds neither the faulty nor the fixed text of the patch for ${what}: "
                          "check that code of this JUCE, then adapt ${CMAKE_CURRENT_FUNCTION_LIST_FILE}.")
    endif()
    if(NOT first EQUAL last)
      message(FATAL_ERROR "${modules}/${file} holds the faulty text of the patch for ${what} more than once: "
                          "check each place, then adapt ${CMAKE_CURRENT_FUNCTION_LIST_FILE}.")
    endif()
    string(REPLACE "${faulty}" "${fixed}" text "${text}")
    set(edited TRUE)
  endforeach()
  if(NOT edited)
    message(STATUS "JUCE's ${file} is free of ${what}: used as it is")
    return()
  endif()
  file(WRITE "${staging}/${file}" "${text}")
  message(STATUS "JUCE's ${file} patched: ${what}")
  set(patched ${patched} "${file}" PARENT_SCOPE)
endfunction()

function(tessaro_use_patched_juce_modules)
  set(modules "${JUCE_MODULES_DIR}")
  set(root "${CMAKE_BINARY_DIR}/juce_modules")
  set(staging "${CMAKE_CURRENT_BINARY_DIR}/juce_patches")
  set(patched)

  tessaro_juce_patch(juce_audio_processors/format_types/juce_VST3Common.h
    "an allocation on the audio thread (the input bus mappings copied by value)"
    "const auto mapping = map[busIndex];"
    "const auto& mapping = map[busIndex];")

  tessaro_juce_patch(juce_gui_extra/native/juce_linux_XEmbedComponent.cpp
    "a call into a deleted XEmbedComponent (a resize message queued before the window closed)"
    [=[MessageManager::callAsync ([this] {componentMovedOrResized (owner, true, true);});]=]
    [=[MessageManager::callAsync ([safeOwner = Component::SafePointer<XEmbedComponent> (&owner)]
                                                   {
                                                       if (safeOwner != nullptr)
                                                           safeOwner->updateEmbeddedBounds();
                                                   });]=])

  tessaro_juce_patch(juce_events/messages/juce_MessageManager.cpp
    "a MessageManagerLock destroyed while the message thread still signals it"
    [=[        if (blockingMessage != nullptr)
        {
            blockingMessage->releaseEvent.signal();
            blockingMessage = nullptr;
        }]=]
    [=[        if (blockingMessage != nullptr)
        {
            // The message thread may still be signalling lockedEvent: it does so
            // holding ownerCriticalSection, and never touches this Lock again
            // once owner is cleared.
            {
                const ScopedLock ownerLock (blockingMessage->ownerCriticalSection);
                blockingMessage->owner.set (nullptr);
            }

            blockingMessage->releaseEvent.signal();
            blockingMessage = nullptr;
        }]=])

  tessaro_juce_patch(juce_gui_basics/native/x11/juce_linux_XWindowSystem.cpp
    "a zombie child wherever a lookup of the desktop's settings (gsettings, dconf) outlasts its 200 ms"
    [=[//=============================== X11 - Displays ===============================
namespace DisplayHelpers
{]=]
    [=[//=============================== X11 - Settings programs ======================
// Gives a desktop settings program, started to read one value, 200 ms to
// answer. One still running then is ended and reaped: ChildProcess waits for
// nothing it gives up on, and a child never waited for stays a zombie of the
// host's process. Killed rather than awaited: the lookups run on the message
// thread.
static bool settingsProgramFinishedInTime (ChildProcess& program)
{
    if (program.waitForProcessToFinish (200))
        return true;

    program.kill();
    program.waitForProcessToFinish (-1);
    return false;
}

//=============================== X11 - Displays ===============================
namespace DisplayHelpers
{]=]
    "if (dconf.waitForProcessToFinish (200))"
    "if (settingsProgramFinishedInTime (dconf))"
    [=[if (gsettings.waitForProcessToFinish (200))
                {
                    auto gsettingsOutput]=]
    [=[if (settingsProgramFinishedInTime (gsettings))
                {
                    auto gsettingsOutput]=]
    [=[if (gsettings.waitForProcessToFinish (200))
                return gsettings.readAllProcessOutput();]=]
    [=[if (settingsProgramFinishedInTime (gsettings))
                return gsettings.readAllProcessOutput();]=])

  if(NOT patched)
    return()
  endif()

  # The patched modules are copied whole but for their patched files, which are
  # written only when they changed: timestamps are kept, so a second configure
  # copies nothing and rebuilds nothing.
  set(copied)
  foreach(file IN LISTS patched)
    string(REGEX MATCH "^[^/]+" name "${file}")
    list(APPEND copied ${name})
  endforeach()
  file(MAKE_DIRECTORY "${root}")
  file(GLOB names RELATIVE "${modules}" "${modules}/*")
  foreach(name IN LISTS names)
    if(name IN_LIST copied)
      if(IS_SYMLINK "${root}/${name}")
        file(REMOVE "${root}/${name}")  # never copy through a link into the modules themselves
      endif()
      set(excluded)
      foreach(file IN LISTS patched)
        if(file MATCHES "^${name}/")
          get_filename_component(base "${file}" NAME)
          list(APPEND excluded PATTERN "${base}" EXCLUDE)
        endif()
      endforeach()
      file(COPY "${modules}/${name}" DESTINATION "${root}" ${excluded})
    elseif(NOT IS_SYMLINK "${root}/${name}")
      file(REMOVE_RECURSE "${root}/${name}")  # a copy an earlier configure made
      file(CREATE_LINK "${modules}/${name}" "${root}/${name}" SYMBOLIC)
    endif()
  endforeach()
  foreach(file IN LISTS patched)
    file(COPY_FILE "${staging}/${file}" "${root}/${file}" ONLY_IF_DIFFERENT)
  endforeach()

  # JUCE's package has made one interface library per module (and the VST3
  # SDK's headers and the plug-in client's wrappers) with sources, include
  # and link folders under the modules' folder: each now points at the
  # build tree's, so no target sees an unpatched file.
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
  list(REMOVE_DUPLICATES copied)
  list(JOIN copied ", " names)
  message(STATUS "JUCE's modules compiled from ${root}, with ${names} patched")
endfunction()
