// The thin OS layer: one implementation per OS (os/os_linux.cpp, os/os_windows.cpp).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/result.h"

namespace vesk::os {

// The user's cache folder ($XDG_CACHE_HOME or ~/.cache; %LocalAppData%), "" when there is none.
std::string userCacheDir();
// The system's temporary folder.
std::string tempDir();
// Joins two path parts with the OS separator.
std::string joinPath(const std::string& a, const std::string& b);
// The folder part of a path ("" when it has none).
std::string dirName(const std::string& path);
// The running executable's full path, "" when unknown.
std::string executablePath();
// The path the program was started under (its first command-line argument), "" when unknown.
std::string startPath();
// True for a path that names the same place whatever the working folder (and, on Windows, drive).
bool isAbsolutePath(const std::string& path);
// The path made absolute against the working folder (unchanged when it already is), "" when
// that folder cannot be read.
std::string absolutePath(const std::string& path);
// Creates the folder with every missing parent, each for this user alone (0700 on Linux); true
// when it exists afterwards. Folders already there are left as they are.
bool makeDirs(const std::string& path);
// The cache folder to use inside the temporary folder when the user has no cache folder.
std::string tempCacheFolder();
// Creates the folder for this user alone (0700) or checks the one there: true only for a real
// folder, not a link, owned by us and writable by nobody else (on Windows: not a reparse point,
// and no allowing entry of its DACL lets anyone but us, SYSTEM, Administrators or
// TrustedInstaller write into it).
bool makePrivateDir(const std::string& path);
bool exists(const std::string& path);
bool isDirectory(const std::string& path);

// Program arguments as UTF-8 (on Windows read from the UTF-16 command line), argv[0] first.
std::vector<std::string> commandLine(int argc, char** argv);

// The computer's host name (on Windows its physical DNS host name); "" when it cannot be read.
std::string hostName();
// The process's current working folder; "" when it cannot be read.
std::string workingDir();

// Starts a program with the null device as its standard handles and never waits for it.
// searchPath: look the program up on PATH (PATH/PATHEXT on Windows). False when it did not start.
bool startDetached(const std::string& program, const std::vector<std::string>& args, bool searchPath);

// Where runCapture finds a program: a name holding a path separator as it is; otherwise the first
// executable file of that name in an absolute entry of pathList (PATH's form on this OS). Empty
// and relative entries are skipped: they would name the current folder. "" when there is none.
std::string lookPath(const std::string& program, const std::string& pathList);

// Output past this is not kept: the run is killed and counts as failed.
inline constexpr std::size_t kMaxCapturedOutput = 1024 * 1024;

// A run that ended by itself: how it exited and what it wrote to standard output.
struct programRun {
  int exitCode = -1;  // -1 when it did not exit normally
  std::string out;
};

// Runs a program found on the search path with empty standard input, collects standard
// output, discards standard error and waits at most `bound`; a run past it, or one whose output
// grows past kMaxCapturedOutput, is killed with everything it started. Fails when the program
// is not found or cannot be started, and for a run that was killed or whose output could not
// be read: nothing it wrote counts then.
Result<programRun> runCapture(const std::string& program, const std::vector<std::string>& args,
                              std::chrono::milliseconds bound);

// The failure texts of runCapture, the same on every system.
enum class runFault { notFound, notStarted, timedOut, readFailed, tooLarge };
inline Failure<std::string> runFailure(runFault fault, const std::string& program, std::chrono::milliseconds bound) {
  switch (fault) {
    case runFault::notFound: return failure(program + ": not found on the search path");
    case runFault::notStarted: return failure(program + ": could not be started");
    case runFault::timedOut: return failure(program + ": still running after " + std::to_string(bound.count()) + " ms");
    case runFault::readFailed: return failure(program + ": its output could not be read");
    case runFault::tooLarge:
      return failure(program + ": more than " + std::to_string(kMaxCapturedOutput) + " bytes of output");
  }
  return failure(program + ": failed");
}

// Whether the listener that takes connections to 127.0.0.1:port runs as this user; false
// when there is none, another user holds it, or it cannot be told.
bool loopbackListenerIsOurs(int port);
// One line of /proc/net/tcp or /proc/net/tcp6: the owner's uid when the line is a listening
// socket that takes connections to 127.0.0.1:port.
std::optional<unsigned> loopbackListenerUid(const std::string& line, int port);
// Over the text of those tables: true when some listener takes 127.0.0.1:port and all are uid's.
bool loopbackListenersAllOf(const std::string& tables, int port, unsigned uid);

// Keeps the heap of a small resident program small: call first thing in main. On Linux every
// thread would otherwise get a malloc arena of its own, each holding freed memory resident.
void limitHeap();

// True in the Windows build.
bool isWindows();

// The calendar fields of an instant in UTC, and in the local time zone.
std::tm utcCalendar(std::time_t t);
std::tm localCalendar(std::time_t t);

// Opens a log file for appending (never through a planted link on Linux; shared with readers and
// other writers on Windows) and makes it the process's standard error, so that what libraries
// write there lands in it too. -1 when it cannot be opened.
std::intptr_t openLogFile(const std::string& path);
// The size of an open file; 0 when it cannot be read.
std::uint64_t fileSize(std::intptr_t file);
// Renames `from` to `to`, replacing what is there (a link there is replaced, never followed). On
// Windows it works on an open log file as long as every other opener shares it for deletion.
bool replaceFile(const std::string& from, const std::string& to);
// Writes all of text to an open file (-1: the standard error), stopping at the first failure.
void writeFully(std::intptr_t file, std::string_view text);
void closeFile(std::intptr_t file);

// Ends the process at once, running no clean-up.
[[noreturn]] void exitNow(int code);

}  // namespace vesk::os
