# On purge of the last installed package that uses the databases' installation
# directory, removes what qorv_rules_build wrote there: every file that no
# package ships, then the folders left empty. A remove keeps it all, so that a
# reinstall finds the rules it had.
qorv_purge_install_dir() {
    dir=/usr/share/qorv-php-opts
    [ -d "$dir" ] || return 0
    for other in libqorv0 qorv-tools php8.2-qorv qorv-rules-default; do
        [ "$other" = "$DPKG_MAINTSCRIPT_PACKAGE" ] && continue
        case "$(dpkg-query -W -f='${db:Status-Status}' "$other" 2>/dev/null || true)" in
            ''|not-installed|config-files) ;;
            *) return 0 ;;
        esac
    done
    find "$dir" -depth ! -type d -print | while IFS= read -r f; do
        dpkg-query -S "$f" >/dev/null 2>&1 || rm -f "$f"
    done
    find "$dir" -depth -type d -empty -delete
}
