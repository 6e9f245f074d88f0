# Run by CPack once the packages are made (CPACK_POST_BUILD_SCRIPTS): the library's package gets
# its loader cache updated by dpkg's ldconfig trigger (its control file "triggers"), so the
# postinst and postrm that CPack writes to run ldconfig themselves are taken out. Nothing else in
# the package changes: it is unpacked and built again with the same files, owners and modes.
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(name "${deb}" NAME)
  if(NOT name MATCHES "^libquorbi-helper-client[0-9]+_.*\\.deb$")
    continue()
  endif()
  set(tree "${deb}.tree")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND dpkg-deb --raw-extract "${deb}" "${tree}" RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "cannot unpack ${deb}")
  endif()
  if(NOT EXISTS "${tree}/DEBIAN/triggers")
    message(FATAL_ERROR "${deb} has no ldconfig trigger")
  endif()
  file(REMOVE "${tree}/DEBIAN/postinst" "${tree}/DEBIAN/postrm")
  execute_process(COMMAND dpkg-deb --root-owner-group -Zgzip --build "${tree}" "${deb}"
    OUTPUT_QUIET RESULT_VARIABLE result)
  file(REMOVE_RECURSE "${tree}")
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "cannot build ${deb} again")
  endif()
  message(STATUS "${name}: the loader cache is updated through dpkg's ldconfig trigger")
endforeach()
