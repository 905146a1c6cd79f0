#pragma once
// The files a run of the tool has read. Once protection is on (the tool's main turns it on), the
// readers note every file they open and AtomicFile refuses to replace one of them, so no command
// can write its output over its own input, whatever the names it was given.

#include <string>

namespace pinpoint::cli {

void ProtectInputs();
// Called by the readers for every file they open (the movie, sidecars, tables, settings files).
void NoteInput(const std::string& path);
// The noted input that is the same file as `path` (by device and inode), or "" for none.
std::string ProtectedInputAt(const std::string& path);

}  // namespace pinpoint::cli
