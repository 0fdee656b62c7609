# Build settings compiled into one generated header.
string(TIMESTAMP ZW_BUILD_DATE "%Y%m%d" UTC)
set(ZW_COMMIT "0000000")
find_package(Git QUIET)
if(GIT_FOUND AND EXISTS ${CMAKE_SOURCE_DIR}/.git)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=7 HEAD
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE _commit
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE _rc)
  if(_rc EQUAL 0 AND _commit MATCHES "^[0-9a-f]+$")
    set(ZW_COMMIT ${_commit})
  endif()
endif()

# -DZW_VERSION=... fixes the version; otherwise it follows the build date and commit.
if(NOT DEFINED ZW_VERSION)
  set(ZW_VERSION "0.0.0.${ZW_BUILD_DATE}.${ZW_COMMIT}")
endif()
set(ZW_FLEET_STEM_A "node" CACHE STRING "first stem of the fleet host-name pattern (lower case)")
set(ZW_FLEET_STEM_B "edge" CACHE STRING "second stem of the fleet host-name pattern (lower case)")
set(ZW_PRIVATE_ORG_PREFIX "github.com/quorvane/" CACHE STRING "private-organisation prefix of catalog URLs (host/org/, lower case)")
set(ZW_TOKEN_PREFIX_PLATFORM "quorvane_" CACHE STRING "platform bearer-token prefix (eight letters and an underscore)")
set(ZW_TOKEN_PREFIX_SECOND "agt_" CACHE STRING "second bearer-token prefix (three letters and an underscore)")

set(ZW_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_SOURCE_DIR}/cmake/build_settings.hpp.in ${ZW_GENERATED_DIR}/build_settings.hpp @ONLY)
