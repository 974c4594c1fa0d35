# The form of libwopa as a loading process sees it: its exports, the
# platform functions it expects (required ones strong, optional ones weak),
# binding at load, no C++ runtime; and a plain C host that reports.
set -u
lib=$ZARN_BIN/wopa/libwopa.so
host=$ZARN_BIN/wopa/wopa-c-host
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
expect() { [ "$2" = "$3" ] || fail "$1: expected [$2], got [$3]"; }

expect exports "data_inconsistency_error osc_rate_limit rl_mutex syslog_fac_LOG_LIBWOPA syslog_msg_WOPA_ERR wopa_bt2str_offset wopa_get_backtrace wopa_get_name_by_pid wopa_is_non_release_image wopa_kbq_send wopa_text_section " \
    "$(nm -D --defined-only "$lib" | awk '$3 !~ /^_/ { print $3 }' | sort | tr '\n' ' ')"
expect required "U memset_s U strncat_s U strncpy_s U strnlen_s " \
    "$(nm -D --undefined-only "$lib" | awk '$2 ~ /_s$/ { print $1, $2 }' | sort | tr '\n' ' ')"
expect optional "w kbq_bind w kbq_send w kbq_unbind w obru_syslog " \
    "$(nm -D --undefined-only "$lib" | awk '$2 ~ /^(kbq_|obru_)/ { print $1, $2 }' | sort | tr '\n' ' ')"
readelf -d "$lib" | grep -q "BIND_NOW" || fail "not bound at load"
expect soname libwopa.so.1 "$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')"
for f in "$lib" "$host"; do
    readelf -d "$f" | grep -q "NEEDED.*libstdc++" && fail "$f needs the C++ runtime"
done

err=$(${ZARN_EMU:-} "$host" 2>&1 >/dev/null); rc=$?
expect "C host rc" 0 "$rc"
case $err in
"DATACORRUPTION-DATAINCONSISTENCY: from C 7 -Traceback= wopa-c-host +0x"*) ;;
*) fail "C host line: $err" ;;
esac

[ "$failures" -eq 0 ] || exit 1
echo ok
