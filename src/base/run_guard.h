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

// ---- Creating files

// Creates `path` as a new regular file for writing: exclusively (any existing name, a symbolic
// link included, fails with EEXIST), never through a symbolic link, close-on-exec, with mode
// 0666 so that the umask alone decides the permissions. Returns the descriptor, or -1 with errno.
int file_create(const char* path);
// The same for `name` inside the open directory `directory`.
int file_create_at(int directory, const char* name);

// Opens `path` for a writing stream (every backend's write opens come here):
// - a working name made by output_begin: that very file, opened without following a symbolic
//   link and checked to be the file output_begin created (fatal when another has taken its name);
// - an output written in place (a device or pipe the user named): opened as it is;
// - a file inside the run's temporary folder: created anew, replacing one of the same name;
// - any other path: created exclusively, replacing only a regular file of the user's own.
// Returns the descriptor, or -1 with errno.
int output_file_open(const char* path);

// True when `name`, named directly by the user as the output (decompression's -o), is written
// as it is: "-", or an existing character device or named pipe that the user or the system owns
// (/dev/null, /dev/stdout, a pipe of process substitution, a named pipe of the user's own).
// False when it does not exist or is a regular file or folder. Anything else (a block device, a
// socket, another user's pipe or link) is refused, saying why.
bool output_written_in_place(const char* name);

// Registers `name`, which output_written_in_place accepts (fatal otherwise), as an output that
// output_file_open opens as it is, without creating or removing it.
void output_in_place(const char* name);

// ---- Outputs

// Prepares writing `final_path`, whose backend appends `backend_suffix` to the name it is given
// (".gz" and so on, "" for none). Writes into `open_name` (TEXT_SIZE bytes) the name to hand to
// the backend: for "-", "-"; otherwise the final name followed by ".part-PID" (and "-N" when
// that name is taken), a new empty file that this call creates exclusively, so that no name
// planted beforehand (a symbolic link, say) is ever written through. The final name, when it
// exists, must be a regular file of the user's own: a symbolic link, a device, a pipe or another
// user's file is refused, as is one of the run's inputs (same device and inode).
void output_begin(const char* final_path, const char* backend_suffix, char* open_name);

// The same for the file whose arrival switches a prefix from an earlier run to this one (the run
// description): output_commit_all gives it its final name before any other output.
void output_begin_first(const char* final_path, const char* backend_suffix, char* open_name);

// Renames every output begun so far to its final name and forgets them; a rename that fails is
// fatal. Call when the whole run has succeeded. The outputs' data is flushed to the disk first.
// Then, when an output was begun with output_begin_first, it is renamed first: from that instant
// its new description refuses every file of the earlier run that is still in place, so that no
// mix of both runs can be read while the others follow. Without one, the final names of two or
// more outputs that exist already are removed before the first rename, so that a run stopped
// between two renames (kill -9, a power cut) leaves outputs missing, never old and new ones side
// by side. A termination signal that comes meanwhile waits until the whole switch is done.
// Last, the files registered with output_replaces are removed.
void output_commit_all();

// Registers a file of an earlier run that this run's outputs replace without writing it (a part
// or an end that the new run does not have): it stays until output_commit_all(), which removes
// it after the renames, so that a run that fails or is interrupted before then leaves it as it
// was.
void output_replaces(const char* path);

// Registers with output_replaces every file beside `prefix` that a decompression into it writes
// (PREFIX_E.fastq..., PREFIX_E.partNN.fastq...) and that no output begun so far will replace: what
// an earlier decompression left there (more parts, a second end, the other of plain and -z) goes
// at the switch, instead of standing beside the new outputs as if it belonged to them.
void output_replaces_earlier_restore(const char* prefix);

// ---- One run per prefix

// Takes the lock of an output prefix for the rest of the run: the file PREFIX.lock, created
// (without following a link) when missing, locked with flock and holding the process id and
// host of the run. A second run on the same prefix is refused, naming the one that holds it.
// The lock goes when the run ends, fails or is interrupted (the file is removed; kill -9 leaves
// it unlocked, and the next run takes it). Working files (".part-PID") of this prefix left by a
// run that is gone are removed, and those of other prefixes in the same folder named.
// A run may hold several (decompression without -o locks each output name it writes).
void run_lock(const char* prefix);

// Refuses, before the run does any work, when a name that a run on `prefix` writes exists and is
// not a regular file of the user's own (output_begin would refuse it at the end): the archive's
// names (PREFIX.dorvik, PREFIX.NN_E.dorvikK...) when `archive`, else decompression's
// (PREFIX_E.fastq..., PREFIX_E.partNN.fastq...).
void check_prefix_outputs(const char* prefix, bool archive);

// Removes the lock files and releases the locks (normal end of a run).
void run_unlock();

// Registers a file that the run reads, so that no output may replace it. Paths that do not
// name an existing file are ignored.
void run_input_add(const char* path);

// ---- Temporary folder

// Makes the run's own folder inside `parent` (created first, with mode 0777 before the umask and
// the sticky bit when others may write it, when it does not exist) and writes its path into `out`
// (TEXT_SIZE bytes). Refuses, saying why, when `parent` is not a folder, is another user's, or
// lies in a folder where others may rename entries (writable by others and not sticky), since
// such a user could swap the run's folder for one of links; and when a folder cannot be made in
// it. A `parent` that a run created holds the file .dorvik-made while it exists. The run's folder
// is locked while the run lives; folders of the user's own runs that are gone are removed, and
// those of others named.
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
