# Build helpers.
#
# The library is made of modules, one per concern. Each module is a static
# library qorv_<name> that names the modules it calls (DEPS); tests and
# programs link just the modules they need, so one module's work in progress
# never breaks the build of another. qorv_finish_library() then puts every
# module's objects into build/lib/libqorv.a and build/lib/libqorv.so.

add_library(qorv_headers INTERFACE)
target_include_directories(qorv_headers INTERFACE
  ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR})
target_compile_definitions(qorv_headers INTERFACE
  QORV_DEFAULT_INSTALL_DIR="${QORV_INSTALL_DIR}"
  BRP_DUMP_KEY_SETTING=${QORV_BRP_DUMP_KEY})

# qorv_module(<name> SOURCES <files...> [DEPS <module names...>] [LIBS <libraries...>])
# The static library <target> from SOURCES, linked to the modules named in
# DEPS and to LIBS; shared by modules and writer parts.
function(_qorv_static_part target)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS;LIBS" ${ARGN})
  add_library(${target} STATIC ${P_SOURCES})
  set_target_properties(${target} PROPERTIES ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/modules)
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
    target_link_libraries(${t} PUBLIC qorv_headers ${libs})
  endforeach()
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
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    QORV_TEST_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
    QORV_TEST_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES)
endfunction()

# qorv_builder_part(<name> SOURCES <files...> [DEPS <module names...>] [LIBS <libraries...>])
# One writer of the database writer library (builder/), as static library
# qorv_builder_<name>; not part of libqorv. Tests name it in DEPS as builder_<name>.
function(qorv_builder_part name)
  _qorv_static_part(qorv_builder_${name} ${ARGN})
endfunction()
