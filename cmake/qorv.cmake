# Build helpers.
#
# The library is made of modules, one per concern. Each module is a static
# library qorv_<name> that names the modules it calls (DEPS); tests and
# programs link just the modules they need, so one module's work in progress
# never breaks the build of another. qorv_finish_library() then puts every
# module's objects into build/lib/libqorv.a and build/lib/libqorv.so.

add_library(qorv_headers INTERFACE)
target_include_directories(qorv_headers INTERFACE
  ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR})
target_compile_definitions(qorv_headers INTERFACE
  QORV_DEFAULT_INSTALL_DIR="${QORV_INSTALL_DIR}"
  BRP_DUMP_KEY_SETTING=${QORV_BRP_DUMP_KEY})

# qorv_module(<name> SOURCES <files...> [DEPS <module names...>] [LIBS <libraries...>])
# The static library <target> from SOURCES, linked to the modules named in
# DEPS and to LIBS; shared by modules and writer parts.
function(_qorv_static_part target)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS;LIBS" ${ARGN})
  add_library(${target} STATIC ${P_SOURCES})
  set_target_properties(${target} PROPERTIES ARCHIVE_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/modules)
  target_link_libraries(${target} PUBLIC qorv_headers ${P_LIBS})
  foreach(dep ${P_DEPS})
    target_link_libraries(${target} PUBLIC qorv_${dep})
  endforeach()
endfunction()

function(qorv_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS;LIBS" ${ARGN})
  _qorv_static_part(qorv_${name} SOURCES ${M_SOURCES} DEPS ${M_DEPS} LIBS ${M_LIBS})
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

# qorv_test(<name> SOURCES <files...> [DEPS <module names...>] [LIBS <libraries...>])
# Builds one GoogleTest program and registers its tests with CTest.
function(qorv_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE qorv_headers GTest::gtest GTest::gtest_main Threads::Threads ${T_LIBS})
  foreach(dep ${T_DEPS})
    target_link_libraries(${name} PRIVATE qorv_${dep})
  endforeach()
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    QORV_TEST_BIN_DIR="${PROJECT_BINARY_DIR}/bin"
    QORV_TEST_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES)
endfunction()

# qorv_builder_part(<name> SOURCES <files...> [DEPS <module names...>] [LIBS <libraries...>])
# One writer of the database writer library (builder/), as static library
# qorv_builder_<name>; not part of libqorv. Tests name it in DEPS as builder_<name>.
function(qorv_builder_part name)
  _qorv_static_part(qorv_builder_${name} ${ARGN})
endfunction()
