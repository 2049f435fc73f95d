#include "updater/helper_script.h"

#include "platform/detached_process.h"

#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace quillora {

namespace fs = std::filesystem;

// Roads (like the table of the Windows batch helper): backup failed -> previous version restarted;
// replacement done -> new version restarted; replacement failed, restore done -> previous version
// restarted; both failed -> nothing started. A second install while one runs stops at once; a client
// that does not exit is given up; any other refusal starts the installed version again.
//
// Unlike the Windows helper, the script never empties the install folder in place: release archives
// may hold read-only folders, whose files cannot be deleted. It builds the new tree beside the install
// folder and exchanges the two in one rename, which needs the right to write the parent folder only.
// The numbers of the renameat2 and execve system calls are this build's own; perl (essential on Debian)
// makes the calls.
#define QUILLORA_TEXT_OF(x) #x
#define QUILLORA_NUMBER_TEXT(x) QUILLORA_TEXT_OF(x)
const char* const UPDATE_HELPER_SCRIPT = R"SH(#!/bin/sh
# Quillora update helper. It runs after the client was asked to quit: it waits until the client's
# process has exited, backs the install folder up, replaces it with the unpacked update, puts the
# backup back when that fails and starts the client again.
#
# Usage: sh THIS_FILE PID STAGING_DIR INSTALL_DIR BACKUP_DIR RESTART_EXECUTABLE LOG_FILE LOCK_DIR
#                     [POLL_SECONDS [RETRY_WAIT_SECONDS [WAIT_LIMIT_SECONDS]]]
# Every value arrives as an argument; the text of this file is the same for every update. Everything
# it prints is appended to LOG_FILE.
#
# One install at a time: the folder LOCK_DIR itself is locked (flock) for the whole run, so no file
# removed or put in its place lets a second install in. The client hands over the lock it took for the
# download as standard input; a script started otherwise takes the lock itself, and stops when another
# install holds it.
#
# A power cut finds a whole version: the backup and the new tree reach the disk before the swap, and
# the swap before anything old is removed.

# The shell reads on from the file it has opened, so the file goes at once: no kill leaves it behind.
rm -f -- "$0"
[ "$#" -ge 7 ] || exit 2

process_id=$1
src_dir=$2
dst_dir=$3
backup_dir=$4
restart_executable=$5
update_log_path=$6
lock_dir=$7
poll_seconds=${8:-1}
retry_wait_seconds=${9:-2}
wait_limit_seconds=${10:-60}
copy_retries=3
renameat2_call=)SH" QUILLORA_NUMBER_TEXT(SYS_renameat2) R"SH(
execve_call=)SH" QUILLORA_NUMBER_TEXT(SYS_execve) R"SH(
incoming_dir=
outgoing_dir=

# Runs a step again, up to $copy_retries more times, $retry_wait_seconds apart.
with_retries() {
  attempt=0
  while :; do
    "$@" && return 0
    step_status=$?
    attempt=$((attempt + 1))
    if [ "$attempt" -gt "$copy_retries" ]; then
      return "$step_status"
    fi
    echo "Retrying in $retry_wait_seconds seconds..."
    sleep "$retry_wait_seconds"
  done
}

# When process $1 started (field 22 of /proc/PID/stat, clock ticks since boot), in $start_time. Fails
# when it is gone, or has exited and waits for its parent to reap it (state Z or X, the field after
# the command name).
read_start_time() {
  { read -r process_stat < "/proc/$1/stat"; } 2>/dev/null || return 1
  set -- ${process_stat##*) }
  case $1 in
    Z|X) return 1 ;;
  esac
  shift 19
  start_time=$1
}

# The time since boot in hundredths of a second, in $uptime: a clock that no one sets.
read_uptime() {
  { read -r uptime idle < /proc/uptime; } 2>/dev/null || uptime=0.00
  uptime=${uptime%.*}${uptime#*.}
}

# True while the client runs: its process id names a living process that started when the client did.
client_running() {
  kill -0 "$process_id" 2>/dev/null || return 1
  [ -n "$client_start" ] || return 0
  read_start_time "$process_id" && [ "$start_time" = "$client_start" ]
}

# Waits until the client has exited, at most $wait_limit_seconds. The client started this script, so a
# process under its id that started later has taken over the id of a client that is gone.
wait_for_client() {
  kill -0 "$process_id" 2>/dev/null || return 0
  client_start=
  if read_start_time $$; then
    own_start=$start_time
    read_start_time "$process_id" || return 0
    [ "$start_time" -le "$own_start" ] || return 0
    client_start=$start_time
  fi
  read_uptime
  waiting_since=$uptime
  while client_running; do
    read_uptime
    if [ $((uptime - waiting_since)) -ge $((wait_limit_seconds * 100)) ]; then
      echo "Refusing to update: Quillora did not exit within $wait_limit_seconds seconds"
      return 1
    fi
    sleep "$poll_seconds"
  done
}

# Holds the install lock on descriptor 9 until the script ends. A lock handed over as standard input
# is held already (it is the same open folder); any other must be free. Fails with 2 when another
# install holds it, with 1 when the folder cannot be opened.
take_install_lock() {
  if [ /dev/stdin -ef "$lock_dir" ]; then
    exec 9<&0
  elif ! command exec 9<"$lock_dir"; then
    echo "Refusing to update: cannot open $lock_dir"
    return 1
  fi
  exec </dev/null
  if ! flock -n 9; then
    echo "Refusing to update: another update is being installed"
    return 2
  fi
}

# Deletes $1 with everything in it. Read-only folders inside are made writable first: their owner
# may, and rm alone would leave them and their files behind.
remove_tree() {
  if [ -d "$1" ] && [ ! -L "$1" ]; then
    chmod -R u+rwX -- "$1" 2>/dev/null
  fi
  rm -rf -- "$1"
}

# Copies the content of folder $1 into folder $2, made when missing.
copy_folder() {
  mkdir -p -- "$2" && cp -a -- "$1/." "$2/"
}

# Writes the files and folders of tree $1, and the folder that holds it, to the disk (fsync), so that
# a power cut finds them whole, not just named.
flush_tree() {
  find "$1" \( -type f -o -type d \) -exec sync -- {} + && flush_folder "$1/.."
}

# Writes folder $1 itself to the disk (fsync): the names in it, as renames left them.
flush_folder() {
  sync -- "$1"
}

backup_application() {
  remove_tree "$backup_dir" && copy_folder "$dst_dir" "$backup_dir" && flush_tree "$backup_dir"
}

# A folder to build in or move aside to, in $free_name: $1, after what an earlier run left there is
# removed. A leftover that cannot be removed (it holds files of another user) stays, and a new empty
# folder beside it, "$1.XXXXXX", takes its place, so that it blocks no update.
free_folder_name() {
  remove_tree "$1"
  free_name=$1
  [ -e "$1" ] || [ -L "$1" ] || return 0
  echo "Cannot remove $1"
  for leftover in "$1".??????; do
    [ ! -d "$leftover" ] || remove_tree "$leftover"
  done
  free_name=$(mktemp -d -- "$1.XXXXXX")
}

# Puts folder $1 in the install folder's place in one step (renameat2 with RENAME_EXCHANGE), so that
# the install folder holds a whole version at every moment; $1 then holds the version taken out. Where
# the file system cannot exchange, two renames that no catchable signal interrupts, the install folder
# put back at once when the second fails; the version taken out is then in $outgoing_dir.
swap_into_install_folder() {
  perl -e '
    use strict;
    use Errno;
    sub fail { print STDERR @_, "\n"; exit 1 }
    my ($call, $new, $dst, $aside) = @ARGV;
    $SIG{$_} = "IGNORE" for qw(HUP INT TERM);
    exit 0 if syscall($call, -100, $new, -100, $dst, 2) == 0;
    fail("Cannot exchange $new and $dst: $!") unless $!{EINVAL} || $!{ENOSYS} || $!{ENOENT};
    my $moved = rename($dst, $aside);
    fail("Cannot move $dst aside: $!") unless $moved || $!{ENOENT};
    exit 0 if rename($new, $dst);
    my $error = "$!";
    rename($aside, $dst) if $moved;
    fail("Cannot move $new to $dst: $error");
  ' "$renameat2_call" "$1" "$dst_dir" "$outgoing_dir"
}

# Makes the install folder a copy of folder $1. The copy is built beside the install folder and takes
# the install folder's own mode (not the mode of $1, the private staging folder); it is on the disk
# before it is swapped in, and the swap is before the version taken out is removed.
install_copy_of() {
  free_folder_name "$dst_dir.new" || return
  incoming_dir=$free_name
  free_folder_name "$dst_dir.old" || return
  outgoing_dir=$free_name
  copy_folder "$1" "$incoming_dir" || return
  if [ -d "$dst_dir" ]; then
    chmod --reference="$dst_dir" -- "$incoming_dir" || return
  fi
  flush_tree "$incoming_dir" || return
  swap_into_install_folder "$incoming_dir" || return
  if ! flush_folder "$dst_dir/.."; then
    echo "Cannot write the swap to the disk; the previous version stays beside $dst_dir"
  elif ! { remove_tree "$incoming_dir" && remove_tree "$outgoing_dir"; }; then
    echo "Cannot remove the previous version beside $dst_dir"
  fi
  return 0
}

# Like install_copy_of, but an install folder that already holds the same files is left alone, so an
# install folder that the replacement did not touch counts as restored.
restore_application() {
  if [ -d "$dst_dir" ] && diff -r -q --no-dereference -- "$backup_dir" "$dst_dir" >/dev/null 2>&1; then
    return 0
  fi
  install_copy_of "$backup_dir"
}

# Why program $1 cannot be started by this user (printed, and a failure), or nothing: it must be a
# file with the right to execute it, and a whole ELF program of this machine, whose loader exists, or
# a script whose "#!" interpreter exists.
program_problem() {
  perl -e '
    use strict;
    sub bytes_at {
      my ($file, $offset, $length) = @_;
      seek($file, $offset, 0) or return;
      return unless read($file, my $bytes, $length) == $length;
      return $bytes;
    }
    sub problem {
      my ($path) = @_;
      return "it is not a file" unless -f $path;
      return "it is not executable" unless -x _;
      my $size = -s _;
      open(my $file, "<:raw", $path) or return "$!";
      defined(read($file, my $start, 256)) or return "$!";
      if ($start =~ /^#![ \t]*([^ \t\n]+)/) {
        return -f $1 && -x _ ? "" : "its interpreter $1 cannot be started";
      }
      return "it is no program (neither ELF nor #!)" unless substr($start, 0, 4) eq "\x7fELF";
      open(my $own, "<:raw", "/proc/self/exe") or return "$!";
      my $native = bytes_at($own, 0, 20) // "";
      return "it is built for another machine"
        unless substr($start, 4, 2) eq substr($native, 4, 2) && substr($start, 18, 2) eq substr($native, 18, 2);
      my $wide = ord(substr($start, 4, 1)) == 2;
      my ($half, $word, $address) =
        ord(substr($start, 5, 1)) == 1 ? ("v", "V", $wide ? "Q<" : "V") : ("n", "N", $wide ? "Q>" : "N");
      return "it is cut short" unless length($start) >= ($wide ? 64 : 52);
      my ($table, $entry_size, $entries) = $wide
        ? (unpack("x32 $address", $start), unpack("x54 $half $half", $start))
        : (unpack("x28 $address", $start), unpack("x42 $half $half", $start));
      return "it is cut short" unless $entries && $table + $entry_size * $entries <= $size;
      for my $index (0 .. $entries - 1) {
        my $entry = bytes_at($file, $table + $index * $entry_size, $entry_size) // return "it is cut short";
        my ($type) = unpack($word, $entry);
        my ($offset, $length) =
          $wide ? unpack("x8 $address x16 $address", $entry) : unpack("x4 $address x8 $address", $entry);
        return "it is cut short" if $offset + $length > $size;
        if ($type == 3) {
          my $loader = bytes_at($file, $offset, $length) // return "it is cut short";
          $loader =~ s/\0.*//s;
          return "its loader $loader cannot be started" unless -f $loader && -x _;
        }
      }
      return "";
    }
    my $problem = problem($ARGV[0]);
    print "$problem\n" if $problem ne "";
    exit($problem eq "" ? 0 : 1);
  ' "$1"
}

# Starts the program as a process of its own: a new session, standard streams on /dev/null, no
# descriptor of this script (the install lock stays here), default signal handling. Fails, with the
# reason in the log, when the program cannot be started at all (missing, not executable, no program).
# The program is started by the execve system call itself: execvp would hand a file that the kernel
# does not take for a program to /bin/sh, and count that as started.
restart_application() {
  perl -e '
    use strict;
    use POSIX ();
    my $call = shift @ARGV;
    sub fail { print STDERR "Cannot start $ARGV[0]: @_\n"; exit 1 }
    pipe(my $report, my $writer) or fail($!);
    my $pid = fork() // fail($!);
    if ($pid == 0) {
      close $report;
      POSIX::setsid();
      open(STDOUT, ">", "/dev/null");
      open(STDERR, ">&", \*STDOUT);
      $SIG{FPE} = "DEFAULT";  # perl ignores it, and its own exec puts it back
      my @environment = map { "$_=$ENV{$_}" } keys %ENV;
      syscall($call, $ARGV[0], pack("p*", @ARGV, undef), pack("p*", @environment, undef));
      syswrite $writer, "$!";
      POSIX::_exit(127);
    }
    close $writer;
    my $failure = <$report>;
    exit 0 unless defined $failure;
    waitpid($pid, 0);
    fail($failure);
  ' "$execve_call" "$restart_executable" </dev/null 9>&-
}

# Path $1 without trailing slashes, in $trimmed.
trim_slashes() {
  trimmed=$1
  while [ "$trimmed" != / ] && [ "${trimmed%/}" != "$trimmed" ]; do
    trimmed=${trimmed%/}
  done
}

# Refuses path $2 (named $1 in the log) unless it is absolute and is neither / nor the home folder.
check_path() {
  case $2 in
    /*) ;;
    *) echo "Refusing to update: the $1 is not an absolute path: $2"; return 1 ;;
  esac
  # The absolute form with links resolved; all but the last part must exist.
  resolved=$(realpath -- "$2" 2>/dev/null) || {
    echo "Refusing to update: the $1 cannot be reached: $2"
    return 1
  }
  if [ "$resolved" = / ]; then
    echo "Refusing to update: the $1 is the root folder"
    return 1
  fi
  if [ -n "$home_dir" ] && [ "$resolved" = "$home_dir" ]; then
    echo "Refusing to update: the $1 is the home folder"
    return 1
  fi
  return 0
}

# The update is not installed: the client, which quit for it, starts again as it is installed.
keep_current_application() {
  echo "${1:+$1 }Keeping the current application..."
  restart_application
  return 2
}

install_update() {
  echo "Waiting for Quillora to exit..."
  case $process_id in
    ''|*[!0-9]*) echo "Refusing to update: not a process id: $process_id"; return 2 ;;
  esac
  take_install_lock
  locked=$?
  # Another install holds the lock: that one starts the client.
  [ "$locked" -ne 2 ] || return 2
  wait_for_client || return 2

  home_dir=
  if [ -n "${HOME:-}" ]; then
    home_dir=$(realpath -- "$HOME" 2>/dev/null) || home_dir=$HOME
  fi
  check_path "program to restart" "$restart_executable" || return 2
  # Refused: the installed version starts again.
  if [ "$locked" -ne 0 ] || ! check_path "staging folder" "$src_dir" || ! check_path "install folder" "$dst_dir" ||
     ! check_path "backup folder" "$backup_dir"; then
    keep_current_application
    return
  fi
  program=${restart_executable##*/}
  if [ ! -f "$src_dir/$program" ]; then
    keep_current_application "The update does not hold $program."
    return
  fi
  if ! problem=$(program_problem "$src_dir/$program"); then
    keep_current_application "The update's $program cannot be started: $problem."
    return
  fi
  # The new tree is built beside the install folder; the fallback of the swap moves the old one there.
  trim_slashes "$dst_dir"
  dst_dir=$trimmed

  echo "Backing up the current application..."
  with_retries backup_application
  backup_exit=$?
  if [ "$backup_exit" -ne 0 ]; then
    remove_tree "$backup_dir"
    echo "Backup failed. The previous version was kept."
    restart_application
    return "$backup_exit"
  fi

  echo "Replacing application files..."
  with_retries install_copy_of "$src_dir"
  replace_exit=$?
  if [ "$replace_exit" -eq 0 ]; then
    remove_tree "$src_dir"
    echo "Restarting Quillora..."
    restart_application || return
    return 0
  fi

  # A partial copy goes first: a full disk may need its room for the restore.
  remove_tree "$incoming_dir"
  echo "Replacement failed. Restoring the previous application..."
  with_retries restore_application
  restore_exit=$?
  if [ "$restore_exit" -ne 0 ]; then
    echo "Replacement and restore failed. The previous version is in $backup_dir"
    return "$restore_exit"
  fi
  remove_tree "$incoming_dir"
  remove_tree "$outgoing_dir"
  restart_application
  return "$replace_exit"
}

# Stopped by a signal (log-out, shut-down, Ctrl+C): the install folder holds a whole version at every
# step, so only the tree being built, or the version taken out, goes; nothing is started. While a swap
# by two renames could not put the install folder back, the version taken out is the only whole one
# outside the backup, and stays.
stop_on_signal() {
  trap '' HUP INT TERM
  echo "Update stopped by SIG$1. Nothing is started."
  [ -z "$incoming_dir" ] || remove_tree "$incoming_dir"
  if [ -n "$outgoing_dir" ] && [ -d "$dst_dir" ]; then
    remove_tree "$outgoing_dir"
  fi
  exit $((128 + $2))
}

trap 'stop_on_signal HUP 1' HUP
trap 'stop_on_signal INT 2' INT
trap 'stop_on_signal TERM 15' TERM
# Without its log the update still runs, and the client still starts again.
command exec >>"$update_log_path" 2>&1 || exec >/dev/null 2>&1
install_update
)SH";
#undef QUILLORA_NUMBER_TEXT
#undef QUILLORA_TEXT_OF

namespace {

constexpr const char* SCRIPT_PREFIX = "quillora-update-";
constexpr const char* SCRIPT_SUFFIX = ".sh";

fs::path home_folder() {
    const char* home = std::getenv("HOME");
    if (home && *home) return home;
    if (const passwd* entry = ::getpwuid(::geteuid()); entry && entry->pw_dir) return entry->pw_dir;
    return {};
}

// Absolute form with links resolved as far as the path exists; trailing separators dropped.
fs::path physical(const fs::path& path) {
    std::error_code error;
    fs::path resolved = fs::weakly_canonical(path, error);
    if (error) resolved = path.lexically_normal();
    std::string text = resolved.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

std::string check_path(const char* what, const fs::path& path, const fs::path& home) {
    if (!path.is_absolute()) return std::string("the ") + what + " is not an absolute path: " + path.string();
    const fs::path resolved = physical(path);
    if (resolved == "/") return std::string("the ") + what + " is the root folder";
    if (!home.empty() && resolved == home) return std::string("the ") + what + " is the home folder";
    return {};
}

// A name that write_update_helper_script makes: the prefix, six characters of mkstemps, the suffix.
bool is_helper_script_name(const std::string& name) {
    const std::string prefix = SCRIPT_PREFIX;
    const std::string suffix = SCRIPT_SUFFIX;
    return name.size() == prefix.size() + 6 + suffix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
           name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

std::unique_ptr<InstallLock> InstallLock::try_take(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(), "cannot open the install lock " + folder.string());
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) return nullptr;
        throw std::system_error(error, std::generic_category(), "cannot lock " + folder.string());
    }
    return std::unique_ptr<InstallLock>(new InstallLock(fd));
}

InstallLock::~InstallLock() { ::close(fd_); }

std::vector<std::string> update_helper_arguments(const UpdateHelperValues& values) {
    return {std::to_string(values.process_id),       values.src_dir.string(),
            values.dst_dir.string(),                 values.backup_dir.string(),
            values.restart_executable.string(),      values.update_log_path.string(),
            values.install_lock_dir.string()};
}

std::string check_update_helper_values(const UpdateHelperValues& values) {
    if (values.process_id <= 0) return "not a process id: " + std::to_string(values.process_id);
    const fs::path home = home_folder().empty() ? fs::path() : physical(home_folder());
    const std::pair<const char*, const fs::path*> paths[] = {{"staging folder", &values.src_dir},
                                                             {"install folder", &values.dst_dir},
                                                             {"backup folder", &values.backup_dir},
                                                             {"program to restart", &values.restart_executable},
                                                             {"install lock", &values.install_lock_dir}};
    for (const auto& [what, path] : paths) {
        if (std::string problem = check_path(what, *path, home); !problem.empty()) return problem;
    }
    const fs::path name = values.restart_executable.filename();
    std::error_code error;
    if (name.empty() || !fs::is_regular_file(values.src_dir / name, error)) {
        return "the update does not hold " + name.string();
    }
    if (::access((values.src_dir / name).c_str(), X_OK) != 0) {
        return "the update's " + name.string() + " is not executable";
    }
    return {};
}

fs::path write_update_helper_script(const fs::path& folder) {
    std::string name = (folder / (std::string(SCRIPT_PREFIX) + "XXXXXX" + SCRIPT_SUFFIX)).string();
    const int fd = ::mkstemps(name.data(), static_cast<int>(std::strlen(SCRIPT_SUFFIX)));
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create the update helper in " + folder.string());
    const std::string_view text = UPDATE_HELPER_SCRIPT;
    std::size_t written = 0;
    int failure = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            failure = errno;
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    if (!failure && ::fchmod(fd, 0700) != 0) failure = errno;
    if (::close(fd) != 0 && !failure) failure = errno;
    if (failure) {
        ::unlink(name.c_str());
        throw std::system_error(failure, std::generic_category(), "cannot write the update helper " + name);
    }
    return name;
}

void remove_abandoned_update_helpers(const fs::path& folder) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        if (is_helper_script_name(entry.path().filename().string()) && entry.is_regular_file(error)) {
            fs::remove(entry.path(), error);
        }
    }
}

pid_t start_update_helper(const UpdateHelperValues& values) {
    if (std::string problem = check_update_helper_values(values); !problem.empty()) {
        throw std::runtime_error("Refusing to start the update helper: " + problem);
    }
    const fs::path script = write_update_helper_script(values.install_lock_dir);
    std::vector<std::string> arguments = update_helper_arguments(values);
    arguments.insert(arguments.begin(), script.string());
    try {
        return platform::start_detached_process("/bin/sh", arguments, values.install_lock_descriptor);
    } catch (...) {
        ::unlink(script.c_str());
        throw;
    }
}

bool start_update_helper_step(const tuf::InstallRequest& request) {
    auto extra = [&request](const char* key) -> std::string {
        auto found = request.extra.find(key);
        if (found == request.extra.end()) throw std::runtime_error(std::string("missing install value: ") + key);
        return found->second;
    };
    // A whole decimal number above `least`.
    auto number = [&extra](const char* key, const char* what, long least) {
        const std::string text = extra(key);
        std::size_t used = 0;
        long value = 0;
        try {
            value = std::stol(text, &used);
        } catch (const std::exception&) {
            used = 0;
        }
        if (used != text.size() || value <= least) throw std::runtime_error(std::string("not a ") + what + ": " + text);
        return value;
    };
    UpdateHelperValues values;
    values.process_id = static_cast<pid_t>(number("process_id", "process id", 0));
    values.src_dir = request.src_dir;
    values.dst_dir = request.dst_dir;
    values.restart_executable = extra("restart_executable");
    values.backup_dir = extra("backup_dir");
    values.update_log_path = extra("update_log_path");
    values.install_lock_dir = extra("install_lock_dir");
    values.install_lock_descriptor = static_cast<int>(number("install_lock_fd", "descriptor", -1));
    start_update_helper(values);
    return true;
}

}  // namespace quillora
