# Bash completion of korvex, mervane and korvex-rt: the key= options and
# flags the program lists in its --help text, and file names after key=.
_korvex_complete() {
    local cur=${COMP_WORDS[COMP_CWORD]} prog=${COMP_WORDS[0]}
    if [[ $cur == *=* ]]; then
        local key=${cur%%=*} value=${cur#*=}
        local allowed
        allowed=$("$prog" --help 2>/dev/null | awk -v k="  $key=" '
            index($0, k) == 1 { found = 1; next }
            found && /^  [a-z0-9_]+=/ { exit }
            found && /options:/ { sub(/.*options: */, ""); gsub(/,/, " "); print; exit }')
        if [[ -n $allowed ]]; then
            COMPREPLY=($(compgen -P "$key=" -W "$allowed" -- "$value"))
        else
            COMPREPLY=($(compgen -P "$key=" -f -- "$value"))
        fi
        return
    fi
    local words
    words=$("$prog" --help 2>/dev/null | sed -n -e 's/^  \([a-z0-9_]*\)=.*/\1=/p' -e 's/^  \(-[a-zA-Z]\)\b.*/\1/p' \
                                                  -e 's/^  \(--[a-z]*\).*/\1/p')
    COMPREPLY=($(compgen -W "$words" -- "$cur"))
    [[ ${#COMPREPLY[@]} -eq 1 && ${COMPREPLY[0]} == *= ]] && compopt -o nospace
}
complete -F _korvex_complete korvex mervane korvex-rt
