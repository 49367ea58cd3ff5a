dnl The qorv extension: the detection core embedded in PHP.
dnl --with-qorv=DIR names a prefix with include/qorv/ and lib/libqorv.a.
PHP_ARG_WITH([qorv],
  [for the qorv protection module],
  [AS_HELP_STRING([--with-qorv=DIR], [Build the qorv extension; DIR holds include/qorv and lib/libqorv.a])])

if test "$PHP_QORV" != "no"; then
  if test "$PHP_QORV" = "yes"; then
    for dir in /usr/local /usr; do
      if test -r "$dir/include/qorv/qorv.h"; then PHP_QORV=$dir; fi
    done
  fi
  if test ! -r "$PHP_QORV/include/qorv/qorv.h"; then
    AC_MSG_ERROR([qorv/qorv.h not found under $PHP_QORV/include])
  fi
  PHP_ADD_INCLUDE([$PHP_QORV/include])
  dnl The core is linked into the extension; its symbols stay private to it.
  if test -r "$PHP_QORV/lib/libqorv.a"; then
    QORV_SHARED_LIBADD="$PHP_QORV/lib/libqorv.a -Wl,--exclude-libs,ALL"
  else
    AC_MSG_ERROR([libqorv.a not found under $PHP_QORV/lib])
  fi
  QORV_SHARED_LIBADD="$QORV_SHARED_LIBADD -lpcre -lhs -lcrypto -lstdc++ -lm"
  PHP_SUBST(QORV_SHARED_LIBADD)
  dnl Only get_module is exported: the parts of the extension call one
  dnl another directly, not through the dynamic linker's table.
  PHP_NEW_EXTENSION(qorv, qorv.c hooks.c call_check.c request.c information.c qorv_alert.c qorv_methods.c exec_hooks.c settings.c block_result.c request_input.c qorv_status.c, $ext_shared,, -fvisibility=hidden)
fi
