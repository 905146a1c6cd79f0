#pragma once
// A movie file that a camera is still writing (`pinpoint localize --follow`). Its frames are
// taken as they appear: whenever the file changes (size or modification time) the reader reads
// what was written since (MovieReader::Grow; a TIFF from its last complete page on, and a series
// in the file being written only, so each look costs the same however long the movie is), or,
// for readers that cannot, the file is opened again; the complete frames it then holds become
// readable. It is finished when
//  - it holds every frame its metadata declares (OME-XML planes, ImageJ images=), or
//  - its writer closes it (on Linux, where the OS reports the close: inotify's IN_CLOSE_WRITE);
//    the frames complete at that moment are taken first. For a series, the file being written
//    counts (a Micro-Manager file's close ends the movie only if no continuation file appears
//    within half a second), or
//  - it has not changed for `quietSeconds` (the camera stopped, or was stopped; also where the
//    OS does not report closes, or the file was closed before it was followed).
// A writer that closes the file between pages ends the movie at its first close; one whose file
// descriptor another process shares (a program it started that inherited it) has closed the file
// for the OS only once both have.
// A file that is opened while a page is half written shows the pages before it; what is still
// cut off or unreadable once the file has gone quiet is reported as the movie's truncation.
// The frame size and pixel type must stay those of the first frames.

#include <functional>
#include <memory>
#include <string>

#include "io/MovieReader.h"

namespace pinpoint::cli {

using MovieOpener = std::function<std::unique_ptr<MovieReader>()>;

// Waits (up to quietSeconds without change) for the file to hold a first complete frame; throws
// the opener's last MovieError when it never does.
std::unique_ptr<MovieReader> FollowMovie(const std::string& path, MovieOpener open, double quietSeconds);

}  // namespace pinpoint::cli
