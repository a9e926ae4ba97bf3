# The Debian packages quorlin-host and quorlin-relay, one per install component (`cpack -G DEB`
# in a build folder; scripts/package.sh does it from the release preset).
#
# Their library dependencies come from dpkg-shlibdeps, which reads what the installed programs
# link. What the host loads at run time without linking it is named here: Qt's platform plugins
# and the QML modules its windows import.

set(QUORLIN_PACKAGE_VERSION "${PROJECT_VERSION}" CACHE STRING "Version of the Debian packages")
set(QUORLIN_PACKAGE_MAINTAINER "Quorlin developers" CACHE STRING "Maintainer field of the Debian packages")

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

set(CPACK_DEBIAN_QUORLIN-RELAY_PACKAGE_NAME quorlin-relay)
set(CPACK_DEBIAN_QUORLIN-RELAY_DESCRIPTION
    "Relay server for Quorlin endpoints
quorlin-relay routes datagrams between Quorlin endpoints by endpoint id over
WebSocket (TLS or plain) and answers STUN Binding requests on UDP, so that
endpoints behind NAT reach each other and learn their public address. The
package carries a systemd unit, quorlin-relay.service, which is not enabled
on installation: see the unit for the files it expects.")

include(CPack)
