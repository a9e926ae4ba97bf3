# The version of the Debian packages. Built from a git checkout, it is the project's version with
# the time (UTC, to the second) and the hash of the commit after it, "1.0.0+git20250301143015.
# 2aeca02f1c3b", so that dpkg and apt take each later commit's packages as newer than the last
# ones, and those of any commit as newer than the plain "1.0.0" of a build outside git. The
# committer's time rather than the author's: a rebased commit is newer than those it now follows.
#
# Included by QuorlinPackaging.cmake. Also a script that prints the version of one commit:
#   cmake -DQUORLIN_SOURCE_DIR=<tree> -DQUORLIN_COMMIT=<commit> -DQUORLIN_BASE_VERSION=<x.y.z>
#     -P cmake/QuorlinPackageVersion.cmake

# Sets `outVar` to the version of `commit` in the tree at `sourceDir`, or to `baseVersion` when the
# tree is not the top of a git checkout (a source archive, even one unpacked inside another
# checkout) or git is missing.
function(quorlin_package_version sourceDir commit baseVersion outVar)
  set(${outVar} "${baseVersion}" PARENT_SCOPE)
  find_package(Git QUIET)
  if(NOT GIT_FOUND)
    return()
  endif()
  execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${sourceDir}" rev-parse --show-toplevel
    OUTPUT_VARIABLE top OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status ERROR_QUIET)
  if(NOT status EQUAL 0)
    return()
  endif()
  file(REAL_PATH "${sourceDir}" source)
  file(REAL_PATH "${top}" top)
  if(NOT top STREQUAL source)
    return()
  endif()
  # TZ for format-local: the time in UTC whatever the build machine's zone. Twelve digits of the
  # hash, so that every clone names a commit alike (git's own abbreviation grows with the history).
  execute_process(COMMAND "${CMAKE_COMMAND}" -E env TZ=UTC
      "${GIT_EXECUTABLE}" -C "${sourceDir}" log -1 --abbrev=12 --date=format-local:%Y%m%d%H%M%S
      "--format=%cd.%h" "${commit}" --
    OUTPUT_VARIABLE stamp OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status ERROR_QUIET)
  if(status EQUAL 0 AND stamp MATCHES "^[0-9]+\\.[0-9a-f]+$")
    set(${outVar} "${baseVersion}+git${stamp}" PARENT_SCOPE)
  endif()
endfunction()

# Has the build configure again once another commit is checked out or made in the tree at
# `sourceDir`, so that packages made from it without scripts/package.sh carry that commit's version.
function(quorlin_reconfigure_on_commit sourceDir)
  find_package(Git QUIET)
  if(NOT GIT_FOUND)
    return()
  endif()
  execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${sourceDir}" rev-parse --symbolic-full-name HEAD
    OUTPUT_VARIABLE branch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  # HEAD names the branch, or the commit when detached; the branch's own file moves with each
  # commit, and packed-refs holds it when that file is missing.
  set(watched HEAD packed-refs)
  if(branch MATCHES "^refs/")
    list(APPEND watched "${branch}")
  endif()
  foreach(name IN LISTS watched)
    execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${sourceDir}" rev-parse --path-format=absolute --git-path "${name}"
      OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status ERROR_QUIET)
    if(status EQUAL 0 AND EXISTS "${path}")
      set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${path}")
    endif()
  endforeach()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  quorlin_package_version("${QUORLIN_SOURCE_DIR}" "${QUORLIN_COMMIT}" "${QUORLIN_BASE_VERSION}" version)
  execute_process(COMMAND "${CMAKE_COMMAND}" -E echo "${version}")
endif()
