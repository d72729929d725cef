# bash completion for tvk, untvk and tvkcat
# (installed as share/bash-completion/completions/tvk, with untvk and
# tvkcat linked to it).
_tvk() {
  local cur prev words cword
  _init_completion -s 2>/dev/null || {
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD-1]}
    words=("${COMP_WORDS[@]}")
    cword=$COMP_CWORD
  }

  case $prev in
    -o)
      _filedir 2>/dev/null || COMPREPLY=($(compgen -f -- "$cur"))
      return
      ;;
    -S | --suffix)
      COMPREPLY=($(compgen -W ".tvk .tz" -- "$cur"))
      return
      ;;
    -T | --threads)
      COMPREPLY=($(compgen -W "0 1 2 4 8 $(nproc 2>/dev/null)" -- "$cur"))
      return
      ;;
  esac
  if [[ $cur == --threads=* ]]; then
    COMPREPLY=($(compgen -W "0 1 2 4 8 $(nproc 2>/dev/null)" -- "${cur#--threads=}"))
    return
  fi

  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W '-z -d -c -t -l -o -k -f -r -S -q -v -h -V -T -1 -2 -3 -4 -5 -6 -7 -8 -9 -10
      --compress --decompress --uncompress --stdout --to-stdout --test --list --keep --rm --force
      --recursive --suffix= --sync --synchronous --quiet --verbose --best --fast --threads=
      --no-check --check --help --version' -- "$cur"))
    [[ ${COMPREPLY-} == *= ]] && compopt -o nospace 2>/dev/null
    return
  fi

  # Decompressing, testing or listing: .tvk files (and folders to walk into);
  # compressing: everything but .tvk files.
  local decompress=0 i
  [[ ${words[0]##*/} == untvk || ${words[0]##*/} == tvkcat ]] && decompress=1
  for ((i = 1; i < cword; i++)); do
    case ${words[i]} in
      --) break ;;
      -r | --recursive) ;;
      --decompress | --uncompress | --test | --list) decompress=1 ;;
      --compress) decompress=0 ;;
      --*) ;;
      -*[dtl]*) decompress=1 ;;
      -*z*) decompress=0 ;;
    esac
  done
  local IFS=$'\n'
  if ((decompress)); then
    COMPREPLY=($(compgen -f -X '!*.tvk' -- "$cur") $(compgen -d -- "$cur"))
  else
    COMPREPLY=($(compgen -f -X '*.tvk' -- "$cur"))
  fi
  compopt -o filenames 2>/dev/null
} && complete -F _tvk tvk untvk tvkcat
