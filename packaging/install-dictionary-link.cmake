# Run by cmake --install (and cpack): links <prefix>/<ZUV_RESOURCES_DESTINATION>/dicom.dic to DCMTK's
# dictionary ZUV_DICTIONARY, relatively when the dictionary lies under the install prefix.
set(folder "${CMAKE_INSTALL_PREFIX}/${ZUV_RESOURCES_DESTINATION}")
string(FIND "${ZUV_DICTIONARY}" "${CMAKE_INSTALL_PREFIX}/" at)
if(at EQUAL 0)
  file(RELATIVE_PATH target "${folder}" "${ZUV_DICTIONARY}")
else()
  set(target "${ZUV_DICTIONARY}")
endif()
set(link "$ENV{DESTDIR}${folder}/dicom.dic")
message(STATUS "Installing: ${link} -> ${target}")
file(MAKE_DIRECTORY "$ENV{DESTDIR}${folder}")
file(REMOVE "${link}")
file(CREATE_LINK "${target}" "${link}" SYMBOLIC)
