#pragma once
// A movie file that a camera is still writing (`pinpoint localize --follow`). Its frames are
// taken as they appear: whenever the file changes (size or modification time) the reader reads
// what was written since (MovieReader::Grow; a TIFF from its last complete page on, so each look
// costs the same however long the file is), or, for readers that cannot, the file is opened
// again; the complete frames it then holds become readable. It is finished when
//  - it holds every frame its metadata declares (OME-XML planes, ImageJ images=), or
//  - it has not changed for `quietSeconds` (the camera stopped, or was stopped).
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
