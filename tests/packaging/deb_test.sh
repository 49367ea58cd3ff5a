#!/usr/bin/env bash
# deb_test.sh SOURCE_DIR BUILD_DIR OUT_DIR RULES_DIR VERSION [PHP PHP_EXT_DIR]
# Makes the Debian packages of the build with scripts/package, checks their
# control data, unpacks them into a scratch root with dpkg -x and runs the
# tool from there on an installation directory. With PHP (the interpreter)
# and PHP_EXT_DIR (the extension's directory below /usr), the PHP
# extension's package is checked too, and php loads the unpacked extension.
set -euo pipefail
source=$1 build=$2 out=$3 rules=$4 version=$5 php=${6:-} php_ext_dir=${7:-}
major=${version%%.*}

rm -rf "$out"
"$source/scripts/package" --built "$build" "$out/debs" >/dev/null

status=0
fail() { echo "$*" >&2; status=1; }
deb() { echo "$out/debs/$1_${version}_$(dpkg --print-architecture).deb"; }
for p in libqorv$major libqorv-dev qorv-tools; do
  [ -f "$(deb $p)" ] || { echo "no package $p in $out/debs: $(ls "$out/debs")" >&2; exit 1; }
done

# Dependencies are Debian packages found by dpkg-shlibdeps.
lib_deps=$(dpkg-deb -f "$(deb libqorv$major)" Depends)
dep_names=$(tr ',' '\n' <<<"$lib_deps" | awk '{print $1}')
for d in libc6 libpcre3 libhyperscan5 libssl3 libstdc++6; do
  grep -qx -- "$d" <<<"$dep_names" || fail "libqorv$major does not depend on $d: $lib_deps"
done
[[ $(dpkg-deb -f "$(deb libqorv-dev)" Depends) == *"libqorv$major (= $version)"* ]] ||
  fail "libqorv-dev does not depend on libqorv$major (= $version)"
[[ $(dpkg-deb -f "$(deb qorv-tools)" Depends) == *libc6* ]] || fail "qorv-tools has no shared library dependencies"
control=$(dpkg-deb --ctrl-tarfile "$(deb libqorv$major)" | tar -t)
grep -qx './shlibs' <<<"$control" || fail "libqorv$major has no shlibs file"
grep -qx './triggers' <<<"$control" || fail "libqorv$major has no triggers file"
grep -qx './symbols' <<<"$control" || fail "libqorv$major has no symbols file"
# Every package names its licence in a machine-readable copyright file.
for p in libqorv$major libqorv-dev qorv-tools; do
  copyright=$(dpkg-deb --fsys-tarfile "$(deb $p)" | tar -xO "./usr/share/doc/$p/copyright")
  grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' <<<"$copyright" &&
    grep -q '^License: Apache-2.0' <<<"$copyright" || fail "$p: its copyright file does not name Apache-2.0"
done

root=$out/root
for p in libqorv$major libqorv-dev qorv-tools; do
  dpkg -x "$(deb $p)" "$root"
done
for f in usr/bin/qorv_flow_check usr/bin/qorv_rules_build usr/include/qorv/qorv.h \
         usr/include/qorv/build_config.h \
         usr/share/man/man1/qorv_flow_check.1.gz usr/share/man/man1/qorv_rules_build.1.gz \
         usr/share/doc/libqorv$major/copyright usr/share/doc/qorv-tools/changelog.gz; do
  [ -e "$root/$f" ] || fail "not in the packages: /$f"
done
[ -n "$(find "$root/usr/lib" -name "libqorv.so.$major")" ] || fail "not in the packages: libqorv.so.$major"

if [ -n "$php" ]; then
  ext_deb=$(deb php8.2-qorv)
  [ -f "$ext_deb" ] || { echo "no package php8.2-qorv in $out/debs: $(ls "$out/debs")" >&2; exit 1; }
  [[ $(dpkg-deb -f "$ext_deb" Depends) == *phpapi-* ]] || fail "php8.2-qorv does not depend on the PHP API"
  [[ $(dpkg-deb -f "$ext_deb" Depends) == *libpcre3* ]] || fail "php8.2-qorv has no shared library dependencies"
  dpkg -x "$ext_deb" "$root"
  for f in "usr/$php_ext_dir/qorv.so" etc/php/8.2/mods-available/qorv.ini usr/share/doc/php8.2-qorv/copyright; do
    [ -e "$root/$f" ] || fail "not in the packages: /$f"
  done
  loaded=$("$php" -n -d "extension=$root/usr/$php_ext_dir/qorv.so" -d "qorv.install_dir=$rules" \
             -r 'echo extension_loaded("qorv") ? "loaded" : "missing";' 2>/dev/null)
  [ "$loaded" = loaded ] || fail "php did not load the unpacked extension: $loaded"
fi

# The default rules: an Architecture: all package that depends on the tool of
# its version and holds the source and both forms built under
# /usr/share/qorv/rulesets/default/, nothing of the installation directory
# (its postinst installs them there); a detection of the unpacked tool on the
# unpacked databases.
rules_deb=$out/debs/qorv-rules-default_${version}_all.deb
if [ -f "$rules_deb" ]; then
  [ "$(dpkg-deb -f "$rules_deb" Architecture)" = all ] ||
    fail "qorv-rules-default is not Architecture: all: $(dpkg-deb -f "$rules_deb" Architecture)"
  [[ $(dpkg-deb -f "$rules_deb" Depends) == *"qorv-tools (= $version)"* ]] ||
    fail "qorv-rules-default does not depend on qorv-tools (= $version): $(dpkg-deb -f "$rules_deb" Depends)"
  rules_control=$(dpkg-deb --ctrl-tarfile "$rules_deb" | tar -t)
  for f in ./postinst ./postrm; do
    grep -qx "$f" <<<"$rules_control" || fail "qorv-rules-default has no $f"
  done
  rules_root=$out/rules-root
  dpkg -x "$rules_deb" "$rules_root"
  shipped=$(cd "$rules_root" && find . ! -type d | sort)
  built=./usr/share/qorv/rulesets/default/built
  for f in $built/sigs/PA_RULES_VERSION/.rules.v2 $built/sigs/PA_RULES_VERSION/.rulesdump \
           $built/sigs/PA_RULES_VERSION/.rules $built/rules_whitelist \
           $built/velmora.compiled.rules/autorules.slist \
           ./usr/share/qorv/rulesets/default/default.rules.yaml \
           ./usr/share/doc/qorv-rules-default/copyright; do
    grep -qxF "$f" <<<"$shipped" || fail "not in qorv-rules-default: ${f#.}"
  done
  # Exactly the files of a build of the shipped source, and none of the
  # installation directory.
  fresh=$out/rules-fresh
  "$root/usr/bin/qorv_rules_build" --compiled "$rules_root/usr/share/qorv/rulesets/default/default.rules.yaml" \
    -o "$fresh" >/dev/null 2>&1 || fail "the unpacked tool cannot build the shipped source"
  want=$(cd "$fresh/current" && find . -type f | sed "s|^\.|$built|" | sort)
  have=$(grep -F "$built/" <<<"$shipped" || true)
  [ "$want" = "$have" ] || fail "the built files of qorv-rules-default differ from a build of its source:"$'\n'"$(diff <(echo "$want") <(echo "$have"))"
  grep -q 'qorv-php-opts' <<<"$shipped" && fail "qorv-rules-default ships files of the installation directory: $(grep qorv-php-opts <<<"$shipped")"
  result=$(QORV_PHP_OPTS_DIR="$rules_root/usr/share/qorv/rulesets/default/built" "$root/usr/bin/qorv_flow_check" system 'S|')
  [ "$result" = $'RECOGNIZER: 4\nCHAIN_ID: 10101\nRESULT: 1' ] ||
    fail "the default rules of the package gave: $result"
  if [ -n "$php" ]; then
    [[ $(dpkg-deb -f "$(deb php8.2-qorv)" Recommends) == *qorv-rules-default* ]] ||
      fail "php8.2-qorv does not recommend qorv-rules-default"
  fi
else
  fail "no package qorv-rules-default in $out/debs: $(ls "$out/debs")"
fi

result=$(QORV_PHP_OPTS_DIR="$rules" "$root/usr/bin/qorv_flow_check" system 's|u|')
[ "$result" = $'RECOGNIZER: 5\nCHAIN_ID: 120001\nRESULT: 1' ] ||
  fail "the unpacked qorv_flow_check printed: $result"
exit $status
