# Debian packages, made by CPack from the install components
# (scripts/package runs it):
#
#   libqorv0     component library (the name follows the SOVERSION): libqorv.so.<major>, /usr/share/qorv-php-opts
#   libqorv-dev  component dev:     headers, libqorv.so, libqorv.a, qorv.pc, CMake package
#   qorv-tools   component tools:   the tools and their manual pages
#
#   php8.2-qorv  component php:     the PHP extension and its sample ini file
#                (when php/ is built)
# Run-time dependencies come from dpkg-shlibdeps; each package carries its
# copyright file and changelog under /usr/share/doc/<package>.

set(QORV_PACKAGE_MAINTAINER "qorv maintainers <maintainers@qorv.invalid>"
  CACHE STRING "Maintainer named in the Debian packages")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qorv)
set(CPACK_PACKAGE_VENDOR "qorv")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${QORV_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QORV_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Where dpkg-shlibdeps finds the library when it resolves the tools.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/lib)

set(QORV_PACKAGE_COMPONENTS library dev tools)
# A description is its synopsis line, then the extended text; CPack indents
# it and marks empty lines as Debian control files want.
set(qorv_about "The core matches each reported call of a security-relevant PHP function,
with the flow of calls before it, against rules databases of dangerous call
chains and answers with a verdict.")

set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME libqorv${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/triggers)
set(CPACK_COMPONENT_LIBRARY_DESCRIPTION "detection core of a protection module for the PHP runtime
${qorv_about}

This package holds the shared library.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libqorv-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
# The public headers include pcre.h; the static library needs the
# development files of every library it links.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
  "libqorv${PROJECT_VERSION_MAJOR} (= ${PROJECT_VERSION}), libpcre3-dev, libhyperscan-dev, libssl-dev")
set(CPACK_COMPONENT_DEV_DESCRIPTION "detection core of a protection module for the PHP runtime - development files
${qorv_about}

This package holds the C headers, the static library, the pkg-config file
and the CMake package configuration.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME qorv-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "command-line tools of the qorv detection core
${qorv_about}

This package holds qorv_flow_check, which runs one check of a flow of PHP
calls against the installed rules databases, and the other tools.")

# The PHP extension's package, when the extension is built (php/ sets
# QORV_PHP_API from php-config). It carries the core linked in statically.
if(TARGET qorv_php AND QORV_PHP_API)
  list(APPEND QORV_PACKAGE_COMPONENTS php)
  set(CPACK_DEBIAN_PHP_PACKAGE_NAME php8.2-qorv)
  set(CPACK_DEBIAN_PHP_PACKAGE_SECTION php)
  set(CPACK_DEBIAN_PHP_PACKAGE_DEPENDS "phpapi-${QORV_PHP_API}")
  set(CPACK_COMPONENT_PHP_DESCRIPTION "PHP 8.2 extension of the qorv detection core
${qorv_about}

This package holds the extension qorv.so, which reports the calls of the
watched PHP functions to the core, logs detections and, in block mode, stops
the detected calls. Its sample ini file is in /usr/share/php8.2-qorv/qorv/.")
endif()

set(CPACK_COMPONENTS_ALL ${QORV_PACKAGE_COMPONENTS})

# /usr/share/doc/<package>/copyright and changelog.gz of every package.
set(doc_dir ${PROJECT_BINARY_DIR}/package-doc)
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${doc_dir}/changelog @ONLY)
add_custom_command(OUTPUT ${doc_dir}/changelog.gz
  COMMAND gzip -9nfk ${doc_dir}/changelog
  DEPENDS ${doc_dir}/changelog
  COMMENT "Compressing the package changelog")
add_custom_target(qorv_package_doc ALL DEPENDS ${doc_dir}/changelog.gz)
foreach(component ${QORV_PACKAGE_COMPONENTS})
  string(TOUPPER ${component} upper)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${doc_dir}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_${upper}_PACKAGE_NAME}
    COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

include(CPack)
