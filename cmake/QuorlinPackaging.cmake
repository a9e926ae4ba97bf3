# The Debian packages quorlin-host and quorlin-relay, one per install component (`cpack -G DEB`
# in a build folder; scripts/package.sh does it from the release preset).
#
# Their library dependencies come from dpkg-shlibdeps, which reads what the installed programs
# link. What the host loads at run time without linking it is named here: Qt's platform plugins
# and the QML modules its windows import. Included from packaging/, whose files it installs too:
# each package's copyright, changelog and manual pages, as Debian's policy asks of every package.
#
# Debian builds its packages hardened (-D_FORTIFY_SOURCE=2, -Wl,-z,relro,-z,now and more);
# scripts/package.sh configures the release build with the flags dpkg-buildflags gives for that.

# Empty: the version of the commit built (QuorlinPackageVersion.cmake). The project's version alone
# was the default before, and still sits in older build folders' caches: it counts as empty.
set(QUORLIN_PACKAGE_VERSION "" CACHE STRING
    "Version of the Debian packages (empty: the project's version with the commit's time and hash)")
if(QUORLIN_PACKAGE_VERSION STREQUAL "" OR QUORLIN_PACKAGE_VERSION STREQUAL PROJECT_VERSION)
  include(QuorlinPackageVersion)
  quorlin_package_version("${PROJECT_SOURCE_DIR}" HEAD "${PROJECT_VERSION}" QUORLIN_PACKAGE_VERSION)
  if(NOT QUORLIN_PACKAGE_VERSION STREQUAL PROJECT_VERSION)
    quorlin_reconfigure_on_commit("${PROJECT_SOURCE_DIR}")
  endif()
endif()
set(QUORLIN_PACKAGE_MAINTAINER "Quorlin developers <developers@quorlin.dev>" CACHE STRING
    "Maintainer field of the Debian packages: a name and an address in angle brackets")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorlin)
set(CPACK_PACKAGE_VENDOR Quorlin)
set(CPACK_PACKAGE_VERSION "${QUORLIN_PACKAGE_VERSION}")
set(CPACK_PACKAGE_CONTACT "${QUORLIN_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
if(TARGET quorlin-host)
  set(CPACK_COMPONENTS_ALL quorlin-host quorlin-relay)
else()
  set(CPACK_COMPONENTS_ALL quorlin-relay)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

set(CPACK_DEBIAN_QUORLIN-HOST_PACKAGE_NAME quorlin-host)
set(CPACK_DEBIAN_QUORLIN-HOST_DESCRIPTION
    "Use this computer from a paired phone or tablet
Quorlane Host lives in the desktop's tray. A phone or tablet pairs with it by
scanning its QR code and then runs shells and command-line coding agents in
terminals on this computer, browses files under the home folder, reads git
status and system figures, and reaches sessions and web services on further
machines over SSH, over an end-to-end sealed peer-to-peer connection.")
# libsecret is loaded on the first keyring call rather than linked, so shlibdeps cannot see it.
set(CPACK_DEBIAN_QUORLIN-HOST_PACKAGE_DEPENDS
    "libsecret-1-0, qt6-qpa-plugins, qml6-module-qtquick, qml6-module-qtquick-controls, qml6-module-qtquick-templates, \
qml6-module-qtquick-layouts, qml6-module-qtquick-window, qml6-module-qtqml-workerscript")
# libsecret reaches the keyring through a Secret Service (org.freedesktop.secrets) on the session
# bus: GNOME's keyring, or KDE's wallet daemon (kwalletd5, in libkf5wallet-bin).
set(CPACK_DEBIAN_QUORLIN-HOST_PACKAGE_RECOMMENDS "gnome-keyring | libkf5wallet-bin")
# The popover's relay settings point to the relay's documentation, which comes with it.
set(CPACK_DEBIAN_QUORLIN-HOST_PACKAGE_SUGGESTS quorlin-relay)

set(CPACK_DEBIAN_QUORLIN-RELAY_PACKAGE_NAME quorlin-relay)
set(CPACK_DEBIAN_QUORLIN-RELAY_DESCRIPTION
    "Relay server for Quorlin endpoints
quorlin-relay routes datagrams between Quorlin endpoints by endpoint id over
WebSocket (TLS or plain) and answers STUN Binding requests on UDP, so that
endpoints behind NAT reach each other and learn their public address. The
package carries a systemd unit, quorlin-relay.service, which is not enabled
on installation: /usr/share/doc/quorlin-relay/relay.md says how to deploy it.")
# Its maintainer scripts are those Debian's systemd helpers give a service that is neither enabled
# nor started on installation: systemd reloads its units, removal stops the relay, purge removes
# the links enabling made. They call deb-systemd-helper and deb-systemd-invoke.
set(CPACK_DEBIAN_QUORLIN-RELAY_PACKAGE_DEPENDS "init-system-helpers (>= 1.54~)")
set(quorlin_relay_scripts "${CMAKE_CURRENT_BINARY_DIR}/quorlin-relay-scripts")
foreach(script postinst prerm postrm)
  configure_file(quorlin-relay.${script} "${quorlin_relay_scripts}/${script}" COPYONLY)
  list(APPEND CPACK_DEBIAN_QUORLIN-RELAY_PACKAGE_CONTROL_EXTRA "${quorlin_relay_scripts}/${script}")
endforeach()
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# What /usr/share/doc/<package> and the manual holds. Debian's tools compress the changelog and
# the manual pages with `gzip -9n` (no name, no time: the same bytes on every build); so does this.
find_program(QUORLIN_GZIP gzip REQUIRED)
find_program(QUORLIN_HELP2MAN help2man REQUIRED)
set(quorlin_package_docs "${CMAKE_CURRENT_BINARY_DIR}/package-docs")
file(MAKE_DIRECTORY "${quorlin_package_docs}")
function(quorlin_gzip source target)
  execute_process(COMMAND "${QUORLIN_GZIP}" -9n -c "${source}" OUTPUT_FILE "${target}" COMMAND_ERROR_IS_FATAL ANY)
endfunction()

# The date of the packaged version: SOURCE_DATE_EPOCH when the build sets it, else the time of the
# commit it is built from, else now (a build outside git). string(TIMESTAMP) takes
# SOURCE_DATE_EPOCH by itself, and names days and months in English.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${PROJECT_SOURCE_DIR}" log -1 --format=%ct
      OUTPUT_VARIABLE quorlin_commit_time OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE quorlin_git_status
      ERROR_QUIET)
    if(quorlin_git_status EQUAL 0 AND quorlin_commit_time MATCHES "^[0-9]+$")
      set(ENV{SOURCE_DATE_EPOCH} "${quorlin_commit_time}")
    endif()
  endif()
endif()
string(TIMESTAMP QUORLIN_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
string(TIMESTAMP QUORLIN_PACKAGE_MONTH "%B %Y" UTC)

# One changelog entry for the version being packaged; a version without a Debian revision (no "-")
# is a native package, whose changelog is changelog.gz rather than changelog.Debian.gz.
configure_file(changelog.in "${quorlin_package_docs}/changelog" @ONLY)
quorlin_gzip("${quorlin_package_docs}/changelog" "${quorlin_package_docs}/changelog.gz")
if(QUORLIN_PACKAGE_VERSION MATCHES "-")
  set(quorlin_changelog_name changelog.Debian.gz)
else()
  set(quorlin_changelog_name changelog.gz)
endif()

set(quorlin_packaged_components quorlin-relay)
if(TARGET quorlin-host)
  list(APPEND quorlin_packaged_components quorlin-host)
  configure_file(quorlin-host.1 "${quorlin_package_docs}/quorlin-host.1" @ONLY)
  quorlin_gzip("${quorlin_package_docs}/quorlin-host.1" "${quorlin_package_docs}/quorlin-host.1.gz")
  install(FILES "${quorlin_package_docs}/quorlin-host.1.gz" DESTINATION share/man/man1 COMPONENT quorlin-host)
endif()
foreach(component IN LISTS quorlin_packaged_components)
  # A stripped program keeps the compiler's .comment section ("GCC: (Debian ...) 12.2.0"), which
  # Debian's own strip step removes too. Runs after the strip of the program's install rule.
  install(CODE "if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/${component}\" COMMAND_ERROR_IS_FATAL ANY)
  endif()" COMPONENT ${component})
  install(FILES ${component}.copyright DESTINATION share/doc/${component} RENAME copyright COMPONENT ${component})
  install(FILES "${quorlin_package_docs}/changelog.gz" DESTINATION share/doc/${component}
    RENAME ${quorlin_changelog_name} COMPONENT ${component})
endforeach()

# The relay's page is made from its --help and --version, so it names every option the program has.
add_custom_command(OUTPUT "${quorlin_package_docs}/quorlin-relay.1.gz"
  COMMAND "${QUORLIN_HELP2MAN}" --no-info --section 1 --name "relay server for Quorlin endpoints"
    --include "${CMAKE_CURRENT_SOURCE_DIR}/quorlin-relay.h2m" --output "${quorlin_package_docs}/quorlin-relay.1"
    "$<TARGET_FILE:quorlin-relay>"
  COMMAND "${QUORLIN_GZIP}" -9nf "${quorlin_package_docs}/quorlin-relay.1"
  DEPENDS quorlin-relay quorlin-relay.h2m
  COMMENT "Making the manual page of quorlin-relay"
  VERBATIM)
add_custom_target(quorlin-relay-manual ALL DEPENDS "${quorlin_package_docs}/quorlin-relay.1.gz")
install(FILES "${quorlin_package_docs}/quorlin-relay.1.gz" DESTINATION share/man/man1 COMPONENT quorlin-relay)
install(FILES "${PROJECT_SOURCE_DIR}/docs/relay.md" DESTINATION share/doc/quorlin-relay COMPONENT quorlin-relay)

include(CPack)
