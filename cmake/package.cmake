# Debian packages, made by CPack from the install components
# (scripts/package runs it):
#
#   libqorv0     component library (the name follows the SOVERSION): libqorv.so.<major>
#   libqorv-dev  component dev:     headers, libqorv.so, libqorv.a, qorv.pc, CMake package
#   qorv-tools   component tools:   the tools, their manual pages, the rules format's
#                                   documents, schema and examples, a bash completion
#
#   php8.2-qorv  component php:     the PHP extension and its ini file, a conffile in
#                (when php/ is built) /etc/php/8.2/mods-available, enabled on install;
#                recommends qorv-rules-default
#   qorv-rules-default component rules: the default rules, built in both forms, and
#                (Architecture: all)   their source, under /usr/share/qorv/rulesets/default/;
#                                      its postinst installs them as a generation
# Run-time dependencies come from dpkg-shlibdeps; each package carries its
# copyright file (Apache-2.0, machine-readable) and changelog under
# /usr/share/doc/<package>. No package ships the databases' installation
# directory: qorv_rules_build makes it, and the purge of the last package that
# uses it removes what the tool wrote there (packaging/purge-install-dir.sh).

# The maintainer field names the project, no person; a distributor sets its own.
set(QORV_PACKAGE_MAINTAINER "qorv maintainers <maintainers@qorv.invalid>"
  CACHE STRING "Maintainer named in the Debian packages")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qorv)
set(CPACK_PACKAGE_VENDOR "qorv")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${QORV_PACKAGE_MAINTAINER}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
# Installed with DESTDIR under the /usr prefix, so that files outside the
# prefix (the extension's ini in /etc) and the pkg-config file's prefix
# (written at install time) are those of the installed system.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QORV_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The library's shlibs and symbols files are written below (CPack's own
# shlibs also add maintainer scripts that call ldconfig, where a trigger is
# what Debian wants).
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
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

# Control files: the ldconfig trigger, shlibs and a symbols file made from the
# exported-symbol list (cmake/libqorv.symbols, which a test holds equal to the
# library's exports), and the maintainer scripts.
set(control_dir ${PROJECT_BINARY_DIR}/package-control)
set(lib_pkg libqorv${PROJECT_VERSION_MAJOR})
set(soname libqorv.so.${PROJECT_VERSION_MAJOR})
file(STRINGS ${PROJECT_SOURCE_DIR}/cmake/libqorv.symbols exported REGEX "^[A-Za-z_]")
set(symbols "${soname} ${lib_pkg} #MINVER#\n* Build-Depends-Package: libqorv-dev\n")
foreach(sym ${exported})
  string(APPEND symbols " ${sym}@Base ${PROJECT_VERSION}\n")
endforeach()
file(WRITE ${control_dir}/library/symbols "${symbols}")
file(WRITE ${control_dir}/library/shlibs
  "libqorv ${PROJECT_VERSION_MAJOR} ${lib_pkg} (>= ${PROJECT_VERSION})\n")
file(READ ${PROJECT_SOURCE_DIR}/packaging/purge-install-dir.sh QORV_PURGE_FRAGMENT)
foreach(component library tools)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/postrm.in ${control_dir}/${component}/postrm @ONLY)
endforeach()
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/libqorv0/triggers
  ${control_dir}/library/shlibs ${control_dir}/library/symbols ${control_dir}/library/postrm)
set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_EXTRA ${control_dir}/tools/postrm)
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

This package holds qorv_rules_build, which builds rules sources into the
installation directory, qorv_flow_check, which runs one check of a flow of
PHP calls against the installed rules databases, the rules format's manual,
schema and examples, and a bash completion.")

# The PHP extension's package, when the extension is built (php/ sets
# QORV_PHP_API from php-config). It carries the core linked in statically.
if(TARGET qorv_php AND QORV_PHP_API)
  list(APPEND QORV_PACKAGE_COMPONENTS php)
  set(CPACK_DEBIAN_PHP_PACKAGE_NAME php8.2-qorv)
  set(CPACK_DEBIAN_PHP_PACKAGE_SECTION php)
  # php-common brings phpenmod, phpdismod and their maintainer-script helper.
  set(CPACK_DEBIAN_PHP_PACKAGE_DEPENDS "phpapi-${QORV_PHP_API}, php-common")
  configure_file(${PROJECT_SOURCE_DIR}/packaging/php8.2-qorv/postrm.in ${control_dir}/php/postrm @ONLY)
  set(CPACK_DEBIAN_PHP_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/php8.2-qorv/conffiles
    ${PROJECT_SOURCE_DIR}/packaging/php8.2-qorv/postinst ${PROJECT_SOURCE_DIR}/packaging/php8.2-qorv/prerm
    ${control_dir}/php/postrm)
  set(CPACK_COMPONENT_PHP_DESCRIPTION "PHP 8.2 extension of the qorv detection core
${qorv_about}

This package holds the extension qorv.so, which reports the calls of the
watched PHP functions to the core, logs detections and, in block mode, stops
the detected calls. It is enabled for every PHP interface on install
(phpdismod qorv turns it off) and starts in log mode.")
  set(CPACK_DEBIAN_PHP_PACKAGE_RECOMMENDS "qorv-rules-default")
endif()

# The default rules (rulesets/): their databases of both forms, built, and
# their source, under /usr/share/qorv/rulesets/default/, so that a fleet takes
# new rules from its package mirror. The package ships nothing of the
# installation directory: its postinst installs the built files there as a
# new generation with qorv_rules_build --install --whole-set (unless the
# administrator's own rules are in use), so the tool of the same version must
# be there.
if(TARGET qorv_default_rules)
  list(APPEND QORV_PACKAGE_COMPONENTS rules)
  set(CPACK_DEBIAN_RULES_PACKAGE_NAME qorv-rules-default)
  set(CPACK_DEBIAN_RULES_PACKAGE_SECTION php)
  set(CPACK_DEBIAN_RULES_PACKAGE_ARCHITECTURE all)
  set(CPACK_DEBIAN_RULES_PACKAGE_DEPENDS "qorv-tools (= ${PROJECT_VERSION})")
  set(CPACK_DEBIAN_RULES_PACKAGE_SHLIBDEPS OFF)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/qorv-rules-default/postrm.in ${control_dir}/rules/postrm @ONLY)
  set(CPACK_DEBIAN_RULES_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/qorv-rules-default/postinst
    ${control_dir}/rules/postrm)
  set(CPACK_COMPONENT_RULES_DESCRIPTION "default rules of the qorv detection core
${qorv_about}

This package holds the default rules: call chains of web shells, code
injection, file droppers and request forgery that ordinary applications do
not make, built in both database forms, and their source, in
/usr/share/qorv/rulesets/default/. On install they become the rules in use
in /usr/share/qorv-php-opts, unless rules that this package did not install
are there. The rules whose false-positive risk is not measured only report.")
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

# Last of each component's install rules: the compiler's notes and the static
# library's debug information out of what was installed.
configure_file(${PROJECT_SOURCE_DIR}/cmake/strip_installed.cmake ${PROJECT_BINARY_DIR}/strip_installed.cmake @ONLY)
foreach(component ${QORV_PACKAGE_COMPONENTS})
  install(SCRIPT ${PROJECT_BINARY_DIR}/strip_installed.cmake COMPONENT ${component})
endforeach()

set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/deb_no_ldconfig.cmake)

include(CPack)
