# Install rules: `cmake --install <build> --prefix <P>` lays out
#
#   P/bin/                          the tools
#   P/lib/libqorv.so.<version>      with its SONAME link libqorv.so.<major> and libqorv.so
#   P/lib/libqorv.a
#   P/include/qorv/                 the C interface, with the generated build_config.h
#   P/lib/pkgconfig/qorv.pc         its prefix is P, written at install time
#   P/lib/cmake/qorv/               find_package(qorv): qorv::qorv, qorv::qorv_static
#   P/share/man/man1, man5          manual pages
#   P/share/doc/qorv-tools/         the rules format, its schema and the example rules
#   P/share/bash-completion/completions/qorv_rules_build
#   P/share/qorv-php-opts/          the databases' installation directory, empty
#                                   (component install_dir, in no package)
#
# (lib is CMAKE_INSTALL_LIBDIR: lib/<multiarch triplet> on Debian.) The CMake
# package finds the others relative to itself, so one build can be installed
# under any prefix. The components are those of the Debian packages
# (cmake/package.cmake): library, dev, tools, php.
include(CMakePackageConfigHelpers)

# pkg-config modules the static library needs; qorv.pc and the package
# configuration file name them.
set(QORV_STATIC_REQUIRES libpcre libhs libcrypto)

# Programs installed into bin/; one that this checkout does not build is
# skipped.
set(QORV_INSTALLED_TOOLS qorv_flow_check qorv_rules_build)
foreach(tool ${QORV_INSTALLED_TOOLS})
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  endif()
endforeach()

install(TARGETS qorv_shared EXPORT qorvTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library NAMELINK_COMPONENT dev)
install(TARGETS qorv_static EXPORT qorvStaticTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/qorv
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev FILES_MATCHING PATTERN "*.h")
# With the settings of this build (cmake/qorv.cmake generates it).
install(FILES ${QORV_GENERATED_INCLUDE_DIR}/qorv/build_config.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/qorv COMPONENT dev)

# Installed paths relative to the prefix, for files that locate the prefix
# from where they lie.
function(_qorv_relative_to_prefix dir out)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "\${prefix}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

# pkg-config's file names its paths as ${prefix}/include and ${prefix}/lib,
# with the prefix that the install is made into (CMAKE_INSTALL_PREFIX at
# install time: /usr in the packages, --prefix for cmake --install).
set(pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
_qorv_relative_to_prefix(${CMAKE_INSTALL_LIBDIR} QORV_PC_LIBDIR)
_qorv_relative_to_prefix(${CMAKE_INSTALL_INCLUDEDIR} QORV_PC_INCLUDEDIR)
string(REPLACE ";" " " QORV_PC_REQUIRES_PRIVATE "${QORV_STATIC_REQUIRES}")
set(QORV_PC_PREFIX "@QORV_PC_PREFIX@") # filled in at install time
configure_file(${PROJECT_SOURCE_DIR}/cmake/qorv.pc.in ${PROJECT_BINARY_DIR}/qorv.pc.in @ONLY)
install(CODE "
  set(QORV_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  configure_file(\"${PROJECT_BINARY_DIR}/qorv.pc.in\" \"${PROJECT_BINARY_DIR}/qorv.pc\" @ONLY)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${pc_dir}\" TYPE FILE
       FILES \"${PROJECT_BINARY_DIR}/qorv.pc\")" COMPONENT dev)

set(cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/qorv)
install(EXPORT qorvTargets NAMESPACE qorv:: DESTINATION ${cmake_dir} COMPONENT dev)
install(EXPORT qorvStaticTargets NAMESPACE qorv:: DESTINATION ${cmake_dir} COMPONENT dev)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/qorvConfig.cmake.in
  ${PROJECT_BINARY_DIR}/qorvConfig.cmake INSTALL_DESTINATION ${cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/qorvConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/qorvConfig.cmake ${PROJECT_BINARY_DIR}/qorvConfigVersion.cmake
  DESTINATION ${cmake_dir} COMPONENT dev)

# Manual pages, made from the markdown in docs/ at build time and compressed.
# qorv_man_page(<source in docs/> <page> <section> <component> [<whatis line>])
# adds one when this checkout has its source; the whatis line names the page
# of a document that has no Name section of its own.
find_program(QORV_PANDOC pandoc REQUIRED)
function(qorv_man_page src page section component)
  if(NOT EXISTS ${PROJECT_SOURCE_DIR}/docs/${src})
    return()
  endif()
  set(whatis "")
  if(ARGC GREATER 4)
    set(whatis --metadata "whatis=${ARGV4}")
  endif()
  string(TOUPPER ${page} title)
  set(dir ${PROJECT_BINARY_DIR}/man/man${section})
  add_custom_command(OUTPUT ${dir}/${page}.${section}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${QORV_PANDOC} --standalone --to man
            --lua-filter ${PROJECT_SOURCE_DIR}/docs/man.lua
            --metadata title=${title} --metadata section=${section}
            --metadata header=qorv "--metadata=footer:qorv ${PROJECT_VERSION}" ${whatis}
            --output ${dir}/${page}.${section} ${PROJECT_SOURCE_DIR}/docs/${src}
    COMMAND gzip -9nf ${dir}/${page}.${section}
    DEPENDS ${PROJECT_SOURCE_DIR}/docs/${src} ${PROJECT_SOURCE_DIR}/docs/man.lua
    COMMENT "Writing the manual page ${page}(${section})"
    VERBATIM)
  add_custom_target(qorv_man_${page}_${section} ALL DEPENDS ${dir}/${page}.${section}.gz)
  install(FILES ${dir}/${page}.${section}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section}
    COMPONENT ${component})
endfunction()

qorv_man_page(qorv_flow_check.md qorv_flow_check 1 tools)
qorv_man_page(qorv_rules_build.md qorv_rules_build 1 tools)
qorv_man_page(rules-format.md qorv-rules 5 tools
  "qorv-rules - rules sources that qorv_rules_build builds into installation directories")

# What a rules author reads beside the manual page: the format, its schema and
# the example rules with their test cases; and the shell's completion of the
# rules build tool's options.
set(tools_doc ${CMAKE_INSTALL_DATAROOTDIR}/doc/qorv-tools)
install(FILES ${PROJECT_SOURCE_DIR}/docs/rules-format.md ${PROJECT_SOURCE_DIR}/docs/rules-format.schema.json
  DESTINATION ${tools_doc} COMPONENT tools)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples DESTINATION ${tools_doc} COMPONENT tools)
install(FILES ${PROJECT_SOURCE_DIR}/tools/rules_build/qorv_rules_build.bash-completion
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions RENAME qorv_rules_build
  COMPONENT tools)

# The directory the library reads its databases from. Under the /usr prefix
# it is the library's built-in default. No package ships it (qorv_rules_build
# makes it), so it has a component of its own.
install(DIRECTORY DESTINATION ${CMAKE_INSTALL_DATADIR}/qorv-php-opts COMPONENT install_dir)
