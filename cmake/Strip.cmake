# Stripping as Debian strips (dh_strip): besides the symbol and debug tables, the sections that
# only record which compiler made each object. Every install rule of the tree uses it, so a
# `cmake --install --strip` lays out what the packages hold.
if(CMAKE_STRIP AND NOT CMAKE_STRIP MATCHES "strip-as-debian$")
  set(quorbi_real_strip "${CMAKE_STRIP}")
  configure_file(${CMAKE_CURRENT_LIST_DIR}/strip-as-debian.in ${PROJECT_BINARY_DIR}/strip-as-debian
    @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  set(CMAKE_STRIP "${PROJECT_BINARY_DIR}/strip-as-debian")
endif()
