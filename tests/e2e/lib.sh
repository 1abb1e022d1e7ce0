# Shared set-up of the end-to-end scripts that run the real program. Source it.

# vo_private_home WORK IDENTIFIER
# A home and a runtime folder of its own under WORK: nothing of the real user's
# desktop is read or written, and a program of another test running at the
# same time never looks like this one's first instance (the single-instance
# guard lives in the runtime folder). The configuration and cache folders
# exist, since GTK stalls for seconds on ones that do not. Sets `data` to the
# program's data folder, created. The start-up self-update is switched off
# (QL_THU_KHONG_CAP_NHAT): a script that tests it unsets the switch.
vo_private_home() {
  export QL_THU_KHONG_CAP_NHAT=1
  export HOME="$1/home"
  unset XDG_DATA_HOME XDG_STATE_HOME XDG_DATA_DIRS
  export XDG_CONFIG_HOME="$HOME/.config" XDG_CACHE_HOME="$HOME/.cache"
  mkdir -p "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME"
  export XDG_RUNTIME_DIR="$1/run"
  mkdir -m 700 "$XDG_RUNTIME_DIR"
  data="$HOME/.local/share/$2"
  mkdir -p "$data"
}

# vo_app_folder DIR PROGRAM ENGINE_SCRIPT
# The program's folder is its resource folder: a copy of the program with the
# engine script and the shell's own Node.js runtime beside it.
vo_app_folder() {
  mkdir -p "$1/may-chay/src"
  cp "$2" "$1/mirovanta"
  ln -s "$3" "$1/may-chay/src/index.js"
  ln -s "$(command -v node)" "$1/node"
}
