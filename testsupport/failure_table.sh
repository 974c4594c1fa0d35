# Sourced by shell tests: runs a table of failure cases of a program and
# checks each one's exit status and the first line of its standard error.
#
#   failure_table LABEL <<EOF
#   name | stdin | stdout | status | first line of stderr | command words
#   EOF
#
# stdin:  a file, or - for none.
# stdout: file (a scratch file), full (/dev/full) or pipe (a pipe whose
#         reader has gone, with SIGPIPE ignored, so the write itself fails).
# The command words are split at white space, without globbing.  A case
# whose name begins with "unreadable" is skipped as root, who reads any
# file.  Lines that are empty or begin with # are left out.  Counts each
# failed case in ft_fails; needs a scratch folder in FT_DIR.
ft_fails=0

failure_table() {
    ft_label=$1
    set -f
    while IFS='|' read -r ft_name ft_in ft_out ft_rc ft_want ft_cmd; do
        ft_name=$(ft_trim "$ft_name")
        case $ft_name in '' | '#'*) continue ;; esac
        ft_in=$(ft_trim "$ft_in")
        ft_out=$(ft_trim "$ft_out")
        ft_rc=$(ft_trim "$ft_rc")
        ft_want=$(ft_trim "$ft_want")
        case $ft_name in
        unreadable*)
            if [ "$(id -u)" = 0 ]; then
                echo "skip $ft_label: $ft_name: root reads a file without read permission"
                continue
            fi ;;
        esac
        [ "$ft_in" = - ] && ft_in=/dev/null
        # shellcheck disable=SC2086
        set -- $ft_cmd
        case $ft_out in
        pipe)
            rm -f "$FT_DIR/ft.fifo"
            mkfifo "$FT_DIR/ft.fifo"
            # Fd 9 writes into a pipe whose only reader (fd 8) is closed.
            exec 8<>"$FT_DIR/ft.fifo" 9>"$FT_DIR/ft.fifo" 8<&-
            (trap '' PIPE; exec timeout 120 "$@") <"$ft_in" >&9 9>&- 2>"$FT_DIR/ft.err"
            ft_got=$?
            exec 9>&- ;;
        full) timeout 120 "$@" <"$ft_in" >/dev/full 2>"$FT_DIR/ft.err"; ft_got=$? ;;
        *) timeout 120 "$@" <"$ft_in" >"$FT_DIR/ft.out" 2>"$FT_DIR/ft.err"; ft_got=$? ;;
        esac
        ft_line=$(head -n 1 "$FT_DIR/ft.err")
        if [ "$ft_got" != "$ft_rc" ] || [ "$ft_line" != "$ft_want" ]; then
            echo "FAIL $ft_label: $ft_name: status $ft_got (want $ft_rc), first line of stderr:"
            echo "  got:  $ft_line"
            echo "  want: $ft_want"
            ft_fails=$((ft_fails + 1))
        fi
    done
    set +f
}

ft_trim() { printf '%s' "$1" | sed 's/^[[:space:]]*//; s/[[:space:]]*$//'; }
