# bash completion for segscope                                      -*- shell-script -*-
#
# Installed as share/bash-completion/completions/segscope, where bash-completion loads it the
# first time "segscope" is completed; it can also be sourced on its own (it needs none of
# bash-completion's helpers).
#
# Completes every switch (the "/x" and "-x" forms and the long forms), file names after --html,
# --annotate and --write, folders after --work-dir, the interfaces segscope -D lists after
# --interface (-i), nothing after the switches that take a number or a filter, and
# capture files (with folders) everywhere else. The program recognises captures by their
# content, not by their names: when no name with a capture extension matches, every file is
# offered.

_segscope_switches="/c /f /q /o /r /v /h /i /D -c -f -q -o -r -v -h -i -D
--csv --force --quiet --omit-header --recursive --verbose --help --version
--inspect --json --summary --table --html --graph --annotate --threads --extended-symptoms --ignore-mac-pair
--partitions --work-dir --split-tasks --split --analyse --merge --filter
--interface --list-interfaces --snap-length --buffer-size --count --duration --write
--stream --close-delay --idle-timeout --summary-every"

# Names (lower-cased) that look like captures: the formats read, rotated tcpdump files
# (trace.pcap1), and the compressed forms.
_segscope_is_capture() {
  case "${1,,}" in
    *.pcap | *.pcap[0-9]* | *.pcapng | *.ntar | *.cap | *.enc | *.snoop | *.snp | *.dmp | \
    *.trc | *.gz | *.zst | *.zstd) return 0 ;;
  esac
  return 1
}

# _segscope_names KIND WORD: the completions of WORD, one a line. KIND is "dirs" (folders only),
# "files" (every file and folder) or "captures" (folders and capture files, every file when
# none matches).
_segscope_names() {
  local kind=$1 word=$2 name
  local -a dirs=() files=() captures=()
  mapfile -t dirs < <(compgen -d -- "$word")
  if [[ $kind != dirs ]]; then
    mapfile -t files < <(compgen -f -- "$word")
  fi
  if [[ $kind == captures ]]; then
    for name in "${files[@]}"; do
      [[ -d $name ]] && continue
      _segscope_is_capture "$name" && captures+=("$name")
    done
    if ((${#captures[@]} > 0)); then
      files=("${captures[@]}")
    fi
  fi
  # compgen -f lists folders too; print each name once.
  local -A seen=()
  for name in "${dirs[@]}" "${files[@]}"; do
    [[ -n $name && -z ${seen[$name]-} ]] || continue
    seen[$name]=1
    printf '%s\n' "$name"
  done
}

_segscope_complete_names() {
  local kind=$1 word=$2
  # Quote special characters and mark folders with "/" (fails harmlessly outside completion).
  compopt -o filenames 2>/dev/null
  mapfile -t COMPREPLY < <(_segscope_names "$kind" "$word")
}

_segscope() {
  COMPREPLY=()
  local cur=${COMP_WORDS[COMP_CWORD]} prev="" option=""
  ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}

  # With "=" among COMP_WORDBREAKS, "--html=page" arrives as "--html" "=" "page".
  if [[ $cur == "=" && $prev == --* ]]; then
    option=${prev,,}
    cur=""
  elif [[ $prev == "=" ]] && ((COMP_CWORD > 1)); then
    option=${COMP_WORDS[COMP_CWORD - 2],,}
  elif [[ $cur == --*=* ]]; then
    # "=" is no word break here: complete the value after it and keep the switch in front.
    option=${cur%%=*}
    option=${option,,}
    local value=${cur#*=}
    case $option in
      --html | --annotate | --write) mapfile -t COMPREPLY < <(_segscope_names files "$value") ;;
      --work-dir) mapfile -t COMPREPLY < <(_segscope_names dirs "$value") ;;
    esac
    COMPREPLY=("${COMPREPLY[@]/#/$option=}")
    return 0
  else
    option=${prev,,}
  fi

  # The letter form of --interface takes its value as the long form does.
  [[ $option == -i || $option == /i ]] && option=--interface
  case $option in
    --html | --annotate | --write)
      _segscope_complete_names files "$cur"
      return 0
      ;;
    --work-dir)
      _segscope_complete_names dirs "$cur"
      return 0
      ;;
    --threads | --partitions | --split | --analyse | --filter | --snap-length | --buffer-size | --count | --duration | --close-delay | --idle-timeout | --summary-every | --graph)
      # A number, numbers or a filter expression: nothing to offer.
      return 0
      ;;
    --interface)
      # The interfaces libpcap can capture on, as segscope -D lists them.
      local names
      names=$(segscope -D 2>/dev/null | sed -e 's/^[0-9]*\.//' -e 's/ .*//')
      mapfile -t COMPREPLY < <(compgen -W "$names" -- "$cur")
      return 0
      ;;
  esac

  case $cur in
    -*)
      mapfile -t COMPREPLY < <(compgen -W "$_segscope_switches" -- "$cur")
      ;;
    / | /?)
      # "/" and one letter is a switch; anything longer is an absolute path.
      _segscope_complete_names captures "$cur"
      local -a switches
      mapfile -t switches < <(compgen -W "$_segscope_switches" -- "$cur")
      COMPREPLY+=("${switches[@]}")
      ;;
    *)
      _segscope_complete_names captures "$cur"
      ;;
  esac
  return 0
}

complete -F _segscope segscope
