// Named locks held as files in the lock directory ("%s/%s.%05d": lock dir,
// name, holder pid), with stale files of dead processes removed by whoever
// scans; the work directory tree; temporary files; file modes and owners;
// fork, link and random-number services that respect these conventions.
// Failures to create, open or scan the lock directory, or to get a lock in
// lock_wait seconds, log and end the process with status 1.
//
// velkd takers of a named lock first queue on a kernel lock (flock) of a
// sentinel file of that name in the sentinel directory, so that they wait
// for each other without sleeping; the lock file protocol then still runs
// and excludes processes that follow only the files (or files left by dead
// ones). A termination signal ends any wait at once (it is acted on as
// everywhere else: "Received signal %d.", status 1).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

struct named_lock {
    char name[9];
    int holds;
    int queue_fd = -1;  // the held sentinel descriptor, -1 when none
};

// Registers a lock and returns it (ends the process on failure).
named_lock* lock_create(const char* name);
// The registered lock of that name, or nullptr.
named_lock* lock_find(const char* name);
// 1 when held, 0 when not (only without waiting); a null lock counts as held.
int lock_acquire(named_lock* lock, bool wait);
void lock_release(named_lock* lock);
void lock_free(named_lock* lock);
bool lock_held(const named_lock* lock);
// Releases and forgets every registered lock (server_exit).
void lock_free_all();
// The seven start-up locks, registered by lock_register_defaults().
void lock_register_defaults();

// The outcome of waiting for a kernel lock.
enum class kernel_wait { held, busy, timed_out, unsupported };
// Takes the flock operation op (LOCK_SH or LOCK_EX) on fd, waiting (when
// wait is set) until deadline_ms on the monotonic clock of now_ms_monotonic.
// busy: not waiting and another holds it; unsupported: the file system
// refuses flock (callers fall back to the file protocol). A termination
// signal during the wait is acted on at once.
kernel_wait kernel_lock_wait(int fd, int op, long long deadline_ms, bool wait);
long long now_ms_monotonic();

// The kernel lock of a name alone, with no lock file: its descriptor, or -1
// when it cannot be had here (no sentinel directory yet, a sentinel that is
// not a plain file, flock refused) and the caller uses the file protocol.
// Waits up to lock_wait seconds; past that logs "Failed to acquire lock: %s"
// and ends the process with status 1. Release with sentinel_unlock.
int sentinel_lock(const char* name);
void sentinel_unlock(int fd);

// A descriptor kept open by this process moved off 0-2 (closed at start
// perhaps), where a later dup2 of the connection or a pipe would silently
// take its place: fd itself when above 2, else a copy above 2 (fd closed),
// or -1 with errno set.
int keep_above_std(int fd);

// Creates a file that must not exist yet, never through a link
// (O_CREAT|O_EXCL|O_NOFOLLOW). A name already there is a leftover of a dead
// process of the same pid or something planted: it is removed (a link
// itself, never what it points to) and the creation tried once more. The
// descriptor is open for writing and above 2, or -1 with errno set.
int create_own_file(const std::string& path, mode_t mode);

// True when a process with this pid exists (signal-0 probe).
bool pid_alive(pid_t pid);

// The lock directory open at its start, to be listed as it is now with a
// dir_reader (path: the lock directory). The descriptor is kept open between
// calls and shared (the caller never closes it), so a caller reads it to the
// end before anything else may take a lock. fresh: open the directory anew
// rather than rewind the kept one (a kept descriptor is only known to be the
// directory the path names after a scan in which this process found its own
// lock file). -1, errno set, on failure.
int lock_dir_listing(const std::string& path, bool fresh);

pid_t fork_child();
std::uint32_t random_word();
// 0 when both names exist afterwards, 1 otherwise.
int link_file(const char* old_path, const char* new_path);
// 0 on success, 1 on failure (already logged).
int set_file_mode(const char* path, mode_t mode, uid_t uid, gid_t gid);
// As set_file_mode, on an open descriptor (path is named in the messages);
// known: the descriptor's status when the caller has just taken it.
int set_fd_mode(int fd, const char* path, mode_t mode, uid_t uid, gid_t gid,
                const struct stat* known = nullptr);

// Makes the three work subdirectories. On a failure: with err, false and the
// message in *err (nothing logged); without, the message is logged and the
// process ends with status 1.
bool make_work_dirs(std::string* err = nullptr);
void set_server_files();

// Path of a new empty temporary file; end its use with temp_file_remove.
std::string temp_file_create();
void temp_file_remove(const std::string& path);
// Gives a temporary file the name target in one step (rename), so that a
// process killed at any moment leaves target as the old or the new file,
// never missing; the temporary file is then no longer in use. False (errno
// set, the temporary file unchanged) when the rename fails, for instance
// across file systems; callers then fall back to unlink and link_file.
bool temp_file_commit(const std::string& path, const std::string& target);
void temp_dir_clean();
int temp_file_count();

// The path cut at its last "/" (text up to it stays), or nothing.
std::optional<std::string> dir_name(const std::string& path);
