# bash completion for tavik(1).
# Options come first, each in an argument of its own; the first argument
# that does not begin with - is the input file, the next the output file,
# and anything after it is ignored. When decompressing (-d) the input is
# offered among the .tvk files; the output is offered as the input's name
# with .tvk added (compressing) or removed (decompressing).

_tavik() {
  local cur=${COMP_WORDS[COMP_CWORD]} word mode='' input='' names=0 i
  local options=(-e -d -b -s -c -v -t '-?')
  COMPREPLY=()
  for ((i = 1; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    if ((names > 0)) || [[ $word != -* ]]; then
      ((names == 0)) && input=$word
      names=$((names + 1))
      continue
    fi
    case ${word:1:1} in
      [dD]) mode=d ;;
      [eE]) mode=e ;;
    esac
  done

  if ((names >= 2)); then
    return 0
  fi
  if ((names == 0)) && [[ $cur == -* ]]; then
    case $cur in
      -[bB]*) mapfile -t COMPREPLY < <(compgen -W '-b1 -b2 -b3 -b4 -b5 -b6 -b7 -b8 -b9 -b10' -- "$cur") ;;
      -[tT]?*) mapfile -t COMPREPLY < <(compgen -W '-t0 -t1 -t2 -t4 -t8 -t16 -t32 -t64' -- "$cur") ;;
      *) mapfile -t COMPREPLY < <(compgen -W "${options[*]}" -- "$cur") ;;
    esac
    return 0
  fi

  compopt -o filenames 2>/dev/null
  if ((names == 0)); then
    if [[ $mode == d ]]; then
      mapfile -t COMPREPLY < <(compgen -f -X '!*.[tT][vV][kK]' -- "$cur"; compgen -d -- "$cur")
    else
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
    fi
    return 0
  fi
  local suggested=''
  if [[ $mode == d && $input == *.tvk ]]; then
    suggested=${input%.tvk}
  elif [[ $mode == e && -n $input ]]; then
    suggested=$input.tvk
  fi
  mapfile -t COMPREPLY < <(
    [[ -n $suggested && $suggested == "$cur"* ]] && printf '%s\n' "$suggested"
    compgen -f -- "$cur")
  return 0
} &&
  complete -F _tavik tavik
