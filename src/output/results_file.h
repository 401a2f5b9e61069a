#pragma once
// The -o results file, written so that it is either complete or absent. The
// results go to a temporary file beside the target (same folder, unique name)
// that takes the target's name only once the whole run has written them
// (commit). An error or a stopping signal removes the temporary file and leaves
// an earlier file of that name untouched. A target that is not a regular file
// (a device such as /dev/null, a named pipe) is opened and written in place.
// Main thread, but for the signal handler and the error clean-up.

// Opens the results stream for `target` as gv_param.output_stream and arms
// the error clean-up. False when the file cannot be created (the caller
// reports it); nothing is created then.
bool OpenResultsFile(const char *target);

// Makes the written results the target file: flush, sync, close and rename.
// Does nothing when no temporary file is open. A failure ends the process with
// "* Error : unable to write the results: <reason>" and removes the
// temporary file.
void commit_results_file();

// Removes the temporary file if there is one (async-signal-safe; cannot fail).
// True when there was one.
bool discard_results_file();

// Installs the one handler of SIGINT, SIGTERM and SIGHUP (it removes the
// temporary file, says so, and exits with 128 + the signal number; a signal
// ignored when the process started stays ignored), and
// ignores SIGPIPE and SIGXFSZ so that a closed pipe or a file-size limit shows
// up as a write error. Cannot fail.
void install_stop_signal_handlers();
