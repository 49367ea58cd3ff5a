# The distribution's hardening flags: what `dpkg-buildflags` gives with
# hardening=+all (fortified functions, stack protector, format checks, read-only
# relocations, immediate binding), without its optimisation, debug and path-map
# options, which the build type and the packager decide. Programs are
# position-independent executables (CMAKE_POSITION_INDEPENDENT_CODE with policy
# CMP0083). Where dpkg-buildflags is missing, the same flags are used.
#
# Sets QORV_HARDENING_CPPFLAGS, QORV_HARDENING_CFLAGS and QORV_HARDENING_LDFLAGS
# (space-separated, for builds outside CMake such as the PHP extension's) and
# adds them to every target of this project.
option(QORV_HARDENING "Build with the distribution's hardening flags" ON)

set(QORV_HARDENING_CPPFLAGS "")
set(QORV_HARDENING_CFLAGS "")
set(QORV_HARDENING_LDFLAGS "")
# The sanitizer build instruments instead; _FORTIFY_SOURCE needs optimisation.
if(NOT QORV_HARDENING OR QORV_SANITIZE)
  return()
endif()

find_program(QORV_DPKG_BUILDFLAGS dpkg-buildflags)
function(_qorv_buildflags var fallback out)
  set(flags ${fallback})
  if(QORV_DPKG_BUILDFLAGS)
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
              ${QORV_DPKG_BUILDFLAGS} --get ${var}
      OUTPUT_VARIABLE got OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
    if(rc EQUAL 0)
      separate_arguments(flags UNIX_COMMAND "${got}")
    endif()
  endif()
  list(FILTER flags EXCLUDE REGEX "^(-g.*|-O.*|-ffile-prefix-map=.*|-fdebug-prefix-map=.*)$")
  set(${out} ${flags} PARENT_SCOPE)
endfunction()

_qorv_buildflags(CPPFLAGS "-Wdate-time;-D_FORTIFY_SOURCE=2" cppflags)
_qorv_buildflags(CFLAGS "-fstack-protector-strong;-Wformat;-Werror=format-security" cflags)
_qorv_buildflags(LDFLAGS "-Wl,-z,relro;-Wl,-z,now" ldflags)

# _FORTIFY_SOURCE only where the build type optimises (glibc warns without
# optimisation, and warnings are errors here).
set(optimised "$<CONFIG:Release,RelWithDebInfo,MinSizeRel>")
foreach(flag ${cppflags})
  if(flag MATCHES "^-D_FORTIFY_SOURCE")
    add_compile_options("$<${optimised}:${flag}>")
  else()
    add_compile_options(${flag})
  endif()
endforeach()
add_compile_options(${cflags})
add_link_options(${ldflags})

include(CheckPIESupported)
check_pie_supported(LANGUAGES C CXX)

string(REPLACE ";" " " QORV_HARDENING_CPPFLAGS "${cppflags}")
string(REPLACE ";" " " QORV_HARDENING_CFLAGS "${cflags}")
string(REPLACE ";" " " QORV_HARDENING_LDFLAGS "${ldflags}")
