# One step of the install, chosen by QUORBI_STEP; run from the install script with the values
# packaging/CMakeLists.txt hands over. It runs in the install script's own scope (include, no
# function), so files it installs with file(INSTALL) land in the install manifest.
#
#   remove-previous  delete executables that an earlier install signed
#   sign             sign the installed helper (and timestamp it, with a TSA URL)
#   units            install the service unit, its ExecStart= naming the installed helper
#
# Paths below are as the running system will see them; DESTDIR is added only where a file is
# touched directly (file(INSTALL) adds it itself).

if(IS_ABSOLUTE "${QUORBI_BUNDLE}")
  set(quorbi_bundle_path "${QUORBI_BUNDLE}")
else()
  set(quorbi_bundle_path "${CMAKE_INSTALL_PREFIX}/${QUORBI_BUNDLE}")
endif()
cmake_path(NORMAL_PATH quorbi_bundle_path)
set(quorbi_macos_path "${quorbi_bundle_path}/Contents/MacOS")

if(QUORBI_STEP STREQUAL "remove-previous")
  foreach(entry IN LISTS QUORBI_SIGNED)
    string(REPLACE "=" ";" fields "${entry}")
    list(GET fields 0 name)
    file(REMOVE "$ENV{DESTDIR}${quorbi_macos_path}/${name}")
  endforeach()

elseif(QUORBI_STEP STREQUAL "sign")
  if(QUORBI_SIGNED AND NOT QUORBI_CODESIGN)
    message(FATAL_ERROR "quorbi-codesign is not part of this build, so the installed executables cannot be signed")
  endif()
  foreach(file IN ITEMS "${QUORBI_SIGNING_KEY}" "${QUORBI_SIGNING_CERT}" "${QUORBI_SIGNING_CHAIN}")
    if(QUORBI_SIGNED AND NOT file STREQUAL "" AND NOT EXISTS "${file}")
      message(FATAL_ERROR "signing identity file ${file} does not exist: build the tree first "
                          "(it creates the development identity) or set QUORBI_SIGNING_KEY and QUORBI_SIGNING_CERT")
    endif()
  endforeach()
  foreach(entry IN LISTS QUORBI_SIGNED)
    # name=identifier=options, "-" for no options
    string(REPLACE "=" ";" fields "${entry}")
    list(GET fields 0 name)
    list(GET fields 1 identifier)
    list(GET fields 2 options)
    set(command "${QUORBI_CODESIGN}" sign --key "${QUORBI_SIGNING_KEY}" --cert "${QUORBI_SIGNING_CERT}")
    if(NOT QUORBI_SIGNING_CHAIN STREQUAL "")
      list(APPEND command --chain "${QUORBI_SIGNING_CHAIN}")
    endif()
    list(APPEND command --identifier "${identifier}")
    if(NOT options STREQUAL "-")
      list(APPEND command --options "${options}")
    endif()
    if(NOT QUORBI_SIGNING_TSA_URL STREQUAL "")
      list(APPEND command --tsa "${QUORBI_SIGNING_TSA_URL}")
    endif()
    set(target "$ENV{DESTDIR}${quorbi_macos_path}/${name}")
    message(STATUS "Signing: ${target} as ${identifier}")
    execute_process(COMMAND ${command} "${target}" RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "signing ${target} failed (${result})")
    endif()
  endforeach()

elseif(QUORBI_STEP STREQUAL "units")
  if(IS_ABSOLUTE "${QUORBI_SYSTEMD_UNITDIR}")
    set(quorbi_unitdir "${QUORBI_SYSTEMD_UNITDIR}")
  else()
    set(quorbi_unitdir "${CMAKE_INSTALL_PREFIX}/${QUORBI_SYSTEMD_UNITDIR}")
  endif()
  set(QUORBI_HELPER_EXECUTABLE "${quorbi_macos_path}/quorbi-helper")
  # A directory of its own, so that installs running side by side (tests) do not share it.
  string(RANDOM LENGTH 12 quorbi_staging_name)
  set(quorbi_staging "${QUORBI_STAGING}/${quorbi_staging_name}")
  configure_file("${QUORBI_SERVICE_TEMPLATE}" "${quorbi_staging}/quorbi-helper.service" @ONLY)
  file(INSTALL DESTINATION "${quorbi_unitdir}" TYPE FILE FILES "${quorbi_staging}/quorbi-helper.service")
  file(REMOVE_RECURSE "${quorbi_staging}")

else()
  message(FATAL_ERROR "unknown install step \"${QUORBI_STEP}\"")
endif()
