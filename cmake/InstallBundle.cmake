# Run by `cmake --install` for each plug-in bundle. Installs the bundle whole
# into the VST3 folder: the user's (~/.vst3) when the install prefix is that
# folder, its default; else <prefix>/lib/vst3. A bundle of the same name
# there is removed first, so no file of an older build stays inside.
#
# In: bundle (the built bundle folder), user_vst3_dir (the user's VST3 folder).
if("${CMAKE_INSTALL_PREFIX}" STREQUAL "${user_vst3_dir}")
  set(vst3_dir "${CMAKE_INSTALL_PREFIX}")
else()
  set(vst3_dir "${CMAKE_INSTALL_PREFIX}/lib/vst3")
endif()
if(NOT IS_DIRECTORY "${bundle}")
  message(FATAL_ERROR "${bundle} has not been built: run cmake --build first")
endif()
get_filename_component(name "${bundle}" NAME)
file(REMOVE_RECURSE "$ENV{DESTDIR}${vst3_dir}/${name}")
file(INSTALL "${bundle}" DESTINATION "${vst3_dir}" USE_SOURCE_PERMISSIONS)
