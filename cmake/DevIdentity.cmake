# One development identity per checkout. Every build tree of this checkout
# (build/, build-release/, build-asan/, the bench tree) signs with, and trusts,
# the same throwaway root and team key in dev-identity/ at the top of the
# checkout: git-ignored, made once by scripts/dev-identity, never committed.
# So a client signed in one tree is served by a helper built in another, the
# Debian package of build-release/ included. -DQUORBI_DEV_IDENTITY_DIR=DIR
# gives a tree an identity of its own.

# A tree configured when each tree made its own identity kept it as an
# internal entry, and the defaults below it named it. They now follow the
# checkout's identity; a value set by hand stays.
get_property(quorbi_identity_type CACHE QUORBI_DEV_IDENTITY_DIR PROPERTY TYPE)
if(quorbi_identity_type STREQUAL "INTERNAL")
  foreach(variable QUORBI_ANCHOR_CERTS QUORBI_TSA_ANCHOR_CERTS QUORBI_SIGNING_KEY QUORBI_SIGNING_CERT)
    string(FIND "$CACHE{${variable}}" "${QUORBI_DEV_IDENTITY_DIR}/" position)
    if(position EQUAL 0)
      unset(${variable} CACHE)
    endif()
  endforeach()
  unset(QUORBI_DEV_IDENTITY_DIR CACHE)
endif()

set(QUORBI_DEV_IDENTITY_DIR "${PROJECT_SOURCE_DIR}/dev-identity" CACHE PATH
    "Development signing identity (root and team) made by scripts/dev-identity; shared by the checkout's build trees")

# Trees configured at the same time (make test beside make package) must not
# both make an identity: one does it, the others find it made. The script
# does nothing when the identity is complete.
file(LOCK "${QUORBI_DEV_IDENTITY_DIR}" DIRECTORY GUARD FILE TIMEOUT 600 RESULT_VARIABLE quorbi_identity_lock)
if(NOT quorbi_identity_lock EQUAL 0)
  message(FATAL_ERROR "cannot lock ${QUORBI_DEV_IDENTITY_DIR}: ${quorbi_identity_lock}")
endif()
execute_process(
  COMMAND ${PROJECT_SOURCE_DIR}/scripts/dev-identity ${QUORBI_DEV_IDENTITY_DIR} ${QUORBI_TEAM_ID}
  RESULT_VARIABLE quorbi_identity_result)
file(LOCK "${QUORBI_DEV_IDENTITY_DIR}" DIRECTORY RELEASE)
if(NOT quorbi_identity_result EQUAL 0)
  message(FATAL_ERROR "scripts/dev-identity failed (${quorbi_identity_result})")
endif()
