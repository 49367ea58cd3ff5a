# Build helpers.
#
# The library is made of modules, one per concern. Each module is a static
# library qorv_<name> that names the modules it calls (DEPS); tests and
# programs link just the modules they need, so one module's work in progress
# never breaks the build of another. qorv_finish_library() then puts every
# module's objects into build/lib/libqorv.a and build/lib/libqorv.so.
#
# Only include/ is public. A module's private headers (HEADERS) are reachable
# from its own sources and from the modules that name it in DEPS, through a
# directory of forwarding headers per module, build/private/<name>/, that
# keeps their source-tree names ("rules/region_check.h"). The module graph
# (build/modules/deps.txt) is checked against the archives' symbols by
# scripts/check-module-graph.

# The build settings that the public headers carry (dump key, default
# installation directory, version) are written into a generated header,
# build/include/qorv/build_config.h, which is installed with the others; the
# values are checked here, so that a bad setting fails the configure step.
function(_qorv_write_build_config out_dir)
  set(key "${QORV_BRP_DUMP_KEY}")
  if(NOT key MATCHES "^(0[xX][0-9a-fA-F]+|[1-9][0-9]*|0)$")
    message(FATAL_ERROR "QORV_BRP_DUMP_KEY must be a decimal or 0x hexadecimal number, not '${key}'")
  endif()
  math(EXPR key "${key}")
  if(key GREATER 255)
    message(FATAL_ERROR "QORV_BRP_DUMP_KEY must be one byte (0..0xFF), not ${QORV_BRP_DUMP_KEY}")
  endif()
  math(EXPR key "${key}" OUTPUT_FORMAT HEXADECIMAL)
  set(QORV_CONFIG_DUMP_KEY ${key})

  # Its length limit, QORV_INSTALL_DIR_MAX, is checked when util/install_dir.cpp compiles.
  set(dir "${QORV_INSTALL_DIR}")
  if(dir STREQUAL "" OR dir MATCHES "[\n\r\t]")
    message(FATAL_ERROR "QORV_INSTALL_DIR must be a directory name without control characters")
  endif()
  string(REPLACE "\\" "\\\\" dir "${dir}")
  string(REPLACE "\"" "\\\"" dir "${dir}")
  set(QORV_CONFIG_INSTALL_DIR "${dir}")

  configure_file(${PROJECT_SOURCE_DIR}/include/qorv/build_config.h.in
    ${out_dir}/qorv/build_config.h @ONLY)
endfunction()

set(QORV_GENERATED_INCLUDE_DIR ${PROJECT_BINARY_DIR}/include)
_qorv_write_build_config(${QORV_GENERATED_INCLUDE_DIR})

add_library(qorv_headers INTERFACE)
target_include_directories(qorv_headers INTERFACE
  ${PROJECT_SOURCE_DIR}/include ${QORV_GENERATED_INCLUDE_DIR})

# The directory of forwarding headers of part <name> (module or writer part).
function(_qorv_private_dir name out)
  set(${out} ${PROJECT_BINARY_DIR}/private/${name} PARENT_SCOPE)
endfunction()

# _qorv_forward_headers(<name> <dir variable> <headers...>)
# Writes the forwarding headers of part <name> for <headers> (relative to the
# current source folder) and sets <dir variable> to its private directory.
function(_qorv_forward_headers name out)
  _qorv_private_dir(${name} own)
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  file(MAKE_DIRECTORY ${own})
  foreach(h ${ARGN})
    file(CONFIGURE OUTPUT ${own}/${folder}/${h}
         CONTENT "#include \"${CMAKE_CURRENT_SOURCE_DIR}/${h}\"\n")
  endforeach()
  set(${out} ${own} PARENT_SCOPE)
endfunction()

# _qorv_static_part(<name> SOURCES <files...> [HEADERS <files...>] [DEPS <names...>]
#                   [LIBS <libraries...>] [PUBLIC_HEADERS])
# The static library qorv_<name> from SOURCES, linked to the parts named in DEPS
# and to LIBS; its HEADERS get forwarding headers in its private directory,
# which its own sources see, and which those of its DEPS are added to. With
# PUBLIC_HEADERS (writer parts) every user of the part sees its headers.
# Records the part's DEPS for the module-graph check. Shared by modules and
# writer parts.
function(_qorv_static_part name)
  cmake_parse_arguments(P "PUBLIC_HEADERS" "" "SOURCES;HEADERS;DEPS;LIBS" ${ARGN})
  set(target qorv_${name})
  add_library(${target} STATIC ${P_SOURCES})
  set_target_properties(${target} PROPERTIES ARCHIVE_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/modules)
  target_link_libraries(${target} PUBLIC qorv_headers ${P_LIBS})

  _qorv_forward_headers(${name} own ${P_HEADERS})
  if(P_PUBLIC_HEADERS)
    target_include_directories(${target} PUBLIC ${own})
  else()
    target_include_directories(${target} PRIVATE ${own})
  endif()

  foreach(dep ${P_DEPS})
    target_link_libraries(${target} PUBLIC qorv_${dep})
    _qorv_private_dir(${dep} dir)
    target_include_directories(${target} PRIVATE ${dir})
  endforeach()
  string(REPLACE ";" " " deps_text "${P_DEPS}")
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set_property(GLOBAL APPEND PROPERTY QORV_GRAPH "${name}@${folder}: ${deps_text}")
endfunction()

# qorv_header_module(<name> HEADERS <headers...> [DEPS <module names...>])
# A module of private headers alone (the INTERFACE library qorv_<name>): the
# modules that name it in DEPS reach its headers as they reach a module's.
function(qorv_header_module name)
  cmake_parse_arguments(H "" "" "HEADERS;DEPS" ${ARGN})
  add_library(qorv_${name} INTERFACE)
  target_link_libraries(qorv_${name} INTERFACE qorv_headers)
  foreach(dep ${H_DEPS})
    target_link_libraries(qorv_${name} INTERFACE qorv_${dep})
  endforeach()
  _qorv_forward_headers(${name} own ${H_HEADERS})
  string(REPLACE ";" " " deps_text "${H_DEPS}")
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set_property(GLOBAL APPEND PROPERTY QORV_GRAPH "${name}@${folder} headers: ${deps_text}")
endfunction()

# qorv_module(<name> SOURCES <files...> [HEADERS <private headers...>]
#             [DEPS <module names...>] [LIBS <libraries...>])
function(qorv_module name)
  cmake_parse_arguments(M "" "" "SOURCES;HEADERS;DEPS;LIBS" ${ARGN})
  _qorv_static_part(${name} SOURCES ${M_SOURCES} HEADERS ${M_HEADERS} DEPS ${M_DEPS} LIBS ${M_LIBS})
  set_property(GLOBAL APPEND PROPERTY QORV_MODULES qorv_${name})
  set_property(GLOBAL APPEND PROPERTY QORV_MODULE_LIBS ${M_LIBS})
endfunction()

function(qorv_finish_library)
  get_property(mods GLOBAL PROPERTY QORV_MODULES)
  get_property(libs GLOBAL PROPERTY QORV_MODULE_LIBS)
  if(libs)
    list(REMOVE_DUPLICATES libs)
  endif()
  set(objs "")
  foreach(m ${mods})
    list(APPEND objs $<TARGET_OBJECTS:${m}>)
  endforeach()
  add_library(qorv_static STATIC ${objs})
  add_library(qorv_shared SHARED ${objs})
  foreach(t qorv_static qorv_shared)
    set_target_properties(${t} PROPERTIES OUTPUT_NAME qorv LINKER_LANGUAGE CXX)
    # Inside this build the library's users see what the modules see; an
    # installed copy offers include/ alone.
    target_link_libraries(${t} PUBLIC $<BUILD_INTERFACE:qorv_headers>)
    target_include_directories(${t} INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  endforeach()
  # An installed static library names its dependencies through one target
  # that the package configuration file makes (cmake/qorvConfig.cmake.in).
  foreach(lib ${libs})
    target_link_libraries(qorv_static PUBLIC $<BUILD_INTERFACE:${lib}>)
    target_link_libraries(qorv_shared PRIVATE ${lib})
  endforeach()
  # C programs link it with the C compiler: name the C++ run-time libraries too.
  foreach(lib PkgConfig::qorv_deps stdc++ m)
    target_link_libraries(qorv_static PUBLIC $<INSTALL_INTERFACE:${lib}>)
  endforeach()

  # The shared library exports the C interface and nothing else: the version
  # script keeps the interface's name prefixes global and everything else
  # (the C++ internals above all) local. cmake/libqorv.symbols lists what is
  # exported, and a test holds the library to it.
  set(map ${PROJECT_SOURCE_DIR}/cmake/libqorv.map)
  target_link_options(qorv_shared PRIVATE -Wl,--version-script=${map} -Wl,--no-undefined)
  set_target_properties(qorv_shared PROPERTIES
    LINK_DEPENDS ${map}
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR}
    EXPORT_NAME qorv)
  set_target_properties(qorv_static PROPERTIES EXPORT_NAME qorv_static)
  add_library(qorv::qorv ALIAS qorv_shared)
  add_library(qorv::qorv_static ALIAS qorv_static)
endfunction()

# Writes build/modules/deps.txt, one line "<part>@<folder>: <deps...>" per
# module and writer part ("<part>@<folder> headers: <deps...>" for a module of
# headers alone; <folder> is the source folder that defines it), for the
# module-graph check; call once every part is defined.
function(qorv_write_module_graph)
  get_property(graph GLOBAL PROPERTY QORV_GRAPH)
  set(text "")
  foreach(entry ${graph})
    string(APPEND text "${entry}\n")
  endforeach()
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/modules/deps.txt CONTENT "${text}")
endfunction()

# qorv_test(<name> SOURCES <files...> [DEPS <module names...>] [LIBS <libraries...>])
# Builds one GoogleTest program and registers its tests with CTest.
function(qorv_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE qorv_headers GTest::gtest GTest::gtest_main Threads::Threads ${T_LIBS})
  # Tests are white-box: they reach the helpers under tests/ and any private
  # header by its source-tree name.
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  foreach(dep ${T_DEPS})
    target_link_libraries(${name} PRIVATE qorv_${dep})
  endforeach()
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    QORV_TEST_BIN_DIR="${PROJECT_BINARY_DIR}/bin"
    QORV_TEST_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES)
endfunction()

# qorv_builder_part(<name> SOURCES <files...> HEADERS <headers...> [DEPS <module names...>]
#                   [LIBS <libraries...>])
# One writer of the database writer library (builder/), as static library
# qorv_builder_<name>; not part of libqorv. Its HEADERS are its interface, seen
# by every user. Tests name it in DEPS as builder_<name>.
function(qorv_builder_part name)
  _qorv_static_part(builder_${name} PUBLIC_HEADERS ${ARGN})
endfunction()
