# Run at install time, after a component's files, when the install strips
# (cmake --install --strip, and CPack for the packages): takes from every
# object file installed so far the sections Debian's packages do without, the
# compiler's notes (.comment, .note), and the debug information of the static
# library, which the install's own strip leaves in.
if(NOT CMAKE_INSTALL_DO_STRIP)
  return()
endif()
foreach(installed ${CMAKE_INSTALL_MANIFEST_FILES})
  # The manifest names files as installed, without DESTDIR.
  set(file "$ENV{DESTDIR}${installed}")
  if(IS_SYMLINK "${file}" OR NOT EXISTS "${file}")
    continue()
  endif()
  file(READ "${file}" magic LIMIT 8 HEX)
  if(magic MATCHES "^7f454c46")
    execute_process(COMMAND "@CMAKE_OBJCOPY@" --remove-section=.comment --remove-section=.note "${file}"
                    RESULT_VARIABLE rc)
  elseif(magic STREQUAL "213c617263683e0a") # "!<arch>\n": a static library
    execute_process(COMMAND "@CMAKE_STRIP@" --strip-debug --enable-deterministic-archives
                            --remove-section=.comment --remove-section=.note "${file}"
                    RESULT_VARIABLE rc)
  else()
    continue()
  endif()
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cannot strip ${file}")
  endif()
endforeach()
