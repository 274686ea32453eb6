// What a run must undo when it fails or is interrupted: the output files it is writing, its own
// temporary folder, and its pigz children. fatal() and the termination signals (SIGINT,
// SIGTERM, SIGHUP) both use it, so that a run that does not finish leaves every file that was
// there before as it was and nothing of its own behind.
//
// Outputs are written under a temporary name in the folder of their final name and renamed into
// place together once the whole run has succeeded (output_commit_all).
//
// Thread-safety: every function may be called from any thread; a mutex guards the lists.
#pragma once

#include <cstdint>

// Blocks the termination signals in the calling thread and starts a thread that waits for them.
// On a signal it stops the registered children, removes the registered outputs and the run's
// temporary folder, and ends the process with status 128 + the signal number. Call it first
// thing in main, before any other thread exists, so that every thread inherits the mask.
void run_guard_install_signals();

// True once a termination signal is pending or being handled; a failure seen meanwhile (a pigz
// child that got the same signal) is then left to the signal handling.
bool run_guard_interrupted();

// Ends the process quietly with `status` after the same clean-up as a failure (used when
// standard output is closed by its reader).
[[noreturn]] void run_guard_quiet_exit(int status);

// Removes every registered output and the temporary folder, and stops the children. Used by
// fatal() and by the signal thread; the lists are emptied.
void run_guard_clean_up();

// ---- Outputs

// Prepares writing `final_path`, whose backend appends `backend_suffix` to the name it is given
// (".gz" and so on, "" for none). Writes into `open_name` (TEXT_SIZE bytes) the name to hand to
// the backend: for a regular file or a new one, the final name followed by ".part-PID"; for
// anything else that exists (a device such as /dev/null, a pipe) and for "-", the final name
// itself, written in place. Refuses a final path that is one of the run's inputs (same device and
// inode).
void output_begin(const char* final_path, const char* backend_suffix, char* open_name);

// Renames every output begun so far to its final name and forgets them; a rename that fails is
// fatal. Call when the whole run has succeeded.
void output_commit_all();

// Registers a file that the outputs replace as a whole (an earlier run's description): it stays
// until output_commit_all(), which removes it just before the renames, so that a run that fails
// or is interrupted before then leaves it as it was.
void output_replaces(const char* path);

// Registers a file that the run reads, so that no output may replace it. Paths that do not
// name an existing file are ignored.
void run_input_add(const char* path);

// ---- Temporary folder

// Makes the run's own folder inside `parent` (created first, with mode 0777 before the umask,
// when it does not exist) and writes its path into `out` (TEXT_SIZE bytes). Refuses when
// `parent` is not a folder or a folder cannot be made in it. A `parent` that a run created holds
// the file .dorvik-made while it exists.
void temp_area_create(const char* parent, char* out);

// Removes the run's folder with the files in it, and `parent` when a run created it and no other
// run works in it now (whichever run leaves it last removes it). Does nothing when no folder was
// made.
void temp_area_remove();

// ---- Children

// Children to stop (SIGTERM, then reaped) when the run fails or is interrupted. Fork between
// child_fork_begin() and child_fork_end(pid) (pid <= 0 when the fork failed): the clean-up waits
// meanwhile, so no child escapes it. The child must not touch the guard.
void child_fork_begin();
void child_fork_end(int pid);
// After the child has been reaped.
void child_forget(int pid);
