# Two Debian packages from one build (cpack -G DEB in the build directory):
#  - tonvia-server: the binary, its systemd unit, the nginx example; its user and state
#    directory are made on install;
#  - tonvia-plugin: the VST3 bundle under /usr/lib/vst3, where Linux hosts look for plug-ins
#    installed for everyone.

include(GNUInstallDirs)

set(TONVIA_DEB_DOCS "${CMAKE_BINARY_DIR}/deb-docs")
file(MAKE_DIRECTORY "${TONVIA_DEB_DOCS}")
execute_process(COMMAND gzip -9n -c "${CMAKE_SOURCE_DIR}/deploy/debian/changelog"
                OUTPUT_FILE "${TONVIA_DEB_DOCS}/changelog.gz")

install(TARGETS tonvia-server RUNTIME DESTINATION bin COMPONENT server)
install(FILES deploy/systemd/tonvia-server.service DESTINATION lib/systemd/system COMPONENT server)
install(FILES deploy/nginx/tonvia.conf DESTINATION share/doc/tonvia-server/examples/nginx COMPONENT server)
install(FILES deploy/debian/copyright "${TONVIA_DEB_DOCS}/changelog.gz" DESTINATION share/doc/tonvia-server COMPONENT server)

if(TONVIA_BUILD_PLUGIN)
    get_target_property(tonvia_vst3_bundle Tonvia_VST3 JUCE_PLUGIN_ARTEFACT_FILE)
    install(DIRECTORY "${tonvia_vst3_bundle}" DESTINATION lib/vst3 COMPONENT plugin USE_SOURCE_PERMISSIONS)
    # CPack strips only what install(TARGETS) names: the bundle's library is stripped here.
    install(CODE "execute_process(COMMAND strip --strip-unneeded --remove-section=.comment --remove-section=.note
                  \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/vst3/Tonvia.vst3/Contents/x86_64-linux/Tonvia.so\" COMMAND_ERROR_IS_FATAL ANY)"
            COMPONENT plugin)
    install(FILES deploy/debian/copyright "${TONVIA_DEB_DOCS}/changelog.gz" DESTINATION share/doc/tonvia-plugin COMPONENT plugin)
    set(CPACK_COMPONENTS_ALL server plugin)
else()
    set(CPACK_COMPONENTS_ALL server)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_NAME tonvia)
set(CPACK_PACKAGE_VENDOR "The Tonvia developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "The Tonvia developers <developers@tonvia.example.org>")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://tonvia.example.org/")

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME tonvia-server)
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION net)
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA "${CMAKE_SOURCE_DIR}/deploy/debian/postinst;${CMAKE_SOURCE_DIR}/deploy/debian/postrm")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_COMPONENT_SERVER_DESCRIPTION "Tonvia's account service and audio relay\ntonvia-server signs musicians in, keeps their friends and sessions, and\nrelays the audio that Tonvia plug-ins send to the plug-ins of the same\nsession, on one port, in clear text or over TLS.")

set(CPACK_DEBIAN_PLUGIN_PACKAGE_NAME tonvia-plugin)
set(CPACK_COMPONENT_PLUGIN_DESCRIPTION "Tonvia: send audio from one DAW to another (VST3)\nA VST3 effect: in send mode it passes a track's audio through and\nstreams it to a Tonvia server; in receive mode it plays what the\nserver relays from another musician's instance.")

include(CPack)
