# bash completion for dovel: the command words, the names of the registered services after `check` and
# `call`, the argument words after the code of `call` and the keys after `intent`.

# Removes the shell's quoting from a word as typed (backslashes, single and double quotes, a quote left open)
# into the variable named by $1.
_dovel_dequote() {
  # The locals have names of their own, so that none hides the caller's variable that $1 names.
  local -n _dovel_unquoted=$1
  local _dovel_text=$2 _dovel_quote= _dovel_char _dovel_at
  _dovel_unquoted=
  for ((_dovel_at = 0; _dovel_at < ${#_dovel_text}; _dovel_at++)); do
    _dovel_char=${_dovel_text:_dovel_at:1}
    if [[ $_dovel_quote == "'" ]]; then
      if [[ $_dovel_char == "'" ]]; then _dovel_quote=; else _dovel_unquoted+=$_dovel_char; fi
    elif [[ $_dovel_quote == '"' ]]; then
      if [[ $_dovel_char == '"' ]]; then
        _dovel_quote=
      elif [[ $_dovel_char == '\' && ${_dovel_text:_dovel_at+1:1} == [\"\\\$\`] ]]; then
        _dovel_unquoted+=${_dovel_text:_dovel_at+1:1}
        ((_dovel_at++))
      else
        _dovel_unquoted+=$_dovel_char
      fi
    elif [[ $_dovel_char == [\'\"] ]]; then
      _dovel_quote=$_dovel_char
    elif [[ $_dovel_char == '\' ]]; then
      _dovel_unquoted+=${_dovel_text:_dovel_at+1:1}
      ((_dovel_at++))
    else
      _dovel_unquoted+=$_dovel_char
    fi
  done
}

# Splits the command line up to the cursor into words as the shell does, quoting kept, into _dovel_words;
# the last is the word being completed, empty after a blank. COMP_WORDS is not used for this: it is also
# split at `=` and `:`, which belong to intent pairs and may belong to service names.
_dovel_split_line() {
  local line=${COMP_LINE:0:COMP_POINT} word= quote= started= c i
  _dovel_words=()
  for ((i = 0; i < ${#line}; i++)); do
    c=${line:i:1}
    if [[ -n $quote ]]; then
      word+=$c
      if [[ $c == "$quote" ]]; then
        quote=
      elif [[ $quote == '"' && $c == '\' ]]; then
        word+=${line:i+1:1}
        ((i++))
      fi
    elif [[ $c == [[:blank:]] ]]; then
      [[ -n $started ]] && _dovel_words+=("$word")
      word= started=
    else
      started=1
      word+=$c
      if [[ $c == [\'\"] ]]; then
        quote=$c
      elif [[ $c == '\' ]]; then
        word+=${line:i+1:1}
        ((i++))
      fi
    fi
  done
  _dovel_words+=("$word")
}

# Prints the names of the registered services, each followed by a NUL. Only the names are wanted, so the
# descriptor query gets a short deadline: a frozen service then costs a fifth of a second, not a whole one, and
# a busy machine still answers in time.
_dovel_service_names() {
  local listing line entry= next=0 have=
  listing=$(TESSIL_DESCRIPTOR_TIMEOUT_MS=200 TESSIL_TRANSACTION_TIMEOUT_MS=1000 "$1" list 2>/dev/null) || return
  # Every entry reads "INDEX<tab>NAME: [DESCRIPTOR]". A name may hold line ends, so an entry runs up to the
  # line that starts with the next index; the last ": [" starts the descriptor, so a name may hold one too.
  while IFS= read -r line; do
    if [[ $line == "$next"$'\t'* ]]; then
      [[ -n $have ]] && printf '%s\0' "${entry%: \[*\]}"
      entry=${line#*$'\t'} have=1
      ((next++))
    elif [[ -n $have ]]; then
      entry+=$'\n'$line
    fi
  done <<<"$listing"
  [[ -n $have ]] && printf '%s\0' "${entry%: \[*\]}"
}

# Adds the names of the registered services that start with the word being completed, quoted as the word is.
_dovel_complete_service() {
  local dovel=$1 cur=$2 prefix name quoted strip=
  _dovel_dequote prefix "$cur"
  # Unquoted, readline replaces only what follows the last `:` or `=` in the word.
  if [[ $cur != [\'\"]* && $cur == *[:=]* && $COMP_WORDBREAKS == *[:=]* ]]; then
    strip=${cur%"${cur##*[:=]}"}
  fi
  while IFS= read -r -d '' name; do
    [[ $name == "$prefix"* ]] || continue
    case $cur in
      \'*) quoted=${name//\'/\'\\\'\'} ;;
      \"*)
        quoted=${name//\\/\\\\}
        quoted=${quoted//\"/\\\"}
        quoted=${quoted//\$/\\\$}
        quoted=${quoted//\`/\\\`}
        ;;
      *)
        printf -v quoted %q "$name"
        quoted=${quoted#"$strip"}
        ;;
    esac
    COMPREPLY+=("$quoted")
  done < <(_dovel_service_names "$dovel")
}

_dovel() {
  local _dovel_words word dovel cur command i state=argument
  COMPREPLY=()
  _dovel_split_line
  local cword=$((${#_dovel_words[@]} - 1))
  cur=${_dovel_words[cword]}

  _dovel_dequote dovel "${_dovel_words[0]}"
  [[ $dovel == "~/"* ]] && dovel=$HOME/${dovel#"~/"}

  # Options come only before the command word; `--` ends them.
  for ((i = 1; i < cword; i++)); do
    _dovel_dequote word "${_dovel_words[i]}"
    [[ $word == -- ]] && { ((i++)); break; }
    [[ $word == -?* ]] || break
  done
  if ((i == cword)); then
    if [[ $cur == -* ]]; then
      COMPREPLY=($(compgen -W '-h' -- "$cur"))
    else
      COMPREPLY=($(compgen -W 'list check call' -- "$cur"))
    fi
    return
  fi
  _dovel_dequote command "${_dovel_words[i]}"
  case $command in
    check) ((cword == i + 1)) && _dovel_complete_service "$dovel" "$cur" ;;
    call)
      if ((cword == i + 1)); then
        _dovel_complete_service "$dovel" "$cur"
        return
      fi
      ((cword >= i + 3)) || return
      # What the words after the code leave the current one to be: an argument word, the value of i32 or s16,
      # an intent pair, or nothing after a word that dovel rejects.
      for ((i += 3; i < cword; i++)); do
        _dovel_dequote word "${_dovel_words[i]}"
        case $state in
          argument)
            case $word in
              i32 | s16) state=value ;;
              null) ;;
              intent) state=pair ;;
              *) state=none ;;
            esac
            ;;
          value) state=argument ;;
          pair) [[ -z ${word//=/} ]] && state=none ;;
        esac
      done
      case $state in
        argument) COMPREPLY=($(compgen -W 'i32 s16 null intent' -- "$cur")) ;;
        pair)
          if [[ $cur != *=* ]]; then
            COMPREPLY=($(compgen -W 'action= data= type= launchFlags= component= categories=' -- "$cur"))
            compopt -o nospace 2>/dev/null
          fi
          ;;
      esac
      ;;
  esac
}

complete -F _dovel dovel
