// The commands of `quenlo`. Each runs on the main thread, which becomes the host thread of the
// control, and returns the process's exit status.
#pragma once

#include "host/cli_args.h"

namespace host {

// The control could not be created or registered, or did not answer as a control does.
inline constexpr int kExitSoftware = 70;  // EX_SOFTWARE
// A file to write (face), standard output holding a result, or the store to read (records)
// could not be used.
inline constexpr int kExitIo = 74;  // EX_IOERR

// Said after "Force Quit": the record stays, so the same command goes on where it stopped.
inline constexpr const char* kResumeHint = "run the same command again to resume";
// How the control's reasons that a download cannot be resumed begin: its detail after a stop
// (a server that gave no size) or its notice before the first byte (a store that cannot keep
// the record).
inline constexpr const char* kNotResumablePrefix = "this download cannot be resumed";
// Said after such a reason of the control at "Force Quit"; kNoResumeHint when none is known.
inline constexpr const char* kStartsAfreshHint = "running the same command again starts it afresh";
inline constexpr const char* kNoResumeHint =
    "this download cannot be resumed; running the same command again starts it afresh";

// Downloads args.url into args.dest through the control, showing progress on a terminal. The
// download's error code (0 on success); on failure its message goes to standard error.
int run_get(const GetArgs& args);
// Prints the address that GetRealDownloadUrl gives for `url`; 1 with the control's reason on
// standard error when no address answered with the file.
int run_resolve(const std::string& url);
// Prints the download records as registry export text; or removes the records of one
// destination (--forget) or those that can never resume (--prune) and prints each removed.
int run_records(const RecordsArgs& args);
// Prints the control's message for `code`.
int run_error(std::int32_t code);
// Registers or unregisters the module beside this executable.
int run_register(bool unregister);
// Draws the control's face into a width × height BMP file, or to standard output for "-".
int run_face(const FaceArgs& args);
// Prints the version: the module's file version and the build's revision.
int run_version();
// Prints the help of `command` (Command::help: the overview).
int run_help(Command command);

}  // namespace host
